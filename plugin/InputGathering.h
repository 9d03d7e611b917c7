#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>

namespace hlv
{
// The host input channels in the order the routing matrix's columns read
// them: the sixteen mono buses in bus order, or one named bus in stem order.
struct GatheredInputs
{
    std::array<const float*, 64> channels {};
    int count = 0;
};

// Allocates nothing: buses are addressed by channel index, never through the
// framework's bus views.
GatheredInputs gatherInputs(const juce::AudioProcessor& processor, const juce::AudioBuffer<float>& buffer) noexcept;
} // namespace hlv
