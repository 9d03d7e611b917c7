#include "ui/StereoLevelMeterComponent.h"

#include "ui/HlvPalette.h"

namespace hlv
{
StereoLevelMeterComponent::StereoLevelMeterComponent() = default;
StereoLevelMeterComponent::~StereoLevelMeterComponent() = default;

void StereoLevelMeterComponent::mouseDown(const juce::MouseEvent&)
{
    peakHoldDb = -100.0f;
    repaint();
}

void StereoLevelMeterComponent::paint(juce::Graphics& g)
{
    auto area = getLocalBounds().toFloat();
    const auto readout = area.removeFromTop(16.0f);
    g.setColour(ui::textMuted);
    g.setFont(juce::Font(10.0f));
    g.drawText(peakHoldDb <= -99.0f ? juce::String("-inf") : juce::String(peakHoldDb, 1), readout,
               juce::Justification::centred, false);

    const auto barWidth = juce::jmax(0.0f, (area.getWidth() - 6.0f) / 2.0f);
    auto drawBar = [&](float x, float db) {
        const juce::Rectangle<float> bar(x, area.getY(), barWidth, area.getHeight());
        g.setColour(ui::panelRaised.darker(0.3f));
        g.fillRoundedRectangle(bar, 2.0f);
        const auto fraction = juce::jlimit(0.0f, 1.0f, (db + 60.0f) / 60.0f);
        g.setColour(db > -0.1f ? ui::red : ui::green);
        g.fillRoundedRectangle(bar.withTop(bar.getBottom() - bar.getHeight() * fraction), 2.0f);
    };
    drawBar(area.getX() + 2.0f, leftDb);
    drawBar(area.getX() + 4.0f + barWidth, rightDb);
}
} // namespace hlv
