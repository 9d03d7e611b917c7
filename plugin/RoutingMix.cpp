#include "plugin/RoutingMix.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr int maxChannels = RoutingMatrix::maxChannels;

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
    const int inputCount = std::min(std::clamp(matrix.inputCount.load(std::memory_order_acquire), 0, maxChannels),
                                    std::clamp(gatheredCount, 0, maxChannels));
    const int speakers = std::clamp(matrix.speakerCount.load(std::memory_order_acquire), 0, maxChannels);
    auto& feeds = matrix.feedBuffer;
    const int m = std::min({ matrix.blockSize, n, feeds.getNumSamples() });
    if (m <= 0 || matrix.delayLength <= 0 || feeds.getNumChannels() < maxChannels)
        return;

    if (! feeds.hasBeenCleared())
    {
        if (m == feeds.getNumSamples())
            feeds.clear();
        else
            for (int s = 0; s < maxChannels; ++s)
                juce::FloatVectorOperations::clear(feeds.getWritePointer(s), m);
    }

    retarget(matrix, speakers, inputCount);

    const int length = matrix.delayLength;
    float* memory = matrix.delayMemory.data();
    std::array<float*, maxChannels> feedPointers {};
    for (int s = 0; s < speakers; ++s)
        feedPointers[(size_t) s] = feeds.getWritePointer(s);

    // Cells that are silent and not ramping cannot change within the
    // sub-block: skip them entirely.
    std::array<std::array<uint8_t, maxChannels>, maxChannels> live {};
    for (int s = 0; s < speakers; ++s)
        for (int i = 0; i < inputCount; ++i)
        {
            const auto& cell = matrix.runtime[(size_t) s][(size_t) i];
            live[(size_t) s][(size_t) i] = cell.gain != 0.0f || cell.gainRampRemaining > 0 || cell.delayRampRemaining > 0;
        }

    int w = matrix.writePosition;
    for (int t = 0; t < m; ++t)
    {
        for (int i = 0; i < inputCount; ++i)
        {
            const float* input = inputs[i];
            memory[(size_t) i * (size_t) length + (size_t) w] = input != nullptr ? inputGain * input[t] : 0.0f;
        }
        for (int s = 0; s < speakers; ++s)
        {
            float acc = 0.0f;
            auto& row = matrix.runtime[(size_t) s];
            const auto& liveRow = live[(size_t) s];
            for (int i = 0; i < inputCount; ++i)
            {
                if (! liveRow[(size_t) i])
                    continue;
                auto& cell = row[(size_t) i];
                advance(cell);
                if (std::abs(cell.gain) > 1.0e-8f)
                    acc += readRing(memory + (size_t) i * (size_t) length, length, w, cell.delaySamples) * cell.gain;
            }
            feedPointers[(size_t) s][t] = acc;
        }
        w = w + 1 == length ? 0 : w + 1;
    }
    matrix.writePosition = w;
}
} // namespace hlv
