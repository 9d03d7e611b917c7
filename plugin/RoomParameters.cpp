#include "plugin/PluginProcessor.h"

using hlv::parameters::Cached;

static_assert(Cached::ceilingMaterial - Cached::leftWallMaterial + 1 == hlv::roomSurfaceCount,
              "the surface-material parameters are cached in slot order");

hlv::RoomDescription HalvoraAudioProcessor::getRoomDescription() const
{
    return hlv::roomDescriptionFromSize(cachedParameters.getRaw(Cached::roomWidthMetres),
                                        cachedParameters.getRaw(Cached::roomLengthMetres),
                                        cachedParameters.getRaw(Cached::roomHeightMetres));
}

hlv::RoomPreset HalvoraAudioProcessor::getEffectiveRoomPreset() const
{
    std::array<float, hlv::roomSurfaceCount> choices {};
    for (size_t k = 0; k < choices.size(); ++k)
        choices[k] = cachedParameters.getRaw((Cached) (Cached::leftWallMaterial + (int) k));

    return hlv::effectiveRoomPreset(cachedParameters.getRaw(Cached::customRoomMaterialsEnabled) >= 0.5f,
                                    cachedParameters.getRaw(Cached::roomPreset), choices);
}
