/*
 * Turns extra air path into a decibel correction by interpolating the attenuation table and
 * scaling by the distance.
 */
#include "engine/room/AirAbsorption.h"

#include <algorithm>
#include <cmath>

namespace hlv::air
{
double decibelsPerMetreAt(double frequencyHz)
{
    const double f = std::clamp(frequencyHz, tableFrequenciesHz.front(), tableFrequenciesHz.back());

    size_t c = 1;
    while (c < tableFrequenciesHz.size() - 1 && f > tableFrequenciesHz[c])
        ++c;

    // The clamped f lies between points c - 1 and c, so t runs from 0 to 1: 63 Hz gives c = 1 and
    // t = 0.
    const double t = std::log(f / tableFrequenciesHz[c - 1]) / std::log(tableFrequenciesHz[c] / tableFrequenciesHz[c - 1]);
    return std::exp(std::log(tableDecibelsPerMetre[c - 1]) * (1.0 - t) + std::log(tableDecibelsPerMetre[c]) * t);
}

double absorptionTargetDb(float excessMetres, double frequencyHz)
{
    const float distancePlusOne = excessMetres + 1.0f;
    if (!std::isfinite(frequencyHz) || !std::isfinite(distancePlusOne))
        return 0.0;

    const float excess = std::max(distancePlusOne - 1.0f, 0.0f);
    return -(double) excess * decibelsPerMetreAt(frequencyHz);
}
} // namespace hlv::air
