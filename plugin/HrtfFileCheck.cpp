#include "plugin/HrtfFileCheck.h"

#include <sys/stat.h>

namespace hlv::state
{
bool isUsableHrtfFile(const juce::String& path, int64_t maximumBytes)
{
    // The framework counts "~" paths as absolute; a stored path must not depend on the user's home.
    if (! path.startsWithChar('/'))
        return false;
    struct stat info {};
    if (::stat(path.toRawUTF8(), &info) != 0)
        return false;
    return S_ISREG(info.st_mode) && info.st_size > 0 && (int64_t) info.st_size <= maximumBytes;
}
} // namespace hlv::state
