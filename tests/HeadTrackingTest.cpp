/*
 * Tests head tracking from the switch and the simulated camera bridge through to the sound at the
 * ears. A test harness joins the bridge rig to a processor; poses go in through the bridge or
 * directly through applyHeadPose, and results are read from the controller's counters, the client
 * status or the rendered output. The acoustic test sends an impulse through one input and measures
 * the arrival difference between the ears. Banks are handed over only while blocks are processed,
 * so the waits run audio themselves. The last test runs audio, poses, switching and layout changes
 * together.
 */
#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "tests/support/CameraBridgeRig.h"

#include <atomic>
#include <cmath>
#include <thread>

using W = juce::AudioProcessor::WrapperType;
using hlv::test::waitUntil;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
// Factor from degrees to radians, the unit in which poses carry their yaw.
constexpr float degrees = 3.14159265f / 180.0f;

void processSilence(HalvoraAudioProcessor& processor, int blocks = 1)
{
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    for (int i = 0; i < blocks; ++i)
    {
        buffer.clear();
        processor.processBlock(buffer, midi);
    }
}

// Runs audio until the condition holds (the bound only catches a hang).
bool runUntil(HalvoraAudioProcessor& processor, const std::function<bool()>& done)
{
    return waitUntil([&] {
        processSilence(processor);
        return done();
    }, hlv::test::hangBoundMilliseconds);
}

// The ears' response to an impulse on one input, over enough blocks for 2 m
// of flight and the longest response.
juce::AudioBuffer<float> earsFor(HalvoraAudioProcessor& processor, int input)
{
    // Eight blocks of silence, about 85 ms, let the tail of an earlier impulse die away so that it
    // does not leak into this measurement.
    processSilence(processor, 8);
    constexpr int blocks = 6;
    juce::AudioBuffer<float> ears(2, blocks * blockSize);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> buffer(2, blockSize);
        buffer.clear();
        // The impulse is the very first sample; the five silent blocks after it collect the rest
        // of the response, 3072 samples or 64 ms in all.
        if (b == 0)
            buffer.setSample(input, 0, 1.0f);
        processor.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            ears.copyFrom(ch, b * blockSize, buffer, ch, 0, blockSize);
    }
    return ears;
}

// Interaural time difference in ms from the peak of the cross-correlation
// (positive: the right ear hears it later), refined by a parabola.
double interauralMilliseconds(const juce::AudioBuffer<float>& ears)
{
    // Searches 1.5 ms to either side, about 72 samples, which is wider than the delay a human head
    // causes.
    const int maxLag = (int) std::ceil(0.0015 * sampleRate);
    const int n = ears.getNumSamples();
    const float* left = ears.getReadPointer(0);
    const float* right = ears.getReadPointer(1);
    auto correlation = [&](int lag) {
        double sum = 0.0;
        // The bounds keep both i and i + lag inside the buffer: for lag 5, i runs from 0 to n - 6,
        // and for lag -5 from 5 to n - 1.
        for (int i = std::max(0, -lag); i < std::min(n, n - lag); ++i)
            sum += (double) left[i] * (double) right[i + lag];
        return sum;
    };
    int best = 0;
    double bestValue = correlation(0);
    for (int lag = -maxLag; lag <= maxLag; ++lag)
        if (const double value = correlation(lag); value > bestValue)
        {
            bestValue = value;
            best = lag;
        }
    // Fits a parabola through the peak and its neighbours. With 8, 10 and 9 the curvature is 8 -
    // 20 + 9 = -3 and the offset 0.5 x (8 - 9) / -3, about 0.17 samples towards the larger
    // neighbour. One sample is about 0.021 ms, too coarse on its own for the 0.02 ms tolerance
    // used below.
    const double before = correlation(best - 1), after = correlation(best + 1);
    const double curvature = before - 2.0 * bestValue + after;
    // A curvature that is not negative means there is no proper peak, as with silence; the offset
    // then stays 0, which also avoids a division by zero.
    const double offset = curvature < 0.0 ? 0.5 * (before - after) / curvature : 0.0;
    return 1000.0 * ((double) best + offset) / sampleRate;
}

hlv::HeadPoseAngles headTurned(float yawDegrees)
{
    hlv::HeadPoseAngles pose;
    pose.yaw = yawDegrees * degrees;
    pose.tracking = true;
    pose.confidence = 1.0f;
    pose.timestampSeconds = hlv::tracking::highResolutionSeconds();
    return pose;
}

// Both members are built before the constructor body runs, and the body points the client at the
// rig's platform before a test can switch tracking on.
struct TrackedProcessor
{
    TrackedProcessor()
    {
        rig.installExecutable();
        rig.bridgeStartsOnLaunch();
        processor->getCameraBridgeClient().usePlatform(rig.platform());
    }

    // A failed ASSERT leaves only this function, so the calling test carries on and may report
    // further failures that follow from the first.
    void prepareAndSettle()
    {
        processor->prepareToPlay(sampleRate, blockSize);
        ASSERT_TRUE(runUntil(*processor, [&] { return processor->getHrtfStatus() == "Ready: built-in HRTF1"; }))
        << processor->getHrtfStatus();
        ASSERT_TRUE(runUntil(*processor, [&] { return settled(); }));
    }

    // The head-pose thread has applied everything asked of it and the audio
    // side plays the newest banks of all three renderers (the room renderers'
    // warm-up can outlast the direct one's).
    bool settled() const
    {
        const auto& controller = processor->getHeadPoseController();
        // A negative index means that no bank is waiting in that renderer.
        return controller.getStatistics().applyMilliseconds > 0.0f && ! processor->hasPendingHrtfBank()
               && processor->getEarlyReflectionRenderer().renderer.pendingBank.load() < 0
               && processor->getLateReverbRenderer().renderer.pendingBank.load() < 0;
    }

    uint64_t forcedCount() const { return processor->getHeadPoseController().forcedUpdateCount.load(); }

    // Must stay above the processor: members are destroyed in reverse order, so the rig outlives
    // the client that uses it.
    hlv::test::CameraBridgeRig rig;
    std::unique_ptr<HalvoraAudioProcessor> processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
};
} // namespace

TEST(HeadTracking, SwitchOnWithoutTheBridgeStaysOffAndStillRebuilds)
{
    TrackedProcessor tracked;
    // The constructor has installed the executable, so removing it here makes the launch fail
    // while the rest of the rig stays in place.
    tracked.rig.folder.getChildFile("HLV Camera Bridge").deleteFile();
    const auto forced = tracked.forcedCount();
    tracked.processor->setTrackingEnabled(true, 0);
    EXPECT_FALSE(tracked.processor->getTrackingSnapshot().trackingEnabled);
    EXPECT_EQ(tracked.processor->getCameraBridgeClient().getStatus(), juce::String("HLV Camera Bridge.app is missing"));
    // The forced update happens even though tracking could not start.
    EXPECT_EQ(tracked.forcedCount(), forced + 1);
    hlv::camera_bridge::ClientBlock block;
    ASSERT_TRUE(tracked.rig.clientBlock(block));
    // The block shared with the bridge must agree with the snapshot, so that the bridge is not
    // asked to track for a processor that has tracking off.
    EXPECT_FALSE(block.trackingEnabled);
}

TEST(HeadTracking, SecondSwitchOnOnlyForcesOneMoreUpdate)
{
    TrackedProcessor tracked;
    const auto forced = tracked.forcedCount();
    tracked.processor->setTrackingEnabled(true, 0);
    // The second switch-on uses another second argument, yet the bridge is not launched again; it
    // only adds one forced update. With the switch-off below, the count ends at three.
    tracked.processor->setTrackingEnabled(true, 3);
    EXPECT_EQ(tracked.forcedCount(), forced + 2);
    EXPECT_EQ(tracked.rig.launches(), 1);
    EXPECT_TRUE(tracked.processor->getTrackingSnapshot().trackingEnabled);
    tracked.processor->setTrackingEnabled(false, 0);
    EXPECT_EQ(tracked.forcedCount(), forced + 3);
    EXPECT_FALSE(tracked.processor->getTrackingSnapshot().trackingEnabled);
    EXPECT_EQ(tracked.processor->getCameraBridgeClient().getStatus(), juce::String("Tracking Off"));
}

TEST(HeadTracking, ApplyHeadPoseRefusesWhatItCannotBuild)
{
    TrackedProcessor tracked;
    auto& processor = *tracked.processor;
    EXPECT_FALSE(processor.applyHeadPose(headTurned(10.0f))) << "not prepared";

    tracked.prepareAndSettle();
    auto broken = headTurned(10.0f);
    // A single non-finite coordinate is enough for the whole pose to be refused, even with a valid
    // yaw.
    broken.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(processor.applyHeadPose(broken)) << "non-finite";

    // Without audio the first new bank stays pending, and nothing more is built.
    // The head-pose thread may take the first one itself.
    processor.applyHeadPose(headTurned(10.0f));
    // No block has run since the last wait, so whichever thread built the bank, nobody has taken
    // it yet.
    EXPECT_TRUE(processor.hasPendingHrtfBank());
    EXPECT_FALSE(processor.applyHeadPose(headTurned(20.0f))) << "bank pending";

    // The bank is taken first, so that the refusal after the release is due to the release and not
    // to a bank still pending.
    ASSERT_TRUE(runUntil(processor, [&] { return ! processor.hasPendingHrtfBank(); }));
    processor.releaseResources();
    EXPECT_FALSE(processor.applyHeadPose(headTurned(30.0f))) << "released";
}

TEST(HeadTracking, TurningTheHeadKeepsTheLoudspeakersInTheRoom)
{
    TrackedProcessor tracked;
    auto& processor = *tracked.processor;
    tracked.prepareAndSettle();

    const double frontLeftBefore = interauralMilliseconds(earsFor(processor, 0));
    const double frontRightBefore = interauralMilliseconds(earsFor(processor, 1));
    // Facing the front: the left loudspeaker reaches the left ear first, and
    // the right one mirrors it.
    EXPECT_GT(frontLeftBefore, 0.15);
    EXPECT_LT(frontRightBefore, -0.15);
    EXPECT_NEAR(frontLeftBefore, -frontRightBefore, 0.05);

    processor.setTrackingEnabled(true, 0);
    ASSERT_TRUE(processor.getTrackingSnapshot().trackingEnabled) << processor.getCameraBridgeClient().getStatus();
    // The pose is kept in a variable because the wait below compares the applied yaw with exactly
    // this value.
    const auto pose = headTurned(-30.0f);
    tracked.rig.bridge.publishPose(pose);
    ASSERT_TRUE(runUntil(processor, [&] {
        return processor.getHeadPoseController().getStatistics().lastAppliedPose.yaw == pose.yaw
               && ! processor.hasPendingHrtfBank();
    }));

    // Facing the front-left loudspeaker: it is now straight ahead, and the
    // front-right one 60 degrees to the right.
    const double frontLeftAfter = interauralMilliseconds(earsFor(processor, 0));
    const double frontRightAfter = interauralMilliseconds(earsFor(processor, 1));
    EXPECT_LT(std::abs(frontLeftAfter), 0.05);
    // Turning 30 degrees to the left doubles the angle of the right loudspeaker, so the right ear
    // must lead by at least 0.15 ms more than before.
    EXPECT_LT(frontRightAfter, frontRightBefore - 0.15);

    // Switching off returns the listener to the front.
    processor.setTrackingEnabled(false, 0);
    ASSERT_TRUE(runUntil(processor, [&] {
        return processor.getHeadPoseController().getStatistics().lastAppliedPose.yaw == 0.0f
               && ! processor.hasPendingHrtfBank();
    }));
    // Returning to the front has to restore the first measurement to within about one sample.
    EXPECT_NEAR(interauralMilliseconds(earsFor(processor, 0)), frontLeftBefore, 0.02);
    hlv::camera_bridge::ClientBlock block;
    ASSERT_TRUE(tracked.rig.bridge.readClientBlock(block));
    EXPECT_FALSE(block.trackingEnabled);
}

// The bridge turns the head as fast as it can while the audio thread runs,
// the message thread switches tracking and the layout, and the loader and
// head-pose threads rebuild the renderer.
TEST(HeadTrackingThreads, PosesLayoutsAndSwitchingWhileAudioRuns)
{
    TrackedProcessor tracked;
    auto& processor = *tracked.processor;
    const auto layout = juce::AudioChannelSet::create7point1point4();
    // The layout is set before preparation, so the processor is prepared for the twelve channels
    // the audio thread sends.
    ASSERT_TRUE(processor.setBusesLayout({ { layout }, { layout } }));
    processor.prepareToPlay(sampleRate, 256);

    std::atomic<bool> running { true };
    std::atomic<bool> finite { true };
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(12, 256);
        juce::MidiBuffer midi;
        juce::Random random(3);
        while (running.load())
        {
            for (int c = 0; c < 12; ++c)
                for (int k = 0; k < 256; ++k)
                    buffer.setSample(c, k, random.nextFloat() - 0.5f);
            processor.processBlock(buffer, midi);
            // The flag only ever goes from true to false, so one bad block is remembered until the
            // check after the join.
            if (! std::isfinite(buffer.getMagnitude(0, 256)))
                finite.store(false);
        }
    });
    std::thread bridge([&] {
        for (int i = 0; running.load(); ++i)
        {
            // The yaw sweeps from -45 to 44 degrees in steps of one. Every 17th pose, including
            // the first, is non-finite, so bad input keeps arriving between good poses.
            auto pose = headTurned((float) (i % 90) - 45.0f);
            pose.x = 0.001f * (float) (i % 50);
            if (i % 17 == 0)
                tracked.rig.bridge.publishNonFinitePose();
            else
                tracked.rig.bridge.publishPose(pose);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    for (int round = 0; round < 6; ++round)
    {
        // Tracking is off in rounds 2 and 5 and on in the others, while the layout alternates
        // between 3 and 0, so a switch and a rebuild fall together in each round.
        processor.setTrackingEnabled(round % 3 != 2, round);
        processor.selectSpeakerLayout(round % 2 == 0 ? 3 : 0);
        const auto snapshot = processor.getTrackingSnapshot();
        // Read while non-finite poses are being published, so this checks that none of them
        // reaches the snapshot.
        EXPECT_TRUE(std::isfinite(snapshot.yaw) && std::isfinite(snapshot.x));
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    processor.setTrackingEnabled(false, 0);
    running.store(false);
    // Both threads refer to locals of this test, and destroying a thread that has not been joined
    // would end the program.
    bridge.join();
    audio.join();
    EXPECT_TRUE(finite.load());
    const auto statistics = processor.getHeadPoseController().getStatistics();
    // Checked after everything has stopped: the last pose the controller applied must not be one
    // of the non-finite ones.
    EXPECT_TRUE(std::isfinite(statistics.lastAppliedPose.yaw));
}
