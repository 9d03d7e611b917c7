/*
 * Checks the coefficients EqEngine computes for user filters and correction curves by evaluating
 * their frequency response; no audio is run through the engine. Most tests go through designBank,
 * which prepares the engine, fills bank 0 and calls updateCoefficients, and then read the bank's
 * biquads, section count and gain. Expected levels come from the eqref design helpers, from known
 * filter behaviour or from fixed numbers. The CorrectionProfiles tests also cover the profile
 * table itself and how its Q values depend on the sample rate.
 */
#include <gtest/gtest.h>

#include "tests/engine/EqReference.h"
#include "morvel/EqEngine.h"

#include <cmath>
#include <limits>

namespace
{
using Bank = morvel::EqEngine::Bank;

// Sets enabled explicitly, because a default filter is disabled and would leave its biquad as
// pass-through.
morvel::EqFilter makeFilter(morvel::EqFilterType type, double frequencyHz, double gainDb, double q)
{
    morvel::EqFilter filter;
    filter.enabled = true;
    filter.type = type;
    filter.frequencyHz = frequencyHz;
    filter.gainDb = gainDb;
    filter.q = q;
    return filter;
}

// Prepares an engine at the rate and computes bank 0 from the filters.
void designBank(morvel::EqEngine& engine, double sampleRate, std::initializer_list<morvel::EqFilter> filters,
                int curvePreset = 0)
{
    // The design depends on the sample rate, so prepare has to run before updateCoefficients.
    engine.prepare(sampleRate);
    auto& bank = engine.banks[0];
    // Without this flag updateCoefficients leaves the bank as it is, and the tests would read
    // pass-through biquads.
    bank.configured = true;
    bank.curvePreset = curvePreset;
    // Restarting at 0 lets a test call this helper again on the same engine and replace the
    // earlier filters. The list length is not checked against the bank's capacity.
    bank.filterCount = 0;
    for (const auto& filter : filters)
        bank.filters[bank.filterCount++] = filter;
    engine.updateCoefficients(bank, 1.0f);
}

eqref::Shape referenceShape(morvel::EqFilterType type)
{
    switch (type)
    {
        case morvel::EqFilterType::lowShelf: return eqref::Shape::lowShelf;
        case morvel::EqFilterType::highShelf: return eqref::Shape::highShelf;
        default: return eqref::Shape::peaking;
    }
}

// Unity b0 and a0 with zeros elsewhere make the output equal the input. The states z1 and z2 are
// not looked at.
bool isPassThrough(const morvel::EqEngine::Biquad& b)
{
    return b.b0 == 1.0f && b.b1 == 0.0f && b.b2 == 0.0f && b.a0 == 1.0f && b.a1 == 0.0f && b.a2 == 0.0f;
}

// Uses exact equality, which suits designs that should start from identical limited inputs. A NaN
// coefficient makes it return false, even against itself.
bool sameCoefficients(const morvel::EqEngine::Biquad& a, const morvel::EqEngine::Biquad& b)
{
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a0 == b.a0 && a.a1 == b.a1 && a.a2 == b.a2;
}

// Builds the expected sections of a curve from the same profile table the engine uses. Presets
// count from 1 and the table from 0, so preset 0, meaning no curve, must not be passed. rateColumn
// has to match sampleRate, since Q is taken from that column without interpolation. The broadband
// factor is returned through gain as a linear value.
std::vector<eqref::Coefficients> referenceProfile(int preset, double sampleRate, std::size_t rateColumn, double& gain)
{
    std::vector<eqref::Coefficients> sections;
    gain = 1.0;
    const auto& profile = morvel::correctionProfiles[static_cast<std::size_t>(preset - 1)];
    for (std::int64_t k = 0; k < profile.count; ++k)
    {
        const auto& s = profile.sections[static_cast<std::size_t>(k)];
        const double q = s.q[rateColumn];
        switch (s.type)
        {
            case 0: sections.push_back(eqref::design(eqref::Shape::peaking, s.gainDb, s.frequencyHz, q, sampleRate)); break;
            case 1: sections.push_back(eqref::design(eqref::Shape::lowShelf, s.gainDb, s.frequencyHz, q, sampleRate)); break;
            case 3: sections.push_back(eqref::design(eqref::Shape::highShelf, s.gainDb, s.frequencyHz, q, sampleRate)); break;
            // A tilt is made of a high shelf with twice the gain and an opposite broadband gain.
            // For -1.575 dB the shelf is -3.15 dB and the factor about 1.199 (+1.575 dB), so lows
            // end up at +1.575 dB, highs at -1.575 dB and the corner near 0 dB.
            case 7:
                sections.push_back(eqref::design(eqref::Shape::highShelf, 2.0 * s.gainDb, s.frequencyHz, q, sampleRate));
                gain *= std::pow(10.0, -s.gainDb / 20.0);
                break;
            // ADD_FAILURE marks the test as failed without returning, which an ASSERT could not do
            // in a function that returns a value.
            default: ADD_FAILURE() << "unexpected section type";
        }
    }
    return sections;
}
} // namespace

TEST(EqEngine, UserFiltersMatchADoublePrecisionDesign)
{
    const morvel::EqFilter filters[] = {
        makeFilter(morvel::EqFilterType::lowShelf, 105.0, 5.8, 0.70),
        makeFilter(morvel::EqFilterType::peaking, 412.0, 1.7, 1.21),
        makeFilter(morvel::EqFilterType::peaking, 2870.0, 3.9, 2.48),
        makeFilter(morvel::EqFilterType::peaking, 4385.0, -4.6, 3.70),
        makeFilter(morvel::EqFilterType::peaking, 7746.0, -3.3, 5.00),
        makeFilter(morvel::EqFilterType::highShelf, 10000.0, -2.5, 0.70),
    };

    for (const double fs : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(fs);
        morvel::EqEngine engine;
        // The filters are listed singly because an initializer_list cannot be made from an array.
        designBank(engine, fs, { filters[0], filters[1], filters[2], filters[3], filters[4], filters[5] });
        auto& bank = engine.banks[0];
        // Set after the design on purpose: the preamp is not part of the biquad coefficients, and
        // the expected level includes it as a separate factor of about 0.479.
        bank.preampDb = -6.4;

        std::vector<eqref::Coefficients> reference;
        for (const auto& f : filters)
            reference.push_back(eqref::design(referenceShape(f.type), f.gainDb, f.frequencyHz, f.q, fs));

        for (const auto& f : filters)
        {
            // Probes the whole cascade at each filter's own frequency, so the overlap with
            // neighbouring filters counts as well.
            const double expected = eqref::cascadeDb(reference, std::pow(10.0, -6.4 / 20.0), f.frequencyHz, fs);
            EXPECT_NEAR(eqref::bankDb(bank, f.frequencyHz, fs), expected, 0.02) << f.frequencyHz << " Hz";
        }

        // Both channels carry the same coefficients.
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_TRUE(sameCoefficients(bank.biquads[i][0], bank.biquads[i][1]));
    }
}

TEST(EqEngine, SingleFiltersHitTheirTextbookGains)
{
    struct Case
    {
        morvel::EqFilterType type;
        double gainDb;
        // The filter itself sits at 1000 Hz in each case; only the point of measurement moves.
        double probeHz;
        double expectedDb;
    };
    // Peaks reach their full gain at the centre; shelves half their gain at the
    // corner and the full gain far into the shelf.
    const Case cases[] = {
        { morvel::EqFilterType::peaking, 9.0, 1000.0, 9.0 },
        { morvel::EqFilterType::peaking, -12.0, 1000.0, -12.0 },
        { morvel::EqFilterType::peaking, 6.0, 20.0, 0.0 },
        { morvel::EqFilterType::lowShelf, 8.0, 1000.0, 4.0 },
        { morvel::EqFilterType::lowShelf, 8.0, 10.0, 8.0 },
        { morvel::EqFilterType::lowShelf, 8.0, 20000.0, 0.0 },
        { morvel::EqFilterType::highShelf, -6.0, 1000.0, -3.0 },
        { morvel::EqFilterType::highShelf, -6.0, 23000.0, -6.0 },
        { morvel::EqFilterType::highShelf, -6.0, 15.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " " << c.gainDb << " dB at " << c.probeHz);
        morvel::EqEngine engine;
        designBank(engine, 48000.0, { makeFilter(c.type, 1000.0, c.gainDb, 0.707) });
        // The tolerance leaves room for probes far from 1000 Hz, where the response only
        // approaches its final level.
        EXPECT_NEAR(eqref::bankDb(engine.banks[0], c.probeHz, 48000.0), c.expectedDb, 0.05);
    }
}

TEST(EqEngine, LimitsFrequencyQAndGain)
{
    morvel::EqEngine engine;
    // Filters 0 to 7 form pairs that must give the same coefficients. In the frequency and Q pairs
    // the second value is the limit itself: 0.49 * 44100 = 21609 Hz, 2 Hz and a Q of 1000. Filter
    // 8 has a NaN frequency, which no limit can bring into range.
    designBank(engine, 44100.0,
               {
                   makeFilter(morvel::EqFilterType::peaking, 30000.0, 3.0, 1.0),  // 0: above 0.49 fs
                   makeFilter(morvel::EqFilterType::peaking, 21609.0, 3.0, 1.0),  // 1
                   makeFilter(morvel::EqFilterType::peaking, 0.5, 3.0, 1.0),      // 2: below 2 Hz
                   makeFilter(morvel::EqFilterType::peaking, 2.0, 3.0, 1.0),      // 3
                   makeFilter(morvel::EqFilterType::peaking, 1000.0, -150.0, 1.0),  // 4
                   makeFilter(morvel::EqFilterType::peaking, 1000.0, -100.0, 1.0),  // 5
                   makeFilter(morvel::EqFilterType::peaking, 1000.0, 3.0, 5000.0),  // 6: Q above 1000
                   makeFilter(morvel::EqFilterType::peaking, 1000.0, 3.0, 1000.0),  // 7
                   makeFilter(morvel::EqFilterType::peaking, std::numeric_limits<double>::quiet_NaN(), 3.0, 1.0),
               });
    // Looking at channel 0 is enough here, as both channels receive the same coefficients.
    const auto& b = engine.banks[0].biquads;
    EXPECT_TRUE(sameCoefficients(b[0][0], b[1][0]));
    EXPECT_TRUE(sameCoefficients(b[2][0], b[3][0]));
    EXPECT_TRUE(sameCoefficients(b[4][0], b[5][0]));
    EXPECT_TRUE(sameCoefficients(b[6][0], b[7][0]));
    EXPECT_TRUE(isPassThrough(b[8][0])) << "unusable coefficients fall back to pass-through";

    // -150 dB counts as -120 dB, which is silence: the peak reaches far down.
    EXPECT_LT(eqref::toDb(std::abs(eqref::response(eqref::fromBiquad(b[4][0]), 1000.0, 44100.0))), -100.0);
}

TEST(EqEngine, DisabledFiltersAndUnconfiguredBanksStayUntouched)
{
    morvel::EqEngine engine;
    auto disabled = makeFilter(morvel::EqFilterType::peaking, 1000.0, 6.0, 1.0);
    disabled.enabled = false;
    // The disabled filter still takes slot 1, so filter and biquad indices stay aligned.
    designBank(engine, 48000.0, { makeFilter(morvel::EqFilterType::peaking, 500.0, 6.0, 1.0), disabled });
    EXPECT_FALSE(isPassThrough(engine.banks[0].biquads[0][0]));
    EXPECT_TRUE(isPassThrough(engine.banks[0].biquads[1][0]));

    // This bank is filled by hand because designBank would set configured, which has to stay false
    // here.
    auto& idle = engine.banks[1];
    idle.filters[0] = makeFilter(morvel::EqFilterType::peaking, 500.0, 6.0, 1.0);
    idle.filterCount = 1;
    // Preset 2 has six sections, so a count of 0 below shows that the curve was skipped along with
    // the filter.
    idle.curvePreset = 2;
    engine.updateCoefficients(idle, 1.0f);
    EXPECT_TRUE(isPassThrough(idle.biquads[0][0]));
    EXPECT_EQ(idle.correctionSectionCount, 0u);
}

TEST(EqEngine, BankResetClearsOnlyStates)
{
    morvel::EqEngine engine;
    designBank(engine, 48000.0, { makeFilter(morvel::EqFilterType::peaking, 500.0, 6.0, 1.0) }, 4);
    auto& bank = engine.banks[0];
    // Taken as a copy before the states change, so that it can serve as the reference after the
    // reset.
    const auto before = bank.biquads;
    // Dirties the states in each slot, including those without a filter, so a reset limited to the
    // slots in use would be noticed.
    for (auto& section : bank.biquads)
        for (auto& biquad : section)
            biquad.z1 = biquad.z2 = 0.25f;
    bank.reset();
    for (std::size_t k = 0; k < bank.biquads.size(); ++k)
        for (std::size_t c = 0; c < 2; ++c)
        {
            EXPECT_EQ(bank.biquads[k][c].z1, 0.0f);
            EXPECT_EQ(bank.biquads[k][c].z2, 0.0f);
            EXPECT_TRUE(sameCoefficients(bank.biquads[k][c], before[k][c]));
        }
    // Preset 4 has seven sections; the count must survive, or the curve would be lost on a reset.
    EXPECT_EQ(bank.correctionSectionCount, 7u);
}

TEST(CorrectionProfiles, QFollowsTheSamplingPeriod)
{
    const auto& section = morvel::correctionProfiles[0].sections[0];
    // At 44100 and 48000 Hz the result must equal the stored value exactly, without interpolation
    // error. Further down, NaN gives the same Q as 22050 Hz.
    EXPECT_EQ(morvel::correctionQForRate(section, 44100.0), 1.58533);
    EXPECT_EQ(morvel::correctionQForRate(section, 48000.0), 1.58856);
    EXPECT_EQ(morvel::correctionQForRate(section, 22050.0), 1.56698);
    EXPECT_EQ(morvel::correctionQForRate(section, 384000.0), 1.6052);
    EXPECT_EQ(morvel::correctionQForRate(section, std::numeric_limits<double>::quiet_NaN()), 1.56698);
    // Interpolation is linear in the period 1 / rate, not in the rate. For 64000 Hz between 48000
    // and 88200 Hz that gives t = 0.5485, whereas linear in the rate would give 0.398 and a Q
    // outside the tolerance below.
    const double t = (1.0 / 64000 - 1.0 / 48000) / (1.0 / 88200 - 1.0 / 48000);
    EXPECT_NEAR(t, 0.548507, 1e-6);
    EXPECT_NEAR(morvel::correctionQForRate(section, 64000.0), 1.59539, 1e-5);
}

TEST(CorrectionProfiles, CountsAndTiltGain)
{
    const std::int64_t counts[] = { 4, 6, 7, 7 };
    for (std::size_t p = 0; p < 4; ++p)
        EXPECT_EQ(morvel::correctionProfiles[p].count, counts[p]);

    morvel::EqEngine engine;
    // The user filter has 0 dB gain and is therefore flat, which leaves the curve as the only
    // thing that shapes the level.
    designBank(engine, 48000.0, { makeFilter(morvel::EqFilterType::peaking, 500.0, 0.0, 1.0) }, 1);
    const auto& bank = engine.banks[0];
    ASSERT_EQ(bank.correctionSectionCount, 4u);
    EXPECT_NEAR(bank.correctionGain, std::pow(10.0, 1.575001 / 20.0), 1e-5);

    // The tilt's shelf: -3.15 dB at 1000 Hz, so about half of it at the corner.
    const auto tilt = eqref::fromBiquad(bank.biquads[35][0]);
    // Measures the shelf alone. The broadband gain is held apart in correctionGain, so the low end
    // reads 0 dB and not +1.575 dB.
    EXPECT_NEAR(eqref::toDb(std::abs(eqref::response(tilt, 20.0, 48000.0))), 0.0, 0.02);
    EXPECT_NEAR(eqref::toDb(std::abs(eqref::response(tilt, 999.9999, 48000.0))), -1.575, 0.02);
    EXPECT_NEAR(eqref::toDb(std::abs(eqref::response(tilt, 20000.0, 48000.0))), -3.15, 0.05);

    // Without a curve: no sections and no broadband gain.
    designBank(engine, 48000.0, { makeFilter(morvel::EqFilterType::peaking, 500.0, 0.0, 1.0) }, 0);
    // The engine is reused, so this also proves that the four sections and the gain of the
    // previous design are cleared.
    EXPECT_EQ(engine.banks[0].correctionSectionCount, 0u);
    EXPECT_EQ(engine.banks[0].correctionGain, 1.0f);
}

TEST(CorrectionProfiles, CurveShapes)
{
    // Curve levels in dB at 48 kHz, to 0.1 dB, and the double-precision design
    // of the same profile table.
    const double probes[] = { 30.0, 100.0, 1000.0, 1800.0, 3600.0, 6000.0, 10000.0, 16000.0 };
    // One row per preset, starting with preset 1, and one column per probe frequency.
    const double shapes[4][8] = {
        { 1.6, 1.6, 0.3, 0.8, -4.6, -6.0, -2.3, -1.7 },
        { 4.4, 1.3, 1.0, 2.4, -1.9, -3.1, -0.4, -0.5 },
        { 1.5, -1.6, -0.5, 1.2, -3.2, -5.8, 1.2, 2.0 },
        { 0.7, 0.1, 0.9, 1.5, -1.1, 0.8, 1.9, 2.8 },
    };

    for (int preset = 1; preset <= 4; ++preset)
    {
        SCOPED_TRACE(preset);
        morvel::EqEngine engine;
        designBank(engine, 48000.0, { makeFilter(morvel::EqFilterType::peaking, 1000.0, 0.0, 1.0) }, preset);
        double gain = 1.0;
        // Column 2 holds the Q values for 48000 Hz. The call also overwrites gain with the curve's
        // broadband factor.
        const auto reference = referenceProfile(preset, 48000.0, 2, gain);
        for (std::size_t i = 0; i < std::size(probes); ++i)
        {
            const double actual = eqref::bankDb(engine.banks[0], probes[i], 48000.0);
            // Catches errors in the engine's calculation, but not a changed profile table, because
            // both sides read the same one.
            EXPECT_NEAR(actual, eqref::cascadeDb(reference, gain, probes[i], 48000.0), 0.02) << probes[i] << " Hz";
            // Covers the table with fixed numbers. They are rounded to 0.1 dB and may be off by
            // 0.05 dB, which leaves 0.01 dB of the tolerance for the engine.
            EXPECT_NEAR(actual, shapes[preset - 1][i], 0.06) << probes[i] << " Hz";
        }
    }
}
