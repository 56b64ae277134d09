#include "ui/devicejobs.h"

#include <chrono>
#include <exception>

#include "can/busspec.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "util/errors.h"

namespace {

// What a Connect opened: the bus chosen, or (when that failed) the one it had to close, again.
struct Opened {
    std::unique_ptr<Bus> Open;
    BusChoice Choice;
    std::string Error; // why the bus chosen did not open
};

} // namespace

std::string BusOpenFailureText(const std::exception& e) {
    const auto* refused = dynamic_cast<const BusInitError*>(&e);
    if (refused == nullptr) return e.what();
    std::string text = std::string(e.what()) + ": " + DriverStatusText(refused->Status());
    if (!refused->Unanswered().empty()) text += " (" + refused->Unanswered() + ")";
    return text;
}

// Hands calls from whatever thread makes them (a bus reporting a fault, the clock running a timer) to the
// GUI thread, as long as the jobs object wants them.
struct DeviceJobs::Relay {
    std::mutex mutex;
    DeviceJobs* target = nullptr;

    explicit Relay(DeviceJobs* jobs) : target(jobs) {}
    void Post(std::function<void(DeviceJobs&)> call) {
        std::lock_guard<std::mutex> lock(mutex);
        if (DeviceJobs* jobs = target)
            QMetaObject::invokeMethod(
                jobs, [jobs, call = std::move(call)] { call(*jobs); }, Qt::QueuedConnection);
    }
    void Detach() {
        std::lock_guard<std::mutex> lock(mutex);
        target = nullptr;
    }
};

DeviceJobs::DeviceJobs(BusConnection& bus, Clock& clock, QObject* parent)
    : QObject(parent), connection_(bus), clock_(clock), worker_(new QObject),
      timers_(std::make_shared<Relay>(this)) {
    thread_.setObjectName(QStringLiteral("DeviceJobs"));
    worker_->moveToThread(&thread_);
    thread_.start();
    connect(&poll_, &QTimer::timeout, this, &DeviceJobs::PollBusState);
    connect(&poll_, &QTimer::timeout, this, &DeviceJobs::PollLoad);
    poll_.start(kPollMs);
}

DeviceJobs::~DeviceJobs() {
    Shutdown();
}

void DeviceJobs::SetNode(uint8_t node) {
    if (node == node_) return;
    node_ = node;
    emit nodeChanged(node);
}

// ---------------------------------------------------------------------------------------------------------
// Jobs

void DeviceJobs::Require() const {
    RequireIdle();
    if (state_ == Connection::Lost || state_ == Connection::Reconnecting)
        throw Exception(ToStd(QStringLiteral("The bus \"%1\" went away; the window opens it again every %2 s "
                                             "(Bus > Reconnect tries now)")
                                  .arg(ToQ(BusSpecForMessages(connection_.Setting())))
                                  .arg(retryMs_ / 1000.0)));
    if (state_ == Connection::BusOff)
        throw Exception(ToStd(QStringLiteral("The bus \"%1\" is bus off; the window waits for it to recover")
                                  .arg(ToQ(BusSpecForMessages(connection_.Setting())))));
    if (bus_ != nullptr) return;
    throw Exception(kAdapterNotOpenText);
}

void DeviceJobs::RequireIdle() const {
    if (busy_) throw Exception("\"" + ToStd(name_) + "\" is still running");
}

void DeviceJobs::Launch(const QString& name, ControlTask task, std::function<void()> ended, Bus* bus) {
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
        [this, bus, task = std::move(task)] {
            JobControl control;
            control.Cancel = &cancel_;
            control.Progress = [this](int done, int total) { ReportProgress(done, total); };
            Continuation then;
            try {
                then = task(control);
            } catch (...) {
                then = [error = std::current_exception()] { std::rethrow_exception(error); };
            }
            // Asked here, where it may wait for a read under way to count as not returned.
            if (const std::string unanswered =
                    bus != nullptr ? bus->Backend().UnansweredCall() : std::string();
                !unanswered.empty())
                then = [then = std::move(then), cause = ToQ(unanswered)] {
                    const ErrorCauseScope scope(cause);
                    RunGuarded(then); // an exception is shown while the cause stands
                };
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
    // A bus that went away during the job is let go of now.
    Settle();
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
    timers_->Detach();
    StopRetry();
    if (recovery_) clock_.Cancel(*recovery_);
    recovery_.reset();
    poll_.stop();
    if (faults_) faults_->Detach();
    faultListener_.reset();
    rejoinWatch_.reset();
    discard_ = true;
    cancel_.store(true);
    thread_.quit();
    thread_.wait();
    delete worker_; // its thread has ended
    worker_ = nullptr;
    busy_ = false;
}

// ---------------------------------------------------------------------------------------------------------
// The bus

QString DeviceJobs::ConnectionText(Connection connection) {
    switch (connection) {
    case Connection::Lost:
        return QStringLiteral("lost");
    case Connection::Reconnecting:
        return QStringLiteral("reconnecting");
    case Connection::BusOff:
        return ToQ(BusStateText(CAN_ERR_BUSOFF));
    default:
        return QStringLiteral("not open");
    }
}

void DeviceJobs::SetConnection(Connection connection) {
    if (connection == state_) return;
    state_ = connection;
    emit connectionChanged(connection);
}

void DeviceJobs::SetBus(Bus* bus) {
    if (bus == bus_) return;
    // Nothing of the old bus reaches the GUI thread any more: neither its faults nor a poll that still asks
    // it on the worker (it stays open until the worker's next job closes it).
    ++busRound_;
    if (faults_) faults_->Detach();
    faults_.reset();
    faultListener_.reset();
    rejoinWatch_.reset();
    bus_ = bus;
    if (bus != nullptr && !shutDown_) {
        faults_ = std::make_shared<Relay>(this);
        faultListener_ = bus->ListenFaults([relay = faults_](uint32_t status, bool lost) {
            relay->Post([status, lost](DeviceJobs& jobs) { jobs.OnFault(status, lost); });
        });
        rejoinWatch_ = bus->Backend().WatchRejoin([relay = faults_](bool rejoining) {
            relay->Post([rejoining](DeviceJobs& jobs) { jobs.OnRejoin(rejoining); });
        });
    }
    emit busChanged(bus);
    PollBusState();
}

void DeviceJobs::OpenNow() {
    RequireIdle();
    // The worker may still ask a bus the jobs were given: only while it cannot is a bus opened (and the old
    // one closed) on this thread.
    if (bus_ != nullptr || polling_) throw Exception("The jobs still run on a bus");
    SetConnection(Connection::Closed);
    Bus* open = connection_.Current();
    SetBus(open != nullptr && !open->Lost() ? open : &connection_.Open());
    SetConnection(Connection::Open);
}

void DeviceJobs::Connect(const BusChoice& choice) {
    RequireIdle();
    StopRetry();
    const std::string setting = choice.Bus.empty() ? DefaultBusSpec() : choice.Bus;
    // The same bus at another rate: the adapter opens once, so the open bus goes first.
    std::optional<BusChoice> reopen;
    auto closing = std::make_shared<std::unique_ptr<Bus>>();
    if (connection_.Current() != nullptr && setting == connection_.Setting()) {
        SetBus(nullptr);
        SetConnection(Connection::Closed);
        reopen = connection_.Choice();
        *closing = connection_.Release();
    }
    StartWithoutBus(
        QStringLiteral("Connecting"),
        [&buses = connection_.Factory(), choice, reopen, closing](const JobControl&) {
            closing->reset();
            Opened opened;
            try {
                opened.Open = buses.Open(choice);
                opened.Choice = choice;
                return opened;
            } catch (const std::exception& e) {
                opened.Error = BusOpenFailureText(e);
            }
            if (reopen) {
                try {
                    opened.Open = buses.Open(*reopen);
                    opened.Choice = *reopen;
                } catch (const std::exception&) {}
            }
            return opened;
        },
        [this](Opened& opened) {
            if (opened.Open) {
                StopRetry();
                std::unique_ptr<Bus> old = connection_.Adopt(opened.Choice, std::move(opened.Open));
                SetBus(connection_.Current()); // whatever listened to the old bus lets go of it
                Retire(std::move(old));
                SetConnection(Connection::Open);
            } else if (state_ == Connection::Lost && !retry_) {
                StartRetry(); // the lost bus is still the one to open again
            }
            if (opened.Error.empty())
                emit connected(connection_.Choice());
            else
                emit connectFailed(ToQ(opened.Error));
        });
}

void DeviceJobs::Retire(std::unique_ptr<Bus> bus) {
    if (!bus) return;
    auto held = std::make_shared<std::unique_ptr<Bus>>(std::move(bus));
    QMetaObject::invokeMethod(
        worker_, [held] { held->reset(); }, Qt::QueuedConnection);
}

void DeviceJobs::Disconnect() {
    RequireIdle();
    StopRetry();
    SetBus(nullptr);
    SetConnection(Connection::Closed);
    StartWithoutBus(
        QStringLiteral("Disconnecting"), [this](const JobControl&) { connection_.Close(); }, [] {});
}

void DeviceJobs::Reconnect() {
    RequireIdle();
    StopRetry();
    SetBus(nullptr);
    Try();
}

void DeviceJobs::Try() {
    const Connection before = state_;
    SetConnection(Connection::Reconnecting);
    StartWithoutBus(
        QStringLiteral("Reconnecting"),
        [this](const JobControl&) -> std::string {
            try {
                connection_.Open();
                return {};
            } catch (const std::exception& e) {
                return BusOpenFailureText(e);
            }
        },
        [this, before](const std::string& error) {
            if (error.empty()) {
                SetBus(connection_.Current());
                SetConnection(Connection::Open);
                Note(QStringLiteral("Reconnected"));
                emit connected(connection_.Choice());
                return;
            }
            // The lost bus is still away: the next try follows. A Reconnect of a bus that was closed leaves
            // it closed.
            SetConnection(before == Connection::Closed ? Connection::Closed : Connection::Lost);
            if (state_ == Connection::Lost) StartRetry();
            Note(QStringLiteral("Reconnecting failed: %1").arg(ToQ(error)));
        });
}

void DeviceJobs::BusWentAway() {
    // Open, bus off, or kept while its backend got it back, which did not come back.
    const bool kept =
        state_ == Connection::Open || state_ == Connection::BusOff || state_ == Connection::Reconnecting;
    if (!kept || bus_ == nullptr || !bus_->Lost()) return;
    SetConnection(Connection::Lost);
    Settle();
}

void DeviceJobs::Settle() {
    if (state_ != Connection::Lost || busy_ || bus_ == nullptr) return;
    // Whatever listens to the lost bus lets go of it; the bus itself goes with the next try.
    SetBus(nullptr);
    StartRetry();
}

void DeviceJobs::StartRetry() {
    StopRetry();
    if (shutDown_) return;
    const uint64_t round = retryRound_;
    retry_ = clock_.CallAt(clock_.Now() + std::chrono::milliseconds(retryMs_), [relay = timers_, round] {
        relay->Post([round](DeviceJobs& jobs) {
            if (round == jobs.retryRound_) jobs.RetryDue();
        });
    });
}

void DeviceJobs::StopRetry() {
    ++retryRound_;
    if (retry_) clock_.Cancel(*retry_);
    retry_.reset();
}

void DeviceJobs::RetryDue() {
    retry_.reset();
    if (state_ != Connection::Lost) return;
    if (busy_) {
        StartRetry(); // after the job that runs
        return;
    }
    Try();
}

void DeviceJobs::OnFault(uint32_t status, bool lost) {
    if (lost) {
        BusWentAway();
        emit busState(status, false);
        return;
    }
    if ((status & CAN_ERR_BUSOFF) != 0) BusWentOff();
    // A fault that names the bus state shows at once; any other makes the state be asked anew.
    if ((status & (CAN_ERR_BUSLIGHT | CAN_ERR_BUSHEAVY | CAN_ERR_BUSOFF)) != 0) emit busState(status, true);
    PollBusState();
}

void DeviceJobs::BusWentOff() {
    if (state_ != Connection::Open || bus_ == nullptr) return;
    SetConnection(Connection::BusOff);
    Note(QStringLiteral("Bus off: waiting for the bus to recover"));
    WatchRecovery();
}

void DeviceJobs::WatchRecovery() {
    if (recovery_) clock_.Cancel(*recovery_);
    recovery_.reset();
    if (shutDown_ || state_ != Connection::BusOff) return;
    recovery_ = clock_.CallAt(clock_.Now() + std::chrono::milliseconds(kRecoveryPollMs), [relay = timers_] {
        relay->Post([](DeviceJobs& jobs) {
            jobs.recovery_.reset();
            if (jobs.state_ != Connection::BusOff) return;
            jobs.PollBusState();
            jobs.WatchRecovery();
        });
    });
}

void DeviceJobs::TakeBusState(uint32_t status, bool open) {
    if (!open) {
        BusWentAway();
        return;
    }
    const bool off = (status & CAN_ERR_BUSOFF) != 0;
    if (off) {
        BusWentOff();
    } else if (state_ == Connection::BusOff) {
        SetConnection(Connection::Open);
        Note(QStringLiteral("The bus recovered"));
    }
}

void DeviceJobs::PollLoad() {
    if (bus_ == nullptr || shutDown_) return;
    emit busLoad(BusLoadReport{bus_->Traffic(), bus_->Counters(), bus_->BitRateMismatch()});
}

void DeviceJobs::OnRejoin(bool rejoining) {
    if (bus_ == nullptr) return;
    if (rejoining) {
        // It went away; the backend's try to get it back runs already, on the bus the jobs keep. A job that
        // runs meanwhile goes on: what it sends or awaits in the hand-over is lost, as on a real bus.
        if (state_ != Connection::Open) return;
        SetConnection(Connection::Lost);
        SetConnection(Connection::Reconnecting);
        return;
    }
    if (state_ != Connection::Reconnecting) return;
    SetConnection(Connection::Open);
    Note(QStringLiteral("Reconnected"));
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
    const uint64_t round = busRound_;
    QMetaObject::invokeMethod(
        worker_,
        [this, bus, round] {
            const uint32_t status = bus->Status();
            const bool open = !bus->Lost();
            QMetaObject::invokeMethod(
                this,
                [this, round, status, open] {
                    polling_ = false;
                    // It asked a bus that the jobs have let go of since: the present one is asked.
                    if (round != busRound_) {
                        PollBusState();
                        return;
                    }
                    TakeBusState(status, open);
                    emit busState(status, open);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
