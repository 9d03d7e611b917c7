#pragma once

#include "engine/tracking/CameraBridgeClient.h"
#include "engine/tracking/CameraDevices.h"
#include "engine/tracking/HrtfPoseUpdateController.h"

#include <juce_core/juce_core.h>

// How the window's refresh words and shortens what it shows.
namespace hlv::ui
{
// A file name whose stem (the text before its last dot, unless that dot is
// the first character) is longer than 40 characters: the stem's first 40
// characters, "..." and the extension.
juce::String compactFileName(const juce::String& name);

// The processor's HRTF status with the file name in it shortened.
juce::String hrtfStatusText(const juce::String& status);

// "Custom", or the headphone type and the measurement rig of a curve preset.
juce::String headphoneTargetText(int curvePreset, bool custom);
// The headphone-EQ label: the file and its target, or a hint without a file.
juce::String headphoneStatusText(const juce::String& fileName, const juce::String& target);

// The tracking page's text block.
juce::String trackingStatusText(const juce::String& bridgeStatus, const TrackingSnapshot&, const HeadPoseStatistics&);

// A camera box item: the device's name and its index in brackets.
juce::String cameraItemText(const CameraDeviceInfo&);
} // namespace hlv::ui
