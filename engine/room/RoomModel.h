#pragma once

#include "engine/binaural/SceneModel.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace hlv
{
inline constexpr int octaveBandCount = 8;

inline constexpr std::array<float, octaveBandCount> octaveBandCentreFrequenciesHz {
    63.0f, 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f, 8000.0f
};

namespace air
{
    // Air attenuation at the octave-band centres (single-precision values).
    inline constexpr std::array<float, octaveBandCount> decibelsPerMetre {
        0.000122451f, 0.00043979f, 0.00130975f, 0.002728134f,
        0.004664732f, 0.009887016f, 0.029665528f, 0.10529093f
    };
} // namespace air

// The shoebox room as two corners, in metres (x right, y front, z up).
struct RoomDescription
{
    Vec3 minimum;
    Vec3 maximum;

    // All six coordinates finite and minimum strictly below maximum on every axis.
    bool isValid() const noexcept
    {
        return std::isfinite(minimum.x) && std::isfinite(minimum.y) && std::isfinite(minimum.z)
            && std::isfinite(maximum.x) && std::isfinite(maximum.y) && std::isfinite(maximum.z)
            && minimum.x < maximum.x && minimum.y < maximum.y && minimum.z < maximum.z;
    }
};

// Used wherever a room is invalid.
inline constexpr RoomDescription fixedRoomDescription { { -2.65f, -3.75f, 0.0f }, { 2.65f, 3.75f, 3.5f } };

// The six room planes. Preset material slots and the six surface properties
// share this numbering, so the front-wall material sits on y = minimum.
enum class RoomSurface : int32_t
{
    leftWall = 0,  // x = minimum.x
    rightWall = 1, // x = maximum.x
    frontWall = 2, // y = minimum.y
    backWall = 3,  // y = maximum.y
    floor = 4,     // z = minimum.z
    ceiling = 5    // z = maximum.z
};

inline constexpr int roomSurfaceCount = 6;

struct AcousticMaterial
{
    struct Band
    {
        float frequencyHz;
        float absorption;
        float scattering;
    };

    int id;
    std::string_view name;
    std::array<Band, octaveBandCount> bands;
    bool valid;
};

struct RoomPreset
{
    int id = 0;
    std::string_view name;
    // Material index per surface: left, right, front, back, floor, ceiling.
    std::array<int, roomSurfaceCount> surfaceMaterials {};
    bool valid = false;
};

struct RoomSurfaceProperties
{
    float absorption = 0.0f;
};

using RoomSurfacePropertiesSet = std::array<RoomSurfaceProperties, roomSurfaceCount>;

struct ReverbEstimate
{
    struct Band
    {
        float frequencyHz = 1000.0f;
        float absorption = 0.0f;
        float rt60Seconds = 0.0f;
    };

    std::array<Band, octaveBandCount> bands {};
    float volume = 0.0f;
    float surface = 0.0f;
    bool valid = false;
    // Decay-time factors of the four late-reverb bands, low to high.
    std::array<float, 4> tone { 1.0f, 1.0f, 1.0f, 1.0f };
};

namespace detail
{
    constexpr AcousticMaterial makeMaterial(int id, std::string_view name,
                                            const std::array<float, octaveBandCount>& absorption,
                                            const std::array<float, octaveBandCount>& scattering)
    {
        AcousticMaterial m { id, name, {}, true };
        for (size_t b = 0; b < (size_t) octaveBandCount; ++b)
            m.bands[b] = { octaveBandCentreFrequenciesHz[b], absorption[b], scattering[b] };
        return m;
    }
} // namespace detail

// Row index equals id. Look rows up with lookupMaterial, never directly by a
// value from outside.
inline constexpr std::array<AcousticMaterial, 4> materials {
    detail::makeMaterial(0, "Timber panel",
                         { 0.22457822f, 0.23245563f, 0.2393311f, 0.28680265f, 0.35238433f, 0.34253153f, 0.39947772f, 0.38862213f },
                         { 0.1f, 0.12f, 0.15f, 0.18f, 0.2f, 0.22f, 0.25f, 0.28f }),
    detail::makeMaterial(1, "Timber floor",
                         { 0.04f, 0.05f, 0.06f, 0.08f, 0.1f, 0.11f, 0.12f, 0.12f },
                         { 0.08f, 0.09f, 0.1f, 0.12f, 0.14f, 0.16f, 0.18f, 0.2f }),
    detail::makeMaterial(2, "Bare concrete",
                         { 0.06323525f, 0.10956246f, 0.11453768f, 0.12253729f, 0.12605654f, 0.1331983f, 0.12370135f, 0.10512294f },
                         { 0.03f, 0.03f, 0.04f, 0.04f, 0.05f, 0.06f, 0.08f, 0.1f }),
    detail::makeMaterial(3, "35 cm polyester treatment (estimated)",
                         { 0.325f, 0.845f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f },
                         { 0.08f, 0.1f, 0.12f, 0.15f, 0.18f, 0.2f, 0.22f, 0.24f }),
};

// Row index equals id.
inline constexpr std::array<RoomPreset, 4> presets { {
    { 0, "Nice Studio", { 3, 3, 0, 0, 0, 0 }, true },
    { 1, "Cabin Studio", { 0, 0, 0, 0, 0, 0 }, true },
    { 2, "Concrete Room", { 2, 2, 2, 2, 2, 2 }, true },
    { 3, "Heavy Polyester Treatment", { 3, 3, 3, 3, 1, 3 }, true },
} };

inline constexpr std::string_view customMaterialsPresetName = "Custom Materials";

// 0, 1 and 2 select their row; every other index (larger or negative) selects row 3.
constexpr const AcousticMaterial& lookupMaterial(int materialIndex) noexcept
{
    return (materialIndex >= 0 && materialIndex <= 2) ? materials[(size_t) materialIndex] : materials[3];
}

// Material of a custom surface from its parameter choice: 2 stays 2, 3 and
// above give 3, everything else (choice 1 included) gives 0.
constexpr int customMaterialCode(int choice) noexcept
{
    return choice == 2 ? 2 : (choice >= 3 ? 3 : 0);
}

// Room (-w/2, -l/2, 0) to (w/2, l/2, h) from raw size values: a value that
// is not finite gives 5.3, 7.5 or 3.5 m, others are clamped to [2, 20] m.
RoomDescription roomDescriptionFromSize(float width, float length, float height) noexcept;

// Row `presetIndex` (rounded and clamped to 0..3) of the preset table, or the
// custom record built from six surface-material choices in slot order.
RoomPreset effectiveRoomPreset(bool customMaterialsEnabled, float presetIndex,
                               const std::array<float, roomSurfaceCount>& surfaceMaterialChoices) noexcept;

struct MaterialDatabase
{
    // Broadband absorption per surface slot, 0.01..0.98.
    static RoomSurfacePropertiesSet createBroadbandSurfaceProperties(const RoomPreset& preset) noexcept;
};

struct ReverbEstimator
{
    // Eyring with air absorption per octave band. No allocation: safe on the
    // audio thread. An invalid room gives the initial record (valid false).
    static ReverbEstimate estimate(const RoomDescription& room, const RoomPreset& preset) noexcept;
};

// Decay time of a fixed timber room of this size (1.0 s for an invalid room);
// the reference for the modal damping.
float legacyWoodLowBandRt60(const RoomDescription& room) noexcept;
} // namespace hlv
