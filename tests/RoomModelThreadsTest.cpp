#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"

#include <atomic>
#include <cmath>
#include <thread>

using W = juce::AudioProcessor::WrapperType;
using namespace hlv::test;

namespace
{
void setParameter(HalvoraAudioProcessor& processor, const char* id, float rawValue)
{
    auto* parameter = processor.parameterState.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(rawValue));
}

// Waits until `done` holds (the bound only catches a hang).
bool eventually(const std::function<bool()>& done)
{
    const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
    while (! done() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep(1);
    return done();
}

// Two stored corrections: the calibration state then has enough children
// that a preparation alone asks for no new run.
void storeTwoCorrections(RoomSideTestAccess& access)
{
    hlv::ResponseEq::Gains gains {};
    gains.fill(1.0);
    access.calibration().storeCorrection(0, gains);
    access.calibration().storeCorrection(1, gains);
    ASSERT_GE(access.calibration().createState().getNumChildren(), 2);
}
} // namespace

// Unprepared, the thread goes round without touching the calibration or the
// modal bank, and a request made meanwhile stays pending.
TEST(RoomModelThreads, UnpreparedNothingIsScheduled)
{
    HalvoraAudioProcessor processor;
    RoomSideTestAccess access(processor);
    processor.selectSpeakerLayout(3);
    processor.setSpeakerPosition(0, { 1.0f, 2.0f, 1.5f });
    setParameter(processor, "roomWidthMetres", 7.0f);
    processor.updateSceneForRoomDimensions();
    ASSERT_TRUE(access.calibrationRequested().load());

    ASSERT_TRUE(access.waitForLoops(3));
    EXPECT_EQ(access.schedulings(), 0u);
    EXPECT_EQ(access.passes(), 0u);
    EXPECT_EQ(access.calibration().getRequestedGeneration(), 0u);
    EXPECT_EQ(processor.getModalResonatorBank().modeCount, 0);
    EXPECT_TRUE(access.calibrationRequested().load());
}

// All requests made before the preparation give one calibration, of the
// prepared scene.
TEST(RoomModelThreads, RequestsBeforePreparationGiveOneCalibration)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    RoomSideTestAccess access(*processor);
    processor->selectSpeakerLayout(1);
    processor->selectSpeakerLayout(2);
    processor->setSpeakerPosition(1, { 2.0f, 3.0f, 1.0f });
    setParameter(*processor, "distanceDrrAmount", 40.0f);
    setParameter(*processor, "reverbHighCutHz", 9000.0f);

    processor->prepareToPlay(44100.0, 256);
    ASSERT_TRUE(eventually([&] { return access.schedulings() >= 1; }));
    ASSERT_TRUE(access.waitForLoops(3));
    EXPECT_EQ(access.schedulings(), 1u);
    EXPECT_FALSE(access.calibrationRequested().load());

    const auto scene = access.calibration().getPendingScene();
    EXPECT_EQ(scene.sampleRate, 44100.0);
    EXPECT_EQ(scene.layout.name, "7.1");
    ASSERT_EQ(scene.layout.speakers.size(), 8u);
    EXPECT_FLOAT_EQ(scene.layout.speakers[1].position.x, 2.0f);
    EXPECT_FLOAT_EQ(scene.distance, 0.4f);
    EXPECT_FLOAT_EQ(scene.highCut, 9000.0f);
    EXPECT_FLOAT_EQ(scene.room.maximum.x, 2.65f);
    EXPECT_EQ(scene.preset.name, processor->getEffectiveRoomPreset().name);
    EXPECT_GE(access.calibration().getRequestedGeneration(), 1u);
    // The recomputation ran for the prepared rate.
    EXPECT_GE(access.passes(), 1u);
    EXPECT_GT(processor->getModalResonatorBank().modeCount, 0);
}

// A room-model change that arrives during a pass gets its own pass at once.
TEST(RoomModelThreads, ChangeDuringAPassGivesASecondPassWithoutWaiting)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    RoomSideTestAccess access(*processor);
    std::atomic<int> calls { 0 };
    std::atomic<uint64_t> waitsAtFirst { 0 }, waitsAtSecond { 0 };
    access.duringRoomModelPass() = [&] {
        const int call = ++calls;
        if (call == 1)
        {
            waitsAtFirst = access.waits();
            access.roomModelGeneration().fetch_add(1); // no wake-up: only the loop can see it
        }
        else if (call == 2)
            waitsAtSecond = access.waits();
    };
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }));
    EXPECT_EQ(waitsAtSecond.load(), waitsAtFirst.load());
    processor->releaseResources();
    ASSERT_TRUE(access.waitForLoops(2));
    access.duringRoomModelPass() = nullptr;
}

// Laying out the scene for the HRTF side leaves a pending request alone.
TEST(RoomCalibrationRequests, LayoutUpdateKeepsAPendingRequest)
{
    HalvoraAudioProcessor processor;
    RoomSideTestAccess access(processor);
    access.calibrationRequested().store(true);
    processor.updatePendingHrtfLayout();
    EXPECT_TRUE(access.calibrationRequested().load());
}

// A request pending at a preparation, with corrections stored, is still
// scheduled afterwards.
TEST(RoomCalibrationRequests, RequestPendingAtAPreparationIsScheduled)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    RoomSideTestAccess access(*processor);
    storeTwoCorrections(access);
    processor->selectSpeakerLayout(1); // a layout change asks for a new run
    ASSERT_TRUE(access.calibrationRequested().load());
    processor->prepareToPlay(48000.0, 256);
    EXPECT_TRUE(eventually([&] { return access.schedulings() >= 1; }));
}

// A preparation that cancels a calibration in progress asks for it again,
// even when corrections are stored.
TEST(RoomCalibrationRequests, PreparationRequestsAgainWhenItCancelsARun)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    RoomSideTestAccess access(*processor);
    storeTwoCorrections(access);
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(eventually([&] { return access.schedulings() >= 1; }));
    ASSERT_TRUE(access.waitForLoops(2));
    ASSERT_FALSE(access.calibrationRequested().load());

    // A run in progress: holding the calibration's lock keeps its result
    // (and status) from landing before the preparation has looked. The
    // room-model thread takes that lock only after preparationLock and only
    // with a request pending, which the preparation makes on its way out.
    const auto scheduled = access.schedulings();
    {
        const juce::ScopedLock running(access.calibration().calibrationLock);
        access.calibration().schedule(access.calibration().getPendingScene());
        processor->prepareToPlay(48000.0, 512);
    }
    EXPECT_TRUE(eventually([&] { return access.schedulings() > scheduled; }));
}

// Moving a loudspeaker asks for a new calibration and wakes the thread.
TEST(RoomCalibrationRequests, SpeakerMoveSchedulesACalibration)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    RoomSideTestAccess access(*processor);
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(eventually([&] { return access.schedulings() >= 1; }));
    ASSERT_TRUE(access.waitForLoops(2));
    const auto scheduled = access.schedulings();

    processor->setSpeakerPosition(0, { -2.0f, 2.5f, 1.2f });
    ASSERT_TRUE(eventually([&] { return access.schedulings() > scheduled; }));
    const auto scene = access.calibration().getPendingScene();
    EXPECT_FLOAT_EQ(scene.layout.speakers[0].position.x, -2.0f);
    EXPECT_FLOAT_EQ(scene.layout.speakers[0].position.y, 2.5f);
}

// Room changes from the host, head poses, scene edits on the message thread
// and re-preparations, all at once.
TEST(RoomModelThreads, HostRoomChangesPosesAndPreparationAtOnce)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(waitForStatus(*processor, isReady));

    std::atomic<bool> running { true };
    std::atomic<bool> finite { true };
    // The host: blocks, now and then a new preparation (never during a block).
    std::thread host([&] {
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        juce::Random random(5);
        for (int round = 0; running.load(); ++round)
        {
            if (round % 100 == 99)
            {
                if (round % 200 == 199)
                    processor->releaseResources();
                processor->prepareToPlay(round % 3 == 0 ? 44100.0 : 48000.0, 256);
            }
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 256; ++k)
                    buffer.setSample(c, k, random.nextFloat() - 0.5f);
            processor->processBlock(buffer, midi);
            if (! std::isfinite(buffer.getMagnitude(0, 256)))
                finite.store(false);
        }
    });
    // The host's automation of the room.
    std::thread automation([&] {
        juce::Random random(6);
        while (running.load())
        {
            setParameter(*processor, "roomWidthMetres", 3.0f + 6.0f * random.nextFloat());
            setParameter(*processor, "roomLengthMetres", 3.0f + 8.0f * random.nextFloat());
            setParameter(*processor, "roomPreset", (float) random.nextInt(4));
            setParameter(*processor, "customRoomMaterialsEnabled", random.nextBool() ? 1.0f : 0.0f);
            setParameter(*processor, "frontWallMaterial", (float) random.nextInt(4));
            juce::Thread::sleep(3);
        }
    });

    for (int round = 0; round < 15; ++round)
    {
        switch (round % 5)
        {
            case 0: processor->selectSpeakerLayout(round % 2 == 0 ? 3 : 1); break;
            case 1: processor->setSpeakerPosition(0, { -1.0f, 1.5f + 0.02f * (float) round, 1.2f }); break;
            case 2: processor->updateSceneForRoomDimensions(); break;
            case 3: processor->setTrackingEnabled(false, 0); break;
            default: processor->forceHeadPoseUpdate(); break;
        }
        // Async updates (the scene fitted to the room) run here.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
    running.store(false);
    host.join();
    automation.join();
    EXPECT_TRUE(finite.load());
}
