/*
 * Tests a high cut on a stereo wet bus that fades in as the influence frequency drops.
 * setInfluenceFrequency sets targets, a blend and a filter coefficient, and processWetBus moves
 * the current values towards them as audio passes. prepare has to come first, as it takes the rate
 * and the block limit and applies the frequency already held. The tests read the controller's
 * fields directly, among them bypassed and primed, to see whether the filter is idle or has been
 * started.
 */
#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"
#include "engine/room/UnifiedRoomController.h"

#include <cmath>
#include <complex>
#include <limits>

using hlv::UnifiedRoomController;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Coefficient of a one-pole low-pass; 1000 Hz at 48000 gives 1 - exp(-0.1309), about 0.123.
float coefficientAt(double hz, double rate) { return (float) (1.0 - std::exp(-2.0 * pi * hz / rate)); }

void fill(juce::AudioBuffer<float>& bus, float left, float right)
{
    for (int i = 0; i < bus.getNumSamples(); ++i)
    {
        bus.setSample(0, i, left);
        bus.setSample(1, i, right);
    }
}
} // namespace

TEST(UnifiedRoomController, BlendAndCornerFollowTheInfluenceFrequency)
{
    struct Row
    {
        double rate;
        float influence;
        float corner;
        float blend;
    };
    // The blend rises from 0 at the top frequency to 1 at 2000 Hz below it. At 44100 Hz the top is
    // 19845, which is 0.45 of the rate, so 18845 gives 1000 / 2000 = 0.5; at 96000 Hz it stays
    // 20000 and 19500 gives 0.25. The 5 Hz row is raised to 20.
    const Row rows[] = {
        { 48000.0, 20000.0f, 20000.0f, 0.0f }, { 48000.0, 19000.0f, 19000.0f, 0.5f },
        { 48000.0, 18000.0f, 18000.0f, 1.0f }, { 48000.0, 1000.0f, 1000.0f, 1.0f },
        { 48000.0, 5.0f, 20.0f, 1.0f },        { 44100.0, 20000.0f, 19845.0f, 0.0f },
        { 44100.0, 18845.0f, 18845.0f, 0.5f }, { 96000.0, 19500.0f, 19500.0f, 0.25f },
    };
    for (const auto& row : rows)
    {
        UnifiedRoomController controller;
        controller.prepare(row.rate, 256);
        controller.setInfluenceFrequency(row.influence);
        EXPECT_EQ(controller.influenceFrequencyHz, std::clamp(row.influence, 20.0f, 20000.0f));
        EXPECT_NEAR(controller.highCutBlend.load(), row.blend, 1e-6f) << row.rate << " Hz, " << row.influence;
        EXPECT_NEAR(controller.highCutCoefficient.load(), coefficientAt(row.corner, row.rate), 1e-6f)
            << row.rate << " Hz, " << row.influence;
    }
}

TEST(UnifiedRoomController, InfluenceUpdatesNeedAMoveAndAFiniteValue)
{
    UnifiedRoomController controller;
    controller.prepare(48000.0, 256);
    EXPECT_EQ(controller.lastInfluenceFrequencyHz, 20000.0f) << "the constructed frequency applies at prepare";

    controller.setInfluenceFrequency(19000.0f);
    // Floats near 19000 are about 0.002 apart, so this is a different value, and the unchanged
    // result below shows that such a small move is ignored.
    controller.setInfluenceFrequency(19000.005f);
    EXPECT_EQ(controller.lastInfluenceFrequencyHz, 19000.0f);
    // Infinity clamped like a large number would give 20000 and blend 0, so the blend of 0.5 shows
    // that it was dropped.
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        controller.setInfluenceFrequency(bad);
        EXPECT_EQ(controller.lastInfluenceFrequencyHz, 19000.0f);
        EXPECT_NEAR(controller.highCutBlend.load(), 0.5f, 1e-6f);
    }
    controller.setInfluenceFrequency(30000.0f);
    EXPECT_EQ(controller.lastInfluenceFrequencyHz, 20000.0f);
    EXPECT_EQ(controller.highCutBlend.load(), 0.0f);
}

TEST(UnifiedRoomController, BlendZeroPassesTheBusBitExactly)
{
    UnifiedRoomController controller;
    controller.prepare(48000.0, 128);
    EXPECT_TRUE(controller.bypassed);

    juce::AudioBuffer<float> bus(2, 128), copy(2, 128);
    for (int i = 0; i < 128; ++i)
    {
        bus.setSample(0, i, std::sin(0.1f * (float) i) * 0.3f + 1e-7f * (float) i);
        bus.setSample(1, i, std::cos(0.7f * (float) i) * 0.6f);
    }
    copy.makeCopyOf(bus);
    controller.processWetBus(bus, 128);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(bus.getSample(ch, i), copy.getSample(ch, i));
    EXPECT_TRUE(controller.bypassed);
}

TEST(UnifiedRoomController, StartsFromTheSignalWithoutATransient)
{
    UnifiedRoomController controller;
    // Set before prepare so that processing starts at blend 1; set afterwards, the blend would
    // glide up from 0.
    controller.influenceFrequencyHz = 1000.0f;
    controller.prepare(48000.0, 256);
    juce::AudioBuffer<float> bus(2, 256);

    // Blend 1 from the start and the blend rising from 0 mid-stream: DC stays DC exactly.
    for (int block = 0; block < 4; ++block)
    {
        fill(bus, 0.3f, -0.7f);
        // A filter starting from zero would give about 0.3 * 0.123 * 0.123 = 0.0045 as the first
        // left sample.
        controller.processWetBus(bus, 256);
        for (int i = 0; i < 256; ++i)
        {
            ASSERT_EQ(bus.getSample(0, i), 0.3f);
            ASSERT_EQ(bus.getSample(1, i), -0.7f);
        }
    }

    UnifiedRoomController rising;
    rising.prepare(48000.0, 256);
    fill(bus, 0.25f, 0.5f);
    rising.processWetBus(bus, 256);
    rising.setInfluenceFrequency(500.0f);
    for (int block = 0; block < 20; ++block)
    {
        fill(bus, 0.25f, 0.5f);
        rising.processWetBus(bus, 256);
        ASSERT_EQ(bus.getSample(0, 255), 0.25f);
        ASSERT_EQ(bus.getSample(1, 0), 0.5f);
    }
    EXPECT_FALSE(rising.bypassed);
}

TEST(UnifiedRoomController, FilterAndBlendSettleToTwoOnePoles)
{
    constexpr double rate = 48000.0;
    UnifiedRoomController controller;
    controller.prepare(rate, 480);
    controller.setInfluenceFrequency(2000.0f);

    // The blend glides with a 50 ms time constant.
    juce::AudioBuffer<float> bus(2, 480);
    bus.clear();
    // Five blocks of 480 samples are 2400 samples, or 50 ms at 48 kHz: one time constant, which
    // brings the blend to 1 - 1/e, about 0.632.
    for (int block = 0; block < 5; ++block)
    {
        bus.clear();
        controller.processWetBus(bus, 480);
    }
    EXPECT_NEAR(controller.highCutBlendCurrent, 1.0f - std::exp(-1.0f), 2e-3f);

    for (int block = 0; block < 200; ++block)
    {
        bus.clear();
        controller.processWetBus(bus, 480);
    }

    // Steady state: a sine at 6 kHz through two one-poles at 2 kHz.
    const double frequency = 6000.0;
    const double c = coefficientAt(2000.0, rate);
    // Response of one stage, c / (1 - (1 - c) / z) on the unit circle; with c about 0.23 its
    // magnitude is 0.324, and two in a row give about 0.105.
    const auto stage = c / (1.0 - (1.0 - c) * std::polar(1.0, -2.0 * pi * frequency / rate));
    const double expected = std::abs(stage * stage);
    double energy = 0.0;
    for (int block = 0; block < 20; ++block)
    {
        for (int i = 0; i < 480; ++i)
        {
            // Counting samples across blocks keeps the sine continuous. One period is 8 samples,
            // so a block holds 60 whole periods and its RMS does not depend on the phase.
            const float x = (float) std::sin(2.0 * pi * frequency * (block * 480 + i) / rate);
            bus.setSample(0, i, x);
            bus.setSample(1, i, -x);
        }
        controller.processWetBus(bus, 480);
        if (block >= 10)
            energy += (double) bus.getRMSLevel(0, 0, 480) * bus.getRMSLevel(0, 0, 480) / 10.0;
    }
    EXPECT_NEAR(std::sqrt(2.0 * energy), expected, 0.01 * expected);

    // Back to the top of the range: the filter fades out and reports bypass.
    controller.setInfluenceFrequency(20000.0f);
    for (int block = 0; block < 100 && ! controller.bypassed; ++block)
        controller.processWetBus(bus, 480);
    EXPECT_TRUE(controller.bypassed);
    EXPECT_FALSE(controller.primed);
}

TEST(UnifiedRoomController, RefusesMonoBusesAndLongSubBlocks)
{
    UnifiedRoomController controller;
    controller.influenceFrequencyHz = 100.0f;
    controller.prepare(48000.0, 64);
    juce::AudioBuffer<float> mono(1, 64), stereo(2, 128);
    mono.clear();
    mono.setSample(0, 3, 1.0f);
    controller.processWetBus(mono, 64);
    EXPECT_EQ(mono.getSample(0, 3), 1.0f);

    fill(stereo, 0.0f, 0.0f);
    stereo.setSample(0, 0, 1.0f);
    controller.processWetBus(stereo, 128);
    EXPECT_EQ(stereo.getSample(0, 0), 1.0f);
    // The second sample matters because a filter started from the signal would also give 1 for the
    // first; it would then decay slowly instead of dropping to 0.
    EXPECT_EQ(stereo.getSample(0, 1), 0.0f);
    EXPECT_FALSE(controller.primed);
}

TEST(UnifiedRoomController, ResetClearsTheFilterAndJumpsToTheTargets)
{
    UnifiedRoomController controller;
    controller.prepare(48000.0, 64);
    controller.setInfluenceFrequency(1000.0f);
    juce::AudioBuffer<float> bus(2, 64);
    fill(bus, 1.0f, 1.0f);
    controller.processWetBus(bus, 64);
    controller.reset();
    // One block of 64 samples is about 1.3 ms of a glide with a 50 ms time constant, so the blend
    // was still near 0 before reset moved it to 1.
    EXPECT_EQ(controller.highCutBlendCurrent, 1.0f);
    EXPECT_EQ(controller.highCutCoefficientCurrent, controller.highCutCoefficient.load());
    EXPECT_EQ(controller.filterState, (std::array<float, 4> {}));
    EXPECT_FALSE(controller.primed);
    EXPECT_FALSE(controller.bypassed);

    hlv::test::AllocationCounter counter;
    controller.processWetBus(bus, 64);
    EXPECT_EQ(counter.count(), 0);
}
