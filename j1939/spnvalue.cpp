#include "j1939/spnvalue.h"

#include <charconv>

double SpnResolution(const tPgnSpnEntry& row) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, row.Resolution);
    double value = 0;
    std::from_chars(buf, result.ptr, value);
    return value;
}

SpnReading ReadSpn(std::span<const uint8_t> data, const tPgnSpnEntry& row) {
    SpnReading reading;
    const size_t end = size_t{row.StartByte} + row.DataLength;
    if (row.DataLength == 0 || row.DataLength > 8 || end > data.size()) return reading;
    for (size_t i = end; i-- > row.StartByte;) reading.Raw = (reading.Raw << 8) | data[i];
    // J1939-71's ranges for 1, 2 and 4 bytes go by the highest byte: up to 0xFA a value, 0xFB..0xFD
    // reserved, 0xFE error, 0xFF not available.
    const uint64_t high = reading.Raw >> (8 * (row.DataLength - 1));
    if (high == 0xFF)
        reading.State = SpnState::NotAvailable;
    else if (high == 0xFE)
        reading.State = SpnState::Error;
    else if (high >= 0xFB)
        reading.State = SpnState::Reserved;
    else {
        reading.State = SpnState::Value;
        reading.Scaled = static_cast<double>(reading.Raw) * SpnResolution(row);
    }
    return reading;
}
