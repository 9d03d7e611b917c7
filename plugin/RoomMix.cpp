/*
 * Blends the direct signal with the wet bus after bringing the wet level to the direct one. Mean
 * energies of each sub-block feed two followers, the ratio of the followers sets a target gain,
 * and the applied gain glides towards that target sample by sample. This state lives with the
 * caller and is reached through references, so it carries over from one sub-block to the next.
 */
#include "plugin/RoomMix.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr float halfPi = 1.5707964f;

    bool approximatelyEqual(float a, float b) noexcept
    {
        // Infinity minus infinity is NaN, so non-finite values are compared directly; NaN then
        // equals nothing.
        if (! std::isfinite(a) || ! std::isfinite(b))
            return a == b;
        const float difference = std::abs(a - b);
        return difference <= 1.1754944e-38f || difference <= 1.1920929e-7f * std::max(std::abs(a), std::abs(b));
    }

    // Mean of 0.5 (L^2 + R^2) over n samples, summed in double precision.
    float meanEnergy(const float* left, const float* right, int n) noexcept
    {
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
            sum += 0.5 * ((double) left[i] * left[i] + (double) right[i] * right[i]);
        return (float) sum / (float) std::max(n, 1);
    }

    // One sub-block of a follower that rises in 0.12 s and falls in 1.5 s.
    void follow(float& follower, float energy, int n, double sampleRate) noexcept
    {
        const double seconds = energy > follower ? 0.12 : 1.5;
        // The coefficient depends on n, which keeps the time constants independent of the
        // sub-block length: 480 rising samples at 48 kHz give exp(-0.01 / 0.12), about 0.92.
        const auto a = (float) std::exp(-(double) n / (sampleRate * seconds));
        follower = a * follower + (1.0f - a) * energy;
    }
} // namespace

EqualPowerGains equalPowerMixGains(float mix) noexcept
{
    const float m = std::clamp(mix, 0.0f, 1.0f);
    // The ends are set outright because the rounded halfPi does not give a cosine of exactly 0. A
    // mix of 0.5 gives about 0.707 for both.
    return { m < 1.0f ? std::cos(m * halfPi) : 0.0f, m > 0.0f ? std::sin(m * halfPi) : 0.0f };
}

void setTargetUnlessClose(LinearSmoothedGain& gain, float target) noexcept
{
    if (! approximatelyEqual(target, gain.getTargetValue()))
        gain.setTargetValue(target);
}

void mixDirectAndWet(juce::AudioBuffer<float>& hostStereo, int start, int n, const juce::AudioBuffer<float>& wetBus,
                     LinearSmoothedGain& dryMixGain, LinearSmoothedGain& wetMixGain, RoomMixEnergies energies,
                     double sampleRate) noexcept
{
    if (n < 1 || hostStereo.getNumChannels() < 2 || start + n > hostStereo.getNumSamples() || wetBus.getNumChannels() < 2
        || n > wetBus.getNumSamples())
        return;

    float* left = hostStereo.getWritePointer(0, start);
    float* right = hostStereo.getWritePointer(1, start);
    const float* wetLeft = wetBus.getReadPointer(0);
    const float* wetRight = wetBus.getReadPointer(1);
    const double rate = std::max(sampleRate, 1.0);

    // Both energies are measured before the loop, which overwrites the direct samples in place.
    const float direct = meanEnergy(left, right, n);
    const float wet = meanEnergy(wetLeft, wetRight, n);
    follow(energies.dryEnergy, direct, n, rate);
    follow(energies.wetEnergy, wet, n, rate);

    // Silence on either side freezes the matching.
    if (direct > 1e-9f && wet > 1e-9f && energies.dryEnergy > 1e-9f && energies.wetEnergy > 1e-9f)
        energies.energyMatchTarget = std::clamp(std::sqrt(energies.dryEnergy / energies.wetEnergy), 0.25f, 16.0f);

    const float target = energies.energyMatchTarget;
    const double glideSeconds = target > energies.energyMatchGain ? 0.35 : 1.0;
    // Per-sample glide coefficient: a rising gain at 48 kHz has a time constant of 16800 samples,
    // a falling one 48000.
    const auto k = (float) (1.0 - std::exp(-1.0 / (rate * glideSeconds)));

    float matching = energies.energyMatchGain;
    for (int i = 0; i < n; ++i)
    {
        const float dry = dryMixGain.getNextValue();
        matching += k * (target - matching);
        const float wetGain = wetMixGain.getNextValue();
        left[i] = left[i] * dry + wetLeft[i] * matching * wetGain;
        right[i] = right[i] * dry + wetRight[i] * matching * wetGain;
    }
    energies.energyMatchGain = matching;
}
} // namespace hlv
