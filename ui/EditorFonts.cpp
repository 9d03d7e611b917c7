/*
 * Builds a bold font whose extra letter spacing grows with its height.
 */
#include "ui/EditorFonts.h"

juce::Font makeModernDisplayFont(float height)
{
    return juce::Font(height, juce::Font::bold).withExtraKerningFactor(0.015f);
}
