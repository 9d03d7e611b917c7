#include "ui/SpeakerLayoutInfoComponent.h"

#include "ui/HlvPalette.h"

namespace hlv
{
namespace
{
juce::String triple(Vec3 p)
{
    return juce::String(p.x, 2) + ", " + juce::String(p.y, 2) + ", " + juce::String(p.z, 2);
}
} // namespace

SpeakerLayoutInfoComponent::SpeakerLayoutInfoComponent()
{
    addChildComponent(coordinateEditor);
}

SpeakerLayoutInfoComponent::~SpeakerLayoutInfoComponent() = default;

void SpeakerLayoutInfoComponent::commitCoordinates() {}

void SpeakerLayoutInfoComponent::resized()
{
    constexpr float boxWidth = 88.0f, boxHeight = 18.0f, labelWidth = 34.0f, gap = 6.0f;
    float x = 10.0f, y = 30.0f;
    for (int i = 0; i < maxEntries; ++i)
    {
        if (x + labelWidth + boxWidth > (float) getWidth() - 10.0f && x > 10.0f)
        {
            x = 10.0f;
            y += boxHeight + 6.0f;
        }
        tripleBounds[(size_t) i] = { x + labelWidth, y, boxWidth, boxHeight };
        if (i < entryCount)
            x += labelWidth + boxWidth + gap;
    }
}

void SpeakerLayoutInfoComponent::paint(juce::Graphics& g)
{
    g.setColour(ui::panel);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 8.0f);
    g.setColour(ui::outline.withAlpha((juce::uint8) 0x57));
    g.drawRoundedRectangle(getLocalBounds().toFloat().reduced(0.5f), 8.0f, 1.0f);

    g.setFont(juce::Font(11.0f, juce::Font::bold));
    g.setColour(ui::textMuted);
    g.drawText("LISTENER  " + triple(listenerPosition) + " m    LAYOUT  " + layoutName,
               juce::Rectangle<int>(10, 6, juce::jmax(0, getWidth() - 20), 18), juce::Justification::centredLeft,
               true);

    g.setFont(juce::Font(10.0f));
    for (int i = 0; i < juce::jlimit(0, maxEntries, entryCount); ++i)
    {
        const auto box = tripleBounds[(size_t) i];
        g.setColour(ui::text);
        g.drawText(speakerLabels[(size_t) i], box.withX(box.getX() - 34.0f).withWidth(32.0f),
                   juce::Justification::centredRight, true);
        g.setColour(ui::panelRaised);
        g.fillRoundedRectangle(box, 3.0f);
        g.setColour(ui::textMuted);
        g.drawText(triple(speakerPositions[(size_t) i]), box, juce::Justification::centred, true);
    }
}
} // namespace hlv
