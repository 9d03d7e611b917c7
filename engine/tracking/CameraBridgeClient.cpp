/*
 * Connects the plug-in to a camera bridge in another process through shared memory. start() opens
 * the memory, writes the client block, launches the bridge and starts the thread. In each pass
 * run() renews the client heartbeat, copies the pose block and hands it on: poses to the mailbox,
 * the rest to atomics and locked fields that snapshot() and the getters read. When the bridge's
 * heartbeat goes stale, the same loop publishes a neutral pose and launches the bridge again.
 */
#include "engine/tracking/CameraBridgeClient.h"
#include "engine/tracking/CameraBridgeValues.h"

#include <algorithm>

namespace hlv
{
namespace
{
    namespace layout = camera_bridge::pose;
    using camera_bridge::fieldAt;

    constexpr int64_t relaunchIntervalMilliseconds = 2000;
    using tracking::launchPollMilliseconds;
    using tracking::launchWaitMilliseconds;
    constexpr int pollIntervalMilliseconds = 16;

    // Flags are read as bytes and compared with 0, because a C++ bool may not hold other values
    // than 0 and 1, while the other process can write any byte.
    HeadPoseAngles poseFromBlock(const uint8_t* block) noexcept
    {
        HeadPoseAngles pose;
        pose.yaw = fieldAt<float>(block, layout::yaw);
        pose.pitch = fieldAt<float>(block, layout::pitch);
        pose.roll = fieldAt<float>(block, layout::roll);
        pose.timestampSeconds = fieldAt<double>(block, layout::timestampSeconds);
        pose.confidence = fieldAt<float>(block, layout::confidence);
        pose.tracking = fieldAt<uint8_t>(block, layout::tracking) != 0;
        pose.x = fieldAt<float>(block, layout::x);
        pose.y = fieldAt<float>(block, layout::y);
        pose.z = fieldAt<float>(block, layout::z);
        pose.statusFlag = fieldAt<uint8_t>(block, layout::statusFlag) != 0;
        return pose;
    }

    // The bridge's text up to its NUL (or the end of the field); bytes that are
    // not valid UTF-8 become '?'.
    juce::String statusTextFromBlock(const uint8_t* block)
    {
        const char* text = reinterpret_cast<const char*>(block + layout::statusText);
        const auto length = (int) ::strnlen(text, layout::statusTextSize);
        if (juce::CharPointer_UTF8::isValidString(text, length))
            return juce::String::fromUTF8(text, length);
        juce::String ascii;
        // Replaces byte by byte, so a two-byte character in a broken text becomes two question
        // marks.
        for (int i = 0; i < length; ++i)
            ascii += (unsigned char) text[i] < 0x80 ? (juce::juce_wchar) text[i] : (juce::juce_wchar) '?';
        return ascii;
    }
} // namespace

// Members are initialised in the order of their declaration, sharedMemory before platform, so the
// name is read before platformToUse is moved from.
MacCameraBridgeClient::MacCameraBridgeClient(CameraBridgePlatform platformToUse)
    : juce::Thread("HLV camera bridge client"),
      sharedMemory(platformToUse.sharedMemoryName),
      poseCopy(camera_bridge::pose::dataSize, 0),
      previewCopy(camera_bridge::preview::dataSize, 0),
      platform(std::move(platformToUse))
{
    // The copy starts as zeros, which would put the face and its landmarks at 0; the default
    // centres them until a block has been read.
    FaceOverlay overlay = defaultFaceOverlay;
    std::memcpy(poseCopy.data() + layout::faceOverlay, overlay.data(), sizeof(overlay));
}

MacCameraBridgeClient::~MacCameraBridgeClient()
{
    stop();
}

void MacCameraBridgeClient::usePlatform(CameraBridgePlatform platformToUse)
{
    jassert(! enabled.load() && ! isThreadRunning());
    sharedMemory.close();
    // Has to come before the move below, which may empty the name.
    sharedMemory.name = platformToUse.sharedMemoryName;
    platform = std::move(platformToUse);
}

void MacCameraBridgeClient::setStatus(const juce::String& text)
{
    const juce::ScopedLock lock(statusLock);
    status = text;
}

juce::String MacCameraBridgeClient::getStatus() const
{
    const juce::ScopedLock lock(statusLock);
    return status;
}

CameraPreviewImage MacCameraBridgeClient::getPreviewImage() const
{
    const juce::ScopedLock lock(overlayLock);
    return previewImage;
}

void MacCameraBridgeClient::writeClientBlock() noexcept
{
    // The values are taken inside the lock too, so a later write never
    // carries an older recenter count.
    const std::lock_guard<std::mutex> guard(clientBlockLock);
    camera_bridge::ClientBlock values;
    // Wall-clock time, since the reader is another process and needs a clock that both share.
    values.heartbeat = camera_bridge::wallClockMilliseconds();
    values.recenterCount = recenterRequestCount.load(std::memory_order_acquire);
    values.cameraIndex = cameraIndex;
    values.trackingEnabled = enabled.load(std::memory_order_acquire);
    sharedMemory.writeClientBlock(values);
}

void MacCameraBridgeClient::requestRecenter()
{
    // A growing count rather than a flag, so nobody has to clear it. The block is written at once
    // instead of at the next poll.
    recenterRequestCount.fetch_add(1);
    writeClientBlock();
}

void MacCameraBridgeClient::publishNeutralPose() noexcept
{
    poseMailbox.publish(tracking::neutralPose());
}

void MacCameraBridgeClient::start(int index)
{
    // The exchange tests and sets in one step, so a second call leaves the counters and the
    // running thread alone.
    if (enabled.exchange(true))
        return;

    // A plain int, so it must be set before startThread(): the polling thread reads it in
    // writeClientBlock().
    cameraIndex = std::max(0, index);
    // Switching on counts as a recenter request too, carried by the block written below.
    recenterRequestCount.fetch_add(1);
    for (auto* counter : { &capturedFrames, &droppedFrames, &missedFrames })
        counter->store(0, std::memory_order_relaxed);
    visionFps.store(0.0f, std::memory_order_relaxed);
    visionMilliseconds.store(0.0f, std::memory_order_relaxed);
    setStatus("Starting HLV Camera Bridge...");

    // stop() leaves the object mapped, so a later start() usually skips the open; after
    // usePlatform() it opens the new name.
    if (! sharedMemory.isMapped() && ! sharedMemory.open())
    {
        enabled.store(false);
        setStatus(juce::String::fromUTF8(sharedMemory.lastError.c_str()));
        return;
    }

    // Written before the launch, so that the bridge finds tracking switched on and a fresh
    // heartbeat when it first looks.
    writeClientBlock();
    if (launchBridge())
    {
        startThread(juce::Thread::Priority::low);
        return;
    }
    // launchBridge() has set the status already. The block said "on", so it is written again after
    // enabled goes back to false.
    enabled.store(false);
    writeClientBlock();
}

bool MacCameraBridgeClient::stop()
{
    const bool wasEnabled = enabled.exchange(false);
    // A poll that read "on" just before the exchange would write it back
    // after us: the thread ends first, then the block says "off".
    signalThreadShouldExit();
    // Wakes the loop from its wait, so the join below need not sit out a poll interval.
    notify();
    // The loop looks at its stop request at least every poll: no time-out.
    const bool stopped = stopThread(-1);
    if (wasEnabled && sharedMemory.isMapped())
        writeClientBlock();

    // The thread has ended by now, so no late poll can overwrite these resets. Whoever still holds
    // the preview keeps its frame alive through the shared pointer.
    cameraActive.store(false);
    {
        const juce::ScopedLock lock(overlayLock);
        previewImage.reset();
        faceOverlay = defaultFaceOverlay;
        faceValid = false;
    }
    publishNeutralPose();
    setStatus("Tracking Off");
    return stopped;
}

bool MacCameraBridgeClient::launchBridge()
{
    const juce::File folder = platform.moduleFile().getParentDirectory();
    // Searched in this order: for a module in a/b, the places are a/b, a/b/Resources and
    // a/Resources.
    const juce::File candidates[] = { folder.getChildFile(bridgeExecutableName),
                                      folder.getChildFile("Resources").getChildFile(bridgeExecutableName),
                                      folder.getParentDirectory().getChildFile("Resources").getChildFile(bridgeExecutableName) };
    const juce::File* chosen = nullptr;
    for (const auto& candidate : candidates)
        if (candidate.exists())
        {
            chosen = &candidate;
            break;
        }

    // The search stops at the first name that exists, even if it is a folder; the check for a file
    // then reports it as missing.
    if (chosen == nullptr || ! chosen->existsAsFile())
    {
        setStatus(juce::String(bridgeName) + " is missing");
        return false;
    }

    // The bridge learns which object to serve from its arguments.
    auto launch = platform.startProcess({ chosen->getFullPathName().toStdString(), "--shared-memory",
                                          sharedMemory.name });
    if (launch == nullptr)
    {
        setStatus("Unable to launch " + juce::String(bridgeName));
        return false;
    }

    // Polled, so that stop() never waits out the whole launch.
    const bool onClientThread = juce::Thread::getCurrentThread() == static_cast<juce::Thread*>(this);
    const double deadline = juce::Time::getMillisecondCounterHiRes() + launchWaitMilliseconds;
    for (;;)
    {
        if (const auto code = launch->pollExitCode())
        {
            if (*code == 0)
                return true;
            setStatus("Unable to launch " + juce::String(bridgeName));
            return false;
        }
        if (onClientThread && threadShouldExit())
            return false;
        // No answer within 3000 ms counts as started. If the bridge does not come up after all,
        // run() notices the absent heartbeat and tries again.
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return true;
        // wait() ends early when stop() calls notify(), which a plain sleep would not.
        if (onClientThread)
            wait(launchPollMilliseconds);
        else
            juce::Thread::sleep(launchPollMilliseconds);
    }
}

void MacCameraBridgeClient::takeBridgeState(const uint8_t* block)
{
    cameraActive.store(fieldAt<uint8_t>(block, layout::cameraActive) != 0);
    {
        const juce::ScopedLock lock(overlayLock);
        FaceOverlay overlay;
        for (int i = 0; i < layout::faceOverlayCount; ++i)
            overlay[(size_t) i] = fieldAt<float>(block, layout::faceOverlay + 4 * (size_t) i);
        // A face outside the frame or not a number would make the preview
        // stroke shapes of any size: no overlay then.
        const bool drawable = camera_bridge::isDrawableFaceOverlay(overlay);
        // Overlay and flag change under one lock, so a reader never pairs a valid flag with the
        // overlay of another poll.
        faceOverlay = drawable ? overlay : defaultFaceOverlay;
        faceValid = drawable && fieldAt<uint8_t>(block, layout::faceValid) != 0;
    }
    // Independent numbers for display, so relaxed order is enough; a snapshot may mix values from
    // two polls.
    capturedFrames.store(fieldAt<uint64_t>(block, layout::capturedFrames), std::memory_order_relaxed);
    droppedFrames.store(fieldAt<uint64_t>(block, layout::droppedFrames), std::memory_order_relaxed);
    missedFrames.store(fieldAt<uint64_t>(block, layout::missedFrames), std::memory_order_relaxed);
    visionFps.store(fieldAt<float>(block, layout::visionFps), std::memory_order_relaxed);
    visionMilliseconds.store(fieldAt<float>(block, layout::visionMilliseconds), std::memory_order_relaxed);
    setStatus(statusTextFromBlock(block));
}

void MacCameraBridgeClient::takePreview(uint64_t newestFrame, uint64_t& lastPreviewFrame)
{
    namespace preview = camera_bridge::preview;
    // A count below the last frame means that counting has begun again, as after a restart of the
    // bridge. The reset makes a count of 0 pass for nothing new.
    if (newestFrame < lastPreviewFrame)
        lastPreviewFrame = 0;
    // A failed read leaves lastPreviewFrame alone, so the next poll tries again.
    if (newestFrame == lastPreviewFrame || ! sharedMemory.readPreviewBlock(previewCopy.data()))
        return;

    const uint8_t* block = previewCopy.data();
    const auto frameNumber = fieldAt<uint64_t>(block, preview::frameNumber);
    const auto width = fieldAt<uint32_t>(block, preview::width);
    const auto height = fieldAt<uint32_t>(block, preview::height);
    const auto bytesPerRow = fieldAt<uint32_t>(block, preview::bytesPerRow);
    // The count comes from the pose block and the picture from the preview block, so a picture
    // older than the count is left for a later poll. Rows must be unpadded, 1280 bytes for a width
    // of 320, because one memcpy takes the whole image.
    if (frameNumber < newestFrame || width < 1 || width > preview::maximumWidth || height < 1
        || height > preview::maximumHeight || bytesPerRow != 4 * width)
        return;

    auto frame = std::make_shared<CameraPreviewFrame>();
    frame->frameNumber = frameNumber;
    frame->width = (int) width;
    frame->height = (int) height;
    frame->pixels.resize((size_t) width * height);
    std::memcpy(frame->pixels.data(), block + preview::pixels, frame->pixels.size() * 4);

    // Takes over the old frame, so that its pixels are freed at the end of the function and not
    // while the lock is held.
    CameraPreviewImage previous;
    {
        const juce::ScopedLock lock(overlayLock);
        previous = std::exchange(previewImage, std::move(frame));
    }
    lastPreviewFrame = frameNumber;
}

void MacCameraBridgeClient::run()
{
    const int64_t threadStart = camera_bridge::wallClockMilliseconds();
    // Only changed while tracking is off, when this thread is not running.
    const int64_t bridgeTimeoutMilliseconds = platform.bridgeTimeoutMilliseconds;
    // -1 means that no fresh heartbeat has been seen yet; the time-out then counts from
    // threadStart.
    int64_t lastAlive = -1;
    int64_t lastLaunch = 0;
    bool heartbeatSeen = false;
    bool lossPublished = false;
    uint64_t lastPoseSequence = 0;
    uint64_t lastPreviewFrame = 0;

    while (! threadShouldExit() && enabled.load(std::memory_order_acquire))
    {
        const int64_t now = camera_bridge::wallClockMilliseconds();
        writeClientBlock();

        const uint8_t* block = poseCopy.data();
        const bool read = sharedMemory.readPoseBlock(poseCopy.data());
        const auto heartbeat = fieldAt<int64_t>(block, layout::bridgeHeartbeat);
        // After a failed read the copy may hold an old heartbeat, so the read itself has to
        // succeed too.
        const bool alive = read && camera_bridge::isHeartbeatFresh(heartbeat, now, bridgeTimeoutMilliseconds);

        if (alive)
        {
            takeBridgeState(block);

            const auto poseSequence = fieldAt<uint64_t>(block, layout::poseSequence);
            if (poseSequence != lastPoseSequence)
            {
                // A non-finite angle or offset would reach every renderer gain.
                const auto pose = poseFromBlock(block);
                if (tracking::isFinitePose(pose))
                    poseMailbox.publish(pose);
                // Taken over for a rejected pose as well, so it is not examined again at each
                // poll; the mailbox keeps the last pose published.
                lastPoseSequence = poseSequence;
            }

            takePreview(fieldAt<uint64_t>(block, layout::capturedFrames), lastPreviewFrame);
            lastAlive = now;
            heartbeatSeen = true;
            lossPublished = false;
        }
        else
        {
            const int64_t since = lastAlive >= 0 ? lastAlive : threadStart;
            // With the default of 2000 ms and a last sign of life at 10000, a pass at 12000 still
            // waits and one at 12001 counts the bridge as gone.
            if (now > since + bridgeTimeoutMilliseconds)
            {
                cameraActive.store(false);
                setStatus(heartbeatSeen ? "HLV Camera Bridge connection lost" : "Waiting for HLV Camera Bridge...");
                // One neutral pose for each loss: the flag is cleared only when the bridge is
                // alive again.
                if (! lossPublished)
                {
                    publishNeutralPose();
                    lossPublished = true;
                }
                // lastLaunch starts at 0, so the first loss launches at once. It takes the time
                // from the start of the pass, so whatever launchBridge() spends waiting counts
                // towards the interval.
                if (now > lastLaunch + relaunchIntervalMilliseconds)
                {
                    launchBridge();
                    lastLaunch = now;
                }
            }
        }

        wait(pollIntervalMilliseconds);
    }
}

TrackingSnapshot MacCameraBridgeClient::snapshot() const
{
    TrackingSnapshot result;
    uint64_t sequence = 0;
    // Pose and sequence number come from one read of the mailbox, so they belong together. The
    // overlay is consistent under its lock, while the values below are loaded one by one.
    const HeadPoseAngles pose = tracking::loadSequenced(poseMailbox.sequence, poseMailbox.pose, &sequence);
    result.yaw = pose.yaw;
    result.pitch = pose.pitch;
    result.roll = pose.roll;
    result.timestampSeconds = pose.timestampSeconds;
    result.confidence = pose.confidence;
    result.tracking = pose.tracking;
    result.x = pose.x;
    result.y = pose.y;
    result.z = pose.z;
    result.statusFlag = pose.statusFlag;
    {
        const juce::ScopedLock lock(overlayLock);
        result.faceOverlay = faceOverlay;
        result.faceValid = faceValid;
    }
    // The mailbox's own sequence, not the bridge's pose number that run() compares.
    result.poseSequence = sequence;
    result.capturedFrames = capturedFrames.load(std::memory_order_relaxed);
    result.droppedFrames = droppedFrames.load(std::memory_order_relaxed);
    result.missedFrames = missedFrames.load(std::memory_order_relaxed);
    result.visionFps = visionFps.load(std::memory_order_relaxed);
    result.visionMilliseconds = visionMilliseconds.load(std::memory_order_relaxed);
    result.trackingEnabled = enabled.load(std::memory_order_acquire);
    result.cameraActive = cameraActive.load(std::memory_order_acquire);
    return result;
}
} // namespace hlv
