#pragma once

#include "engine/binaural/HrtfDataset.h"

#include <vector>

namespace hlv
{
// There is one interpolation method; the value does not change the result.
enum class HrtfInterpolationMode
{
    weightedNeighbours
};

struct InterpolatedHrir
{
    std::vector<float> left;
    std::vector<float> right;
    float delayLeft = 0.0f;  // s
    float delayRight = 0.0f; // s
};

struct HrtfInterpolator
{
    // Blends the dataset's nearest measurements into one response pair for a
    // direction in radians (azimuth positive to the right).
    static InterpolatedHrir interpolate(const HrtfDataset& dataset, float azimuth, float elevation,
                                        HrtfInterpolationMode mode = HrtfInterpolationMode::weightedNeighbours);
};
} // namespace hlv
