#pragma once

#include <cmath>

namespace hlv
{
// The sample rates the plug-in renders at, both ends included: HRTF sets are
// loaded, resampled and equalised only within them, and the engines' delay
// lines and tables are sized for rates up to the maximum. A host rate that is
// not finite or lies above the maximum prepares as a rate of 0 does.
constexpr double minimumSampleRate = 8000.0;
constexpr double maximumSampleRate = 384000.0;

inline bool isWithinSampleRateLimits(double rate) noexcept
{
    return std::isfinite(rate) && rate >= minimumSampleRate && rate <= maximumSampleRate;
}
} // namespace hlv
