#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace hlv::state
{
inline constexpr int currentEarlyReflectionRangeVersion = 3;
inline constexpr int currentRoomPresetOrderVersion = 2;

// Brings root attributes of older states to the current ranges and order:
// "earlyReflectionsAmount" from the old 0..300 range, "roomPreset" from the
// old three-entry order. Only root attributes are touched; the "PARAM"
// children are already in the current form.
void migrateLegacyRootAttributes(juce::ValueTree& root);
} // namespace hlv::state
