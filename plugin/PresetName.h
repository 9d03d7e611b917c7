#pragma once

#include <juce_core/juce_core.h>

namespace hlv::state
{
// Preset names come from state chunks and file names and end up in file names
// and the editor: path separators and control characters are dropped, white
// space around the name is trimmed, and an empty result becomes "default".
juce::String sanitisePresetName(const juce::String& name);
} // namespace hlv::state
