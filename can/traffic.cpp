#include "can/traffic.h"

#include <charconv>

#include "can/frametiming.h"

namespace {
constexpr auto kRecent = std::chrono::seconds(1);
} // namespace

void TrafficCounter::Forget(Clock::TimePoint now) const {
    while (!recent_.empty() && recent_.front().At <= now - kRecent) recent_.pop_front();
}

void TrafficCounter::CountFrame(const tCanFrame& frame, Clock::TimePoint at) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    recent_.push_back({at, frame});
    Forget(at);
}

void TrafficCounter::CountErrorFrame(Clock::TimePoint at) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++errorFrames_;
    recent_.push_back({at, {}, 0, true});
    Forget(at);
}

BusTraffic TrafficCounter::Read(Clock::TimePoint now, uint32_t bitRate) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Forget(now);
    BusTraffic traffic;
    traffic.Frames = frames_;
    traffic.ErrorFrames = errorFrames_;
    for (Seen& seen : recent_) {
        if (seen.At > now) break; // counted by a thread whose clock ran ahead of this one's now
        if (seen.ErrorFrame) {
            ++traffic.RecentErrorFrames;
            continue;
        }
        if (seen.Bits < 0) seen.Bits = CountFrameBits(seen.Frame).Total();
        ++traffic.RecentFrames;
        traffic.RecentBits += static_cast<uint64_t>(seen.Bits);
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
