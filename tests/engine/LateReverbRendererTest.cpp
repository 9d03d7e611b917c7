/*
 * Drives the late reverb stage block by block and compares its wet output with the network outputs
 * and fade curves it is mixed from. Rig prepares a stage, feeds it a continuous excitation and
 * clears the wet buffer before each block; tests change requestedNetwork or directionalAmount
 * between steps, then check which network is current, fading or ringing. A Rig step is 480
 * samples, 10 ms at 48 kHz, so a 250 ms cross-fade takes 25 steps. Directional tests set a
 * non-zero amount before configuring the HRTF, because at amount 0 nothing is built.
 */
#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"
#include "engine/room/LateReverbRenderer.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using hlv::LateReverbRenderer;

namespace
{
// One measurement straight ahead: every direction gets this pair.
hlv::HrtfDataset impulseDataset(int length = 32)
{
    hlv::HrtfDataset dataset;
    dataset.sampleRate = 48000.0;
    dataset.irLength = length;
    hlv::HrirMeasurement measurement;
    measurement.distance = 1.5f;
    measurement.left.assign((size_t) length, 0.0f);
    measurement.right.assign((size_t) length, 0.0f);
    // The ears differ in delay and gain: left is a unit impulse at sample 0, right is half as loud
    // and 3 samples later. The length must therefore be at least 4.
    measurement.left[0] = 1.0f;
    measurement.right[3] = 0.5f;
    dataset.measurements.push_back(std::move(measurement));
    // The single direction is straight ahead (y is front) and refers to measurement 0, so a lookup
    // from anywhere ends at the same pair.
    std::vector<hlv::HrtfDirectionPoint> points { { 0.0, 1.0, 0.0, 0 } };
    dataset.index.nodes.reserve(points.size());
    dataset.rootNode = dataset.index.buildRecursive(points, 0, points.size());
    return dataset;
}

// A renderer prepared at 48 kHz with the late level up, fed a steady
// excitation so that its networks ring.
struct Rig
{
    static constexpr int block = 480;
    LateReverbRenderer late;
    juce::AudioBuffer<float> wet { 2, block };
    std::vector<float> excitation = std::vector<float>((size_t) block);
    // Runs on across blocks and steps, so the sines have no phase jump at block borders. It also
    // advances during silent blocks.
    int sample = 0;

    explicit Rig(double rate = 48000.0, float level = 1.0f)
    {
        late.prepare(rate, block);
        late.setLevel(level);
    }

    void step(int blocks = 1, bool withInput = true)
    {
        for (int b = 0; b < blocks; ++b)
        {
            // The two sines lie near 382 Hz and 5.4 kHz at 48 kHz, so both low and high decay
            // bands get energy.
            for (int i = 0; i < block; ++i, ++sample)
                excitation[(size_t) i] = withInput ? 0.3f * std::sin(0.05f * (float) sample) + 0.2f * std::sin(0.71f * (float) sample) : 0.0f;
            // clear() also sets the buffer's cleared flag, which JUCE drops as soon as write
            // access is taken. Tests use hasBeenCleared() afterwards to tell whether the stage
            // touched the buffer at all.
            wet.clear();
            late.process(excitation.data(), wet, block);
        }
    }
};
} // namespace

TEST(LateReverbRenderer, CrossFadeCurvesAreEqualPowerOver250Milliseconds)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        LateReverbRenderer late;
        late.prepare(rate, 64);
        // A quarter of a second in samples: 11025 at 44.1 kHz, 12000 at 48 kHz, 24000 at 96 kHz.
        const size_t n = (size_t) std::round(rate / 4.0);
        ASSERT_EQ(late.fadeIn.size(), n);
        ASSERT_EQ(late.fadeOut.size(), n);
        EXPECT_EQ(late.fadeIn.front(), 0.0f);
        EXPECT_EQ(late.fadeOut.front(), 1.0f);
        EXPECT_EQ(late.fadeIn.back(), 1.0f);
        // The cosine of a rounded pi/2 is not exactly 0, so the end of the outgoing curve gets a
        // tolerance while the other three end points are exact.
        EXPECT_LT(std::abs(late.fadeOut.back()), 1e-7f);
        for (size_t i = 0; i < n; ++i)
        {
            const float fi = late.fadeIn[i], fo = late.fadeOut[i];
            ASSERT_NEAR(fi * fi + fo * fo, 1.0f, 2e-7f) << i;
            if (i > 0)
                ASSERT_GE(fi, late.fadeIn[i - 1]);
        }
        // The curve is divided by n - 1, not n, so that its last sample reaches full level. At 48
        // kHz the middle index 6000 is 6000/11999 of the way, just past the equal-power point of
        // 0.7071.
        EXPECT_NEAR(late.fadeIn[n / 2], std::sin(((double) (n / 2) / (double) (n - 1)) * 1.5707963267948966), 1e-7);
    }

    LateReverbRenderer tiny;
    // At a rate of 4 the fade is round(4 / 4) = 1 sample long and n - 1 is 0. The single sample
    // has to be 1, so that the incoming network arrives at full level.
    tiny.prepare(4.0, 1);
    ASSERT_EQ(tiny.fadeIn.size(), 1u);
    EXPECT_EQ(tiny.fadeIn[0], 1.0f);
}

TEST(LateReverbRenderer, PreparationConfiguresEveryNetworkForTheRoomSilently)
{
    LateReverbRenderer late;
    // The room is set before prepare(), which derives the decay times of the networks from it.
    late.room = hlv::roomDescriptionFromSize(8.0f, 11.0f, 4.0f);
    late.prepare(48000.0, 256);
    for (int i = 0; i < LateReverbRenderer::networkCount; ++i)
    {
        const auto& network = late.networks[(size_t) i];
        // Networks 0 to 3 take the preset of the same index. The custom network, index 4, has no
        // preset of its own here and starts with preset 3.
        const auto estimate = hlv::ReverbEstimator::estimate(late.room, hlv::presets[(size_t) std::min(i, 3)]);
        EXPECT_TRUE(network.configured.load());
        EXPECT_EQ(network.blockSize, 256);
        EXPECT_EQ(network.outputLevel, 0.0f);
        // Network band 1 covers estimate bands 2 and 3: their mean decay is scaled by the tone
        // factor and clamped to 0..12 s. With decays of 0.6 s and 0.4 s and a tone of 1 it would
        // be 0.5 s.
        EXPECT_FLOAT_EQ(network.rt60Seconds[1].load(),
                        std::clamp(estimate.tone[1] * (estimate.bands[2].rt60Seconds + estimate.bands[3].rt60Seconds) / 2.0f,
                                   0.0f, 12.0f))
            << "network " << i;
        EXPECT_EQ(late.networkOutputs[(size_t) i].getNumSamples(), 256);
        EXPECT_EQ(late.networkDirectionalOutputs[(size_t) i].getNumChannels(), 8);
    }
    // A one-pole coefficient with a time constant of 960 samples, which is 20 ms at 48 kHz.
    EXPECT_NEAR(late.directionalSmoothing, 1.0 - std::exp(-1.0 / 960.0), 1e-9);
}

TEST(LateReverbRenderer, ResetMakesTheRequestedNetworkCurrentWithinRange)
{
    LateReverbRenderer late;
    late.prepare(48000.0, 64);
    // Requests are clamped to the five networks, indices 0 to 4, so 7 becomes 4 and -2 becomes 0.
    // reset() also ends a fade, which leaves fadingNetwork at -1.
    for (const auto& [requested, expected] : { std::pair { 7, 4 }, std::pair { -2, 0 }, std::pair { 2, 2 } })
    {
        late.requestedNetwork = requested;
        late.reset();
        EXPECT_EQ(late.currentNetwork, expected);
        EXPECT_EQ(late.activeNetwork.load(), expected);
        EXPECT_EQ(late.fadingNetwork, -1);
    }
}

TEST(LateReverbRenderer, IdleStageAddsNothingAndSwitchesAtOnce)
{
    Rig rig(48000.0, 0.0f);
    rig.late.requestedNetwork = 3;
    rig.step(3);
    // The flag shows that the stage did not write at all, not even zeros. With nothing audible
    // there is no need for a fade, so the request takes effect at once.
    EXPECT_TRUE(rig.wet.hasBeenCleared());
    EXPECT_EQ(rig.late.currentNetwork, 3);
    EXPECT_EQ(rig.late.activeNetwork.load(), 3);
    EXPECT_EQ(rig.late.fadingNetwork, -1);
    for (const auto& network : rig.late.networks)
        EXPECT_FALSE(network.ringing);
}

TEST(LateReverbRenderer, PresetChangeCrossFadesWithEqualPower)
{
    Rig rig;
    // One second of excitation builds up the tails before the change, so the comparison below
    // works on real signal from both networks.
    rig.step(100);
    ASSERT_EQ(rig.late.currentNetwork, 0);

    rig.late.requestedNetwork = 2;
    // 25 blocks of 480 samples are exactly the 12000 samples of the fade. Through block 23 network
    // 0 is still current and 2 is fading in; block 24 uses up the curve, so 2 is current when it
    // returns.
    for (int b = 0; b < 25; ++b)
    {
        const int position = b * Rig::block;
        rig.step();
        ASSERT_EQ(rig.late.currentNetwork, b < 24 ? 0 : 2);
        ASSERT_EQ(rig.late.fadingNetwork, b < 24 ? 2 : -1);
        // The wet signal is exactly the faded sum of the two networks' outputs.
        for (int t = 0; t < Rig::block; t += 37)
            for (int e = 0; e < 2; ++e)
            {
                // The fade curves are indexed from the start of the fade, while the network
                // outputs hold the latest block. Sample 37 of block 2 thus pairs curve index 997
                // with output index 37.
                const size_t q = (size_t) (position + t);
                const float expected = 0.7f * (rig.late.fadeOut[q] * rig.late.networkOutputs[0].getSample(e, t)
                                               + rig.late.fadeIn[q] * rig.late.networkOutputs[2].getSample(e, t));
                ASSERT_NEAR(rig.wet.getSample(e, t), expected, 1e-7f) << "block " << b << " sample " << t;
            }
    }
    EXPECT_EQ(rig.late.activeNetwork.load(), 2);

    rig.step();
    // Once the fade is over no curve is applied, so the match is exact and needs no tolerance.
    for (int t = 0; t < Rig::block; ++t)
        ASSERT_EQ(rig.wet.getSample(0, t), 0.7f * rig.late.networkOutputs[2].getSample(0, t));
}

TEST(LateReverbRenderer, ChangeDuringAFadeKeepsOrReplacesTheOutgoingNetwork)
{
    struct Row
    {
        int blocksBeforeChange; // 10 ms blocks
        int expectedOutgoing;
    };
    // The louder network of the interrupted fade becomes the outgoing one. After 10 blocks the
    // fade is at 4800 of 12000 samples, before the midpoint, so network 0 stays; after 15 blocks
    // it is at 7200, so network 2 takes its place.
    for (const auto& row : { Row { 10, 0 }, Row { 15, 2 } })
    {
        Rig rig;
        rig.step(20);
        rig.late.requestedNetwork = 2;
        rig.step(row.blocksBeforeChange);
        rig.late.requestedNetwork = 3;
        rig.step();
        EXPECT_EQ(rig.late.currentNetwork, row.expectedOutgoing) << row.blocksBeforeChange << " blocks";
        EXPECT_EQ(rig.late.fadingNetwork, 3);
        // The new fade starts from 0 instead of going on from the old position, so one block later
        // it stands at 480 and needs 24 more blocks.
        EXPECT_EQ(rig.late.fadePosition, Rig::block);
        rig.step(24);
        EXPECT_EQ(rig.late.currentNetwork, 3);
        EXPECT_EQ(rig.late.fadingNetwork, -1);
    }
}

TEST(LateReverbRenderer, CustomNetworkRunsWhileHeardThenRingsOutWithoutInput)
{
    Rig rig;
    rig.step(20);
    EXPECT_FALSE(rig.late.networks[4].ringing) << "the custom network rests while unheard";
    EXPECT_TRUE(rig.late.networkOutputs[4].hasBeenCleared());

    rig.late.requestedNetwork = 4;
    // Long enough for the 25 blocks of the fade and a further 35 in which the custom network is
    // heard alone.
    rig.step(60);
    EXPECT_EQ(rig.late.currentNetwork, 4);
    EXPECT_TRUE(rig.late.networks[4].ringing);

    rig.late.requestedNetwork = 1;
    // The fade away from the custom network takes 25 blocks, and one more follows with network 4
    // unheard.
    rig.step(26);
    ASSERT_EQ(rig.late.currentNetwork, 1);
    int blocks = 0;
    // step() goes on feeding the stage, so network 4 can fall quiet only if it no longer receives
    // the excitation. The limit of 3000 blocks, 30 s, ends the loop if it never does.
    for (; blocks < 3000 && rig.late.networks[4].ringing; ++blocks)
        rig.step();
    EXPECT_FALSE(rig.late.networks[4].ringing) << "the unheard custom network stops once quiet";
    // More than 100 ms of ringing shows that the tail runs out instead of being cut off.
    EXPECT_GT(blocks, 10);
    // The output buffer may still hold the end of the tail from the block in which ringing
    // stopped, so it is checked after one more block.
    rig.step();
    EXPECT_TRUE(rig.late.networkOutputs[4].hasBeenCleared());
    EXPECT_TRUE(rig.late.networks[0].ringing) << "the preset networks keep running";
}

TEST(LateReverbRenderer, DirectionalLayoutIsWorldLockedAroundTheReferencePosition)
{
    const auto layout = LateReverbRenderer::createDirectionalLayout();
    EXPECT_EQ(layout.name, "World-locked directional late reverb");
    ASSERT_EQ(layout.speakers.size(), 8u);
    const char* names[] = { "Front", "Back", "Left", "Right", "Upper front left", "Upper front right", "Upper rear left",
                            "Upper rear right" };
    const float azimuths[] = { 0, 180, -90, 90, -45, 45, -135, 135 };
    const float elevations[] = { 0, 0, 0, 0, 35, 35, 35, 35 };
    const hlv::Vec3 centre { 0.0f, 0.9f, 1.2f };
    for (size_t i = 0; i < 8; ++i)
    {
        const auto& s = layout.speakers[i];
        EXPECT_EQ(s.id, (int) i);
        EXPECT_EQ(s.label, names[i]);
        EXPECT_NEAR(s.azimuth, azimuths[i] * 0.017453292f, 1e-6f);
        EXPECT_NEAR(s.elevation, elevations[i] * 0.017453292f, 1e-6f);
        // 2 m from the reference position; azimuth clockwise from the front
        // (x right, y front), elevation up.
        const double az = azimuths[i] * 3.14159265358979323846 / 180.0, el = elevations[i] * 3.14159265358979323846 / 180.0;
        // Upper front left, for example: at 35 degrees up the horizontal radius is 2 cos 35 =
        // 1.638, so x = -1.158, y = 0.9 + 1.158 = 2.058 and z = 1.2 + 1.147 = 2.347.
        EXPECT_NEAR(s.position.x, centre.x + 2.0 * std::cos(el) * std::sin(az), 1e-5);
        EXPECT_NEAR(s.position.y, centre.y + 2.0 * std::cos(el) * std::cos(az), 1e-5);
        EXPECT_NEAR(s.position.z, centre.z + 2.0 * std::sin(el), 1e-5);
        EXPECT_EQ(s.distance, 2.0f);
        EXPECT_EQ(s.gain, 1.0f);
        EXPECT_TRUE(s.enabled);
        EXPECT_FALSE(s.isLfe);
        EXPECT_EQ(s.radiatorSize, 0.12f);
        EXPECT_EQ(s.calibrationDistance, 2.0f);
    }
    // The back loudspeaker lies 2 m behind a centre at y = 0.9, so its y is negative.
    EXPECT_NEAR(layout.speakers[1].position.y, -1.1f, 1e-5f);
}

TEST(LateReverbRenderer, DirectionalHrtfIsBuiltOnlyWhileTheFieldIsOn)
{
    LateReverbRenderer late;
    late.prepare(48000.0, 256);
    const auto dataset = impulseDataset();
    hlv::ListenerPose pose;
    pose.position = { 1.0f, -2.0f, 1.5f };

    // At amount 0 the result is still true: nothing has to be built, so the caller has nothing to
    // retry. An active bank of -1 means that none has been built.
    EXPECT_TRUE(late.configureDirectionalHrtf(dataset, pose));
    EXPECT_EQ(late.renderer.activeBank.load(), -1) << "amount 0 leaves the renderer alone";

    late.directionalAmount = 0.5f;
    EXPECT_TRUE(late.configureDirectionalHrtf(dataset, pose));
    // The first successful build goes into bank 0.
    EXPECT_EQ(late.renderer.activeBank.load(), 0);

    LateReverbRenderer unprepared;
    unprepared.directionalAmount = 1.0f;
    EXPECT_FALSE(unprepared.configureDirectionalHrtf(dataset, pose)) << "a refusing renderer asks for a retry";
}

TEST(LateReverbRenderer, DirectionalFieldReplacesTheStereoTailByTheAmount)
{
    struct Row
    {
        float amount;
        float stereoWeight;
        float directionalWeight;
    };
    EXPECT_NEAR(std::cos(0.5f * 1.5707964f), 0.70710677f, 1e-7f);
    EXPECT_NEAR(std::sin(0.5f * 1.5707964f), 0.70710677f, 1e-7f);
    // The weights follow a quarter circle, cos for stereo and sin for directional, so at 0.5 both
    // are 0.7071 and their squares sum to 1. At amount 1 the stereo weight is written as the
    // cosine of the rounded pi/2, which leaves a tiny remainder instead of 0.
    for (const auto& row : { Row { 1.0f, std::cos(1.5707964f), 1.0f },
                             Row { 0.5f, std::cos(0.5f * 1.5707964f), std::sin(0.5f * 1.5707964f) } })
    {
        Rig rig;
        rig.late.directionalAmount = row.amount;
        ASSERT_TRUE(rig.late.configureDirectionalHrtf(impulseDataset(), {}));
        rig.late.reset(); // starts with the level settled at the amount
        rig.step(30);
        EXPECT_EQ(rig.late.directionalLevelCurrent, row.amount);
        // Without this check a silent directional output would let the comparison pass for the
        // stereo part alone.
        EXPECT_GT(rig.late.renderOutput.getMagnitude(0, 0, Rig::block), 0.0f);
        for (int t = 0; t < Rig::block; ++t)
            for (int e = 0; e < 2; ++e)
            {
                const float expected = 0.7f * (row.stereoWeight * rig.late.networkOutputs[0].getSample(e, t)
                                               + row.directionalWeight * rig.late.renderOutput.getSample(e, t));
                ASSERT_NEAR(rig.wet.getSample(e, t), expected, 1e-7f) << row.amount << " sample " << t;
            }

        // The field fades out when the amount returns to 0, then the stereo path takes over.
        rig.late.directionalAmount = 0.0f;
        // One second is ample for the fade. The level has to reach exactly 0, not just a small
        // value, because the comparison that follows is exact.
        rig.step(100);
        EXPECT_EQ(rig.late.directionalLevelCurrent, 0.0f);
        for (int t = 0; t < Rig::block; ++t)
            ASSERT_EQ(rig.wet.getSample(1, t), 0.7f * rig.late.networkOutputs[0].getSample(1, t));
    }
}

TEST(LateReverbRenderer, StereoPathWritesIntoAClearWetBus)
{
    Rig rig;
    rig.step(10);
    juce::AudioBuffer<float> wet(2, Rig::block);
    // clear() zeroes this value again, so sample 5 must hold the tail alone afterwards, with no
    // trace of 123.
    wet.setSample(0, 5, 123.0f);
    wet.clear();
    rig.late.process(rig.excitation.data(), wet, Rig::block);
    EXPECT_FALSE(wet.hasBeenCleared());
    EXPECT_EQ(wet.getSample(0, 5), 0.7f * rig.late.networkOutputs[0].getSample(0, 5));

    // Both shapes are refused: one channel is too few, and 960 samples exceed the prepared block.
    // The refusal has to come before the input is read, since excitation holds just 480 samples.
    juce::AudioBuffer<float> mono(1, Rig::block), longer(2, 2 * Rig::block);
    mono.clear();
    longer.clear();
    rig.late.process(rig.excitation.data(), mono, Rig::block);
    rig.late.process(rig.excitation.data(), longer, 2 * Rig::block);
    EXPECT_TRUE(mono.hasBeenCleared());
    EXPECT_TRUE(longer.hasBeenCleared());
}

TEST(LateReverbRenderer, ProcessingAllocatesNothing)
{
    Rig rig;
    rig.late.directionalAmount = 1.0f;
    ASSERT_TRUE(rig.late.configureDirectionalHrtf(impulseDataset(), {}));
    // Building the HRTF comes before the counter exists, and two blocks run first. From there on
    // the calls cover a network switch with its fade, new filter and modal settings, and the
    // directional field fading out.
    rig.step(2);
    hlv::test::AllocationCounter counter;
    rig.late.requestedNetwork = 4;
    rig.step(10);
    rig.late.setFrequencyLimits(120.0f, 9000.0f);
    rig.late.setModalControls(2.0f, 0.5f, 300.0f);
    rig.late.directionalAmount = 0.0f;
    rig.step(10);
    EXPECT_EQ(counter.count(), 0);
}

// A worker reconfigures the directional field and publishes network
// configurations while the audio thread runs the stage.
TEST(LateReverbRendererThreads, DirectionalAndNetworkUpdatesWhileRunning)
{
    Rig rig;
    rig.late.directionalAmount = 1.0f;
    const auto dataset = impulseDataset();
    std::atomic<bool> stop { false };
    std::thread worker([&] {
        hlv::ListenerPose pose;
        for (int k = 0; ! stop.load(); ++k)
        {
            pose.position.x = 0.01f * (float) (k % 50);
            rig.late.configureDirectionalHrtf(dataset, pose);
            const auto room = hlv::roomDescriptionFromSize(4.0f + 0.1f * (float) (k % 20), 6.0f, 3.0f);
            // Five networks and four presets have no common factor, so 20 passes combine each
            // network with each preset.
            rig.late.networks[(size_t) (k % 5)].configure(hlv::ReverbEstimator::estimate(room, hlv::presets[(size_t) (k % 4)]));
            rig.late.networks[(size_t) (k % 5)].publishModalBandLevels({ 1.2f, 1.1f, 1.0f, 1.0f });
            // Release order makes the configuration written above visible to a thread that loads
            // this request with acquire order.
            rig.late.requestedNetwork.store(k % 5, std::memory_order_release);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int b = 0; b < 400; ++b)
    {
        rig.step();
        ASSERT_TRUE(std::isfinite(rig.wet.getSample(0, 17)));
    }
    // The worker uses rig, dataset and stop by reference, so it has to be joined before they go
    // out of scope.
    stop = true;
    worker.join();
}

// A minute at the longest decay with the room-mode stretch at its maximum:
// 10 s of excitation, then silence. Nothing blows up and the tail decays.
TEST(LateReverbRenderer, MinuteAtTwelveSecondsStaysFiniteAndDecays)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    LateReverbRenderer late;
    late.prepare(rate, block);
    hlv::ReverbEstimate estimate;
    estimate.valid = true;
    for (auto& band : estimate.bands)
    {
        // 12 s is the upper clamp of the network decay time.
        band.rt60Seconds = 12.0f;
        band.absorption = 0.05f;
    }
    for (auto& network : late.networks)
    {
        ASSERT_TRUE(network.configure(estimate));
        network.publishModalBandLevels({ 8.0f, 8.0f, 8.0f, 8.0f });
    }
    late.setModalControls(3.0f, 0.0f, 500.0f);
    late.setLevel(1.0f);

    // A fixed seed gives the same noise on each run, so the energy figures are repeatable.
    juce::Random random(5);
    std::vector<float> input(block);
    juce::AudioBuffer<float> wet(2, block);
    // 48000 / 512 = 93.75 is cut to 93, so a counted second is 47616 samples, about 0.992 s.
    const int blocksPerSecond = (int) (rate / block);
    std::vector<double> energyPerSecond(60, 0.0);
    for (int b = 0; b < 60 * blocksPerSecond; ++b)
    {
        const int second = b / blocksPerSecond;
        for (auto& x : input)
            x = second < 10 ? random.nextFloat() - 0.5f : 0.0f;
        wet.clear();
        late.process(input.data(), wet, block);
        for (int ch = 0; ch < 2; ++ch)
            for (int t = 0; t < block; ++t)
            {
                const float y = wet.getSample(ch, t);
                ASSERT_TRUE(std::isfinite(y)) << "block " << b;
                energyPerSecond[(size_t) second] += (double) y * y;
            }
    }

    EXPECT_GT(energyPerSecond[9], 1e-3);
    // Starts at 11 because second 10 is the first silent one; it serves as the reference for the
    // first comparison.
    for (size_t s = 11; s < 60; ++s)
        ASSERT_LT(energyPerSecond[s], energyPerSecond[s - 1]) << "second " << s;
    // 12 s per 60 dB: 40 s take the energy down by about 200 dB.
    const double dropDb = 10.0 * std::log10(energyPerSecond[15] / energyPerSecond[55]);
    // 40 counted seconds are 39.7 s of audio, so the expected drop is about 198 dB, well inside
    // the tolerance.
    EXPECT_NEAR(dropDb, 200.0, 20.0);
}
