#pragma once
// A catalogue parameter in a frame's data: its raw value (DataLength bytes from StartByte, least significant
// first), what J1939-71 says that raw value means (a value, "not available", "error"), and the value in bar.
// The same reading of a row as the live measurement's.
#include <cstdint>
#include <span>

#include "j1939/catalogue.h"

// The catalogue's resolutions are bar per bit, without offset.
inline constexpr const char* kCatalogueUnit = "bar";

enum class SpnState : uint8_t {
    Value,        // a measured value
    NotAvailable, // highest byte 0xFF: the sender does not have it
    Error,        // highest byte 0xFE: the sender's measurement failed
    Reserved,     // highest byte 0xFB..0xFD: above the valid range
    Missing,      // the frame ends before the parameter does
};

struct SpnReading {
    SpnState State = SpnState::Missing;
    uint64_t Raw = 0;  // unless Missing
    double Scaled = 0; // in kCatalogueUnit, for State Value
};

// The row's resolution as the double its float literal stands for (0.04f gives 0.04), so that 125 raw at
// 0.04 bar a bit is 5 bar.
double SpnResolution(const tPgnSpnEntry& row);

SpnReading ReadSpn(std::span<const uint8_t> data, const tPgnSpnEntry& row);
