#pragma once

#include <cstddef>
#include <cstdint>

// Byte layout of the object shared with the camera bridge. Integers and floats
// are little-endian; every offset is from the start of the object.
namespace hlv::camera_bridge
{
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the shared object is little-endian");

inline constexpr const char* objectName = "/hlv_camera_bridge_v3";
inline constexpr std::size_t objectSize = 1229440;
// "HLVCBRDG" with the first character most significant.
inline constexpr uint64_t magic = 0x484C564342524447ull;
inline constexpr uint32_t version = 3;

namespace header
{
    inline constexpr std::size_t magic = 0x000;
    inline constexpr std::size_t version = 0x008;
    inline constexpr std::size_t size = 0x00C;
} // namespace header

// Written by the plug-in.
namespace client
{
    inline constexpr std::size_t sequence = 0x040;
    inline constexpr std::size_t data = 0x048;
    inline constexpr std::size_t dataSize = 0x080 - data;
    // Offsets within the data.
    inline constexpr std::size_t heartbeat = 0x00;
    inline constexpr std::size_t recenterCount = 0x08;
    inline constexpr std::size_t cameraIndex = 0x10;
    inline constexpr std::size_t trackingEnabled = 0x14;
} // namespace client

// Written by the bridge.
namespace pose
{
    inline constexpr std::size_t sequence = 0x080;
    inline constexpr std::size_t data = 0x088;
    inline constexpr std::size_t dataSize = 424;
    // Offsets within the data.
    inline constexpr std::size_t yaw = 0x00;
    inline constexpr std::size_t pitch = 0x04;
    inline constexpr std::size_t roll = 0x08;
    inline constexpr std::size_t timestampSeconds = 0x10;
    inline constexpr std::size_t confidence = 0x18;
    inline constexpr std::size_t tracking = 0x1C;
    inline constexpr std::size_t x = 0x20;
    inline constexpr std::size_t y = 0x24;
    inline constexpr std::size_t z = 0x28;
    inline constexpr std::size_t statusFlag = 0x2C;
    inline constexpr std::size_t faceOverlay = 0x30;
    inline constexpr int faceOverlayCount = 12;
    inline constexpr std::size_t faceValid = 0x60;
    inline constexpr std::size_t poseSequence = 0x68;
    inline constexpr std::size_t capturedFrames = 0x70;
    inline constexpr std::size_t droppedFrames = 0x78;
    inline constexpr std::size_t missedFrames = 0x80;
    inline constexpr std::size_t visionFps = 0x88;
    inline constexpr std::size_t visionMilliseconds = 0x8C;
    inline constexpr std::size_t cameraActive = 0x91;
    inline constexpr std::size_t bridgeHeartbeat = 0x98;
    inline constexpr std::size_t statusText = 0xA4;
    inline constexpr std::size_t statusTextSize = 260;
} // namespace pose

// Written by the bridge.
namespace preview
{
    inline constexpr std::size_t sequence = 0x240;
    inline constexpr std::size_t data = 0x248;
    inline constexpr std::size_t dataSize = 1228824;
    // Offsets within the data.
    inline constexpr std::size_t frameNumber = 0x00;
    inline constexpr std::size_t width = 0x08;
    inline constexpr std::size_t height = 0x0C;
    inline constexpr std::size_t bytesPerRow = 0x10;
    inline constexpr std::size_t pixels = 0x14;
    inline constexpr uint32_t maximumWidth = 640;
    inline constexpr uint32_t maximumHeight = 480;
} // namespace preview

static_assert(pose::statusText + pose::statusTextSize == pose::dataSize);
static_assert(pose::data + pose::dataSize == 0x230);
static_assert(preview::data + preview::dataSize == 0x12C260);
static_assert(preview::pixels + preview::maximumWidth * preview::maximumHeight * 4 + 4 == preview::dataSize);
static_assert(0x12C260 + 0x20 == objectSize);
} // namespace hlv::camera_bridge
