#include "ui/RoomModeResponseComponent.h"

#include "ui/HlvPalette.h"

namespace hlv
{
RoomModeResponseComponent::RoomModeResponseComponent() = default;
RoomModeResponseComponent::~RoomModeResponseComponent() = default;

void RoomModeResponseComponent::setResponse(const CoherentFrequencyResponse& newResponse)
{
    response = newResponse;
    repaint();
}

void RoomModeResponseComponent::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour(ui::panel);
    g.fillRoundedRectangle(bounds, 8.0f);
    g.setColour(ui::outline.withAlpha((juce::uint8) 0x57));
    g.drawRoundedRectangle(bounds.reduced(0.5f), 8.0f, 1.0f);

    auto plot = bounds.reduced(16.0f, 26.0f);
    g.setColour(ui::grid.withAlpha(0.6f));
    for (int i = 0; i <= 4; ++i)
        g.drawHorizontalLine((int) (plot.getY() + plot.getHeight() * (float) i / 4.0f), plot.getX(), plot.getRight());

    g.setColour(ui::textMuted);
    g.setFont(juce::Font(10.5f, juce::Font::bold));
    g.drawText("ROOM-MODE RESPONSE", bounds.withHeight(22.0f).reduced(12.0f, 0.0f), juce::Justification::centredLeft,
               false);

    const juce::Colour colours[3] = { ui::orange, ui::cyan, ui::purple };
    for (int row = 0; row < 3; ++row)
    {
        if (! response.hasChannel[(size_t) row])
            continue;
        juce::Path curve;
        for (int p = 0; p < CoherentFrequencyResponse::pointCount; ++p)
        {
            const float db = juce::jlimit(-12.0f, 12.0f, response.magnitudeDb[(size_t) row][(size_t) p]);
            const juce::Point<float> point(plot.getX() + plot.getWidth() * (float) p / 191.0f,
                                           plot.getCentreY() - plot.getHeight() * db / 24.0f);
            if (p == 0)
                curve.startNewSubPath(point);
            else
                curve.lineTo(point);
        }
        g.setColour(colours[row]);
        g.strokePath(curve, juce::PathStrokeType(1.6f));
    }
}
} // namespace hlv
