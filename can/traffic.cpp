#include "can/traffic.h"

#include <charconv>

#include "can/frametiming.h"

int64_t TrafficCounter::SlotOf(Clock::TimePoint at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()) / kSlot;
}

TrafficCounter::Bin& TrafficCounter::BinAt(Clock::TimePoint at) {
    const int64_t slot = SlotOf(at);
    Bin& bin = bins_[static_cast<std::size_t>(slot % kSlotsPerSecond)];
    if (bin.Slot != slot) bin = Bin{slot};
    return bin;
}

void TrafficCounter::CountFrame(const tCanFrame& frame, Clock::TimePoint at) {
    const auto bits = static_cast<uint64_t>(CountFrameBits(frame).Total());
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    bits_ += bits;
    Bin& bin = BinAt(at);
    ++bin.Frames;
    bin.Bits += bits;
}

void TrafficCounter::CountErrorFrame(Clock::TimePoint at) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++errorFrames_;
    ++BinAt(at).ErrorFrames;
}

BusTraffic TrafficCounter::Read(Clock::TimePoint now, uint32_t bitRate) const {
    const int64_t last = SlotOf(now);
    std::lock_guard<std::mutex> lock(mutex_);
    BusTraffic traffic;
    traffic.Frames = frames_;
    traffic.Bits = bits_;
    traffic.ErrorFrames = errorFrames_;
    for (const Bin& bin : bins_) {
        if (bin.Slot < 0 || bin.Slot > last || bin.Slot <= last - kSlotsPerSecond) continue;
        traffic.RecentFrames += bin.Frames;
        traffic.RecentBits += bin.Bits;
        traffic.RecentErrorFrames += bin.ErrorFrames;
    }
    if (bitRate > 0) traffic.LoadPercent = 100.0 * static_cast<double>(traffic.RecentBits) / bitRate;
    return traffic;
}

std::string BusLoadText(const BusTraffic& traffic) {
    char percent[32];
    const auto end =
        std::to_chars(percent, percent + sizeof percent, traffic.LoadPercent, std::chars_format::fixed, 1);
    return std::string(percent, end.ptr) + " % over the last second (" +
           std::to_string(traffic.RecentFrames) + " frames, " + std::to_string(traffic.RecentBits) +
           " bits, " + std::to_string(traffic.RecentErrorFrames) + " error frames)";
}

std::string ErrorCountersText(const ErrorCounters& counters) {
    return "transmit " + std::to_string(counters.Transmit) + ", receive " + std::to_string(counters.Receive);
}
