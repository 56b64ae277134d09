#include "ui/statusbar.h"

#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "can/bus.h"
#include "can/busspec.h"
#include "ui/controls.h"
#include "ui/devicejobs.h"
#include "util/bitrate.h"

namespace {

// The widest the bus text gets, in pixels: longer ones are cut in the middle, so that the kind of bus and
// its interface or port both stay in view.
constexpr int kBusTextWidth = 240;

QString NodeText(int node) {
    return QStringLiteral("Node %1").arg(node);
}

// A label that shows as much of its text as fits, with an ellipsis where it is cut.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideRight) : mode_(mode) {}
    // What is shown of the text.
    QString Shown() const { return fontMetrics().elidedText(text(), mode_, contentsRect().width()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, Shown());
    }

private:
    Qt::TextElideMode mode_;
};

} // namespace

DeviceStatusBar::DeviceStatusBar(DeviceJobs& jobs, QWidget* parent) : QStatusBar(parent), jobs_(jobs) {
    setObjectName(QStringLiteral("StatusBar"));
    setSizeGripEnabled(false);

    // The job's text takes what room is left and never widens the window; its tool tip holds all of it.
    job_ = Named(new ElidedLabel, "StatusJob");
    job_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    job_->setTextFormat(Qt::PlainText);
    progress_ = Named(new QProgressBar, "StatusProgress");
    progress_->setFixedWidth(90);
    progress_->setMaximumHeight(fontMetrics().height() + 4);
    progress_->setFormat(QStringLiteral("%v/%m"));
    progress_->setAlignment(Qt::AlignCenter);
    progress_->hide();
    cancel_ = Named(new QPushButton(QStringLiteral("Cancel")), "btnCancel");
    cancel_->setToolTip(QStringLiteral("Stop the running device operation (Esc)"));
    cancel_->setFocusPolicy(Qt::NoFocus);
    cancel_->setFixedWidth(cancel_->fontMetrics().horizontalAdvance(cancel_->text()) + 20);
    cancel_->hide();
    addWidget(job_, 1);
    addWidget(progress_);
    addWidget(cancel_);

    bus_ = Named(new ElidedLabel(Qt::ElideMiddle), "StatusBus");
    bus_->setToolTip(QStringLiteral("Bus"));
    bus_->setMaximumWidth(kBusTextWidth);
    bitRate_ = Named(new QLabel(QStringLiteral("250 kbit/s")), "StatusBitRate");
    bitRate_->setToolTip(QStringLiteral("Bit rate"));
    state_ = Named(new QLabel(ToQ(BusStateText(0, false))), "StatusBusState");
    state_->setToolTip(QStringLiteral("Bus state"));
    load_ = Named(new QLabel(QStringLiteral("Load -")), "StatusBusLoad");
    load_->setToolTip(QStringLiteral("Bus load over the last second"));
    node_ = Named(new QLabel(NodeText(jobs.Node())), "StatusNode");
    node_->setToolTip(QStringLiteral("Addressed node (CANopen node id)"));
    for (QLabel* label : {bus_, bitRate_, state_, load_, node_}) {
        label->setTextFormat(Qt::PlainText);
        label->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        label->setContentsMargins(2, 0, 2, 0);
        addPermanentWidget(label);
    }

    connect(cancel_, &QPushButton::clicked, &jobs_, &DeviceJobs::Cancel);
    connect(&jobs_, &DeviceJobs::started, this, &DeviceStatusBar::JobStarted);
    connect(&jobs_, &DeviceJobs::progress, this, &DeviceStatusBar::JobProgress);
    connect(&jobs_, &DeviceJobs::finished, this, &DeviceStatusBar::JobFinished);
    connect(&jobs_, &DeviceJobs::cancelRequested, this, [this] {
        cancel_->setEnabled(false);
        ShowJobText(QStringLiteral("%1: cancelling ...").arg(jobs_.Running()));
    });
    connect(&jobs_, &DeviceJobs::note, this, [this](const QString& text) { ShowJobText(text); });
    connect(&jobs_, &DeviceJobs::nodeChanged, this, [this](int node) { node_->setText(NodeText(node)); });
    connect(&jobs_, &DeviceJobs::busLoad, this, &DeviceStatusBar::ShowLoad);
    connect(&jobs_, &DeviceJobs::busState, this, [this](quint32 status, bool open) {
        // While no bus is open, the state says why (lost, reconnecting); the bus's own state otherwise.
        if (connection_ == DeviceJobs::Connection::Open) state_->setText(ToQ(BusStateText(status, open)));
    });
}

void DeviceStatusBar::ShowBus(const std::string& busSpec, uint32_t bitRate, bool applied) {
    const QString name = ToQ(BusSpecForMessages(busSpec));
    const QString rate = ToQ(BitRateText(bitRate));
    rateText_ = applied ? rate : QStringLiteral("own rate");
    rateTip_ = applied
                   ? QStringLiteral("Bit rate")
                   : QStringLiteral("The interface keeps the bit rate the system gave it; %1 was asked for")
                         .arg(rate);
    mismatch_.clear();
    bitRate_->setText(rateText_);
    bitRate_->setToolTip(rateTip_);
    // A long bus text (a library path, the simulator's options) is cut in the middle; the tool tip holds
    // all of it.
    bus_->setText(name);
    bus_->setMinimumWidth(std::min(bus_->fontMetrics().horizontalAdvance(name), kBusTextWidth) + 8);
    bus_->setToolTip(QStringLiteral("Bus: %1").arg(name));
}

void DeviceStatusBar::ShowConnection(DeviceJobs::Connection connection) {
    connection_ = connection;
    if (connection != DeviceJobs::Connection::Open) state_->setText(DeviceJobs::ConnectionText(connection));
    if (connection == DeviceJobs::Connection::Closed || connection == DeviceJobs::Connection::Lost)
        load_->setText(QStringLiteral("Load -"));
}

void ShowBusLoad(QLabel* label, const BusLoadReport& load) {
    label->setText(QStringLiteral("Load %1 %").arg(QLocale().toString(load.Traffic.LoadPercent, 'f', 1)));
    QString tip = QStringLiteral("Bus load: %1").arg(ToQ(BusLoadText(load.Traffic)));
    if (load.Counters)
        tip += QStringLiteral("\nError counters: %1").arg(ToQ(ErrorCountersText(*load.Counters)));
    label->setToolTip(tip);
}

void DeviceStatusBar::ShowLoad(const BusLoadReport& load) {
    if (load.BitRateMismatch != mismatch_) {
        mismatch_ = load.BitRateMismatch;
        bitRate_->setText(mismatch_.empty() ? rateText_ : ToQ(mismatch_));
        bitRate_->setToolTip(
            mismatch_.empty() ? rateTip_
                              : QStringLiteral("The bus runs at another bit rate than this program: it hears "
                                               "nothing and nobody hears it. Choose the bus's rate in the "
                                               "connection dialog."));
    }
    ShowBusLoad(load_, load);
}

QString DeviceStatusBar::BusTextShown() const {
    return static_cast<const ElidedLabel*>(bus_)->Shown();
}

void DeviceStatusBar::ShowJobText(const QString& text) {
    job_->setText(text);
    job_->setToolTip(text);
}

void DeviceStatusBar::JobStarted(const QString& name) {
    ShowJobText(name);
    progress_->setRange(0, 0); // busy until the job counts its steps
    progress_->show();
    cancel_->setEnabled(true);
    cancel_->show();
}

void DeviceStatusBar::JobProgress(int done, int total) {
    if (total <= 0) return;
    if (progress_->maximum() != total) {
        progress_->setRange(0, total);
        // Counts of bytes, nodes and transfers show as counts; a wait in milliseconds as percent.
        progress_->setFormat(total > 1000 ? QStringLiteral("%p%") : QStringLiteral("%v/%m"));
    }
    progress_->setValue(std::min(done, total));
}

void DeviceStatusBar::JobFinished(const QString& name, bool cancelled) {
    progress_->hide();
    cancel_->hide();
    ShowJobText(cancelled ? QStringLiteral("%1: cancelled").arg(name) : QString());
}
