#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace hlv::state
{
// A stored SOFA path is used only when it is absolute and names a regular,
// non-empty file no larger than maximumBytes. The check never opens the file,
// so a FIFO or a device cannot block or feed endless data.
bool isUsableHrtfFile(const juce::String& path, int64_t maximumBytes);
} // namespace hlv::state
