/*
 * Paints in three layers: the card with its black picture area, then the camera frame or a
 * placeholder, then the face overlay. paint reads the public fields afresh on each call, and
 * setting them triggers nothing, so whoever changes them must also ask for a repaint. The
 * rectangle computed for the image also serves as the coordinate system of the landmarks, which
 * keeps the outline on the face at any component size.
 */
#include "ui/CameraPreviewComponent.h"

#include "engine/tracking/CameraBridgeValues.h"

#include "ui/HdrRenderState.h"
#include "ui/HlvPalette.h"

#include <algorithm>

namespace hlv
{
namespace
{
// Positions in the twelve-value overlay array. Each x is directly followed by its y, which mapped
// relies on.
enum OverlayIndex
{
    faceX, faceY, faceW, faceH, leftEyeX, leftEyeY, rightEyeX, rightEyeY, noseX, noseY, mouthX, mouthY
};

juce::Point<float> mapped(const std::array<float, 12>& o, int xIndex, juce::Rectangle<float> d) noexcept
{
    return { d.getX() + o[(size_t) xIndex] * d.getWidth(), d.getY() + o[(size_t) xIndex + 1] * d.getHeight() };
}

juce::PathStrokeType overlayStroke(float width)
{
    return { width, juce::PathStrokeType::mitered, juce::PathStrokeType::butt };
}
} // namespace

CameraPreviewComponent::CameraPreviewComponent() = default;
CameraPreviewComponent::~CameraPreviewComponent() = default;

juce::Rectangle<float> CameraPreviewComponent::pictureArea(int w, int h) noexcept
{
    const int aw = std::max(w - 20, 0);
    const int ah = std::max(h - 20, 0);
    // For 340 x 260 the band is 20 and the area 320 x 220 at (10, 30). At a height of 40 or less
    // the band takes all that is left, so the picture height becomes 0, not negative.
    const int band = std::min(ah, 20);
    return { 10.0f, (float) (band + 10), (float) aw, (float) (ah - band) };
}

juce::Rectangle<float> CameraPreviewComponent::frameBounds(int w, int h, int imageWidth, int imageHeight) noexcept
{
    if (imageWidth <= 0 || imageHeight <= 0)
        return {};
    const auto area = pictureArea(w, h);
    // The smaller ratio keeps the whole image visible and undistorted: 640 x 480 in an area of 320
    // x 220 takes min(0.5, 0.458) and is drawn at about 293 x 220, with bars left and right.
    const float scale = std::min(area.getWidth() / (float) imageWidth, area.getHeight() / (float) imageHeight);
    return juce::Rectangle<float>((float) imageWidth * scale, (float) imageHeight * scale).withCentre(area.getCentre());
}

juce::String CameraPreviewComponent::placeholderText(bool active, bool hasFrame)
{
    if (active && hasFrame)
        return {};
    return active ? waitingText : offText;
}

float CameraPreviewComponent::eyeSize(const std::array<float, 12>& o, juce::Rectangle<float> d) noexcept
{
    const float fw = o[faceW] * d.getWidth(), fh = o[faceH] * d.getHeight();
    // Follows the shorter side of the face: 200 x 260 px gives 0.045 * 200 = 9. The limits keep
    // the features visible on a small face.
    return std::clamp(0.045f * std::min(fw, fh), 4.0f, 11.0f);
}

juce::Path CameraPreviewComponent::faceOutline(const std::array<float, 12>& o, juce::Rectangle<float> d)
{
    const float fw = o[faceW] * d.getWidth(), fh = o[faceH] * d.getHeight();
    const float e = eyeSize(o, d);

    juce::Path shape;
    const auto face = mapped(o, faceX, d);
    shape.addEllipse(face.x - fw / 2.0f, face.y - fh / 2.0f, fw, fh);

    for (const int eye : { leftEyeX, rightEyeX })
    {
        const auto p = mapped(o, eye, d);
        shape.addEllipse(p.x - 0.9f * e, p.y - 0.5f * e, 1.8f * e, e);
    }

    const auto nose = mapped(o, noseX, d);
    shape.startNewSubPath(nose.x, nose.y - 0.65f * e);
    shape.lineTo(nose.x - 0.55f * e, nose.y + 0.55f * e);
    shape.lineTo(nose.x + 0.55f * e, nose.y + 0.55f * e);
    shape.closeSubPath();

    const auto mouth = mapped(o, mouthX, d);
    shape.startNewSubPath(mouth.x - 1.45f * e, mouth.y);
    shape.cubicTo(mouth.x - 0.7f * e, mouth.y + 0.8f * e, mouth.x + 0.7f * e, mouth.y + 0.8f * e, mouth.x + 1.45f * e,
                  mouth.y);
    return shape;
}

void CameraPreviewComponent::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    const bool edr = hdr::edrDrawingActive();

    g.setColour(ui::background);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 7.0f);
    g.setColour(ui::outline);
    g.drawRoundedRectangle(0.5f, 0.5f, (float) std::max(w - 1, 0), (float) std::max(h - 1, 0), 7.0f, 1.0f);

    const auto area = pictureArea(w, h);
    g.setColour(juce::Colours::black);
    g.fillRect(area);

    juce::Rectangle<float> frame;
    const bool showFrame = cameraActive && previewImage.isValid();
    if (showFrame)
    {
        frame = frameBounds(w, h, previewImage.getWidth(), previewImage.getHeight());
        const float scale = frame.getWidth() / (float) previewImage.getWidth();
        // Ends the clip with this branch; otherwise the title, which lies above the picture area,
        // would be cut away.
        juce::Graphics::ScopedSaveState clip(g);
        g.reduceClipRegion(area.toNearestInt());
        g.drawImageTransformed(previewImage,
                               juce::AffineTransform::scale(scale).translated(frame.getX(), frame.getY()));
    }
    else
    {
        g.setColour(ui::textMuted);
        g.setFont(juce::Font(14.0f));
        g.drawText(placeholderText(cameraActive, showFrame), area, juce::Justification::centred, false);
    }

    g.setColour(ui::text);
    g.setFont(juce::Font(12.0f, juce::Font::bold));
    g.drawText("Camera Preview", juce::Rectangle<int>(8, 0, std::max(w - 16, 0), std::min(h, 24)),
               juce::Justification::centredLeft, false);

    if (! (cameraActive && faceValid && frame.getWidth() > 0.0f && frame.getHeight() > 0.0f
           && camera_bridge::isDrawableFaceOverlay(faceOverlay)))
        return;

    juce::Graphics::ScopedSaveState clip(g);
    g.reduceClipRegion(frame.toNearestInt());

    const auto shape = faceOutline(faceOverlay, frame);
    // One path is stroked four times from wide to narrow, so each pass leaves a rim of the one
    // before. Drawn in another order, the wide strokes would hide the narrow ones.
    g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0xA6));
    g.strokePath(shape, overlayStroke(4.2f));
    g.setColour(hdr::tagged(ui::orange, hdr::tag::middleGlow, edr));
    g.strokePath(shape, overlayStroke(3.2f));
    g.setColour(hdr::tagged(ui::orange, hdr::tag::core, edr));
    g.strokePath(shape, overlayStroke(1.8f));
    g.setColour(hdr::tagged(ui::orange.brighter(0.14f), hdr::tag::highlight, edr));
    g.strokePath(shape, overlayStroke(0.6f));

    for (const int eye : { leftEyeX, rightEyeX })
    {
        const auto p = mapped(faceOverlay, eye, frame);
        // The dark disc is 2.4 px wider than the green one, which leaves a rim of 1.2 px around
        // it.
        g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0xB8));
        g.fillEllipse(juce::Rectangle<float>(5.6f, 5.6f).withCentre(p));
        g.setColour(hdr::tagged(ui::green, hdr::tag::solidHottest, edr));
        g.fillEllipse(juce::Rectangle<float>(3.2f, 3.2f).withCentre(p));
    }
}
} // namespace hlv
