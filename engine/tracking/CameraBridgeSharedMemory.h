#pragma once

#include "engine/tracking/CameraBridgeLayout.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace hlv::camera_bridge
{
// Sequence-counted blocks. The counter is odd while its writer changes the
// data and even otherwise; 0 means never written. Data words are copied as
// relaxed atomics between fences, so a torn copy is only ever discarded.
// Offsets and sizes are multiples of 8.
bool readBlock(const void* base, std::size_t counterOffset, std::size_t dataOffset, void* into,
               std::size_t size) noexcept;
void writeBlock(void* base, std::size_t counterOffset, std::size_t dataOffset, const void* from,
                std::size_t size) noexcept;
uint64_t loadCounter(const void* base, std::size_t counterOffset) noexcept;

template <typename T>
T fieldAt(const uint8_t* data, std::size_t offset) noexcept
{
    T value;
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}

template <typename T>
void putField(uint8_t* data, std::size_t offset, T value) noexcept
{
    std::memcpy(data + offset, &value, sizeof(T));
}

// what + ": " + the C library's text for errno + " (errno N)".
std::string systemError(const char* what);

// Milliseconds since 1970 as the heartbeats count them.
int64_t wallClockMilliseconds() noexcept;

struct ClientBlock
{
    int64_t heartbeat = 0;
    uint64_t recenterCount = 0;
    int32_t cameraIndex = 0;
    bool trackingEnabled = false;
};

// The plug-in's handle on the object. Only an object owned by this process's
// effective user is used, and it is kept at mode 0600, so that no other local
// account can feed head poses or read the camera preview.
struct SharedMemory
{
    std::string name { objectName };
    int fd = -1;
    void* address = nullptr;
    std::string lastError;
    // Reserves the object's pages; returns 0 or an error number. Replaceable
    // so that tests can make it fail.
    using SpaceReserver = int (*)(int fd, off_t offset, off_t length);
    SpaceReserver reserveSpace = &::posix_fallocate;

    SharedMemory() = default;
    explicit SharedMemory(std::string nameToUse) : name(std::move(nameToUse)) {}
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates or opens, sizes and maps the object, reinitialising a foreign or
    // stale one. On failure the handle is closed and lastError says why.
    bool open();
    void close() noexcept;
    bool isMapped() const noexcept { return address != nullptr; }

    // Nothing happens while unmapped.
    void writeClientBlock(const ClientBlock& values) noexcept;
    bool readPoseBlock(uint8_t* into) const noexcept;
    bool readPreviewBlock(uint8_t* into) const noexcept;

private:
    bool fail(const char* what);
};
} // namespace hlv::camera_bridge
