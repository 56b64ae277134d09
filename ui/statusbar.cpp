#include "ui/statusbar.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "app/paths.h"
#include "can/driver.h"
#include "ui/controls.h"
#include "ui/devicejobs.h"

namespace {

// How often the bus state is asked between jobs.
constexpr int kPollMs = 1000;
// The widest the bus text gets, in pixels.
constexpr int kBusTextWidth = 120;

QString NodeText(int node) {
    return QStringLiteral("Node %1").arg(node);
}

// A label that shows as much of its text as fits, ending in an ellipsis when it is cut.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

} // namespace

QString BusStateText(uint32_t status, bool open) {
    if (!open || IsAdapterError(status)) return QStringLiteral("not open");
    if ((status & CAN_ERR_BUSOFF) != 0) return QStringLiteral("bus off");
    if ((status & CAN_ERR_BUSHEAVY) != 0) return QStringLiteral("error passive");
    if ((status & CAN_ERR_BUSLIGHT) != 0) return QStringLiteral("warning");
    return QStringLiteral("OK");
}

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

    bus_ = Named(new QLabel, "StatusBus");
    bus_->setToolTip(QStringLiteral("Bus"));
    bitRate_ = Named(new QLabel(QStringLiteral("250 kbit/s")), "StatusBitRate");
    bitRate_->setToolTip(QStringLiteral("Bit rate"));
    state_ = Named(new QLabel(BusStateText(0, false)), "StatusBusState");
    state_->setToolTip(QStringLiteral("Bus state"));
    node_ = Named(new QLabel(NodeText(jobs.Node())), "StatusNode");
    node_->setToolTip(QStringLiteral("Addressed node (CANopen node id)"));
    for (QLabel* label : {bus_, bitRate_, state_, node_}) {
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
    connect(&jobs_, &DeviceJobs::busState, this,
            [this](quint32 status, bool open) { state_->setText(BusStateText(status, open)); });
    connect(&poll_, &QTimer::timeout, &jobs_, &DeviceJobs::PollBusState);
}

void DeviceStatusBar::ShowBus() {
    const Bus* bus = CurrentBus();
    const QString name = ToQ(BusSpecForMessages(bus ? bus->Name() : CurrentBusSpec()));
    // A long bus text (a library path, the simulator's options) is cut; the tool tip holds all of it.
    bus_->setText(bus_->fontMetrics().elidedText(name, Qt::ElideRight, kBusTextWidth));
    bus_->setToolTip(QStringLiteral("Bus: %1").arg(name));
    jobs_.WatchBus();
    jobs_.PollBusState();
    poll_.start(kPollMs);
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
