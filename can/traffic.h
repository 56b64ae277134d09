#pragma once
// The traffic one program sees on its bus, counted as it passes: every frame it receives and every frame it
// sends (on a CAN bus every node sees every frame), their bits on the wire (can/frametiming.h), the error
// frames its adapter reports, and the bus load over the last second.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "can/backend.h"
#include "can/frame.h"
#include "util/clock.h"

struct BusTraffic {
    // Since the bus was opened.
    uint64_t Frames = 0;
    uint64_t ErrorFrames = 0;
    // Over the last second.
    uint64_t RecentFrames = 0;
    uint64_t RecentBits = 0;
    uint64_t RecentErrorFrames = 0;
    // The bits of the last second against what the bit rate carries in one: 0 to 100.
    double LoadPercent = 0;
};

class TrafficCounter {
public:
    void CountFrame(const tCanFrame& frame, Clock::TimePoint at);
    void CountErrorFrame(Clock::TimePoint at);
    // The counts as they stand at now: the last second is (now - 1 s, now]; the load at bitRate (none at 0).
    BusTraffic Read(Clock::TimePoint now, uint32_t bitRate) const;

private:
    // A frame's bits are counted when the load is asked for, once: counting costs more than the rest of a
    // frame's way through the bus object, and most programs never ask.
    struct Seen {
        Clock::TimePoint At;
        tCanFrame Frame;
        int Bits = -1; // not counted yet
        bool ErrorFrame = false;
    };
    // With the lock held: forgets what is older than a second before now.
    void Forget(Clock::TimePoint now) const;

    mutable std::mutex mutex_;
    mutable std::deque<Seen> recent_; // oldest first
    uint64_t frames_ = 0;
    uint64_t errorFrames_ = 0;
};

// The load as both front ends show it: "12.3 % over the last second (212 frames, 28152 bits, 0 error
// frames)".
std::string BusLoadText(const BusTraffic& traffic);
// "transmit 0, receive 0"
std::string ErrorCountersText(const ErrorCounters& counters);
