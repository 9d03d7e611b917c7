#include "ui/HrtfSettingsPopup.h"

#include "ui/HlvPalette.h"

namespace hlv
{
HrtfSettingsPopup::HrtfSettingsPopup()
{
    setSize(closedWidth, closedHeight);
    setWantsKeyboardFocus(true);
}

HrtfSettingsPopup::~HrtfSettingsPopup() = default;

void HrtfSettingsPopup::paint(juce::Graphics& g)
{
    g.setColour(ui::panelRaised);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 8.0f);
    g.setColour(ui::text);
    g.setFont(juce::Font(12.5f));
    g.drawText(externalSelected ? juce::String("External") : "HRTF" + juce::String(builtinSelected),
               getLocalBounds().reduced(12, 10).removeFromTop(24), juce::Justification::centredLeft, true);
    g.setColour(ui::textMuted);
    g.drawText(diffuseSelected ? "Diffuse Field Equalization" : "Original Curve",
               getLocalBounds().reduced(12, 10).withTrimmedTop(34).removeFromTop(24),
               juce::Justification::centredLeft, true);
}

void HrtfSettingsPopup::setDiffuseSelection(bool diffuseFieldEqualization)
{
    if (diffuseSelected != diffuseFieldEqualization)
    {
        diffuseSelected = diffuseFieldEqualization;
        repaint();
    }
}

void HrtfSettingsPopup::setBuiltinSelection(int builtinIndex, bool externalHrtfActive)
{
    if (builtinSelected != builtinIndex || externalSelected != externalHrtfActive)
    {
        builtinSelected = builtinIndex;
        externalSelected = externalHrtfActive;
        repaint();
    }
}
} // namespace hlv
