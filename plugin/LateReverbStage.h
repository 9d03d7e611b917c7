#pragma once

#include "engine/room/GeometricReverbExcitation.h"
#include "engine/room/LateReverbRenderer.h"
#include "engine/room/RoomModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

namespace hlv
{
// The late-reverb values of one audio block.
struct LateReverbControls
{
    float level = 0.0f; // 0..1
    float modalAmount = 0.0f;
    float modalDamping = 0.0f;
    float modalMaximumFrequencyHz = 20.0f;
    float directionalAmount = 0.0f;
    float lowCutHz = 80.0f;
    float highCutHz = 16000.0f;
};

// Audio thread, once per block: level, room-mode stretch, directional amount
// and band limits of the five networks.
void applyLateReverbControls(LateReverbRenderer& late, const LateReverbControls& controls) noexcept;

// Audio thread, one sub-block of n samples: the excitation of the first
// `sources` feeds (none while reverbGain is 0, which also resets the
// excitation's slots), then the networks, their cross-fade and the directional
// field, added to the wet bus.
void renderLateReverb(GeometricReverbExcitation& excitation, LateReverbRenderer& late,
                      const juce::AudioBuffer<float>& feeds, int sources, juce::AudioBuffer<float>& excitationBuffer,
                      juce::AudioBuffer<float>& wetBus, int n, float reverbGain,
                      const std::array<float, GeometricReverbExcitation::slotCount>& sends) noexcept;

// Exponent of the modal damping for a preset (a built-in row or the custom
// materials) in a room: the square root of the preset's low-band decay over
// a fixed timber room's, 0.35..2. Allocates nothing.
float modalDampingExponentFor(const RoomDescription& room, const RoomPreset& preset) noexcept;
float modalDampingExponentFor(const RoomDescription& room, int presetRow) noexcept;
} // namespace hlv
