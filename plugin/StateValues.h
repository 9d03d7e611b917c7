#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <limits>

namespace hlv::state
{
// The one way a number leaves the state tree: a missing attribute or one that
// does not read as a finite number ("nan", "inf", "1e999") gives the fallback,
// and the result is then clamped. Integers are read through the same path and
// truncated towards zero, so an overflowing text cannot wrap.
double readNumber(const juce::ValueTree& tree, const juce::Identifier& name, double fallback,
                  double minimum = -std::numeric_limits<double>::max(),
                  double maximum = std::numeric_limits<double>::max());

int readInteger(const juce::ValueTree& tree, const juce::Identifier& name, int fallback,
                int minimum = std::numeric_limits<int>::min(), int maximum = std::numeric_limits<int>::max());

bool readSwitch(const juce::ValueTree& tree, const juce::Identifier& name, bool fallback);

// Puts every "PARAM" child's "value" that names a parameter of `parameters`
// into that parameter's range (its default when it is not a finite number)
// before the tree becomes the live parameter tree. Values that are already
// fine keep their text.
void sanitiseParameterValues(juce::ValueTree& root, juce::AudioProcessorValueTreeState& parameters);
} // namespace hlv::state
