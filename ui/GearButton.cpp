/*
 * Draws a button as a stroked gear with a round hub. Both shapes come from static functions that
 * take just a width and height, and both scale from outerRadius(), so teeth and hub keep their
 * proportions at any size. paintButton() picks one colour for the two and rebuilds the shapes from
 * the current size on each paint, so no cached path can go stale.
 */
#include "ui/GearButton.h"
#include "ui/HlvPalette.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
float outerRadius(float width, float height)
{
    // Using the shorter side keeps the gear round in an oblong button: 40 x 24 gives 8.88, which
    // leaves about 3 px above and below for the stroke.
    return 0.37f * std::min(width, height);
}
} // namespace

GearButton::GearButton(const juce::String& name) : juce::Button(name) {}

GearButton::~GearButton() = default;

juce::Path GearButton::createGearOutline(float width, float height)
{
    const float cx = width / 2.0f, cy = height / 2.0f;
    const float outer = outerRadius(width, height), inner = 0.78f * outer;
    constexpr int vertices = 32;

    // Vertices 1 and 2 of every four sit on the outer radius: eight teeth with
    // a flat top one step wide and slanted flanks.
    juce::Path gear;
    for (int k = 0; k < vertices; ++k)
    {
        const float angle = (float) k * juce::MathConstants<float>::twoPi / (float) vertices;
        const float radius = (k % 4 == 1 || k % 4 == 2) ? outer : inner;
        const juce::Point<float> vertex(cx + std::cos(angle) * radius, cy + std::sin(angle) * radius);

        if (k == 0)
            gear.startNewSubPath(vertex);
        else
            gear.lineTo(vertex);
    }
    gear.closeSubPath();
    return gear;
}

juce::Rectangle<float> GearButton::hubBounds(float width, float height)
{
    const float r = outerRadius(width, height);
    return { width / 2.0f - 0.32f * r, height / 2.0f - 0.32f * r, 0.64f * r, 0.64f * r };
}

void GearButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    // Plain palette colours: the gear never glows.
    g.setColour(down ? ui::cyan : highlighted ? ui::text : ui::textMuted);

    const float w = (float) getWidth(), h = (float) getHeight();
    g.strokePath(createGearOutline(w, h),
                 juce::PathStrokeType(1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::butt));
    g.drawEllipse(hubBounds(w, h), 1.5f);
}
} // namespace hlv
