#pragma once
// The window's device work. A device operation is a job: a plain function of the bus, the node it addresses
// and a JobControl (cancel flag, progress report) that returns a result. DeviceJobs runs one job at a time
// on a worker thread and hands the result back to the GUI thread, where the page that started the job shows
// it. The node is taken once, when the job starts: whatever changes the addressed node while the job runs,
// the job keeps talking to the node it started with. The GUI thread never waits for the bus.
#include <QObject>
#include <QString>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "can/bus.h"
#include "canopen/sdo.h"
#include "device/job.h"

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

    explicit DeviceJobs(QObject* parent = nullptr);
    ~DeviceJobs() override;

    // The node that the next job addresses.
    uint8_t Node() const { return node_; }
    void SetNode(uint8_t node);

    // The bus the jobs run on; null while none is open. Set only while no job runs; busChanged follows.
    Bus* CurrentBus() const { return bus_; }
    void SetBus(Bus* bus);
    // Why there is no bus, for the message that refuses a device job then (empty: the adapter is not open).
    void SetNoBusText(const QString& text) { noBusText_ = text; }
    void SetSdoTimeoutMs(uint16_t ms) { sdoTimeoutMs_ = ms; }
    void SetSdoRetries(uint8_t retries) { sdoRetries_ = retries; }
    uint16_t SdoTimeoutMs() const { return sdoTimeoutMs_; }
    uint8_t SdoRetries() const { return sdoRetries_; }

    bool Busy() const { return busy_; }
    // The name of the running job; empty when none runs.
    QString Running() const { return name_; }

    // Raises "The CAN adapter is not open" (or why there is no bus) when there is none, and refuses a second
    // job while one runs.
    void Require() const;
    // Refuses a job while one runs.
    void RequireIdle() const;

    // Runs work(const DeviceJob&) on the worker thread with the bus and the present node. On the GUI thread
    // then, ended() runs however the job ended, then done(result) (done() for work without a result). An
    // exception that leaves work goes to the application's error display instead of done. Raises as
    // Require does.
    template <class Work, class Done>
    void Start(const QString& name, Work work, Done done, std::function<void()> ended = {});
    // The same for work that needs no bus (opening one): work(const JobControl&) runs on the worker thread
    // whether or not a bus is open. Raises as RequireIdle does.
    template <class Work, class Done> void StartWithoutBus(const QString& name, Work work, Done done);

    // Asks the running job to stop before its next transfer; it reports what it did.
    void Cancel();
    bool CancelRequested() const { return cancel_.load(); }
    // The window closes: the running job is cancelled and its result is not shown.
    void CancelAndDiscard();
    // Cancels the running job and waits for the worker; nothing is shown any more. The destructor does it.
    void Shutdown();

    // Bus state for the status bar: the bus is asked between jobs on the worker thread (a driver may take
    // up to a second to answer), and its faults are reported as they happen.
    void WatchBus();
    void PollBusState();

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
    // The adapter's status word; open false when there is no bus or it went away.
    void busState(quint32 status, bool open);
    void note(const QString& text);
    // The jobs run on another bus from now on (null: none). Whatever listened to the old one has let go of it
    // when this comes.
    void busChanged(Bus* bus);

private:
    struct FaultRelay;

    using ControlTask = std::function<Continuation(const JobControl&)>;
    void Launch(const QString& name, ControlTask task, std::function<void()> ended);
    void Finish(const Continuation& then);
    void ReportProgress(int done, int total); // on the worker thread
    void OnFault(uint32_t status, bool lost);

    QThread thread_;
    QObject* worker_ = nullptr;
    Bus* bus_ = nullptr;
    uint16_t sdoTimeoutMs_ = kDefaultSdoTimeoutMs;
    uint8_t sdoRetries_ = 0;
    QString noBusText_;
    uint8_t node_ = 0;
    bool busy_ = false;
    bool discard_ = false;
    bool shutDown_ = false;
    bool polling_ = false;
    QString name_;
    std::function<void()> ended_;
    std::atomic<bool> cancel_{false};
    std::atomic<uint64_t> progress_{0}; // total in the high half, done in the low half
    std::atomic<bool> progressPosted_{false};
    Bus* watched_ = nullptr;
    std::shared_ptr<FaultRelay> relay_;
    Bus::Listener faultListener_;
};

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
        std::move(ended));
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
