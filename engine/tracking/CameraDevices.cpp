/*
 * Lists video devices from a sysfs class folder and finds the file this code was loaded from.
 * enumerate() passes the system folder to enumerateFrom(), which filters entries by name, sorts
 * them by number and then builds one record for each.
 */
#include "engine/tracking/CameraDevices.h"

#include <algorithm>
#include <dlfcn.h>

namespace hlv
{
namespace
{
    // N of "videoN", or -1 for any other name.
    int videoNumber(const juce::String& name)
    {
        if (! name.startsWith("video"))
            return -1;
        const auto digits = name.substring(5);
        // Nine digits at most keep the value within an int; ten, such as 9999999999, could
        // overflow.
        if (digits.isEmpty() || ! digits.containsOnly("0123456789") || digits.length() > 9)
            return -1;
        return digits.getIntValue();
    }
} // namespace

std::vector<CameraDeviceInfo> CameraDeviceEnumerator::enumerate()
{
    return enumerateFrom(juce::File("/sys/class/video4linux"));
}

std::vector<CameraDeviceInfo> CameraDeviceEnumerator::enumerateFrom(const juce::File& classFolder)
{
    std::vector<std::pair<int, juce::File>> entries;
    if (classFolder.isDirectory())
        for (const auto& entry : juce::RangedDirectoryIterator(classFolder, false, "video*",
                                                                juce::File::findFilesAndDirectories))
            if (const int number = videoNumber(entry.getFile().getFileName()); number >= 0)
                entries.emplace_back(number, entry.getFile());
    // Directory order is unspecified, and sorting by number puts video2 before video10, which
    // sorting by name would not.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<CameraDeviceInfo> devices;
    for (const auto& [number, folder] : entries)
    {
        CameraDeviceInfo info;
        // The position in the list, not the device number: video0 and video2 alone get indices 0
        // and 1.
        info.index = (int32_t) devices.size();
        const auto nameFile = folder.getChildFile("name");
        // sysfs names are one short line; never read more than a page.
        if (nameFile.existsAsFile() && nameFile.getSize() <= 4096)
            info.name = nameFile.loadFileAsString().trim();
        if (info.name.isEmpty())
            info.name = "Camera " + juce::String(info.index);
        info.uniqueId = "/dev/video" + juce::String(number);
        devices.push_back(std::move(info));
    }
    return devices;
}

namespace tracking
{
    juce::File ResourceLocator::moduleFile()
    {
        Dl_info info {};
        // dladdr returns 0 on failure. A relative path is refused because its meaning would depend
        // on the current working directory.
        if (dladdr(reinterpret_cast<const void*>(&ResourceLocator::moduleFile), &info) != 0 && info.dli_fname != nullptr
            && juce::File::isAbsolutePath(info.dli_fname))
            return juce::File(info.dli_fname);
        return juce::File::getSpecialLocation(juce::File::currentApplicationFile);
    }
} // namespace tracking
} // namespace hlv
