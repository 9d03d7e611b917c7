/*
 * Turns raw size and material settings into a room box and a surface preset, and derives
 * absorption and decay times from those two. The functions keep no state and work on fixed-size
 * arrays. Absorption is read through lookupMaterial, so an index outside the table falls back to
 * its last row. Areas, materials and results all rely on the slot order of RoomSurface.
 */
#include "engine/room/RoomModel.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    float sizeOrFallback(float raw, float fallback) noexcept
    {
        // The finite test comes first because a clamp passes NaN on. Infinity therefore gives the
        // fallback, not 20 m.
        return std::isfinite(raw) ? std::clamp(raw, 2.0f, 20.0f) : fallback;
    }

    // Tone vectors by material index as stored in the preset; other materials add none.
    constexpr std::array<float, 4> timberPanelTone { 0.98f, 0.91f, 0.93f, 0.95f };
    constexpr std::array<float, 4> bareConcreteTone { 0.7f, 0.91f, 0.75f, 0.75f };

    struct RoomExtents
    {
        float w, l, h;
    };

    RoomExtents extentsOf(const RoomDescription& room) noexcept
    {
        return { room.maximum.x - room.minimum.x, room.maximum.y - room.minimum.y, room.maximum.z - room.minimum.z };
    }
} // namespace

RoomDescription roomDescriptionFromSize(float width, float length, float height) noexcept
{
    const float w = sizeOrFallback(width, 5.3f);
    const float l = sizeOrFallback(length, 7.5f);
    const float h = sizeOrFallback(height, 3.5f);
    // Each side is at least 2 m here, so the box passes isValid for any input.
    return { { -0.5f * w, -0.5f * l, 0.0f }, { 0.5f * w, 0.5f * l, h } };
}

RoomPreset effectiveRoomPreset(bool customMaterialsEnabled, float presetIndex,
                               const std::array<float, roomSurfaceCount>& surfaceMaterialChoices) noexcept
{
    if (customMaterialsEnabled)
    {
        // Shares its id with row 1 of the preset table, so only the name tells the two apart.
        RoomPreset custom { 1, customMaterialsPresetName, {}, true };
        for (size_t k = 0; k < surfaceMaterialChoices.size(); ++k)
        {
            // Compared as floats so that NaN and huge values never reach an integer conversion.
            const float choice = std::round(surfaceMaterialChoices[k]);
            // Same mapping as customMaterialCode. A choice of 2.4 rounds to 2, while 1 and NaN
            // fail both tests and give 0.
            custom.surfaceMaterials[k] = choice == 2.0f ? 2 : (choice >= 3.0f ? 3 : 0);
        }
        return custom;
    }

    // NaN would survive the clamp and reach the cast, so it is replaced first. Infinities clamp to
    // the end rows.
    const float p = std::isnan(presetIndex) ? 0.0f : std::clamp(std::round(presetIndex), 0.0f, 3.0f);
    return presets[(size_t) p];
}

RoomSurfacePropertiesSet MaterialDatabase::createBroadbandSurfaceProperties(const RoomPreset& preset) noexcept
{
    RoomSurfacePropertiesSet result {};
    for (size_t k = 0; k < result.size(); ++k)
    {
        const auto& material = lookupMaterial(preset.surfaceMaterials[k]);
        float sum = 0.0f;
        for (const auto& band : material.bands)
            sum += band.absorption;
        // The mean over the eight bands.
        const float mean = sum * 0.125f;
        const float offset = k == (size_t) RoomSurface::floor ? 0.085f : 0.13375f;
        // The floor gets a smaller offset and so ends higher than other surfaces of the same
        // material. Material 1 has a mean of 0.085, which gives 0.2 on the floor and 0.15125
        // elsewhere. Material 3 on the floor would reach 1.01 and is held at 0.98.
        result[k].absorption = std::clamp((mean + 0.2f) - offset, 0.01f, 0.98f);
    }
    return result;
}

ReverbEstimate ReverbEstimator::estimate(const RoomDescription& room, const RoomPreset& preset) noexcept
{
    ReverbEstimate e;
    if (! room.isValid())
        return e;

    const auto [w, l, h] = extentsOf(room);
    const float sideArea = l * h;
    const float endArea = w * h;
    const float floorArea = w * l;
    // Must follow the RoomSurface order, since index k also selects the material.
    const std::array<float, roomSurfaceCount> areas { sideArea, sideArea, endArea, endArea, floorArea, floorArea };

    e.volume = w * l * h;
    e.surface = sideArea + sideArea + endArea + endArea + floorArea + floorArea;
    // A valid but extremely small room can underflow to zero volume. The record then keeps valid
    // false, although volume and surface are already set.
    if (! (e.volume > 0.0f) || ! (e.surface > 0.0f))
        return e;

    for (size_t b = 0; b < (size_t) octaveBandCount; ++b)
    {
        float weighted = 0.0f;
        for (size_t k = 0; k < areas.size(); ++k)
        {
            const float a = std::clamp(lookupMaterial(preset.surfaceMaterials[k]).bands[b].absorption, 0.0f, 1.0f);
            weighted = std::fma(areas[k], a, weighted);
        }
        const float meanAbsorption = std::clamp(weighted / e.surface, 0.0f, 1.0f);

        // dB per metre to an energy attenuation per metre (ln 10 / 10).
        const float m = air::decibelsPerMetre[b] * 0.23025851f;

        float rt = 0.0f;
        // A fully absorbing room keeps a decay time of 0.
        if (meanAbsorption < 1.0f)
        {
            // Surface loss plus air loss. For 5.3 x 7.5 x 3.5 m of material 2 at 1 kHz, V is 139.1
            // and S is 169.1, so d is about 22.8 + 0.6 and the time about 0.96 s.
            const float d = std::fma(-e.surface, std::log(std::max(1.0f - meanAbsorption, 1e-20f)), 4.0f * m * e.volume);
            rt = d > 0.0f ? 0.161f * e.volume / d : 12.0f;
        }
        e.bands[b] = { octaveBandCentreFrequenciesHz[b], meanAbsorption, std::clamp(rt, 0.0f, 12.0f) };
    }
    e.valid = true;

    for (size_t k = 0; k < areas.size(); ++k)
    {
        const int material = preset.surfaceMaterials[k];
        const std::array<float, 4>* tone = material == 0 ? &timberPanelTone : (material == 2 ? &bareConcreteTone : nullptr);
        if (tone == nullptr)
            continue;
        // The shares of the six surfaces add up to 1, so a room of one toned material gets that
        // material's vector, and a mixed room moves away from 1 in proportion to area.
        const float share = areas[k] / e.surface;
        for (size_t i = 0; i < e.tone.size(); ++i)
            e.tone[i] += ((*tone)[i] - 1.0f) * share;
    }
    return e;
}

float legacyWoodLowBandRt60(const RoomDescription& room) noexcept
{
    if (! room.isValid())
        return 1.0f;

    const auto [w, l, h] = extentsOf(room);
    const float floorArea = w * l;
    const float s = 2.0f * ((floorArea + w * h) + l * h);
    const float v = floorArea * h;
    // The floor is less than half of the total surface, so r stays below 0.005. The logarithm
    // below is therefore negative for both absorptions and the divisor cannot be zero.
    const float r = 0.01f * floorArea / s;

    // Eyring times for timber absorption 0.05 and 0.06, less the air-like term r.
    auto rt = [&](float a) { return std::clamp((v * 0.161f) / (-(s * std::log((r - a) + 1.0f))), 0.0f, 12.0f); };
    // For 5.3 x 7.5 x 3.5 m the two times are about 2.71 and 2.23 s, which average to 2.47 s.
    return (rt(0.05f) + rt(0.06f)) * 0.5f;
}
} // namespace hlv
