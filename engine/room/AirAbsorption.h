#pragma once

#include <array>

namespace hlv::air
{
// Air attenuation in dB per metre from 63 Hz to 24 kHz.
inline constexpr std::array<double, 15> tableFrequenciesHz {
    63.0, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 5000.0,
    6300.0, 8000.0, 10000.0, 12500.0, 16000.0, 20000.0, 24000.0
};

inline constexpr std::array<double, 15> tableDecibelsPerMetre {
    0.000122451, 0.00043979, 0.00130975, 0.002728134, 0.004664732, 0.009887016, 0.029665528, 0.0442,
    0.0676, 0.1052, 0.1588, 0.2376, 0.3646, 0.5242, 0.7
};

// Attenuation in dB per metre at a frequency (log-log interpolation of the table).
double decibelsPerMetreAt(double frequencyHz);

// Target magnitude (dB, <= 0) that corrects for excessMetres of extra air path.
double absorptionTargetDb(float excessMetres, double frequencyHz);
} // namespace hlv::air
