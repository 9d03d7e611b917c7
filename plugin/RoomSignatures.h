#pragma once

#include "engine/room/RoomModel.h"

#include <array>
#include <cstdint>

namespace hlv::host
{
// The room size in whole centimetres (halves away from zero): width +
// 65536 x length + 2^32 x height. Equal signatures mean the engines need no
// new room.
int64_t roomSizeSignature(const RoomDescription& room) noexcept;

// Bit 18: custom materials on (a raw value of at least 0.5; NaN is off);
// then the material code (0, 2 or 3) of each surface choice, three bits
// each, left wall at bit 15 down to the ceiling at bit 0. The codes count
// whether or not custom materials are on.
int64_t materialSignature(float customMaterialsRaw, const std::array<float, roomSurfaceCount>& surfaceChoices) noexcept;
} // namespace hlv::host
