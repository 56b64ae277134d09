#pragma once
// The clock that everything that waits is given: the machine's monotonic clock in the programs, a virtual
// clock in tests, so that a 150 ms reply window or a 5 s discovery window passes in microseconds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using TimerId = uint64_t;

    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
    // True for the machine's monotonic clock, whose waits may sleep in the operating system (a reader may
    // wait in the driver then); false for a clock whose time only moves through it.
    virtual bool Steady() const = 0;

    // Waits on cv until ready() holds or the clock reaches deadline; lock is held on entry and on return.
    // Returns ready(). Whoever makes ready() true notifies cv.
    virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           TimePoint deadline, const std::function<bool()>& ready) = 0;

    // Sleeps until the clock reaches deadline, or less when stop() holds: true when the deadline came, false
    // when stopped. stop() is looked at when the sleep begins and at least every 50 ms, so that a flag set on
    // another thread ends it soon. An empty stop never stops it.
    virtual bool SleepUntil(TimePoint deadline, const std::function<bool()>& stop);

    // Runs fn once when the clock reaches at: on a timer thread of the clock, or (virtual clock) on the
    // thread that moves time. fn must not wait on this clock. Cancel stops a timer that has not run yet.
    virtual TimerId CallAt(TimePoint at, std::function<void()> fn) = 0;
    virtual void Cancel(TimerId id) = 0;
};

// The machine's monotonic clock: immune to clock adjustments and daylight-saving changes.
Clock& SteadyClock();

// Time that moves only when a test moves it, or when a waiter would otherwise sleep: then it jumps to the
// earlier of the waiter's deadline and the next timer, and runs the timers on the way. Frames that answer a
// request therefore have to come from timers or from the request itself (as the simulated bus does), not
// from another thread running in real time.
class VirtualClock : public Clock {
public:
    VirtualClock();
    ~VirtualClock() override;

    TimePoint Now() const override;
    bool Steady() const override { return false; }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                   const std::function<bool()>& ready) override;
    // Moves from timer to timer and looks at stop after each: a timer that stops the sleep ends it at its own
    // time.
    bool SleepUntil(TimePoint deadline, const std::function<bool()>& stop) override;
    TimerId CallAt(TimePoint at, std::function<void()> fn) override;
    void Cancel(TimerId id) override;

    // Moves time forward by d (or to at), running every timer due on the way at its own time.
    void Advance(Duration d);
    void AdvanceTo(TimePoint at);
    // How far time has moved since the clock was made.
    Duration Elapsed() const;

private:
    std::optional<TimePoint> NextTimer() const;

    mutable std::mutex mutex_;
    TimePoint start_;
    TimePoint now_;
    TimerId nextId_ = 1;
    std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;
};
