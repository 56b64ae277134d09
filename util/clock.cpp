#include "util/clock.h"

#include <thread>
#include <vector>

namespace {

// How often a sleep looks at its stop condition while nothing else wakes it.
constexpr auto kStopSlice = std::chrono::milliseconds(50);

// The monotonic clock. Its timers run on one thread of their own, started with the first timer.
class SteadyClockImpl : public Clock {
public:
    ~SteadyClockImpl() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    bool Steady() const override { return true; }

    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& ready) override {
        return cv.wait_until(lock, deadline, ready);
    }

    TimerId CallAt(TimePoint at, std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        const TimerId id = nextId_++;
        timers_.emplace(at, std::make_pair(id, std::move(fn)));
        changed_.notify_all();
        return id;
    }

    void Cancel(TimerId id) override {
        std::unique_lock<std::mutex> lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.first == id) {
                timers_.erase(it);
                return;
            }
        }
        // A timer that is running now: wait until it is done, so that its owner may go away after Cancel
        // (unless the timer cancels itself).
        if (running_ == id && std::this_thread::get_id() != thread_.get_id())
            changed_.wait(lock, [&] { return running_ != id; });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (timers_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto first = timers_.begin();
            const TimePoint due = first->first; // the entry may go while the thread waits
            if (due > Now()) {
                changed_.wait_until(lock, due);
                continue;
            }
            auto [id, fn] = std::move(first->second);
            timers_.erase(first);
            running_ = id;
            lock.unlock();
            fn();
            lock.lock();
            running_ = 0;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;
    TimerId nextId_ = 1;
    TimerId running_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace

bool Clock::SleepUntil(TimePoint deadline, const std::function<bool()>& stop) {
    const auto stopped = [&] { return stop && stop(); };
    // Nobody notifies this condition: each wait ends at its slice.
    std::mutex mutex;
    std::condition_variable unused;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (stopped()) return false;
        const TimePoint now = Now();
        if (now >= deadline) return true;
        WaitUntil(lock, unused, deadline - now > kStopSlice ? now + kStopSlice : deadline, stopped);
    }
}

Clock& SteadyClock() {
    // Lives until exit: timers of objects destroyed at exit may still be cancelled.
    static SteadyClockImpl* clock = new SteadyClockImpl();
    return *clock;
}

VirtualClock::VirtualClock() : start_(std::chrono::steady_clock::time_point() + std::chrono::hours(24)) {
    now_ = start_;
}

VirtualClock::~VirtualClock() = default;

Clock::TimePoint VirtualClock::Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

Clock::Duration VirtualClock::Elapsed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_ - start_;
}

std::optional<Clock::TimePoint> VirtualClock::NextTimer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first;
}

bool VirtualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&, TimePoint deadline,
                             const std::function<bool()>& ready) {
    while (!ready()) {
        if (Now() >= deadline) return false;
        const std::optional<TimePoint> timer = NextTimer();
        lock.unlock();
        AdvanceTo(timer && *timer < deadline ? *timer : deadline);
        lock.lock();
    }
    return true;
}

bool VirtualClock::SleepUntil(TimePoint deadline, const std::function<bool()>& stop) {
    const auto stopped = [&] { return stop && stop(); };
    std::mutex mutex;
    std::condition_variable unused; // the wait moves time itself
    std::unique_lock<std::mutex> lock(mutex);
    return !WaitUntil(lock, unused, deadline, stopped);
}

Clock::TimerId VirtualClock::CallAt(TimePoint at, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    const TimerId id = nextId_++;
    timers_.emplace(at, std::make_pair(id, std::move(fn)));
    return id;
}

void VirtualClock::Cancel(TimerId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
}

void VirtualClock::Advance(Duration d) {
    AdvanceTo(Now() + d);
}

void VirtualClock::AdvanceTo(TimePoint at) {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (timers_.empty() || timers_.begin()->first > at) {
                if (at > now_) now_ = at;
                return;
            }
            const auto first = timers_.begin();
            if (first->first > now_) now_ = first->first;
            fn = std::move(first->second.second);
            timers_.erase(first);
        }
        fn(); // may add timers, also ones due before at
    }
}
