/*
 * Checks the design side of the equaliser: band gains are turned into biquad sections, and a
 * target curve is fitted back to band gains. JUCE's own filter code serves as the independent
 * measure, so a mistake shared by make and magnitudeDb cannot hide itself. The air absorption
 * tests first check the target curve alone and then pass it through fit and make, the same path a
 * real correction takes.
 */
#include <gtest/gtest.h>

#include "engine/room/AirAbsorption.h"
#include "engine/room/ResponseEq.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <limits>
#include <random>

using hlv::ResponseEq;

namespace
{
// Magnitude measured with the framework's own biquad code, not ours.
double measuredDb(const ResponseEq::Design& design, double sampleRate, double frequency)
{
    // The sections run in series, so their gains multiply and their decibels add.
    double sum = 0.0;
    for (const auto& s : design)
    {
        // A section holds b0, b1, b2, a1, a2 and is already normalised, so the a0 that JUCE
        // expects between them is given as 1.
        const juce::dsp::IIR::Coefficients<double> c(s[0], s[1], s[2], 1.0, s[3], s[4]);
        sum += 20.0 * std::log10(c.getMagnitudeForFrequency(frequency, sampleRate));
    }
    return sum;
}

ResponseEq::Gains randomGainsWithin12Db(std::mt19937& rng, double sampleRate)
{
    std::uniform_real_distribution<double> dist(-12.0, 12.0);
    ResponseEq::Gains gains;
    for (auto& g : gains)
        g = dist(rng);

    // Overlapping bands add up: shrink until the whole curve stays within +-12 dB.
    for (;;)
    {
        const auto design = ResponseEq::make(sampleRate, gains);
        double peak = 0.0;
        // Steps of 2 % sample the curve finely enough to find peaks between band centres, and stop
        // just below Nyquist.
        for (double f = 20.0; f < 0.49 * sampleRate; f *= 1.02)
            peak = std::max(peak, std::abs(measuredDb(design, sampleRate, f)));
        if (peak <= 12.0)
            return gains;
        // Scaling all gains together roughly keeps the curve's shape. The loop ends because the
        // curve flattens as the gains shrink towards 0.
        for (auto& g : gains)
            g *= 0.9;
    }
}
} // namespace

TEST(ResponseEq, ZeroGainsMakeTheExactIdentity)
{
    for (double rate : { 32000.0, 44100.0, 48000.0, 96000.0 })
    {
        const auto design = ResponseEq::make(rate, {});
        for (const auto& section : design)
        {
            // With b0 at 1 and the other coefficients equal in pairs, numerator and denominator
            // cancel exactly, which gives the 0.0 dB checked below without any tolerance.
            EXPECT_EQ(section[0], 1.0) << rate;
            EXPECT_EQ(section[1], section[3]) << rate;
            EXPECT_EQ(section[2], section[4]) << rate;
        }
        EXPECT_EQ(ResponseEq::magnitudeDb(design, rate, 1000.0), 0.0);
    }
}

TEST(ResponseEq, FlatTargetFitsToZeroGains)
{
    ResponseEq::Gains gains;
    // Starts away from the answer, so a fit that returned true without writing its result would
    // fail.
    gains.fill(3.0);
    ASSERT_TRUE(ResponseEq::fit(48000.0, [](double) { return 0.0; }, gains));
    for (double g : gains)
        EXPECT_EQ(g, 0.0);
}

TEST(ResponseEq, FitReproducesRandomTargetsAtBandCentres)
{
    std::mt19937 rng(20240611);
    for (double rate : { 44100.0, 48000.0 })
    {
        for (int trial = 0; trial < 6; ++trial)
        {
            // The target is the curve of a real design, so a set of gains that meets it is known
            // to exist and any miss comes from the fit.
            const auto wanted = ResponseEq::make(rate, randomGainsWithin12Db(rng, rate));
            const auto target = [&](double f) { return measuredDb(wanted, rate, f); };

            ResponseEq::Gains gains;
            ASSERT_TRUE(ResponseEq::fit(rate, target, gains)) << rate << " trial " << trial;

            const auto fitted = ResponseEq::make(rate, gains);
            for (double centre : ResponseEq::frequencies)
                EXPECT_NEAR(measuredDb(fitted, rate, centre), target(centre), 0.05)
                    << rate << " Hz, trial " << trial << ", band " << centre;
        }
    }
}

TEST(ResponseEq, FitIgnoresIncomingGains)
{
    const auto target = [](double f) { return f > 3000.0 ? -3.0 : 2.0; };
    ResponseEq::Gains fromZero {}, fromJunk;
    // Both starts must end in exactly equal gains, so the gains argument is output only and no
    // earlier correction can leak into a new one.
    fromJunk.fill(40.0);
    ASSERT_TRUE(ResponseEq::fit(48000.0, target, fromZero));
    ASSERT_TRUE(ResponseEq::fit(48000.0, target, fromJunk));
    EXPECT_EQ(fromZero, fromJunk);
}

TEST(ResponseEq, NonFiniteTargetFailsAndLeavesGainsAlone)
{
    for (double bad : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        ResponseEq::Gains gains;
        gains.fill(7.0);
        // Only the top of the range is bad, so most target values are fine. The gains must still
        // be untouched on failure, not half written.
        const auto target = [bad](double f) { return f > 20000.0 ? bad : 0.0; };
        EXPECT_FALSE(ResponseEq::fit(48000.0, target, gains));
        for (double g : gains)
            EXPECT_EQ(g, 7.0);
    }
}

TEST(ResponseEq, TopBandsStayBelowNyquistAtLowRates)
{
    // At 32 kHz the last three bands move to 0.479, 0.482 and 0.485 of the rate. They stay under
    // the 16 kHz Nyquist limit and still rise in order.
    EXPECT_DOUBLE_EQ(ResponseEq::designFrequency(32000.0, 13), 15328.0);
    EXPECT_DOUBLE_EQ(ResponseEq::designFrequency(32000.0, 14), 15424.0);
    EXPECT_DOUBLE_EQ(ResponseEq::designFrequency(32000.0, 15), 15520.0);
    for (double rate : { 44100.0, 48000.0 })
        for (int band = 0; band < ResponseEq::numBands; ++band)
            EXPECT_EQ(ResponseEq::designFrequency(rate, band), ResponseEq::frequencies[(size_t) band]) << rate;
}

TEST(ResponseEq, MagnitudeAgreesWithIndependentMeasure)
{
    std::mt19937 rng(7);
    const auto design = ResponseEq::make(48000.0, randomGainsWithin12Db(rng, 48000.0));
    for (double f : { 30.0, 100.0, 1000.0, 9000.0, 20000.0 })
        EXPECT_NEAR(ResponseEq::magnitudeDb(design, 48000.0, f), measuredDb(design, 48000.0, f), 1e-9);
}

TEST(AirAbsorption, TargetFollowsTheTable)
{
    // 5 m away is 4 m beyond the 1 m reference.
    EXPECT_NEAR(hlv::air::absorptionTargetDb(4.0f, 10000.0), -4.0 * 0.1588, 1e-12);
    EXPECT_NEAR(hlv::air::absorptionTargetDb(1.0f, 1000.0), -0.004664732, 1e-12);
    EXPECT_NEAR(hlv::air::absorptionTargetDb(1.0f, 30.0), -0.000122451, 1e-15);
    EXPECT_NEAR(hlv::air::absorptionTargetDb(1.0f, 30000.0), -0.7, 1e-12);

    // Halfway between 8 and 10 kHz on a log axis is the geometric mean.
    EXPECT_NEAR(hlv::air::decibelsPerMetreAt(std::sqrt(8000.0 * 10000.0)), std::sqrt(0.1052 * 0.1588), 1e-12);

    // A negative or infinite distance, or a NaN frequency, gives exactly 0 dB. Fit rejects
    // non-finite targets, so such a value would otherwise make it fail.
    EXPECT_EQ(hlv::air::absorptionTargetDb(-2.0f, 10000.0), 0.0);
    EXPECT_EQ(hlv::air::absorptionTargetDb(std::numeric_limits<float>::infinity(), 10000.0), 0.0);
    EXPECT_EQ(hlv::air::absorptionTargetDb(4.0f, std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(AirAbsorption, FittedCorrectionMatchesTheWorkedValue)
{
    ResponseEq::Gains gains;
    // The first argument is the distance beyond the reference, so 4 m at 0.1588 dB per metre gives
    // the -0.6352 dB expected at 10 kHz.
    ASSERT_TRUE(ResponseEq::fit(48000.0, [](double f) { return hlv::air::absorptionTargetDb(4.0f, f); }, gains));
    const auto design = ResponseEq::make(48000.0, gains);
    EXPECT_NEAR(measuredDb(design, 48000.0, 10000.0), -0.6352, 0.05);
}
