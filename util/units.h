#pragma once
// Pressure units: the transmitter's unit codes, their names and their factors to bar. The one table of them.
#include <cstdint>

struct PressureUnitInfo {
    uint8_t Code;     // the transmitter's unit code (object 0x20FF, subindex 31)
    const char* Name; // as the identity row shows it
    double Factor;    // a pressure in the unit times the factor gives bar
};

extern const PressureUnitInfo PressureUnits[3];

// The unit of a code, exactly as stored; null for an unknown code.
const PressureUnitInfo* UnitOfCode(uint8_t code);
// The factor to bar of a code as a range end is converted: the code's lowest bit does not count, and an
// unknown code counts as bar.
double UnitCodeFactorToBar(uint8_t code);
