#pragma once

#include "engine/binaural/HrtfSpatialIndex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hlv
{
struct HrirMeasurement
{
    float azimuth = 0.0f;   // rad, from +y towards +x, [-pi, pi)
    float elevation = 0.0f; // rad, positive upwards
    float distance = 0.0f;  // m
    std::vector<float> left;
    std::vector<float> right;
    float delayLeft = 0.0f;  // s
    float delayRight = 0.0f; // s
};

// Immutable once built; shared as std::shared_ptr<const HrtfDataset>.
struct HrtfDataset
{
    double sampleRate = 0.0;
    int32_t irLength = 0;
    std::vector<HrirMeasurement> measurements;
    std::string name;
    std::string sofaConventions;
    int32_t neighbourCount = 8;
    float azimuthSpacing = 0.0f;
    HrtfSpatialIndex index;
    int32_t rootNode = -1;
};
} // namespace hlv
