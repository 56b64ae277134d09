#pragma once
// The traffic one program sees on its bus, counted as it passes: every frame it receives and every frame it
// sends (on a CAN bus every node sees every frame), their bits on the wire (can/frametiming.h), the error
// frames its adapter reports, and the bus load over the last second.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "can/backend.h"
#include "can/frame.h"
#include "util/clock.h"

struct BusTraffic {
    // Since the bus was opened.
    uint64_t Frames = 0;
    uint64_t Bits = 0;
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
    // The counts as they stand at now, the load at bitRate (none at 0).
    BusTraffic Read(Clock::TimePoint now, uint32_t bitRate) const;

private:
    // The last second in slots of 10 ms, each slot in the bin of its number modulo the bins.
    static constexpr int kSlotsPerSecond = 100;
    static constexpr auto kSlot = std::chrono::milliseconds(10);
    struct Bin {
        int64_t Slot = -1;
        uint64_t Frames = 0;
        uint64_t Bits = 0;
        uint64_t ErrorFrames = 0;
    };
    static int64_t SlotOf(Clock::TimePoint at);
    Bin& BinAt(Clock::TimePoint at);

    mutable std::mutex mutex_;
    std::array<Bin, kSlotsPerSecond> bins_{};
    uint64_t frames_ = 0;
    uint64_t bits_ = 0;
    uint64_t errorFrames_ = 0;
};

// The load as both front ends show it: "12.3 % over the last second (212 frames, 28152 bits, 0 error
// frames)".
std::string BusLoadText(const BusTraffic& traffic);
// "transmit 0, receive 0"
std::string ErrorCountersText(const ErrorCounters& counters);
