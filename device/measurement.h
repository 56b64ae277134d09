#pragma once
// Watching a transmitter's measurement messages: each one as it arrives with its raw value and pressure,
// the measured repetition rate, a stall (nothing for three repetition periods) and a lost bus. Free of any
// output, so that the command line's monitor and, later, the window share it; it waits on the bus's clock.
#include <cstdint>
#include <functional>
#include <optional>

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

// One measurement message.
struct Measurement {
    TimedFrame Frame;
    double AtMs = 0;                  // since the watch began
    std::optional<double> IntervalMs; // since the previous one
    std::optional<uint64_t> Raw;      // DataLength bytes from StartByte, least significant first
    std::optional<double> PressureBar;
};

// The parameter's raw value in a frame, when the frame holds it.
std::optional<uint64_t> MeasurementRaw(const tCanFrame& frame, const tPgnSpnEntry& row);

struct MeasurementEvents {
    std::function<void(const Measurement&)> OnMeasurement;
    // Nothing came for three periods (the expected one, else the measured one); once per stall.
    std::function<void(double atMs, double silentMs, double periodMs)> OnStall;
    // The bus reported a fault that did not end it.
    std::function<void(uint32_t status)> OnFault;
};

struct WatchResult {
    int Count = 0;
    std::optional<double> MeasuredRateMs; // with two or more measurements
    uint32_t LostStatus = 0;              // non-zero: the bus went away with this status
    bool Cancelled = false;
};

// Watches until durationMs passed (forever without), the job is cancelled or the bus goes away.
WatchResult WatchMeasurements(Bus& bus, const MeasurementWatch& watch, std::optional<uint32_t> durationMs,
                              const JobControl& job, const MeasurementEvents& events);
