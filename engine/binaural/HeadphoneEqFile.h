#pragma once

#include "morvel/EqConfig.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

namespace hlv
{
class HeadphoneEq;

namespace HeadphoneEqFile
{
constexpr std::int64_t maxFileBytes = 1048576;

inline const char* const sizeMessage = "Select a non-empty EQ TXT file smaller than 1 MB.";
inline const char* const formatMessage =
    "Invalid EQ file. Expected Preamp followed by PK, LSC or HSC filters (up to 32).";

// Parses the bytes of a headphone-EQ text file: a "Preamp:" line and 1 to 32
// numbered "Filter" lines. Anything else rejects the whole text. The bytes are
// UTF-8 (a UTF-8 byte-order mark allowed), or UTF-16 of either byte order
// when they start with its byte-order mark; a NUL anywhere rejects the text.
std::optional<morvel::EqConfig> parse(const char* data, std::size_t size, const juce::String& sourceFileName);

// Reads and parses the file, then hands it to the holder keeping its curve
// preset. On failure error holds one of the two messages and the holder is
// unchanged. Message thread.
bool load(const juce::File& file, HeadphoneEq& holder, juce::String& error);
} // namespace HeadphoneEqFile
} // namespace hlv
