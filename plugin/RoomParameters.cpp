/*
 * Derives the room size and the effective surface materials from the cached parameters. The
 * overloads without arguments read a new block of values and pass it on; the others work on a
 * block the caller already holds, so several results can come from one reading.
 */
#include "plugin/PluginProcessor.h"

using hlv::parameters::Cached;

// The material loop below reaches its parameters by adding an index to leftWallMaterial, so the
// range must span exactly one entry per surface.
static_assert(Cached::ceilingMaterial - Cached::leftWallMaterial + 1 == hlv::roomSurfaceCount,
              "the surface-material parameters are cached in slot order");

hlv::RoomDescription HalvoraAudioProcessor::getRoomDescription() const
{
    return getRoomDescription(cachedParameters.readBlock());
}

hlv::RoomDescription HalvoraAudioProcessor::getRoomDescription(const hlv::parameters::BlockValues& parameters) noexcept
{
    return hlv::roomDescriptionFromSize(parameters.getRaw(Cached::roomWidthMetres),
                                        parameters.getRaw(Cached::roomLengthMetres),
                                        parameters.getRaw(Cached::roomHeightMetres));
}

hlv::RoomPreset HalvoraAudioProcessor::getEffectiveRoomPreset() const
{
    return getEffectiveRoomPreset(cachedParameters.readBlock());
}

hlv::RoomPreset HalvoraAudioProcessor::getEffectiveRoomPreset(const hlv::parameters::BlockValues& parameters) noexcept
{
    std::array<float, hlv::roomSurfaceCount> choices {};
    for (size_t k = 0; k < choices.size(); ++k)
        choices[k] = parameters.getRaw((Cached) (Cached::leftWallMaterial + (int) k));

    return hlv::effectiveRoomPreset(parameters.getRaw(Cached::customRoomMaterialsEnabled) >= 0.5f,
                                    parameters.getRaw(Cached::roomPreset), choices);
}
