#include "ui/HpeqSettingsPopup.h"

#include "ui/HlvPalette.h"

namespace hlv
{
HpeqSettingsPopup::HpeqSettingsPopup()
{
    setComponentID("hlvHpeqSettingsPopup");
    setSize(popupWidth, popupHeight);
    setWantsKeyboardFocus(true);
}

HpeqSettingsPopup::~HpeqSettingsPopup() = default;

void HpeqSettingsPopup::paint(juce::Graphics& g)
{
    g.setColour(ui::panelRaised);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 8.0f);
    g.setColour(ui::text);
    g.setFont(juce::Font(12.5f));
    g.drawText(customSelected ? "Custom" : "Curve " + juce::String((int) preset),
               getLocalBounds().reduced(12, 10).removeFromTop(24), juce::Justification::centredLeft, true);
}

void HpeqSettingsPopup::setSelection(morvel::CurvePreset newPreset, bool custom)
{
    const int value = (int) newPreset;
    const auto kept = value >= 1 && value <= 4 ? newPreset : morvel::CurvePreset::inEar711Gras;
    if (kept != preset || custom != customSelected)
    {
        preset = kept;
        customSelected = custom;
        repaint();
    }
}
} // namespace hlv
