#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace hlv
{
// The latest camera frame, letterboxed into the view, with a stylised face
// drawn from the tracking's landmarks, or a placeholder text. Holds what the
// refresh gives it; no input handling.
class CameraPreviewComponent : public juce::Component
{
public:
    CameraPreviewComponent();
    ~CameraPreviewComponent() override;

    void paint(juce::Graphics&) override;

    // The black picture area under the title band.
    static juce::Rectangle<float> pictureArea(int width, int height) noexcept;
    // Where a frame of the given size is drawn in that area (empty without
    // a frame).
    static juce::Rectangle<float> frameBounds(int width, int height, int imageWidth, int imageHeight) noexcept;
    // Face centre x, y; face width, height; left eye, right eye, nose and
    // mouth as x, y pairs: fractions of the frame.
    static juce::Path faceOutline(const std::array<float, 12>& overlay, juce::Rectangle<float> frame);

    // Size e of the eye ellipses (1.8 e x e) and the nose and mouth.
    static float eyeSize(const std::array<float, 12>& overlay, juce::Rectangle<float> frame) noexcept;

    static constexpr const char* waitingText = "Waiting for camera frame...";
    static constexpr const char* offText = "Tracking is off";
    // The placeholder shown instead of a frame; empty while a frame shows.
    static juce::String placeholderText(bool cameraActive, bool hasFrame);

    juce::Image previewImage;
    std::array<float, 12> faceOverlay { 0.5f, 0.5f, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f };
    bool faceValid = false;
    bool cameraActive = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CameraPreviewComponent)
};
} // namespace hlv
