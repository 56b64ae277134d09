/*
 * Turns measurement frames from the bus into samples for a display that polls on its own thread.
 * Each frame goes through a tracker, and a resulting sample updates the latest value and the
 * recent intervals and, while recording, the full record and a thinned series of plot points.
 * Starting a watch ends the previous one, resets the tracker and then attaches the listeners;
 * stopping detaches them before the state is reset. A version number rises with changes, so a
 * display can tell whether there is something new to draw.
 */
#include "device/livemeasurement.h"

#include <charconv>
#include <chrono>
#include <mutex>

namespace {

double MsBetween(Clock::TimePoint from, Clock::TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Times to the microsecond, pressures with ten significant digits (no binary noise such as
// 0.12000000000000001).
std::string Fixed3(double value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
    return std::string(buf, result.ptr);
}

// to_chars ignores the locale, so the decimal sign is a point even where the locale uses a comma,
// which would split a CSV column. 0.12000000000000001 becomes 0.12.
std::string General10(double value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 10);
    return std::string(buf, result.ptr);
}

} // namespace

// What the listeners (on the delivering thread) and the display (on its own) share, under one mutex. The
// listeners stop with their handles, before a watch changes.
struct LiveMeasurements::State {
    explicit State(Clock& c) : clock(c), origin(c.Now()) {}

    // Held by reference, so the clock must outlive this state.
    Clock& clock;
    mutable std::mutex mutex;
    // The zero of all sample times. A new watch keeps it, so its samples continue on the same time
    // axis; Clear moves it.
    Clock::TimePoint origin;
    std::optional<MeasurementTracker> tracker;
    uint64_t version = 1;
    bool recording = true;
    bool busLost = false;
    std::optional<LiveSample> last;
    std::deque<double> intervals; // the last kRecentIntervals
    std::deque<LiveSample> record;
    struct Point {
        uint64_t Seq;
        LiveSample Sample;
    };
    std::deque<Point> points;
    // Not reset by Clear or a new watch, so a cursor held by a display stays valid and later
    // points still count as new. A cursor of 0 gets every point kept.
    uint64_t nextSeq = 1;
    uint64_t framesTaken = 0;

    void Take(const TimedFrame& frame) {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before anything is sorted out, so frames that yield no measurement are included.
        ++framesTaken;
        if (!tracker) return;
        const std::optional<Measurement> m = tracker->Take(frame);
        if (!m) return;
        LiveSample sample;
        sample.AtMs = MsBetween(origin, frame.At);
        sample.Raw = m->Raw;
        sample.PressureBar = m->PressureBar;
        sample.IntervalMs = m->IntervalMs;
        last = sample;
        // A measurement without an interval must not enter the mean as 0.
        if (m->IntervalMs) {
            intervals.push_back(*m->IntervalMs);
            if (intervals.size() > static_cast<std::size_t>(kRecentIntervals)) intervals.pop_front();
        }
        ++version;
        // A pause stops the record and the plot points; the latest value, the intervals and the
        // version above stay current.
        if (!recording) return;
        record.push_back(sample);
        if (record.size() > kRecordLimit) record.pop_front();
        // The plot takes a sample only when the last plotted one is at least kPlotSpacingMs older,
        // so a short peak may be missing there while the record has it.
        if (points.empty() || sample.AtMs >= points.back().Sample.AtMs + kPlotSpacingMs) {
            points.push_back({nextSeq++, sample});
            // A minute and a half of points is more than any display shows.
            while (points.size() > 1800) points.pop_front();
        }
    }

    // The caller holds the mutex. Record, points and origin are left alone, so earlier samples can
    // still be shown and saved after a stop.
    void Restart() {
        tracker.reset();
        last.reset();
        intervals.clear();
        ++version;
    }
};

LiveMeasurements::LiveMeasurements(Clock& clock) : state_(std::make_shared<State>(clock)) {}

LiveMeasurements::~LiveMeasurements() {
    Stop();
}

void LiveMeasurements::Start(Bus& bus, const MeasurementWatch& watch) {
    Stop();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->Restart();
        state_->busLost = bus.Lost();
        // The tracker must be in place before the listener is attached: Take drops the
        // measurements of frames that find none.
        state_->tracker.emplace(watch, state_->clock.Now());
    }
    // The listener captures the shared state rather than this object, so the state lives as long
    // as the listener does.
    frames_ = bus.Listen(MeasurementFilter(watch),
                         [state = state_](const TimedFrame& frame) { state->Take(frame); });
    faults_ = bus.ListenFaults([state = state_](uint32_t, bool lost) {
        if (!lost) return;
        std::lock_guard<std::mutex> lock(state->mutex);
        // A repeated loss report changes nothing, so the version rises once per loss.
        if (state->busLost) return;
        state->busLost = true;
        ++state->version;
    });
}

void LiveMeasurements::Stop() {
    // Once the handles are gone no listener runs (a call on the delivering thread is waited for); neither
    // takes the state's mutex before its own, so this cannot deadlock.
    frames_.reset();
    faults_.reset();
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Without a watch the version stays as it is, so a repeated Stop does not look like a change.
    if (!state_->tracker) return;
    state_->Restart();
}

void LiveMeasurements::Clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Origin and points change together. If old points stayed, new samples with times near 0 would
    // lie before the last point and be kept off the plot until they caught up.
    state_->origin = state_->clock.Now();
    state_->record.clear();
    state_->points.clear();
    ++state_->version;
}

void LiveMeasurements::SetRecording(bool on) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->recording == on) return;
    state_->recording = on;
    ++state_->version;
}

LiveStatus LiveMeasurements::Poll(uint64_t& cursor, std::vector<LiveSample>& points) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    // A stall means that no frame comes to reveal it, so it is found here by the clock. The
    // version rises before it is copied into the status.
    if (s.tracker && s.tracker->Check(s.clock.Now())) ++s.version;

    LiveStatus status;
    status.Version = s.version;
    status.Watching = s.tracker.has_value();
    status.Recording = s.recording;
    status.BusLost = s.busLost;
    status.Recorded = s.record.size();
    status.Last = s.last;
    if (s.tracker) {
        status.Watch = s.tracker->Watch();
        status.Count = s.tracker->Count();
        status.Stalled = s.tracker->Stalled();
        if (status.Stalled) {
            // The period set in the watch goes before the measured one; with neither, 0 is given.
            const std::optional<double> trr =
                status.Watch.TrrMs ? std::optional<double>(*status.Watch.TrrMs) : s.tracker->MeasuredRateMs();
            status.StallPeriodMs = trr.value_or(0);
        }
    }
    // The mean of the kept intervals: 98, 100 and 105 give 101. With none, the division is skipped
    // and the rate keeps its initial value.
    if (!s.intervals.empty()) {
        double sum = 0;
        for (const double interval : s.intervals) sum += interval;
        status.RecentRateMs = sum / static_cast<double>(s.intervals.size());
    }
    // Appends to the caller's list without clearing it. With cursor 7 and points 5 to 9 kept, 8
    // and 9 are added and the cursor becomes 9. Points already dropped from the front are passed
    // over silently.
    for (const State::Point& p : s.points) {
        if (p.Seq <= cursor) continue;
        points.push_back(p.Sample);
        cursor = p.Seq;
    }
    return status;
}

std::vector<LiveSample> LiveMeasurements::Recorded() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A copy made under the lock, so the caller can work through it while new samples arrive.
    return {state_->record.begin(), state_->record.end()};
}

double LiveMeasurements::NowMs() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return MsBetween(state_->origin, state_->clock.Now());
}

uint64_t LiveMeasurements::FramesTaken() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->framesTaken;
}

// An absent value leaves its field empty, but its comma stays so the columns keep their place:
// 12.5 ms, raw 5, 0.12 bar and no interval give "12.500,5,0.12,".
std::string LiveCsv(const std::vector<LiveSample>& samples) {
    std::string text = "time_ms,raw,pressure_bar,interval_ms\n";
    for (const LiveSample& s : samples) {
        text += Fixed3(s.AtMs);
        text += ',';
        if (s.Raw) text += std::to_string(*s.Raw);
        text += ',';
        if (s.PressureBar) text += General10(*s.PressureBar);
        text += ',';
        if (s.IntervalMs) text += Fixed3(*s.IntervalMs);
        text += '\n';
    }
    return text;
}
