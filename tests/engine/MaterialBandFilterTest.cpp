/*
 * Checks the four-band crossover filter and the per-band gains of a reflection path. The filter is
 * measured twice, by transforming impulse responses taken through process() and by combining the
 * responses of its coefficient sets, and the two have to agree. The gain tests change one
 * influence at a time: zero path length removes air loss, a point on the loudspeaker axis removes
 * directivity, and dividing by the material factor leaves the rest. prepare() comes before
 * process(), and the caller owns the State that carries the filter memory between samples.
 */
#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"
#include "engine/room/MaterialBandFilter.h"

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

using hlv::MaterialBandFilter;
using hlv::ReflectionPath;
using hlv::RoomSurface;
using hlv::SpeakerLayout;
using hlv::VirtualSpeaker;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Impulse responses of the four bands.
std::array<std::vector<double>, 4> bandImpulseResponses(const MaterialBandFilter& filter, int length)
{
    // One State is carried through the whole run, so the later samples show how the sections ring
    // after the impulse.
    std::array<std::vector<double>, 4> bands;
    MaterialBandFilter::State state;
    for (int n = 0; n < length; ++n)
    {
        const auto out = filter.process(n == 0 ? 1.0f : 0.0f, state);
        for (size_t b = 0; b < 4; ++b)
            bands[b].push_back(out[b]);
    }
    return bands;
}

double magnitudeDbAt(const std::vector<double>& h, double frequencyHz, double sampleRate)
{
    // Evaluates the Fourier sum at one frequency. The response must have died away within h, or
    // the cut-off tail would distort the level.
    std::complex<double> sum = 0.0;
    const double w = -2.0 * pi * frequencyHz / sampleRate;
    for (size_t n = 0; n < h.size(); ++n)
        sum += h[n] * std::polar(1.0, w * (double) n);
    return 20.0 * std::log10(std::abs(sum));
}

std::complex<double> zAt(double frequencyHz, double sampleRate)
{
    // This is e^(-jw), the factor for a delay of one sample. At a quarter of the sample rate it is
    // -j.
    return std::polar(1.0, -2.0 * pi * frequencyHz / sampleRate);
}

// The band responses composed from the coefficient sets, as the coherent
// room response uses them.
std::array<std::complex<double>, 4> composedBands(const MaterialBandFilter& f, double frequencyHz)
{
    const auto z = zAt(frequencyHz, f.sampleRate);
    // Each crossover side is the same Butterworth section used twice, which makes a fourth-order
    // Linkwitz-Riley slope.
    const auto lp = [&](int i) { return f.lowPass[(size_t) i].response(z) * f.lowPass[(size_t) i].response(z); };
    const auto hp = [&](int i) { return f.highPass[(size_t) i].response(z) * f.highPass[(size_t) i].response(z); };
    const auto ap = [&](int i) { return f.allPass[(size_t) i].response(z); };
    // At a crossover, low-pass plus high-pass equals the all-pass of the same index. Bands 2 and 3
    // thus add up to hp0 hp1 ap2, band 1 makes that hp0 ap1 ap2, and band 0 makes it ap0 ap1 ap2.
    // Without the extra all-passes in bands 0 and 1 the phases would differ and the sum would not
    // be flat.
    return { lp(0) * ap(1) * ap(2), hp(0) * lp(1) * ap(2), hp(0) * hp(1) * lp(2), hp(0) * hp(1) * hp(2) };
}

double db(std::complex<double> v) { return 20.0 * std::log10(std::abs(v)); }

VirtualSpeaker speakerAt(hlv::Vec3 position, hlv::Vec3 axis, float radiatorSize = 0.12f)
{
    VirtualSpeaker s;
    s.position = position;
    s.axis = axis;
    s.radiatorSize = radiatorSize;
    s.role = 3;
    return s;
}

ReflectionPath firstOrderPath(RoomSurface surface, float length, hlv::Vec3 point, int speakerIndex = 0)
{
    ReflectionPath p;
    p.speakerIndex = speakerIndex;
    p.order = 1;
    // With order 1 just the first surface counts; the second entry is a filler.
    p.surfaces = { surface, RoomSurface::leftWall };
    p.points[0] = point;
    p.length = length;
    return p;
}

hlv::RoomPreset uniformPreset(int material)
{
    return { 1, "Custom Materials", { material, material, material, material, material, material }, true };
}

// Material factor of one surface, from the table written out.
float materialFactor(int row, size_t band)
{
    const auto& m = hlv::materials[(size_t) row];
    // The table has eight bands per material and the filter four, so neighbouring pairs are
    // averaged: filter band 1 takes table bands 2 and 3.
    const float a = (m.bands[2 * band].absorption + m.bands[2 * band + 1].absorption) * 0.5f;
    const float s = (m.bands[2 * band].scattering + m.bands[2 * band + 1].scattering) * 0.5f;
    // Absorption and scattering are shares of energy, so the square root turns what remains into
    // an amplitude gain. With a = 0.19 and s = 0 it would be 0.9.
    return std::sqrt((1.0f - a) * (1.0f - s));
}
} // namespace

TEST(MaterialBandFilter, BandsSumToAnAllPass)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        MaterialBandFilter filter;
        filter.prepare(rate);
        const auto bands = bandImpulseResponses(filter, 1 << 15);
        std::vector<double> sum(bands[0].size());
        for (size_t n = 0; n < sum.size(); ++n)
            sum[n] = bands[0][n] + bands[1][n] + bands[2][n] + bands[3][n];

        // Steps of 7 percent give about ten test points per octave up to Nyquist. Only the
        // magnitude is flat; the phase still turns.
        for (double f = 20.0; f < 0.5 * rate; f *= 1.07)
            EXPECT_NEAR(magnitudeDbAt(sum, f, rate), 0.0, 0.01) << rate << " Hz rate, " << f << " Hz";
    }
}

TEST(MaterialBandFilter, EachBandCrossesMinusSixDecibelsAtItsCrossovers)
{
    // A single Butterworth section is 3.01 dB down at its crossover, and two in series are 6.02 dB
    // down.
    const double lr4AtCrossover = 20.0 * std::log10(0.5);
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        MaterialBandFilter filter;
        filter.prepare(rate);
        const auto bands = bandImpulseResponses(filter, 1 << 15);

        // band, frequency
        const std::pair<size_t, double> crossings[] = { { 0, 180.0 }, { 1, 180.0 }, { 1, 710.0 }, { 2, 710.0 },
                                                        { 2, 2800.0 }, { 3, 2800.0 } };
        for (const auto& [band, f] : crossings)
        {
            const double measured = magnitudeDbAt(bands[band], f, rate);
            // The tolerance leaves room for the other crossover of the middle bands. Band 1 at 710
            // Hz, for instance, loses about 0.04 dB more to the 180 Hz high-pass.
            EXPECT_NEAR(measured, lr4AtCrossover, 0.25) << "band " << band << " at " << f << " Hz, rate " << rate;
            EXPECT_NEAR(measured, db(composedBands(filter, f)[band]), 1e-3) << "band " << band << " at " << f << " Hz";
        }

        // In band each passes, an octave and more beyond its neighbours' crossovers it is far down.
        const std::array<double, 4> centres { 60.0, 360.0, 1400.0, 8000.0 };
        for (size_t band = 0; band < 4; ++band)
            for (size_t other = 0; other < 4; ++other)
            {
                // Band 2 at 1400 Hz loses about 0.5 dB to each of its two crossovers, which is why
                // the pass limit is -1.5 dB. Directly neighbouring bands are not checked. The test
                // is written as other + 1 < band because band - 1 would wrap around for the
                // unsigned band 0.
                const double level = magnitudeDbAt(bands[band], centres[other], rate);
                if (other == band)
                    EXPECT_GT(level, -1.5) << band;
                else if (other + 1 < band || other > band + 1)
                    EXPECT_LT(level, -24.0) << band << " at " << centres[other];
            }
    }
}

TEST(MaterialBandFilter, CrossoversStayBelowNyquist)
{
    MaterialBandFilter low;
    // Crossovers are capped at 0.45 of the sample rate. At 6 kHz that is 2700 Hz, so the 2800 Hz
    // crossover moves down.
    low.prepare(6000.0);
    // Butterworth sections are 3 dB down at their design frequency.
    EXPECT_NEAR(db(low.lowPass[2].response(zAt(2700.0, 6000.0))), -3.0103, 1e-6);
    EXPECT_NEAR(db(low.highPass[2].response(zAt(2700.0, 6000.0))), -3.0103, 1e-6);

    MaterialBandFilter eight;
    // At 8 kHz the cap is 3600 Hz, above all three crossovers, so they keep their nominal
    // frequencies.
    eight.prepare(8000.0);
    EXPECT_NEAR(db(eight.lowPass[2].response(zAt(2800.0, 8000.0))), -3.0103, 1e-6);
    EXPECT_NEAR(db(eight.lowPass[0].response(zAt(180.0, 8000.0))), -3.0103, 1e-6);

    // A rate of zero or below is replaced by 1, which puts the cap at 0.45 and pulls all three
    // crossovers down to it.
    for (const double rate : { 0.0, -48000.0 })
    {
        MaterialBandFilter filter;
        filter.prepare(rate);
        EXPECT_EQ(filter.sampleRate, 1.0);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(db(filter.lowPass[i].response(zAt(0.45, 1.0))), -3.0103, 1e-6);
    }

    // All-pass sections have unit magnitude.
    for (double f = 10.0; f < 24000.0; f *= 1.5)
        for (const auto& c : eight.allPass)
            EXPECT_NEAR(std::abs(c.response(zAt(f, 8000.0))), 1.0, 1e-12);
}

TEST(MaterialBandFilter, StateDecaysToExactZeroAndRecoversFromNaN)
{
    MaterialBandFilter filter;
    filter.prepare(48000.0);
    MaterialBandFilter::State state;
    filter.process(1.0f, state);
    for (int n = 0; n < 48000; ++n)
        filter.process(0.0f, state);
    for (const double v : state.values)
        EXPECT_EQ(v, 0.0);

    // The sections feed back, so a NaN left in the state would spoil all later output. The state
    // has to be zero again when this same call returns.
    filter.process(std::numeric_limits<float>::quiet_NaN(), state);
    for (const double v : state.values)
        EXPECT_EQ(v, 0.0);
    const auto out = filter.process(0.0f, state);
    for (const float v : out)
        EXPECT_EQ(v, 0.0f);
}

TEST(MaterialBandFilter, ProcessDoesNotAllocate)
{
    MaterialBandFilter filter;
    filter.prepare(48000.0);
    MaterialBandFilter::State state;
    float sum = 0.0f;
    // Created after prepare(), so it counts the per-sample work alone.
    hlv::test::AllocationCounter counter;
    for (int n = 0; n < 1000; ++n)
        sum += filter.process(n % 7 == 0 ? 1.0f : 0.0f, state)[1];
    EXPECT_EQ(counter.count(), 0);
    EXPECT_TRUE(std::isfinite(sum));
}

TEST(MaterialBandGains, AirCoefficientsAreTheOctaveMeans)
{
    const std::array<float, 4> quoted { 0.0002811205f, 0.002018942f, 0.0072758743f, 0.067478225f };
    for (size_t b = 0; b < 4; ++b)
        EXPECT_FLOAT_EQ(hlv::materialBandAirDecibelsPerMetre[b], quoted[b]);
}

TEST(MaterialBandGains, MaterialsAndAir)
{
    // A loudspeaker facing its reflection point: directivity 1.
    SpeakerLayout layout;
    // Facing +y with the point straight ahead at the same height. The path lengths given below are
    // independent of these positions and affect air loss alone.
    layout.speakers = { speakerAt({ 0.0f, 0.0f, 1.0f }, { 0.0f, 1.0f, 0.0f }) };
    const hlv::Vec3 ahead { 0.0f, 3.0f, 1.0f };

    struct Case
    {
        int material;
        int row;
    };
    // Indices outside the table fall back to row 3 on both sides: -1 gives row 3 as well, not the
    // nearest row 0.
    const Case cases[] = { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 }, { 7, 3 }, { -1, 3 } };
    for (const auto& c : cases)
    {
        const auto gains = hlv::calculateMaterialBandGains(firstOrderPath(RoomSurface::backWall, 0.0f, ahead),
                                                           uniformPreset(c.material), layout);
        for (size_t b = 0; b < 4; ++b)
            EXPECT_NEAR(gains[b], materialFactor(c.row, b), 1e-6f) << c.material << " band " << b;
    }

    // Polyester: nothing above 180 Hz, band 0 keeps sqrt((1 - 0.585)(1 - 0.09)).
    const auto polyester = hlv::calculateMaterialBandGains(firstOrderPath(RoomSurface::floor, 0.0f, ahead), uniformPreset(3), layout);
    EXPECT_NEAR(polyester[0], std::sqrt((1.0f - 0.585f) * (1.0f - 0.09f)), 1e-6f);
    EXPECT_EQ(polyester[1], 0.0f);
    EXPECT_EQ(polyester[2], 0.0f);
    EXPECT_EQ(polyester[3], 0.0f);

    // The surface's own slot decides: concrete only on the front wall.
    hlv::RoomPreset mixed = uniformPreset(1);
    // The other five slots keep material 1, so a mixed-up slot would show in the product.
    mixed.surfaceMaterials[(size_t) RoomSurface::frontWall] = 2;
    auto second = firstOrderPath(RoomSurface::frontWall, 0.0f, ahead);
    second.order = 2;
    second.surfaces = { RoomSurface::frontWall, RoomSurface::ceiling };
    // Each bounce multiplies the gain: front wall with row 2, then ceiling with row 1.
    const auto product = hlv::calculateMaterialBandGains(second, mixed, layout);
    for (size_t b = 0; b < 4; ++b)
        EXPECT_NEAR(product[b], materialFactor(2, b) * materialFactor(1, b), 1e-6f);

    // Air: none at 0 m, 6.75 dB in band 3 at 100 m.
    const auto far = hlv::calculateMaterialBandGains(firstOrderPath(RoomSurface::backWall, 100.0f, ahead), uniformPreset(1), layout);
    // The air coefficients times 100 m. Dividing by the material factor isolates them: in band 3 a
    // ratio of about 0.46 is left.
    const std::array<double, 4> airDb { 0.02811205, 0.2018942, 0.72758743, 6.7478225 };
    for (size_t b = 0; b < 4; ++b)
        EXPECT_NEAR(20.0 * std::log10(far[b] / materialFactor(1, b)), -airDb[b], 1e-4) << b;
    // A negative length counts as 0; otherwise the air term would amplify the reflection.
    const auto negative = hlv::calculateMaterialBandGains(firstOrderPath(RoomSurface::backWall, -5.0f, ahead), uniformPreset(1), layout);
    for (size_t b = 0; b < 4; ++b)
        EXPECT_NEAR(negative[b], materialFactor(1, b), 1e-6f);
}

TEST(MaterialBandGains, Directivity)
{
    const hlv::Vec3 position { 0.0f, 0.0f, 1.0f };
    const hlv::Vec3 facing { 0.0f, 1.0f, 0.0f };
    const auto timberFloor = uniformPreset(1);
    // Dividing by the material factor leaves the directivity alone. That needs a material with no
    // zero band, so row 3 would not do. The layout holds one loudspeaker, so an index other than 0
    // points outside it.
    const auto gainsFor = [&](VirtualSpeaker s, hlv::Vec3 point, int index = 0) {
        SpeakerLayout layout;
        layout.speakers = { s };
        const auto path = firstOrderPath(RoomSurface::backWall, 0.0f, point, index);
        auto g = hlv::calculateMaterialBandGains(path, timberFloor, layout);
        for (size_t b = 0; b < 4; ++b)
            g[b] /= materialFactor(1, b);
        return g;
    };
    const auto expectFactors = [](const std::array<float, 4>& g, std::array<double, 4> expected, const char* what) {
        for (size_t b = 0; b < 4; ++b)
            EXPECT_NEAR(g[b], expected[b], 1e-5) << what << " band " << b;
    };

    // The gain per band is floor + (1 - floor) * c^(e * F), where c runs from 1 on the axis to 0
    // behind. At both ends the radiator size drops out, leaving 1 or the floors 0.88, 0.56 and
    // 0.24. Sideways at 0.12 m, band 3 gets 0.24 + 0.76 * 0.5^2.35 = 0.39. Band 0 has no
    // directivity.
    for (const float size : { 0.01f, 0.12f, 0.5f })
    {
        expectFactors(gainsFor(speakerAt(position, facing, size), { 0.0f, 2.0f, 1.0f }), { 1, 1, 1, 1 }, "on axis");
        expectFactors(gainsFor(speakerAt(position, facing, size), { 0.0f, -2.0f, 1.0f }), { 1, 0.88, 0.56, 0.24 }, "behind");
    }

    // Sideways (c = 0.5), radiator factor F: 1 at 0.12 m, clamped to 0.5 and 2.
    for (const auto& [size, f] : { std::pair { 0.12f, 1.0 }, std::pair { 0.03f, 0.5 }, std::pair { 0.06f, 0.5 },
                                   std::pair { 0.18f, 1.5 }, std::pair { 1.0f, 2.0 } })
        expectFactors(gainsFor(speakerAt(position, facing, size), { 3.0f, 0.0f, 1.0f }),
                      { 1.0, 0.88 + 0.12 * std::pow(0.5, 0.4 * f), 0.56 + 0.44 * std::pow(0.5, 1.15 * f),
                        0.24 + 0.76 * std::pow(0.5, 2.35 * f) },
                      "sideways");

    // An axis of any length counts only by its direction.
    expectFactors(gainsFor(speakerAt(position, { 0.0f, 5.0f, 0.0f }), { 3.0f, 0.0f, 1.0f }),
                  { 1.0, 0.88 + 0.12 * std::pow(0.5, 0.4), 0.56 + 0.44 * std::pow(0.5, 1.15), 0.24 + 0.76 * std::pow(0.5, 2.35) },
                  "long axis");

    // The remaining cases have no usable direction or ignore it, and all give a gain of 1. Where
    // the point lies behind the loudspeaker, applied directivity would show at once as 0.88, 0.56
    // and 0.24.
    auto lfe = speakerAt(position, facing);
    lfe.isLfe = true;
    expectFactors(gainsFor(lfe, { 0.0f, -2.0f, 1.0f }), { 1, 1, 1, 1 }, "LFE");
    // A zero axis cannot be normalised, and neither can the zero vector to a point at the
    // loudspeaker itself in the next case, so both count as on axis.
    expectFactors(gainsFor(speakerAt(position, { 0.0f, 0.0f, 0.0f }), { 0.0f, -2.0f, 1.0f }), { 1, 1, 1, 1 }, "no axis");
    expectFactors(gainsFor(speakerAt(position, facing), position), { 1, 1, 1, 1 }, "point at the loudspeaker");
    expectFactors(gainsFor(speakerAt(position, facing), { 0.0f, -2.0f, 1.0f }, 1), { 1, 1, 1, 1 }, "index past the layout");
    expectFactors(gainsFor(speakerAt(position, facing), { 0.0f, -2.0f, 1.0f }, -1), { 1, 1, 1, 1 }, "negative index");
}
