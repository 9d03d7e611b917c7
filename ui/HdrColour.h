#pragma once

#include <juce_graphics/juce_graphics.h>

namespace hlv::hdr
{
// Components as a CoreGraphics context takes them (CGFloat is a double).
struct ColourComponents
{
    double red = 0.0, green = 0.0, blue = 0.0, alpha = 0.0;
};

// An 8-bit target gets the plain components. A float target (extended linear
// sRGB) gets linear light; while extended-range drawing is active a tagged
// alpha becomes the tag's brightness gain and real alpha.
ColourComponents getHlvColourComponents(juce::Colour colour, bool floatTarget) noexcept;
} // namespace hlv::hdr
