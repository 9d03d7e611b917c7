#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/RoomModel.h"

#include <cstdint>
#include <vector>

namespace hlv
{
struct RoomMode
{
    int nx = 0;
    int ny = 0;
    int nz = 0;
    double frequencyHz = 0.0;
    // 0 axial, 1 tangential, 2 oblique.
    int kind = 0;
    // Index of the group of equal-frequency modes, from 0 in ascending frequency.
    int64_t group = 0;
    int groupSize = 1;
};

struct RoomModeCalculationOptions
{
    double maximumFrequencyHz = 500.0;
    double speedOfSound = 343.0;
    // The list is cut after grouping, so a group at the cut keeps its full groupSize.
    int maximumModeCount = 4096;
};

struct RoomModeCalculator
{
    // Every axial, tangential and oblique mode of the rectangular room up to
    // the maximum frequency (one ulp of tolerance), ascending; equal
    // frequencies ordered by nx, ny, nz. Nothing for an invalid room.
    static std::vector<RoomMode> calculate(const RoomDescription& room, RoomModeCalculationOptions options = {});
};

struct RoomModeSpatialModel
{
    // The mode's relative pressure at a point (clamped into the room), in
    // [-1, 1]; 0 for an invalid room.
    static float pressureCoupling(const RoomMode& mode, const RoomDescription& room, Vec3 point) noexcept;
};
} // namespace hlv
