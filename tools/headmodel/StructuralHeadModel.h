#pragma once

#include <array>
#include <vector>

namespace hlv::headmodel
{
// One listener of the spherical-head structural model: head shadow and
// interaural delay of a rigid sphere, pinna echoes and a shoulder echo.
struct HeadGeometry
{
    double headRadius = 0.0875;          // m
    double earAzimuthDegrees = 90.0;     // ear axis, measured from the front
    double earElevationDegrees = 0.0;    // negative: ears below the head centre
    double pinnaScale = 1.0;             // scales the pinna echo delays
    double shoulderDistance = 0.17;      // m from the ear down to the shoulder
    double shoulderReflection = 0.35;
};

// The seven listeners of the generated sets (sets 2 to 8).
const std::array<HeadGeometry, 7>& builtinHeads();

// Source directions in SOFA's convention: azimuth counter-clockwise from the
// front, elevation, radius (degrees, degrees, metres).
std::vector<std::array<double, 3>> directionGrid();

struct EarResponses
{
    std::vector<float> left;
    std::vector<float> right;
};

EarResponses renderDirection(const HeadGeometry& head, double azimuthDegrees, double elevationDegrees,
                             double sampleRate, int taps);
} // namespace hlv::headmodel
