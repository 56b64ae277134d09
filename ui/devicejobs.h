#pragma once
// The window's device work and the bus it runs on. A device operation is a job: a plain function of the bus,
// the node it addresses and a JobControl (cancel flag, progress report) that returns a result. DeviceJobs
// runs one job at a time on a worker thread and hands the result back to the GUI thread, where the page that
// started the job shows it. The node is taken once, when the job starts: whatever changes the addressed node
// while the job runs, the job keeps talking to the node it started with.
//
// DeviceJobs alone keeps the window's bus: it opens the bus the user chooses on the worker thread, as a job
// like any device work (refused while one runs), asks the bus for its state between jobs, reports its faults
// as they happen and its load every second. When the open bus goes away it lets go of it at once (device
// jobs are refused meanwhile, with a message that says why) and opens the same bus again every 2 s on the
// window's clock until it is back, or at once on Reconnect. A bus whose backend gets it back by itself (the
// virtual bus, when the program that hosts its relay ends) is kept meanwhile: it is reconnecting until the
// backend says it is back, and lost only when it does not come back. A bus that goes bus off is no lost
// adapter: the jobs keep it, refuse device work and ask its state every 100 ms on the window's clock until it
// has recovered. The GUI thread never waits for the bus: only the start-up opens it there, before the window
// shows, and only the end waits for the worker to stop.
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "can/bus.h"
#include "can/open.h"
#include "can/traffic.h"
#include "canopen/sdo.h"
#include "device/job.h"
#include "util/clock.h"

// The traffic of the window's bus as the status bar shows it: the load of the last second with its frames and
// error frames, the adapter's error counters where it tells them, and a bus that runs at another bit rate
// ("bus at 500 kbit/s, this program at 250 kbit/s"; empty when it does not, or where nothing tells).
struct BusLoadReport {
    BusTraffic Traffic;
    std::optional<ErrorCounters> Counters;
    std::string BitRateMismatch;
};

// What a job's work is given.
struct DeviceJob {
    Bus& bus;
    uint8_t node;          // the addressed node when the job started
    uint16_t sdoTimeoutMs; // the reply time-out of its transfers
    uint8_t sdoRetries;    // how often a request without an answer is sent again
    JobControl control;    // cancel flag and progress report
    // The SDO client of the job's node.
    SdoClient Sdo() const { return SdoClient(bus, node, sdoTimeoutMs, sdoRetries); }
};

class DeviceJobs : public QObject {
    Q_OBJECT

public:
    using Continuation = std::function<void()>;

    // Where the window's bus stands.
    enum class Connection {
        Closed,       // no bus: none was chosen, it could not be opened, or it was disconnected
        Open,         // the jobs run on it
        Lost,         // it went away; the next try to open it again is due
        Reconnecting, // a try to open it again runs, or its backend gets it back (the bus is kept then)
        BusOff,       // it is open but bus off; the jobs wait for it to recover
    };
    Q_ENUM(Connection)
    // How long a lost bus waits before the next try.
    static constexpr int kRetryMs = 2000;
    // How often a bus that is bus off is asked whether it has recovered.
    static constexpr int kRecoveryPollMs = 100;
    // How often the bus is asked for its state between jobs.
    static constexpr int kPollMs = 1000;

    // bus: the connection the window opens (main keeps it); clock: the one the tries to open a lost bus again
    // wait on.
    DeviceJobs(BusConnection& bus, Clock& clock, QObject* parent = nullptr);
    ~DeviceJobs() override;

    // The node that the next job addresses.
    uint8_t Node() const { return node_; }
    void SetNode(uint8_t node);

    void SetSdoTimeoutMs(uint16_t ms) { sdoTimeoutMs_ = ms; }
    void SetSdoRetries(uint8_t retries) { sdoRetries_ = retries; }
    uint16_t SdoTimeoutMs() const { return sdoTimeoutMs_; }
    uint8_t SdoRetries() const { return sdoRetries_; }

    // Opens the connection's choice here and now, as the window's start-up does (or takes the bus that is
    // open already); raises as BusFactory::Open (no bus is open then), and while the jobs still have a bus.
    void OpenNow();
    // Opens another bus on the worker thread; connected(choice) or connectFailed(message) follows. The bus
    // that is open stays until the new one is open, and stays open when it is not: it goes only for the
    // same bus at another bit rate (an adapter opens once), and opens again at its own rate when the new
    // one fails. Raises while a job runs.
    void Connect(const BusChoice& choice);
    // Closes the bus on the worker thread; no reconnect follows. Raises while a job runs.
    void Disconnect();
    // Tries to open the lost (or closed) bus again now. Raises while a job runs.
    void Reconnect();
    Connection GetConnection() const { return state_; }
    // The interval between tries (tests shorten it).
    void SetRetryIntervalMs(int ms) { retryMs_ = ms; }
    // The bus the jobs run on; null while none is open.
    Bus* CurrentBus() const { return bus_; }
    // The connection of the window's bus: its choice and the factory of the program's buses, from which a
    // job may open buses of its own (a station per bus), to close them itself before it ends.
    const BusConnection& WindowBus() const { return connection_; }
    // The text of the bus state for the status bar while it is not open: "not open", "lost", "reconnecting",
    // "bus off".
    static QString ConnectionText(Connection connection);

    bool Busy() const { return busy_; }
    // The name of the running job; empty when none runs.
    QString Running() const { return name_; }

    // Raises "The CAN adapter is not open" (or, while the bus is lost, why there is none) when there is no
    // bus, while it is bus off, and for a second job while one runs.
    void Require() const;
    // Refuses a job while one runs.
    void RequireIdle() const;

    // Runs work(const DeviceJob&) on the worker thread with the bus and the present node. On the GUI thread
    // then, ended() runs however the job ended, then done(result) (done() for work without a result). An
    // exception that leaves work goes to the application's error display instead of done. When a call into
    // the bus's driver did not return (CanBackend::UnansweredCall), every error box that done or the error
    // display shows names it (ErrorCauseScope). Raises as Require does.
    template <class Work, class Done>
    void Start(const QString& name, Work work, Done done, std::function<void()> ended = {});

    // Asks the running job to stop before its next transfer; it reports what it did.
    void Cancel();
    bool CancelRequested() const { return cancel_.load(); }
    // The window closes: the running job is cancelled and its result is not shown.
    void CancelAndDiscard();
    // Cancels the running job and waits for the worker; nothing is shown any more. The destructor does it.
    void Shutdown();

    // A line about how the last job ended, for the status bar.
    void Note(const QString& text) { emit note(text); }

signals:
    void started(const QString& name);
    // done of total steps of the running job (bytes, nodes, transfers); coalesced: the GUI thread gets the
    // latest count, never a backlog.
    void progress(int done, int total);
    void cancelRequested();
    void finished(const QString& name, bool cancelled);
    // True when a job starts, false when it ended (before its result is shown).
    void busyChanged(bool busy);
    void nodeChanged(int node);
    // The adapter's status word; open false when there is no bus or it went away. Asked between jobs (a
    // driver may take up to a second to answer) and sent at once for a fault that names the bus state.
    void busState(quint32 status, bool open);
    // The open bus's traffic, every second.
    void busLoad(const BusLoadReport& load);
    void note(const QString& text);
    // The jobs run on another bus from now on (null: none). Whatever listened to the old one has let go of it
    // when this comes.
    void busChanged(Bus* bus);
    void connectionChanged(DeviceJobs::Connection connection);
    // A bus the user chose, or the lost one, is open.
    void connected(const BusChoice& choice);
    // The bus the user chose could not be opened: why.
    void connectFailed(const QString& message);

private:
    struct Relay;
    using ControlTask = std::function<Continuation(const JobControl&)>;

    // Jobs.
    // The same as Start for work that needs no bus (opening one): work(const JobControl&) runs on the worker
    // thread whether or not a bus is open. Raises as RequireIdle does.
    template <class Work, class Done> void StartWithoutBus(const QString& name, Work work, Done done);
    // bus: the job's bus, whose driver call that did not return the result's error boxes name.
    void Launch(const QString& name, ControlTask task, std::function<void()> ended, Bus* bus = nullptr);
    void Finish(const Continuation& then);
    void ReportProgress(int done, int total); // on the worker thread

    // The bus.
    void SetBus(Bus* bus);
    void SetConnection(Connection connection);
    // Opens the lost (or closed) bus again on the worker thread.
    void Try();
    // Closes a bus the jobs have let go of on the worker thread, after what the worker still does with it.
    void Retire(std::unique_ptr<Bus> bus);
    // The open bus went away: it shows at once, and the tries begin once no job runs any more.
    void BusWentAway();
    // Lets go of a bus that went away once no job runs any more, and starts the tries.
    void Settle();
    void StartRetry();
    void StopRetry();
    void RetryDue();
    void OnFault(uint32_t status, bool lost);
    // The backend of the open bus lost its connection and gets it back by itself (rejoining), or has it back.
    void OnRejoin(bool rejoining);
    void PollBusState();
    // What a poll found: a bus that went away, went bus off or recovered.
    void TakeBusState(uint32_t status, bool open);
    // The bus went bus off: the jobs keep it and wait, asking its state until it recovers.
    void BusWentOff();
    void WatchRecovery();
    void PollLoad();

    BusConnection& connection_;
    Clock& clock_;
    QThread thread_;
    QObject* worker_ = nullptr;

    uint16_t sdoTimeoutMs_ = kDefaultSdoTimeoutMs;
    uint8_t sdoRetries_ = 0;
    uint8_t node_ = 0;

    bool busy_ = false;
    bool discard_ = false;
    bool shutDown_ = false;
    QString name_;
    std::function<void()> ended_;
    std::atomic<bool> cancel_{false};
    std::atomic<uint64_t> progress_{0}; // total in the high half, done in the low half
    std::atomic<bool> progressPosted_{false};

    Bus* bus_ = nullptr;
    Connection state_ = Connection::Closed;
    // Counts the buses the jobs were given: a poll that asked an earlier one reports nothing.
    uint64_t busRound_ = 0;
    bool polling_ = false;
    QTimer poll_;
    std::shared_ptr<Relay> faults_; // the open bus's faults and hand-overs, to the GUI thread
    Bus::Listener faultListener_;
    std::shared_ptr<void> rejoinWatch_;
    int retryMs_ = kRetryMs;
    std::shared_ptr<Relay> timers_; // the clock's timers, to the GUI thread
    std::optional<Clock::TimerId> retry_;
    uint64_t retryRound_ = 0; // a retry that was stopped after it fell due does not try
    std::optional<Clock::TimerId> recovery_;
};

// The message of a bus that cannot be opened: a refusal of the adapter with the driver's text and, when it
// did not return, the driver's call; any other failure's own text.
std::string BusOpenFailureText(const std::exception& e);

// The continuation that hands what work returned (or nothing) to done on the GUI thread.
template <class Work, class Done, class Arg>
DeviceJobs::Continuation RunAndHandOver(Work& work, const Done& done, const Arg& arg) {
    using Result = std::invoke_result_t<Work&, const Arg&>;
    if constexpr (std::is_void_v<Result>) {
        work(arg);
        return [done]() mutable { done(); };
    } else {
        auto result = std::make_shared<Result>(work(arg));
        return [done, result]() mutable { done(*result); };
    }
}

template <class Work, class Done>
void DeviceJobs::Start(const QString& name, Work work, Done done, std::function<void()> ended) {
    Require();
    Bus* bus = bus_;
    const uint8_t node = node_;
    const uint16_t timeoutMs = sdoTimeoutMs_;
    const uint8_t retries = sdoRetries_;
    Launch(
        name,
        [bus, node, timeoutMs, retries, work = std::move(work),
         done = std::move(done)](const JobControl& control) mutable -> Continuation {
            return RunAndHandOver(work, done, DeviceJob{*bus, node, timeoutMs, retries, control});
        },
        std::move(ended), bus);
}

template <class Work, class Done>
void DeviceJobs::StartWithoutBus(const QString& name, Work work, Done done) {
    RequireIdle();
    Launch(
        name,
        [work = std::move(work), done = std::move(done)](const JobControl& control) mutable -> Continuation {
            return RunAndHandOver(work, done, control);
        },
        {});
}

// Items that a job's work hands to the GUI thread while it runs (grid cells, memo lines), in batches: at most
// one hand-over waits in the GUI thread's queue at a time, however fast the work produces them. take runs on
// the GUI thread; Flush hands over what is left (a job's result handler calls it first).
template <class T> class JobOutbox : public std::enable_shared_from_this<JobOutbox<T>> {
public:
    JobOutbox(QObject* context, std::function<void(std::vector<T>&)> take)
        : context_(context), take_(std::move(take)) {}

    void Push(T item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(item));
        if (posted_) return;
        posted_ = true;
        QMetaObject::invokeMethod(
            context_, [self = this->shared_from_this()] { self->Flush(); }, Qt::QueuedConnection);
    }

    void Flush() {
        std::vector<T> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(items_);
            posted_ = false;
        }
        if (!batch.empty()) take_(batch);
    }

private:
    QObject* context_;
    std::function<void(std::vector<T>&)> take_;
    std::mutex mutex_;
    std::vector<T> items_;
    bool posted_ = false;
};

// The controls of a page that start device work or change the addressed node: disabled while any job runs,
// otherwise enabled as far as the page allows them.
class DeviceControls {
public:
    void Add(QWidget* control, bool allowed = true) { Allow(control, allowed); }
    void Allow(QWidget* control, bool allowed) {
        allowed_[control] = allowed;
        control->setEnabled(allowed && !busy_);
    }
    bool Allowed(QWidget* control) const {
        const auto it = allowed_.find(control);
        return it != allowed_.end() && it->second;
    }
    void SetBusy(bool busy) {
        busy_ = busy;
        for (const auto& [control, allowed] : allowed_) control->setEnabled(allowed && !busy_);
    }

private:
    std::map<QWidget*, bool> allowed_;
    bool busy_ = false;
};
