#pragma once

#include "engine/tracking/BridgeLauncher.h"
#include "engine/tracking/CameraBridgeSharedMemory.h"
#include "engine/tracking/CameraDevices.h"
#include "engine/tracking/HeadPose.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hlv
{
// One camera frame for the editor: 32-bit pixels in the framework's ARGB
// layout, top row first, width × height of them.
struct CameraPreviewFrame
{
    uint64_t frameNumber = 0;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};
using CameraPreviewImage = std::shared_ptr<const CameraPreviewFrame>;

using FaceOverlay = std::array<float, camera_bridge::pose::faceOverlayCount>;
// Face centre, size 0 and every landmark in the middle of the frame.
inline constexpr FaceOverlay defaultFaceOverlay { 0.5f, 0.5f, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f };

// Everything the editor shows of head tracking, copied at one moment.
struct TrackingSnapshot
{
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
    double timestampSeconds = 0.0;
    float confidence = 0.0f;
    bool tracking = false;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    bool statusFlag = false;
    FaceOverlay faceOverlay = defaultFaceOverlay;
    bool faceValid = false;
    uint64_t poseSequence = 0;
    uint64_t capturedFrames = 0;
    uint64_t droppedFrames = 0;
    uint64_t missedFrames = 0;
    float visionFps = 0.0f;
    float visionMilliseconds = 0.0f;
    bool trackingEnabled = false;
    bool cameraActive = false;
};

// What the client needs of the system, replaceable so that tests never touch
// the real shared object or start real programs.
struct CameraBridgePlatform
{
    std::string sharedMemoryName { camera_bridge::objectName };
    std::function<juce::File()> moduleFile { &tracking::ResourceLocator::moduleFile };
    tracking::ProcessStarter startProcess { &tracking::startDetachedProcess };
    // A bridge whose heartbeat is older than this is taken as gone (tests
    // that are not about losing it give one only a hang reaches).
    int64_t bridgeTimeoutMilliseconds = defaultBridgeTimeoutMilliseconds;

    static constexpr int64_t defaultBridgeTimeoutMilliseconds = 2000;
};

// The plug-in's side of head tracking: starts the camera bridge, keeps the
// client block of the shared object fresh and turns the bridge's poses into
// the pose mailbox, plus status, statistics, face overlay and preview.
class MacCameraBridgeClient : private juce::Thread
{
public:
    static constexpr const char* bridgeName = "HLV Camera Bridge.app";
    // The companion program next to the plug-in's code on this system.
    static constexpr const char* bridgeExecutableName = "HLV Camera Bridge";

    explicit MacCameraBridgeClient(CameraBridgePlatform platform = {});
    ~MacCameraBridgeClient() override;

    // Message thread, tracking off: later switch-ons use this platform (the
    // shared object is closed so that the next one opens the new name).
    void usePlatform(CameraBridgePlatform platform);

    // Message thread. Switches tracking on with a camera (a negative index
    // means 0); a second call while on changes nothing. On failure tracking
    // stays off and the status says why.
    void start(int cameraIndex);
    // Switches tracking off: the polling thread ends before the client block
    // says "off", so no poll can switch the camera on again. Returns false
    // only when the thread had to be killed.
    bool stop();
    // Finds and starts the bridge; false (with the status set) when it is
    // missing or cannot be started.
    bool launchBridge();

    // The editor's Recenter actions.
    void requestRecenter();

    TrackingSnapshot snapshot() const;
    juce::String getStatus() const;
    CameraPreviewImage getPreviewImage() const;
    bool isEnabled() const noexcept { return enabled.load(std::memory_order_acquire); }
    const camera_bridge::SharedMemory& getSharedMemory() const noexcept { return sharedMemory; }

private:
    void run() override;
    void setStatus(const juce::String& text);
    void writeClientBlock() noexcept;
    void publishNeutralPose() noexcept;
    void takeBridgeState(const uint8_t* block);
    void takePreview(uint64_t capturedFrames, uint64_t& lastPreviewFrame);

    camera_bridge::SharedMemory sharedMemory;
    std::vector<uint8_t> poseCopy;
    std::vector<uint8_t> previewCopy;

public:
    PoseMailbox poseMailbox;

private:
    std::atomic<bool> enabled { false };
    std::atomic<bool> cameraActive { false };
    int32_t cameraIndex = 0;
    std::atomic<uint64_t> recenterRequestCount { 0 };
    // The client block has one sequence counter, so one writer at a time:
    // the polling thread and Recenter on the message thread both write it.
    std::mutex clientBlockLock;
    std::atomic<uint64_t> capturedFrames { 0 }, droppedFrames { 0 }, missedFrames { 0 };
    std::atomic<float> visionFps { 0.0f }, visionMilliseconds { 0.0f };
    juce::CriticalSection statusLock;
    juce::CriticalSection overlayLock;
    juce::String status { "Tracking Off" };
    CameraPreviewImage previewImage;
    FaceOverlay faceOverlay = defaultFaceOverlay;
    bool faceValid = false;
    CameraBridgePlatform platform;

    JUCE_DECLARE_NON_COPYABLE(MacCameraBridgeClient)
};
} // namespace hlv
