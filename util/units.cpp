#include "util/units.h"

const PressureUnitInfo PressureUnits[3] = {
    {254, "bar", 1.0},
    {200, "kPA", 0.01},
    {30, "psi", 0.06894757},
};

const PressureUnitInfo* UnitOfCode(uint8_t code) {
    for (const auto& u : PressureUnits)
        if (u.Code == code) return &u;
    return nullptr;
}

double UnitCodeFactorToBar(uint8_t code) {
    const PressureUnitInfo* unit = UnitOfCode(static_cast<uint8_t>(code & 0xFE));
    return unit != nullptr ? unit->Factor : 1.0;
}
