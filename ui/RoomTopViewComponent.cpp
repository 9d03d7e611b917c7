#include "ui/RoomTopViewComponent.h"

#include "ui/HlvPalette.h"

#include <cmath>

namespace hlv
{
RoomTopViewComponent::RoomTopViewComponent() = default;
RoomTopViewComponent::~RoomTopViewComponent() = default;

void RoomTopViewComponent::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat().reduced(24.0f);
    const float roomWidth = room.maximum.x - room.minimum.x;
    const float roomLength = room.maximum.y - room.minimum.y;
    if (bounds.isEmpty() || ! (roomWidth > 0.0f) || ! (roomLength > 0.0f))
        return;

    const float scale = juce::jmin(bounds.getWidth() / roomWidth, bounds.getHeight() / roomLength);
    const juce::Rectangle<float> floor(bounds.getCentreX() - 0.5f * roomWidth * scale,
                                       bounds.getCentreY() - 0.5f * roomLength * scale, roomWidth * scale,
                                       roomLength * scale);
    // Front of the room (larger y) at the top.
    auto toView = [&](Vec3 p) {
        return juce::Point<float>(floor.getX() + (p.x - room.minimum.x) * scale,
                                  floor.getBottom() - (p.y - room.minimum.y) * scale);
    };

    g.setColour(ui::panelRaised.darker(0.2f));
    g.fillRoundedRectangle(floor, 6.0f);
    g.setColour(ui::grid);
    for (float x = std::ceil(room.minimum.x); x < room.maximum.x; x += 1.0f)
        g.drawVerticalLine((int) toView({ x, 0.0f, 0.0f }).x, floor.getY(), floor.getBottom());
    for (float y = std::ceil(room.minimum.y); y < room.maximum.y; y += 1.0f)
        g.drawHorizontalLine((int) toView({ 0.0f, y, 0.0f }).y, floor.getX(), floor.getRight());
    g.setColour(ui::outline.brighter(0.3f));
    g.drawRoundedRectangle(floor, 6.0f, 1.5f);

    g.setFont(juce::Font(11.0f, juce::Font::bold));
    for (int i = 0; i < juce::jlimit(0, maxMarkers, markerCount); ++i)
    {
        const auto& marker = markers[(size_t) i];
        if (! marker.visible)
            continue;
        const auto p = toView(marker.position);
        const auto colour = marker.isLfe ? ui::purple : ui::orange;
        g.setColour(colour.withAlpha(0.2f));
        g.fillEllipse(p.x - 11.0f, p.y - 11.0f, 22.0f, 22.0f);
        g.setColour(colour);
        g.fillEllipse(p.x - 6.0f, p.y - 6.0f, 12.0f, 12.0f);
        g.setColour(ui::text);
        g.drawText(marker.label, juce::Rectangle<float>(p.x - 40.0f, p.y + 9.0f, 80.0f, 14.0f),
                   juce::Justification::centred, false);
    }

    const auto listener = toView(listenerPosition);
    g.setColour(ui::textMuted);
    g.drawEllipse(listener.x - 9.0f, listener.y - 9.0f, 18.0f, 18.0f, 1.2f);

    const auto head = toView(headPosition);
    g.setColour(trackingActive ? ui::green : ui::cyan);
    g.fillEllipse(head.x - 7.0f, head.y - 7.0f, 14.0f, 14.0f);
    const juce::Point<float> nose(head.x + 16.0f * std::sin(headYaw), head.y - 16.0f * std::cos(headYaw));
    g.drawLine({ head, nose }, 2.0f);
}
} // namespace hlv
