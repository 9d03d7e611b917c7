/*
 * Turns a JUCE colour into context components in one of two ways. An 8-bit target gets the sRGB
 * values scaled to 0..1; a float target gets linear light, with tagged alphas looked up in
 * glowTagTable while extended-range drawing is active.
 */
#include "ui/HdrColour.h"
#include "ui/HdrRenderState.h"

#include <cmath>

namespace hlv::hdr
{
namespace
{
float srgbToLinear(juce::uint8 value) noexcept
{
    const float c = (float) value / 255.0f;
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
} // namespace

ColourComponents getHlvColourComponents(juce::Colour colour, bool floatTarget) noexcept
{
    const auto a = colour.getAlpha();

    if (! floatTarget)
        return { (double) ((float) colour.getRed() / 255.0f), (double) ((float) colour.getGreen() / 255.0f),
                 (double) ((float) colour.getBlue() / 255.0f), (double) ((float) a / 255.0f) };

    float alpha = (float) a / 255.0f;
    float gain = 1.0f;

    if (edrDrawingActive() && isGlowTag(a))
    {
        // isGlowTag() keeps the index within the table. Alpha 0xFD gives index 7: gain 7.5 and
        // real alpha 0.82, so white comes out as 7.5 per channel.
        const auto& entry = glowTagTable[(size_t) (a - tag::first)];
        gain = entry.gain;
        alpha = entry.realAlpha;
    }

    return { (double) (gain * srgbToLinear(colour.getRed())), (double) (gain * srgbToLinear(colour.getGreen())),
             (double) (gain * srgbToLinear(colour.getBlue())), (double) alpha };
}
} // namespace hlv::hdr
