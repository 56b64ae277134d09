#include "device/measurement.h"

#include <charconv>
#include <chrono>

#include "j1939/coding.h"

namespace {

// How often the watch looks at the clock, the cancel flag and the bus while nothing comes.
constexpr auto kSlice = std::chrono::milliseconds(100);

double MsBetween(Clock::TimePoint from, Clock::TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A float's shortest decimal form as a double: 0.04f gives 0.04, so that 125 * 0.04 is 5.
double Shortest(float value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    double d = 0;
    std::from_chars(buf, result.ptr, d);
    return d;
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
    if (row.DataLength == 0 || row.StartByte + row.DataLength > frame.Len ||
        row.StartByte + row.DataLength > 8)
        return std::nullopt;
    uint64_t raw = 0;
    for (int i = row.DataLength - 1; i >= 0; --i) raw = (raw << 8) | frame.Data[row.StartByte + i];
    return raw;
}

WatchResult WatchMeasurements(Bus& bus, const MeasurementWatch& watch, std::optional<uint32_t> durationMs,
                              const JobControl& job, const MeasurementEvents& events) {
    WatchResult result;
    Clock& clock = bus.GetClock();
    // Extended frames from the sender (or from anyone); the PGN is compared below.
    const std::unique_ptr<Receiver> receiver = bus.Subscribe(
        watch.SourceAddress ? CanFilter::Extended(*watch.SourceAddress, 0xFF) : CanFilter::Extended(0, 0));
    const Clock::TimePoint start = clock.Now();
    // Without a duration the watch ends only by cancel or a lost bus: its end lies beyond every wait.
    const Clock::TimePoint end =
        durationMs ? start + std::chrono::milliseconds(*durationMs) : Clock::TimePoint::max();
    Clock::TimePoint first{};
    Clock::TimePoint last = start;
    bool stalled = false;
    const auto measuredRate = [&]() -> std::optional<double> {
        if (result.Count < 2) return std::nullopt;
        return MsBetween(first, last) / (result.Count - 1);
    };

    for (;;) {
        if (job.Cancelled()) {
            result.Cancelled = true;
            break;
        }
        const Clock::TimePoint now = clock.Now();
        if (now >= end) break;
        if (bus.Lost()) {
            result.LostStatus = CAN_ERR_ILLHW;
            break;
        }
        // A stall: nothing for three periods since the last measurement (or the start).
        std::optional<double> periodMs = measuredRate();
        if (watch.TrrMs && *watch.TrrMs > 0) periodMs = *watch.TrrMs;
        Clock::TimePoint wakeUp = now + kSlice;
        if (periodMs && !stalled) {
            const Clock::TimePoint due =
                last + std::chrono::microseconds(static_cast<int64_t>(3000 * *periodMs));
            if (now >= due) {
                stalled = true;
                if (events.OnStall) events.OnStall(MsBetween(start, now), MsBetween(last, now), *periodMs);
            } else if (due < wakeUp) {
                wakeUp = due;
            }
        }
        if (end < wakeUp) wakeUp = end;

        TimedFrame timed;
        const uint32_t status = receiver->Receive(timed, wakeUp);
        if (status == CAN_ERR_QRCVEMPTY) continue;
        if (status != CAN_ERR_OK && status != CAN_ERR_QOVERRUN) {
            if (bus.Lost()) {
                result.LostStatus = status;
                break;
            }
            if (events.OnFault) events.OnFault(status);
            continue;
        }
        if (PgnOf(timed.Frame.Id) != watch.Pgn) continue;
        Measurement m;
        m.Frame = timed;
        m.AtMs = MsBetween(start, timed.At);
        if (result.Count > 0)
            m.IntervalMs = MsBetween(last, timed.At);
        else
            first = timed.At;
        last = timed.At;
        ++result.Count;
        stalled = false;
        if (watch.Row) {
            m.Raw = MeasurementRaw(timed.Frame, *watch.Row);
            if (m.Raw) m.PressureBar = static_cast<double>(*m.Raw) * Shortest(watch.Row->Resolution);
        }
        if (events.OnMeasurement) events.OnMeasurement(m);
    }
    result.MeasuredRateMs = measuredRate();
    return result;
}
