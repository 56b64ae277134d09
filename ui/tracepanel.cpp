#include "ui/tracepanel.h"

#include "ui/statusbar.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <set>

#include "can/busspec.h"
#include "can/replay.h"
#include "canopen/sdo.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "ui/devicejobs.h"
#include "ui/tracemodel.h"

namespace {

// The file dialogs' choices, in the order of LogFormat.
const QStringList kSaveFilters = {
    QStringLiteral("candump log (*.log)"),
    QStringLiteral("PEAK trace (*.trc)"),
    QStringLiteral("CSV (*.csv)"),
};
const QString kOpenAll = QStringLiteral("CAN logs (*.log *.trc *.csv)");

const char* const kFilterHelp =
    "Which frames to show; all terms must match, marks of the bus always show:\n"
    "id=18FEEF00/1FFFF00  identifier/mask in hex\n"
    "pgn=65263, pgn=0xFEEF, pgn=\"Engine Fluid\"  PGN by number or a part of its name\n"
    "sa=0x80, da=global  source and destination address\n"
    "proto=j1939|canopen   dir=tx|rx (ours|others)\n"
    "!term or key!=value  what the term does not match";

// The speeds a replay offers: factors of the log's own timing, 0 as fast as the bus takes the frames.
struct Speed {
    const char* Text;
    double Factor;
};
constexpr Speed kSpeeds[] = {{"0.5 x", 0.5}, {"1 x", 1}, {"2 x", 2}, {"5 x", 5}, {"10 x", 10}, {"max", 0}};

QString Count(uint64_t n) {
    return QLocale().toString(static_cast<qulonglong>(n));
}

QString FramesText(uint64_t n) {
    return n == 1 ? QStringLiteral("1 frame") : QStringLiteral("%1 frames").arg(Count(n));
}

// The format of a file name by its extension, else by the dialog's choice (whose extension it then gets).
std::optional<LogFormat> FormatOf(QString& path, const QString& filter) {
    if (const auto format = LogFormatOfPath(ToStd(path))) return format;
    const int chosen = static_cast<int>(kSaveFilters.indexOf(filter));
    if (chosen < 0) return std::nullopt;
    const auto format = static_cast<LogFormat>(chosen);
    path += u'.' + QString::fromLatin1(LogFormatName(format));
    return format;
}

void SetMarked(QLineEdit* edit, bool marked) {
    if (edit->property("marked").toBool() == marked) return;
    edit->setProperty("marked", marked);
    QPalette palette = edit->parentWidget() ? edit->parentWidget()->palette() : QPalette();
    if (marked) palette.setColor(QPalette::Base, QColor(0xff, 0xd6, 0xd6));
    edit->setPalette(palette);
}

// What a replay did, for the status bar.
QString ReplayText(const ReplayResult& r) {
    switch (r.Ended) {
    case ReplayResult::End::Nothing:
        return QStringLiteral("Replay: the log has no frame to send");
    case ReplayResult::End::Failed:
        return QStringLiteral("Replay stopped after %1: %2")
            .arg(FramesText(r.Sent), ToQ(DriverStatusText(r.Status)));
    case ReplayResult::End::Cancelled:
        return QStringLiteral("Replay cancelled after %1").arg(FramesText(r.Sent));
    default:
        return QStringLiteral("Replay: %1 sent in %2 s")
            .arg(FramesText(r.Sent))
            .arg(QLocale().toString(std::chrono::duration<double>(r.Elapsed).count(), 'f', 3));
    }
}

} // namespace

TracePanel::TracePanel(DeviceJobs& jobs, std::size_t capacity, QWidget* parent)
    : QDockWidget(QStringLiteral("Trace"), parent), jobs_(jobs),
      liveRing_(std::make_unique<TraceRing>(capacity)), recorder_(*liveRing_),
      liveRows_(std::make_unique<TraceRows>(*liveRing_)), model_(new TraceModel(this)) {
    setObjectName(QStringLiteral("DockTrace"));
    liveOrigin_ = QDateTime::currentMSecsSinceEpoch() * 1000;
    clock_.start();
    BuildActions();
    Build();
    model_->SetRows(liveRows_.get(), liveOrigin_);
    Connect();
    FollowBus(jobs_.CurrentBus());
    timer_.setInterval(kRefreshMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
    timer_.start();
    UpdateControls();
    ShowFigures();
}

TracePanel::~TracePanel() {
    timer_.stop();
    recorder_.Detach();
    reader_.waitForFinished();
    StopFinding();
}

void TracePanel::StopFinding() {
    if (findCancel_) findCancel_->store(true);
    finder_.waitForFinished(); // a cancelled search ends within a few thousand entries
}

void TracePanel::BuildActions() {
    actionOpen_ = Named(new QAction(QStringLiteral("&Open Log ..."), this), "ActionTraceOpen");
    actionOpen_->setToolTip(
        QStringLiteral("Show a log file (candump .log, PEAK .trc, CSV) in the trace, decoded, "
                       "in place of the bus"));
    actionSave_ = Named(new QAction(QStringLiteral("&Save Trace ..."), this), "ActionTraceSave");
    actionSave_->setToolTip(QStringLiteral("Save the frames the trace shows (its filter's) as candump log, "
                                           "PEAK trace or CSV, by the file type chosen"));
    actionReplay_ = Named(new QAction(QStringLiteral("&Replay Log ..."), this), "ActionTraceReplay");
    actionReplay_->setToolTip(
        QStringLiteral("Send a log file onto the bus with its own timing (the file shown, "
                       "else one chosen); error frames are left out; Esc stops it"));
    actionLive_ = Named(new QAction(QStringLiteral("Back to &Live"), this), "ActionTraceLive");
    actionLive_->setToolTip(QStringLiteral("Show the bus again in place of the file"));
    actionCopy_ = Named(new QAction(QStringLiteral("&Copy as cansend"), this), "ActionTraceCopy");
    actionCopy_->setToolTip(QStringLiteral("Copy the selected frames in cansend's syntax, one a line"));
    actionCopy_->setShortcut(QKeySequence::Copy);
    actionCopy_->setShortcutContext(Qt::WidgetShortcut);
    connect(actionOpen_, &QAction::triggered, this, Guarded(this, &TracePanel::OpenClick));
    connect(actionSave_, &QAction::triggered, this, Guarded(this, &TracePanel::SaveClick));
    connect(actionReplay_, &QAction::triggered, this, Guarded(this, &TracePanel::ReplayClick));
    connect(actionLive_, &QAction::triggered, this, Guarded(this, &TracePanel::ShowLive));
    connect(actionCopy_, &QAction::triggered, this, Guarded(this, &TracePanel::CopyRows));
}

void TracePanel::Build() {
    // Parented at once, so that every control measures itself in the window's font.
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("PanelTrace"));
    setWidget(body);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 2, 4, 4);
    layout->setSpacing(4);

    // Above the table: what is shown and its figures, and where the bus's own load and error counters go.
    lblTraceSource = Named(new QLabel, "lblTraceSource");
    lblTraceSource->setToolTip(QStringLiteral("What the trace shows: the live bus or a log file"));
    QFont bold = lblTraceSource->font();
    bold.setBold(true);
    lblTraceSource->setFont(bold);
    lblTraceFigures = Named(new QLabel, "lblTraceFigures");
    lblTraceFigures->setToolTip(
        QStringLiteral("Frames a second, frames kept, faults and the bus state as the trace "
                       "saw them"));
    lblTraceFigures->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lblTraceBusLoad = Named(new QLabel(QStringLiteral("Load -")), "lblTraceBusLoad");
    lblTraceBusLoad->setToolTip(
        QStringLiteral("Bus load in percent and the error counters of the adapter, where "
                       "the bus counts them"));
    lblTraceBusLoad->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    lblTraceBusLoad->setContentsMargins(2, 0, 2, 0);
    for (QLabel* l : {lblTraceSource, lblTraceFigures, lblTraceBusLoad}) l->setTextFormat(Qt::PlainText);
    auto* figures = new QHBoxLayout;
    figures->addWidget(lblTraceSource);
    figures->addWidget(lblTraceFigures, 1);
    figures->addWidget(lblTraceBusLoad);
    layout->addLayout(figures);

    // The filter and find.
    edTraceFilter = Named(new QLineEdit, "edTraceFilter");
    edTraceFilter->setPlaceholderText(QStringLiteral("pgn=65263 sa=0x80 !dir=tx"));
    edTraceFilter->setClearButtonEnabled(true);
    edTraceFilter->setToolTip(QString::fromLatin1(kFilterHelp));
    edTraceFind = Named(new QLineEdit, "edTraceFind");
    edTraceFind->setPlaceholderText(QStringLiteral("text or ID"));
    edTraceFind->setClearButtonEnabled(true);
    edTraceFind->setToolTip(
        QStringLiteral("Find a row whose identifier or decoded text holds this text, in any "
                       "case (Enter or F3: next, Shift+F3: previous)"));
    btnTraceFindNext = Named(new QPushButton(QStringLiteral("Next")), "btnTraceFindNext");
    btnTraceFindNext->setToolTip(
        QStringLiteral("Find the next row with the text (F3; Shift+F3 the previous)"));
    auto* search = new QHBoxLayout;
    search->addWidget(MakeLabel(QStringLiteral("Filter"), edTraceFilter, "lblTraceFilter"));
    search->addWidget(edTraceFilter, 3);
    search->addSpacing(6);
    search->addWidget(MakeLabel(QStringLiteral("Find"), edTraceFind, "lblTraceFind"));
    search->addWidget(edTraceFind, 2);
    search->addWidget(btnTraceFindNext);
    layout->addLayout(search);

    // The buttons.
    btnTracePause = Named(new QPushButton(QStringLiteral("Pause")), "btnTracePause");
    btnTracePause->setCheckable(true);
    btnTracePause->setToolTip(
        QStringLiteral("Hold the rows shown still to read them; the trace goes on "
                       "recording meanwhile (no frame is lost) and shows what came once "
                       "Pause is released"));
    btnTraceClear = Named(new QPushButton(QStringLiteral("Clear")), "btnTraceClear");
    btnTraceClear->setToolTip(QStringLiteral("Forget every frame recorded so far"));
    btnTraceFollow = Named(new QPushButton(QStringLiteral("Follow")), "btnTraceFollow");
    btnTraceFollow->setCheckable(true);
    btnTraceFollow->setChecked(true);
    btnTraceFollow->setToolTip(QStringLiteral("Keep the newest frame in view; scrolling up or picking a row "
                                              "stops it"));
    btnTraceOpen = Named(new QPushButton(QStringLiteral("Open ...")), "btnTraceOpen");
    btnTraceOpen->setToolTip(actionOpen_->toolTip());
    btnTraceSave = Named(new QPushButton(QStringLiteral("Save ...")), "btnTraceSave");
    btnTraceSave->setToolTip(actionSave_->toolTip());
    btnTraceLive = Named(new QPushButton(QStringLiteral("Live")), "btnTraceLive");
    btnTraceLive->setToolTip(actionLive_->toolTip());
    btnTraceReplay = Named(new QPushButton(QStringLiteral("Replay ...")), "btnTraceReplay");
    btnTraceReplay->setToolTip(actionReplay_->toolTip());
    comboTraceSpeed = Named(new QComboBox, "comboTraceSpeed");
    for (const Speed& s : kSpeeds) comboTraceSpeed->addItem(QString::fromLatin1(s.Text), s.Factor);
    comboTraceSpeed->setCurrentIndex(1);
    comboTraceSpeed->setToolTip(
        QStringLiteral("Replay speed: a factor of the log's own timing (2 x: twice as "
                       "fast), max: as fast as the bus takes the frames"));
    checkTraceLoop = Named(new QCheckBox(QStringLiteral("Loop")), "checkTraceLoop");
    checkTraceLoop->setToolTip(QStringLiteral("Replay the log again and again until cancelled (Esc)"));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    layout->addLayout(buttons);
    for (QPushButton* b : {btnTracePause, btnTraceClear, btnTraceFollow, btnTraceOpen, btnTraceSave,
                           btnTraceLive, btnTraceReplay}) {
        b->setAutoDefault(false);
        // As narrow as the caption allows, so that the row fits the window at its smallest.
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(b->text()) + 16);
        b->setMaximumWidth(b->minimumWidth() + 24);
        buttons->addWidget(b);
        if (b == btnTraceFollow || b == btnTraceLive) buttons->addSpacing(8);
    }
    buttons->addWidget(MakeLabel(QStringLiteral("Speed"), comboTraceSpeed, "lblTraceSpeed"));
    buttons->addWidget(comboTraceSpeed);
    buttons->addWidget(checkTraceLoop);
    buttons->addStretch(1);

    TableTrace = Named(new QTableView(body), "TableTrace");
    TableTrace->setModel(model_);
    model_->SetViewFont(TableTrace->font());
    TableTrace->setSelectionBehavior(QAbstractItemView::SelectRows);
    TableTrace->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TableTrace->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableTrace->setTabKeyNavigation(false); // Tab goes on to the next control, the arrows move in the rows
    TableTrace->setWordWrap(false);
    TableTrace->setShowGrid(false);
    TableTrace->setAlternatingRowColors(true);
    TableTrace->setContextMenuPolicy(Qt::ActionsContextMenu);
    TableTrace->addAction(actionCopy_);
    TableTrace->setToolTip(QString());
    // Uniform rows of a set height, columns of a set width: nothing is measured over all rows.
    QHeaderView* rowsHeader = TableTrace->verticalHeader();
    rowsHeader->hide();
    rowsHeader->setSectionResizeMode(QHeaderView::Fixed);
    rowsHeader->setDefaultSectionSize(TableTrace->fontMetrics().height() + 4);
    QHeaderView* columns = TableTrace->horizontalHeader();
    columns->setSectionResizeMode(QHeaderView::Interactive);
    columns->setHighlightSections(false);
    const QFontMetrics fm = TableTrace->fontMetrics();
    const QFontMetrics fixed(model_->FixedFont());
    TableTrace->setColumnWidth(TraceModel::kTime, fm.horizontalAdvance(QStringLiteral("0000.000000")) + 10);
    TableTrace->setColumnWidth(TraceModel::kDirection, fm.horizontalAdvance(QStringLiteral("Dir")) + 12);
    TableTrace->setColumnWidth(TraceModel::kId, fixed.horizontalAdvance(QStringLiteral("18FEEF80")) + 10);
    TableTrace->setColumnWidth(TraceModel::kDlc, fm.horizontalAdvance(QStringLiteral("DLC")) + 12);
    TableTrace->setColumnWidth(TraceModel::kData,
                               fixed.horizontalAdvance(QStringLiteral("00 00 00 00 00 00 00 00")) + 10);
    // Room for a long description (a PGN with its values); the table scrolls sideways to it.
    TableTrace->setColumnWidth(TraceModel::kDecoded, fm.horizontalAdvance(QString(150, u'x')));
    TableTrace->setMinimumHeight(rowsHeader->defaultSectionSize() * 4 + columns->sizeHint().height() + 4);
    layout->addWidget(TableTrace, 1);

    setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                QDockWidget::DockWidgetFloatable);
    setAllowedAreas(Qt::BottomDockWidgetArea | Qt::TopDockWidgetArea);
    // Qt's own buttons of the dock and of the fields say what they do too.
    if (auto* b = findChild<QAbstractButton*>(QStringLiteral("qt_dockwidget_floatbutton")))
        b->setToolTip(QStringLiteral("Take the trace out of the window into one of its own, or back"));
    if (auto* b = findChild<QAbstractButton*>(QStringLiteral("qt_dockwidget_closebutton")))
        b->setToolTip(QStringLiteral("Hide the trace (Trace > Show Trace brings it back)"));
    for (QLineEdit* edit : {edTraceFilter, edTraceFind})
        for (QAbstractButton* clear : edit->findChildren<QAbstractButton*>())
            clear->setToolTip(QStringLiteral("Empty the field"));
    BuildViewActions();
}

void TracePanel::BuildViewActions() {
    const auto add = [this](const QString& text, QAbstractButton* button, const char* name) {
        QAction* action = Named(new QAction(text, this), name);
        action->setToolTip(button->toolTip());
        action->setCheckable(button->isCheckable());
        action->setChecked(button->isChecked());
        if (button->isCheckable()) {
            connect(action, &QAction::toggled, button, &QAbstractButton::setChecked);
            connect(button, &QAbstractButton::toggled, action, &QAction::setChecked);
        } else {
            connect(action, &QAction::triggered, button, &QAbstractButton::click);
        }
        viewActions_ << action;
    };
    const auto focus = [this](const QString& text, QLineEdit* field, const char* name) {
        QAction* action = Named(new QAction(text, this), name);
        action->setToolTip(field->toolTip());
        connect(action, &QAction::triggered, field, [this, field] {
            if (!isVisible()) show();
            field->setFocus(Qt::ShortcutFocusReason);
            field->selectAll();
        });
        viewActions_ << action;
    };
    add(QStringLiteral("&Pause"), btnTracePause, "ActionTracePause");
    add(QStringLiteral("&Clear"), btnTraceClear, "ActionTraceClear");
    add(QStringLiteral("&Follow"), btnTraceFollow, "ActionTraceFollow");
    focus(QStringLiteral("Filt&er ..."), edTraceFilter, "ActionTraceFilter");
    focus(QStringLiteral("F&ind ..."), edTraceFind, "ActionTraceFind");
    add(QStringLiteral("Find &Next"), btnTraceFindNext, "ActionTraceFindNext");
}

void TracePanel::Connect() {
    connect(&jobs_, &DeviceJobs::busChanged, this, [this](Bus* bus) { FollowBus(bus); });
    connect(&jobs_, &DeviceJobs::busState, this, [this](quint32 status, bool open) {
        recorder_.NoteStatus(status, open);
        busState_ = ToQ(BusStateText(status, open));
    });
    connect(&jobs_, &DeviceJobs::busyChanged, this, [this] { UpdateControls(); });
    connect(&jobs_, &DeviceJobs::busLoad, this,
            [this](const BusLoadReport& load) { ShowBusLoad(lblTraceBusLoad, load); });
    connect(&jobs_, &DeviceJobs::connectionChanged, this, [this](DeviceJobs::Connection connection) {
        if (connection == DeviceJobs::Connection::Closed || connection == DeviceJobs::Connection::Lost)
            lblTraceBusLoad->setText(QStringLiteral("Load -"));
    });
    connect(edTraceFilter, &QLineEdit::textChanged, this, Guarded(this, &TracePanel::ApplyFilter));
    connect(edTraceFind, &QLineEdit::returnPressed, this,
            [this] { RunGuarded([this] { FindNext(false); }); });
    connect(edTraceFind, &QLineEdit::textChanged, this, [this] { SetMarked(edTraceFind, false); });
    connect(btnTraceFindNext, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { FindNext(false); }); });
    auto* next =
        new QShortcut(QKeySequence::FindNext, this, [this] { RunGuarded([this] { FindNext(false); }); });
    next->setContext(Qt::WidgetWithChildrenShortcut);
    auto* previous =
        new QShortcut(QKeySequence::FindPrevious, this, [this] { RunGuarded([this] { FindNext(true); }); });
    previous->setContext(Qt::WidgetWithChildrenShortcut);
    connect(btnTracePause, &QPushButton::toggled, this, [this] { Refresh(); });
    connect(btnTraceClear, &QPushButton::clicked, this, Guarded(this, &TracePanel::ClearClick));
    connect(btnTraceFollow, &QPushButton::toggled, this, [this](bool on) {
        if (on) TableTrace->scrollToBottom();
    });
    connect(btnTraceOpen, &QPushButton::clicked, actionOpen_, &QAction::trigger);
    connect(btnTraceSave, &QPushButton::clicked, actionSave_, &QAction::trigger);
    connect(btnTraceLive, &QPushButton::clicked, actionLive_, &QAction::trigger);
    connect(btnTraceReplay, &QPushButton::clicked, actionReplay_, &QAction::trigger);
    // The user's own scrolling or pick of a row ends following; scrolling to the end takes it up again.
    connect(TableTrace->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] {
        QScrollBar* bar = TableTrace->verticalScrollBar();
        QTimer::singleShot(0, this,
                           [this, bar] { btnTraceFollow->setChecked(bar->value() >= bar->maximum()); });
    });
    connect(TableTrace, &QTableView::pressed, this, [this] { btnTraceFollow->setChecked(false); });
    connect(&reader_, &QFutureWatcher<QString>::finished, this, Guarded(this, &TracePanel::FileRead));
    connect(&finder_, &QFutureWatcher<std::optional<uint64_t>>::finished, this,
            Guarded(this, &TracePanel::ShowFound));
}

void TracePanel::FollowBus(Bus* bus) {
    // The old bus is let go of at once; whatever the new one sees is recorded from now on.
    if (bus != nullptr)
        recorder_.Attach(*bus);
    else
        recorder_.Detach();
}

const TraceRows& TracePanel::Rows() const {
    return file_ ? *file_->Rows : *liveRows_;
}

void TracePanel::Refresh() {
    ShowRows();
    ShowFigures();
}

void TracePanel::ShowRows() {
    // A file holds still; the bus's rows follow the ring unless paused (rows whose frames went still leave).
    if (file_) return;
    const int scrolled = TableTrace->verticalScrollBar()->value();
    const TraceRows::Change change = liveRows_->Update(!btnTracePause->isChecked());
    if (!change.Any()) return;
    ++updates_;
    model_->Apply(change);
    if (btnTraceFollow->isChecked() && !btnTracePause->isChecked())
        TableTrace->scrollToBottom();
    else if (change.Dropped > 0)
        TableTrace->verticalScrollBar()->setValue(std::max(0, scrolled - static_cast<int>(change.Dropped)));
}

std::optional<double> TracePanel::Rate() {
    const qint64 now = clock_.elapsed();
    const uint64_t frames = recorder_.Frames();
    counts_.emplace_back(now, frames);
    while (counts_.size() > 2 && now - counts_[1].first >= 1000) counts_.pop_front();
    const auto& [since, before] = counts_.front();
    if (now - since < 500) return std::nullopt;
    return static_cast<double>(frames - before) * 1000.0 / static_cast<double>(now - since);
}

void TracePanel::ShowFigures() {
    const TraceRows& rows = Rows();
    QString source;
    QString figures;
    if (opening_) {
        source = QStringLiteral("Opening %1 ...").arg(QFileInfo(opening_->Path).fileName());
    } else if (file_) {
        const TraceFileRead& read = file_->Read;
        source = QFileInfo(file_->Path).fileName();
        figures = FramesText(read.Records);
        if (read.Kept < read.Records)
            figures += QStringLiteral(" (the first %1 shown)").arg(Count(read.Kept));
        TraceEntry first{};
        TraceEntry last{};
        if (file_->Ring->Get(file_->Ring->Begin(), first) && file_->Ring->Get(file_->Ring->End() - 1, last))
            figures +=
                QStringLiteral(", %1 s").arg(QLocale().toString((last.Micros - first.Micros) / 1e6, 'f', 3));
    } else {
        source = QStringLiteral("Live");
        const std::optional<double> rate = Rate();
        const uint64_t faults = recorder_.Faults() - faultsBefore_;
        figures =
            QStringLiteral("%1 frames/s, %2 kept, %3, %4")
                .arg(rate ? QLocale().toString(*rate, 'f', 0) : QStringLiteral("-"),
                     Count(liveRing_->End() - liveRing_->Begin()),
                     faults == 1 ? QStringLiteral("1 fault") : QStringLiteral("%1 faults").arg(Count(faults)),
                     busState_.isEmpty() ? QStringLiteral("no bus") : busState_);
        if (jobs_.CurrentBus() == nullptr) figures += QStringLiteral(" (not recording: no bus)");
        if (btnTracePause->isChecked()) figures += QStringLiteral(", paused");
    }
    if (!rows.Filter().All()) figures += QStringLiteral("; %1 rows shown").arg(Count(rows.Count()));
    if (lblTraceSource->text() != source) lblTraceSource->setText(source);
    if (lblTraceFigures->text() != figures) {
        lblTraceFigures->setText(figures);
        lblTraceFigures->setToolTip(figures);
    }
}

void TracePanel::UpdateControls() {
    const bool idle = !jobs_.Busy();
    const bool reading = opening_ != nullptr;
    btnTracePause->setEnabled(!file_);
    btnTraceClear->setEnabled(!file_);
    btnTraceLive->setEnabled(file_ != nullptr);
    actionLive_->setEnabled(file_ != nullptr);
    btnTraceOpen->setEnabled(!reading);
    actionOpen_->setEnabled(!reading);
    btnTraceSave->setEnabled(!reading);
    actionSave_->setEnabled(!reading);
    // A replay is device work: one job at a time.
    btnTraceReplay->setEnabled(idle && !reading);
    actionReplay_->setEnabled(idle && !reading);
}

void TracePanel::ApplyFilter() {
    TraceFilter filter;
    try {
        filter = TraceFilter::Parse(ToStd(edTraceFilter->text()));
    } catch (const eTraceFilterError& e) {
        // The rows shown stay as they were until the text is a filter again.
        SetMarked(edTraceFilter, true);
        edTraceFilter->setToolTip(ToQ(e.what()));
        return;
    }
    SetMarked(edTraceFilter, false);
    edTraceFilter->setToolTip(QString::fromLatin1(kFilterHelp));
    // The filter applies to the bus's rows and a file's alike.
    liveRows_->SetFilter(filter);
    if (file_) file_->Rows->SetFilter(filter);
    model_->Reload();
    if (btnTraceFollow->isChecked()) TableTrace->scrollToBottom();
    ShowFigures();
}

void TracePanel::FindNext(bool backward) {
    const QString text = edTraceFind->text().trimmed();
    if (text.isEmpty()) return;
    if (findCancel_) findCancel_->store(true);
    findCancel_ = std::make_shared<std::atomic<bool>>(false);
    const QModelIndex current = TableTrace->currentIndex();
    const std::optional<std::size_t> after =
        current.isValid() ? std::optional<std::size_t>(static_cast<std::size_t>(current.row()))
                          : std::nullopt;
    const TraceRing& ring = file_ ? *file_->Ring : *liveRing_;
    // The ring outlives the search: a file's ring and the panel go only after StopFinding.
    finder_.setFuture(QtConcurrent::run(
        [&ring, numbers = Rows().Numbers(), wanted = ToStd(text), after, backward, cancel = findCancel_] {
            return FindTraceEntry(ring, numbers, wanted, after, backward, cancel.get());
        }));
}

void TracePanel::ShowFound() {
    if (findCancel_ && findCancel_->load()) return; // a newer search runs, or the rows changed under it
    const std::optional<uint64_t> number = finder_.result();
    const std::optional<std::size_t> row = number ? Rows().RowOf(*number) : std::nullopt;
    SetMarked(edTraceFind, !row);
    if (!row) return;
    btnTraceFollow->setChecked(false);
    const QModelIndex found = model_->index(static_cast<int>(*row), TraceModel::kDecoded);
    TableTrace->setCurrentIndex(found);
    TableTrace->selectRow(found.row());
    TableTrace->scrollTo(found, QAbstractItemView::PositionAtCenter);
}

void TracePanel::CopyRows() {
    std::set<int> rows;
    for (const QModelIndex& index : TableTrace->selectionModel()->selectedRows()) rows.insert(index.row());
    QStringList lines;
    for (int row : rows)
        if (const QString line = model_->CanSendText(row); !line.isEmpty()) lines << line;
    if (!lines.isEmpty()) QApplication::clipboard()->setText(lines.join(u'\n') + u'\n');
}

void TracePanel::ClearClick() {
    liveRing_->Clear();
    liveRows_->Reset();
    liveOrigin_ = QDateTime::currentMSecsSinceEpoch() * 1000;
    faultsBefore_ = recorder_.Faults();
    model_->SetRows(liveRows_.get(), liveOrigin_);
    ShowFigures();
}

void TracePanel::OpenClick() {
    QStringList filters = {kOpenAll};
    filters << kSaveFilters;
    const QString path = Dialogs().OpenFileName(this, filters, kOpenAll);
    if (!path.isEmpty()) OpenFile(path);
}

void TracePanel::OpenFile(const QString& path) {
    if (opening_) throw Exception("A log file is being opened already");
    const std::optional<LogFormat> format = LogFormatOfPath(ToStd(path));
    if (!format) throw Exception(ToStd(QStringLiteral("%1: not a log file (.log, .trc or .csv)").arg(path)));
    opening_ = std::make_unique<File>();
    opening_->Path = path;
    opening_->Format = *format;
    opening_->Ring = std::make_unique<TraceRing>(liveRing_->Capacity());
    UpdateControls();
    ShowFigures();
    // Read on a worker thread: the window goes on meanwhile. The result is an error message, or empty.
    File* file = opening_.get();
    reader_.setFuture(QtConcurrent::run([file] {
        try {
            file->Read = ReadTraceFile(ToStd(file->Path), file->Format, *file->Ring);
            return QString();
        } catch (const LogError& e) {
            return QStringLiteral("%1: %2").arg(file->Path, ToQ(e.what()));
        } catch (const std::exception& e) {
            return ToQ(e.what());
        }
    }));
}

void TracePanel::FileRead() {
    std::unique_ptr<File> file = std::move(opening_);
    UpdateControls();
    const QString error = reader_.result();
    if (!error.isEmpty()) {
        ShowFigures();
        emit fileOpened(false);
        ShowMessage(MessageKind::Warning, error);
        return;
    }
    file->Rows = std::make_unique<TraceRows>(*file->Ring);
    file->Rows->SetFilter(liveRows_->Filter());
    TraceEntry first{};
    const int64_t origin = file->Ring->Get(file->Ring->Begin(), first) ? first.Micros : 0;
    StopFinding();
    file_ = std::move(file);
    model_->SetRows(file_->Rows.get(), origin);
    TableTrace->scrollToTop();
    btnTraceFollow->setChecked(false);
    UpdateControls();
    ShowFigures();
    emit fileOpened(true);
}

void TracePanel::ShowLive() {
    if (!file_) return;
    model_->SetRows(liveRows_.get(), liveOrigin_);
    StopFinding();
    file_.reset();
    btnTraceFollow->setChecked(true);
    Refresh();
    UpdateControls();
    TableTrace->scrollToBottom();
}

void TracePanel::SaveClick() {
    QString filter = kSaveFilters.front();
    const QString preset =
        QStringLiteral("trace %1")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hhmmss")));
    QString path = Dialogs().SaveFileName(this, preset, kSaveFilters, &filter);
    if (path.isEmpty()) return;
    SaveFile(path);
}

void TracePanel::SaveFile(const QString& path) {
    QString target = path;
    const std::optional<LogFormat> format = FormatOf(target, kSaveFilters.front());
    if (!format) throw Exception(ToStd(QStringLiteral("%1: not a log file (.log, .trc or .csv)").arg(path)));
    LogWriterOptions options;
    if (!file_) {
        if (const Bus* bus = jobs_.CurrentBus()) {
            options.Connection = BusSpecForMessages(bus->Name());
            options.BitRate = bus->BitRate();
        }
    }
    const TraceRows& rows = Rows();
    std::vector<TraceEntry> entries;
    entries.reserve(rows.Count());
    rows.ForEach(0, rows.Count(), [&](const TraceEntry& e) { entries.push_back(e); });
    std::size_t next = 0;
    WriteTraceFile(ToStd(target), *format, options, file_ && file_->Read.Offset, [&](TraceEntry& entry) {
        if (next == entries.size()) return false;
        entry = entries[next++];
        return true;
    });
    jobs_.Note(QStringLiteral("Trace saved: %1 in %2")
                   .arg(FramesText(entries.size()), QFileInfo(target).fileName()));
}

void TracePanel::ReplayClick() {
    jobs_.Require();
    QString path = file_ ? file_->Path : QString();
    if (path.isEmpty()) {
        QStringList filters = {kOpenAll};
        filters << kSaveFilters;
        path = Dialogs().OpenFileName(this, filters, kOpenAll);
        if (path.isEmpty()) return;
    }
    ReplayFile(path);
}

void TracePanel::ReplayFile(const QString& path) {
    const std::optional<LogFormat> format = LogFormatOfPath(ToStd(path));
    if (!format) throw Exception(ToStd(QStringLiteral("%1: not a log file (.log, .trc or .csv)").arg(path)));
    ReplayOptions options;
    options.Speed = comboTraceSpeed->currentData().toDouble();
    options.Loop = checkTraceLoop->isChecked();
    const std::string file = ToStd(path);
    jobs_.Start(
        QStringLiteral("Replay %1").arg(QFileInfo(path).fileName()),
        [file, format = *format, options](const DeviceJob& job) {
            std::vector<LogRecord> records;
            try {
                records = ReadLogFile(file, format);
            } catch (const LogError& e) {
                throw Exception(file + ": " + e.what());
            }
            ReplayOptions run = options;
            run.Cancel = job.control.Cancel;
            run.OnProgress = [&job](const ReplayProgress& p) {
                job.control.Report(static_cast<int>(p.Index + 1), static_cast<int>(p.Records));
            };
            return Replay(
                records, job.bus.GetClock(), [&job](const tCanFrame& f) { return job.bus.Send(f); }, run);
        },
        [this](const ReplayResult& result) { jobs_.Note(ReplayText(result)); });
}
