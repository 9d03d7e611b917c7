#include "ui/CameraPreviewComponent.h"

#include "ui/HlvPalette.h"

namespace hlv
{
CameraPreviewComponent::CameraPreviewComponent() = default;
CameraPreviewComponent::~CameraPreviewComponent() = default;

void CameraPreviewComponent::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour(juce::Colours::black.withAlpha(0.35f));
    g.fillRoundedRectangle(bounds, 8.0f);
    g.setColour(ui::outline.withAlpha((juce::uint8) 0x57));
    g.drawRoundedRectangle(bounds.reduced(0.5f), 8.0f, 1.0f);

    g.setColour(ui::textMuted);
    g.setFont(juce::Font(14.0f));
    g.drawText(cameraActive && previewImage != nullptr ? "Camera preview" : "Camera preview appears when tracking is on",
               getLocalBounds(), juce::Justification::centred, true);
}
} // namespace hlv
