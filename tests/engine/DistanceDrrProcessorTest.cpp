#include <gtest/gtest.h>

#include "engine/room/DistanceDrrProcessor.h"
#include "engine/room/SpeakerRadiation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

using hlv::DistanceDrrProcessor;
using hlv::ResponseEq;
using hlv::SpeakerLayout;
using hlv::Vec3;
using hlv::VirtualSpeaker;

namespace
{
const Vec3 listener { 0.0f, 0.9f, 1.2f };

VirtualSpeaker speakerAt(Vec3 position, Vec3 axis = { 0.0f, -1.0f, 0.0f })
{
    VirtualSpeaker s;
    s.position = position;
    s.axis = axis;
    return s;
}

// A loudspeaker `metres` in front of the listener, facing it.
VirtualSpeaker facingListener(float metres)
{
    return speakerAt({ listener.x, listener.y + metres, listener.z });
}

SpeakerLayout layoutOf(std::vector<VirtualSpeaker> speakers)
{
    SpeakerLayout layout;
    layout.name = "test";
    layout.speakers = std::move(speakers);
    return layout;
}

void fillNoise(juce::AudioBuffer<float>& buffer, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(c, i, dist(rng));
}

// Feeds the air channel's pending design through, as the audio side would.
template <typename Predicate>
bool waitForAirTarget(DistanceDrrProcessor& processor, int slot, Predicate accept)
{
    for (int attempt = 0; attempt < 400; ++attempt)
    {
        auto& channel = processor.getAirChannel(slot);
        channel.beginBlock();
        if (accept(channel.getTargetSections()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
} // namespace

TEST(DistanceDrrProcessor, SceneValuesPerLoudspeaker)
{
    auto lfe = facingListener(3.0f);
    lfe.isLfe = true;
    auto loud = facingListener(2.0f);
    loud.gain = 6.0f;
    auto inverted = facingListener(2.0f);
    inverted.gain = -1.0f;
    auto small = facingListener(2.0f);
    small.radiatorSize = 0.06f;
    auto large = facingListener(2.0f);
    large.radiatorSize = 0.24f;
    auto away = facingListener(2.0f);
    away.axis = { 0.0f, 1.0f, 0.0f };
    away.radiatorSize = 0.5f;

    struct Expected
    {
        const char* what;
        VirtualSpeaker speaker;
        float distance, reverbWeight, diffuse, level;
        std::array<float, 4> directivity;
    };
    const Expected cases[] {
        { "on the listener", speakerAt(listener), 0.1f, 0.1f / 1.3f, 0.7828f, 1.0f, { 1, 1, 1, 1 } },
        { "LFE", lfe, 1.0f, 3.0f / 4.2f, 1.0f, 1.0f, { 1, 1, 1, 1 } },
        { "gain 6", loud, 2.0f, 2.0f / 3.2f, 0.7828f, 4.0f, { 1, 1, 1, 1 } },
        { "negative gain", inverted, 2.0f, 2.0f / 3.2f, 0.7828f, 0.0f, { 1, 1, 1, 1 } },
        { "small radiator", small, 2.0f, 2.0f / 3.2f, 0.8335f, 1.0f, { 1, 1, 1, 1 } },
        { "large radiator", large, 2.0f, 2.0f / 3.2f, 0.6814f, 1.0f, { 1, 1, 1, 1 } },
        { "facing away", away, 2.0f, 2.0f / 3.2f, 0.6814f, 1.0f, { 1.0f, 0.88f, 0.56f, 0.24f } },
    };

    std::vector<VirtualSpeaker> speakers;
    for (const auto& c : cases)
        speakers.push_back(c.speaker);

    DistanceDrrProcessor processor;
    processor.setScene(layoutOf(speakers), listener);

    for (int i = 0; i < (int) std::size(cases); ++i)
    {
        const auto& c = cases[i];
        EXPECT_NEAR(processor.getListenerDistance(i), c.distance, 1e-5f) << c.what;
        EXPECT_NEAR(processor.getReverbWeight(i), c.reverbWeight, 1e-6f) << c.what;
        EXPECT_NEAR(processor.getDiffuseGain(i), c.diffuse, 1e-4f) << c.what;
        EXPECT_EQ(processor.getLevel(i), c.level) << c.what;
        for (int b = 0; b < 4; ++b)
            EXPECT_NEAR(processor.getDirectivityGain(i, b), c.directivity[(size_t) b], 1e-6f) << c.what << " band " << b;
    }

    // Slots past the layout are neutral.
    for (int i = (int) std::size(cases); i < DistanceDrrProcessor::maxSpeakers; ++i)
    {
        EXPECT_EQ(processor.getReverbWeight(i), 0.0f);
        EXPECT_EQ(processor.getDiffuseGain(i), 1.0f);
        EXPECT_EQ(processor.getLevel(i), 1.0f);
        EXPECT_EQ(processor.getDirectivityGain(i, 3), 1.0f);
    }
}

TEST(DistanceDrrProcessor, DirectivityBeamsMoreForLargerRadiators)
{
    auto side = facingListener(2.0f);
    side.axis = { 1.0f, 0.0f, 0.0f }; // listener at 90 degrees off axis
    auto smallSide = side;
    smallSide.radiatorSize = 0.06f;
    auto largeSide = side;
    largeSide.radiatorSize = 0.24f;

    const auto smallGains = hlv::speakerDirectivityGains(smallSide, listener);
    const auto largeGains = hlv::speakerDirectivityGains(largeSide, listener);
    EXPECT_NEAR(smallGains[3], 0.24f + 0.76f * std::pow(0.5f, 2.35f * 0.5f), 1e-6f);
    for (int b = 1; b < 4; ++b)
        EXPECT_LT(largeGains[(size_t) b], smallGains[(size_t) b]) << b;
}

TEST(DistanceDrrProcessor, OnlyTheFirst64LoudspeakersArePublished)
{
    std::vector<VirtualSpeaker> speakers;
    for (int i = 0; i < 70; ++i)
        speakers.push_back(facingListener(1.0f + 0.1f * (float) i));

    DistanceDrrProcessor processor;
    processor.setScene(layoutOf(speakers), listener);
    EXPECT_NEAR(processor.getListenerDistance(63), 7.3f, 1e-4f);
}

TEST(DistanceDrrProcessor, AmountZeroLeavesTheFeedsToPassThrough)
{
    DistanceDrrProcessor processor;
    processor.prepare(48000.0, 256, layoutOf({ facingListener(6.0f) }), listener);

    juce::AudioBuffer<float> feeds(1, 256);
    fillNoise(feeds, 3);
    processor.setAmount(0.0f);
    EXPECT_FALSE(processor.process(feeds, 256, 1));
    EXPECT_TRUE(processor.isSilent());
}

TEST(DistanceDrrProcessor, FadesOutAndGoesSilentAfterTheAmountDrops)
{
    DistanceDrrProcessor processor;
    processor.prepare(48000.0, 512, layoutOf({ facingListener(6.0f), facingListener(2.0f) }), listener);

    juce::AudioBuffer<float> feeds(2, 512);
    processor.setAmount(1.0f);
    for (int b = 0; b < 5; ++b)
    {
        fillNoise(feeds, (unsigned) b);
        EXPECT_TRUE(processor.process(feeds, 512, 2));
    }
    EXPECT_FALSE(processor.isSilent());

    // Too long a block, or no loudspeakers: the stage stands aside.
    EXPECT_FALSE(processor.process(feeds, 513, 2));
    EXPECT_FALSE(processor.process(feeds, 512, 0));

    processor.setAmount(0.0f);
    int activeBlocks = 0;
    while (processor.process(feeds, 512, 2) && activeBlocks < 100)
        ++activeBlocks;

    // 1e-5 is reached after about 11.5 time constants of 20 ms.
    EXPECT_GT(activeBlocks, 15);
    EXPECT_LT(activeBlocks, 30);
    EXPECT_TRUE(processor.isSilent());
    EXPECT_FALSE(processor.process(feeds, 512, 2));
}

TEST(DistanceDrrProcessor, NeutralLoudspeakerPassesNearlyUnchanged)
{
    auto omni = facingListener(0.8f);
    omni.axis = {}; // no axis: no directivity, and within 1 m: no air correction
    DistanceDrrProcessor processor;
    processor.prepare(48000.0, 128, layoutOf({ omni }), listener);
    processor.setAmount(1.0f);

    juce::AudioBuffer<float> feeds(1, 128);
    fillNoise(feeds, 9);
    ASSERT_TRUE(processor.process(feeds, 128, 1));
    for (int i = 0; i < 128; ++i)
        EXPECT_NEAR(processor.getWorkBuffer().getSample(0, i), feeds.getSample(0, i), 1e-6f);
}

TEST(DistanceDrrProcessor, DesignThreadPublishesAirCorrectionAndWithdrawsIt)
{
    auto lfe = facingListener(5.0f);
    lfe.isLfe = true;
    DistanceDrrProcessor processor;
    processor.prepare(48000.0, 512, layoutOf({ facingListener(5.0f), facingListener(1.0f), lfe }), listener);
    EXPECT_TRUE(processor.isDesignThreadRunning());
    processor.setAmount(1.0f);

    const auto isIdentity = [](const ResponseEq::Design& d) {
        return std::all_of(d.begin(), d.end(), [](const auto& s) { return ResponseEq::isIdentity(s); });
    };
    ASSERT_TRUE(waitForAirTarget(processor, 0, [&](const auto& d) { return !isIdentity(d); }));
    EXPECT_NEAR(ResponseEq::magnitudeDb(processor.getAirChannel(0).getTargetSections(), 48000.0, 10000.0), -0.6352, 0.05);

    // Within 1 m and the LFE: identity designs, so their channels stay bypassed.
    for (int slot : { 1, 2 })
    {
        auto& channel = processor.getAirChannel(slot);
        channel.beginBlock();
        EXPECT_TRUE(isIdentity(channel.getTargetSections())) << slot;
        for (int i = 0; i < channel.getRampLength(); ++i)
            EXPECT_EQ(channel.tick(0.5f), 0.5f);
        EXPECT_TRUE(channel.isBypassed()) << slot;
    }

    processor.setAmount(0.0f);
    EXPECT_TRUE(waitForAirTarget(processor, 0, isIdentity));

    // A second preparation restarts the thread.
    processor.prepare(44100.0, 256, layoutOf({ facingListener(5.0f) }), listener);
    EXPECT_TRUE(processor.isDesignThreadRunning());
}

TEST(DistanceDrrProcessorThreads, DesignThreadPublishesWhileTheAudioSideRuns)
{
    std::vector<VirtualSpeaker> speakers;
    for (int i = 0; i < 16; ++i)
        speakers.push_back(facingListener(1.0f + 0.5f * (float) i));
    const auto layout = layoutOf(speakers);

    DistanceDrrProcessor processor;
    processor.prepare(48000.0, 64, layout, listener);

    std::atomic<bool> stop { false };
    std::thread sceneThread([&] {
        float offset = 0.0f;
        while (!stop.load())
        {
            offset = offset > 2.0f ? 0.0f : offset + 0.05f;
            processor.setScene(layout, { listener.x + offset, listener.y, listener.z });
            std::this_thread::yield();
        }
    });

    juce::AudioBuffer<float> feeds(16, 64);
    fillNoise(feeds, 5);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int block = 0;
    while (std::chrono::steady_clock::now() < end)
    {
        processor.setAmount((block++ / 20) % 2 == 0 ? 1.0f : 0.3f);
        processor.process(feeds, 64, 16);
    }

    stop = true;
    sceneThread.join();
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE(std::isfinite(processor.getWorkBuffer().getSample(0, i)));
}

// One NaN input sample spoils that block of its feed only: the feed's
// crossover states start again, and the other feeds never notice.
TEST(DistanceDrrProcessor, NonFiniteInputSampleDoesNotPoisonTheFeed)
{
    DistanceDrrProcessor processor;
    processor.prepare(48000.0, 256, layoutOf({ facingListener(6.0f), facingListener(3.0f) }), listener);
    processor.setAmount(1.0f);

    juce::AudioBuffer<float> feeds(2, 256);
    fillNoise(feeds, 1);
    ASSERT_TRUE(processor.process(feeds, 256, 2));

    fillNoise(feeds, 2);
    feeds.setSample(0, 100, std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(processor.process(feeds, 256, 2));
    EXPECT_TRUE(std::isfinite(processor.getWorkBuffer().getMagnitude(1, 0, 256)));

    for (int b = 0; b < 3; ++b)
    {
        fillNoise(feeds, 3 + (unsigned) b);
        ASSERT_TRUE(processor.process(feeds, 256, 2));
    }
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            ASSERT_TRUE(std::isfinite(processor.getWorkBuffer().getSample(c, i))) << c << ":" << i;
    EXPECT_GT(processor.getWorkBuffer().getMagnitude(0, 0, 256), 0.01f);
}
