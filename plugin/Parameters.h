#pragma once

#include "engine/room/RoomModel.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

namespace hlv::parameters
{
inline constexpr std::array<const char*, 6> roomSurfaceMaterials {
    "leftWallMaterial", "rightWallMaterial", "frontWallMaterial",
    "backWallMaterial", "floorMaterial",     "ceilingMaterial"
};

// Choice names come from the room engine's tables (literals, so null-terminated).
inline constexpr std::array<const char*, 4> materialNames {
    hlv::materials[0].name.data(), hlv::materials[1].name.data(),
    hlv::materials[2].name.data(), hlv::materials[3].name.data()
};

inline constexpr std::array<const char*, 4> roomPresetNames {
    hlv::presets[0].name.data(), hlv::presets[1].name.data(),
    hlv::presets[2].name.data(), hlv::presets[3].name.data()
};

// The parameters the processor caches, in cache order; "hrtfOutputEnabled" is
// published and saved but never read.
enum Cached : int
{
    debugDownmixEnabled,
    inputGainDb,
    debugOutputGainDb,
    speakerLayout,
    roomModesAmount,
    roomModesMaximumFrequency,
    modalDamping,
    earlyReflectionsAmount,
    roomPreset,
    virtualReverbAmount,
    reverbLowCutHz,
    reverbHighCutHz,
    distanceDrrAmount,
    directionalReverbAmount,
    ambientAmount,
    reflectionMixAmount,
    roomInfluenceFrequencyHz,
    roomWidthMetres,
    roomLengthMetres,
    roomHeightMetres,
    customRoomMaterialsEnabled,
    leftWallMaterial,
    rightWallMaterial,
    frontWallMaterial,
    backWallMaterial,
    floorMaterial,
    ceilingMaterial,
    cachedCount
};

struct CachedInfo
{
    const char* id;
    float defaultValue;
};

// ID and default raw value of every cached parameter, in cache order.
extern const std::array<CachedInfo, cachedCount> cachedParameters;

inline constexpr int parameterCount = 28;

juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

// Raw values in cache order. A value that is not finite (hosts may send NaN)
// or a missing parameter reads as the parameter's default.
class CachedValues
{
public:
    void attach(juce::AudioProcessorValueTreeState& state);

    float get(Cached which) const noexcept
    {
        const auto* raw = pointers[(size_t) which];
        if (raw == nullptr)
            return cachedParameters[(size_t) which].defaultValue;
        const float value = raw->load(std::memory_order_relaxed);
        return std::isfinite(value) ? value : cachedParameters[(size_t) which].defaultValue;
    }

    // The value as the host left it, NaN included; NaN for a missing parameter.
    float getRaw(Cached which) const noexcept
    {
        const auto* raw = pointers[(size_t) which];
        return raw != nullptr ? raw->load(std::memory_order_relaxed) : std::numeric_limits<float>::quiet_NaN();
    }

    bool getSwitch(Cached which) const noexcept { return get(which) >= 0.5f; }
    int getIndex(Cached which) const noexcept { return (int) std::lround(get(which)); }

private:
    std::array<std::atomic<float>*, cachedCount> pointers {};
};
} // namespace hlv::parameters
