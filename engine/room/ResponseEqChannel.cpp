#include "engine/room/ResponseEqChannel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace hlv
{
namespace
{
    constexpr double largestFloat = 3.4028234663852886e38;
    constexpr double settledState = 1e-20;

    // Transposed direct form II; both cascade paths share it so they round alike.
    inline double runSection(double b0, double b1, double b2, double a1, double a2,
                             double& s1, double& s2, double y)
    {
        const double out = b0 * y + s1;
        s1 = s2 + b1 * y - a1 * out;
        s2 = b2 * y - a2 * out;
        return out;
    }

    inline bool blewUp(double y)
    {
        return !std::isfinite(y) || std::abs(y) > largestFloat;
    }

    // False when any output sample blew up (the caller then redoes the chunk).
    bool runWavefront(const float* __restrict input, float* __restrict output, int numSamples, int count,
                      const double* __restrict b0, const double* __restrict b1, const double* __restrict b2,
                      const double* __restrict a1, const double* __restrict a2,
                      double* __restrict s1, double* __restrict s2)
    {
        alignas(16) double pipeA[ResponseEq::numBands + 1] {};
        alignas(16) double pipeB[ResponseEq::numBands + 1] {};
        double* current = pipeA;
        double* next = pipeB;
        bool finite = true;

        for (int t = 0; t < numSamples + count - 1; ++t)
        {
            if (t < numSamples)
                current[0] = input[t];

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

            if (last == count - 1)
            {
                const double y = next[count];
                finite = finite && !blewUp(y);
                output[t - count + 1] = (float) y;
            }
            std::swap(current, next);
        }
        return finite;
    }

    double& coefficient(ResponseEq::Design& design, int index)
    {
        return design[(size_t) (index / ResponseEq::coefficientsPerSection)][(size_t) (index % ResponseEq::coefficientsPerSection)];
    }
} // namespace

ResponseEqChannel::ResponseEqChannel()
    : currentSections(ResponseEq::identity()),
      targetSections(ResponseEq::identity())
{
    for (auto& c : pendingSections)
        c.store(0.0, std::memory_order_relaxed);
}

void ResponseEqChannel::prepare(double sampleRate)
{
    targetSections = ResponseEq::identity();
    currentSections = targetSections;
    rampStep = {};
    appliedSequence = 0;
    clearStates();
    rampRemaining = 0;
    bypassed = true;

    const double samples = std::trunc(0.05 * sampleRate);
    rampLength = samples >= 1.0 ? (int) std::min(samples, (double) std::numeric_limits<int>::max()) : 1;
}

void ResponseEqChannel::publish(const Design& design)
{
    pendingSequence.fetch_add(1, std::memory_order_acq_rel);
    // Keeps the coefficient stores below from becoming visible before the odd
    // count (the increment's release only orders what came before it).
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < numCoefficients; ++i)
        pendingSections[(size_t) i].store(design[(size_t) (i / 5)][(size_t) (i % 5)], std::memory_order_relaxed);
    pendingSequence.fetch_add(1, std::memory_order_release);
}

void ResponseEqChannel::beginBlock()
{
    const uint64_t sequence = pendingSequence.load(std::memory_order_acquire);
    if (sequence == appliedSequence || (sequence & 1u) != 0)
        return;

    Design copy;
    for (int i = 0; i < numCoefficients; ++i)
        coefficient(copy, i) = pendingSections[(size_t) i].load(std::memory_order_relaxed);

    std::atomic_thread_fence(std::memory_order_acquire);
    if (pendingSequence.load(std::memory_order_relaxed) != sequence)
        return;

    appliedSequence = sequence;
    if (copy == targetSections)
        return;

    targetSections = copy;
    rampRemaining = rampLength;
    bypassed = false;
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

    currentSections = targetSections;
    for (const auto& section : currentSections)
        if (!ResponseEq::isIdentity(section))
            return false;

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
        if (ResponseEq::isIdentity(c) && std::abs(state[0]) + std::abs(state[1]) < settledState)
            continue;
        y = runSection(c[0], c[1], c[2], c[3], c[4], state[0], state[1], y);
    }

    if (blewUp(y))
    {
        clearStates();
        return 0.0f;
    }
    return (float) y;
}

float ResponseEqChannel::tick(float x)
{
    if (bypassed)
        return x;

    if (rampRemaining > 0 && advanceRamp())
        return x;

    return runCascade(x);
}

void ResponseEqChannel::process(const float* input, float* output, int numSamples)
{
    int i = 0;
    while (i < numSamples)
    {
        if (bypassed)
        {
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
            return;
        }
        band[count++] = j;
    }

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
        std::copy(input + start, input + start + length, chunkInput);
        std::copy(s1, s1 + count, savedS1);
        std::copy(s2, s2 + count, savedS2);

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
} // namespace hlv
