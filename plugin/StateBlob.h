#pragma once

#include "plugin/XmlReaderWalk.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>

namespace hlv::state
{
inline constexpr int maximumBlobBytes = 16 * 1024 * 1024;
// Deep enough for every tree this plug-in writes with room for foreign children;
// the framework's XML reader recurses once per level.
inline constexpr int maximumXmlDepth = 32;
// A state this plug-in writes holds about 4,400 elements at most; every
// element costs the framework's tree, the value tree and each later save.
inline constexpr int maximumXmlElements = 65536;
// The largest state this plug-in writes (64 loudspeakers, every route of the
// table set, a calibration for each) holds about 22,600 attributes under 72
// names, 22 at most on one element, and about a dozen element names.
inline constexpr int maximumXmlAttributesPerElement = 256;
inline constexpr int maximumXmlAttributes = 131072;
// Element and attribute names together.
inline constexpr int maximumXmlNames = 1024;
// The longest name the plug-in writes has 28 bytes.
inline constexpr int maximumXmlNameLength = 64;
inline constexpr XmlReadBounds stateXmlReadBounds { maximumXmlDepth, maximumXmlElements, maximumXmlAttributesPerElement,
                                                    maximumXmlAttributes, maximumXmlNames, maximumXmlNameLength };
inline const juce::Identifier stateType { "HLV_STATE" };

// True when the bytes up to the first zero byte or the length are valid UTF-8.
// The framework's XML reader steps over a truncated multi-byte sequence and
// past the end of its text.
bool isWellFormedUtf8(const char* text, std::size_t length);

// The state tree in a blob (host chunk or preset file), or an invalid tree when
// the blob is not one: too short or too long, wrong magic number, length field
// 0 or 2^31 and above, text that is not UTF-8, text the framework's reader
// would not read in time linear in its length or beyond stateXmlReadBounds
// (walkXmlRead), not XML, a root of another
// name (letter case aside), or base-64 attributes whose byte counts the text
// cannot carry. The root of the result is always "HLV_STATE".
juce::ValueTree readStateBlob(const void* data, int sizeInBytes);

// The blob for a state tree, replacing the block's contents.
void writeStateBlob(const juce::ValueTree& state, juce::MemoryBlock& destination);
} // namespace hlv::state
