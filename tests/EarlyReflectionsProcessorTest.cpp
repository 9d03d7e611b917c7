/*
 * Drives the whole processor block by block and checks that its early reflections and room modes
 * follow parameters, sounding loudspeakers, distance, release and head position. Parameters take
 * effect in processBlock, while path selection and new banks come from other threads, so the tests
 * run audio until a generation counter, pose or bank state shows that the change has arrived.
 * Expected values are mostly recomputed from the room, preset and layout the processor itself
 * reports. The last two tests add a simulated camera bridge that publishes head poses.
 */
#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "plugin/EarlyReflectionsAndModes.h"
#include "tests/support/CameraBridgeRig.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

using W = juce::AudioProcessor::WrapperType;
using hlv::test::waitUntil;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

void setParameter(HalvoraAudioProcessor& processor, const char* id, float rawValue)
{
    auto* parameter = processor.parameterState.getParameter(id);
    // Callers pass values in the parameter's own units, such as 300 Hz; the host-facing setter
    // takes 0 to 1, hence the conversion. The id has to exist, because getParameter returns null
    // for an unknown one.
    parameter->setValueNotifyingHost(parameter->convertTo0to1(rawValue));
}

void processBlocks(HalvoraAudioProcessor& processor, int blocks, int soundingInput = -1)
{
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    for (int i = 0; i < blocks; ++i)
    {
        // Processing is in place, so without this the previous block's output would be fed back in
        // as input.
        buffer.clear();
        if (soundingInput >= 0)
            for (int k = 0; k < blockSize; k += 16)
                buffer.setSample(soundingInput, k, 0.25f);
        processor.processBlock(buffer, midi);
    }
}

bool runUntil(HalvoraAudioProcessor& processor, const std::function<bool()>& done)
{
    // A block runs before every check, because a finished bank stays pending until processBlock
    // takes it; waiting without audio would never end.
    return waitUntil([&] {
        processBlocks(processor, 1);
        return done();
    }, hlv::test::hangBoundMilliseconds);
}

// Prepared with the first built-in set playing and every new bank taken.
std::unique_ptr<HalvoraAudioProcessor> readyProcessor()
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(sampleRate, blockSize);
    // The status alone is not enough: the second wait also needs one completed head-pose update
    // and no bank left pending, so later counter comparisons start from a settled state. These are
    // EXPECTs because a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(runUntil(*processor, [&] { return processor->getHrtfStatus() == "Ready: built-in HRTF1"; }))
        << processor->getHrtfStatus();
    EXPECT_TRUE(runUntil(*processor, [&] {
        return processor->getHeadPoseController().getStatistics().applyMilliseconds > 0.0f
               && ! processor->hasPendingHrtfBank();
    }));
    return processor;
}

const hlv::EarlyReflectionRenderer& early(const HalvoraAudioProcessor& processor)
{
    return processor.getEarlyReflectionRenderer();
}

hlv::RoomDescription earlyReflectionRoom(const hlv::EarlyReflectionRenderer& er)
{
    return hlv::roomDescriptionFromSize(er.roomWidth.load(), er.roomLength.load(), er.roomHeight.load());
}

// Every slot whose path exists for this listener holds that path's delay.
void expectSlotsFor(const HalvoraAudioProcessor& processor, hlv::Vec3 listener)
{
    const auto& er = early(processor);
    const auto preset = hlv::presets[(size_t) er.presetIndex.load()];
    // The paths are calculated afresh from the room and preset the renderer has published, so the
    // check also holds after the preset has changed.
    const auto result = hlv::ImageSourceReflectionBackend::calculate(
        earlyReflectionRoom(er), hlv::MaterialDatabase::createBroadbandSurfaceProperties(preset), processor.getSpeakerLayout(),
        listener, { 2, 2048, -48.0f, 343.0f });
    int matched = 0;
    // Slots and paths are paired by key, since their order may differ. A slot without a matching
    // path is passed over, which is why the matches are counted.
    for (int s = 0; s < er.activePathCount.load(); ++s)
        for (const auto& path : result.paths)
            if (hlv::EarlyReflectionRenderer::PathKey::of(path) == er.pathKeys[(size_t) s])
            {
                // The delay is compared in samples, with a tolerance of a hundredth: a path of
                // 0.01 s must hold 480 samples at 48 kHz.
                EXPECT_NEAR(er.slotDelaySamples[(size_t) s].load(), (float) (sampleRate * path.delaySeconds), 1e-2f) << s;
                ++matched;
                break;
            }
    // Guards against an empty pass, in which no key matched and no delay was compared.
    EXPECT_GT(matched, 10);
}
} // namespace

TEST(EarlyReflectionsProcessor, BlockValuesFollowTheParameters)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    hlv::parameters::CachedValues values;
    values.attach(processor->parameterState);

    // The first six fields are inputs and the last five the values expected from them. The
    // exponent is handed to the function directly and is not a parameter.
    struct Case
    {
        float early, modes, ambience, maximum, damping, exponent;
        float earlyGain, modalAmount, maximumHz, modalDamping, highBand;
    };
    // In these rows the gains equal amount x 0.03 x ambience, so 100% early at 50% ambience gives
    // 3.0 x 0.5 = 1.5. Damping is the fraction raised to the exponent: 50% with exponent 2 gives
    // 0.25, and 25% with 0.5 gives 0.5. The high band is 0.15 of the early gain, so 0.9 gives
    // 0.135. The maximum frequency passes through unchanged.
    const Case cases[] {
        { 30.0f, 30.0f, 100.0f, 300.0f, 0.0f, 1.0f, 0.9f, 0.9f, 300.0f, 0.0f, 0.135f },
        { 100.0f, 100.0f, 50.0f, 20.0f, 50.0f, 2.0f, 1.5f, 1.5f, 20.0f, 0.25f, 0.225f },
        { 0.0f, 10.0f, 0.0f, 500.0f, 100.0f, 0.35f, 0.0f, 0.0f, 500.0f, 1.0f, 0.0f },
        { 60.0f, 50.0f, 100.0f, 121.0f, 25.0f, 0.5f, 1.8f, 1.5f, 121.0f, 0.5f, 0.27f },
    };
    for (const auto& c : cases)
    {
        setParameter(*processor, "earlyReflectionsAmount", c.early);
        setParameter(*processor, "roomModesAmount", c.modes);
        setParameter(*processor, "ambientAmount", c.ambience);
        setParameter(*processor, "roomModesMaximumFrequency", c.maximum);
        setParameter(*processor, "modalDamping", c.damping);
        const auto v = hlv::host::earlyAndModalBlockValues(values.readBlock(), c.exponent);
        EXPECT_NEAR(v.earlyGain, c.earlyGain, 1e-4f) << c.early;
        EXPECT_NEAR(v.modalAmount, c.modalAmount, 1e-4f) << c.modes;
        EXPECT_NEAR(v.modalMaximumFrequencyHz, c.maximumHz, 1e-3f);
        EXPECT_NEAR(v.modalDamping, c.modalDamping, 1e-5f);
        EXPECT_NEAR(v.earlyHighBandLevel, c.highBand, 1e-5f);
    }
}

TEST(EarlyReflectionsProcessor, ConfiguredWithTheHrtfAndCoupledToTheRoomModes)
{
    auto processor = readyProcessor();
    const auto& er = early(*processor);
    const int slots = er.activePathCount.load();
    EXPECT_GT(slots, 10);
    // Paths share clusters once there are more than 16: 12 slots would give 12 clusters, 40 slots
    // give 16.
    EXPECT_EQ(er.activeClusterCount.load(), std::min(slots, 16));
    EXPECT_GE(er.renderer.activeBank.load(), 0);
    // Tracking is off here, so the listener sits at the reference position.
    expectSlotsFor(*processor, hlv::coordinates::referenceListeningPosition);

    // The defaults after a block: early level 0.9 x 0.15 above the split, room
    // modes at 0.9 up to 300 Hz.
    EXPECT_NEAR(er.highBandLevel, 0.135f, 1e-6f);
    EXPECT_EQ(er.lowBandLevel, 0.0f);
    const auto& bank = processor->getModalResonatorBank();
    EXPECT_NEAR(bank.peakAmountTarget, 0.9f, 1e-6f);
    EXPECT_EQ(bank.peakMaximumFrequencyTarget, 300.0f);
    EXPECT_NEAR(bank.amount, 0.9f, 1e-6f);
    EXPECT_EQ(bank.maximumFrequencyHz, 300.0f);
    EXPECT_GT(bank.modeCount, 100);

    // The peak gains are the coherent response of this room and layout at
    // the eight peak frequencies.
    hlv::ListenerPose listener;
    listener.position = hlv::coordinates::referenceListeningPosition;
    const auto response = er.createCoherentFrequencyResponse(processor->getRoomDescription(),
                                                             processor->getEffectiveRoomPreset(),
                                                             processor->getSpeakerLayout(), listener, 3.0f, 500.0f);
    // Stops here if either channel is missing, before the response is used for the gains below.
    ASSERT_TRUE(response.hasChannel[0] && response.hasChannel[2]);
    // Sums the absolute gains so that eight zeros matching eight zeros cannot count as success.
    double spread = 0.0;
    for (size_t k = 0; k < 8; ++k)
    {
        const float expected = hlv::roomModePeakGainDb(response, bank.peakFrequencyHz[k]);
        // Exact equality is intended: the same inputs go through the same calculation, so any
        // difference means that the bank was set from another room, preset, layout or listener.
        EXPECT_EQ(bank.peakGainDb[k].load(), expected) << k;
        spread += std::abs(expected);
    }
    EXPECT_GT(spread, 0.1);

    // The five late-reverb networks follow the response's band levels.
    const auto levels = hlv::lateReverbModalBandLevels(response);
    // One band has to move and another has to stay at 1, which shows that the levels carry
    // information before they are compared with the networks.
    EXPECT_NE(levels[0], 1.0f);
    EXPECT_EQ(levels[2], 1.0f);
    for (const auto& network : processor->getLateReverbRenderer().networks)
    {
        // An even, non-zero number is expected of a finished update: at least one was made, and
        // none is halfway through while the levels are read.
        EXPECT_EQ(network.modalSequence.load() % 2, 0u);
        EXPECT_GT(network.modalSequence.load(), 0u);
        for (size_t b = 0; b < 4; ++b)
            EXPECT_EQ(network.modalBandLevels[b].load(), levels[b]) << b;
    }
}

TEST(EarlyReflectionsProcessor, PresetChangeGivesTheReflectionsItsMaterials)
{
    auto processor = readyProcessor();
    const auto& er = early(*processor);
    const auto& controller = processor->getHeadPoseController();
    // Both counters are read before the change, so the checks below measure steps and do not
    // depend on how many updates the preparation took.
    const uint64_t generation = er.materialGeneration.load();
    const uint64_t forced = controller.forcedUpdateCount.load();

    setParameter(*processor, "roomPreset", 2.0f);
    processBlocks(*processor, 1);
    EXPECT_EQ(er.presetIndex.load(), 2);
    // Exactly one step: the preset change must hand over the materials once and not again in the
    // same block.
    EXPECT_EQ(er.materialGeneration.load(), generation + 1);
    EXPECT_GT(controller.forcedUpdateCount.load(), forced);
    // The head-pose thread re-selects the paths for the new materials.
    ASSERT_TRUE(runUntil(*processor, [&] { return er.seenMaterialGeneration == er.materialGeneration.load(); }));

    // Custom materials on: the reflections take the surface materials once;
    // a preset change then leaves them alone.
    setParameter(*processor, "customRoomMaterialsEnabled", 1.0f);
    processBlocks(*processor, 1);
    EXPECT_TRUE(er.customMaterials.load());
    EXPECT_EQ(er.materialGeneration.load(), generation + 2);
    setParameter(*processor, "roomPreset", 3.0f);
    processBlocks(*processor, 1);
    // The index keeps the last preset that was applied, 2, although the parameter now says 3.
    EXPECT_EQ(er.presetIndex.load(), 2);
    EXPECT_EQ(er.materialGeneration.load(), generation + 2);
}

TEST(EarlyReflectionsProcessor, SoundingLoudspeakersSteerThePaths)
{
    auto processor = readyProcessor();
    const auto& er = early(*processor);
    const auto& controller = processor->getHeadPoseController();
    const uint64_t forced = controller.forcedUpdateCount.load();
    const uint64_t maskGeneration = er.speakerMaskGeneration.load();

    // Only the right loudspeaker sounds: its paths alone remain audible.
    processBlocks(*processor, 1, 1);
    // Bit i of the mask stands for loudspeaker i, so input 1 alone gives binary 10.
    EXPECT_EQ(er.speakerMask.load(), 0b10u);
    EXPECT_EQ(er.speakerMaskGeneration.load(), maskGeneration + 1);
    EXPECT_GT(controller.forcedUpdateCount.load(), forced);
    // Both conditions matter: the thread must have chosen paths for this mask, and the audio side
    // must have taken the resulting bank, before the slot gains are read.
    ASSERT_TRUE(runUntil(*processor, [&] {
        return er.seenSpeakerMaskGeneration == er.speakerMaskGeneration.load() && ! processor->hasPendingHrtfBank();
    }));
    // Slots may stay assigned to the silent loudspeaker, but their gain must then be exactly zero.
    for (int s = 0; s < er.activePathCount.load(); ++s)
        if (er.slotSpeaker[(size_t) s].load() == 0)
            EXPECT_EQ(er.slotGain[(size_t) s].load(), 0.0f) << "slot " << s << " of the silent loudspeaker";
}

TEST(EarlyReflectionsProcessor, DistanceStageRaisesTheReflectionsOfMovedLoudspeakers)
{
    auto processor = readyProcessor();
    const auto& er = early(*processor);
    processBlocks(*processor, 1);
    EXPECT_TRUE(er.speakerGainsChanged.load()) << "distance 100% by default";
    for (size_t i = 0; i < 64; ++i)
        EXPECT_GE(er.speakerGainTarget[i].load(), 1.0f);

    // At 0% the stage has to be neutral: every gain is back at exactly 1 and the changed flag is
    // down.
    setParameter(*processor, "distanceDrrAmount", 0.0f);
    processBlocks(*processor, 1);
    EXPECT_FALSE(er.speakerGainsChanged.load());
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(er.speakerGainTarget[i].load(), 1.0f);
}

TEST(EarlyReflectionsProcessor, ReleaseRestartsTheReflectionsAndTheModes)
{
    auto processor = readyProcessor();
    // Four sounding blocks give the delay line, the mask and the resonators something to lose, so
    // the zeros checked after the release mean a real reset.
    processBlocks(*processor, 4, 0);
    processor->releaseResources();
    const auto& er = early(*processor);
    EXPECT_EQ(er.fill, 0);
    // The largest 64-bit value serves as a version no slot has reached, so the next comparison
    // finds every slot changed.
    EXPECT_EQ(er.seenSlotVersion[0], std::numeric_limits<uint64_t>::max()) << "every slot restarts";
    // The level in use equals its target, so the next start does not begin with a fade from an old
    // level.
    EXPECT_EQ(er.highBandLevelCurrent, er.highBandLevel);
    EXPECT_EQ(er.speakerMask.load(), 0u);
    EXPECT_GT(er.activePathCount.load(), 0) << "the published table stays";
    EXPECT_EQ(processor->getModalResonatorBank().resonators[0].state1, 0.0f);
}

// A head movement that stops within 50 ms of the last early-reflection
// update still reaches the reflections: the pose the head ends in is the one
// the reflections use.
TEST(EarlyReflectionsProcessorThreads, LastPoseOfAMovementReachesTheReflections)
{
    // Declared before the processor and therefore destroyed after it, because the processor's
    // bridge client works on the rig's platform.
    hlv::test::CameraBridgeRig rig;
    rig.installExecutable();
    rig.bridgeStartsOnLaunch();
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->getCameraBridgeClient().usePlatform(rig.platform());
    processor->prepareToPlay(sampleRate, blockSize);
    ASSERT_TRUE(runUntil(*processor, [&] { return processor->getHrtfStatus() == "Ready: built-in HRTF1"; }))
        << processor->getHrtfStatus();
    processor->setTrackingEnabled(true, 0);
    ASSERT_TRUE(processor->getTrackingSnapshot().trackingEnabled);

    hlv::HeadPoseAngles pose;
    pose.tracking = true;
    pose.confidence = 1.0f;
    // The thirty poses come a few milliseconds apart, far closer than 50 ms, so many arrive while
    // an update is too recent for the next. The last one has x = 0.30, y = -0.15 and yaw = 0.30.
    for (int step = 1; step <= 30; ++step)
    {
        pose.x = 0.01f * (float) step;
        pose.y = -0.005f * (float) step;
        pose.yaw = 0.01f * (float) step;
        pose.timestampSeconds = hlv::tracking::highResolutionSeconds();
        rig.bridge.publishPose(pose);
        processBlocks(*processor, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const auto& controller = processor->getHeadPoseController();
    ASSERT_TRUE(runUntil(*processor, [&] {
        // Comparing x exactly is enough to recognise the last pose, since every step had a
        // different x.
        return controller.getStatistics().lastAppliedPose.x == pose.x && ! processor->hasPendingHrtfBank();
    }));
    const auto base = hlv::coordinates::referenceListeningPosition;
    // Only the position enters the expected delays: x and y are offset by the pose, z stays at the
    // reference, and the yaw plays no part in the path lengths.
    expectSlotsFor(*processor, { base.x + pose.x, base.y + pose.y, base.z });
}

// Pose updates, room and material changes, layout changes and the audio
// stages at once (run under ThreadSanitizer).
TEST(EarlyReflectionsProcessorThreads, PoseUpdatesRoomChangesAndAudioAtOnce)
{
    hlv::test::CameraBridgeRig rig;
    rig.installExecutable();
    rig.bridgeStartsOnLaunch();
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->getCameraBridgeClient().usePlatform(rig.platform());
    processor->prepareToPlay(sampleRate, blockSize);
    processor->setTrackingEnabled(true, 0);

    std::atomic<bool> stop { false };
    std::thread audio([&] {
        // The fixed seed gives the same noise in each run, which leaves thread timing as the
        // varying part.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        int block = 0;
        // The flag is read once per block, so the thread ends after a complete processBlock call.
        while (! stop.load())
        {
            buffer.clear();
            // The loudspeakers take turns, so the sounding set keeps changing.
            const int channel = (block++ / 40) % 3;
            // The channel number changes every 40 blocks: 0 sounds the left input, 1 the right,
            // and 2 both.
            for (int k = 0; k < blockSize; ++k)
                for (int ch = 0; ch < 2; ++ch)
                    if (channel == 2 || channel == ch)
                        buffer.setSample(ch, k, noise(rng));
            processor->processBlock(buffer, midi);
        }
    });
    std::thread poses([&] {
        hlv::HeadPoseAngles pose;
        pose.tracking = true;
        pose.confidence = 1.0f;
        for (int i = 0; ! stop.load(); ++i)
        {
            pose.yaw = 0.3f * std::sin(0.05f * (float) i);
            pose.x = 0.2f * std::cos(0.03f * (float) i);
            pose.timestampSeconds = hlv::tracking::highResolutionSeconds();
            rig.bridge.publishPose(pose);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread room([&] {
        for (int i = 0; ! stop.load(); ++i)
        {
            // The settings change with different periods (4, 8, 5, 3 and 2 steps), so preset,
            // custom materials, width and amounts meet in many combinations; the pattern repeats
            // after 120 steps.
            setParameter(*processor, "roomPreset", (float) (i % 4));
            setParameter(*processor, "customRoomMaterialsEnabled", (i / 4) % 2 == 0 ? 0.0f : 1.0f);
            setParameter(*processor, "roomWidthMetres", 4.0f + (float) (i % 5));
            setParameter(*processor, "earlyReflectionsAmount", (float) (i % 3) * 40.0f);
            setParameter(*processor, "roomModesAmount", (float) (i % 2) * 60.0f);
            setParameter(*processor, "distanceDrrAmount", (float) (i % 2) * 100.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });

    // The message thread: layout changes rebuild the coupling and the renderers.
    for (int i = 0; i < 75; ++i)
    {
        // Alternates between layouts 1 and 0 and ends on 1, since the last index, 74, is even.
        processor->selectSpeakerLayout(i % 2 == 0 ? 1 : 0);
        processor->updateLateReverbModalCoupling();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    stop.store(true);
    // All three threads are joined before the last parameter change; otherwise the room thread
    // could overwrite it. They also use locals of this test by reference, so they must end before
    // it returns.
    audio.join();
    poses.join();
    room.join();
    // Whatever the storm left pending, the reflections settle into a playing set.
    setParameter(*processor, "earlyReflectionsAmount", 40.0f);
    // The room thread may have stopped on a step with an early amount of 0, so an audible amount
    // has to be set before active paths can be expected.
    EXPECT_TRUE(runUntil(*processor, [&] { return early(*processor).activePathCount.load() > 0; }));
    processor->setTrackingEnabled(false, 0);
    processor->releaseResources();
}
