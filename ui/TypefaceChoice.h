#pragma once

#include <juce_graphics/juce_graphics.h>

namespace hlv
{
// The window's text face. Linux machines rarely have it; on Linux the
// framework draws no text at all for a face that is not installed.
inline constexpr const char* preferredSansSerifTypeface = "Segoe UI";
inline constexpr const char* fallbackSansSerifTypeface = "DejaVu Sans";

// The preferred face when installed, else the fallback when installed, else
// empty (the framework's own default sans-serif face).
juce::String chooseSansSerifTypeface(const juce::StringArray& installedFaces);

// chooseSansSerifTypeface over the installed faces, worked out once per process.
const juce::String& windowSansSerifTypeface();
} // namespace hlv
