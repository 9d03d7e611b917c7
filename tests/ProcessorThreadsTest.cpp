#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "StateTestSupport.h"

#include "ui/RoutingMatrixComponent.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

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

// A host saves on a worker thread right after each change of "speakerLayout",
// while the message thread follows the change and refreshes the editor's
// scene and routing views: the save leaves the live scene alone, and each
// save holds the whole scene of the value it saves.
TEST(ProcessorThreads, SavesRightAfterHostLayoutChangesWhileTheEditorRefreshes)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);

    // The audio thread notices the host's value, so the message thread follows it.
    std::atomic<bool> running { true };
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        while (running.load())
        {
            buffer.clear();
            processor->processBlock(buffer, midi);
        }
    });

    // What the editor reads on the message thread: the layout copied for the
    // room-mode graph, the coordinates view's rows and the routing grid.
    juce::String seen;
    const auto refreshEditorViews = [&] {
        const auto copy = processor->getSpeakerLayout();
        const auto& live = processor->getSpeakerLayout();
        for (const auto& speaker : live.speakers)
            seen = juce::String(speaker.label) + juce::String(speaker.position.x);
        const auto& matrix = processor->getRoutingMatrix();
        for (int row = 0; row < matrix.speakerCount.load(); ++row)
            seen = hlv::RoutingMatrixComponent::rowLabel(live, row);
        seen += juce::String((int) copy.speakers.size());
    };

    auto* layout = processor->parameterState.getParameter("speakerLayout");
    for (int preset : { 5, 1, 3, 0, 4, 2 })
    {
        SCOPED_TRACE(preset);
        const int speakers = (int) hlv::createSpeakerLayoutPreset(preset, {}).speakers.size();
        layout->setValueNotifyingHost(layout->convertTo0to1((float) preset));

        std::vector<juce::MemoryBlock> saves;
        std::atomic<bool> saved { false };
        std::thread saver([&] {
            for (int k = 0; k < 8; ++k)
                saves.push_back(hlv::test::saveState(*processor));
            saved.store(true);
        });
        while (! saved.load())
        {
            refreshEditorViews();
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        }
        saver.join();

        for (const auto& save : saves)
        {
            const auto tree = hlv::test::blobTree(save);
            const auto routing = tree.getChildWithName("ROUTING_MATRIX");
            EXPECT_EQ(tree.getChildWithName("SPEAKER_POSITIONS").getNumChildren(), speakers);
            EXPECT_EQ((int) routing["speakers"], speakers);
            EXPECT_EQ(routing.getNumChildren(), std::min(2, speakers)); // one to one, nothing soloed or muted
        }

        const auto deadline = juce::Time::getMillisecondCounter() + 60000;
        while (processor->getSpeakerLayout().name != hlv::speakerLayoutNames[(size_t) preset]
               && juce::Time::getMillisecondCounter() < deadline)
        {
            refreshEditorViews();
            juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
        }
        EXPECT_EQ(processor->getSpeakerLayout().name, hlv::speakerLayoutNames[(size_t) preset]);
    }
    running.store(false);
    audio.join();
    EXPECT_FALSE(seen.isEmpty());
}
