#pragma once

#include "engine/tracking/HeadPose.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace hlv
{
// What the editor shows of the head-pose thread.
struct HeadPoseStatistics
{
    float updateRateHz = 0.0f;
    float applyMilliseconds = 0.0f;
    float poseAgeMilliseconds = 0.0f;
    HeadPoseAngles lastAppliedPose;
};

// The thread "HLV HRTF head-pose updates": decides when a head pose from the
// mailbox is worth rebuilding the renderers for and hands it to applyPose.
// At most one application starts every 16 ms; poses that moved less than
// 0.15 degree and 1.5 mm are skipped; a forced update, a flag change or a
// refused application always gets through (the last one retried).
class HrtfPoseUpdateController : private juce::Thread
{
public:
    using PoseCallback = std::function<bool(const HeadPoseAngles&)>;

    static constexpr float angleThresholdRadians = 0.002618f;
    static constexpr float offsetThresholdMetres = 0.0015f;
    static constexpr double minimumIntervalMilliseconds = 16.0;

    HrtfPoseUpdateController(PoseMailbox& mailboxToRead, PoseCallback callback);
    ~HrtfPoseUpdateController() override;

    // Starts the thread at low priority unless it runs.
    void start();
    // Asks the thread to exit, wakes it and waits up to 5 s.
    void stop();

    // Applies the current pose at the next wake whatever its movement. Safe
    // on the audio thread: an atomic increment and an event signal.
    void forceUpdate() noexcept;

    // A copy taken while statsSequence was even and unchanged.
    HeadPoseStatistics getStatistics() const noexcept;
    // The same with at most `attempts` tries; false (out untouched) when the
    // writer stayed inside or kept changing the statistics meanwhile.
    bool tryGetStatistics(HeadPoseStatistics& out, int attempts) const noexcept;

    // No application runs and every forced update and published pose has been
    // taken: without a new one the thread builds nothing more.
    bool isIdle() const noexcept;
    // When the application in progress, or the last one, began (juce's
    // hi-res millisecond counter): successive attempts begin at least 16 ms
    // apart by this stamp.
    double lastAttemptStartMilliseconds() const noexcept { return attemptStart.load(std::memory_order_acquire); }

private:
    struct LoopState
    {
        bool anyTaken = false;
        uint64_t takenSequence = 0;
        uint64_t takenForced = 0;
        bool applied = false;
        HeadPoseAngles last;
        double lastAttemptStart = 0.0;
        double lastSuccessEnd = 0.0;
    };

    void run() override;
    void considerNewestPose(LoopState& state);
    void recordSuccess(const HeadPoseAngles& pose, double t0, double t1, double& previousEnd) noexcept;

    PoseMailbox* mailbox;
    PoseCallback applyPose;

public:
    std::atomic<uint64_t> forcedUpdateCount { 0 };

private:
    std::atomic<float> updateRateHz { 0.0f };
    std::atomic<float> applyMilliseconds { 0.0f };
    std::atomic<float> poseAgeMilliseconds { 0.0f };
    tracking::AtomicPoseFields lastAppliedPose;
    std::atomic<uint64_t> statsSequence { 0 };

    // The loop's progress as other threads see it, for isIdle().
    std::atomic<bool> passRunning { false };
    std::atomic<bool> anyTakenSeen { false };
    std::atomic<uint64_t> takenSequenceSeen { 0 };
    std::atomic<uint64_t> takenForcedSeen { 0 };
    std::atomic<double> attemptStart { 0.0 };

    JUCE_DECLARE_NON_COPYABLE(HrtfPoseUpdateController)
};
} // namespace hlv
