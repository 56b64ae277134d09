#include "ui/livepanel.h"

#include <QChart>
#include <QChartView>
#include <QDate>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "device/imagefile.h"
#include "j1939/catalogue.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"

namespace {

// Marks a label white on red, or takes the mark away. A palette rather than a style sheet: a style sheet
// would set the label apart from the window's font.
void SetAlert(QLabel* label, bool alert) {
    if (label->property("alert").toBool() == alert) return;
    label->setProperty("alert", alert);
    QPalette palette = label->parentWidget() ? label->parentWidget()->palette() : QPalette();
    if (alert) {
        palette.setColor(QPalette::Window, QColor(0xc6, 0x28, 0x28));
        palette.setColor(QPalette::WindowText, Qt::white);
    }
    label->setPalette(palette);
    label->setAutoFillBackground(alert);
}

// Decimals that show a value with this resolution: 0.04 bar per bit gives two.
int DecimalsOf(double resolution) {
    if (!(resolution > 0)) return 1;
    return std::clamp(static_cast<int>(std::ceil(-std::log10(resolution) - 1e-9)), 0, 4);
}

QString Decimal(double value, int decimals) {
    return QLocale().toString(value, 'f', decimals);
}

} // namespace

bool RateIsOff(double measuredMs, double configuredMs) {
    return configuredMs > 0 && std::abs(measuredMs - configuredMs) > 0.1 * configuredMs;
}

LivePanel::LivePanel(Clock& clock, QWidget* parent)
    : QGroupBox(QStringLiteral("Live Measurement"), parent), live_(clock) {
    setObjectName(QStringLiteral("GroupBoxLive"));
    Build();
    timer_.setInterval(kRefreshMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
    connect(btnLivePause, &QPushButton::toggled, this,
            [this](bool paused) { RunGuarded([this, paused] { PauseToggled(paused); }); });
    connect(btnLiveClear, &QPushButton::clicked, this, [this] { RunGuarded([this] { ClearClick(); }); });
    connect(btnLiveExport, &QPushButton::clicked, this, [this] { RunGuarded([this] { ExportClick(); }); });
}

LivePanel::~LivePanel() {
    timer_.stop();
    live_.Stop();
}

void LivePanel::Build() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(4);

    lblLiveMessage = Named(new QLabel, "lblLiveMessage");
    lblLivePressure = Named(new QLabel(QStringLiteral("-")), "lblLivePressure");
    QFont big = lblLivePressure->font();
    big.setPointSize(big.pointSize() + 6);
    big.setBold(true);
    lblLivePressure->setFont(big);
    lblLivePressure->setMinimumWidth(QFontMetrics(big).horizontalAdvance(QStringLiteral("0000.00 bar")));
    lblLiveRaw = Named(new QLabel, "lblLiveRaw");
    lblLiveRate = Named(new QLabel, "lblLiveRate");
    lblLiveState = Named(new QLabel, "lblLiveState");
    // The same margins marked or not, so that the labels line up and nothing moves when a mark comes.
    for (QLabel* label : {lblLiveRaw, lblLiveRate, lblLiveState}) {
        label->setContentsMargins(4, 1, 4, 1);
        label->setProperty("alert", false);
    }
    for (QLabel* label : {lblLiveMessage, lblLivePressure, lblLiveRaw, lblLiveRate, lblLiveState})
        label->setTextFormat(Qt::PlainText);

    auto* values = new QGridLayout;
    values->setHorizontalSpacing(12);
    values->setVerticalSpacing(2);
    values->addWidget(lblLivePressure, 0, 0, 2, 1, Qt::AlignVCenter);
    values->addWidget(lblLiveRaw, 0, 1);
    values->addWidget(lblLiveRate, 1, 1, Qt::AlignLeft);
    values->setColumnStretch(2, 1);
    layout->addWidget(lblLiveMessage);
    layout->addLayout(values);

    chart_ = new QChart;
    chart_->legend()->hide();
    chart_->setMargins(QMargins(2, 2, 2, 2));
    chart_->setBackgroundRoundness(0);
    axisX_ = new QValueAxis;
    axisX_->setTitleText(QStringLiteral("s"));
    axisX_->setLabelFormat(QStringLiteral("%d"));
    axisX_->setTickCount(7);
    axisY_ = new QValueAxis;
    axisY_->setTitleText(QStringLiteral("bar"));
    QFont small = font();
    for (QValueAxis* axis : {axisX_, axisY_}) {
        axis->setLabelsFont(small);
        axis->setTitleFont(small);
    }
    chart_->addAxis(axisX_, Qt::AlignBottom);
    chart_->addAxis(axisY_, Qt::AlignLeft);
    axisX_->setRange(0, kPlotSeconds);
    axisY_->setRange(0, 1);
    ChartLive = Named(new QChartView(chart_), "ChartLive");
    ShowLines();
    ChartLive->setRenderHint(QPainter::Antialiasing);
    ChartLive->setMinimumHeight(190);
    ChartLive->setFocusPolicy(Qt::NoFocus); // nothing in it answers keys
    layout->addWidget(ChartLive, 1);

    btnLivePause = Named(new QPushButton(QStringLiteral("&Pause")), "btnLivePause");
    btnLivePause->setCheckable(true);
    btnLivePause->setToolTip(
        QStringLiteral("Stop recording the measurement while the message goes on; press again to go on"));
    btnLiveClear = Named(new QPushButton(QStringLiteral("&Clear")), "btnLiveClear");
    btnLiveClear->setToolTip(QStringLiteral("Forget the recording and empty the plot"));
    btnLiveExport = Named(new QPushButton(QStringLiteral("&Export CSV ...")), "btnLiveExport");
    btnLiveExport->setToolTip(
        QStringLiteral("Save the recording as a CSV file: time, raw value, pressure in bar, interval"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(lblLiveState, 1, Qt::AlignLeft);
    for (QPushButton* b : {btnLivePause, btnLiveClear, btnLiveExport}) {
        b->setFocusPolicy(Qt::TabFocus);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
}

void LivePanel::Watch(Bus& bus, const TransmitterConfig& config, std::optional<uint16_t> trrMs, uint8_t node,
                      bool fresh) {
    MeasurementWatch watch =
        WatchOfConfiguration(config.Priority, config.DataPage, config.Pgn, config.SourceAddress);
    watch.Row = FindCatalogueRow(config.Pgn, config.Spn);
    watch.TrrMs = trrMs;
    node_ = node;
    if (fresh) {
        live_.Stop();
        live_.Clear();
        ClearPlot();
        btnLivePause->setChecked(false);
    }
    // Another message, or the same one after a write: its first value does not continue the line.
    gapNext_ = true;
    const QString spn =
        watch.Row ? QString::number(config.Spn) : QStringLiteral("%1 (not in the catalogue)").arg(config.Spn);
    lblLiveMessage->setText(QStringLiteral("PGN %1, SPN %2 from source address %3")
                                .arg(watch.Pgn)
                                .arg(spn)
                                .arg(config.SourceAddress));
    axisY_->setTitleText(watch.Row ? QStringLiteral("bar") : QStringLiteral("raw"));
    live_.Start(bus, watch);
    watch_ = watch;
    waiting_.reset();
    watching_ = true;
    shownSecond_ = -1;
    timer_.start();
    Refresh();
}

void LivePanel::StopWatching() {
    waiting_.reset();
    if (!watching_) return;
    watching_ = false;
    live_.Stop();
    timer_.stop();
    Refresh();
}

void LivePanel::BusGone() {
    if (!watching_) return;
    Refresh();
    waiting_ = watch_;
    live_.Stop();
    lblLiveState->setText(QStringLiteral("The bus went away; watching again once it is back"));
    SetAlert(lblLiveState, true);
}

void LivePanel::Resume(Bus& bus) {
    if (!waiting_ || !watching_) return;
    gapNext_ = true;
    live_.Start(bus, *waiting_);
    waiting_.reset();
    Refresh();
}

void LivePanel::Refresh() {
    if (waiting_) return; // the state says that the watch waits for the bus
    std::vector<LiveSample> points;
    const LiveStatus status = live_.Poll(cursor_, points);
    bool changed = false;
    if (status.Version != shownVersion_) {
        shownVersion_ = status.Version;
        ShowStatus(status);
        changed = true;
    }
    if (!points.empty()) {
        // The period the stall mark waits three times for: the configured one, else the measured one.
        const std::optional<double> period =
            status.Watch.TrrMs ? std::optional<double>(*status.Watch.TrrMs) : status.RecentRateMs;
        AddPoints(points, period
                              ? std::optional<double>(3 * std::max(*period, LiveMeasurements::kPlotSpacingMs))
                              : std::nullopt);
        changed = true;
    }
    const int second = static_cast<int>(live_.NowMs() / 1000);
    if (watching_ && !btnLivePause->isChecked() && (changed || second != shownSecond_)) {
        // The time axis moves on once a second while nothing else changes.
        shownSecond_ = second;
        UpdateAxes(!points.empty());
        changed = true;
    }
    if (changed) ++updates_;
}

void LivePanel::ShowStatus(const LiveStatus& s) {
    const tPgnSpnEntry* row = s.Watch.Row;
    if (s.Last && s.Last->PressureBar)
        lblLivePressure->setText(QStringLiteral("%1 bar").arg(
            Decimal(*s.Last->PressureBar, DecimalsOf(row ? row->Resolution : 0))));
    else
        lblLivePressure->setText(QStringLiteral("-"));
    lblLiveRaw->setText(s.Last && s.Last->Raw ? QStringLiteral("Raw value %1").arg(*s.Last->Raw)
                                              : QStringLiteral("Raw value -"));

    const QString configured =
        s.Watch.TrrMs ? QStringLiteral("TRR %1 ms").arg(*s.Watch.TrrMs) : QStringLiteral("TRR unknown");
    const QString measured =
        s.RecentRateMs ? QStringLiteral("%1 ms").arg(Decimal(*s.RecentRateMs, 1)) : QStringLiteral("-");
    lblLiveRate->setText(QStringLiteral("Rate %1 (%2)").arg(measured, configured));
    const bool off = s.RecentRateMs && s.Watch.TrrMs && RateIsOff(*s.RecentRateMs, *s.Watch.TrrMs);
    const bool alert = s.Watching && (s.Stalled || s.BusLost || off);
    SetAlert(lblLiveRate, alert);
    lblLiveRate->setToolTip(off ? QStringLiteral("The measured rate is more than 10 % off the configured one")
                                : QString());

    const QString recorded = s.Recorded == 1 ? QStringLiteral("1 value recorded")
                                             : QStringLiteral("%1 values recorded").arg(s.Recorded);
    QString state;
    if (!s.Watching)
        state = QStringLiteral("Stopped");
    else if (s.BusLost)
        state = QStringLiteral("The bus went away");
    else if (s.Stalled)
        state = QStringLiteral("No message for 3 x %1 ms").arg(Decimal(s.StallPeriodMs, 0));
    else if (s.Count == 0)
        state = QStringLiteral("Waiting for the first message");
    else if (!s.Recording)
        state = QStringLiteral("Paused: ") + recorded;
    else
        state = QStringLiteral("Receiving: ") + recorded;
    lblLiveState->setText(state);
    SetAlert(lblLiveState, s.Watching && (s.Stalled || s.BusLost));
}

void LivePanel::AddPoints(const std::vector<LiveSample>& points, std::optional<double> gapMs) {
    const bool raw = axisY_->titleText() == QStringLiteral("raw");
    for (const LiveSample& p : points) {
        if (raw ? !p.Raw : !p.PressureBar) {
            gapNext_ = true; // nothing to draw for this sample
            continue;
        }
        const QPointF at(p.AtMs / 1000, raw ? static_cast<double>(*p.Raw) : *p.PressureBar);
        const bool gap =
            gapNext_ || (gapMs && !plotted_.isEmpty() && (at.x() - plotted_.back().At.x()) * 1000 > *gapMs);
        plotted_.append({at, gap});
        gapNext_ = false;
    }
    const double from = points.back().AtMs / 1000 - kPlotSeconds;
    const auto old = std::find_if(plotted_.begin(), plotted_.end(),
                                  [from](const PlotPoint& p) { return p.At.x() >= from; });
    plotted_.erase(plotted_.begin(), old);
    ShowLines();
}

void LivePanel::ShowLines() {
    std::vector<QList<QPointF>> runs;
    for (const PlotPoint& p : plotted_) {
        if (runs.empty() || p.AfterGap) runs.emplace_back();
        runs.back().append(p.At);
    }
    while (lines_.size() < std::max<std::size_t>(runs.size(), 1)) {
        auto* line = new QLineSeries;
        chart_->addSeries(line);
        line->attachAxis(axisX_);
        line->attachAxis(axisY_);
        // One colour for all: they are one measurement.
        if (!lines_.empty()) line->setColor(lines_.front()->color());
        line->setMarkerSize(5);
        lines_.push_back(line);
    }
    while (lines_.size() > std::max<std::size_t>(runs.size(), 1)) {
        chart_->removeSeries(lines_.back());
        delete lines_.back();
        lines_.pop_back();
    }
    for (std::size_t k = 0; k < lines_.size(); ++k) {
        const QList<QPointF> run = k < runs.size() ? runs[k] : QList<QPointF>();
        // A point alone is no line: it shows as a dot. The view repaints all of itself then, so that no part
        // of a dot stays behind where a line goes on from it.
        const bool dot = run.size() == 1;
        if (lines_[k]->pointsVisible() != dot) {
            lines_[k]->setPointsVisible(dot);
            ChartLive->viewport()->update();
        }
        if (lines_[k]->points() != run) lines_[k]->replace(run);
    }
}

void LivePanel::ClearPlot() {
    plotted_.clear();
    gapNext_ = false;
    ShowLines();
}

void LivePanel::UpdateAxes(bool values) {
    const double end = std::max(kPlotSeconds, std::ceil(live_.NowMs() / 1000));
    axisX_->setRange(end - kPlotSeconds, end);
    if (!values) return;
    if (plotted_.isEmpty()) {
        axisY_->setRange(0, 1);
        return;
    }
    double low = plotted_.front().At.y();
    double high = low;
    for (const PlotPoint& p : plotted_) {
        low = std::min(low, p.At.y());
        high = std::max(high, p.At.y());
    }
    const double margin = std::max((high - low) * 0.1, std::max(std::abs(high) * 0.05, 0.1));
    axisY_->setRange(low - margin, high + margin);
}

void LivePanel::PauseToggled(bool paused) {
    live_.SetRecording(!paused);
    // What was recorded before the pause is plotted now; the first value after it begins a new line.
    Refresh();
    if (paused) gapNext_ = true;
}

void LivePanel::ClearClick() {
    live_.Clear();
    ClearPlot();
    shownSecond_ = -1;
    UpdateAxes(true);
    Refresh();
}

void LivePanel::ExportClick() {
    const QString preset = QStringLiteral("node %1 %2 measurement.csv")
                               .arg(node_)
                               .arg(QDate::currentDate().toString(Qt::ISODate));
    const QString file = Dialogs().SaveFileName(this, preset);
    if (file.isEmpty()) return;
    try {
        SaveFileAtomically(QFile::encodeName(file).toStdString(), LiveCsv(live_.Recorded()));
    } catch (const Exception& e) {
        ShowMessage(MessageKind::Warning, ToQ(e.what()));
    }
}
