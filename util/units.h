#pragma once
// Pressure units and their factors to bar.

enum class PressureUnit { Bar, KPa, Psi };

struct PressureUnitFactor {
    PressureUnit Unit;
    const char* Name;
    double Factor; // a pressure in the unit times the factor gives bar
};

extern const PressureUnitFactor PressureUnitFactors[3];

double FactorToBar(PressureUnit unit);
