/*
 * Drives a ResponseEqChannel through its whole cycle: a design is published, beginBlock picks it
 * up and starts a 50 ms coefficient ramp, and tick or process then moves the ramp on sample by
 * sample. The early tests fix the ramp's length, its end points and the return to bypass. The
 * later ones use the per-sample path as the reference for the block path, and the block path as
 * the reference for many channels run together. Those comparisons are bit for bit, so both sides
 * need the same designs, input and beginBlock calls in the same order. The last test publishes
 * from a second thread while the main thread reads.
 */
#include <gtest/gtest.h>

#include "engine/room/ResponseEqChannel.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using hlv::ResponseEq;
using hlv::ResponseEqChannel;

namespace
{
// Bands not listed stay at 0 dB, and a band listed twice keeps its last gain. The index is not
// range-checked here, so callers must pass existing bands.
ResponseEq::Design designWith(std::initializer_list<std::pair<int, double>> bandGains, double rate = 48000.0)
{
    ResponseEq::Gains gains {};
    for (auto [band, gain] : bandGains)
        gains[(size_t) band] = gain;
    return ResponseEq::make(rate, gains);
}

// The same seed gives the same samples again within a build, so a failing block can be reproduced
// from its seed.
std::vector<float> noise(int length, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v((size_t) length);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

// Compares the stored bytes, which is stricter than == for zeros of opposite sign and still lets
// two identical NaNs match.
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}
} // namespace

TEST(ResponseEqChannel, RampLengthIsFiftyMilliseconds)
{
    // The length is rate * 0.05, so 44100 gives 2205. A zero or negative rate still gives one
    // sample, never an empty ramp.
    const std::pair<double, int> cases[] { { 44100.0, 2205 }, { 48000.0, 2400 }, { 96000.0, 4800 }, { 0.0, 1 }, { -5.0, 1 } };
    for (auto [rate, samples] : cases)
    {
        ResponseEqChannel channel;
        channel.prepare(rate);
        EXPECT_EQ(channel.getRampLength(), samples) << rate;
        EXPECT_TRUE(channel.isBypassed());
    }
}

TEST(ResponseEqChannel, NothingPublishedPassesInputUntouched)
{
    ResponseEqChannel channel;
    channel.prepare(48000.0);
    channel.beginBlock();
    EXPECT_EQ(channel.getAppliedSequence(), 0u);
    EXPECT_TRUE(channel.isBypassed());
    // A tiny value and one close to float's limit of about 3.4e38 would show up rounding or
    // overflow if the bypassed channel did any arithmetic on them.
    for (float x : { 0.5f, -1e-30f, 3.0e38f })
        EXPECT_TRUE(sameBits(channel.tick(x), x));
}

TEST(ResponseEqChannel, RampReachesTheDesignExactlyAndRepublishingIsANoOp)
{
    ResponseEqChannel channel;
    channel.prepare(48000.0);
    const auto design = designWith({ { 3, 6.0 }, { 12, -4.0 } });

    channel.publish(design);
    channel.beginBlock();
    EXPECT_FALSE(channel.isBypassed());
    EXPECT_EQ(channel.getRampRemaining(), 2400);

    for (int i = 0; i < 2400; ++i)
        channel.tick(0.1f);
    EXPECT_EQ(channel.getRampRemaining(), 0);
    // Exact equality: the ramp has to finish on the target's own values, because 2400 added steps
    // would leave rounding errors behind.
    EXPECT_EQ(channel.getCurrentSections(), design);

    channel.publish(design);
    channel.beginBlock();
    // The sequence moves by two for each publish, so two publishes give 4. The second one is taken
    // up but, being equal to the current design, starts no ramp.
    EXPECT_EQ(channel.getAppliedSequence(), 4u);
    EXPECT_EQ(channel.getRampRemaining(), 0);
}

TEST(ResponseEqChannel, NewDesignMidRampContinuesFromWhereItIs)
{
    ResponseEqChannel channel;
    channel.prepare(48000.0);
    channel.publish(designWith({ { 5, 9.0 } }));
    channel.beginBlock();
    for (int i = 0; i < 1200; ++i)
        channel.tick(0.0f);

    // 1200 of 2400 samples are done, so these coefficients belong to neither design.
    const auto halfway = channel.getCurrentSections();
    const auto next = designWith({ { 5, -9.0 } });
    channel.publish(next);
    channel.beginBlock();
    // Picking up a new target must not move the coefficients, since a jump would click. Only the
    // target changes, and the ramp starts again at its full length.
    EXPECT_EQ(channel.getCurrentSections(), halfway);
    EXPECT_EQ(channel.getRampRemaining(), 2400);

    channel.tick(0.0f);
    // The ramp is linear: each sample adds 1/2400 of the distance between the coefficients at
    // pick-up and the new target.
    const double expected = halfway[5][0] + (next[5][0] - halfway[5][0]) / 2400;
    EXPECT_DOUBLE_EQ(channel.getCurrentSections()[5][0], expected);
}

TEST(ResponseEqChannel, RampToIdentityEndsBypassedOnAnUnfilteredSample)
{
    ResponseEqChannel channel;
    channel.prepare(1000.0); // a 50-sample ramp keeps the test short
    channel.publish(designWith({ { 1, 12.0 } }, 1000.0));
    channel.beginBlock();
    // Constant input fills the filter states, so a tail would be heard later if they were not
    // cleared on the way into bypass.
    for (int i = 0; i < 50; ++i)
        channel.tick(1.0f);

    channel.publish(ResponseEq::identity());
    channel.beginBlock();
    // One sample short of the 50-sample ramp the channel still filters. The 50th tick switches to
    // bypass and already returns its input unchanged.
    for (int i = 0; i < 49; ++i)
        channel.tick(1.0f);
    EXPECT_FALSE(channel.isBypassed());

    EXPECT_TRUE(sameBits(channel.tick(0.25f), 0.25f));
    EXPECT_TRUE(channel.isBypassed());
    // States were cleared: an impulse now passes exactly, with no ringing tail.
    EXPECT_EQ(channel.tick(0.0f), 0.0f);
}

TEST(ResponseEqChannel, BlowUpClearsStatesAndOutputsSilence)
{
    ResponseEqChannel channel;
    channel.prepare(1000.0);
    channel.publish(designWith({ { 0, 24.0 } }, 1000.0));
    channel.beginBlock();
    // 60 silent ticks outlast the 50-sample ramp, so the full 24 dB boost is in place while the
    // states are still zero.
    for (int i = 0; i < 60; ++i)
        channel.tick(0.0f);

    // The boost pushes this sample out of float's range. The output must be 0, and the 0 after it
    // shows that nothing non-finite stayed in the states.
    EXPECT_EQ(channel.tick(3.0e38f), 0.0f);
    EXPECT_EQ(channel.tick(0.0f), 0.0f);
    // A NaN that reached the recursive states would feed back into every later output, so it has
    // to be caught on the sample where it arrives.
    EXPECT_EQ(channel.tick(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(channel.tick(0.0f), 0.0f);
}

// The block path must give the per-sample path's results bit for bit.
TEST(ResponseEqChannel, BlockProcessingMatchesPerSampleTicks)
{
    struct Step
    {
        const char* what;
        // Empty means that nothing is published and the channel carries on with the design it has.
        std::optional<ResponseEq::Design> publish;
        int blocks;
        float scale;
    };

    const auto fewBands = designWith({ { 2, 5.0 }, { 9, -3.0 } });
    const auto allBands = designWith({ { 0, 3.0 }, { 1, -2.0 }, { 2, 1.0 }, { 3, 4.0 }, { 4, -5.0 }, { 5, 2.0 },
                                       { 6, -1.0 }, { 7, 3.0 }, { 8, -2.0 }, { 9, 1.5 }, { 10, -2.5 }, { 11, 2.0 },
                                       { 12, -3.0 }, { 13, 1.0 }, { 14, -1.0 }, { 15, 2.0 } });
    // The order matters, since each step starts from the states the one before left behind. With
    // blocks of 37, a 100-sample ramp ends 26 samples into the third block; with blocks of 600 it
    // ends inside the first.
    const std::vector<Step> script {
        { "ramp in, ending mid-block", fewBands, 6, 1.0f },
        { "steady with skipped identity sections", std::nullopt, 3, 1.0f },
        { "ramp to every band", allBands, 6, 1.0f },
        { "ramp back, identity sections left ringing", fewBands, 6, 1.0f },
        { "ringing sections settle", std::nullopt, 40, 1e-6f },
        { "overload", std::nullopt, 1, 3.0e38f },
        { "ramp to identity and bypass", ResponseEq::identity(), 6, 1.0f },
    };

    // Short blocks, and blocks longer than the cascade's internal chunk.
    for (const int blockSize : { 37, 600 })
    {
        ResponseEqChannel perSample, perBlock;
        perSample.prepare(2000.0); // 100-sample ramps
        perBlock.prepare(2000.0);
        unsigned seed = 1;

        for (const auto& step : script)
        {
            if (step.publish)
            {
                perSample.publish(*step.publish);
                perBlock.publish(*step.publish);
            }
            for (int b = 0; b < step.blocks; ++b)
            {
                auto input = noise(blockSize, seed++);
                for (auto& x : input)
                    x *= step.scale;

                perSample.beginBlock();
                perBlock.beginBlock();
                std::vector<float> expected((size_t) blockSize), actual = input;
                for (int i = 0; i < blockSize; ++i)
                    expected[(size_t) i] = perSample.tick(input[(size_t) i]);
                // Input and output are the same buffer, so this also covers processing in place.
                perBlock.process(actual.data(), actual.data(), blockSize);

                for (int i = 0; i < blockSize; ++i)
                    ASSERT_TRUE(sameBits(actual[(size_t) i], expected[(size_t) i]))
                        << blockSize << ", " << step.what << ", block " << b << ", sample " << i << ": " << actual[(size_t) i] << " vs " << expected[(size_t) i];
                ASSERT_EQ(perBlock.isBypassed(), perSample.isBypassed()) << step.what;
            }
        }
        // The script's last step ramps to identity and runs well past 100 samples, so both block
        // sizes must end in bypass.
        EXPECT_TRUE(perBlock.isBypassed());
    }
}

// Channels run side by side must each give their own block path's bits:
// more channels of one design than a lane block holds, two other designs,
// a ramping channel, a bypassed one, and an overload on one lane only.
TEST(ResponseEqChannel, ChannelsSideBySideMatchTheirOwnBlockPath)
{
    constexpr int channelCount = 24;
    constexpr int block = 300;
    const auto allBands = designWith({ { 0, 3.0 }, { 1, -2.0 }, { 2, 1.0 }, { 3, 4.0 }, { 4, -5.0 }, { 5, 2.0 },
                                       { 6, -1.0 }, { 7, 3.0 }, { 8, -2.0 }, { 9, 1.5 }, { 10, -2.5 }, { 11, 2.0 },
                                       { 12, -3.0 }, { 13, 1.0 }, { 14, -1.0 }, { 15, 2.0 } });
    const auto fewBands = designWith({ { 2, 5.0 }, { 9, -3.0 } });
    const auto otherFew = designWith({ { 2, -4.0 }, { 9, 6.0 } });

    std::vector<ResponseEqChannel> together(channelCount), alone(channelCount);
    for (int c = 0; c < channelCount; ++c)
    {
        together[(size_t) c].prepare(2000.0); // 100-sample ramps
        alone[(size_t) c].prepare(2000.0);
        // Channels 5 and 6 shape the same two bands with different gains, so coefficients swapped
        // between the two would change the output.
        const auto& design = c == 5 ? fewBands : c == 6 ? otherFew : allBands;
        if (c != 7) // stays bypassed
        {
            together[(size_t) c].publish(design);
            alone[(size_t) c].publish(design);
        }
    }

    unsigned seed = 10;
    for (int b = 0; b < 8; ++b)
    {
        // Channel 3 gets a new design mid-run and ramps again; channels 9 (a
        // wide group) and 6 (a pair) overload in block 5.
        if (b == 4)
        {
            together[3].publish(fewBands);
            alone[3].publish(fewBands);
        }

        std::vector<std::vector<float>> input, expected;
        for (int c = 0; c < channelCount; ++c)
        {
            // A fresh seed for each channel and block keeps the signals different, so a sample
            // written to the wrong channel is noticed.
            auto x = noise(block, seed++);
            if (b == 5 && (c == 9 || c == 6))
                for (auto& v : x)
                    v *= 3.0e38f;
            input.push_back(x);
            // The copy only gives the buffer its size; the single-channel run below overwrites it.
            expected.push_back(x);
        }

        std::vector<ResponseEqChannel*> channels;
        std::vector<const float*> inputs;
        std::vector<float*> outputs;
        std::vector<std::vector<float>> actual(channelCount, std::vector<float>(block));
        for (int c = 0; c < channelCount; ++c)
        {
            alone[(size_t) c].beginBlock();
            alone[(size_t) c].process(input[(size_t) c].data(), expected[(size_t) c].data(), block);
            together[(size_t) c].beginBlock();
            // The pointers stay valid because the vector of channels is not resized after it is
            // built.
            channels.push_back(&together[(size_t) c]);
            inputs.push_back(input[(size_t) c].data());
            outputs.push_back(actual[(size_t) c].data());
        }

        ResponseEqChannel::processChannels(channels.data(), inputs.data(), outputs.data(), channelCount, block);

        for (int c = 0; c < channelCount; ++c)
            for (int i = 0; i < block; ++i)
                ASSERT_TRUE(sameBits(actual[(size_t) c][(size_t) i], expected[(size_t) c][(size_t) i]))
                    << "block " << b << ", channel " << c << ", sample " << i;
    }

    // The overload in block 5 may clear the filter states but must leave the coefficients on their
    // design.
    EXPECT_EQ(alone[9].getCurrentSections(), allBands);
}

TEST(ResponseEqChannelThreads, ReaderOnlyTakesWholeDesigns)
{
    std::vector<ResponseEq::Design> designs;
    // Each design uses its own pair of bands: 0 and 15, 1 and 14, 2 and 13, 3 and 12. A mixture of
    // two then shows up as a target outside this list.
    for (int i = 0; i < 4; ++i)
        designs.push_back(designWith({ { i, 3.0 + i }, { 15 - i, -2.0 - i } }));

    ResponseEqChannel channel;
    channel.prepare(48000.0);
    std::atomic<bool> done { false };

    std::thread writer([&] {
        for (int i = 0; i < 20000 && !done.load(); ++i)
            channel.publish(designs[(size_t) (i % 4)]);
        done = true;
    });

    std::vector<float> block(64, 0.1f);
    int torn = 0;
    while (!done.load())
    {
        channel.beginBlock();
        const auto& target = channel.getTargetSections();
        // Identity is allowed because the reader may get here before the first publish.
        if (target != ResponseEq::identity() && std::find(designs.begin(), designs.end(), target) == designs.end())
            ++torn;
        channel.process(block.data(), block.data(), 64);
    }
    // The thread must be joined before the channel and designs it refers to go out of scope;
    // destroying a joinable std::thread would end the program.
    writer.join();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(channel.getAppliedSequence() % 2, 0u);
}
