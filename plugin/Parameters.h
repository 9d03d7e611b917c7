/*
 * Defines the plugin's parameters as one compile-time table and gives typed access to their
 * values. createLayout turns the table into host parameters, and CachedValues then points at the
 * live value behind each entry of Cached. The audio callback takes a BlockValues copy through
 * readBlock and reads from that. Cached and cachedIds must share one order, which differs from the
 * table's; cachedTableIndex leads from a cache position to its table row, where usableValue finds
 * the default.
 */
#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/RoomModel.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

namespace hlv::parameters
{
// Used as IDs in parameterTable, and in the same order as the six material entries of Cached, so
// surface i is cached at leftWallMaterial + i.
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
    // The values are array indices, so a new entry goes in here and at the same position in
    // cachedIds.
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
    // Stays last, so its value is the number of entries above: 27, one fewer than the table.
    cachedCount
};

// Must equal the number of rows in parameterTable: a smaller number does not compile, a larger one
// pads the table with rows whose id is null.
inline constexpr int parameterCount = 28;

enum class Kind
{
    toggle,
    number,
    choice
};

// Choice lists a choice parameter offers.
enum class Choices
{
    none,
    speakerLayouts,
    roomPresets,
    materials
};

// One row of the table. makeParameter reads the range and label for numbers only; toggles and
// choices need just id, name and default, plus the list for choices.
struct ParameterInfo
{
    const char* id;
    const char* name;
    Kind kind;
    float start;
    float end;
    float step;
    // Below 1 it gives the low end more travel. With 20..500 and 0.45, the middle of the control
    // is 20 + 480 * 0.5^(1/0.45), about 123.
    float skew;
    // In the parameter's own units, not 0..1; for a choice it is the index.
    float defaultValue;
    const char* label;
    Choices choices;
};

namespace detail
{
    constexpr ParameterInfo toggle(const char* id, const char* name, bool on)
    {
        return { id, name, Kind::toggle, 0.0f, 1.0f, 1.0f, 1.0f, on ? 1.0f : 0.0f, "", Choices::none };
    }

    constexpr ParameterInfo number(const char* id, const char* name, float start, float end, float step,
                                   float skew, float defaultValue, const char* label)
    {
        return { id, name, Kind::number, start, end, step, skew, defaultValue, label, Choices::none };
    }

    // The last index is the end of the range: four names give 0..3. The default is the first name.
    constexpr ParameterInfo choice(const char* id, const char* name, Choices choices, int count)
    {
        return { id, name, Kind::choice, 0.0f, (float) (count - 1), 1.0f, 1.0f, 0.0f, "", choices };
    }

    // Works in constant expressions, unlike std::strcmp. "left" against "leftWall" stops at the
    // terminator of a, finds W in b and returns false. Neither pointer may be null.
    constexpr bool sameText(const char* a, const char* b)
    {
        for (; *a != 0 && *a == *b; ++a, ++b)
        {
        }
        return *a == *b;
    }
} // namespace detail

// Every parameter the host sees, in the order it sees them: the one source of
// IDs, names, ranges and defaults.
inline constexpr std::array<ParameterInfo, parameterCount> parameterTable { {
    detail::toggle("debugDownmixEnabled", "Debug Downmix Fallback", true),
    detail::toggle("hrtfOutputEnabled", "Enable HRTF Output", true),
    detail::number("inputGainDb", "Input Gain", -24.0f, 6.0f, 0.1f, 1.0f, 0.0f, "dB"),
    detail::number("debugOutputGainDb", "Output Gain", -24.0f, 6.0f, 0.1f, 1.0f, 0.0f, "dB"),
    detail::choice("speakerLayout", "Speaker Layout", Choices::speakerLayouts, (int) speakerLayoutNames.size()),
    detail::number("roomModesAmount", "Room Modes Amount", 0.0f, 100.0f, 0.1f, 1.0f, 30.0f, "%"),
    detail::choice("roomPreset", "Room Preset", Choices::roomPresets, (int) roomPresetNames.size()),
    detail::number("virtualReverbAmount", "Reverb", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%"),
    detail::number("reverbLowCutHz", "Low Cut", 20.0f, 500.0f, 1.0f, 0.45f, 80.0f, "Hz"),
    detail::number("reverbHighCutHz", "High Cut", 1000.0f, 20000.0f, 10.0f, 0.45f, 16000.0f, "Hz"),
    detail::number("roomModesMaximumFrequency", "Room Modes Max Frequency", 20.0f, 500.0f, 1.0f, 0.45f, 300.0f, "Hz"),
    detail::number("modalDamping", "Modal Damping", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, "%"),
    detail::number("earlyReflectionsAmount", "Early Reflections Amount", 0.0f, 100.0f, 0.1f, 1.0f, 30.0f, "%"),
    detail::number("distanceDrrAmount", "Distance", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%"),
    detail::number("directionalReverbAmount", "Directional Reverb Amount", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%"),
    detail::number("ambientAmount", "Ambience", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%"),
    detail::number("reflectionMixAmount", "Reflection Mix", 0.0f, 100.0f, 0.1f, 1.0f, 30.0f, "%"),
    detail::number("roomInfluenceFrequencyHz", "Room Influence Frequency", 20.0f, 20000.0f, 1.0f, 0.25f, 20000.0f, "Hz"),
    detail::number("roomWidthMetres", "Room X", 2.0f, 20.0f, 0.01f, 1.0f, 5.3f, "m"),
    detail::number("roomLengthMetres", "Room Y", 2.0f, 20.0f, 0.01f, 1.0f, 7.0f, "m"),
    detail::number("roomHeightMetres", "Room Z", 2.0f, 20.0f, 0.01f, 1.0f, 3.8f, "m"),
    detail::toggle("customRoomMaterialsEnabled", "Use Custom Room Materials", false),
    detail::choice(roomSurfaceMaterials[0], "Room Surface Material 1", Choices::materials, (int) materialNames.size()),
    detail::choice(roomSurfaceMaterials[1], "Room Surface Material 2", Choices::materials, (int) materialNames.size()),
    detail::choice(roomSurfaceMaterials[2], "Room Surface Material 3", Choices::materials, (int) materialNames.size()),
    detail::choice(roomSurfaceMaterials[3], "Room Surface Material 4", Choices::materials, (int) materialNames.size()),
    detail::choice(roomSurfaceMaterials[4], "Room Surface Material 5", Choices::materials, (int) materialNames.size()),
    detail::choice(roomSurfaceMaterials[5], "Room Surface Material 6", Choices::materials, (int) materialNames.size()),
} };

// IDs of the cached parameters, in cache order.
inline constexpr std::array<const char*, cachedCount> cachedIds {
    "debugDownmixEnabled", "inputGainDb", "debugOutputGainDb", "speakerLayout", "roomModesAmount",
    "roomModesMaximumFrequency", "modalDamping", "earlyReflectionsAmount", "roomPreset", "virtualReverbAmount",
    "reverbLowCutHz", "reverbHighCutHz", "distanceDrrAmount", "directionalReverbAmount", "ambientAmount",
    "reflectionMixAmount", "roomInfluenceFrequencyHz", "roomWidthMetres", "roomLengthMetres", "roomHeightMetres",
    "customRoomMaterialsEnabled", "leftWallMaterial", "rightWallMaterial", "frontWallMaterial",
    "backWallMaterial", "floorMaterial", "ceilingMaterial"
};

// Takes the first match, so with a repeated ID the later row would not be found; -1 means no
// match.
constexpr int tableIndexOf(const char* id)
{
    for (int i = 0; i < parameterCount; ++i)
        if (detail::sameText(parameterTable[(size_t) i].id, id))
            return i;
    return -1;
}

namespace detail
{
    constexpr std::array<int, cachedCount> cachedTableIndices()
    {
        std::array<int, cachedCount> indices {};
        // For example, roomModesMaximumFrequency is 5 in the cache but row 10 of the table.
        for (size_t i = 0; i < cachedIds.size(); ++i)
            indices[i] = tableIndexOf(cachedIds[i]);
        return indices;
    }

    inline constexpr auto cachedTableIndex = cachedTableIndices();

    constexpr bool everyCachedIdIsInTheTable()
    {
        for (const int index : cachedTableIndex)
            if (index < 0)
                return false;
        return true;
    }
} // namespace detail

// Guards cachedInfo, which casts the index to size_t and would read far outside the table on -1.
// It proves that the IDs exist, not that they follow the order of Cached.
static_assert(detail::everyCachedIdIsInTheTable());

// The table entry of a cached parameter.
constexpr const ParameterInfo& cachedInfo(Cached which)
{
    return parameterTable[(size_t) detail::cachedTableIndex[(size_t) which]];
}

juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

// A raw value as a reader uses it: one that is not finite (hosts may send
// NaN, a missing parameter reads as NaN) gives the parameter's default.
inline float usableValue(Cached which, float raw) noexcept
{
    // Infinity is replaced too. A finite value outside the range passes unchanged.
    return std::isfinite(raw) ? raw : cachedInfo(which).defaultValue;
}

// Every cached value of one audio block, each read once: a host change that
// arrives during the block reaches the next one whole.
class BlockValues
{
public:
    float get(Cached which) const noexcept { return usableValue(which, raw[(size_t) which]); }
    float getRaw(Cached which) const noexcept { return raw[(size_t) which]; }
    bool getSwitch(Cached which) const noexcept { return get(which) >= 0.5f; }
    // Rounds, so a stored 2.9999 gives 3 and not the 2 of a plain cast. The result is not checked
    // against the list's length.
    int getIndex(Cached which) const noexcept { return (int) std::lround(get(which)); }

    // Holds NaN as it came; get replaces it on reading. Until readBlock fills the array, its zeros
    // read as 0, not as the defaults.
    std::array<float, cachedCount> raw {};
};

// Raw values in cache order. A value that is not finite (hosts may send NaN)
// or a missing parameter reads as the parameter's default.
class CachedValues
{
public:
    // Call it once state has its parameters. The pointers lead into state, which must therefore
    // outlive their use.
    void attach(juce::AudioProcessorValueTreeState& state);

    // Loads anew on each call, so two calls within one block may differ; readBlock avoids that.
    float get(Cached which) const noexcept { return usableValue(which, getRaw(which)); }

    // The value as the host left it, NaN included; NaN for a missing parameter.
    float getRaw(Cached which) const noexcept
    {
        const auto* raw = pointers[(size_t) which];
        return raw != nullptr ? raw->load(std::memory_order_relaxed) : std::numeric_limits<float>::quiet_NaN();
    }

    bool getSwitch(Cached which) const noexcept { return get(which) >= 0.5f; }
    int getIndex(Cached which) const noexcept { return (int) std::lround(get(which)); }

    // One relaxed load of each value, for the audio callback.
    BlockValues readBlock() const noexcept
    {
        BlockValues values;
        // Copies through getRaw, so BlockValues::getRaw can still tell a missing or NaN value from
        // a real default.
        for (size_t i = 0; i < values.raw.size(); ++i)
            values.raw[i] = getRaw((Cached) i);
        return values;
    }

private:
    std::array<std::atomic<float>*, cachedCount> pointers {};
};
} // namespace hlv::parameters
