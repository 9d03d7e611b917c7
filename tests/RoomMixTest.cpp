/*
 * Checks the arithmetic that blends the direct sound with the wet bus: the equal-power gains, the
 * ignoring of tiny target changes and the level matching of wet to direct. Mix feeds constant
 * blocks through mixDirectAndWet and keeps the energies and gains between calls, so repeated runs
 * act like continuous audio and a test can preset or read the matching state midway.
 */
#include <gtest/gtest.h>

#include "plugin/RoomMix.h"

#include <cmath>

using hlv::LinearSmoothedGain;

namespace
{
struct Mix
{
    static constexpr double rate = 48000.0;
    // 480 samples at 48 kHz last 10 ms, so 100 runs make one second.
    static constexpr int block = 480;
    LinearSmoothedGain dry { 1.0f }, wet { 1.0f };
    float dryEnergy = 0.0f, wetEnergy = 0.0f, matchGain = 1.0f, matchTarget = 1.0f;
    juce::AudioBuffer<float> direct { 2, block }, bus { 2, block };

    // One sub-block of constant signals; returns the left output.
    float run(float directValue, float wetValue)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
            {
                // Both buffers are refilled on each run because the mix is written back into
                // direct.
                direct.setSample(ch, i, directValue);
                bus.setSample(ch, i, wetValue);
            }
        hlv::mixDirectAndWet(direct, 0, block, bus, dry, wet, { dryEnergy, wetEnergy, matchGain, matchTarget }, rate);
        return direct.getSample(0, block - 1);
    }
};
} // namespace

TEST(RoomMix, EqualPowerGainsAreExactAtTheEnds)
{
    struct Row
    {
        float mix, dry, wet;
    };
    for (const auto& row : { Row { 0.0f, 1.0f, 0.0f }, Row { 1.0f, 0.0f, 1.0f }, Row { -3.0f, 1.0f, 0.0f },
                             Row { 7.0f, 0.0f, 1.0f }, Row { 0.5f, 0.70710677f, 0.70710677f },
                             Row { 0.3f, std::cos(0.3f * 1.5707964f), std::sin(0.3f * 1.5707964f) } })
    {
        const auto gains = hlv::equalPowerMixGains(row.mix);
        EXPECT_NEAR(gains.dry, row.dry, 1e-7f) << row.mix;
        EXPECT_NEAR(gains.wet, row.wet, 1e-7f) << row.mix;
    }
    // The tolerance above would let through the float cosine of pi/2, about -4.4e-8; the muted
    // side must be exactly zero.
    EXPECT_EQ(hlv::equalPowerMixGains(1.0f).dry, 0.0f);
    EXPECT_EQ(hlv::equalPowerMixGains(0.0f).wet, 0.0f);
}

TEST(RoomMix, TargetsWithinAFloatEpsilonAreIgnored)
{
    LinearSmoothedGain gain { 0.5f };
    gain.reset(100);
    hlv::setTargetUnlessClose(gain, 0.5f + 1e-8f);
    EXPECT_FALSE(gain.isSmoothing());
    hlv::setTargetUnlessClose(gain, 0.6f);
    EXPECT_TRUE(gain.isSmoothing());
    EXPECT_EQ(gain.getTargetValue(), 0.6f);
}

TEST(RoomMix, SilenceOnEitherSideFreezesTheMatching)
{
    Mix mix;
    for (int b = 0; b < 50; ++b)
        mix.run(0.1f, 0.1f);
    EXPECT_NEAR(mix.matchTarget, 1.0f, 1e-4f);
    // Equal levels would pull this back towards 1, so a value still at exactly 2 shows that no
    // update took place.
    mix.matchTarget = 2.0f;
    for (int b = 0; b < 50; ++b)
        mix.run(0.1f, 0.0f);
    EXPECT_EQ(mix.matchTarget, 2.0f);
    for (int b = 0; b < 50; ++b)
        mix.run(0.0f, 0.1f);
    EXPECT_EQ(mix.matchTarget, 2.0f);
}

TEST(RoomMix, WetIsBroughtToTheDirectLevelWithinLimits)
{
    struct Row
    {
        float direct, wet, target, seconds;
    };
    // 20 dB below the wet bus: 0.1, clamped to 0.25, reached with a 1 s time
    // constant; 20 dB above: 10, with 0.35 s.
    for (const auto& row : { Row { 0.01f, 0.1f, 0.25f, 1.0f }, Row { 1.0f, 0.1f, 10.0f, 0.35f } })
    {
        Mix mix;
        // Let the energy followers settle with the output muted.
        mix.wet.setCurrentAndTargetValue(0.0f);
        for (int b = 0; b < 1000; ++b)
            mix.run(row.direct, row.wet);
        mix.matchGain = 1.0f;
        mix.wet.setCurrentAndTargetValue(1.0f);
        mix.dry.setCurrentAndTargetValue(0.0f);
        ASSERT_NEAR(mix.matchTarget, row.target, 1e-3f * row.target);

        // Gives 100 and 35 blocks; the rounding matters because 0.35f lies just under 0.35 and a
        // plain cast would give 34.
        const int blocks = (int) std::lround(row.seconds * Mix::rate / Mix::block);
        for (int b = 0; b < blocks; ++b)
            mix.run(row.direct, row.wet);
        // After one time constant 1/e of the distance from 1 remains: 0.25 + 0.75 * 0.368 = 0.526,
        // and 10 - 9 * 0.368 = 6.69.
        const float expected = row.target + (1.0f - row.target) * std::exp(-1.0f);
        EXPECT_NEAR(mix.matchGain, expected, 0.01f * std::abs(1.0f - row.target));
        EXPECT_NEAR(mix.direct.getSample(0, Mix::block - 1), row.wet * mix.matchGain, 1e-5f);
    }
}
