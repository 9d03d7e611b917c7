#pragma once

#include "engine/binaural/HeadphoneEq.h"

#include <juce_data_structures/juce_data_structures.h>

namespace hlv::state
{
// "HPEQ" for the holder, built under the holder's lock: "custom",
// "headphoneType" and "measurementRig" for the curve preset, and "data" while
// the holder has a configuration.
juce::ValueTree headphoneEqToTree(HeadphoneEq& headphoneEq);

// Restores custom flag, curve preset and configuration from an "HPEQ" tree
// (or the defaults when it is invalid), holding the holder's lock throughout.
// A "data" text that does not decode leaves no configuration.
void restoreHeadphoneEq(HeadphoneEq& headphoneEq, const juce::ValueTree& hpeq);
} // namespace hlv::state
