#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace hlv
{
struct CameraDeviceInfo
{
    int32_t index = 0;
    juce::String name;
    juce::String uniqueId;
};

struct CameraDeviceEnumerator
{
    // The video devices the bridge can open, in device-number order; empty
    // when there are none or the system does not list them.
    static std::vector<CameraDeviceInfo> enumerate();

    // The same from a given sysfs class folder ("/sys/class/video4linux"):
    // each "videoN" entry in order of N, named by its "name" file ("Camera " +
    // position when it has none), identified by its device node "/dev/videoN".
    static std::vector<CameraDeviceInfo> enumerateFrom(const juce::File& classFolder);
};

namespace tracking
{
    struct ResourceLocator
    {
        // The file of the plug-in's own code as the dynamic loader reports it;
        // the running program when that gives nothing.
        static juce::File moduleFile();
    };
} // namespace tracking
} // namespace hlv
