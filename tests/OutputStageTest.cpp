/*
 * Checks on plain buffers that the output stage scales the two chosen channels, silences the rest
 * of the bus, leaves channels beyond the bus alone and reports peaks. Stage holds the equaliser
 * and the two meters that a call works on. A test fills a buffer, runs it through Stage in place,
 * then compares samples and meters with values worked out by hand.
 */
#include <gtest/gtest.h>

#include "plugin/OutputStage.h"

#include <atomic>
#include <cmath>

namespace
{
struct Stage
{
    hlv::HeadphoneEq eq;
    // A peak cannot be negative, so -1 shows up a meter that was never written, even where the
    // expected peak is 0.
    std::atomic<float> peakLeft { -1.0f };
    std::atomic<float> peakRight { -1.0f };

    Stage() { eq.prepare(48000.0); }

    void run(juce::AudioBuffer<float>& buffer, int busChannels, int left, int right, float gain)
    {
        hlv::OutputStage::process(eq, buffer, busChannels, left, right, gain, { peakLeft, peakRight });
    }
};

void fill(juce::AudioBuffer<float>& buffer, float base)
{
    // Gives each channel its own level (0.40, 0.41, 0.42 and so on), so swapped channels show. Odd
    // samples are negative and half as large, which leaves the even ones to set the peak.
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int t = 0; t < buffer.getNumSamples(); ++t)
            buffer.setSample(c, t, (base + 0.01f * static_cast<float>(c)) * (t % 2 == 0 ? 1.0f : -0.5f));
}
} // namespace

TEST(OutputStage, GainSilencingAndMeters)
{
    struct Case
    {
        const char* name;
        int busChannels;
        int left, right;
        float gain;
    };
    const Case cases[] = {
        { "stereo, unity", 2, 0, 1, 1.0f },
        { "stereo, -6 dB", 2, 0, 1, 0.5f },
        { "5.1, L R first", 6, 0, 1, 0.5f },
        { "binaural pair in the middle of the bus", 6, 2, 4, 2.0f },
        { "output gain off", 2, 0, 1, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Stage stage;
        // Two more channels than the bus: the host buffer may carry other buses.
        juce::AudioBuffer<float> buffer(c.busChannels + 2, 64);
        fill(buffer, 0.4f);
        juce::AudioBuffer<float> original(buffer);

        stage.run(buffer, c.busChannels, c.left, c.right, c.gain);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int t = 0; t < 64; ++t)
            {
                // In the row with 6 bus channels and the pair 2 and 4, channels 0, 1, 3 and 5 must
                // be silent, while 6 and 7 keep their input.
                float expected = 0.0f;
                if (ch == c.left || ch == c.right)
                    expected = original.getSample(ch, t) * c.gain;
                else if (ch >= c.busChannels)
                    expected = original.getSample(ch, t);
                // Compared exactly: the equaliser in its initial state must not alter even the
                // last bit.
                ASSERT_EQ(buffer.getSample(ch, t), expected) << "channel " << ch << " sample " << t;
            }
        // For left channel 2 at gain 2 this is (0.4 + 0.02) x 2 = 0.84.
        EXPECT_FLOAT_EQ(stage.peakLeft.load(), (0.4f + 0.01f * static_cast<float>(c.left)) * c.gain);
        EXPECT_FLOAT_EQ(stage.peakRight.load(), (0.4f + 0.01f * static_cast<float>(c.right)) * c.gain);
    }
}

TEST(OutputStage, EqualisesOnlyTheBinauralPair)
{
    Stage stage;
    morvel::EqConfig config;
    config.preampDb = -6.0;
    config.filterCount = 1;
    {
        const juce::ScopedLock lock(stage.eq.lock);
        stage.eq.custom = true;
        stage.eq.setConfiguration(config, stage.eq.curvePreset);
    }

    juce::AudioBuffer<float> buffer(2, 2048);
    for (int block = 0; block < 4; ++block)
    {
        // Refilled for each block because the stage writes its result over the input.
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 1.0f, 2048);
        stage.run(buffer, 2, 0, 1, 0.5f);
    }
    // -6 dB is a factor of 10^(-6/20) = 10^-0.3, about 0.501, and the gain of 0.5 makes it about
    // 0.251. Checking the first sample as well as the last shows that the level is steady through
    // the whole fourth block.
    const float expected = std::pow(10.0f, -0.3f) * 0.5f;
    EXPECT_FLOAT_EQ(buffer.getSample(0, 2047), expected);
    EXPECT_FLOAT_EQ(buffer.getSample(1, 0), expected);
    EXPECT_FLOAT_EQ(stage.peakLeft.load(), expected);
}

TEST(OutputStage, EmptyBlockTakesTheSpecificationAndZeroesMeters)
{
    Stage stage;
    stage.eq.setConfiguration(morvel::EqConfig { -3.0, {}, 1, "a.txt" }, morvel::CurvePreset::inEar5128);
    // With no samples, the stage must still pick up the pending configuration and overwrite the -1
    // in both meters with 0.
    juce::AudioBuffer<float> buffer(2, 0);
    stage.run(buffer, 2, 0, 1, 1.0f);
    EXPECT_EQ(stage.eq.takenChangeCount, 1u);
    EXPECT_EQ(stage.eq.engine.nextBank, 1);
    EXPECT_EQ(stage.peakLeft.load(), 0.0f);
    EXPECT_EQ(stage.peakRight.load(), 0.0f);
}
