#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace hlv::io
{
enum class BoundedReadStatus
{
    ok,
    notRegularFile, // missing, a folder, a FIFO, a device or a socket (links followed)
    tooLarge,       // more than the bound, by its size or by what arrived
    unreadable,     // could not be opened or read
};

struct BoundedRead
{
    BoundedReadStatus status = BoundedReadStatus::unreadable;
    juce::MemoryBlock bytes; // the whole file when status is ok
};

// Reads a regular file of at most maximumBytes. A FIFO would block the caller
// inside open and a device reads without end, so the file is checked by its
// path before opening, opened without blocking and checked again on the open
// descriptor; then at most maximumBytes + 1 bytes are read, since the file
// may have grown after its size was checked.
BoundedRead readRegularFile(const juce::File& file, std::int64_t maximumBytes);
} // namespace hlv::io
