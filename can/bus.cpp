#include "can/bus.h"

#include <algorithm>

#include "can/log.h"

Q_LOGGING_CATEGORY(lcBus, "pelmora.bus", QtWarningMsg)

namespace {

int64_t WallMicrosNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// How long the reading thread of a pull backend sleeps when the driver's queue is empty, and after an
// adapter error.
constexpr auto kPollIdle = std::chrono::microseconds(500);
constexpr auto kPollAfterError = std::chrono::milliseconds(10);
// How long closing the bus waits for a reading thread that is inside a driver call.
constexpr auto kReaderJoinLimit = std::chrono::seconds(1);

} // namespace

void CopyVersionText(const std::string& info, char* text) {
    const std::size_t n = std::min<std::size_t>(info.size(), 255);
    info.copy(text, n);
    text[n] = '\0';
}

// ---- Receiver ----

Receiver::Receiver(Bus& bus, const CanFilter& filter, std::size_t capacity)
    : bus_(bus), filter_(filter), capacity_(std::max<std::size_t>(capacity, 1)),
      faultsSeen_(bus.FaultsSoFar()) {}

Receiver::~Receiver() {
    bus_.Unsubscribe(this);
}

void Receiver::Push(const TimedFrame& frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (frames_.size() >= capacity_) {
            frames_.pop_front();
            overrun_ = true;
        }
        frames_.push_back(frame);
    }
    arrived_.notify_one();
}

void Receiver::Wake() {
    // Taking the lock orders the wake after a waiter's check of the fault counter.
    { std::lock_guard<std::mutex> lock(mutex_); }
    arrived_.notify_all();
}

void Receiver::Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    faultsSeen_ = bus_.FaultsSoFar();
}

bool Receiver::ReadyLocked() const {
    return !frames_.empty() || bus_.FaultsSoFar() != faultsSeen_;
}

uint32_t Receiver::Receive(TimedFrame& frame, Clock::TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return ReadyLocked(); };
    // Read the bus on this thread while nothing is there, where the backend allows it.
    if (!ready() && bus_.Pumps() && bus_.GetClock().Now() < deadline) {
        lock.unlock();
        bus_.Backend().Pump(deadline, [&] {
            std::lock_guard<std::mutex> check(mutex_);
            return ready();
        });
        lock.lock();
    }
    if (!ready() && !bus_.GetClock().WaitUntil(lock, arrived_, deadline, ready)) return CAN_ERR_QRCVEMPTY;
    if (!frames_.empty()) {
        frame = frames_.front();
        frames_.pop_front();
        if (overrun_) {
            overrun_ = false;
            return CAN_ERR_QOVERRUN;
        }
        return CAN_ERR_OK;
    }
    faultsSeen_ = bus_.FaultsSoFar();
    const uint32_t fault = bus_.LastFault();
    return fault != CAN_ERR_OK ? fault : CAN_ERR_ILLHW;
}

uint32_t Receiver::Receive(tCanFrame& frame, Clock::TimePoint deadline) {
    TimedFrame timed;
    const uint32_t status = Receive(timed, deadline);
    if (status == CAN_ERR_OK || status == CAN_ERR_QOVERRUN) frame = timed.Frame;
    return status;
}

bool Receiver::Wait(Clock::TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return ReadyLocked(); };
    if (!ready()) bus_.GetClock().WaitUntil(lock, arrived_, deadline, ready);
    return !frames_.empty();
}

uint32_t Receiver::TryReceive(tCanFrame& frame) {
    return Receive(frame, Clock::TimePoint::min());
}

void Receiver::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    overrun_ = false;
}

std::size_t Receiver::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

// ---- Bus ----

// A listener's callback runs with its mutex held; the handle's end takes the mutex too, so that once the
// handle is gone no callback runs any more (recursive: a callback may drop its own handle).
struct Bus::FrameListener {
    CanFilter filter;
    std::function<void(const TimedFrame&)> fn;
    std::recursive_mutex running;
    bool active = true;
};

struct Bus::FaultListener {
    std::function<void(uint32_t, bool)> fn;
    std::recursive_mutex running;
    bool active = true;
};

namespace {

template <typename L> class ListenerHandle {
public:
    explicit ListenerHandle(std::shared_ptr<L> listener) : listener_(std::move(listener)) {}
    ~ListenerHandle() {
        std::lock_guard<std::recursive_mutex> lock(listener_->running);
        listener_->active = false;
    }
    ListenerHandle(const ListenerHandle&) = delete;
    ListenerHandle& operator=(const ListenerHandle&) = delete;

private:
    std::shared_ptr<L> listener_;
};

template <typename L, typename... Args> void Call(L& listener, Args&&... args) {
    std::lock_guard<std::recursive_mutex> lock(listener.running);
    if (listener.active) listener.fn(std::forward<Args>(args)...);
}

} // namespace

// The reading thread of a backend that does not push. It may outlive the bus when a driver call never
// returns: then it keeps the backend and touches nothing else.
struct Bus::Reader {
    std::mutex mutex;
    std::condition_variable finished;
    bool stop = false;
    bool done = false;
    Bus* bus = nullptr;
    std::thread thread;
};

Bus::Bus(std::unique_ptr<CanBackend> backend, Clock& clock)
    : backend_(std::move(backend)), name_(backend_->Name()), clock_(clock) {
    pumps_ = backend_->CanPump() && &clock_ == &SteadyClock();
    if (backend_->Attach(this)) return;
    reader_ = std::make_shared<Reader>();
    reader_->bus = this;
    reader_->thread = std::thread([state = reader_, backend = backend_] {
        std::unique_lock<std::mutex> lock(state->mutex);
        uint32_t lastError = CAN_ERR_OK; // adapter errors are reported when they change
        while (!state->stop) {
            lock.unlock();
            tCanFrame frame;
            const uint32_t status = backend->Read(frame);
            lock.lock();
            if (state->stop) break;
            if ((status & CAN_ERR_QRCVEMPTY) != 0) {
                state->finished.wait_for(lock, kPollIdle, [&] { return state->stop; });
                lastError = CAN_ERR_OK;
            } else if (IsAdapterError(status)) {
                if (status != lastError) state->bus->OnFault(status, false);
                lastError = status;
                state->finished.wait_for(lock, kPollAfterError, [&] { return state->stop; });
            } else {
                lastError = CAN_ERR_OK;
                state->bus->OnFrame(frame); // under the lock: the bus stays while it delivers
            }
        }
        state->done = true;
        state->finished.notify_all();
    });
}

Bus::~Bus() {
    if (reader_) {
        std::unique_lock<std::mutex> lock(reader_->mutex);
        reader_->stop = true;
        reader_->finished.notify_all();
        const bool done = reader_->finished.wait_for(lock, kReaderJoinLimit, [&] { return reader_->done; });
        lock.unlock();
        // A reading thread stuck in a driver call keeps the backend (and its library) until the process ends.
        if (done) {
            reader_->thread.join();
        } else {
            backend_->Abandon();
            reader_->thread.detach();
        }
    }
    // The backend goes before the rest, while everything it may still deliver to is whole (a backend's own
    // thread may report a fault while it closes). A reading thread stuck in a driver call keeps its own
    // reference.
    backend_.reset();
}

uint32_t Bus::Send(const tCanFrame& frame) {
    if (lost_.load()) {
        const uint32_t fault = lastFault_.load();
        return fault != CAN_ERR_OK ? fault : CAN_ERR_ILLHW;
    }
    return backend_->Write(frame);
}

uint32_t Bus::Flush(uint32_t timeoutMs) {
    if (lost_.load()) return LastFault() != CAN_ERR_OK ? LastFault() : CAN_ERR_ILLHW;
    return backend_->Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

uint32_t Bus::Status() {
    if (lost_.load()) return LastFault() != CAN_ERR_OK ? LastFault() : CAN_ERR_ILLHW;
    return backend_->Status();
}

std::unique_ptr<Receiver> Bus::Subscribe(const CanFilter& filter, std::size_t capacity) {
    std::unique_ptr<Receiver> receiver(new Receiver(*this, filter, capacity));
    std::lock_guard<std::mutex> lock(mutex_);
    receivers_.push_back(receiver.get());
    return receiver;
}

void Bus::Unsubscribe(Receiver* receiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), receiver), receivers_.end());
}

Bus::Listener Bus::Listen(const CanFilter& filter, std::function<void(const TimedFrame&)> fn) {
    auto listener = std::make_shared<FrameListener>();
    listener->filter = filter;
    listener->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(listener);
    return std::make_shared<ListenerHandle<FrameListener>>(listener);
}

Bus::Listener Bus::ListenFaults(std::function<void(uint32_t, bool)> fn) {
    auto listener = std::make_shared<FaultListener>();
    listener->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mutex_);
    faultListeners_.push_back(listener);
    return std::make_shared<ListenerHandle<FaultListener>>(listener);
}

void Bus::OnFrame(const tCanFrame& frame) {
    const TimedFrame timed{frame, clock_.Now(), WallMicrosNow()};
    std::vector<std::shared_ptr<FrameListener>> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Receiver* receiver : receivers_)
            if (receiver->filter_.Matches(frame)) receiver->Push(timed);
        if (!listeners_.empty()) {
            for (auto it = listeners_.begin(); it != listeners_.end();) {
                if (auto listener = it->lock()) {
                    if (listener->filter.Matches(frame)) calls.push_back(std::move(listener));
                    ++it;
                } else {
                    it = listeners_.erase(it);
                }
            }
        }
    }
    for (const auto& listener : calls) Call(*listener, timed);
}

void Bus::OnFault(uint32_t status, bool lost) {
    qCDebug(lcBus, "%s: %s status 0x%04X", name_.c_str(), lost ? "lost, last" : "fault,", status);
    lastFault_.store(status);
    if (lost) lost_.store(true);
    faults_.fetch_add(1);
    std::vector<std::shared_ptr<FaultListener>> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Receiver* receiver : receivers_) receiver->Wake();
        for (auto it = faultListeners_.begin(); it != faultListeners_.end();) {
            if (auto listener = it->lock()) {
                calls.push_back(std::move(listener));
                ++it;
            } else {
                it = faultListeners_.erase(it);
            }
        }
    }
    for (const auto& listener : calls) Call(*listener, status, lost);
}
