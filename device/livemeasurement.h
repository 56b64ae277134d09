#pragma once
// A transmitter's measurement stream kept for a live display. A bus listener takes the watched frames on
// the thread that delivers them (the bus filter of the watch drops all other traffic before that), keeps
// each measurement with the rate and stall bookkeeping of MeasurementTracker, and a display takes what is
// new when it repaints: its work does not grow with the frames on the bus. Nothing here sends on the bus.
// Free of any window, so that tests and other front ends drive it alike.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "can/bus.h"
#include "device/measurement.h"

struct LiveSample {
    double AtMs = 0; // since the recording began (construction or the last Clear)
    std::optional<uint64_t> Raw;
    std::optional<double> PressureBar;
    std::optional<double> IntervalMs; // since the previous measurement of the same watch
};

struct LiveStatus {
    // Changes whenever anything else here changes: a display repaints only then.
    uint64_t Version = 0;
    bool Watching = false;
    MeasurementWatch Watch;
    int Count = 0; // measurements since the watch started
    std::optional<LiveSample> Last;
    // The mean of the last kRecentIntervals intervals: what the transmitter sends at now, not since the
    // start.
    std::optional<double> RecentRateMs;
    bool Stalled = false; // nothing for three periods; a measurement ends it
    double StallPeriodMs = 0;
    bool BusLost = false;
    bool Recording = true;
    std::size_t Recorded = 0; // samples in the recording
};

class LiveMeasurements {
public:
    static constexpr int kRecentIntervals = 10;
    // The recording keeps this many samples; the oldest go first.
    static constexpr std::size_t kRecordLimit = 200000;
    // Plot points are at least this far apart: a fast transmitter does not cost the display per frame.
    static constexpr double kPlotSpacingMs = 50;

    explicit LiveMeasurements(Clock& clock);
    ~LiveMeasurements();
    LiveMeasurements(const LiveMeasurements&) = delete;
    LiveMeasurements& operator=(const LiveMeasurements&) = delete;

    // Watches bus from now on, replacing the watch that runs; the recording and its time origin stay.
    void Start(Bus& bus, const MeasurementWatch& watch);
    // Stops listening; what was recorded stays.
    void Stop();
    // Forgets the recording and the plot points; the time origin moves to now. A watch goes on.
    void Clear();
    // False pauses the recording and the plot points; the status (last value, rate, stall) goes on.
    void SetRecording(bool on);

    // The status at now (a stall that has begun is noted first), and the plot points after *cursor, which
    // moves on to the last one handed out.
    LiveStatus Poll(uint64_t& cursor, std::vector<LiveSample>& points);
    // Everything recorded, oldest first.
    std::vector<LiveSample> Recorded() const;
    // Milliseconds since the recording began.
    double NowMs() const;
    // Frames the listener was handed: only those that passed the watch's bus filter.
    uint64_t FramesTaken() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    Bus::Listener frames_;
    Bus::Listener faults_;
};

// The recording as CSV: a header line "time_ms,raw,pressure_bar,interval_ms", then one line per sample with
// '.' as decimal point and empty fields for what a sample lacks.
std::string LiveCsv(const std::vector<LiveSample>& samples);
