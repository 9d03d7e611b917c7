/*
 * Turns a corner frequency into two targets, a filter coefficient and a blend, and runs a low-pass
 * over the stereo bus that glides towards both. The targets are atomics which processWetBus()
 * loads at the start of a block, so a change takes hold at the next one. prepare() comes first:
 * until then blockSize is 0 and every block is turned away. The primed flag links the calls:
 * reset() and an idle block clear it, and the next active block then seeds the filter.
 */
#include "engine/room/UnifiedRoomController.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr double pi = 3.14159265358979323846;
}

UnifiedRoomController::Targets UnifiedRoomController::targetsFor(float frequencyHz, double rate) noexcept
{
    // The highest usable corner: 19845 Hz at a rate of 44100, and the 20000 Hz cap at 48000.
    const float top = std::min(0.45f * (float) rate, 20000.0f);
    const float corner = frequencyHz < 20.0f ? 20.0f : std::min(frequencyHz, top);
    Targets targets;
    // One-pole coefficient for the corner: 1000 Hz at 48000 gives 1 - exp(-0.131), about 0.123.
    targets.coefficient = std::clamp((float) (1.0 - std::exp(-2.0 * pi * (double) corner / rate)), 0.0f, 1.0f);
    // At 48000 the fade runs from 18000 to 20000 Hz, so a corner of 19000 gives a blend of 0.5.
    // The lower bound of 1 on the divisor matters at tiny rates, where top drops below fadeStart.
    const float fadeStart = std::max(top - 2000.0f, 20.0f);
    const float x = (corner - fadeStart) / std::max(top - fadeStart, 1.0f);
    targets.blend = 1.0f - std::clamp(x, 0.0f, 1.0f);
    return targets;
}

void UnifiedRoomController::applyTargets(float frequencyHz) noexcept
{
    const auto targets = targetsFor(frequencyHz, sampleRate);
    highCutCoefficient.store(targets.coefficient, std::memory_order_release);
    highCutBlend.store(targets.blend, std::memory_order_release);
}

void UnifiedRoomController::prepare(double newSampleRate, int newBlockSize) noexcept
{
    sampleRate = std::max(newSampleRate, 1.0);
    blockSize = std::max(newBlockSize, 1);
    // A 50 ms time constant: at 48000 a glide covers about 63% of its way in 2400 samples.
    smoothingCoefficient = (float) (1.0 - std::exp(-1.0 / (0.05 * sampleRate)));

    lastInfluenceFrequencyHz = -1.0f;
    // The targets depend on the rate, so a set frequency is applied again; -1 stands for none and
    // leaves them as they are.
    if (std::abs(influenceFrequencyHz + 1.0f) >= 0.01f)
    {
        lastInfluenceFrequencyHz = influenceFrequencyHz;
        applyTargets(influenceFrequencyHz);
    }
    // Comes last, since it copies the targets just computed into the running values.
    reset();
}

void UnifiedRoomController::reset() noexcept
{
    filterState.fill(0.0f);
    highCutCoefficientCurrent = highCutCoefficient.load(std::memory_order_acquire);
    highCutBlendCurrent = highCutBlend.load(std::memory_order_acquire);
    primed = false;
    bypassed = highCutBlendCurrent <= 1e-5f;
}

void UnifiedRoomController::setInfluenceFrequency(float frequencyHz) noexcept
{
    // NaN would pass the clamp into the coefficient and silence the wet bus.
    if (! std::isfinite(frequencyHz))
        return;
    const float f = std::clamp(frequencyHz, 20.0f, 20000.0f);
    if (std::abs(f - lastInfluenceFrequencyHz) < 0.01f)
        return;
    influenceFrequencyHz = lastInfluenceFrequencyHz = f;
    applyTargets(f);
}

void UnifiedRoomController::processWetBus(juce::AudioBuffer<float>& bus, int numSamples) noexcept
{
    if (numSamples < 1 || numSamples > blockSize || numSamples > bus.getNumSamples() || bus.getNumChannels() < 2)
        return;

    const float blend = highCutBlend.load(std::memory_order_acquire);
    // Skipped only when the glide has finished too; a target of 0 alone still lets the fade-out
    // run to its end.
    if (blend <= 0.0f && highCutBlendCurrent <= 1e-5f)
    {
        highCutBlendCurrent = 0.0f;
        primed = false;
        bypassed = true;
        return;
    }

    float* left = bus.getWritePointer(0);
    float* right = bus.getWritePointer(1);

    // Seeded from the signal, so enabling the cut starts without a transient.
    if (! primed)
    {
        filterState[0] = filterState[2] = left[0];
        filterState[1] = filterState[3] = right[0];
        highCutCoefficientCurrent = highCutCoefficient.load(std::memory_order_acquire);
        primed = true;
    }

    bypassed = false;
    const float c = highCutCoefficient.load(std::memory_order_acquire);
    const float s = smoothingCoefficient;
    float k = highCutCoefficientCurrent, b = highCutBlendCurrent;
    float leftFirst = filterState[0], rightFirst = filterState[1], leftSecond = filterState[2], rightSecond = filterState[3];

    for (int i = 0; i < numSamples; ++i)
    {
        k = std::fma(s, c - k, k);
        b = std::fma(s, blend - b, b);

        const float xl = left[i];
        leftFirst = std::fma(k, xl - leftFirst, leftFirst);
        leftSecond = std::fma(k, leftFirst - leftSecond, leftSecond);
        left[i] = std::fma(b, leftSecond - xl, xl);

        const float xr = right[i];
        rightFirst = std::fma(k, xr - rightFirst, rightFirst);
        rightSecond = std::fma(k, rightFirst - rightSecond, rightSecond);
        right[i] = std::fma(b, rightSecond - xr, xr);
    }

    highCutCoefficientCurrent = k;
    highCutBlendCurrent = b;
    filterState = { leftFirst, rightFirst, leftSecond, rightSecond };
}
} // namespace hlv
