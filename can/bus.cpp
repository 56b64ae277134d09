#include "can/bus.h"

#include <algorithm>
#include <utility>

#include "can/log.h"
#include "util/bitrate.h"

Q_LOGGING_CATEGORY(lcBus, "pelmora.bus", QtWarningMsg)

int64_t WallMicrosNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// How often Collect looks at the cancel flag while nothing comes.
constexpr auto kCancelSlice = std::chrono::milliseconds(50);

// The frames that came in on this thread while it wrote a frame to a bus with listeners of the frames sent:
// they reach the listeners after the frame sent.
struct HeldFrames {
    const void* Bus;
    std::vector<TimedFrame> Frames;
};
thread_local HeldFrames* tHeld = nullptr;

} // namespace

// ---- Receiver ----

Receiver::Receiver(Bus& bus, const CanFilter& filter, std::size_t capacity)
    : bus_(bus), filter_(filter), capacity_(std::max<std::size_t>(capacity, 1)),
      faultsSeen_(bus.FaultsSoFar()) {
    bus.Attach(this);
}

void Receiver::Queue::push_back(const TimedFrame& frame) {
    if (count_ == size_) {
        // Full: the frames move, oldest first, into a ring twice the size.
        std::vector<TimedFrame> larger(2 * size_);
        for (std::size_t i = 0; i < count_; ++i) larger[i] = data_[(head_ + i) & (size_ - 1)];
        grown_.swap(larger);
        data_ = grown_.data();
        size_ *= 2;
        head_ = 0;
    }
    data_[(head_ + count_) & (size_ - 1)] = frame;
    ++count_;
}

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

uint32_t Receiver::TryReceive(tCanFrame& frame) {
    return Receive(frame, Clock::TimePoint::min());
}

CollectEnd Receiver::Collect(Clock::TimePoint deadline, const std::function<bool(const TimedFrame&)>& take,
                             const CollectOptions& options) {
    Clock& clock = bus_.GetClock();
    for (;;) {
        if (options.Cancel != nullptr && options.Cancel->load()) return {CollectEnd::Why::Cancelled, 0};
        if (bus_.Lost()) return {CollectEnd::Why::Fault, bus_.LostStatus()};
        const Clock::TimePoint now = clock.Now();
        if (now >= deadline) return {CollectEnd::Why::Deadline, 0};
        Clock::TimePoint wakeUp = deadline;
        if (options.Cancel != nullptr) wakeUp = std::min(wakeUp, now + kCancelSlice);
        if (options.Tick) wakeUp = std::min(wakeUp, std::max(options.Tick(now), now));
        TimedFrame frame;
        const uint32_t status = Receive(frame, wakeUp);
        if (status == CAN_ERR_QRCVEMPTY) continue;
        if (status == CAN_ERR_QOVERRUN && options.OnOverrun) options.OnOverrun();
        if (status != CAN_ERR_OK && status != CAN_ERR_QOVERRUN) {
            if (options.StopOnFault || bus_.Lost()) return {CollectEnd::Why::Fault, status};
            if (options.OnFault) options.OnFault(status);
            continue;
        }
        if (take(frame)) return {CollectEnd::Why::Done, 0};
    }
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
    bool withSent = false;
};

struct Bus::FaultListener {
    std::function<void(uint32_t, bool)> fn;
    std::recursive_mutex running;
    bool active = true;
};

struct Bus::ErrorFrameListener {
    std::function<void(int64_t)> fn;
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

Bus::Bus(std::unique_ptr<CanBackend> backend, Clock& clock)
    : backend_(std::move(backend)), name_(backend_->Name()), clock_(clock), pumps_(clock.Steady()) {}

Bus::~Bus() {
    // The backend goes first, while everything it may still deliver to is whole (its own thread may report
    // a fault while it closes).
    backend_->Close();
    backend_.reset();
}

uint32_t Bus::Open(uint32_t bitRate) {
    bitRate_ = bitRate;
    return backend_->Open(bitRate, *this);
}

std::string Bus::BitRateMismatch() const {
    const uint32_t busRate = BusBitRate();
    return busRate == 0 || busRate == bitRate_ ? std::string() : BitRateMismatchText(busRate, bitRate_);
}

uint32_t CheckFrameForm(const tCanFrame& frame) {
    const uint32_t idLimit = IsExtended(frame) ? 0x1FFFFFFFu : 0x7FFu;
    if (frame.Len > 8 || (frame.MsgType & ~(MSGTYPE_RTR | MSGTYPE_EXTENDED)) != 0 || frame.Id > idLimit)
        return CAN_ERR_ILLPARAMVAL;
    return CAN_ERR_OK;
}

uint32_t Bus::LostStatus() const {
    const uint32_t fault = lastFault_.load();
    return fault != CAN_ERR_OK ? fault : CAN_ERR_ILLHW;
}

uint32_t Bus::Send(const tCanFrame& frame) {
    if (lost_.load()) return LostStatus();
    if (const uint32_t refused = CheckFrameForm(frame)) return refused;
    if (!ListenedToWhenSent()) {
        const uint32_t status = backend_->Write(frame);
        if (status == CAN_ERR_OK) traffic_.CountFrame(frame, clock_.Now());
        return status;
    }
    const TimedFrame sent{frame, clock_.Now(), WallMicrosNow(), true};
    HeldFrames held{this, {}};
    HeldFrames* outer = std::exchange(tHeld, &held);
    const uint32_t status = backend_->Write(frame);
    tHeld = outer;
    if (status == CAN_ERR_OK) {
        traffic_.CountFrame(frame, clock_.Now());
        Notify(sent);
    }
    for (const TimedFrame& came : held.Frames) Notify(came);
    return status;
}

uint32_t Bus::Flush(uint32_t timeoutMs) {
    if (lost_.load()) return LostStatus();
    return backend_->Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

uint32_t Bus::Status() {
    if (lost_.load()) return LostStatus();
    return backend_->Status();
}

std::unique_ptr<Receiver> Bus::Subscribe(const CanFilter& filter, std::size_t capacity) {
    return std::make_unique<Receiver>(*this, filter, capacity);
}

void Bus::Attach(Receiver* receiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    receivers_.push_back(receiver);
}

void Bus::Unsubscribe(Receiver* receiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), receiver), receivers_.end());
}

Bus::Listener Bus::Listen(const CanFilter& filter, std::function<void(const TimedFrame&)> fn, bool withSent) {
    auto listener = std::make_shared<FrameListener>();
    listener->filter = filter;
    listener->fn = std::move(fn);
    listener->withSent = withSent;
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

Bus::Listener Bus::ListenErrorFrames(std::function<void(int64_t wallMicros)> fn) {
    auto listener = std::make_shared<ErrorFrameListener>();
    listener->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mutex_);
    errorFrameListeners_.push_back(listener);
    return std::make_shared<ListenerHandle<ErrorFrameListener>>(listener);
}

void Bus::OnErrorFrame() {
    traffic_.CountErrorFrame(clock_.Now());
    std::vector<std::shared_ptr<ErrorFrameListener>> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = errorFrameListeners_.begin(); it != errorFrameListeners_.end();) {
            if (auto listener = it->lock()) {
                calls.push_back(std::move(listener));
                ++it;
            } else {
                it = errorFrameListeners_.erase(it);
            }
        }
    }
    const int64_t micros = WallMicrosNow();
    for (const auto& listener : calls) Call(*listener, micros);
}

void Bus::OnFrame(const tCanFrame& frame) {
    const TimedFrame timed{frame, clock_.Now(), WallMicrosNow()};
    traffic_.CountFrame(frame, timed.At);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Receiver* receiver : receivers_)
            if (receiver->filter_.Matches(frame)) receiver->Push(timed);
        if (listeners_.empty()) return;
    }
    if (tHeld != nullptr && tHeld->Bus == this) {
        tHeld->Frames.push_back(timed);
        return;
    }
    Notify(timed);
}

bool Bus::ListenedToWhenSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(listeners_.begin(), listeners_.end(), [](const std::weak_ptr<FrameListener>& weak) {
        const auto listener = weak.lock();
        return listener && listener->withSent;
    });
}

void Bus::Notify(const TimedFrame& timed) {
    std::vector<std::shared_ptr<FrameListener>> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if (auto listener = it->lock()) {
                if ((!timed.Sent || listener->withSent) && listener->filter.Matches(timed.Frame))
                    calls.push_back(std::move(listener));
                ++it;
            } else {
                it = listeners_.erase(it);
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
