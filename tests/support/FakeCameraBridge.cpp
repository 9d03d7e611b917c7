/*
 * Keeps a private copy of the pose block, which the setters edit field by field and then write
 * whole into shared memory under one mutex. A heartbeat thread rewrites the same copy, so the last
 * pose, status text and statistics persist between beats. attach() has to succeed before start()
 * does anything; values set before that stay in the copy and go out with a later write. Preview
 * frames are built separately and not kept, and the client block is only read.
 */
#include "FakeCameraBridge.h"

#include <atomic>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

namespace hlv::test
{
namespace layout = camera_bridge::pose;

// Process id and counter keep names apart across test processes and within one. The unlink clears
// an object of the same name that an earlier process may have left behind.
ScopedObjectName::ScopedObjectName()
{
    static std::atomic<int> counter { 0 };
    name = "/hlv_test_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
    shm_unlink(name.c_str());
}

// Removes only the name; mappings that are still open stay valid until they are unmapped.
ScopedObjectName::~ScopedObjectName()
{
    shm_unlink(name.c_str());
}
using camera_bridge::putField;

FakeCameraBridge::FakeCameraBridge(std::string objectName)
    : name(std::move(objectName)), poseBlock(layout::dataSize, 0)
{
}

// The heartbeat thread has to end before the unmapping, or it could write to memory that is gone.
// The object's name is left for its owner to unlink.
FakeCameraBridge::~FakeCameraBridge()
{
    stop();
    if (address != nullptr)
        munmap(address, camera_bridge::objectSize);
    if (fd >= 0)
        close(fd);
}

bool FakeCameraBridge::attach()
{
    std::lock_guard<std::mutex> guard(lock);
    if (address != nullptr)
        return true;
    // Without O_CREAT this fails until someone else has created the object, so callers can simply
    // try again later.
    fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0)
        return false;
    void* mapping = mmap(nullptr, camera_bridge::objectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED)
        return false;
    address = mapping;
    return true;
}

void FakeCameraBridge::start()
{
    std::lock_guard<std::mutex> guard(lock);
    if (running || address == nullptr)
        return;
    // Set before the thread exists, since beat() returns at once when it finds this false. The
    // first block is also written here, so a heartbeat is visible as soon as start() returns.
    running = true;
    writePoseBlockLocked(true);
    heartbeatThread = std::thread([this] { beat(); });
}

void FakeCameraBridge::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        running = false;
    }
    // Notifying and joining happen outside the lock: beat() needs the mutex to wake and see the
    // flag, so joining while holding it would deadlock.
    wake.notify_all();
    if (heartbeatThread.joinable())
        heartbeatThread.join();
}

void FakeCameraBridge::beat()
{
    std::unique_lock<std::mutex> guard(lock);
    while (running)
    {
        if (beating)
            writePoseBlockLocked(true);
        // Releases the mutex while waiting, which lets the setters in between beats. An early
        // wake-up only causes an extra write or ends the loop.
        wake.wait_for(guard, std::chrono::milliseconds(100));
    }
}

// The thread keeps running when this is off. Later setter writes then repeat the last heartbeat
// value, so the bridge appears to age while its data still changes.
void FakeCameraBridge::setHeartbeating(bool shouldBeat)
{
    std::lock_guard<std::mutex> guard(lock);
    beating = shouldBeat;
}

// The caller must hold the mutex. A fresh heartbeat is stored in the private copy, so a write
// without one sends the previous value again.
void FakeCameraBridge::writePoseBlockLocked(bool withHeartbeat)
{
    if (address == nullptr)
        return;
    if (withHeartbeat)
        putField<int64_t>(poseBlock.data(), layout::bridgeHeartbeat, camera_bridge::wallClockMilliseconds());
    camera_bridge::writeBlock(address, layout::sequence, layout::data, poseBlock.data(), poseBlock.size());
}

void FakeCameraBridge::publishPose(const HeadPoseAngles& pose)
{
    std::lock_guard<std::mutex> guard(lock);
    uint8_t* block = poseBlock.data();
    putField<float>(block, layout::yaw, pose.yaw);
    putField<float>(block, layout::pitch, pose.pitch);
    putField<float>(block, layout::roll, pose.roll);
    putField<double>(block, layout::timestampSeconds, pose.timestampSeconds);
    putField<float>(block, layout::confidence, pose.confidence);
    putField<uint8_t>(block, layout::tracking, pose.tracking ? 1 : 0);
    putField<float>(block, layout::x, pose.x);
    putField<float>(block, layout::y, pose.y);
    putField<float>(block, layout::z, pose.z);
    putField<uint8_t>(block, layout::statusFlag, pose.statusFlag ? 1 : 0);
    putField<uint64_t>(block, layout::poseSequence, camera_bridge::fieldAt<uint64_t>(block, layout::poseSequence) + 1);
    writePoseBlockLocked(beating);
}

// Takes no lock itself, because publishPose() does and the mutex is not recursive.
void FakeCameraBridge::publishNonFinitePose()
{
    HeadPoseAngles pose;
    pose.yaw = std::numeric_limits<float>::quiet_NaN();
    pose.tracking = true;
    publishPose(pose);
}

void FakeCameraBridge::rewritePose()
{
    std::lock_guard<std::mutex> guard(lock);
    writePoseBlockLocked(beating);
}

void FakeCameraBridge::putStatusTextLocked(const std::string& text)
{
    uint8_t* field = poseBlock.data() + layout::statusText;
    // Clearing the whole field first leaves no tail of a longer earlier text. Text beyond the
    // field size is cut off.
    std::fill(field, field + layout::statusTextSize, uint8_t { 0 });
    std::memcpy(field, text.data(), std::min(text.size(), layout::statusTextSize));
}

void FakeCameraBridge::setStatusText(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock);
    putStatusTextLocked(text);
    writePoseBlockLocked(beating);
}

void FakeCameraBridge::publishFaceOverlay(const std::array<float, layout::faceOverlayCount>& overlay, bool valid,
                                          const std::string& statusText)
{
    std::lock_guard<std::mutex> guard(lock);
    uint8_t* block = poseBlock.data();
    // Floats lie 4 bytes apart, so value 3 goes to offset 12. Overlay, flag and text share one
    // write, so a reader that sees the new text has the matching overlay.
    for (std::size_t i = 0; i < overlay.size(); ++i)
        putField<float>(block, layout::faceOverlay + 4 * i, overlay[i]);
    putField<uint8_t>(block, layout::faceValid, valid ? 1 : 0);
    putStatusTextLocked(statusText);
    writePoseBlockLocked(beating);
}

void FakeCameraBridge::writeHeartbeat(int64_t heartbeat, const std::string& statusText)
{
    std::lock_guard<std::mutex> guard(lock);
    putField<int64_t>(poseBlock.data(), layout::bridgeHeartbeat, heartbeat);
    putStatusTextLocked(statusText);
    // Passing false keeps the given value; true would replace it with the current time.
    writePoseBlockLocked(false);
}

void FakeCameraBridge::setFrameStatistics(uint64_t captured, uint64_t dropped, uint64_t missed, float fps,
                                          float milliseconds, bool cameraActive)
{
    std::lock_guard<std::mutex> guard(lock);
    uint8_t* block = poseBlock.data();
    putField<uint64_t>(block, layout::capturedFrames, captured);
    putField<uint64_t>(block, layout::droppedFrames, dropped);
    putField<uint64_t>(block, layout::missedFrames, missed);
    putField<float>(block, layout::visionFps, fps);
    putField<float>(block, layout::visionMilliseconds, milliseconds);
    putField<uint8_t>(block, layout::cameraActive, cameraActive ? 1 : 0);
    writePoseBlockLocked(beating);
}

void FakeCameraBridge::publishPreview(uint64_t frameNumber, uint32_t width, uint32_t height, uint32_t bytesPerRow,
                                      uint32_t argb)
{
    namespace preview = camera_bridge::preview;
    std::vector<uint8_t> block(preview::dataSize, 0);
    putField<uint64_t>(block.data(), preview::frameNumber, frameNumber);
    putField<uint32_t>(block.data(), preview::width, width);
    putField<uint32_t>(block.data(), preview::height, height);
    putField<uint32_t>(block.data(), preview::bytesPerRow, bytesPerRow);
    // Limits the fill to the block, while the header keeps the sizes as given, even ones larger
    // than the pixel area. The cast widens the product where size_t has 64 bits: 65536 by 65536
    // would wrap to 0 in 32 bits.
    const std::size_t pixelBytes = std::min<std::size_t>((std::size_t) bytesPerRow * height,
                                                         preview::dataSize - preview::pixels - 4);
    // Writes whole pixels only: with 10 pixel bytes, offsets 0 and 4 are filled and the last two
    // bytes stay zero.
    for (std::size_t i = 0; i + 4 <= pixelBytes; i += 4)
        putField<uint32_t>(block.data(), preview::pixels + i, argb);
    std::lock_guard<std::mutex> guard(lock);
    if (address != nullptr)
        camera_bridge::writeBlock(address, preview::sequence, preview::data, block.data(), block.size());
}

bool FakeCameraBridge::readClientBlock(camera_bridge::ClientBlock& values) const
{
    std::lock_guard<std::mutex> guard(lock);
    if (address == nullptr)
        return false;
    uint8_t data[camera_bridge::client::dataSize];
    // Fields are decoded from a local copy, and only after a successful read, so a failure leaves
    // the caller's values untouched.
    if (! camera_bridge::readBlock(address, camera_bridge::client::sequence, camera_bridge::client::data, data,
                                   sizeof(data)))
        return false;
    values.heartbeat = camera_bridge::fieldAt<int64_t>(data, camera_bridge::client::heartbeat);
    values.recenterCount = camera_bridge::fieldAt<uint64_t>(data, camera_bridge::client::recenterCount);
    values.cameraIndex = camera_bridge::fieldAt<int32_t>(data, camera_bridge::client::cameraIndex);
    values.trackingEnabled = camera_bridge::fieldAt<uint8_t>(data, camera_bridge::client::trackingEnabled) != 0;
    return true;
}

// Reads the private copy, so it counts published poses even when nothing is attached.
uint64_t FakeCameraBridge::poseSequence() const
{
    std::lock_guard<std::mutex> guard(lock);
    return camera_bridge::fieldAt<uint64_t>(poseBlock.data(), layout::poseSequence);
}
} // namespace hlv::test
