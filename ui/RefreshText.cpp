/*
 * Builds the strings the window's labels show, as functions of their arguments alone with no
 * stored state. The HRTF and headphone texts pass their file names through compactFileName, so
 * both shorten them alike.
 */
#include "ui/RefreshText.h"

#include <cmath>

namespace hlv::ui
{
namespace
{
// The limit is inclusive: a stem of 40 characters stays whole, one of 41 is cut.
constexpr int longestStem = 40;
const juce::String readyPrefix { "Ready: " };
const juce::String loadingPrefix { "Loading " };
const juce::String loadingSuffix { "..." };
} // namespace

juce::String compactFileName(const juce::String& name)
{
    // No dot gives -1 and a leading dot gives 0; both leave the extension empty. "a.b.sofa" splits
    // into "a.b" and ".sofa".
    const int dot = name.lastIndexOfChar('.');
    const auto stem = dot >= 1 ? name.substring(0, dot) : name;
    const auto extension = dot >= 1 ? name.substring(dot) : juce::String();
    // String lengths and substrings count code points.
    if (stem.length() <= longestStem)
        return name;
    return stem.substring(0, longestStem) + "..." + extension;
}

juce::String hrtfStatusText(const juce::String& status)
{
    // The match is case-sensitive and must follow the processor's wording; other text is returned
    // unchanged.
    if (status.startsWith(readyPrefix))
        return readyPrefix + compactFileName(status.substring(readyPrefix.length()));

    // The length test keeps prefix and suffix from sharing characters. "Loading ..." just passes
    // with 8 + 3 = 11 and leaves an empty name.
    if (status.startsWith(loadingPrefix) && status.endsWith(loadingSuffix)
        && status.length() >= loadingPrefix.length() + loadingSuffix.length())
        return loadingPrefix
             + compactFileName(status.substring(loadingPrefix.length(), status.length() - loadingSuffix.length()))
             + loadingSuffix;

    return status;
}

juce::String headphoneTargetText(int curvePreset, bool custom)
{
    if (custom)
        return "Custom";
    // Preset 4 meets both tests and gives "Over-Ear, B&K 5128"; 1 and any unlisted number give
    // "In-Ear, 711&Gras".
    const juce::String type = (curvePreset == 2 || curvePreset == 4) ? "Over-Ear" : "In-Ear";
    const juce::String rig = (curvePreset == 3 || curvePreset == 4) ? "B&K 5128" : "711&Gras";
    return type + ", " + rig;
}

juce::String headphoneStatusText(const juce::String& fileName, const juce::String& target)
{
    if (fileName.isEmpty())
        return "Click to load a headphone EQ calibration file.";
    return compactFileName(fileName) + " (" + target + ")";
}

juce::String trackingStatusText(const juce::String& bridgeStatus, const TrackingSnapshot& s,
                                const HeadPoseStatistics& statistics)
{
    // Angles arrive in radians: 0.5 becomes 28.6 degrees.
    constexpr float degreesPerRadian = 57.29578f;
    juce::String text;
    text.preallocateBytes(512);
    text << bridgeStatus
         << "\nYaw / Pitch / Roll: " << juce::String(s.yaw * degreesPerRadian, 1) << " / "
         << juce::String(s.pitch * degreesPerRadian, 1) << " / " << juce::String(s.roll * degreesPerRadian, 1) << " deg"
         << "\nRelative X / Y / Z: " << juce::String(s.x, 3) << " / " << juce::String(s.y, 3) << " / "
         << juce::String(s.z, 3) << " m"
         << "\nConfidence: " << juce::String(s.confidence, 2) << "  Vision: " << juce::String(s.visionFps, 1)
         << " fps / " << juce::String(s.visionMilliseconds, 1) << " ms"
         << "\nCaptured: " << juce::String(s.capturedFrames) << "  Dropped: " << juce::String(s.droppedFrames)
         << "  Misses: " << juce::String(s.missedFrames)
         << "\nHRTF: " << juce::String(statistics.updateRateHz, 1) << " Hz / "
         << juce::String(statistics.applyMilliseconds, 1) << " ms build / "
         << juce::String(statistics.poseAgeMilliseconds, 1) << " ms pose age";
    return text;
}

juce::String cameraItemText(const CameraDeviceInfo& device)
{
    // The index tells apart two cameras with the same name.
    return device.name + "  [" + juce::String(device.index) + "]";
}
} // namespace hlv::ui
