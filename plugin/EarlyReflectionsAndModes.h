#pragma once

#include "plugin/Parameters.h"

namespace hlv::host
{
// What one block's parameters ask of the early reflections and the room modes.
struct EarlyAndModalBlockValues
{
    float ambient = 1.0f;
    float earlyGain = 0.0f;
    float modalAmount = 0.0f;
    float modalMaximumFrequencyHz = 300.0f;
    float modalDamping = 0.0f;
    // The early reflections' level above the 320 Hz split; below it, 0.
    float earlyHighBandLevel = 0.0f;
};

EarlyAndModalBlockValues earlyAndModalBlockValues(const parameters::BlockValues& parameters,
                                                  float modalDampingExponent) noexcept;
} // namespace hlv::host
