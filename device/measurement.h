#pragma once
// Watching a transmitter's measurement messages: each one as it arrives with its raw value and pressure,
// the measured repetition rate, a stall (nothing for three repetition periods) and a lost bus. Free of any
// output, so that the command line's monitor and the window's live panel share it. MeasurementTracker is
// the bookkeeping without any waiting; WatchMeasurements waits on the bus's clock and feeds it.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "can/bus.h"
#include "device/job.h"
#include "j1939/catalogue.h"

// What to listen for.
struct MeasurementWatch {
    uint32_t Pgn = 0;                     // as PgnOf gives it: PDU1 PGNs without their destination
    std::optional<uint8_t> SourceAddress; // any sender when empty
    const tPgnSpnEntry* Row = nullptr;    // the catalogue row that gives the pressure, if known
    std::optional<uint16_t> TrrMs;        // the expected repetition period, if known
};

// The watch for a transmitter configured with this identifier's fields (priority, data page, PF/PS, SA).
MeasurementWatch WatchOfConfiguration(uint8_t priority, uint8_t dataPage, uint16_t pduFormatSpecific,
                                      uint8_t sourceAddress);

// The frames of a watch as a bus filter: extended frames with the watch's data pages, PDU format and, for a
// PDU2 PGN, group extension, from its sender when it has one. Other traffic stops where it arrives.
CanFilter MeasurementFilter(const MeasurementWatch& watch);

// One measurement message.
struct Measurement {
    TimedFrame Frame;
    uint8_t SourceAddress = 0;        // its sender
    double AtMs = 0;                  // since the watch began
    std::optional<double> IntervalMs; // since the previous one of the same sender
    std::optional<uint64_t> Raw;      // DataLength bytes from StartByte, least significant first
    std::optional<double> PressureBar;
};

// The parameter's raw value in a frame, when the frame holds it.
std::optional<uint64_t> MeasurementRaw(const tCanFrame& frame, const tPgnSpnEntry& row);

// What one sender of a watch sent: its measurements and their mean interval.
struct SenderCount {
    uint8_t SourceAddress = 0;
    int Count = 0;
    std::optional<double> MeasuredRateMs; // with two or more measurements
};

// A watch's bookkeeping, fed with frames and asked about stalls by whoever receives them; no waiting, no
// clock of its own. Not thread-safe: one owner feeds and asks it.
class MeasurementTracker {
public:
    MeasurementTracker(const MeasurementWatch& watch, Clock::TimePoint start);

    // The measurement a frame carries; none for a frame of another PGN or sender.
    std::optional<Measurement> Take(const TimedFrame& frame);

    struct Stall {
        double AtMs = 0;     // since the start
        double SilentMs = 0; // since the last measurement (or the start)
        double PeriodMs = 0; // the period it waited three times for
    };
    // A stall that begins at now: nothing for three periods since the last measurement or the start. The
    // period is the expected one; without it the measured one of a single sender, once ten intervals were
    // seen, and never shorter than the longest interval seen (frames from several senders, or a rate that
    // the bus delivers unevenly, are no stall). Reported once per stall; a measurement ends it.
    std::optional<Stall> Check(Clock::TimePoint now);
    // When Check reports the next stall; none while no period is known or a stall has been reported.
    std::optional<Clock::TimePoint> StallDue() const;

    const MeasurementWatch& Watch() const { return watch_; }
    // Measurements of every sender together.
    int Count() const { return count_; }
    bool Stalled() const { return stalled_; }
    // The mean interval of the one sender heard, with two or more measurements; none once several senders
    // were heard (each has its own, see Senders).
    std::optional<double> MeasuredRateMs() const;
    // Every sender heard, in the order first heard.
    std::vector<SenderCount> Senders() const;
    // The time of the last measurement, or of the start before the first.
    Clock::TimePoint Last() const { return last_; }

private:
    std::optional<double> PeriodMs() const;

    // One sender's measurements: the intervals are those between its own frames.
    struct Sender {
        uint8_t SourceAddress = 0;
        Clock::TimePoint First{};
        Clock::TimePoint Last{};
        int Count = 0;
        std::optional<double> RateMs() const;
    };

    MeasurementWatch watch_;
    Clock::TimePoint start_;
    Clock::TimePoint last_; // of any sender
    int count_ = 0;
    bool stalled_ = false;
    double resolution_ = 0;
    double longestMs_ = 0;        // the longest interval of a sender so far
    std::vector<Sender> senders_; // in the order first heard
};

struct MeasurementEvents {
    std::function<void(const Measurement&)> OnMeasurement;
    // Nothing came for three periods (the expected one, else the measured one); once per stall.
    std::function<void(double atMs, double silentMs, double periodMs)> OnStall;
    // The bus reported a fault that did not end it.
    std::function<void(uint32_t status)> OnFault;
};

struct WatchResult {
    int Count = 0;                        // of every sender
    std::optional<double> MeasuredRateMs; // of the one sender heard, with two or more measurements
    std::vector<SenderCount> Senders;     // in the order first heard
    uint32_t LostStatus = 0;              // non-zero: the bus went away with this status
    bool Cancelled = false;
};

// Watches until durationMs passed (forever without), the job is cancelled or the bus goes away.
WatchResult WatchMeasurements(Bus& bus, const MeasurementWatch& watch, std::optional<uint32_t> durationMs,
                              const JobControl& job, const MeasurementEvents& events);
