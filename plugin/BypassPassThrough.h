#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace hlv::host
{
// Passes the loudspeaker inputs to the outputs of a bypassed instance so that
// it sounds like the unprocessed mix on a bus of the same layout. Reads only
// the processor's bus state; allocates nothing.
void applyBypassPassThrough(const juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer) noexcept;
} // namespace hlv::host
