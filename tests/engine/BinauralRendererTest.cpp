/*
 * Checks a two-ear renderer against predictions worked out by hand, sample by sample. The datasets
 * hold one measurement whose responses have a single non-zero sample, so the output shows gains,
 * delays and fades directly instead of a filtered signal. The order of calls is prepare, then
 * configure, which fills one of two bank slots, then process, which plays the active bank and
 * moves over to a pending one. Tests follow that state through activeBank and pendingBank, where
 * -1 means no bank. Most rendering goes through the render helper, which feeds a signal in blocks
 * and gathers both ears.
 */
#include "engine/binaural/BinauralRenderer.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <new>
#include <thread>



namespace
{
using hlv::BinauralRenderer;

// The value-initialised mode is enough here: with one measurement in the dataset, no expected
// value depends on how directions are interpolated.
constexpr auto anyMode = hlv::HrtfInterpolationMode {};

// One measurement straight ahead; every direction gets this pair.
hlv::HrtfDataset makeDataset(std::vector<float> left, std::vector<float> right, float delayLeft = 0.0f,
                             float delayRight = 0.0f)
{
    hlv::HrtfDataset dataset;
    dataset.sampleRate = 48000.0;
    // The length is taken from the left ear alone, so both vectors must be equally long, and it
    // has to be read before left is moved away below.
    dataset.irLength = static_cast<int32_t>(left.size());

    hlv::HrirMeasurement measurement;
    measurement.distance = 1.5f;
    measurement.left = std::move(left);
    measurement.right = std::move(right);
    measurement.delayLeft = delayLeft;
    measurement.delayRight = delayRight;
    dataset.measurements.push_back(std::move(measurement));

    // A single point on the +y axis whose last field, 0, is the index of the only measurement. The
    // search tree built from it therefore has just one possible answer.
    std::vector<hlv::HrtfDirectionPoint> points { { 0.0, 1.0, 0.0, 0 } };
    dataset.index.nodes.reserve(points.size());
    dataset.rootNode = dataset.index.buildRecursive(points, 0, points.size());
    return dataset;
}

// The length must be at least 1, because element 0 is written unconditionally.
std::vector<float> unitImpulse(int length)
{
    std::vector<float> response(static_cast<size_t>(length), 0.0f);
    response[0] = 1.0f;
    return response;
}

// Convolving with this response leaves a signal unchanged whatever the length. The length only
// matters where a test needs a given warm-up or tail.
hlv::HrtfDataset impulseDataset(int length = 1)
{
    return makeDataset(unitImpulse(length), unitImpulse(length));
}

// Distance and position are separate fields, set here to agree: the speaker lies on +y at the
// given distance. A test that changes only one of them must know which one the checked feature
// reads.
hlv::VirtualSpeaker speakerAt(float distance, float gain = 1.0f)
{
    hlv::VirtualSpeaker speaker;
    speaker.distance = distance;
    speaker.position = { 0.0f, distance, 0.0f };
    speaker.gain = gain;
    return speaker;
}

hlv::SpeakerLayout layoutOf(std::vector<hlv::VirtualSpeaker> speakers)
{
    hlv::SpeakerLayout layout;
    layout.name = "test";
    layout.speakers = std::move(speakers);
    return layout;
}

// Renders `total` samples of a signal in blocks and collects both ears.
struct Run
{
    std::vector<float> left;
    std::vector<float> right;
};

// The signal is called with the channel and the sample index counted from the start of this call,
// not of the block. The renderer keeps its history between calls, so a second render continues
// from the first. The block size should not exceed the one given to prepare.
template <typename Signal>
Run render(BinauralRenderer& renderer, int channels, int total, int block, Signal signal, int startOffset = 0)
{
    Run run;
    juce::AudioBuffer<float> input(channels, block);
    juce::AudioBuffer<float> output(2, block + startOffset);

    for (int done = 0; done < total; done += block)
    {
        // The last block is cut short when total is no multiple of block: 496 samples in blocks of
        // 256 are processed as 256 and then 240. This lets a test stop on an exact sample.
        const int n = std::min(block, total - done);

        for (int ch = 0; ch < channels; ++ch)
            for (int k = 0; k < n; ++k)
                input.setSample(ch, k, signal(ch, done + k));

        // Only n samples are handed over, so what an earlier, longer block left at the end of the
        // input buffer is not rendered.
        renderer.process(input, channels, output, startOffset, n);

        for (int k = 0; k < n; ++k)
        {
            run.left.push_back(output.getSample(0, startOffset + k));
            run.right.push_back(output.getSample(1, startOffset + k));
        }
    }

    return run;
}

// Since k runs over the whole render call, the impulse occurs once and not at the start of each
// block.
auto impulseOnChannel(int channel)
{
    return [channel](int ch, int k) { return ch == channel && k == 0 ? 1.0f : 0.0f; };
}

// With a steady 1 at the input, the output equals the gain in force at each sample, which makes a
// fade curve directly readable.
auto constantOne = [](int, int) { return 1.0f; };

TEST(BinauralRenderer, RefusesToConfigureUntilPreparedAndGivenSomethingToRender)
{
    BinauralRenderer renderer;
    const auto dataset = impulseDataset();
    const auto layout = layoutOf({ speakerAt(2.0f) });

    EXPECT_FALSE(renderer.configure(dataset, layout, anyMode, true, 2));

    juce::AudioBuffer<float> input(1, 64);
    juce::AudioBuffer<float> output(2, 64);
    input.clear();
    input.setSample(0, 0, 1.0f);
    // The buffer's memory is not cleared on construction, so it is zeroed before one sample is set
    // to 7. That marker shows that process must write silence itself and not just return early.
    output.applyGain(0.0f);
    output.setSample(0, 3, 7.0f);
    renderer.process(input, 1, output, 0, 64);
    EXPECT_EQ(output.getMagnitude(0, 64), 0.0f) << "an unprepared renderer is silent";

    renderer.prepare(48000.0, 64);
    EXPECT_FALSE(renderer.configure(hlv::HrtfDataset {}, layout, anyMode, true, 2));
    EXPECT_FALSE(renderer.configure(dataset, hlv::SpeakerLayout {}, anyMode, true, 2));
    // The refused calls must leave no trace: no slot becomes active until a configure succeeds.
    EXPECT_EQ(renderer.activeBank.load(), -1);
    EXPECT_TRUE(renderer.configure(dataset, layout, anyMode, true, 2));
}

TEST(BinauralRenderer, FirstBankIsHeardOnTheNextBlockWithoutFade)
{
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 64);
    // The last two arguments switch the distance model off and set the normalisation count to 1,
    // so a speaker with gain 1 at any distance passes the input unscaled and undelayed.
    ASSERT_TRUE(renderer.configure(impulseDataset(8), layoutOf({ speakerAt(1.0f) }), anyMode, false, 1));
    EXPECT_EQ(renderer.activeBank.load(), 0);
    EXPECT_EQ(renderer.pendingBank.load(), -1);

    const auto run = render(renderer, 1, 64, 64, impulseOnChannel(0));
    // The impulse comes out at sample 0, so the renderer adds no latency of its own and the first
    // bank starts at full level.
    EXPECT_NEAR(run.left[0], 1.0f, 1e-6f);
    EXPECT_NEAR(run.right[0], 1.0f, 1e-6f);
    EXPECT_NEAR(run.left[1], 0.0f, 1e-6f);
}

TEST(BinauralRenderer, RefusesASecondConfigureWhileANewBankIsPending)
{
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 256);
    const auto dataset = impulseDataset(16);
    const auto layout = layoutOf({ speakerAt(1.0f) });

    ASSERT_TRUE(renderer.configure(dataset, layout, anyMode, false, 1));
    // The first configure took slot 0 and made it active at once. This one finds a bank playing
    // and goes to slot 1 as pending, which leaves no free slot for a third call.
    ASSERT_TRUE(renderer.configure(dataset, layout, anyMode, false, 1));
    EXPECT_EQ(renderer.pendingBank.load(), 1);
    EXPECT_FALSE(renderer.configure(dataset, layout, anyMode, false, 1));

    // 16 samples of warm-up plus 480 of fade is exactly the time the change needs, so the new bank
    // must be active after the last of these 496 samples.
    render(renderer, 1, 16 + 480, 256, constantOne);
    EXPECT_EQ(renderer.activeBank.load(), 1);
    EXPECT_EQ(renderer.pendingBank.load(), -1);
    EXPECT_TRUE(renderer.configure(dataset, layout, anyMode, false, 1));
    EXPECT_EQ(renderer.pendingBank.load(), 0) << "the retired slot is reused";
}

// The fade lasts 10 ms, so its length follows the rate: 480 samples at 48000 Hz and 441 at 44100
// Hz.
struct FadeCase
{
    double sampleRate;
    int block;
    int fadeLength;
};

class BinauralRendererFade : public ::testing::TestWithParam<FadeCase>
{
};

// The old bank plays 1, the new one 0.5: the new one stays inaudible for its
// 512-sample warm-up, then takes over linearly and exactly on time.
TEST_P(BinauralRendererFade, WarmsUpForTheLongestResponseThenFadesLinearly)
{
    const auto [sampleRate, block, fadeLength] = GetParam();
    constexpr int warmup = 512;

    BinauralRenderer renderer;
    renderer.prepare(sampleRate, block);
    const auto dataset = impulseDataset(warmup);

    ASSERT_TRUE(renderer.configure(dataset, layoutOf({ speakerAt(1.0f, 1.0f) }), anyMode, false, 1));
    // Puts the old bank into steady playback first, so that sample 0 of the next run is the first
    // one after the second configure.
    render(renderer, 1, 3 * block, block, constantOne);
    ASSERT_TRUE(renderer.configure(dataset, layoutOf({ speakerAt(1.0f, 0.5f) }), anyMode, false, 1));

    // The two extra blocks check that the level stays at 0.5 once the fade is over.
    const int total = warmup + fadeLength + 2 * block;
    const auto run = render(renderer, 1, total, block, constantOne);

    for (int k = 0; k < total; ++k)
    {
        // For a fade of 480, t is 0 up to sample 512, 0.5 at sample 752, where the output is 0.75,
        // and 1 from sample 992 on. The clamp covers the warm-up before the ramp and the hold
        // after it.
        const float t = std::clamp(static_cast<float>(k - warmup) / static_cast<float>(fadeLength), 0.0f, 1.0f);
        const float expected = 1.0f - 0.5f * t;
        ASSERT_NEAR(run.left[static_cast<size_t>(k)], expected, 2e-5f) << "sample " << k;
        ASSERT_NEAR(run.right[static_cast<size_t>(k)], expected, 2e-5f) << "sample " << k;
    }

    EXPECT_EQ(renderer.activeBank.load(), 1);
    EXPECT_EQ(renderer.pendingBank.load(), -1);
}

// Blocks of 500 put both the end of the warm-up and the end of the fade inside a block. With 64
// the warm-up ends on a block boundary, but the fade ends at sample 953, inside one.
INSTANTIATE_TEST_SUITE_P(Rates, BinauralRendererFade,
                         ::testing::Values(FadeCase { 48000.0, 128, 480 }, FadeCase { 48000.0, 500, 480 },
                                           FadeCase { 44100.0, 64, 441 }));

// The rows reach both ends of each range. At 0.05 m the gain 2 / 0.1 = 20 is held at 4, and at 10
// m 0.2 is raised to 0.25. At 50 m the delay would be about 6997 samples and is held at 5760.
TEST(BinauralRenderer, DistanceModelSetsGainAndPropagationDelay)
{
    struct Row
    {
        float distance;
        float gain;
        float delaySamples;
    };

    // Gain 2 / max(distance, 0.1) within 0.25..4; delay distance / 343 m/s,
    // held at the ring's 5760 samples at 48 kHz.
    const Row rows[] = {
        { 0.05f, 4.0f, 0.05f / 343.0f * 48000.0f },
        { 2.0f, 1.0f, 2.0f / 343.0f * 48000.0f },
        { 3.43f, 2.0f / 3.43f, 480.0f },
        { 10.0f, 0.25f, 10.0f / 343.0f * 48000.0f },
        { 50.0f, 0.25f, 5760.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.distance);
        BinauralRenderer renderer;
        renderer.prepare(48000.0, 512);
        ASSERT_TRUE(renderer.configure(impulseDataset(), layoutOf({ speakerAt(row.distance) }), anyMode, true, 1));

        // 6144 samples run past the longest delay of 5760, so the impulse arrives within the run
        // for each row.
        const auto run = render(renderer, 1, 6144, 512, impulseOnChannel(0));
        // Sum and centroid of the interpolated impulse; everything else is
        // convolution rounding.
        const auto near = [&](size_t k) { return std::abs(static_cast<float>(k) - row.delaySamples) < 3.0f; };
        // A fractional delay spreads the impulse over neighbouring samples, so no single sample
        // shows the gain or the delay. The samples still add up to the gain, and their weighted
        // mean position is the delay: shares of 0.12 at 279 and 0.88 at 280 would give 279.88, the
        // delay for 2 m.
        double sum = 0.0;
        double moment = 0.0;

        for (size_t k = 0; k < run.left.size(); ++k)
        {
            if (! near(k))
            {
                ASSERT_NEAR(run.left[k], 0.0f, 1e-6f) << "sample " << k;
                continue;
            }

            sum += run.left[k];
            moment += static_cast<double>(k) * run.left[k];
        }

        EXPECT_NEAR(sum, row.gain, 1e-5);
        EXPECT_NEAR(moment / sum, row.delaySamples, 1e-3);
    }

    // 3.43 m takes 0.01 s, a whole 480 samples, so here the impulse must stay in one sample.
    BinauralRenderer exact;
    exact.prepare(48000.0, 512);
    ASSERT_TRUE(exact.configure(impulseDataset(), layoutOf({ speakerAt(3.43f) }), anyMode, true, 1));
    const auto run = render(exact, 1, 1024, 512, impulseOnChannel(0));
    EXPECT_NEAR(run.left[480], 2.0f / 3.43f, 1e-5f);
    EXPECT_NEAR(run.left[479] + run.left[481], 0.0f, 1e-5f);
}

// The speaker stands at 10 m with the distance model off, so neither the 0.25 gain nor a delay may
// appear. Normalisation divides by the square root of the count passed in, not of the number of
// speakers: 1 / sqrt(2) = 0.7071 and 1 / sqrt(32) = 0.1768. A disabled speaker still configures
// successfully and is merely silent.
TEST(BinauralRenderer, GainsWithoutDistanceModelDisabledSpeakersAndNormalisation)
{
    struct Row
    {
        const char* what;
        float speakerGain;
        bool enabled;
        int normalisationCount;
        float expected;
    };

    const Row rows[] = {
        { "own gain only, no distance delay", 0.5f, true, 1, 0.5f },
        { "disabled", 1.0f, false, 1, 0.0f },
        { "normalised by 2", 1.0f, true, 2, 0.70710677f },
        { "normalised by 32", 1.0f, true, 32, 0.17677669f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        BinauralRenderer renderer;
        renderer.prepare(48000.0, 256);
        auto speaker = speakerAt(10.0f, row.speakerGain);
        speaker.enabled = row.enabled;
        ASSERT_TRUE(renderer.configure(impulseDataset(), layoutOf({ speaker }), anyMode, false, row.normalisationCount));

        const auto run = render(renderer, 1, 256, 256, impulseOnChannel(0));
        EXPECT_NEAR(run.left[0], row.expected, 1e-6f);
        EXPECT_NEAR(run.right[0], row.expected, 1e-6f);
    }
}

// Negative x is the left side, and mirroring the position swaps the ears. The amount blends
// linearly from 1 to the full ear gain: half of 1.2479 gives 1 + 0.5 * 0.2479 = 1.1240. At 1 m to
// the side, or 2 m ahead, both gains are 1.
TEST(BinauralRenderer, NearFieldEarGainsScaleTheEarsByTheAmount)
{
    struct Row
    {
        hlv::Vec3 position;
        float amount;
        float left;
        float right;
    };

    const Row rows[] = {
        { { -0.3f, 0.0f, 0.0f }, 1.0f, 1.2479f, 0.8376f },
        { { -0.3f, 0.0f, 0.0f }, 0.5f, 1.1240f, 0.9188f },
        { { -0.3f, 0.0f, 0.0f }, 0.0f, 1.0f, 1.0f },
        { { 0.3f, 0.0f, 0.0f }, 1.0f, 0.8376f, 1.2479f },
        { { -1.0f, 0.0f, 0.0f }, 1.0f, 1.0f, 1.0f },
        { { 0.0f, 2.0f, 0.0f }, 1.0f, 1.0f, 1.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE(::testing::Message() << row.position.x << "," << row.position.y << " amount " << row.amount);
        BinauralRenderer renderer;
        renderer.prepare(48000.0, 64);
        auto speaker = speakerAt(1.0f);
        // Only the position changes between rows while distance stays 1, so the ear gains have to
        // come from the position.
        speaker.position = row.position;
        speaker.radiatorSize = 0.12f;
        ASSERT_TRUE(renderer.configure(impulseDataset(), layoutOf({ speaker }), anyMode, false, 1));

        // The amount is set after configure and applies from the first rendered sample, without
        // building a new bank.
        renderer.nearFieldAmount = row.amount;
        const auto run = render(renderer, 1, 64, 64, impulseOnChannel(0));
        EXPECT_NEAR(run.left[0], row.left, 1e-4f);
        EXPECT_NEAR(run.right[0], row.right, 1e-4f);
    }
}

// The delay stored with a response is split linearly between two samples: 2.5 puts half of the
// impulse at sample 2 and half at sample 3, while a whole 3 leaves it in one piece. It applies
// even though the distance model is off.
TEST(BinauralRenderer, ResponsesCarryTheirFractionalDelay)
{
    struct Row
    {
        float delaySamples;
        std::vector<float> expected;
    };

    const Row rows[] = {
        { 2.5f, { 0.0f, 0.0f, 0.5f, 0.5f, 0.0f } },
        { 0.0f, { 1.0f, 0.0f, 0.0f } },
        { 3.0f, { 0.0f, 0.0f, 0.0f, 1.0f, 0.0f } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.delaySamples);
        // The dataset holds delays in seconds, so the row's sample count is divided by the rate.
        const float delaySeconds = row.delaySamples / 48000.0f;
        BinauralRenderer renderer;
        renderer.prepare(48000.0, 64);
        ASSERT_TRUE(renderer.configure(makeDataset({ 1.0f }, { 1.0f }, delaySeconds, delaySeconds),
                                       layoutOf({ speakerAt(1.0f) }), anyMode, false, 1));

        const auto run = render(renderer, 1, 64, 64, impulseOnChannel(0));

        for (size_t k = 0; k < row.expected.size(); ++k)
        {
            EXPECT_NEAR(run.left[k], row.expected[k], 1e-6f) << "sample " << k;
            EXPECT_NEAR(run.right[k], row.expected[k], 1e-6f) << "sample " << k;
        }
    }
}

TEST(BinauralRenderer, LowFrequencyDifferenceBetweenTheEarsIsRemoved)
{
    // Opposite-polarity ears: all side, so only what lies above 180 Hz stays.
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 512);
    ASSERT_TRUE(renderer.configure(makeDataset(unitImpulse(512), [] {
                                       auto r = unitImpulse(512);
                                       r[0] = -1.0f;
                                       return r;
                                   }()),
                                   layoutOf({ speakerAt(1.0f) }), anyMode, false, 1));

    constexpr double frequency = 40.0;
    const auto run = render(renderer, 1, 9600, 512, [](int, int k) {
        return static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * frequency * k / 48000.0));
    });

    float peak = 0.0f;

    // The first 4800 samples, four periods of the 40 Hz tone, are skipped so that the onset does
    // not count towards the peak.
    for (size_t k = 4800; k < run.left.size(); ++k)
        peak = std::max({ peak, std::abs(run.left[k]), std::abs(run.right[k]) });

    // A fourth-order high-pass at 180 Hz lets about (40/180)^4 through.
    EXPECT_LT(peak, 0.01f);
    // (40/180)^4 is about 0.0024, between the two limits. The lower one shows that the difference
    // is filtered by frequency and not simply dropped.
    EXPECT_GT(peak, 0.0005f);
}

TEST(BinauralRenderer, SilentInputBeyondTheLongestResponseGivesExactSilence)
{
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 128);
    ASSERT_TRUE(renderer.configure(impulseDataset(300), layoutOf({ speakerAt(2.0f), speakerAt(3.0f) }), anyMode, true, 2));

    const auto run = render(renderer, 2, 4096, 128, [](int, int k) { return k < 100 ? 0.3f : 0.0f; });

    // The input ends at sample 100, the 3 m speaker adds about 420 samples and the response 300,
    // so all sound is over near sample 820. The comparison is exact: not even a rounding residue
    // may remain.
    for (size_t k = 3000; k < run.left.size(); ++k)
    {
        ASSERT_EQ(run.left[k], 0.0f) << "sample " << k;
        ASSERT_EQ(run.right[k], 0.0f) << "sample " << k;
    }
}

TEST(BinauralRenderer, ResetClearsHistoryAndPrepareForgetsTheBanks)
{
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 64);
    const auto dataset = impulseDataset(256);
    const auto layout = layoutOf({ speakerAt(2.0f) });
    ASSERT_TRUE(renderer.configure(dataset, layout, anyMode, true, 1));

    // At 2 m the delay is about 280 samples, so these 64 ones are still in the delay line when
    // reset is called. The 1024 samples that follow would bring them out if the line were not
    // cleared.
    render(renderer, 1, 64, 64, constantOne);
    renderer.reset();
    const auto afterReset = render(renderer, 1, 1024, 64, [](int, int) { return 0.0f; });

    for (float sample : afterReset.left)
        ASSERT_EQ(sample, 0.0f);

    EXPECT_EQ(renderer.activeBank.load(), 0) << "reset keeps the configuration";

    renderer.prepare(48000.0, 64);
    EXPECT_EQ(renderer.activeBank.load(), -1);
    // The input is 1 throughout, so silence here means that no bank plays: after prepare,
    // configure has to be called again.
    const auto afterPrepare = render(renderer, 1, 128, 64, constantOne);

    for (float sample : afterPrepare.left)
        ASSERT_EQ(sample, 0.0f);
}

TEST(BinauralRenderer, WritesOnlyTheFirstTwoOutputChannels)
{
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 32);
    ASSERT_TRUE(renderer.configure(impulseDataset(), layoutOf({ speakerAt(2.0f) }), anyMode, false, 1));

    juce::AudioBuffer<float> input(1, 32);
    input.clear();
    input.setSample(0, 0, 1.0f);

    juce::AudioBuffer<float> mono(1, 32);
    for (int k = 0; k < 32; ++k)
        mono.setSample(0, k, 7.0f);
    // With fewer than two output channels nothing is written at all, not even to the one that
    // exists.
    renderer.process(input, 1, mono, 0, 32);
    EXPECT_EQ(mono.getSample(0, 0), 7.0f);
    EXPECT_EQ(mono.getSample(0, 31), 7.0f);

    juce::AudioBuffer<float> three(3, 40);
    for (int ch = 0; ch < 3; ++ch)
        for (int k = 0; k < 40; ++k)
            three.setSample(ch, k, 7.0f);
    // The 32 samples land at 8 to 39, the end of the buffer. The third channel keeps its marker
    // over the whole span.
    renderer.process(input, 1, three, 8, 32);
    EXPECT_EQ(three.getSample(0, 7), 7.0f) << "samples before startSample are kept";
    EXPECT_NEAR(three.getSample(0, 8), 1.0f, 1e-6f);
    EXPECT_EQ(three.getSample(2, 8), 7.0f);
    EXPECT_EQ(three.getSample(2, 39), 7.0f);
}

// A read position a hair below zero rounds up to the ring length once the
// ring length is added; it must wrap to the start of its own line.
TEST(BinauralRenderer, DelayReadPositionWrapsAtTheRingEnd)
{
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 512);

    // The list is filled with disabled speakers first, so that each one used for the check has
    // silent neighbours in the mix but loud ones at the input.
    std::vector<hlv::VirtualSpeaker> speakers;
    for (int i = 0; i < BinauralRenderer::maximumSources; ++i)
    {
        auto speaker = speakerAt(1.0f);
        speaker.enabled = false;
        speakers.push_back(speaker);
    }

    // 1.0e-16 m is a delay of about 1.4e-14 samples. It is not zero, yet so small that it is lost
    // in rounding when added to the ring length. Entries 0 and 63 are the first and last of the 64
    // input channels rendered below.
    speakers[0] = speakerAt(1.0e-16f);
    speakers[63] = speakerAt(1.0e-16f);
    ASSERT_TRUE(renderer.configure(impulseDataset(), layoutOf(speakers), anyMode, true, 1));

    // Silent near sources, loud disabled neighbours: any read from the wrong
    // line shows up as sound.
    const auto run = render(renderer, 64, 3 * 5762, 512, [](int ch, int) { return ch == 0 || ch == 63 ? 0.0f : 1.0f; });

    for (size_t k = 0; k < run.left.size(); ++k)
        ASSERT_EQ(run.left[k], 0.0f) << "sample " << k;
}

TEST(BinauralRenderer, RendersOnAnotherRenderersQueue)
{
    // The owner is declared first and therefore destroyed last, which keeps its queue alive for as
    // long as the other renderer refers to it.
    BinauralRenderer owner;
    BinauralRenderer sharing(owner.loaderQueue());
    EXPECT_EQ(&sharing.loaderQueue(), &owner.loaderQueue());

    owner.prepare(48000.0, 64);
    sharing.prepare(48000.0, 64);
    const auto dataset = impulseDataset(32);
    ASSERT_TRUE(owner.configure(dataset, layoutOf({ speakerAt(2.0f, 0.5f) }), anyMode, false, 1));
    ASSERT_TRUE(sharing.configure(dataset, layoutOf({ speakerAt(2.0f) }), anyMode, false, 1));

    // The gains 1 and 0.5 differ so that any mixing of the two renderers' banks would show,
    // although both work on one queue.
    EXPECT_NEAR(render(sharing, 1, 64, 64, impulseOnChannel(0)).left[0], 1.0f, 1e-6f);
    EXPECT_NEAR(render(owner, 1, 64, 64, impulseOnChannel(0)).left[0], 0.5f, 1e-6f);
}

TEST(BinauralRenderer, ProcessAllocatesNothing)
{
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 256);
    const auto dataset = impulseDataset(300);

    std::vector<hlv::VirtualSpeaker> speakers;
    for (int i = 0; i < 16; ++i)
        speakers.push_back(speakerAt(1.0f + 0.3f * static_cast<float>(i)));

    ASSERT_TRUE(renderer.configure(dataset, layoutOf(speakers), anyMode, true, 2));
    renderer.nearFieldAmount = 0.5f;

    juce::AudioBuffer<float> input(16, 256);
    juce::AudioBuffer<float> output(2, 256);
    // A fixed seed repeats the same noise in each run of the test.
    juce::Random random(7);

    for (int ch = 0; ch < 16; ++ch)
        for (int k = 0; k < 256; ++k)
            input.setSample(ch, k, random.nextFloat() - 0.5f);

    // The counter lives only around process, so allocations made by configure or by the checks are
    // not included.
    const auto countedProcess = [&] {
        const hlv::test::AllocationCounter counter;
        renderer.process(input, 16, output, 0, 256);
        return counter.count();
    };

    EXPECT_EQ(countedProcess(), 0) << "first block";
    ASSERT_TRUE(renderer.configure(dataset, layoutOf(speakers), anyMode, true, 2));

    // Warm-up and fade take 300 + 480 = 780 samples. Six blocks of 256 cover the warm-up, the fade
    // and the plain playback after it, with the switch complete in the fourth block.
    for (int block = 0; block < 6; ++block)
        EXPECT_EQ(countedProcess(), 0) << "block " << block << " of the fade";

    EXPECT_EQ(renderer.pendingBank.load(), -1);
    input.clear();

    for (int block = 0; block < 4; ++block)
        EXPECT_EQ(countedProcess(), 0) << "tail block " << block;
}

// The main thread plays the audio side while the worker replaces the configuration six times. The
// input has three channels throughout, although the first layout has only two speakers.
TEST(BinauralRendererThreads, ProcessesWhileAnotherThreadConfigures)
{
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 128);
    const auto dataset = impulseDataset(64);
    ASSERT_TRUE(renderer.configure(dataset, layoutOf({ speakerAt(1.0f), speakerAt(2.0f) }), anyMode, true, 2));

    std::atomic<bool> done { false };
    std::atomic<int> configured { 0 };

    std::thread worker([&] {
        for (int i = 0; i < 6; ++i)
        {
            const auto layout = layoutOf({ speakerAt(1.0f + 0.5f * static_cast<float>(i)), speakerAt(2.0f), speakerAt(3.0f) });

            // configure returns false while a bank is still pending. Only the blocks processed by
            // the main thread free the slot, so the worker waits briefly and tries again.
            while (! renderer.configure(dataset, layout, anyMode, true, 2))
                std::this_thread::sleep_for(std::chrono::microseconds(200));

            configured.fetch_add(1);
        }

        done.store(true);
    });

    juce::AudioBuffer<float> input(3, 128);
    juce::AudioBuffer<float> output(2, 128);
    bool finite = true;

    // The loop must go on until the worker is finished, or its retries would never succeed and
    // join would hang. done is read before pendingBank: it is set after the last successful
    // configure, so once it is seen, the last pending bank is seen too and is faded in before the
    // loop ends.
    for (int block = 0; ! done.load() || renderer.pendingBank.load() >= 0; ++block)
    {
        for (int ch = 0; ch < 3; ++ch)
            for (int k = 0; k < 128; ++k)
                input.setSample(ch, k, std::sin(0.01f * static_cast<float>(block * 128 + k + ch)));

        renderer.process(input, 3, output, 0, 128);
        finite = finite && std::isfinite(output.getSample(0, 64)) && std::isfinite(output.getSample(1, 127));
    }

    worker.join();
    EXPECT_EQ(configured.load(), 6);
    EXPECT_TRUE(finite);
}
} // namespace

// The warm-up counts the response's own delay: a new bank whose responses
// start 240 samples late stays inaudible for delay plus length.
TEST(BinauralRenderer, WarmUpIncludesTheResponseDelay)
{
    constexpr int block = 128;
    constexpr int length = 8;
    constexpr int delaySamples = 240;
    constexpr int warmup = delaySamples + length;
    constexpr int fadeLength = 480;
    const float delaySeconds = static_cast<float>(delaySamples) / 48000.0f;

    BinauralRenderer renderer;
    renderer.prepare(48000.0, block);
    const auto dataset = makeDataset(unitImpulse(length), unitImpulse(length), delaySeconds, delaySeconds);
    ASSERT_TRUE(renderer.configure(dataset, layoutOf({ speakerAt(1.0f, 1.0f) }), anyMode, false, 1));
    // The old bank has the same 240-sample delay, so it needs this lead-in of 1024 samples to
    // reach its steady level of 1.
    render(renderer, 1, 8 * block, block, constantOne);
    ASSERT_TRUE(renderer.configure(dataset, layoutOf({ speakerAt(1.0f, 0.5f) }), anyMode, false, 1));

    const int total = warmup + fadeLength + 2 * block;
    const auto run = render(renderer, 1, total, block, constantOne);
    for (int k = 0; k < total; ++k)
    {
        // The warm-up is 240 + 8 = 248 samples, so the ramp runs from sample 248 to 728 and the
        // output is 0.75 at sample 488.
        const float t = std::clamp(static_cast<float>(k - warmup) / static_cast<float>(fadeLength), 0.0f, 1.0f);
        ASSERT_NEAR(run.left[static_cast<size_t>(k)], 1.0f - 0.5f * t, 2e-5f) << "sample " << k;
    }
}

// A rate that is not a finite positive number prepares as 48 kHz does,
// like the routing matrix, instead of converting NaN to an integer.
TEST(BinauralRenderer, UnusableRatePreparesAsFortyEightKilohertz)
{
    // The speaker at 2 m with the distance model on makes the result depend on the rate: its delay
    // is about 280 samples at 48 kHz, and another rate would move the impulse.
    const auto renderAfterPreparingAt = [](double rate) {
        BinauralRenderer renderer;
        renderer.prepare(rate, 64);
        EXPECT_TRUE(renderer.configure(impulseDataset(8), layoutOf({ speakerAt(2.0f) }), anyMode, true, 1));
        return render(renderer, 1, 1024, 64, impulseOnChannel(0));
    };
    const auto reference = renderAfterPreparingAt(48000.0);
    for (double rate : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.0, -44100.0 })
    {
        SCOPED_TRACE(rate);
        const auto run = renderAfterPreparingAt(rate);
        // Equal lengths are required first, because the loop below indexes both runs.
        ASSERT_EQ(run.left.size(), reference.left.size());
        for (size_t k = 0; k < run.left.size(); ++k)
            ASSERT_EQ(run.left[k], reference.left[k]) << "sample " << k;
    }
}

TEST(BinauralRenderer, LoudspeakersBeyondTheSourceLimitGetNoSource)
{
    // The per-source state holds maximumSources entries: the renderer makes no
    // more sources than that, and the inputs beyond them are not heard.
    constexpr int speakers = BinauralRenderer::maximumSources + 6;
    BinauralRenderer renderer;
    renderer.prepare(48000.0, 128);
    ASSERT_TRUE(renderer.configure(impulseDataset(), layoutOf(std::vector<hlv::VirtualSpeaker>((size_t) speakers, speakerAt(2.0f))),
                                   anyMode, false, 1));

    // Each source adds 1 at sample 0, with no delay and no normalisation, so the sum counts the
    // sources. If the six extra inputs were heard, it would be six higher.
    const auto run = render(renderer, speakers, 256, 128, [](int, int k) { return k == 0 ? 1.0f : 0.0f; });
    EXPECT_NEAR(run.left[0], (float) BinauralRenderer::maximumSources, 1e-4f);
    EXPECT_NEAR(run.right[0], (float) BinauralRenderer::maximumSources, 1e-4f);
    for (size_t k = 1; k < run.left.size(); ++k)
        ASSERT_NEAR(run.left[k], 0.0f, 1e-4f) << k;
}
