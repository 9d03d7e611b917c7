#pragma once

#include <array>
#include <cmath>

namespace hlv
{
// Direct sound plus early reflections of the left, centre and right
// loudspeakers relative to the direct sound alone, on a logarithmic grid.
struct CoherentFrequencyResponse
{
    static constexpr int pointCount = 192;
    static constexpr int left = 0;
    static constexpr int centre = 1;
    static constexpr int right = 2;

    std::array<std::array<float, pointCount>, 3> magnitudeDb {};
    std::array<bool, 3> hasChannel {};
    float reflectionLevel = 0.0f;
    float maximumFrequencyHz = 0.0f;
    int pathCount = 0;

    // Frequency of point i: 20 x (maximumFrequencyHz / 20)^(i / 191) Hz.
    double frequencyHz(int i) const noexcept
    {
        return 20.0 * std::pow((double) maximumFrequencyHz / 20.0, (double) i / (double) (pointCount - 1));
    }
};
} // namespace hlv
