/*
 * Packs the room size and the surface materials into one integer each, so that a change shows up
 * in a single comparison.
 */
#include "plugin/RoomSignatures.h"

#include <cmath>

namespace hlv::host
{
int64_t roomSizeSignature(const RoomDescription& room) noexcept
{
    // A room of 5 x 4 x 2.5 m gives 500 + 65536 x 400 + 2^32 x 250.
    auto centimetres = [](float from, float to) { return (int64_t) std::llround(((double) to - (double) from) * 100.0); };
    return centimetres(room.minimum.x, room.maximum.x) + 65536 * centimetres(room.minimum.y, room.maximum.y)
           + (int64_t { 1 } << 32) * centimetres(room.minimum.z, room.maximum.z);
}

int64_t materialSignature(float customMaterialsRaw, const std::array<float, roomSurfaceCount>& surfaceChoices) noexcept
{
    // The custom preset's materials are the codes the room engine uses.
    const auto codes = effectiveRoomPreset(true, 0.0f, surfaceChoices).surfaceMaterials;
    int64_t signature = customMaterialsRaw >= 0.5f ? (int64_t { 1 } << 18) : 0;
    // Code 3 on the left wall becomes 3 << 15 = 98304, still below the flag at bit 18.
    for (size_t k = 0; k < codes.size(); ++k)
        signature |= (int64_t) codes[k] << (15 - 3 * (int) k);
    return signature;
}
} // namespace hlv::host
