#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>

namespace hlv::state
{
inline constexpr int maximumBlobBytes = 16 * 1024 * 1024;
// Deep enough for every tree this plug-in writes with room for foreign children;
// the framework's XML reader recurses once per level.
inline constexpr int maximumXmlDepth = 32;
inline const juce::Identifier stateType { "HLV_STATE" };

// True when the bytes up to the first zero byte or the length are valid UTF-8.
// The framework's XML reader steps over a truncated multi-byte sequence and
// past the end of its text.
bool isWellFormedUtf8(const char* text, std::size_t length);

// True when no element of the XML text nests deeper than maximumDepth.
// Document type declarations are refused: the format has none, and their
// entities are the one place where the text could grow as it is read.
bool xmlNestingWithin(const char* text, std::size_t length, int maximumDepth);

// The state tree in a blob (host chunk or preset file), or an invalid tree when
// the blob is not one: too short or too long, wrong magic number, length field
// 0 or 2^31 and above, text that is not UTF-8, nested too deeply or not XML, a root of another
// name (letter case aside), or base-64 attributes whose byte counts the text
// cannot carry. The root of the result is always "HLV_STATE".
juce::ValueTree readStateBlob(const void* data, int sizeInBytes);

// The blob for a state tree, replacing the block's contents.
void writeStateBlob(const juce::ValueTree& state, juce::MemoryBlock& destination);
} // namespace hlv::state
