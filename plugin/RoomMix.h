#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace hlv
{
using LinearSmoothedGain = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

// The equal-power gains of the direct signal and the wet bus for a mix of
// 0..1: exactly 1 and 0 at the ends of the range.
struct EqualPowerGains
{
    float dry = 1.0f;
    float wet = 0.0f;
};
EqualPowerGains equalPowerMixGains(float mix) noexcept;

// Starts a ramp to a new target, ignoring one approximately equal to the
// target in force (within a float epsilon of the larger magnitude).
void setTargetUnlessClose(LinearSmoothedGain& gain, float target) noexcept;

// The long-term energies of the two signals and the gain that brings the wet
// bus to the direct signal's level before the mix.
struct RoomMixEnergies
{
    float& dryEnergy;
    float& wetEnergy;
    float& energyMatchGain;
    float& energyMatchTarget;
};

// Audio thread: direct = direct x dry + wet x matching gain x wet gain, on
// channels 0 and 1 of hostStereo at [start, start + n) with wetBus at [0, n).
void mixDirectAndWet(juce::AudioBuffer<float>& hostStereo, int start, int n, const juce::AudioBuffer<float>& wetBus,
                     LinearSmoothedGain& dryMixGain, LinearSmoothedGain& wetMixGain, RoomMixEnergies energies,
                     double sampleRate) noexcept;
} // namespace hlv
