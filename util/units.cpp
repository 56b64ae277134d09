#include "util/units.h"

const PressureUnitFactor PressureUnitFactors[3] = {
    {PressureUnit::Bar, "bar", 1.0},
    {PressureUnit::KPa, "kPa", 0.01},
    {PressureUnit::Psi, "psi", 0.06894757},
};

double FactorToBar(PressureUnit unit) {
    for (const auto& f : PressureUnitFactors)
        if (f.Unit == unit) return f.Factor;
    return 1.0;
}
