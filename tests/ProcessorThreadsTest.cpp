#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"

#include <atomic>
#include <cmath>
#include <thread>

using W = juce::AudioProcessor::WrapperType;

// The audio thread runs while the message thread changes the scene, the HRTF
// choice and the parameters, and the loader thread configures the renderer.
TEST(ProcessorThreads, SceneAndHrtfChangesWhileAudioRuns)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    const auto layout = juce::AudioChannelSet::create7point1point4();
    ASSERT_TRUE(processor->setBusesLayout({ { layout }, { layout } }));
    processor->prepareToPlay(48000.0, 256);

    std::atomic<bool> running { true };
    std::atomic<bool> finite { true };
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(12, 256);
        juce::MidiBuffer midi;
        juce::Random random(1);
        while (running.load())
        {
            for (int c = 0; c < 12; ++c)
                for (int k = 0; k < 256; ++k)
                    buffer.setSample(c, k, random.nextFloat() - 0.5f);
            processor->processBlock(buffer, midi);
            if (! std::isfinite(buffer.getMagnitude(0, 256)))
                finite.store(false);
        }
    });

    for (int round = 0; round < 6; ++round)
    {
        processor->selectSpeakerLayout(round % 2 == 0 ? 3 : 0);
        processor->selectBuiltInHrtf(round % 2 == 0 ? 2 : 1);
        processor->getRoutingMatrix().speakerFlags[1].store(round % 3 == 0 ? hlv::RoutingMatrix::soloFlag : 0);
        processor->parameterState.getParameter("inputGainDb")->setValueNotifyingHost(0.1f * float(round));
        processor->parameterState.getParameter("distanceDrrAmount")->setValueNotifyingHost(round % 2 == 0 ? 1.0f : 0.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    running.store(false);
    audio.join();
    EXPECT_TRUE(finite.load());
}

// The host moves "speakerLayout" while the audio thread runs: the room-model
// thread passes the change on and the message thread rebuilds the scene.
TEST(ProcessorThreads, HostLayoutChangesWhileAudioRuns)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);

    std::atomic<bool> running { true };
    std::atomic<bool> finite { true };
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        juce::Random random(2);
        while (running.load())
        {
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 256; ++k)
                    buffer.setSample(c, k, random.nextFloat() - 0.5f);
            processor->processBlock(buffer, midi);
            if (! std::isfinite(buffer.getMagnitude(0, 256)))
                finite.store(false);
        }
    });

    auto* layout = processor->parameterState.getParameter("speakerLayout");
    for (int preset : { 5, 1, 3, 0, 4 })
    {
        layout->setValueNotifyingHost(layout->convertTo0to1((float) preset));
        const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
        while (processor->getSpeakerLayout().name != hlv::speakerLayoutNames[(size_t) preset]
               && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
        EXPECT_EQ(processor->getSpeakerLayout().name, hlv::speakerLayoutNames[(size_t) preset]);
    }
    running.store(false);
    audio.join();
    EXPECT_TRUE(finite.load());
}
