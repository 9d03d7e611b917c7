/*
 * Exercises the distance stage from the published scene values to the audio. setScene turns a
 * layout and a listener into gains per slot, prepare also starts a design thread that publishes
 * air correction, and process shapes the feeds into a work buffer or returns false when the caller
 * should keep its own feeds. Amount and gains glide, so tests that look at a switch run several
 * blocks. The last part holds the processor against a per-sample model over changing amounts,
 * block lengths and a moving listener.
 */
#include <gtest/gtest.h>

#include "engine/room/DistanceDrrProcessor.h"
#include "engine/room/SpeakerRadiation.h"
#include "tests/support/HangBound.h"

#include <algorithm>
#include <array>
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
    // The deadline only ends a hang; a passing run returns as soon as accept agrees.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hlv::test::hangBoundMilliseconds);
    while (std::chrono::steady_clock::now() < deadline)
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
    // Reverb weight is d / (d + 1.2): 2 m gives 2 / 3.2. The distance has a floor of 0.1 m, and
    // the LFE reports 1 m while its weight still uses the real 3 m. Level is the gain held between
    // 0 and 4, so 6 becomes 4 and -1 becomes 0. Radiators of 0.24 and 0.5 share one diffuse gain,
    // which shows that size stops counting by 0.24.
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
    // At 90 degrees (1 + cos) / 2 is 0.5, which is raised to a power and scaled between the floor
    // of 0.24 and 1: 0.24 + 0.76 x 0.443 = 0.577.
    EXPECT_NEAR(smallGains[3], 0.24f + 0.76f * std::pow(0.5f, 2.35f * 0.5f), 1e-6f);
    // Band 0 is left out because the lowest band stays at 1 even for a loudspeaker facing away.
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
    // There are six loudspeakers more than slots: the last slot must still hold number 63, at 1 +
    // 0.1 x 63 = 7.3 m, and not one of those beyond it.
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
    // Five blocks are 2560 samples, about 2.7 time constants of 960, so the amount has climbed to
    // about 0.93 when it is dropped.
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
    // 11.5 time constants of 960 samples are about 11040 samples, or 22 blocks of 512. The cap of
    // 100 ends the loop should silence not come.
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
    // With all band gains at 1 the differences between the low passes cancel and the four bands
    // add up to the input again, so the tolerance only has to cover rounding. This holds from the
    // first sample, while the amount is still rising, because dry and shaped feeds are equal.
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
    // No block is processed in this test, so the design thread has to react to setAmount alone.
    ASSERT_TRUE(waitForAirTarget(processor, 0, [&](const auto& d) { return !isIdentity(d); }));
    EXPECT_NEAR(ResponseEq::magnitudeDb(processor.getAirChannel(0).getTargetSections(), 48000.0, 10000.0), -0.6352, 0.05);

    // Within 1 m and the LFE: identity designs, so their channels stay bypassed.
    for (int slot : { 1, 2 })
    {
        auto& channel = processor.getAirChannel(slot);
        channel.beginBlock();
        EXPECT_TRUE(isIdentity(channel.getTargetSections())) << slot;
        // A channel may still be in a ramp, so it is fed for a whole ramp before it has to report
        // bypass. An identity design must return the samples exactly, not just closely.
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

    // Three threads meet here: this one moves the scene, the design thread publishes, and the main
    // thread plays the audio side.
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
    // A fixed amount of work, however the threads are scheduled.
    for (int block = 0; block < 4000; ++block)
    {
        processor.setAmount((block / 20) % 2 == 0 ? 1.0f : 0.3f);
        processor.process(feeds, 64, 16);
    }

    stop = true;
    sceneThread.join();
    // Which scene the last block saw depends on scheduling, so only finiteness can be asked.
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
    // A one-pole filter feeds its state back, l += (x - l) * c, so a single NaN would stay in it
    // for good unless the state is started again.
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
    // A feed that had simply been muted would be finite as well; it has to be audible again.
    EXPECT_GT(processor.getWorkBuffer().getMagnitude(0, 0, 256), 0.01f);
}

namespace
{
// The audio stage one sample and one loudspeaker at a time, as defined: three
// one-pole crossovers, four smoothed band gains, the smoothed amount blending
// the shaped feed with the dry one. Loudspeakers within a metre of the
// listener get no air correction, so the air channels pass the samples on.
struct ReferenceDistanceStage
{
    // Times and frequencies become per-sample coefficients: at 48 kHz 20 ms is 960 samples, and 1
    // - exp(-1 / 960) is about 0.00104.
    explicit ReferenceDistanceStage(double sampleRate)
        : smoothing(onePole(1.0 / (0.02 * sampleRate))),
          crossover { onePole(2.0 * juce::MathConstants<double>::pi * 180.0 / sampleRate),
                      onePole(2.0 * juce::MathConstants<double>::pi * 710.0 / sampleRate),
                      onePole(2.0 * juce::MathConstants<double>::pi * 2800.0 / sampleRate) }
    {
    }

    static float onePole(double exponent) { return (float) (1.0 - std::exp(-exponent)); }

    // False when the stage stands aside and the feeds go on unprocessed.
    bool process(const DistanceDrrProcessor& published, const std::vector<std::vector<float>>& feeds, int start,
                 int n, float amount, std::vector<std::vector<float>>& out)
    {
        const int count = (int) feeds.size();
        // Both conditions are needed: with the amount at 0 and the smoothed amount still above
        // 1e-5 the stage keeps running, so that the fade is played out. Clearing primed makes the
        // next start begin afresh.
        if (amount <= 0.0f && smoothedAmount <= 1.0e-5f)
        {
            smoothedAmount = 0.0f;
            primed = false;
            return false;
        }

        gains.resize((size_t) count);
        lowPasses.resize((size_t) count);
        // Targets are taken from the processor itself, so this checks the audio path and not how
        // directivity is worked out. They are read once per call, which makes a scene change take
        // effect at a block boundary.
        std::vector<std::array<float, 4>> targets((size_t) count);
        for (int i = 0; i < count; ++i)
            for (int b = 0; b < 4; ++b)
                targets[(size_t) i][(size_t) b] = published.getDirectivityGain(i, b);

        // At a start the gains sit at their targets and the low passes at the first sample. From
        // zero they would glide in and colour the first milliseconds.
        if (!primed)
        {
            for (int i = 0; i < count; ++i)
            {
                gains[(size_t) i] = targets[(size_t) i];
                lowPasses[(size_t) i].fill(feeds[(size_t) i][(size_t) start]);
            }
            primed = true;
        }

        for (int s = start; s < start + n; ++s)
        {
            // Advanced once per sample, outside the loop over feeds; inside it, the smoothing
            // would run faster with more loudspeakers.
            smoothedAmount += (amount - smoothedAmount) * smoothing;
            for (int i = 0; i < count; ++i)
            {
                const float x = feeds[(size_t) i][(size_t) s];
                auto& l = lowPasses[(size_t) i];
                auto& g = gains[(size_t) i];
                for (int k = 0; k < 3; ++k)
                    l[(size_t) k] += (x - l[(size_t) k]) * crossover[(size_t) k];
                for (int b = 0; b < 4; ++b)
                    g[(size_t) b] += (targets[(size_t) i][(size_t) b] - g[(size_t) b]) * smoothing;
                // The bands are differences between neighbouring low passes, so the four add up to
                // x. With x = 1 and low passes at 0.2, 0.5 and 0.9 the bands are 0.2, 0.3, 0.4 and
                // 0.1.
                const float shaped = g[0] * l[0] + g[1] * (l[1] - l[0]) + g[2] * (l[2] - l[1]) + g[3] * (x - l[2]);
                out[(size_t) i][(size_t) s] = x + (shaped - x) * smoothedAmount;
            }
        }

        // The block in which the fade ends still counts as processed; the one after it is refused
        // if the amount is still 0.
        if (amount <= 0.0f && smoothedAmount <= 1.0e-5f)
        {
            smoothedAmount = 0.0f;
            primed = false;
        }
        return true;
    }

    float smoothing;
    std::array<float, 3> crossover;
    float smoothedAmount = 0.0f;
    bool primed = false;
    std::vector<std::array<float, 4>> gains;
    std::vector<std::array<float, 3>> lowPasses;
};

struct LaneGroupCase
{
    int feeds;
    int block;
};

// GoogleTest finds this by its name and argument type and uses it in failure messages; otherwise
// it would print the raw bytes.
void PrintTo(const LaneGroupCase& row, std::ostream* out)
{
    *out << row.feeds << " feeds, block " << row.block;
}

class DistanceStageLaneGroups : public ::testing::TestWithParam<LaneGroupCase>
{
};
} // namespace

// The stage runs feeds in groups of eight, four and one SIMD lanes. Every
// loudspeaker has its own directivity, the amount is partial and changes, the
// scene moves (the band gains glide), the stage falls silent and starts again:
// each feed must follow the per-sample definition, whatever its lane.
TEST_P(DistanceStageLaneGroups, MatchesThePerSampleDefinition)
{
    const auto [count, block] = GetParam();
    constexpr double rate = 48000.0;
    std::mt19937 rng((unsigned) (count * 131 + block));
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);

    // Within a metre of the listener, pointing anywhere, radiators of every size.
    std::vector<VirtualSpeaker> speakers;
    for (int i = 0; i < count; ++i)
    {
        const float angle = 6.2831853f * (float) i / (float) count;
        const float metres = 0.3f + 0.4f * (float) (i % 5) / 4.0f;
        auto speaker = speakerAt({ listener.x + metres * std::sin(angle), listener.y + metres * std::cos(angle), listener.z + 0.1f * unit(rng) },
                                 { unit(rng), unit(rng), unit(rng) });
        // 7 and 11 share no factor, so any eleven loudspeakers in a row have eleven different
        // sizes, from 0.04 to 0.34, and neighbours in a lane group differ.
        speaker.radiatorSize = 0.04f + 0.3f * (float) ((i * 7) % 11) / 10.0f;
        speakers.push_back(speaker);
    }
    const auto layout = layoutOf(speakers);
    // The farthest loudspeaker is about 0.71 m away and this move is about 0.18 m, so all of them
    // stay within the metre that keeps air correction out.
    const Vec3 movedListener { listener.x + 0.15f, listener.y - 0.1f, listener.z };

    DistanceDrrProcessor processor;
    processor.prepare(rate, block, layout, listener);
    int nonUnit = 0;
    for (int i = 0; i < count; ++i)
        nonUnit += processor.getDirectivityGain(i, 3) < 0.95f ? 1 : 0;
    // With gains near 1 the result would equal the input whatever the lanes did, and the
    // comparison would prove little.
    ASSERT_GE(nonUnit, std::max(1, count / 2)) << "most loudspeakers must colour their sound";

    // Amount by stretch: partial, lower, off until the stage is silent, on again.
    struct Stretch
    {
        int from;
        float amount;
    };
    // From about 0.35 the fade to 1e-5 takes some 10.5 time constants, about 10000 samples. It
    // therefore ends near 16000, which leaves silent blocks before the restart at 20000.
    const Stretch stretches[] { { 0, 0.6f }, { 3000, 0.35f }, { 6000, 0.0f }, { 20000, 0.8f } };
    constexpr int total = 24000;
    constexpr int sceneMove = 4500;

    std::vector<std::vector<float>> feeds((size_t) count, std::vector<float>(total));
    for (int i = 0; i < count; ++i)
        for (int t = 0; t < total; ++t)
            feeds[(size_t) i][(size_t) t] = 0.5f * unit(rng) + 0.3f * std::sin(0.01f * (float) (t * (i + 1)));

    ReferenceDistanceStage reference(rate);
    std::vector<std::vector<float>> expected((size_t) count, std::vector<float>(total));
    juce::AudioBuffer<float> feedBlock(count, block);
    bool moved = false;
    bool wentSilent = false;
    double worst = 0.0;
    std::uniform_int_distribution<int> blockLength(1, block);

    for (int done = 0; done < total;)
    {
        // About a third of the blocks are full and the others have a random length, so smoothing
        // and filter states must carry over between blocks of uneven length.
        const int n = std::min(total - done, rng() % 3 == 0 ? block : blockLength(rng));
        float amount = 0.0f;
        for (const auto& stretch : stretches)
            if (done >= stretch.from)
                amount = stretch.amount;
        if (!moved && done >= sceneMove)
        {
            // Moved before both sides run, so processor and reference head for the new gains in
            // the same block.
            processor.setScene(layout, movedListener);
            moved = true;
        }

        for (int i = 0; i < count; ++i)
            feedBlock.copyFrom(i, 0, feeds[(size_t) i].data() + done, n);

        processor.setAmount(amount);
        const bool ran = processor.process(feedBlock, n, count);
        // The reference gets the same block splits, since it reads amount and targets once per
        // block.
        const bool expectedToRun = reference.process(processor, feeds, done, n, amount, expected);
        ASSERT_EQ(ran, expectedToRun) << "at sample " << done;
        wentSilent = wentSilent || !ran;

        for (int i = 0; i < count; ++i)
            for (int k = 0; k < n; ++k)
            {
                const float actual = ran ? processor.getWorkBuffer().getSample(i, k) : feeds[(size_t) i][(size_t) (done + k)];
                const float wanted = ran ? expected[(size_t) i][(size_t) (done + k)] : feeds[(size_t) i][(size_t) (done + k)];
                const double error = std::abs((double) actual - (double) wanted);
                if (error > worst)
                    worst = error;
                ASSERT_LT(error, 1.0e-5) << "feed " << i << " at sample " << done + k;
            }
        done += n;
    }

    EXPECT_TRUE(wentSilent) << "the stage must fall silent and start again";
    EXPECT_LT(worst, 1.0e-5);
}

// The counts cover each group size and its leftovers: 13 is 8 + 4 + 1, 29 is 3 x 8 + 4 + 1, 3 is
// three single lanes, and 64 fills the slots. Test names may hold only letters, digits and
// underscores, hence names such as 13feeds_block256.
INSTANTIATE_TEST_SUITE_P(Feeds, DistanceStageLaneGroups,
                         ::testing::Values(LaneGroupCase { 1, 64 }, LaneGroupCase { 3, 128 }, LaneGroupCase { 4, 64 },
                                           LaneGroupCase { 5, 256 }, LaneGroupCase { 8, 64 }, LaneGroupCase { 9, 128 },
                                           LaneGroupCase { 13, 256 }, LaneGroupCase { 16, 64 }, LaneGroupCase { 29, 128 },
                                           LaneGroupCase { 64, 512 }),
                         [](const auto& row)
                         { return std::to_string(row.param.feeds) + "feeds_block" + std::to_string(row.param.block); });
