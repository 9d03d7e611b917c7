#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

namespace hlv::state
{
// The framework's base-64 text is "<byte count>.<characters>", and its decoder
// allocates the byte count before looking at the characters. This reads the
// count without allocating and accepts it only when it is plain decimal
// digits, at least 1, at most maximumBytes, and no more than the characters
// after the full stop can carry. A "-1." or "2000000000." prefix gives none.
std::optional<std::size_t> boundedBase64ByteCount(const juce::String& text, std::size_t maximumBytes);
} // namespace hlv::state
