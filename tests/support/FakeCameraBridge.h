#pragma once

#include "engine/tracking/CameraBridgeSharedMemory.h"
#include "engine/tracking/HeadPose.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hlv::test
{
// A shared-object name of this test process only, unlinked when it goes.
struct ScopedObjectName
{
    ScopedObjectName();
    ~ScopedObjectName();
    ScopedObjectName(const ScopedObjectName&) = delete;
    ScopedObjectName& operator=(const ScopedObjectName&) = delete;

    std::string name;
};

// Stands in for the camera bridge: maps an existing object by name and
// publishes the pose block (with a heartbeat every 100 ms while it beats) and
// preview frames under the counter protocol.
class FakeCameraBridge
{
public:
    explicit FakeCameraBridge(std::string objectName);
    ~FakeCameraBridge();

    // False when the object does not exist or cannot be mapped.
    bool attach();

    // The heartbeat thread.
    void start();
    void stop();
    void setHeartbeating(bool beating);

    // A new pose (its pose sequence grows by one), written at once.
    void publishPose(const HeadPoseAngles& pose);
    // The same pose block again, pose sequence unchanged.
    void rewritePose();
    void publishNonFinitePose();
    // Face overlay values and the face-valid flag, with a status text that
    // tells the reader this block has been taken.
    void publishFaceOverlay(const std::array<float, camera_bridge::pose::faceOverlayCount>& overlay, bool valid,
                            const std::string& statusText);
    // A raw heartbeat value, written once; the heartbeat thread must be off.
    void writeHeartbeat(int64_t heartbeat, const std::string& statusText);
    void setStatusText(const std::string& text);
    void setFrameStatistics(uint64_t captured, uint64_t dropped, uint64_t missed, float fps, float milliseconds,
                            bool cameraActive);

    // A preview block of the given header and a solid colour.
    void publishPreview(uint64_t frameNumber, uint32_t width, uint32_t height, uint32_t bytesPerRow, uint32_t argb);

    // Consistent copy of the client block, or false.
    bool readClientBlock(camera_bridge::ClientBlock& values) const;
    uint64_t poseSequence() const;

private:
    void writePoseBlockLocked(bool withHeartbeat);
    void putStatusTextLocked(const std::string& text);
    void beat();

    std::string name;
    int fd = -1;
    void* address = nullptr;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::vector<uint8_t> poseBlock;
    bool beating = true;
    bool running = false;
    std::thread heartbeatThread;
};
} // namespace hlv::test
