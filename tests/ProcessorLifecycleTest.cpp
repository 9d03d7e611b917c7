#include <gtest/gtest.h>
#include "ProcessorTestSupport.h"

#include <dirent.h>

namespace
{
int threadCount()
{
    int count = 0;
    if (auto* dir = opendir("/proc/self/task"))
    {
        while (auto* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

bool allZero(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int k = 0; k < buffer.getNumSamples(); ++k)
            if (buffer.getSample(c, k) != 0.0f)
                return false;
    return true;
}
} // namespace

TEST(ProcessorLifecycle, ConstructDestroyCyclesLeaveNoThreads)
{
    { HalvoraAudioProcessor warmUp; }
    const int before = threadCount();
    for (int i = 0; i < 100; ++i)
    {
        HalvoraAudioProcessor processor;
        EXPECT_EQ(processor.getPreparedSampleRate(), 0.0);
    }
    EXPECT_EQ(threadCount(), before);
}

TEST(ProcessorLifecycle, FreshInstance)
{
    HalvoraAudioProcessor processor;
    EXPECT_EQ(processor.getName(), juce::String("Halvora (HLV)"));
    EXPECT_EQ(processor.getHrtfStatus(), juce::String("Waiting for audio preparation"));
    EXPECT_EQ(processor.getCurrentPresetName(), juce::String("default"));
    EXPECT_EQ(processor.getTailLengthSeconds(), 3.0);
    EXPECT_EQ(processor.getNumPrograms(), 1);
    processor.setCurrentProgram(5);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    EXPECT_TRUE(processor.getProgramName(-3).isEmpty());
    EXPECT_FALSE(processor.acceptsMidi() || processor.producesMidi() || processor.isMidiEffect());
    EXPECT_TRUE(processor.hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> first(processor.createEditor());
    std::unique_ptr<juce::AudioProcessorEditor> second(processor.createEditor());
    EXPECT_NE(first.get(), second.get());
}

TEST(ProcessorLifecycle, PreparationValuesAndSilenceWhileUnprepared)
{
    HalvoraAudioProcessor processor;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, 64);
    buffer.applyGain(0.0f);
    for (int k = 0; k < 64; ++k)
        buffer.setSample(0, k, 0.5f);
    processor.processBlock(buffer, midi);
    EXPECT_TRUE(allZero(buffer));

    processor.prepareToPlay(44100.0, 0);
    EXPECT_EQ(processor.getPreparedSampleRate(), 44100.0);
    EXPECT_EQ(processor.getPreparedBlockSize(), 1);

    processor.prepareToPlay(0.0, 512);
    EXPECT_EQ(processor.getPreparedSampleRate(), 0.0);
    EXPECT_EQ(processor.getPreparedBlockSize(), 512);

    processor.prepareToPlay(48000.0, 512);
    processor.releaseResources();
    EXPECT_EQ(processor.getPreparedSampleRate(), 0.0);
    EXPECT_EQ(processor.getPreparedBlockSize(), 0);
}
