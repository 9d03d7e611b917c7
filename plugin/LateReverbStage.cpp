/*
 * Drives the late reverb: one function hands a block's controls to the renderer, one turns source
 * feeds into a mono excitation and runs the renderer on it, and two compute the modal damping
 * exponent from a room and its preset.
 */
#include "plugin/LateReverbStage.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
void applyLateReverbControls(LateReverbRenderer& late, const LateReverbControls& controls) noexcept
{
    late.setLevel(std::clamp(controls.level, 0.0f, 1.0f));
    late.setModalControls(controls.modalAmount, controls.modalDamping, controls.modalMaximumFrequencyHz);
    late.directionalAmount.store(controls.directionalAmount, std::memory_order_relaxed);
    late.setFrequencyLimits(controls.lowCutHz, controls.highCutHz);
}

void renderLateReverb(GeometricReverbExcitation& excitation, LateReverbRenderer& late,
                      const juce::AudioBuffer<float>& feeds, int sources, juce::AudioBuffer<float>& excitationBuffer,
                      juce::AudioBuffer<float>& wetBus, int n, float reverbGain,
                      const std::array<float, GeometricReverbExcitation::slotCount>& sends) noexcept
{
    const float* input = nullptr;
    // An excitation buffer that is too small is treated like zero gain: the slots are reset and
    // input stays null.
    if (reverbGain > 0.0f && excitationBuffer.getNumChannels() > 0 && n <= excitationBuffer.getNumSamples())
    {
        excitationBuffer.clear(0, 0, n);
        excitation.process(feeds, std::min(sources, GeometricReverbExcitation::slotCount), excitationBuffer, n, sends);
        input = excitationBuffer.getReadPointer(0);
    }
    else
        excitation.resetSlotStates();

    // Runs with a null input too, so the renderer is called for each sub-block even without
    // excitation.
    late.process(input, wetBus, n);
}

float modalDampingExponentFor(const RoomDescription& room, const RoomPreset& preset) noexcept
{
    const float legacy = std::max(legacyWoodLowBandRt60(room), 0.1f);
    const auto estimate = ReverbEstimator::estimate(room, preset);
    // Example: bands of 0.9 s and 0.7 s average 0.8 s; over a legacy decay of 0.2 s that is 4,
    // whose root 2 just meets the upper limit. An invalid estimate counts as 1 s.
    const float lowBands = estimate.valid ? (estimate.bands[0].rt60Seconds + estimate.bands[1].rt60Seconds) / 2.0f : 1.0f;
    return std::clamp(std::sqrt(std::max(lowBands, 0.1f) / legacy), 0.35f, 2.0f);
}

float modalDampingExponentFor(const RoomDescription& room, int presetRow) noexcept
{
    return modalDampingExponentFor(room, presets[(size_t) std::clamp(presetRow, 0, (int) presets.size() - 1)]);
}
} // namespace hlv
