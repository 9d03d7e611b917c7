/*
 * Filters audio channels through a cascade of second-order sections whose coefficients can be
 * replaced while audio runs. publish writes a design under a sequence counter, and beginBlock
 * picks up a complete copy and starts a linear ramp from the coefficients in use. prepare has to
 * come first, since it sets the ramp length and puts the channel in bypass. Samples then go
 * through tick, process or processChannels, which choose between bypass, a per-sample path during
 * ramps and packed vector paths once the coefficients are fixed. Those paths share the filter
 * states, and the packed ones work on local copies that are written back at the end.
 */
#include "engine/room/ResponseEqChannel.h"
#include "engine/TargetClones.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace hlv
{
namespace
{
    constexpr double largestFloat = 3.4028234663852886e38;
    // Limit on the summed magnitudes of a section's two states, below which an identity section is
    // skipped.
    constexpr double settledState = 1e-20;

    // Transposed direct form II; both cascade paths share it so they round alike.
    inline double runSection(double b0, double b1, double b2, double a1, double a2,
                             double& s1, double& s2, double y)
    {
        const double out = b0 * y + s1;
        // The order matters: out needs the old s1, and s1 needs the old s2 before the next line
        // replaces it.
        s1 = s2 + b1 * y - a1 * out;
        s2 = b2 * y - a2 * out;
        return out;
    }

    inline bool blewUp(double y)
    {
        // The magnitude test alone would let NaN through, since comparing NaN is false. A value
        // such as 1e39 is finite as a double but does not fit the float output, so it counts as
        // blown up.
        return !std::isfinite(y) || std::abs(y) > largestFloat;
    }

    // False when any output sample blew up (the caller then redoes the chunk).
    bool runWavefront(const float* __restrict input, float* __restrict output, int numSamples, int count,
                      const double* __restrict b0, const double* __restrict b1, const double* __restrict b2,
                      const double* __restrict a1, const double* __restrict a2,
                      double* __restrict s1, double* __restrict s2)
    {
        // Slot k of current holds the input of section k, and its output goes to slot k + 1 of
        // next. Two buffers keep a section from reading a value produced in the same step; the
        // extra slot takes the output of the last section.
        alignas(16) double pipeA[ResponseEq::numBands + 1] {};
        alignas(16) double pipeB[ResponseEq::numBands + 1] {};
        double* current = pipeA;
        double* next = pipeB;
        bool finite = true;

        // The last sample enters at step numSamples - 1 and needs count - 1 more steps to leave
        // the cascade, so 256 samples through 16 sections take 271 steps.
        for (int t = 0; t < numSamples + count - 1; ++t)
        {
            if (t < numSamples)
                current[0] = input[t];

            // Limits the step to sections that have a sample to work on. With 4 samples and 3
            // sections, step 1 runs sections 0 and 1, step 4 runs 1 and 2, and step 5 runs only 2.
            // Past the input, section 0 is out of range, so the stale current[0] is not read.
            const int first = std::max(0, t - numSamples + 1);
            const int last = std::min(count - 1, t);
            const double* __restrict in = current;
            double* __restrict out = next;
            for (int k = first; k <= last; ++k)
            {
                const double x = in[k];
                const double y = b0[k] * x + s1[k];
                s1[k] = s2[k] + b1[k] * x - a1[k] * y;
                s2[k] = b2[k] * x - a2[k] * y;
                out[k + 1] = y;
            }

            // The last section has just finished sample t - count + 1; with 3 sections the first
            // output appears at step 2 and goes to output[0].
            if (last == count - 1)
            {
                const double y = next[count];
                // The run goes on after a bad sample, because the caller discards the whole chunk
                // anyway.
                finite = finite && !blewUp(y);
                output[t - count + 1] = (float) y;
            }
            std::swap(current, next);
        }
        return finite;
    }

    // Also the fixed row stride of the packed arrays, whatever number of lanes is run, and so the
    // upper limit for channels in one group.
    constexpr int laneBlock = 16;

    // Several channels' cascades side by side: lane l is channel l, arrays are
    // [section][lane] with laneBlock lanes per section. Every lane runs
    // runSection's operations in its order, so each channel gets the bits of
    // its own scalar cascade.
    //
    // Sample by sample, with the states of a lane whose output blows up
    // cleared and silence output, as runCascade does; `cleared` marks it.
    template <int lanes>
    inline __attribute__((always_inline)) void runLanesPerSample(
        const float* const* inputs, float* const* outputs, int count, int sections, int numSamples,
        const double* __restrict b0, const double* __restrict b1, const double* __restrict b2,
        const double* __restrict a1, const double* __restrict a2, double* __restrict s1, double* __restrict s2,
        bool* cleared)
    {
        alignas(32) double y[lanes];

        for (int t = 0; t < numSamples; ++t)
        {
            // Lanes beyond count have no buffers behind them and are fed zeros. The inputs of
            // sample t are read before its outputs are written, so a channel may be processed in
            // place.
            for (int l = 0; l < lanes; ++l)
                y[l] = l < count ? (double) inputs[l][t] : 0.0;

            for (int k = 0; k < sections; ++k)
            {
                const int row = k * laneBlock;

                for (int l = 0; l < lanes; ++l)
                {
                    const double x = y[l];
                    const double out = b0[row + l] * x + s1[row + l];
                    s1[row + l] = s2[row + l] + b1[row + l] * x - a1[row + l] * out;
                    s2[row + l] = b2[row + l] * x - a2[row + l] * out;
                    y[l] = out;
                }
            }

            for (int l = 0; l < count; ++l)
            {
                if (blewUp(y[l]))
                {
                    // Only the failing lane is reset; its neighbours keep their states.
                    for (int k = 0; k < sections; ++k)
                        s1[k * laneBlock + l] = s2[k * laneBlock + l] = 0.0;

                    y[l] = 0.0;
                    // Tells processSteadyLanes to reset the channel's skipped sections too, which
                    // are not in these arrays.
                    cleared[l] = true;
                }

                outputs[l][t] = (float) y[l];
            }
        }
    }

    // Wavefront across sections as in runWavefront (section k works on
    // sample t - k at step t), times the lanes: every operation of a step is
    // independent. False when an output blew up; the caller then reruns the
    // chunk sample by sample from the states it started with.
    template <int lanes>
    inline __attribute__((always_inline)) bool runLanesWavefront(
        const float* const* inputs, float* const* outputs, int count, int sections, int offset, int numSamples,
        const double* __restrict b0, const double* __restrict b1, const double* __restrict b2,
        const double* __restrict a1, const double* __restrict a2, double* __restrict s1, double* __restrict s2)
    {
        // As in runWavefront, but each slot holds one value per lane.
        alignas(32) double pipeA[(ResponseEq::numBands + 1) * lanes] {};
        alignas(32) double pipeB[(ResponseEq::numBands + 1) * lanes] {};
        double* current = pipeA;
        double* next = pipeB;
        bool finite = true;

        for (int t = 0; t < numSamples + sections - 1; ++t)
        {
            if (t < numSamples)
                for (int l = 0; l < lanes; ++l)
                    current[l] = l < count ? (double) inputs[l][offset + t] : 0.0;

            const int first = std::max(0, t - numSamples + 1);
            const int last = std::min(sections - 1, t);

            for (int k = first; k <= last; ++k)
            {
                // Two strides are in play: coefficients and states advance by laneBlock per
                // section, the pipes by lanes. With 4 lanes, section 2 of lane 1 is at 33 in the
                // first and at 9 in the second.
                const int row = k * laneBlock;
                const double* __restrict in = current + k * lanes;
                double* __restrict out = next + (k + 1) * lanes;

                for (int l = 0; l < lanes; ++l)
                {
                    const double x = in[l];
                    const double y = b0[row + l] * x + s1[row + l];
                    s1[row + l] = s2[row + l] + b1[row + l] * x - a1[row + l] * y;
                    s2[row + l] = b2[row + l] * x - a2[row + l] * y;
                    out[l] = y;
                }
            }

            if (last == sections - 1)
                for (int l = 0; l < count; ++l)
                {
                    const double y = next[sections * lanes + l];
                    finite = finite && ! blewUp(y);
                    outputs[l][offset + t - sections + 1] = (float) y;
                }

            std::swap(current, next);
        }

        return finite;
    }

    template <int lanes>
    inline __attribute__((always_inline)) void runLanesFor(
        const float* const* inputs, float* const* outputs, int count, int sections, int numSamples,
        const double* b0, const double* b1, const double* b2, const double* a1, const double* a2, double* s1,
        double* s2, bool* cleared)
    {
        // Bounds how much work is repeated after a blow-up: 1000 samples run as 256, 256, 256 and
        // 232.
        constexpr int chunkLength = 256;
        constexpr int size = ResponseEq::numBands * laneBlock;
        alignas(32) double savedS1[size], savedS2[size];
        // In-place channels: the chunk's input is kept for a rerun.
        alignas(32) float chunkInput[lanes][chunkLength];
        std::array<const float*, lanes> chunkInputs;

        for (int l = 0; l < count; ++l)
            chunkInputs[(size_t) l] = chunkInput[l];

        for (int start = 0; start < numSamples; start += chunkLength)
        {
            const int length = std::min(chunkLength, numSamples - start);

            // Copied before any output is written, since an in-place channel would otherwise have
            // lost the input that a rerun needs.
            for (int l = 0; l < count; ++l)
                std::copy(inputs[l] + start, inputs[l] + start + length, chunkInput[l]);

            std::copy(s1, s1 + sections * laneBlock, savedS1);
            std::copy(s2, s2 + sections * laneBlock, savedS2);
            std::array<float*, lanes> chunkOutputs;

            for (int l = 0; l < count; ++l)
                chunkOutputs[(size_t) l] = outputs[l] + start;

            if (runLanesWavefront<lanes>(chunkInputs.data(), chunkOutputs.data(), count, sections, 0, length, b0, b1,
                                         b2, a1, a2, s1, s2))
                continue;

            // The failed run has already advanced the states, so they go back to the start of the
            // chunk first. Lanes that did not fail then produce the same samples again.
            std::copy(savedS1, savedS1 + sections * laneBlock, s1);
            std::copy(savedS2, savedS2 + sections * laneBlock, s2);
            runLanesPerSample<lanes>(chunkInputs.data(), chunkOutputs.data(), count, sections, length, b0, b1, b2, a1,
                                     a2, s1, s2, cleared);
        }
    }

    // The lane number is a template argument so that the inner loops have a fixed length, and
    // count is rounded up to it: 3 channels run in 4 lanes, 5 in 8 and 9 in 16. count must not
    // exceed laneBlock.
    HLV_AVX2_CLONES
    void runLanes(const float* const* inputs, float* const* outputs, int count, int sections, int numSamples,
                  const double* b0, const double* b1, const double* b2, const double* a1, const double* a2,
                  double* s1, double* s2, bool* cleared)
    {
        // A few lanes leave each sample's chain of sections waiting on its
        // latency: pipeline them. Eight or more lanes fill the units sample
        // by sample, which saves the pipeline's overhead.
        if (count <= 2)
            runLanesFor<2>(inputs, outputs, count, sections, numSamples, b0, b1, b2, a1, a2, s1, s2, cleared);
        else if (count <= 4)
            runLanesFor<4>(inputs, outputs, count, sections, numSamples, b0, b1, b2, a1, a2, s1, s2, cleared);
        else if (count <= 8)
            runLanesPerSample<8>(inputs, outputs, count, sections, numSamples, b0, b1, b2, a1, a2, s1, s2, cleared);
        else
            runLanesPerSample<laneBlock>(inputs, outputs, count, sections, numSamples, b0, b1, b2, a1, a2, s1, s2, cleared);
    }

    // Views a design as one flat list in the order publish uses: index 37 is section 7,
    // coefficient 2, which is b2.
    double& coefficient(ResponseEq::Design& design, int index)
    {
        return design[(size_t) (index / ResponseEq::coefficientsPerSection)][(size_t) (index % ResponseEq::coefficientsPerSection)];
    }
} // namespace

ResponseEqChannel::ResponseEqChannel()
    : currentSections(ResponseEq::identity()),
      targetSections(ResponseEq::identity())
{
    // These zeros are not a usable design; beginBlock reads the array only when the sequence count
    // is even and differs from the applied one.
    for (auto& c : pendingSections)
        c.store(0.0, std::memory_order_relaxed);
}

void ResponseEqChannel::prepare(double sampleRate)
{
    targetSections = ResponseEq::identity();
    currentSections = targetSections;
    rampStep = {};
    // pendingSequence is left alone, so a design published before this call still differs from the
    // applied count and is ramped in again from the identity by the next beginBlock.
    appliedSequence = 0;
    clearStates();
    rampRemaining = 0;
    bypassed = true;

    // The ramp lasts 50 ms, or 2400 samples at 48 kHz. It is at least 1 because beginBlock divides
    // by it, and a NaN rate also ends up at 1. The upper limit keeps the cast to int in range.
    const double samples = std::trunc(0.05 * sampleRate);
    rampLength = samples >= 1.0 ? (int) std::min(samples, (double) std::numeric_limits<int>::max()) : 1;
}

// The count is odd while coefficients are being written and even when they are complete, for
// example 4, then 5, then 6. This holds for one writer at a time: two overlapping calls could make
// the count even halfway through.
void ResponseEqChannel::publish(const Design& design)
{
    pendingSequence.fetch_add(1, std::memory_order_acq_rel);
    // Keeps the coefficient stores below from becoming visible before the odd
    // count (the increment's release only orders what came before it).
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < numCoefficients; ++i)
        pendingSections[(size_t) i].store(design[(size_t) (i / 5)][(size_t) (i % 5)], std::memory_order_relaxed);
    // Pairs with the acquire load in beginBlock: a reader that sees this even count also sees the
    // coefficients stored before it.
    pendingSequence.fetch_add(1, std::memory_order_release);
}

// Never waits for the writer. If a design is half written or changes during the copy, the channel
// carries on with what it has and tries again at the next call.
void ResponseEqChannel::beginBlock()
{
    const uint64_t sequence = pendingSequence.load(std::memory_order_acquire);
    if (sequence == appliedSequence || (sequence & 1u) != 0)
        return;

    Design copy;
    for (int i = 0; i < numCoefficients; ++i)
        coefficient(copy, i) = pendingSections[(size_t) i].load(std::memory_order_relaxed);

    // Keeps the coefficient loads above from moving past the second look at the count, which would
    // let a mixed copy pass as complete.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (pendingSequence.load(std::memory_order_relaxed) != sequence)
        return;

    // Recorded even if the design turns out to be the same, so it is not copied again at the next
    // block.
    appliedSequence = sequence;
    if (copy == targetSections)
        return;

    targetSections = copy;
    // A design that arrives in mid-ramp starts a full new ramp from the coefficients reached so
    // far, so they do not jump.
    rampRemaining = rampLength;
    bypassed = false;
    // A coefficient going from 1.0 to 1.24 over 2400 samples moves by 0.0001 per sample.
    for (int i = 0; i < numCoefficients; ++i)
        coefficient(rampStep, i) = (coefficient(targetSections, i) - coefficient(currentSections, i)) / rampLength;
}

void ResponseEqChannel::clearStates()
{
    for (auto& state : filterState)
        state = { 0.0, 0.0 };
}

// Moves the ramp one sample on; true when it ended on the identity and the
// channel has just gone back to bypass.
bool ResponseEqChannel::advanceRamp()
{
    for (int i = 0; i < numCoefficients; ++i)
        coefficient(currentSections, i) += coefficient(rampStep, i);

    if (--rampRemaining > 0)
        return false;

    // Removes the rounding error that the additions have built up; without this the exact
    // comparison in isIdentity could fail.
    currentSections = targetSections;
    for (const auto& section : currentSections)
        if (!ResponseEq::isIdentity(section))
            return false;

    // Whatever the sections were still ringing with is dropped here, so a later ramp out of bypass
    // starts from rest.
    clearStates();
    bypassed = true;
    return true;
}

float ResponseEqChannel::runCascade(double y)
{
    for (int j = 0; j < numBands; ++j)
    {
        const auto& c = currentSections[(size_t) j];
        auto& state = filterState[(size_t) j];
        // An identity section at rest passes its input through, so it can be skipped. One that
        // still holds energy from earlier coefficients must run until that has died away.
        if (ResponseEq::isIdentity(c) && std::abs(state[0]) + std::abs(state[1]) < settledState)
            continue;
        y = runSection(c[0], c[1], c[2], c[3], c[4], state[0], state[1], y);
    }

    if (blewUp(y))
    {
        // Bad values would otherwise keep circulating in the feedback, so the whole cascade
        // restarts from zero and this sample is silent.
        clearStates();
        return 0.0f;
    }
    return (float) y;
}

float ResponseEqChannel::tick(float x)
{
    if (bypassed)
        return x;

    // The ramp moves before the sample is filtered, so the first sample after beginBlock already
    // uses one step. If the ramp ends in bypass, the sample is returned unchanged.
    if (rampRemaining > 0 && advanceRamp())
        return x;

    return runCascade(x);
}

void ResponseEqChannel::process(const float* input, float* output, int numSamples)
{
    int i = 0;
    // Every pass looks at the mode afresh, since a ramp can end inside the block. With 100 ramp
    // samples left in a block of 256, 100 go through tick and the other 156 are copied or run as
    // steady.
    while (i < numSamples)
    {
        if (bypassed)
        {
            // In-place buffers already hold the result. Otherwise memcpy requires that the two do
            // not overlap.
            if (input != output)
                std::memcpy(output + i, input + i, sizeof(float) * (size_t) (numSamples - i));
            return;
        }

        if (rampRemaining > 0)
        {
            // Coefficients move every sample: take the plain path until the ramp ends.
            for (int end = i + std::min(rampRemaining, numSamples - i); i < end; ++i)
                output[i] = tick(input[i]);
            continue;
        }

        processSteady(input + i, output + i, numSamples - i);
        return;
    }
}

// Fixed coefficients: the sections to run are known for the whole block, so
// they are packed once and run without per-section tests.
void ResponseEqChannel::processSteady(const float* input, float* output, int numSamples)
{
    // Maps a packed index back to its section, in ascending order so that the cascade order is
    // kept. Callers must have ruled out bypass and a running ramp.
    int band[numBands];
    int count = 0;
    for (int j = 0; j < numBands; ++j)
    {
        const auto& state = filterState[(size_t) j];
        if (ResponseEq::isIdentity(currentSections[(size_t) j]))
        {
            if (std::abs(state[0]) + std::abs(state[1]) < settledState)
                continue; // stays skipped: nothing moves its state while it is skipped

            // An identity section still ringing out may settle mid-block.
            for (int n = 0; n < numSamples; ++n)
                output[n] = runCascade(input[n]);
            // Nothing has been packed yet, so filterState is already up to date.
            return;
        }
        band[count++] = j;
    }

    // One array per coefficient lets neighbouring sections load into a vector together. From here
    // until the write-back at the end, s1 and s2 hold the valid states of the packed sections.
    alignas(16) double b0[numBands], b1[numBands], b2[numBands], a1[numBands], a2[numBands];
    alignas(16) double s1[numBands], s2[numBands];
    for (int k = 0; k < count; ++k)
    {
        const auto& c = currentSections[(size_t) band[k]];
        b0[k] = c[0];
        b1[k] = c[1];
        b2[k] = c[2];
        a1[k] = c[3];
        a2[k] = c[4];
        s1[k] = filterState[(size_t) band[k]][0];
        s2[k] = filterState[(size_t) band[k]][1];
    }

    // Wavefront: section k works on sample t - k at step t, so the sections of
    // one step are independent and vectorise. Each section still sees the same
    // operations in the same order, hence the same results. A chunk whose output
    // blows up is rerun sample by sample, which clears the states at that sample.
    constexpr int chunkLength = 256;
    alignas(16) float chunkInput[chunkLength];
    alignas(16) double savedS1[numBands], savedS2[numBands];

    for (int start = 0; start < numSamples; start += chunkLength)
    {
        const int length = std::min(chunkLength, numSamples - start);
        // output may be the same buffer as input, while runWavefront needs separate ones and a
        // rerun needs the original samples.
        std::copy(input + start, input + start + length, chunkInput);
        std::copy(s1, s1 + count, savedS1);
        std::copy(s2, s2 + count, savedS2);

        // With no section to run, the loop below simply passes the samples on, apart from
        // silencing those that blew up.
        if (count > 0 && runWavefront(chunkInput, output + start, length, count, b0, b1, b2, a1, a2, s1, s2))
            continue;

        std::copy(savedS1, savedS1 + count, s1);
        std::copy(savedS2, savedS2 + count, s2);
        for (int n = 0; n < length; ++n)
        {
            double y = chunkInput[n];
            for (int k = 0; k < count; ++k)
                y = runSection(b0[k], b1[k], b2[k], a1[k], a2[k], s1[k], s2[k], y);

            if (blewUp(y))
            {
                std::fill(s1, s1 + count, 0.0);
                std::fill(s2, s2 + count, 0.0);
                // Resets the skipped sections as well, as runCascade does; the packed ones get
                // their values from s1 and s2 after the loop.
                clearStates();
                output[start + n] = 0.0f;
            }
            else
            {
                output[start + n] = (float) y;
            }
        }
    }

    for (int k = 0; k < count; ++k)
        filterState[(size_t) band[k]] = { s1[k], s2[k] };
}

// Returns a bit mask of the sections that must run, so sections 0 and 3 give 1 + 8 = 9, and 0 if
// none has to. -1 means that the packed path does not apply: the channel is bypassed, ramping or
// has an identity section still ringing.
int ResponseEqChannel::steadySections() const
{
    if (bypassed || rampRemaining > 0)
        return -1;

    int mask = 0;

    for (int j = 0; j < numBands; ++j)
    {
        if (! ResponseEq::isIdentity(currentSections[(size_t) j]))
            mask |= 1 << j;
        else if (std::abs(filterState[(size_t) j][0]) + std::abs(filterState[(size_t) j][1]) >= settledState)
            return -1;
    }

    return mask;
}

void ResponseEqChannel::processChannels(ResponseEqChannel* const* channels, const float* const* inputs,
                                        float* const* outputs, int count, int numSamples)
{
    constexpr int maxChannels = 64;
    std::array<int, maxChannels> masks;
    std::array<bool, maxChannels> done {};
    // Keeps the indices inside the fixed arrays, which avoid heap allocation during processing.
    count = std::clamp(count, 0, maxChannels);

    for (int c = 0; c < count; ++c)
    {
        masks[(size_t) c] = channels[c]->steadySections();

        // A lone cascade, a bypassed channel or one that ramps takes the usual path.
        if (masks[(size_t) c] <= 0)
        {
            channels[c]->process(inputs[c], outputs[c], numSamples);
            done[(size_t) c] = true;
        }
    }

    for (int c = 0; c < count; ++c)
    {
        if (done[(size_t) c])
            continue;

        // Every remaining channel with the same running sections, in blocks
        // of laneBlock.
        std::array<ResponseEqChannel*, laneBlock> group;
        std::array<const float*, laneBlock> groupInputs;
        std::array<float*, laneBlock> groupOutputs;
        int size = 0;

        // Starting at c puts that channel in its own group, so size is at least 1. Masks 9, 9, 5,
        // 9 give the groups 0, 1, 3 and then 2; twenty equal masks give 16 and then 4.
        for (int d = c; d < count && size < laneBlock; ++d)
            if (! done[(size_t) d] && masks[(size_t) d] == masks[(size_t) c])
            {
                group[(size_t) size] = channels[d];
                groupInputs[(size_t) size] = inputs[d];
                groupOutputs[(size_t) size] = outputs[d];
                done[(size_t) d] = true;
                ++size;
            }

        // A mask above zero has already shown the channel to be steady, so process and its mode
        // tests can be bypassed.
        if (size == 1)
            group[0]->processSteady(groupInputs[0], groupOutputs[0], numSamples);
        else
            processSteadyLanes(group.data(), groupInputs.data(), groupOutputs.data(), size, masks[(size_t) c], numSamples);
    }
}

void ResponseEqChannel::processSteadyLanes(ResponseEqChannel* const* channels, const float* const* inputs,
                                           float* const* outputs, int count, int sections, int numSamples)
{
    // One list of sections serves the whole group, which is why the channels must share the same
    // mask.
    std::array<int, numBands> band;
    int sectionCount = 0;

    for (int j = 0; j < numBands; ++j)
        if ((sections >> j) & 1)
            band[(size_t) sectionCount++] = j;

    constexpr int size = numBands * laneBlock;
    // Zeroed so that lanes without a channel compute plain zeros.
    alignas(32) double b0[size] {}, b1[size] {}, b2[size] {}, a1[size] {}, a2[size] {};
    alignas(32) double s1[size] {}, s2[size] {};
    bool cleared[laneBlock] {};

    for (int l = 0; l < count; ++l)
        for (int k = 0; k < sectionCount; ++k)
        {
            const auto& c = channels[l]->currentSections[(size_t) band[(size_t) k]];
            const auto& state = channels[l]->filterState[(size_t) band[(size_t) k]];
            // Section 2 of channel 5 goes to 2 * 16 + 5 = 37.
            const int at = k * laneBlock + l;
            b0[at] = c[0];
            b1[at] = c[1];
            b2[at] = c[2];
            a1[at] = c[3];
            a2[at] = c[4];
            s1[at] = state[0];
            s2[at] = state[1];
        }

    runLanes(inputs, outputs, count, sectionCount, numSamples, b0, b1, b2, a1, a2, s1, s2, cleared);

    for (int l = 0; l < count; ++l)
    {
        auto& channel = *channels[l];

        // Must come before the write-back: the packed states were cleared at the bad sample and
        // have run on since, and clearing afterwards would wipe them.
        if (cleared[l])
            channel.clearStates();

        for (int k = 0; k < sectionCount; ++k)
            channel.filterState[(size_t) band[(size_t) k]] = { s1[k * laneBlock + l], s2[k * laneBlock + l] };
    }
}
} // namespace hlv
