#pragma once

#include "morvel/EqConfig.h"

#include <cstddef>
#include <optional>

namespace hlv::state
{
// A legitimate configuration is a few kilobytes; these bound what a hostile
// "data" text can make the decoders do.
inline constexpr int maximumDataCharacters = 1048576;
inline constexpr int maximumConfigTreeDepth = 4;
inline constexpr int maximumConfigTreeChildren = 64;
inline constexpr int maximumConfigTreeProperties = 64;

// The headphone-EQ configuration as the "data" text of "HPEQ": its
// "MORVEL_CONFIG" tree in the framework's binary tree form, as the
// framework's own base-64 text.
juce::String encodeEqConfigData(const morvel::EqConfig& config);

// The configuration in a "data" text, or none when the text is too long, not
// the framework's base-64, empty, not a bounded binary tree or not a valid
// configuration.
std::optional<morvel::EqConfig> decodeEqConfigData(const juce::String& data);

// True when the bytes are one value tree in the framework's binary form whose
// nesting, child and property counts stay within the limits above and whose
// every count fits the bytes that remain; only then is the framework's reader,
// which trusts those counts, handed the bytes.
bool binaryTreeWithinBounds(const void* data, std::size_t size);
} // namespace hlv::state
