#include "device/measurement.h"

#include <algorithm>
#include <chrono>

#include "j1939/coding.h"
#include "j1939/spnvalue.h"

namespace {

double MsBetween(Clock::TimePoint from, Clock::TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

MeasurementWatch WatchOfConfiguration(uint8_t priority, uint8_t dataPage, uint16_t pduFormatSpecific,
                                      uint8_t sourceAddress) {
    tJ1939Id id;
    id.Priority = priority;
    id.DataPage = dataPage;
    id.PDUFormatSpecific = pduFormatSpecific;
    id.SourceAddress = sourceAddress;
    MeasurementWatch watch;
    watch.Pgn = PgnOf(ComposeJ1939Id(id));
    watch.SourceAddress = sourceAddress;
    return watch;
}

std::optional<uint64_t> MeasurementRaw(const tCanFrame& frame, const tPgnSpnEntry& row) {
    const SpnReading reading =
        ReadSpn(std::span<const uint8_t>(frame.Data, std::min<std::size_t>(frame.Len, 8)), row);
    if (reading.State == SpnState::Missing) return std::nullopt;
    return reading.Raw;
}

CanFilter MeasurementFilter(const MeasurementWatch& watch) {
    const auto [pgnId, pgnMask] = PgnIdBits(watch.Pgn);
    uint32_t id = pgnId;
    uint32_t mask = pgnMask;
    if (watch.SourceAddress) {
        id |= *watch.SourceAddress;
        mask |= 0xFF;
    }
    return CanFilter::Extended(id, mask);
}

MeasurementTracker::MeasurementTracker(const MeasurementWatch& watch, Clock::TimePoint start)
    : watch_(watch), start_(start), last_(start), resolution_(watch.Row ? SpnResolution(*watch.Row) : 0.0) {}

std::optional<Measurement> MeasurementTracker::Take(const TimedFrame& timed) {
    if (!IsExtended(timed.Frame) || PgnOf(timed.Frame.Id) != watch_.Pgn) return std::nullopt;
    if (watch_.SourceAddress && (timed.Frame.Id & 0xFF) != *watch_.SourceAddress) return std::nullopt;
    Measurement m;
    m.Frame = timed;
    m.SourceAddress = static_cast<uint8_t>(timed.Frame.Id & 0xFF);
    m.AtMs = MsBetween(start_, timed.At);
    auto sender = std::find_if(senders_.begin(), senders_.end(),
                               [&](const Sender& s) { return s.SourceAddress == m.SourceAddress; });
    if (sender == senders_.end()) {
        senders_.push_back({m.SourceAddress, timed.At, timed.At, 0});
        sender = senders_.end() - 1;
    } else {
        m.IntervalMs = MsBetween(sender->Last, timed.At);
        longestMs_ = std::max(longestMs_, *m.IntervalMs);
    }
    sender->Last = timed.At;
    ++sender->Count;
    last_ = timed.At;
    ++count_;
    stalled_ = false;
    if (watch_.Row) {
        m.Raw = MeasurementRaw(timed.Frame, *watch_.Row);
        if (m.Raw) m.PressureBar = static_cast<double>(*m.Raw) * resolution_;
    }
    return m;
}

std::optional<double> MeasurementTracker::Sender::RateMs() const {
    if (Count < 2) return std::nullopt;
    return MsBetween(First, Last) / (Count - 1);
}

std::optional<double> MeasurementTracker::MeasuredRateMs() const {
    if (senders_.size() != 1) return std::nullopt;
    return senders_.front().RateMs();
}

std::vector<SenderCount> MeasurementTracker::Senders() const {
    std::vector<SenderCount> counts;
    for (const Sender& s : senders_) counts.push_back({s.SourceAddress, s.Count, s.RateMs()});
    return counts;
}

std::optional<double> MeasurementTracker::PeriodMs() const {
    if (watch_.TrrMs && *watch_.TrrMs > 0) return static_cast<double>(*watch_.TrrMs);
    // Measured: the intervals of one sender only, and enough of them to say something.
    constexpr int kIntervalsToMeasure = 10;
    if (senders_.size() != 1 || count_ <= kIntervalsToMeasure) return std::nullopt;
    return std::max(*MeasuredRateMs(), longestMs_);
}

std::optional<Clock::TimePoint> MeasurementTracker::StallDue() const {
    const std::optional<double> period = PeriodMs();
    if (!period || stalled_) return std::nullopt;
    return last_ + std::chrono::microseconds(static_cast<int64_t>(3000 * *period));
}

std::optional<MeasurementTracker::Stall> MeasurementTracker::Check(Clock::TimePoint now) {
    const std::optional<Clock::TimePoint> due = StallDue();
    if (!due || now < *due) return std::nullopt;
    stalled_ = true;
    return Stall{MsBetween(start_, now), MsBetween(last_, now), *PeriodMs()};
}

WatchResult WatchMeasurements(Bus& bus, const MeasurementWatch& watch, std::optional<uint32_t> durationMs,
                              const JobControl& job, const MeasurementEvents& events) {
    WatchResult result;
    Clock& clock = bus.GetClock();
    const std::unique_ptr<Receiver> receiver = bus.Subscribe(MeasurementFilter(watch));
    const Clock::TimePoint start = clock.Now();
    MeasurementTracker tracker(watch, start);
    // Without a duration the watch has no end.
    const Clock::TimePoint end =
        durationMs ? start + std::chrono::milliseconds(*durationMs) : Clock::TimePoint::max();

    CollectOptions options;
    options.Cancel = job.Cancel;
    options.OnFault = events.OnFault;
    // A silence of three periods is reported when it is due.
    options.Tick = [&](Clock::TimePoint now) {
        if (const std::optional<MeasurementTracker::Stall> stall = tracker.Check(now))
            if (events.OnStall) events.OnStall(stall->AtMs, stall->SilentMs, stall->PeriodMs);
        return tracker.StallDue().value_or(Clock::TimePoint::max());
    };
    const CollectEnd ended = receiver->Collect(
        end,
        [&](const TimedFrame& timed) {
            if (const std::optional<Measurement> m = tracker.Take(timed))
                if (events.OnMeasurement) events.OnMeasurement(*m);
            return false;
        },
        options);
    result.Cancelled = ended.Reason == CollectEnd::Why::Cancelled;
    if (ended.Reason == CollectEnd::Why::Fault) result.LostStatus = ended.Status;
    result.Count = tracker.Count();
    result.MeasuredRateMs = tracker.MeasuredRateMs();
    result.Senders = tracker.Senders();
    return result;
}
