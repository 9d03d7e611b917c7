/*
 * Mixes the host inputs into loudspeaker feeds through one delay ring per input. Each call first
 * sets new ramp targets, then lists the cells that can be heard, and finally walks the sub-block,
 * in bulk stretches when every listed cell is settled and sample by sample otherwise. Both paths
 * are built to give the same numbers. Ramps, rings and the write position live in the matrix and
 * carry over from call to call, so sub-blocks have to be mixed in order.
 */
#include "plugin/RoutingMix.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr int maxChannels = RoutingMatrix::maxChannels;

    // Starts a ramp in each cell whose target has moved. The step is taken from the current value,
    // so a change in mid-ramp continues without a jump: with 100 ramp samples, a cell at gain 0.5
    // on its way to 1 and now sent to 0.2 gets a step of -0.003 and a full 100 samples.
    void retarget(RoutingMatrix& matrix, int speakers, int inputs) noexcept
    {
        const uint64_t sounding = matrix.soundingSpeakerMask();
        const float ramp = (float) matrix.rampSamples;
        for (int s = 0; s < speakers; ++s)
        {
            const bool speakerIsSounding = ((sounding >> s) & 1u) != 0;
            auto& row = matrix.runtime[(size_t) s];
            for (int i = 0; i < inputs; ++i)
            {
                const CellTarget target = matrix.cellTarget(s, i, speakerIsSounding);
                auto& cell = row[(size_t) i];
                // Compared with the previous target, not with the current gain; otherwise a
                // running ramp would restart on every call and never finish on time.
                if (std::abs(target.gain - cell.targetGain) > 1.0e-7f)
                {
                    cell.targetGain = target.gain;
                    cell.gainRampRemaining = matrix.rampSamples;
                    cell.gainStep = (target.gain - cell.gain) / ramp;
                }
                if (std::abs(target.delaySamples - cell.targetDelaySamples) > 1.0e-4f)
                {
                    cell.targetDelaySamples = target.delaySamples;
                    cell.delayRampRemaining = matrix.rampSamples;
                    cell.delayStep = (target.delaySamples - cell.delaySamples) / ramp;
                }
            }
        }
    }

    // Moves gain and delay on by one sample. The last step assigns the target itself, which
    // removes accumulated rounding and lets a cell faded to zero be skipped by the exact test for
    // zero.
    inline void advance(CellRampState& cell) noexcept
    {
        if (cell.gainRampRemaining >= 1)
        {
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
    }

    // Reads between two samples by linear interpolation. With length 10, write position 1 and
    // delay 2.25, the position is -1.25, wrapped to 8.75: the result is a quarter of ring[8] plus
    // three quarters of ring[9].
    inline float readRing(const float* ring, int length, int writePosition, float delaySamples) noexcept
    {
        double position = (double) writePosition - (double) delaySamples;
        while (position < 0.0)
            position += length;
        while (position >= length)
            position -= length;
        int i0 = (int) position;
        // A position just below the ring length can round up to it.
        if (i0 >= length)
            i0 = 0;
        const int i1 = i0 + 1 == length ? 0 : i0 + 1;
        const float fraction = (float) (position - (double) i0);
        return ring[i0] + fraction * (ring[i1] - ring[i0]);
    }
} // namespace

void mixRoutingMatrix(RoutingMatrix& matrix, const float* const* inputs, int gatheredCount, float inputGain, int n) noexcept
{
    // The smaller of the two counts keeps the loops within both the matrix and the gathered
    // pointers.
    const int inputCount = std::min(std::clamp(matrix.inputCount.load(std::memory_order_acquire), 0, maxChannels),
                                    std::clamp(gatheredCount, 0, maxChannels));
    const int speakers = std::clamp(matrix.speakerCount.load(std::memory_order_acquire), 0, maxChannels);
    auto& feeds = matrix.feedBuffer;
    // When n exceeds the block size or the feed buffer, only the first m samples are mixed.
    const int m = std::min({ matrix.blockSize, n, feeds.getNumSamples() });
    if (m <= 0 || matrix.delayLength <= 0 || feeds.getNumChannels() < maxChannels)
        return;

    // All channels are cleared, not just those in use, so a loudspeaker that has dropped out of
    // the count leaves no old sound behind. The bulk path adds into the feeds and depends on this.
    if (! feeds.hasBeenCleared())
    {
        if (m == feeds.getNumSamples())
            feeds.clear();
        else
            for (int s = 0; s < maxChannels; ++s)
                juce::FloatVectorOperations::clear(feeds.getWritePointer(s), m);
    }

    // Has to come before the cells are listed: a silent cell with a new target is now ramping and
    // must not be skipped.
    retarget(matrix, speakers, inputCount);

    const int length = matrix.delayLength;
    float* memory = matrix.delayMemory.data();
    std::array<float*, maxChannels> feedPointers {};
    for (int s = 0; s < speakers; ++s)
        feedPointers[(size_t) s] = feeds.getWritePointer(s);

    // Cells that are silent and not ramping cannot change within the
    // sub-block: skip them entirely. The others are listed per loudspeaker.
    constexpr int maxCells = maxChannels * maxChannels;
    // Left uninitialised, as only the first cellCount entries are written and read. Inputs up to
    // 63 fit in uint8_t; a steady slot is 0 to 255, or -1 for none.
    std::array<uint8_t, maxCells> cellInput;
    std::array<int16_t, maxCells> cellSteady;
    // The cells of loudspeaker s run from speakerStart[s] up to, but not including, speakerStart[s
    // + 1]. Two cells, none, then one give 0, 2, 2, 3, which is why there is one entry more than
    // there are loudspeakers.
    std::array<int, maxChannels + 1> speakerStart {};

    // A cell that neither ramps nor is inaudible reads its line at one fixed
    // delay for the whole sub-block. When the read position is exact in
    // double (no delay, or at least 2^-10 samples), its fraction is the same
    // for every sample and its integer part moves with the write position:
    // the numbers readRing would give, without its per-sample conversions.
    struct SteadyRead
    {
        int i0;
        int i1;
        float fraction;
        float gain;
    };
    // Settled cells beyond this number keep slot -1 and are read through readRing. One such cell
    // is enough to turn the bulk path off for the sub-block.
    constexpr int maxSteady = 256;
    std::array<SteadyRead, maxSteady> steady;
    int steadyCount = 0;
    int cellCount = 0;

    for (int s = 0; s < speakers; ++s)
    {
        speakerStart[(size_t) s] = cellCount;
        for (int i = 0; i < inputCount; ++i)
        {
            const auto& cell = matrix.runtime[(size_t) s][(size_t) i];
            const bool ramping = cell.gainRampRemaining > 0 || cell.delayRampRemaining > 0;
            if (cell.gain == 0.0f && ! ramping)
                continue;
            // Neither ramping nor audible: contributes nothing to any sample.
            if (! ramping && ! (std::abs(cell.gain) > 1.0e-8f))
                continue;

            int16_t steadyIndex = -1;
            const float d = cell.delaySamples;
            if (! ramping && steadyCount < maxSteady && (d == 0.0f || std::abs(d) >= 0x1p-10f))
            {
                double position = (double) matrix.writePosition - (double) d;
                while (position < 0.0)
                    position += length;
                while (position >= length)
                    position -= length;
                const int i0 = (int) position;
                steady[(size_t) steadyCount] = { i0, i0 + 1 == length ? 0 : i0 + 1, (float) (position - (double) i0), cell.gain };
                steadyIndex = (int16_t) steadyCount++;
            }

            cellInput[(size_t) cellCount] = (uint8_t) i;
            cellSteady[(size_t) cellCount] = steadyIndex;
            ++cellCount;
        }
    }
    speakerStart[(size_t) speakers] = cellCount;

    int w = matrix.writePosition;

    // One sample of every cell, in loudspeaker and input order.
    const auto sampleStep = [&](int t)
    {
        // Every line is written before any cell reads, so a cell without delay hears the current
        // sample. A missing input writes silence, which stops old ring content from coming round
        // again.
        for (int i = 0; i < inputCount; ++i)
        {
            const float* input = inputs[i];
            memory[(size_t) i * (size_t) length + (size_t) w] = input != nullptr ? inputGain * input[t] : 0.0f;
        }
        for (int s = 0; s < speakers; ++s)
        {
            float acc = 0.0f;
            auto& row = matrix.runtime[(size_t) s];
            for (int c = speakerStart[(size_t) s]; c < speakerStart[(size_t) s + 1]; ++c)
            {
                const int i = cellInput[(size_t) c];
                const float* ring = memory + (size_t) i * (size_t) length;
                const int slot = cellSteady[(size_t) c];
                if (slot >= 0)
                {
                    auto& read = steady[(size_t) slot];
                    acc += (ring[read.i0] + read.fraction * (ring[read.i1] - ring[read.i0])) * read.gain;
                    read.i0 = read.i1;
                    read.i1 = read.i1 + 1 == length ? 0 : read.i1 + 1;
                    continue;
                }
                auto& cell = row[(size_t) i];
                // Advanced before the audibility test, or a fade-in from zero would never leave
                // zero.
                advance(cell);
                if (std::abs(cell.gain) > 1.0e-8f)
                    acc += readRing(ring, length, w, cell.delaySamples) * cell.gain;
            }
            feedPointers[(size_t) s][t] = acc;
        }
        w = w + 1 == length ? 0 : w + 1;
    };

    // With every cell settled, stretches without a wrap go in bulk: each
    // input's stretch is written to its line, then every loudspeaker adds its
    // cells in order, sample-wise vectorised. Each read sees what the sample
    // step would see at its sample: positions written earlier in the stretch
    // hold the new samples; a cell without delay also reads its line's old
    // next sample, kept aside before the write.
    constexpr int stretchLength = 32;
    // With no cells listed, the sample step still runs, so the delay lines keep recording their
    // inputs.
    const bool allSettled = cellCount > 0 && steadyCount == cellCount;
    std::array<std::array<float, stretchLength>, maxChannels> oldNext;

    // Handles up to 32 samples from t and returns how many, or 0 when the next sample needs the
    // sample step. Stopping at length - 1 - w keeps the position after the last write inside the
    // ring: with length 1000 and w = 990 the limit is 9, and at w = 999 it is 0.
    const auto bulkRun = [&](int t)
    {
        int run = std::min({ m - t, stretchLength, length - 1 - w });
        for (int r = 0; r < steadyCount && run > 0; ++r)
        {
            const int i0 = steady[(size_t) r].i0;
            // A read ahead of the write position needs the old samples there, so the stretch must
            // end before the writes reach it: w = 100 and i0 = 110 allow 10 at most. The other
            // limit keeps q[j + 1] inside the ring.
            if (i0 > w)
                run = std::min({ run, i0 - w, length - 1 - i0 });
        }
        if (run < 1)
            return 0;

        for (int c = 0; c < cellCount; ++c)
            if (steady[(size_t) cellSteady[(size_t) c]].i0 == w)
            {
                const int i = cellInput[(size_t) c];
                const float* ring = memory + (size_t) i * (size_t) length;
                // The fraction of a cell without delay is 0, but the next sample still enters the
                // formula. It has to be saved now because the write below replaces it.
                std::copy_n(ring + w + 1, run, oldNext[(size_t) i].data());
            }

        for (int i = 0; i < inputCount; ++i)
        {
            float* __restrict ring = memory + (size_t) i * (size_t) length + (size_t) w;
            const float* input = inputs[i];
            if (input == nullptr)
                std::fill_n(ring, run, 0.0f);
            else
                for (int j = 0; j < run; ++j)
                    ring[j] = inputGain * input[t + j];
        }

        for (int s = 0; s < speakers; ++s)
        {
            float* __restrict feed = feedPointers[(size_t) s] + t;
            // Cells are added in the same order as in the sample step, because float sums depend
            // on order.
            for (int c = speakerStart[(size_t) s]; c < speakerStart[(size_t) s + 1]; ++c)
            {
                auto& read = steady[(size_t) cellSteady[(size_t) c]];
                const int i = cellInput[(size_t) c];
                const float* __restrict q = memory + (size_t) i * (size_t) length + (size_t) read.i0;
                const float fraction = read.fraction;
                const float gain = read.gain;
                if (read.i0 == w)
                {
                    const float* __restrict next = oldNext[(size_t) i].data();
                    for (int j = 0; j < run; ++j)
                        feed[j] += (q[j] + fraction * (next[j] - q[j])) * gain;
                }
                else
                {
                    for (int j = 0; j < run; ++j)
                        feed[j] += (q[j] + fraction * (q[j + 1] - q[j])) * gain;
                }
                read.i0 = (read.i0 + run) % length;
                read.i1 = read.i0 + 1 == length ? 0 : read.i0 + 1;
            }
        }

        w = (w + run) % length;
        return run;
    };

    for (int t = 0; t < m;)
    {
        // A result of 0 falls through to one sample step, which carries positions over the end of
        // the ring; the bulk path is then tried again.
        const int run = allSettled ? bulkRun(t) : 0;
        if (run > 0)
        {
            t += run;
            continue;
        }
        sampleStep(t);
        ++t;
    }
    // The next call continues the delay lines from here.
    matrix.writePosition = w;
}
} // namespace hlv
