// The clocks that waits are given, and the number parsers of options and arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "util/clock.h"
#include "util/number.h"

using namespace std::chrono_literals;

TEST(VirtualClock, AWaitWithNothingToWaitForEndsExactlyAtItsDeadline) {
    VirtualClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    const Clock::TimePoint start = clock.Now();
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(clock.WaitUntil(lock, cv, start + 150ms, [] { return false; }));
    EXPECT_EQ(clock.Now(), start + 150ms);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(VirtualClock, TimersRunInOrderAtTheirOwnTimeAndCanEndAWait) {
    VirtualClock clock;
    const Clock::TimePoint start = clock.Now();
    std::vector<std::pair<int, Clock::Duration>> ran;
    bool ready = false;
    clock.CallAt(start + 30ms, [&] {
        ran.push_back({2, clock.Now() - start});
        ready = true;
    });
    clock.CallAt(start + 10ms, [&] {
        ran.push_back({1, clock.Now() - start});
        // A timer may add one that is due before the wait's end.
        clock.CallAt(start + 20ms, [&] { ran.push_back({3, clock.Now() - start}); });
    });
    const Clock::TimerId cancelled = clock.CallAt(start + 25ms, [&] {
        ran.push_back({4, clock.Now() - start});
    });
    clock.Cancel(cancelled);

    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(clock.WaitUntil(lock, cv, start + 1s, [&] { return ready; }));
    const std::vector<std::pair<int, Clock::Duration>> expected = {{1, 10ms}, {3, 20ms}, {2, 30ms}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(clock.Now(), start + 30ms); // not on to the deadline

    clock.Advance(5s);
    EXPECT_EQ(clock.Elapsed(), 30ms + 5s);
}

// A sleep on the virtual clock costs no real time: it ends at its deadline, or at the very time a timer sets
// its stop condition, or at once when it was set before.
TEST(VirtualClock, ASleepEndsAtItsDeadlineOrWhenATimerStopsIt) {
    struct Case {
        const char* Name;
        Clock::Duration Sleep;
        std::optional<Clock::Duration> StopAt; // a timer sets the stop flag then; 0: set before the sleep
        bool DeadlineCame;
        Clock::Duration Ends;
    };
    const Case cases[] = {
        {"nothing stops it", 1s, std::nullopt, true, 1s},
        {"a long sleep passes in no time", 24h, std::nullopt, true, 24h},
        {"a timer stops it at its own time", 1s, 130ms, false, 130ms},
        {"a timer after the deadline does not", 200ms, 300ms, true, 200ms},
        {"stopped before it began", 1s, 0ms, false, 0ms},
        {"a deadline that has passed", 0ms, std::nullopt, true, 0ms},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        const Clock::TimePoint start = clock.Now();
        std::atomic<bool> stop{false};
        int otherTimers = 0;
        clock.CallAt(start + 20ms, [&] { ++otherTimers; }); // a timer that stops nothing
        if (c.StopAt == 0ms)
            stop = true;
        else if (c.StopAt)
            clock.CallAt(start + *c.StopAt, [&] { stop = true; });
        EXPECT_EQ(clock.SleepUntil(start + c.Sleep, [&] { return stop.load(); }), c.DeadlineCame) << c.Name;
        EXPECT_EQ(clock.Now() - start, c.Ends) << c.Name;
        EXPECT_EQ(otherTimers, c.Ends >= 20ms ? 1 : 0) << c.Name;
    }
    // Without a stop condition it sleeps until the deadline.
    VirtualClock clock;
    EXPECT_TRUE(clock.SleepUntil(clock.Now() + 5s, {}));
    EXPECT_EQ(clock.Elapsed(), 5s);
}

TEST(SteadyClock, AFlagSetOnAnotherThreadEndsASleep) {
    Clock& clock = SteadyClock();
    std::atomic<bool> stop{false};
    clock.CallAt(clock.Now() + 1ms, [&] { stop = true; });
    // A generous deadline: only a sleep that never looks at the flag reaches it.
    EXPECT_FALSE(clock.SleepUntil(clock.Now() + 10s, [&] { return stop.load(); }));
}

TEST(SteadyClock, TimerRunsOnceAndACancelledOneNever) {
    Clock& clock = SteadyClock();
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<int> runs{0};
    std::atomic<bool> cancelledRan{false};
    // The cancelled timer is due first: had it not been cancelled, it would have run before the other.
    const Clock::TimerId early = clock.CallAt(clock.Now() + 1ms, [&] { cancelledRan = true; });
    clock.Cancel(early);
    clock.CallAt(clock.Now() + 5ms, [&] {
        std::lock_guard<std::mutex> guard(mutex);
        ++runs;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // A generous bound: only a timer that never runs fails it.
    EXPECT_TRUE(clock.WaitUntil(lock, cv, clock.Now() + 10s, [&] { return runs.load() == 1; }));
    EXPECT_FALSE(cancelledRan.load());
}

// The timer thread waits for the earliest timer. Cancelling that one lets the thread go on to the next, and
// the thread never looks at the cancelled timer again (the address sanitizer checks that).
TEST(SteadyClock, CancellingTheTimerBeingWaitedForLetsTheNextRun) {
    Clock& clock = SteadyClock();
    std::mutex mutex;
    std::condition_variable cv;
    bool first = false;
    bool next = false;
    const auto mark = [&](bool& flag) {
        return [&mutex, &cv, &flag] {
            std::lock_guard<std::mutex> guard(mutex);
            flag = true;
            cv.notify_all();
        };
    };
    const Clock::TimerId far = clock.CallAt(clock.Now() + 1h, [] {});
    clock.CallAt(clock.Now() + 1ms, mark(first));
    std::unique_lock<std::mutex> lock(mutex);
    // Generous bounds: only a timer that never runs fails them.
    ASSERT_TRUE(clock.WaitUntil(lock, cv, clock.Now() + 10s, [&] { return first; }));
    lock.unlock();
    clock.Cancel(far); // the thread waits for it now, or is about to
    clock.CallAt(clock.Now() + 1ms, mark(next));
    lock.lock();
    EXPECT_TRUE(clock.WaitUntil(lock, cv, clock.Now() + 10s, [&] { return next; }));
}

TEST(ParseNumber, DecimalOrHexWithPrefixWithinItsRange) {
    const std::pair<const char*, uint64_t> good[] = {
        {"0", 0}, {"253", 253}, {"0x85", 0x85}, {"0XfE", 0xFE}, {"007", 7}, {"4294967295", 0xFFFFFFFF},
    };
    for (const auto& [text, value] : good) EXPECT_EQ(ParseNumber(text, 0, 0xFFFFFFFF), value) << text;

    const char* notNumbers[] = {"", "0x", "x85", "85h", " 1", "1 ", "-1", "+1", "1.5", "0x-1", "12a"};
    for (const char* text : notNumbers)
        EXPECT_THROW(ParseNumber(text, 0, 255), eConvertError) << '"' << text << '"';

    EXPECT_THROW(ParseNumber("256", 0, 255), eRangeError);
    EXPECT_THROW(ParseNumber("0", 1, 255), eRangeError);
    EXPECT_THROW(ParseNumber("99999999999999999999999", 0, 255), eRangeError);
    try {
        ParseNumber("300", 0, 253);
        FAIL();
    } catch (const eRangeError& e) {
        EXPECT_STREQ(e.what(), "300 is out of range (0..253)");
    }
    try {
        ParseNumber("x", 0, 7);
        FAIL();
    } catch (const eConvertError& e) {
        EXPECT_STREQ(e.what(), "'x' is not a number (decimal, or hexadecimal with 0x) (0..7)");
    }
}

// What the window's edits take as hexadecimal without prefix: the same with 0x before it, up to a maximum.
TEST(ParseHexNumber, BareOrAfter0xWithinItsRange) {
    const struct {
        const char* Text;
        uint64_t Max;
        std::optional<uint64_t> Value; // none: refused
        const char* Message;           // of the refusal
    } cases[] = {
        {"20FF", 0xFFFF, 0x20FF, ""},
        {"0x20ff", 0xFFFF, 0x20FF, ""},
        {"0X20FF", 0xFFFF, 0x20FF, ""},
        {"10", 0xFF, 0x10, ""},
        {"0010", 0xFF, 0x10, ""},
        {"FFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF, ""},
        {"123456789ABCDEF0", UINT64_MAX, 0x123456789ABCDEF0, ""},
        {"0x123456789ABCDEF0", UINT64_MAX, 0x123456789ABCDEF0, ""},
        {"100", 0xFF, std::nullopt, "100 is out of range (0..FF)"},
        {"0x100000000", 0xFFFFFFFF, std::nullopt, "0x100000000 is out of range (0..FFFFFFFF)"},
        {"123456789ABCDEF01", UINT64_MAX, std::nullopt,
         "123456789ABCDEF01 is out of range (0..FFFFFFFFFFFFFFFF)"},
        {"", 0xFF, std::nullopt, "'' is not hexadecimal (with or without 0x) (0..FF)"},
        {"0x", 0xFF, std::nullopt, "'0x' is not hexadecimal (with or without 0x) (0..FF)"},
        {"0xG1", 0xFF, std::nullopt, "'0xG1' is not hexadecimal (with or without 0x) (0..FF)"},
        {"-1", 0xFF, std::nullopt, "'-1' is not hexadecimal (with or without 0x) (0..FF)"},
        {" 1", 0xFF, std::nullopt, "' 1' is not hexadecimal (with or without 0x) (0..FF)"},
        {"0x0x1", 0xFF, std::nullopt, "'0x0x1' is not hexadecimal (with or without 0x) (0..FF)"},
    };
    for (const auto& c : cases) {
        if (c.Value) {
            EXPECT_EQ(ParseHexNumber(c.Text, c.Max), *c.Value) << c.Text;
            continue;
        }
        try {
            ParseHexNumber(c.Text, c.Max);
            ADD_FAILURE() << c.Text << " was taken";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.Message) << c.Text;
        }
    }
}
