/*
 * Feeds constant-valued channels through processBlockBypassed and checks which output channel each
 * input lands in. A case first fixes the bus layout, then fills a buffer whose sample values name
 * their own channel, runs one bypassed block in place and reads the outputs back from the same
 * buffer. The standalone wrapper is tested with its sixteen input buses, the VST3 wrapper with its
 * single one.
 */
#include <gtest/gtest.h>
#include "ProcessorTestSupport.h"

using Set = juce::AudioChannelSet;
using W = juce::AudioProcessor::WrapperType;

namespace
{
juce::AudioProcessor::BusesLayout sixteenMono(std::initializer_list<int> enabled, const Set& out)
{
    juce::AudioProcessor::BusesLayout layout;
    // All sixteen buses go in as disabled first, so that getReference below has an element to
    // overwrite; the indices in enabled must therefore lie between 0 and 15.
    for (int i = 0; i < 16; ++i)
        layout.inputBuses.add(Set::disabled());
    for (int i : enabled)
        layout.inputBuses.getReference(i) = Set::mono();
    layout.outputBuses.add(out);
    return layout;
}

// Channel c carries the constant c + 1 for inputs, garbage elsewhere.
juce::AudioBuffer<float> markedBuffer(int channels, int inputs, int samples)
{
    juce::AudioBuffer<float> buffer(channels, samples);
    for (int c = 0; c < channels; ++c)
        buffer.clear(c, 0, samples);
    // The 99 makes a skipped output visible: a channel the bypass neither fills nor silences keeps
    // 99 instead of passing for silence.
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < samples; ++k)
            buffer.setSample(c, k, c < inputs ? float(c + 1) : 99.0f);
    return buffer;
}

void bypass(HalvoraAudioProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor.processBlockBypassed(buffer, midi);
}
} // namespace

TEST(Bypass, SixteenMonoInputsReorderIntoStemPositions)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_Standalone);
    ASSERT_EQ(processor->getBusCount(true), 16);

    // The layout has sixteen channels, so one 16-channel buffer holds input and output. The
    // positions are looked up in the set because JUCE's channel order decides them, not the bus
    // number.
    const auto out = Set::create9point1point6();
    ASSERT_TRUE(processor->setBusesLayout(sixteenMono({ 0, 1, 2 }, out)));
    auto buffer = markedBuffer(16, 3, 8);
    bypass(*processor, buffer);
    for (int o = 0; o < 16; ++o)
    {
        float expected = 0.0f;
        if (o == out.getChannelIndexForType(Set::left)) expected = 1.0f;
        if (o == out.getChannelIndexForType(Set::right)) expected = 2.0f;
        if (o == out.getChannelIndexForType(Set::centre)) expected = 3.0f;
        EXPECT_EQ(buffer.getSample(o, 7), expected) << "output " << o;
    }

    // With discrete outputs the bus number is itself the output number, so the gaps between
    // enabled buses must reappear as silent outputs.
    ASSERT_TRUE(processor->setBusesLayout(sixteenMono({ 0, 2, 5 }, Set::discreteChannels(16))));
    buffer = markedBuffer(16, 3, 8);
    bypass(*processor, buffer);
    for (int o = 0; o < 16; ++o)
    {
        // Buses 0, 2 and 5 carry input channels 0, 1 and 2 (values 1, 2, 3).
        const float expected = o == 0 ? 1.0f : o == 2 ? 2.0f : o == 5 ? 3.0f : 0.0f;
        EXPECT_EQ(buffer.getSample(o, 0), expected) << "output " << o;
    }
}

TEST(Bypass, MonoToStereoAndPlainPassThrough)
{
    auto vst3 = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    ASSERT_EQ(vst3->getBusCount(true), 1);

    ASSERT_TRUE(vst3->setBusesLayout({ { Set::mono() }, { Set::stereo() } }));
    // Channel 1 starts at 99 and must end at 1, which shows that the mono input was copied there.
    auto buffer = markedBuffer(2, 1, 16);
    bypass(*vst3, buffer);
    EXPECT_EQ(buffer.getSample(0, 5), 1.0f);
    EXPECT_EQ(buffer.getSample(1, 5), 1.0f);

    ASSERT_TRUE(vst3->setBusesLayout({ { Set::create7point1point4() }, { Set::create7point1point4() } }));
    buffer = markedBuffer(12, 12, 16);
    bypass(*vst3, buffer);
    for (int c = 0; c < 12; ++c)
        EXPECT_EQ(buffer.getSample(c, 15), float(c + 1));

    auto standalone = hlv::test::makeProcessorFor(W::wrapperType_Standalone);
    ASSERT_TRUE(standalone->setBusesLayout(sixteenMono({ 0 }, Set::stereo())));
    buffer = markedBuffer(2, 1, 4);
    bypass(*standalone, buffer);
    EXPECT_EQ(buffer.getSample(1, 3), 1.0f);

    ASSERT_TRUE(standalone->setBusesLayout(sixteenMono({ 0, 1, 2, 3 }, Set::discreteChannels(4))));
    buffer = markedBuffer(4, 4, 4);
    bypass(*standalone, buffer);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(buffer.getSample(c, 2), float(c + 1));
}

TEST(Bypass, BufferMarkedClearStaysUntouched)
{
    auto vst3 = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    ASSERT_TRUE(vst3->setBusesLayout({ { Set::mono() }, { Set::stereo() } }));
    juce::AudioBuffer<float> buffer(2, 8);
    buffer.clear();
    bypass(*vst3, buffer);
    // JUCE drops the cleared flag as soon as a write pointer is requested or a sample is set, so a
    // flag still standing means the mono-to-stereo copy was skipped.
    EXPECT_TRUE(buffer.hasBeenCleared());
}
