#pragma once

#include <juce_graphics/juce_graphics.h>

// The window's bold display face: the look-and-feel's default sans-serif
// face, bold, slightly spaced.
juce::Font makeModernDisplayFont(float height);
