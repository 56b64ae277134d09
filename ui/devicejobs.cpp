#include "ui/devicejobs.h"

#include <exception>

#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "util/errors.h"

// Hands bus faults from whatever thread reports them to the GUI thread, as long as the jobs object is there.
struct DeviceJobs::FaultRelay {
    std::mutex mutex;
    DeviceJobs* target = nullptr;
};

DeviceJobs::DeviceJobs(QObject* parent) : QObject(parent), worker_(new QObject) {
    thread_.setObjectName(QStringLiteral("DeviceJobs"));
    worker_->moveToThread(&thread_);
    thread_.start();
}

DeviceJobs::~DeviceJobs() {
    Shutdown();
}

void DeviceJobs::SetNode(uint8_t node) {
    if (node == node_) return;
    node_ = node;
    emit nodeChanged(node);
}

void DeviceJobs::SetBus(Bus* bus) {
    RequireIdle();
    if (bus == bus_) return;
    // A poll of the state may still ask the old bus on the worker: it ends first.
    if (polling_ && !shutDown_)
        QMetaObject::invokeMethod(
            worker_, [] {}, Qt::BlockingQueuedConnection);
    faultListener_.reset();
    if (relay_) {
        std::lock_guard<std::mutex> lock(relay_->mutex);
        relay_->target = nullptr;
    }
    relay_.reset();
    watched_ = nullptr;
    bus_ = bus;
    WatchBus();
    emit busChanged(bus);
    PollBusState();
}

void DeviceJobs::Require() const {
    RequireIdle();
    if (bus_ == nullptr)
        throw Exception(noBusText_.isEmpty() ? std::string(kAdapterNotOpenText) : ToStd(noBusText_));
}

void DeviceJobs::RequireIdle() const {
    if (busy_) throw Exception("\"" + ToStd(name_) + "\" is still running");
}

void DeviceJobs::Launch(const QString& name, ControlTask task, std::function<void()> ended) {
    if (shutDown_) return;
    busy_ = true;
    discard_ = false;
    name_ = name;
    ended_ = std::move(ended);
    cancel_.store(false);
    progress_.store(0);
    emit busyChanged(true);
    emit started(name);
    QMetaObject::invokeMethod(
        worker_,
        [this, task = std::move(task)] {
            JobControl control;
            control.Cancel = &cancel_;
            control.Progress = [this](int done, int total) { ReportProgress(done, total); };
            Continuation then;
            try {
                then = task(control);
            } catch (...) {
                then = [error = std::current_exception()] { std::rethrow_exception(error); };
            }
            QMetaObject::invokeMethod(
                this, [this, then] { Finish(then); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void DeviceJobs::Finish(const Continuation& then) {
    if (shutDown_) return;
    const QString name = name_;
    const bool cancelled = cancel_.load();
    busy_ = false;
    name_.clear();
    const std::function<void()> ended = std::exchange(ended_, nullptr);
    emit finished(name, cancelled);
    if (!discard_ && ended) RunGuarded(ended);
    // The controls are back before the result shows: a box may wait for the user.
    emit busyChanged(false);
    // The result handler may start the next job (discovery goes on with the read).
    if (!discard_) RunGuarded(then);
    if (!busy_) PollBusState();
}

void DeviceJobs::ReportProgress(int done, int total) {
    progress_.store(static_cast<uint64_t>(static_cast<uint32_t>(total)) << 32 | static_cast<uint32_t>(done));
    if (progressPosted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            progressPosted_.store(false);
            const uint64_t value = progress_.load();
            if (busy_)
                emit progress(static_cast<int>(static_cast<uint32_t>(value)), static_cast<int>(value >> 32));
        },
        Qt::QueuedConnection);
}

void DeviceJobs::Cancel() {
    if (!busy_ || cancel_.exchange(true)) return;
    emit cancelRequested();
}

void DeviceJobs::CancelAndDiscard() {
    discard_ = busy_;
    Cancel();
}

void DeviceJobs::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    if (relay_) {
        std::lock_guard<std::mutex> lock(relay_->mutex);
        relay_->target = nullptr;
    }
    faultListener_.reset();
    discard_ = true;
    cancel_.store(true);
    thread_.quit();
    thread_.wait();
    delete worker_; // its thread has ended
    worker_ = nullptr;
    busy_ = false;
}

void DeviceJobs::WatchBus() {
    Bus* bus = bus_;
    if (bus == nullptr || bus == watched_ || shutDown_) return;
    watched_ = bus;
    relay_ = std::make_shared<FaultRelay>();
    relay_->target = this;
    faultListener_ = bus->ListenFaults([relay = relay_](uint32_t status, bool lost) {
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (DeviceJobs* target = relay->target)
            QMetaObject::invokeMethod(
                target, [target, status, lost] { target->OnFault(status, lost); }, Qt::QueuedConnection);
    });
}

void DeviceJobs::OnFault(uint32_t status, bool lost) {
    if (lost) {
        emit busState(status, false);
        return;
    }
    // A fault that names the bus state shows at once; any other makes the state be asked anew.
    if ((status & (CAN_ERR_BUSLIGHT | CAN_ERR_BUSHEAVY | CAN_ERR_BUSOFF)) != 0) emit busState(status, true);
    PollBusState();
}

void DeviceJobs::PollBusState() {
    if (busy_ || polling_ || shutDown_) return;
    Bus* bus = bus_;
    if (bus == nullptr) {
        emit busState(CAN_ERR_OK, false);
        return;
    }
    polling_ = true;
    QMetaObject::invokeMethod(
        worker_,
        [this, bus] {
            const uint32_t status = bus->Status();
            const bool open = !bus->Lost();
            QMetaObject::invokeMethod(
                this,
                [this, status, open] {
                    polling_ = false;
                    emit busState(status, open);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
