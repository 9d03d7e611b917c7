/*
 * Checks the room acoustics model: material lookup, room sizes, presets built from raw parameter
 * values, and decay times and tone per room. Estimates from the engine's single-precision code are
 * compared with formulas worked out separately in double precision, with quoted figures, and with
 * general relations that must hold for random rooms. Surfaces are addressed by position
 * throughout: two pairs of walls, then the floor at index 4 and the ceiling at 5. Invalid rooms
 * and out-of-range parameters are tested for the exact fallback they produce.
 */
#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"
#include "engine/room/RoomModel.h"

#include <cmath>
#include <limits>
#include <random>

using hlv::ReverbEstimate;
using hlv::ReverbEstimator;
using hlv::RoomDescription;
using hlv::RoomPreset;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Centres the room on x and y with the floor at z = 0, so a width of 5.3 runs from -2.65 to 2.65.
// Unlike hlv::roomDescriptionFromSize() it neither limits nor replaces values.
RoomDescription roomOfSize(float w, float l, float h)
{
    return { { -0.5f * w, -0.5f * l, 0.0f }, { 0.5f * w, 0.5f * l, h } };
}

const RoomDescription referenceRoom = roomOfSize(5.3f, 7.5f, 3.5f);

// Eyring with air absorption, in double precision and written out here
// rather than shared with the engine.
struct DoubleEstimate
{
    std::array<double, 8> rt60 {};
    std::array<double, 8> absorption {};
};

// Averages the absorption over the six surfaces by area, then applies the decay formula band by
// band.
DoubleEstimate eyringInDouble(const RoomDescription& room, const RoomPreset& preset)
{
    // The cast applies before the subtraction, so the difference itself is taken in double
    // precision.
    const double w = (double) room.maximum.x - room.minimum.x;
    const double l = (double) room.maximum.y - room.minimum.y;
    const double h = (double) room.maximum.z - room.minimum.z;
    // The order has to match surfaceMaterials: the two l * h walls, the two w * h walls, floor,
    // ceiling. For the 5.3 x 7.5 x 3.5 room the surface is 169.1 and the volume 139.125.
    const double areas[6] = { l * h, l * h, w * h, w * h, w * l, w * l };
    const double surface = 2.0 * (l * h + w * h + w * l);
    const double volume = w * l * h;
    DoubleEstimate out;
    for (int b = 0; b < 8; ++b)
    {
        double weighted = 0.0;
        for (int k = 0; k < 6; ++k)
        {
            const int m = preset.surfaceMaterials[(size_t) k];
            // Repeats the engine's lookup rule independently: each code outside 0 to 2 means row
            // 3.
            const int row = (m >= 0 && m <= 2) ? m : 3;
            weighted += areas[k] * hlv::materials[(size_t) row].bands[(size_t) b].absorption;
        }
        const double a = weighted / surface;
        // Converts decibels per metre into an energy attenuation exponent, since 10^(-dB/10)
        // equals e^(-dB * ln(10) / 10).
        const double m = hlv::air::decibelsPerMetre[(size_t) b] * std::log(10.0) / 10.0;
        out.absorption[(size_t) b] = a;
        // At an absorption of 1 the logarithm has no finite value, so the decay is set to 0
        // explicitly.
        out.rt60[(size_t) b] = a >= 1.0 ? 0.0 : 0.161 * volume / (4.0 * m * volume - surface * std::log(1.0 - a));
    }
    return out;
}

double sabineInDouble(const ReverbEstimate& e, size_t band)
{
    const double m = hlv::air::decibelsPerMetre[band] * std::log(10.0) / 10.0;
    return 0.161 * e.volume / (4.0 * m * e.volume + (double) e.surface * e.bands[band].absorption);
}

// Passes the material codes through unchanged, so tests can hand the engine a code such as -1 that
// has no row.
RoomPreset presetOf(std::array<int, 6> materials)
{
    return { 1, hlv::customMaterialsPresetName, materials, true };
}
} // namespace

TEST(RoomModel, MaterialTableRowsFollowTheOctaveBands)
{
    for (size_t row = 0; row < hlv::materials.size(); ++row)
    {
        const auto& m = hlv::materials[row];
        // The id must equal the row number, because the lookup tests below identify a row by its
        // id.
        EXPECT_EQ(m.id, (int) row);
        EXPECT_TRUE(m.valid);
        for (size_t b = 0; b < m.bands.size(); ++b)
        {
            EXPECT_EQ(m.bands[b].frequencyHz, hlv::octaveBandCentreFrequenciesHz[b]);
            EXPECT_GE(m.bands[b].absorption, 0.0f);
            EXPECT_LE(m.bands[b].absorption, 1.0f);
        }
    }
    EXPECT_EQ(hlv::materials[3].name, "35 cm polyester treatment (estimated)");
    EXPECT_EQ(hlv::presets[3].name, "Heavy Polyester Treatment");
    EXPECT_EQ(hlv::presets[3].surfaceMaterials, (std::array<int, 6> { 3, 3, 3, 3, 1, 3 }));
}

TEST(RoomModel, MaterialLookupSendsEveryOtherIndexToPolyester)
{
    // The extreme int values make sure that no index, however large or negative, reads outside the
    // table.
    const std::pair<int, int> cases[] = { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 3 }, { 7, 3 }, { -1, 3 },
                                          { std::numeric_limits<int>::min(), 3 }, { std::numeric_limits<int>::max(), 3 } };
    for (const auto& [index, row] : cases)
        EXPECT_EQ(hlv::lookupMaterial(index).id, row) << index;
}

TEST(RoomModel, RoomSizeRules)
{
    struct Case
    {
        float w, l, h;
        float expectW, expectL, expectH;
    };
    // A NaN or infinite dimension falls back to its default of 5.3, 7.5 or 3.5, while a finite one
    // is limited to 2 to 20. So infinity becomes 5.3 as a width, but 1e30 becomes 20.
    const Case cases[] = {
        { notANumber, notANumber, notANumber, 5.3f, 7.5f, 3.5f },
        { infinity, -infinity, infinity, 5.3f, 7.5f, 3.5f },
        { 1.0f, 1.0f, 1.0f, 2.0f, 2.0f, 2.0f },
        { 25.0f, 25.0f, 25.0f, 20.0f, 20.0f, 20.0f },
        { -3.0f, 0.0f, 1e30f, 2.0f, 2.0f, 20.0f },
        { 5.3f, 7.0f, 3.8f, 5.3f, 7.0f, 3.8f },
    };
    for (const auto& c : cases)
    {
        const auto room = hlv::roomDescriptionFromSize(c.w, c.l, c.h);
        EXPECT_TRUE(room.isValid());
        // Halving a float of this size is exact, so the bounds can be compared for equality.
        EXPECT_EQ(room.minimum.x, -0.5f * c.expectW);
        EXPECT_EQ(room.maximum.x, 0.5f * c.expectW);
        EXPECT_EQ(room.minimum.y, -0.5f * c.expectL);
        EXPECT_EQ(room.maximum.y, 0.5f * c.expectL);
        EXPECT_EQ(room.minimum.z, 0.0f);
        EXPECT_EQ(room.maximum.z, c.expectH);
    }
}

TEST(RoomModel, RoomValidity)
{
    EXPECT_TRUE(referenceRoom.isValid());
    EXPECT_TRUE(hlv::fixedRoomDescription.isValid());
    // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
    // commas.
    EXPECT_FALSE((RoomDescription { { 0, 0, 0 }, { 1, 0, 1 } }.isValid()));
    EXPECT_FALSE((RoomDescription { { 0, 0, 0 }, { 1, 1, -1 } }.isValid()));
    EXPECT_FALSE((RoomDescription { { notANumber, 0, 0 }, { 1, 1, 1 } }.isValid()));
    EXPECT_FALSE((RoomDescription { { 0, 0, 0 }, { 1, infinity, 1 } }.isValid()));
}

TEST(RoomModel, EffectivePresetFromParameterValues)
{
    // Built-in rows: rounded and clamped preset index.
    const std::pair<float, int> presetCases[] = { { 0.0f, 0 }, { 0.4f, 0 }, { 1.5f, 2 }, { 2.6f, 3 }, { -5.0f, 0 },
                                                  { 99.0f, 3 }, { notANumber, 0 }, { infinity, 3 }, { -infinity, 0 } };
    // With custom materials off these choices must have no effect. A 2 would show up as material 2
    // if they leaked into the result.
    const std::array<float, 6> allTwo { 2, 2, 2, 2, 2, 2 };
    for (const auto& [raw, row] : presetCases)
    {
        const auto p = hlv::effectiveRoomPreset(false, raw, allTwo);
        // A value of 1.5 rounds up to row 2, and 99 is limited to 3. NaN selects row 0, while the
        // infinities go to the nearest end of the range.
        EXPECT_EQ(p.id, row) << raw;
        EXPECT_EQ(p.name, hlv::presets[(size_t) row].name);
        EXPECT_EQ(p.surfaceMaterials, hlv::presets[(size_t) row].surfaceMaterials);
        EXPECT_TRUE(p.valid);
    }

    // Custom materials: choice 2 -> 2, 3 or more -> 3, everything else -> 0.
    const std::pair<float, int> choiceCases[] = { { 0.0f, 0 }, { 1.0f, 0 }, { 2.0f, 2 }, { 3.0f, 3 }, { 1.4f, 0 },
                                                  { 1.6f, 2 }, { 2.5f, 3 }, { 7.0f, 3 }, { -1.0f, 0 }, { notANumber, 0 },
                                                  { infinity, 3 }, { -infinity, 0 }, { 1e20f, 3 } };
    for (const auto& [raw, code] : choiceCases)
    {
        // Only surface 4 receives the tested value, so a choice written to the wrong surface would
        // show. The preset value 2.0 passed below must be ignored, because custom presets always
        // carry id 1.
        std::array<float, 6> choices { 0, 0, 0, 0, 0, 0 };
        choices[4] = raw;
        const auto p = hlv::effectiveRoomPreset(true, 2.0f, choices);
        EXPECT_EQ(p.id, 1);
        EXPECT_EQ(p.name, "Custom Materials");
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(p.surfaceMaterials, (std::array<int, 6> { 0, 0, 0, 0, code, 0 })) << raw;
    }
    // Covers the integer mapping without any rounding, including the gap at 1: that choice yields
    // code 0, not 1.
    for (int c = -2; c <= 6; ++c)
        EXPECT_EQ(hlv::customMaterialCode(c), c == 2 ? 2 : (c >= 3 ? 3 : 0)) << c;
}

TEST(RoomModel, BroadbandSurfaceAbsorption)
{
    struct Case
    {
        int material;
        float wall, floor;
    };
    // For materials 0, 1 and 2 the floor value lies 0.04875 above the wall value. Material 3 would
    // reach 1.01125 that way, but 0.98 is expected. Code -1 has to behave like material 3.
    const Case cases[] = { { 0, 0.37452292f, 0.42327294f }, { 1, 0.15124999f, 0.19999999f },
                           { 2, 0.17849396f, 0.22724396f }, { 3, 0.9625f, 0.98f }, { -1, 0.9625f, 0.98f } };
    for (const auto& c : cases)
    {
        const auto props = hlv::MaterialDatabase::createBroadbandSurfaceProperties(
            presetOf({ c.material, c.material, c.material, c.material, c.material, c.material }));
        for (size_t k = 0; k < 6; ++k)
            EXPECT_NEAR(props[k].absorption, k == 4 ? c.floor : c.wall, 1e-7f) << c.material << " slot " << k;
    }
}

TEST(RoomModel, EstimateMatchesDoublePrecisionEyring)
{
    const RoomDescription rooms[] = { referenceRoom, roomOfSize(2, 2, 2), roomOfSize(20, 20, 20) };
    for (const auto& room : rooms)
        for (const auto& preset : hlv::presets)
        {
            const auto e = ReverbEstimator::estimate(room, preset);
            const auto reference = eyringInDouble(room, preset);
            ASSERT_TRUE(e.valid);
            for (size_t b = 0; b < 8; ++b)
            {
                SCOPED_TRACE(std::string(preset.name) + " " + std::to_string(room.maximum.z) + " m band " + std::to_string(b));
                EXPECT_EQ(e.bands[b].frequencyHz, hlv::octaveBandCentreFrequenciesHz[b]);
                EXPECT_NEAR(e.bands[b].absorption, reference.absorption[b], 1e-6);
                // The tolerance scales with the reference, so small and large rooms are held to
                // the same relative accuracy.
                EXPECT_NEAR(e.bands[b].rt60Seconds, reference.rt60[b], 1e-4 * reference.rt60[b]);
            }
        }
}

TEST(RoomModel, EstimateQuotedValuesForTheReferenceRoom)
{
    struct Case
    {
        int preset;
        float rt125, rt1k;
        std::array<float, 4> tone;
    };
    // The times are quoted to three decimals and compared within half of the last digit. The tone
    // zeros for preset 0 are never compared; its values are worked out after the loop.
    const Case cases[] = {
        { 1, 0.500f, 0.302f, { 0.98f, 0.91f, 0.93f, 0.95f } },
        { 2, 1.138f, 0.958f, { 0.7f, 0.91f, 0.75f, 0.75f } },
        { 3, 0.123f, 0.085f, { 1.0f, 1.0f, 1.0f, 1.0f } },
        { 0, 0.241f, 0.164f, { 0.0f, 0.0f, 0.0f, 0.0f } },
    };
    for (const auto& c : cases)
    {
        const auto e = ReverbEstimator::estimate(referenceRoom, hlv::presets[(size_t) c.preset]);
        EXPECT_NEAR(e.bands[1].rt60Seconds, c.rt125, 0.0005f) << c.preset;
        EXPECT_NEAR(e.bands[4].rt60Seconds, c.rt1k, 0.0005f) << c.preset;
        EXPECT_FLOAT_EQ(e.volume, 5.3f * 7.5f * 3.5f);
        EXPECT_NEAR(e.surface, 2.0f * (7.5f * 3.5f + 5.3f * 3.5f + 5.3f * 7.5f), 1e-3f);
        if (c.preset != 0)
            for (size_t i = 0; i < 4; ++i)
                EXPECT_NEAR(e.tone[i], c.tone[i], 1e-6f) << c.preset;
    }

    // Nice Studio: polyester side walls add nothing; the rest is timber panel.
    const auto nice = ReverbEstimator::estimate(referenceRoom, hlv::presets[0]);
    // The two l * h walls cover 52.5 of 169.1, which leaves a timber share of about 0.69. The
    // first tone value then becomes 1 - 0.02 * 0.69, or about 0.986.
    const float timberShare = 1.0f - 2.0f * 7.5f * 3.5f / nice.surface;
    const std::array<float, 4> timber { 0.98f, 0.91f, 0.93f, 0.95f };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(nice.tone[i], 1.0f + (timber[i] - 1.0f) * timberShare, 1e-6f);
}

TEST(RoomModel, CustomTimberFloorChoicesEstimateLikeCabinStudio)
{
    // Choice 1 maps to code 0 on each surface, which gives the same materials as presets[1]. Equal
    // inputs take the same arithmetic path, so the results are compared exactly.
    const auto custom = hlv::effectiveRoomPreset(true, 0.0f, { 1, 1, 1, 1, 1, 1 });
    EXPECT_EQ(custom.surfaceMaterials, hlv::presets[1].surfaceMaterials);
    const auto a = ReverbEstimator::estimate(referenceRoom, custom);
    const auto b = ReverbEstimator::estimate(referenceRoom, hlv::presets[1]);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(a.bands[i].rt60Seconds, b.bands[i].rt60Seconds);
    EXPECT_EQ(a.tone, b.tone);
}

TEST(RoomModel, MoreAbsorptionNeverLengthensTheDecayAndEyringStaysBelowSabine)
{
    // The fixed seed makes a failing trial number repeatable with the same standard library.
    std::mt19937 random(1501);
    std::uniform_real_distribution<float> size(2.0f, 20.0f);
    std::uniform_int_distribution<int> material(0, 3), slot(0, 5);
    for (int trial = 0; trial < 400; ++trial)
    {
        const auto room = roomOfSize(size(random), size(random), size(random));
        std::array<int, 6> materials {};
        for (auto& m : materials)
            m = material(random);
        const int k = slot(random);
        auto swapped = materials;
        // The new material may equal the old one. The comparison still holds then, because it
        // allows equal decay times.
        swapped[(size_t) k] = material(random);

        const auto before = ReverbEstimator::estimate(room, presetOf(materials));
        const auto after = ReverbEstimator::estimate(room, presetOf(swapped));
        for (size_t b = 0; b < 8; ++b)
        {
            const float aBefore = hlv::lookupMaterial(materials[(size_t) k]).bands[b].absorption;
            const float aAfter = hlv::lookupMaterial(swapped[(size_t) k]).bands[b].absorption;
            // One material can absorb more than another in some bands and less in others, so the
            // condition is checked per band.
            if (aAfter >= aBefore)
                EXPECT_LE(after.bands[b].rt60Seconds, before.bands[b].rt60Seconds) << trial << " band " << b;

            // The small factor leaves room for single-precision rounding in the estimate, which is
            // compared with a bound computed in double.
            EXPECT_LE(before.bands[b].rt60Seconds, sabineInDouble(before, b) * (1.0 + 1e-5)) << trial << " band " << b;
        }
    }
}

// With polyester on all surfaces, bands 2 to 7 reach an absorption of exactly 1. The decay must
// then be exactly 0 instead of a NaN or infinity from the logarithm, while bands 0 and 1 still
// decay.
TEST(RoomModel, FullyAbsorbingBandsHaveNoDecay)
{
    const auto e = ReverbEstimator::estimate(referenceRoom, presetOf({ 3, 3, 3, 3, 3, 3 }));
    EXPECT_GT(e.bands[0].rt60Seconds, 0.0f);
    EXPECT_GT(e.bands[1].rt60Seconds, 0.0f);
    for (size_t b = 2; b < 8; ++b)
    {
        EXPECT_EQ(e.bands[b].absorption, 1.0f);
        EXPECT_EQ(e.bands[b].rt60Seconds, 0.0f);
    }
}

// A zero extent, a NaN and an infinity all lead to the same defaults. Each band then reads 1000 Hz
// instead of its own centre frequency, the tone is neutral at 1, and the timber decay falls back
// to 1 second.
TEST(RoomModel, InvalidRoomGivesTheInitialEstimate)
{
    const RoomDescription rooms[] = { { { 0, 0, 0 }, { 4, 0, 3 } }, { { 0, 0, 0 }, { 4, 5, 0 } },
                                      { { notANumber, 0, 0 }, { 4, 5, 3 } }, { { 0, 0, 0 }, { 4, 5, infinity } } };
    for (const auto& room : rooms)
    {
        const auto e = ReverbEstimator::estimate(room, hlv::presets[2]);
        EXPECT_FALSE(e.valid);
        EXPECT_EQ(e.volume, 0.0f);
        EXPECT_EQ(e.surface, 0.0f);
        EXPECT_EQ(e.tone, (std::array<float, 4> { 1, 1, 1, 1 }));
        for (const auto& band : e.bands)
        {
            EXPECT_EQ(band.frequencyHz, 1000.0f);
            EXPECT_EQ(band.absorption, 0.0f);
            EXPECT_EQ(band.rt60Seconds, 0.0f);
        }
        EXPECT_EQ(hlv::legacyWoodLowBandRt60(room), 1.0f);
    }
}

TEST(RoomModel, ReferenceTimberDecay)
{
    EXPECT_NEAR(hlv::legacyWoodLowBandRt60(referenceRoom), 2.47f, 0.005f);

    for (const auto& room : { roomOfSize(2, 2, 2), roomOfSize(20, 20, 20), roomOfSize(3, 11, 2.4f) })
    {
        // The height is simply maximum.z, because roomOfSize() puts the floor at 0.
        const double w = room.maximum.x - room.minimum.x, l = room.maximum.y - room.minimum.y, h = room.maximum.z;
        const double s = 2.0 * (w * l + w * h + l * h), v = w * l * h, r = 0.01 * w * l / s;
        // The expected value is the mean of two Eyring times without air absorption, with both
        // coefficients lowered by r. For the reference room r is about 0.00235, which gives 2.71 s
        // and 2.23 s and so the 2.47 s checked above.
        const auto eyring = [&](double a) { return 0.161 * v / (-s * std::log(1.0 - (a - r))); };
        const double expected = 0.5 * (eyring(0.05) + eyring(0.06));
        EXPECT_NEAR(hlv::legacyWoodLowBandRt60(room), expected, 1e-4 * expected);
    }
}

TEST(RoomModel, EstimateDoesNotAllocate)
{
    ReverbEstimate e;
    float rt = 0.0f;
    // Counting starts after the result variables exist, so the checks cover only the estimates,
    // the custom preset and the copies into e.
    hlv::test::AllocationCounter counter;
    for (const auto& preset : hlv::presets)
    {
        e = ReverbEstimator::estimate(referenceRoom, preset);
        e = ReverbEstimator::estimate(referenceRoom, hlv::effectiveRoomPreset(true, 0.0f, { 0, 1, 2, 3, 2, 1 }));
        rt += hlv::legacyWoodLowBandRt60(referenceRoom);
    }
    EXPECT_EQ(counter.count(), 0);
    // Using e and rt after the loop keeps the computed results observable, so the calls cannot be
    // dropped as unused.
    EXPECT_TRUE(e.valid);
    EXPECT_GT(rt, 0.0f);
}
