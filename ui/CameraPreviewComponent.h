#pragma once

#include "engine/tracking/CameraBridgeClient.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace hlv
{
// The latest camera frame with the face overlay. Placeholder drawing: the
// full preview view replaces this file.
class CameraPreviewComponent : public juce::Component
{
public:
    CameraPreviewComponent();
    ~CameraPreviewComponent() override;

    void paint(juce::Graphics&) override;

    CameraPreviewImage previewImage;
    FaceOverlay faceOverlay = defaultFaceOverlay;
    bool faceValid = false;
    bool cameraActive = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CameraPreviewComponent)
};
} // namespace hlv
