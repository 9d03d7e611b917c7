/*
 * Checks the routing mix, which sums delayed and scaled inputs into loudspeaker feeds, in two
 * ways. The first tests use small matrices whose feeds can be worked out by hand: gain ramps,
 * delays, polarity, solo and mute. The later ones run the mix beside a plain sample-by-sample
 * calculation and compare the feeds bit for bit. Throughout, cells stored before prepare() are in
 * force from the first sample, while cells stored after it are reached by a ramp, so the place of
 * a store relative to prepare() decides what a test measures.
 */
#include <gtest/gtest.h>

#include "plugin/RoutingMix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;

// A prepared matrix with its inputs routed one to one. Tests edit the matrix directly and then
// call run(), which goes on from the state the previous run left behind.
struct Mixer
{
    std::unique_ptr<hlv::RoutingMatrix> matrix = std::make_unique<hlv::RoutingMatrix>();
    int inputs;

    Mixer(int inputCount, int speakers) : inputs(inputCount)
    {
        // The cells are set before prepare(), so the diagonal is already settled when the first
        // block is mixed.
        matrix->resetToDiagonal(inputCount, speakers, true);
        matrix->prepare(rate, block, inputCount, speakers);
    }

    // Runs `samples` samples of input (one function per input) and returns the
    // feeds sample by sample: result[s][t].
    std::vector<std::vector<float>> run(int samples, const std::function<float(int input, int t)>& signal,
                                        float inputGain = 1.0f)
    {
        // The time passed to the signal restarts at 0 on every call, but the matrix keeps its
        // delay lines and ramps, so a second run hears the tail of the first.
        const int speakers = matrix->speakerCount.load();
        std::vector<std::vector<float>> feeds((size_t) speakers);
        std::vector<std::vector<float>> in((size_t) inputs, std::vector<float>(block));
        for (int start = 0; start < samples; start += block)
        {
            // The last block may be short: 700 samples are mixed as 256, 256 and 188.
            const int n = std::min(block, samples - start);
            std::vector<const float*> pointers;
            for (int i = 0; i < inputs; ++i)
            {
                for (int t = 0; t < n; ++t)
                    in[(size_t) i][(size_t) t] = signal(i, start + t);
                pointers.push_back(in[(size_t) i].data());
            }
            hlv::mixRoutingMatrix(*matrix, pointers.data(), inputs, inputGain, n);
            // The feed buffer is filled from index 0 by each call, so it has to be copied out
            // before the next block is mixed.
            for (int s = 0; s < speakers; ++s)
                for (int t = 0; t < n; ++t)
                    feeds[(size_t) s].push_back(matrix->feedBuffer.getSample(s, t));
        }
        return feeds;
    }
};

float constantOne(int, int) { return 1.0f; }
} // namespace

TEST(RoutingMix, DiagonalPassesInputTimesGain)
{
    Mixer mixer(3, 3);
    const auto feeds = mixer.run(700, [](int i, int t) { return std::sin(0.01f * float(t * (i + 1))); }, 0.5f);
    for (int s = 0; s < 3; ++s)
        for (int t = 0; t < 700; ++t)
            ASSERT_FLOAT_EQ(feeds[(size_t) s][(size_t) t], 0.5f * std::sin(0.01f * float(t * (s + 1))));
}

TEST(RoutingMix, GainChangeRampsLinearlyOverTwentyMilliseconds)
{
    Mixer mixer(1, 1);
    // Gives the matrix a block at unity gain, so the change below ramps from 1.
    mixer.run(block, constantOne);
    mixer.matrix->cells[0][0].store(-6.0f, 0.0f, hlv::RoutingCell::routedFlag);
    const auto feeds = mixer.run(1200, constantOne);
    const float target = std::pow(10.0f, -6.0f / 20.0f);
    // Twenty milliseconds at 48000 Hz are 960 samples. The target is about 0.501, so each step is
    // about -0.00052.
    const float step = (target - 1.0f) / 960.0f;
    // A step is added before the sample is scaled, hence t + 1: the very first sample is already
    // one step away from 1. The stride of 97 also lands in different host blocks.
    for (int t = 0; t < 960; t += 97)
        EXPECT_NEAR(feeds[0][(size_t) t], 1.0f + step * float(t + 1), 1.0e-4f) << t; // float accumulation of the step
    // Index 959 takes the 960th and last step, where the gain is set to the target itself, which
    // is why a tight comparison holds here.
    EXPECT_FLOAT_EQ(feeds[0][959], target);
    EXPECT_FLOAT_EQ(feeds[0][1100], target);
}

TEST(RoutingMix, PolarityAndCrossRouting)
{
    // The edits follow prepare(), so they ramp in; index 1999 is far beyond the 960 samples that
    // takes. Loudspeaker 0 would settle at 0.25 - 0.5 = -0.25 if its diagonal cell were still
    // routed.
    Mixer mixer(2, 2);
    // Input 1 to loudspeaker 0, inverted; the diagonal cell of loudspeaker 0 off.
    mixer.matrix->cells[0][0].store(0.0f, 0.0f, 0);
    mixer.matrix->cells[0][1].store(0.0f, 0.0f, hlv::RoutingCell::routedFlag | hlv::RoutingCell::polarityInvertedFlag);
    const auto feeds = mixer.run(2000, [](int i, int) { return i == 0 ? 0.25f : 0.5f; });
    EXPECT_FLOAT_EQ(feeds[0][1999], -0.5f);
    EXPECT_FLOAT_EQ(feeds[1][1999], 0.5f);
}

TEST(RoutingMix, CellAndLoudspeakerDelays)
{
    struct Row
    {
        float cellDelay, speakerDelay;
        int expectedSamples;
    };
    // Cell and loudspeaker delays add up. In the last row the loudspeaker delay of 0.2 s is
    // limited to 0.12 s, or 5760 samples, and the cell adds 0.005 s, or 240, so the impulse
    // arrives 6000 samples late.
    const Row rows[] = { { 0.01f, 0.0f, 480 }, { 0.0f, 0.01f, 480 }, { 0.005f, 0.2f, 240 + 5760 } };
    for (const auto& row : rows)
    {
        Mixer mixer(1, 1);
        mixer.matrix->cells[0][0].store(0.0f, row.cellDelay, hlv::RoutingCell::routedFlag);
        mixer.matrix->speakerDelay[0].store(row.speakerDelay);
        // Preparing again puts the new delays in force at once; without it the read position would
        // still be gliding when the impulse comes.
        mixer.matrix->prepare(rate, block, 1, 1);
        const int impulseAt = 100;
        const auto feeds = mixer.run(impulseAt + row.expectedSamples + 10, [&](int, int t) { return t == impulseAt ? 1.0f : 0.0f; });
        EXPECT_FLOAT_EQ(feeds[0][(size_t) (impulseAt + row.expectedSamples)], 1.0f) << row.cellDelay << " " << row.speakerDelay;
    }

    // A loudspeaker delay change glides the read position over 960 samples.
    Mixer mixer(1, 1);
    mixer.run(block, constantOne);
    mixer.matrix->speakerDelay[0].store(0.01f);
    // The input is a ramp whose value equals its time, so the output directly shows the read
    // position. At index 480 the glide has taken 481 steps of half a sample, a delay of 240.5, and
    // the feed reads 239.5.
    const auto feeds = mixer.run(2 * block, [](int, int t) { return float(t); });
    // Halfway through the glide the delay is 240 samples (read position slides).
    EXPECT_NEAR(feeds[0][480], 480.0f - 240.0f * (481.0f / 480.0f), 1.0f);
}

TEST(RoutingMix, SoloAndMuteThroughRamps)
{
    Mixer mixer(3, 3);
    mixer.run(block, constantOne);
    // A solo silences the loudspeakers without one through their gain ramps. At index 100 the gain
    // is still 1 - 101/960, about 0.89, and after 960 samples it is exactly 0.
    mixer.matrix->speakerFlags[2].store(hlv::RoutingMatrix::soloFlag);
    auto feeds = mixer.run(1000, constantOne);
    EXPECT_GT(std::abs(feeds[0][100]), 0.0f); // still ramping down
    EXPECT_EQ(feeds[0][999], 0.0f);
    EXPECT_EQ(feeds[1][999], 0.0f);
    EXPECT_FLOAT_EQ(feeds[2][999], 1.0f);

    // Mute wins over solo on the same loudspeaker, yet its solo flag still counts against the
    // others, so all three end up silent.
    mixer.matrix->speakerFlags[2].store(hlv::RoutingMatrix::soloFlag | hlv::RoutingMatrix::muteFlag);
    feeds = mixer.run(1000, constantOne);
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(feeds[(size_t) s][999], 0.0f) << s;
}

TEST(RoutingMix, SilentInputGainAndMissingInputs)
{
    Mixer mixer(2, 2);
    const auto feeds = mixer.run(block, constantOne, 0.0f);
    EXPECT_EQ(feeds[0][0], 0.0f);

    // A missing channel pointer reads as silence.
    const float* inputs[2] = { nullptr, nullptr };
    // The channel count stays 2 although both pointers are null, so the mix itself has to handle
    // the missing data.
    hlv::mixRoutingMatrix(*mixer.matrix, inputs, 2, 1.0f, block);
    EXPECT_EQ(mixer.matrix->feedBuffer.getSample(1, block - 1), 0.0f);
}

// Settled cells with fractional delays read their line by linear
// interpolation between the two neighbouring samples, across the ring's wrap.
TEST(RoutingMix, SettledFractionalDelaysInterpolateAcrossTheRingEnd)
{
    Mixer mixer(2, 1);
    // With the loudspeaker's 0.0001 s added, this cell reads about 19.25 samples back and the next
    // one 4.8.
    mixer.matrix->cells[0][0].store(-3.0f, 0.000301f, hlv::RoutingCell::routedFlag);
    mixer.matrix->cells[0][1].store(2.0f, 0.0f, hlv::RoutingCell::routedFlag);
    mixer.matrix->speakerDelay[0].store(0.0001f);
    mixer.matrix->prepare(rate, block, 2, 1);

    const auto signal = [](int i, int t) { return std::sin(0.013f * float(t) + float(i)) * (i == 0 ? 0.5f : 0.25f); };
    // Longer than the ring, so the write position wraps and the reads have to cross the end.
    const int total = mixer.matrix->delayLength + 3 * block;
    const auto feeds = mixer.run(total, signal);

    double worst = 0.0;
    for (int t = 0; t < total; ++t)
    {
        double expected = 0.0;
        for (int i = 0; i < 2; ++i)
        {
            // Gain and delay come from the matrix's own settled state, so this test judges the
            // reading of the lines and not the conversion from decibels and seconds.
            const auto& cell = mixer.matrix->runtime[0][(size_t) i];
            const double position = t - (double) cell.delaySamples;
            // Floor also works for times before the start: with a delay of 19.25, t = 0 gives
            // -19.25, so i0 is -20 and f is 0.75. A plain cast would give -19 and a negative
            // fraction.
            const int i0 = (int) std::floor(position);
            const double f = position - i0;
            const auto at = [&](int k) { return k < 0 ? 0.0 : (double) signal(i, k); };
            expected += (double) cell.gain * (at(i0) + f * (at(i0 + 1) - at(i0)));
        }
        worst = std::max(worst, std::abs(feeds[0][(size_t) t] - expected));
    }
    // The expected sum is formed in double and the mix yields float, so only closeness can be
    // asked for here; the tests below compare bits.
    EXPECT_LT(worst, 1.0e-6);
    EXPECT_GT(mixer.matrix->runtime[0][0].delaySamples - std::floor(mixer.matrix->runtime[0][0].delaySamples), 0.01f)
        << "the delay is fractional";
}

// Settled cells, mixed in stretches, give the bits of the sample-by-sample
// definition: per sample, write every input to its line, then each
// loudspeaker sums its cells in input order, each read between two taps.
TEST(RoutingMix, SettledMixMatchesTheSampleBySampleDefinitionBitForBit)
{
    Mixer mixer(3, 2);
    auto& matrix = *mixer.matrix;
    const auto routed = hlv::RoutingCell::routedFlag;
    // Covers zero and fractional delays, an inverted cell and two unrouted ones. The longest path
    // is 0.3 s plus the 0.0101 s of loudspeaker 1, about 14885 samples.
    matrix.cells[0][0].store(0.0f, 0.0f, routed);
    matrix.cells[0][1].store(-3.0f, 0.000123f, routed);
    matrix.cells[0][2].store(0.0f, 0.0f, 0);
    matrix.cells[1][0].store(1.5f, 0.0f, routed | hlv::RoutingCell::polarityInvertedFlag);
    matrix.cells[1][1].store(0.0f, 0.0f, 0);
    matrix.cells[1][2].store(2.0f, 0.3f, routed);
    matrix.speakerDelay[1].store(0.0101f);
    matrix.prepare(rate, block, 3, 2);

    const int length = matrix.delayLength;
    std::vector<std::vector<float>> lines(3, std::vector<float>((size_t) length, 0.0f));
    // Must keep step with the matrix's own write position, as both lines are compared through the
    // reads taken relative to it.
    int w = 0;
    // An infinite sample on input 0 shows which neighbours each read takes.
    const auto signal = [](int i, int t)
    {
        if (i == 0 && t == 5001)
            return std::numeric_limits<float>::infinity();
        return std::sin(0.002f * float(t) * float(i + 1)) + (t % 97 == 0 ? 0.5f : 0.0f);
    };
    const float inputGain = 0.8f;

    // Host blocks of changing length, over more than one trip round the lines.
    std::vector<std::vector<float>> in(3, std::vector<float>(block));
    int t0 = 0;
    for (int call = 0; t0 < length + 4 * block; ++call)
    {
        // Lengths run 1, 68, 135, 202, 13 and so on, never above the prepared block size, so the
        // ring's end falls at varying places within a call.
        const int n = 1 + (call * 67) % block;
        std::vector<const float*> pointers;
        for (int i = 0; i < 3; ++i)
        {
            for (int t = 0; t < n; ++t)
                in[(size_t) i][(size_t) t] = signal(i, t0 + t);
            pointers.push_back(in[(size_t) i].data());
        }
        hlv::mixRoutingMatrix(matrix, pointers.data(), 3, inputGain, n);

        for (int t = 0; t < n; ++t)
        {
            // Every line gets its new sample before any loudspeaker reads, so a cell without delay
            // hears the current sample.
            for (int i = 0; i < 3; ++i)
                lines[(size_t) i][(size_t) w] = inputGain * in[(size_t) i][(size_t) t];
            for (int s = 0; s < 2; ++s)
            {
                float acc = 0.0f;
                for (int i = 0; i < 3; ++i)
                {
                    const auto& cell = matrix.runtime[(size_t) s][(size_t) i];
                    if (cell.gain == 0.0f)
                        continue;
                    // A position before the ring's start wraps to its end: with w = 3 and a delay
                    // of 5.9 it is length - 2.9, so i0 is length - 3 and the fraction 0.1.
                    double position = (double) w - (double) cell.delaySamples;
                    while (position < 0.0)
                        position += length;
                    const int i0 = (int) position;
                    // The neighbour of the last slot is slot 0.
                    const int i1 = i0 + 1 == length ? 0 : i0 + 1;
                    const float fraction = (float) (position - (double) i0);
                    const auto& line = lines[(size_t) i];
                    // The grouping matters, since float arithmetic is not associative; another
                    // order of the same terms could differ in the last bit.
                    acc += (line[(size_t) i0] + fraction * (line[(size_t) i1] - line[(size_t) i0])) * cell.gain;
                }
                const float actual = matrix.feedBuffer.getSample(s, t);
                // The infinite sample can give NaN, for example when a fraction of 0 multiplies an
                // infinite difference. NaNs may differ in their bits, so two of them count as
                // equal.
                ASSERT_TRUE(std::memcmp(&actual, &acc, sizeof(float)) == 0 || (std::isnan(actual) && std::isnan(acc)))
                    << "sample " << t0 + t << ", loudspeaker " << s << ": " << actual << " vs " << acc;
            }
            w = w + 1 == length ? 0 : w + 1;
        }
        t0 += n;
    }
}

namespace
{
// The routing mix as defined, one sample at a time, with rings and ramps of
// its own; it reads the same cells, loudspeaker flags and delays as the mix
// under test.
struct ReferenceMix
{
    // Takes lengths and rate from the matrix, so it must be built after prepare() and before the
    // first mix, while both start from silent lines.
    explicit ReferenceMix(const hlv::RoutingMatrix& matrix)
        : length(matrix.delayLength), rampSamples(matrix.rampSamples), sampleRate(matrix.sampleRate),
          lines((size_t) hlv::RoutingMatrix::maxChannels, std::vector<float>((size_t) matrix.delayLength, 0.0f))
    {
        // A prepared matrix starts with every ramp at its target.
        const int speakers = matrix.speakerCount.load();
        const int inputs = matrix.inputCount.load();
        for (int s = 0; s < speakers; ++s)
            for (int i = 0; i < inputs; ++i)
            {
                const auto [gain, delay] = target(matrix, s, i, speakers);
                auto& cell = ramps[(size_t) s][(size_t) i];
                cell.gain = cell.targetGain = gain;
                cell.delaySamples = cell.targetDelaySamples = delay;
            }
    }

    // Mute is checked first. Without any solo every unmuted loudspeaker sounds; with one, only
    // those that are soloed and not muted do.
    static bool sounds(const hlv::RoutingMatrix& matrix, int s, int speakers)
    {
        bool anySolo = false;
        for (int k = 0; k < speakers; ++k)
            anySolo = anySolo || (matrix.speakerFlags[(size_t) k].load() & hlv::RoutingMatrix::soloFlag) != 0;
        const auto bits = matrix.speakerFlags[(size_t) s].load();
        return (bits & hlv::RoutingMatrix::muteFlag) == 0 && ((bits & hlv::RoutingMatrix::soloFlag) != 0 || !anySolo);
    }

    std::pair<float, float> target(const hlv::RoutingMatrix& matrix, int s, int i, int speakers) const
    {
        const auto& cell = matrix.cells[(size_t) s][(size_t) i];
        const auto flags = cell.flags.load();
        const float gainDb = cell.gainDb.load();
        float gain = 0.0f;
        // A gain of -100 dB or less becomes exactly 0 rather than a tiny factor, and so does an
        // unrouted cell or a silenced loudspeaker.
        if ((flags & hlv::RoutingCell::routedFlag) != 0 && sounds(matrix, s, speakers) && gainDb > -100.0f)
            gain = ((flags & hlv::RoutingCell::polarityInvertedFlag) != 0 ? -1.0f : 1.0f) * std::pow(10.0f, gainDb / 20.0f);
        // Each delay is limited on its own, then summed in double and rounded to float once. At
        // 8000 Hz the limits of 0.5 s and 0.12 s allow 4000 + 960 = 4960 samples.
        const double seconds = (double) std::clamp(cell.delay.load(), 0.0f, 0.5f)
                               + (double) std::clamp(matrix.speakerDelay[(size_t) s].load(), 0.0f, 0.12f);
        return { gain, (float) (seconds * sampleRate) };
    }

    // One sub-block of n samples into feeds[s][t].
    void mix(const hlv::RoutingMatrix& matrix, const float* const* inputPointers, int gathered, float inputGain, int n,
             std::vector<std::vector<float>>& feeds)
    {
        const int inputs = std::min(matrix.inputCount.load(), gathered);
        const int speakers = matrix.speakerCount.load();

        for (int s = 0; s < speakers; ++s)
            for (int i = 0; i < inputs; ++i)
            {
                const auto [gain, delay] = target(matrix, s, i, speakers);
                auto& cell = ramps[(size_t) s][(size_t) i];
                // Compared with the stored target and not the current gain; otherwise a ramp under
                // way would be restarted on every call and never finish on time.
                if (std::abs(gain - cell.targetGain) > 1.0e-7f)
                {
                    cell.targetGain = gain;
                    cell.gainRampRemaining = rampSamples;
                    // The step starts from the gain reached so far, so a new target in the middle
                    // of a ramp changes the slope without a jump.
                    cell.gainStep = (gain - cell.gain) / (float) rampSamples;
                }
                if (std::abs(delay - cell.targetDelaySamples) > 1.0e-4f)
                {
                    cell.targetDelaySamples = delay;
                    cell.delayRampRemaining = rampSamples;
                    cell.delayStep = (delay - cell.delaySamples) / (float) rampSamples;
                }
            }

        feeds.assign((size_t) speakers, std::vector<float>((size_t) n, 0.0f));
        for (int t = 0; t < n; ++t)
        {
            // A missing input still writes zeros, because the slot would otherwise keep a sample
            // from one trip earlier and play it again.
            for (int i = 0; i < inputs; ++i)
                lines[(size_t) i][(size_t) w] = inputPointers[i] != nullptr ? inputGain * inputPointers[i][t] : 0.0f;

            bool ramping = false;
            for (int s = 0; s < speakers; ++s)
            {
                float acc = 0.0f;
                for (int i = 0; i < inputs; ++i)
                {
                    auto& cell = ramps[(size_t) s][(size_t) i];
                    // Looked at before the counters go down, so the last sample of a ramp is
                    // counted as well.
                    ramping = ramping || cell.gainRampRemaining >= 1 || cell.delayRampRemaining >= 1;
                    if (cell.gainRampRemaining >= 1)
                    {
                        // The step comes before the gain is used. On the last one the target is
                        // assigned, which removes the rounding piled up by the additions.
                        cell.gain += cell.gainStep;
                        if (--cell.gainRampRemaining == 0)
                            cell.gain = cell.targetGain;
                    }
                    if (cell.delayRampRemaining >= 1)
                    {
                        cell.delaySamples += cell.delayStep;
                        if (--cell.delayRampRemaining == 0)
                            cell.delaySamples = cell.targetDelaySamples;
                    }
                    // Reached only after the ramps have advanced, so a silent cell's delay keeps
                    // moving and is in the right place if its gain comes back.
                    if (!(std::abs(cell.gain) > 1.0e-8f))
                        continue;

                    double r = (double) w - (double) cell.delaySamples;
                    while (r < 0.0)
                        r += length;
                    // Adding the length to a tiny negative position can round to the length
                    // itself, which would index past the ring; this brings it back to 0.
                    while (r >= length)
                        r -= length;
                    const int i0 = (int) r;
                    const int i1 = (i0 + 1) % length;
                    const auto& line = lines[(size_t) i];
                    const float y = line[(size_t) i0] + (float) (r - (double) i0) * (line[(size_t) i1] - line[(size_t) i0]);
                    acc += y * cell.gain;
                }
                feeds[(size_t) s][(size_t) t] = acc;
            }
            // Counts samples and not cells: however many cells are ramping, one sample adds at
            // most 1.
            rampingSamples += ramping ? 1 : 0;
            w = (w + 1) % length;
        }
    }

    int length;
    int rampSamples;
    double sampleRate;
    std::vector<std::vector<float>> lines;
    // Held apart from the matrix's own ramp state, so an error in how the mix advances its ramps
    // shows up as a difference.
    std::array<std::array<hlv::CellRampState, hlv::RoutingMatrix::maxChannels>, hlv::RoutingMatrix::maxChannels> ramps {};
    int w = 0;
    int rampingSamples = 0;
};

struct MixScenario
{
    const char* name;
    int inputs;
    int speakers;
    // Cells routed when the matrix is prepared: one in `sparsity`, at most `maxLive`.
    int sparsity;
    int maxLive;
    // Cells re-targeted by the changes made between sub-blocks.
    bool changes;
};

// GoogleTest finds this by argument-dependent lookup and prints the scenario's name in messages
// instead of its raw bytes.
void PrintTo(const MixScenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

class RoutingMixDefinition : public ::testing::TestWithParam<MixScenario>
{
};
} // namespace

// Random gains, polarities and fractional delays, settled at preparation;
// then, between host blocks of changing length, cells start gain and delay
// ramps beside settled ones, loudspeakers are soloed, muted and delayed, and
// a missing input reads as silence. Run over more than one trip round the
// lines, the feeds must carry the bits of the sample-by-sample definition.
TEST_P(RoutingMixDefinition, MatchesTheSampleBySampleDefinitionBitForBit)
{
    const auto scenario = GetParam();
    constexpr double lowRate = 8000.0; // short lines and ramps keep the run short
    constexpr int subBlock = 128;
    const auto routed = hlv::RoutingCell::routedFlag;
    const auto inverted = hlv::RoutingCell::polarityInvertedFlag;

    auto matrixPointer = std::make_unique<hlv::RoutingMatrix>();
    auto& matrix = *matrixPointer;
    // The seed depends only on the matrix size, so every run repeats exactly, and the settled and
    // ramping scenarios of equal size start from the same cells.
    std::mt19937 rng((unsigned) (scenario.inputs * 64 + scenario.speakers));
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);

    // Whole-sample, fractional and zero delays; gains down to -60 dB.
    const auto randomCell = [&](int s, int i, bool route)
    {
        // About a third of the delays are zero; the rest are split between whole samples, up to
        // 199, and arbitrary values below 0.5 s. Unrouted cells get a gain and delay too, so only
        // their flag keeps them silent.
        const float delay = unit(rng) < 0.3f ? 0.0f : (unit(rng) < 0.5f ? (float) (rng() % 200) / (float) lowRate : 0.5f * unit(rng));
        matrix.cells[(size_t) s][(size_t) i].store(-60.0f + 72.0f * unit(rng), delay, route ? (uint8_t) (routed | (rng() % 3 == 0 ? inverted : 0)) : 0);
    };
    matrix.resetToDiagonal(scenario.inputs, scenario.speakers, true);
    int live = 0;
    for (int s = 0; s < scenario.speakers; ++s)
    {
        matrix.speakerDelay[(size_t) s].store(s % 3 == 0 ? 0.0f : 0.12f * unit(rng));
        for (int i = 0; i < scenario.inputs; ++i)
        {
            // Cells are numbered row by row. With a sparsity of 2, cells 0, 2, 4 and so on are
            // routed, and k / sparsity is the rank of each, which stops the routing at maxLive.
            const int k = s * scenario.inputs + i;
            const bool route = k % scenario.sparsity == 0 && k / scenario.sparsity < scenario.maxLive;
            live += route ? 1 : 0;
            randomCell(s, i, route);
        }
    }
    // The longest delay reads just ahead of the write position.
    matrix.speakerDelay[1].store(0.12f);
    // Only gain and delay change; the flags are kept so that the live count stays valid. Both
    // delays are at their limits, 4960 samples together.
    matrix.cells[1][0].store(1.0f, 0.5f, matrix.cells[1][0].flags.load());
    matrix.prepare(lowRate, subBlock, scenario.inputs, scenario.speakers);
    // Built from the prepared matrix, before either side has mixed anything.
    ReferenceMix reference(matrix);
    const int length = matrix.delayLength;

    struct Change
    {
        int at;
        std::function<void()> apply;
    };
    // Must be sorted by time, since the loop below stops at the first change that is not yet due.
    std::vector<Change> changes;
    const int last = scenario.speakers - 1;
    if (scenario.changes)
    {
        changes = {
            // Gain ramps of a few cells, one ending inside a sub-block.
            { 900, [&] { for (int i = 0; i < scenario.inputs; i += 3) matrix.cells[0][(size_t) i].store(-6.0f - (float) i, matrix.cells[0][(size_t) i].delay.load(), routed); } },
            // Delay ramps, fractional targets.
            { 1000, [&] { matrix.cells[(size_t) last][0].store(2.0f, 0.0123f, routed); matrix.cells[(size_t) last][(size_t) (scenario.inputs - 1)].store(-3.0f, 0.31f, routed | inverted); } },
            // A loudspeaker delay moves every cell of its row.
            { 1100, [&] { matrix.speakerDelay[(size_t) last].store(0.0377f); } },
            // Unrouted and silent cells: ramps to 0; a cell at -100 dB or below is silent.
            { 1500, [&] { matrix.cells[0][1].store(0.0f, 0.0f, 0); matrix.cells[(size_t) last][(size_t) (scenario.inputs / 2)].gainDb.store(-120.0f); } },
            // Solo one loudspeaker (the others ramp down), then mute it, then neither.
            { 2100, [&] { matrix.speakerFlags[(size_t) last].store(hlv::RoutingMatrix::soloFlag); } },
            { 2300, [&] { matrix.speakerFlags[(size_t) last].store(hlv::RoutingMatrix::soloFlag | hlv::RoutingMatrix::muteFlag); } },
            { 2500, [&] { matrix.speakerFlags[(size_t) last].store(0); } },
            // New random routings everywhere, some of them ramping at once.
            { 3300, [&] { for (int s = 0; s < scenario.speakers; s += 2) for (int i = 0; i < scenario.inputs; ++i) randomCell(s, i, rng() % 2 == 0); } },
        };
    }

    const float inputGain = 0.8f;
    const int total = length + 2500;
    std::vector<std::vector<float>> in((size_t) scenario.inputs, std::vector<float>((size_t) subBlock));
    std::vector<std::vector<float>> expected;
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    size_t nextChange = 0;

    for (int t0 = 0, call = 0; t0 < total; ++call)
    {
        // Changes land between sub-blocks, at the first boundary at or after their time, and
        // before both mixes run, so the two see identical cells.
        while (nextChange < changes.size() && t0 >= changes[nextChange].at)
            changes[nextChange++].apply();

        // Varies the length from 1 to 128, the prepared maximum, and trims the last call to end
        // exactly at the total.
        const int n = std::min(total - t0, 1 + (call * 67) % subBlock);
        std::vector<const float*> pointers;
        for (int i = 0; i < scenario.inputs; ++i)
        {
            for (auto& x : in[(size_t) i])
                x = sample(rng);
            // The last input's channel is missing for a while.
            const bool missing = i == scenario.inputs - 1 && t0 >= 1800 && t0 < 2600;
            pointers.push_back(missing ? nullptr : in[(size_t) i].data());
        }

        hlv::mixRoutingMatrix(matrix, pointers.data(), scenario.inputs, inputGain, n);
        reference.mix(matrix, pointers.data(), scenario.inputs, inputGain, n, expected);

        for (int s = 0; s < scenario.speakers; ++s)
            for (int t = 0; t < n; ++t)
            {
                const float actual = matrix.feedBuffer.getSample(s, t);
                const float wanted = expected[(size_t) s][(size_t) t];
                // A comparison of bits also tells 0 from -0, which == would not. The inputs are
                // finite here, so NaN gets no exception.
                ASSERT_TRUE(std::memcmp(&actual, &wanted, sizeof(float)) == 0)
                    << "sample " << t0 + t << ", loudspeaker " << s << ": " << actual << " vs " << wanted;
            }
        t0 += n;
    }

    EXPECT_EQ(matrix.writePosition, reference.w);
    // Guards the scenarios themselves: the changes must really cause ramps, and a settled scenario
    // must have none, or the comparison would cover less than its name says.
    if (scenario.changes)
        EXPECT_GT(reference.rampingSamples, 800) << "cells must ramp beside settled ones";
    else
        EXPECT_EQ(reference.rampingSamples, 0);
    // The division rounds up: 6 x 5 cells at a sparsity of 2 give (30 + 1) / 2 = 15 live cells,
    // below the cap of 64.
    EXPECT_EQ(live, std::min(scenario.maxLive, (scenario.inputs * scenario.speakers + scenario.sparsity - 1) / scenario.sparsity));
}

// The live counts lie at 256, just above it and well above it. The 257 comes from the cap, as 17 x
// 16 would give 272 cells.
INSTANTIATE_TEST_SUITE_P(Scenarios, RoutingMixDefinition,
                         ::testing::Values(MixScenario { "RampsBesideSettledCells", 6, 5, 2, 64, true },
                                           MixScenario { "Settled256LiveCells", 16, 16, 1, 256, false },
                                           MixScenario { "Settled257LiveCells", 17, 16, 1, 257, false },
                                           MixScenario { "Settled320LiveCells", 20, 16, 1, 320, false },
                                           MixScenario { "Ramping320LiveCells", 20, 16, 1, 320, true },
                                           MixScenario { "AllCellsLive", 64, 64, 1, 4096, true }),
                         [](const auto& row) { return std::string(row.param.name); });
