/*
 * A loop on its own thread compares two counters, the mailbox sequence and forcedUpdateCount, with
 * the values it last took, and calls applyPose when the difference is worth a rebuild. A pass that
 * is too early or refused leaves them untaken, which makes the loop poll again instead of
 * sleeping. LoopState belongs to the thread alone; other threads see its progress and the
 * statistics through atomics.
 */
#include "engine/tracking/HrtfPoseUpdateController.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    double nowMilliseconds() noexcept { return juce::Time::getMillisecondCounterHiRes(); }

    // The remainder takes the short way round the circle: 3.1 and -3.1 differ by 6.2, which
    // becomes about 0.083 rad.
    float angleChange(float a, float b) noexcept
    {
        return (float) std::abs(std::remainder((double) a - (double) b, 2.0 * juce::MathConstants<double>::pi));
    }

    bool movedEnough(const HeadPoseAngles& pose, const HeadPoseAngles& last) noexcept
    {
        if (pose.tracking != last.tracking || pose.statusFlag != last.statusFlag)
            return true;
        const float angle = std::max({ angleChange(pose.yaw, last.yaw), angleChange(pose.pitch, last.pitch),
                                       angleChange(pose.roll, last.roll) });
        // The largest single axis counts, not the distance: 1 mm on each of x, y and z stays below
        // the threshold.
        const float offset = std::max({ std::abs(pose.x - last.x), std::abs(pose.y - last.y), std::abs(pose.z - last.z) });
        return ! (angle < HrtfPoseUpdateController::angleThresholdRadians
                  && offset < HrtfPoseUpdateController::offsetThresholdMetres);
    }
} // namespace

HrtfPoseUpdateController::HrtfPoseUpdateController(PoseMailbox& mailboxToRead, PoseCallback callback)
    : juce::Thread("HLV HRTF head-pose updates"), mailbox(&mailboxToRead), applyPose(std::move(callback))
{
}

HrtfPoseUpdateController::~HrtfPoseUpdateController()
{
    stop();
}

void HrtfPoseUpdateController::start()
{
    if (! isThreadRunning())
        startThread(juce::Thread::Priority::low);
}

void HrtfPoseUpdateController::stop()
{
    // The loop sleeps on the mailbox's event, so the exit flag is set first and that event then
    // wakes it; otherwise it could sleep on for up to a second. The negative timeout waits without
    // limit, so a running applyPose is allowed to finish.
    signalThreadShouldExit();
    mailbox->newPose.signal();
    stopThread(-1);
}

void HrtfPoseUpdateController::forceUpdate() noexcept
{
    // Counted before the signal, so the woken thread finds the new count.
    forcedUpdateCount.fetch_add(1, std::memory_order_release);
    mailbox->newPose.signal();
}

HeadPoseStatistics HrtfPoseUpdateController::getStatistics() const noexcept
{
    HeadPoseStatistics result;
    while (! tryGetStatistics(result, 1))
    {
    }
    return result;
}

bool HrtfPoseUpdateController::tryGetStatistics(HeadPoseStatistics& out, int attempts) const noexcept
{
    HeadPoseStatistics result;
    const bool consistent = tracking::tryReadSequenced(statsSequence, attempts, [this, &result] {
        result.updateRateHz = updateRateHz.load(std::memory_order_relaxed);
        result.applyMilliseconds = applyMilliseconds.load(std::memory_order_relaxed);
        result.poseAgeMilliseconds = poseAgeMilliseconds.load(std::memory_order_relaxed);
        result.lastAppliedPose = lastAppliedPose.load();
    });
    if (consistent)
        out = result;
    return consistent;
}

void HrtfPoseUpdateController::recordSuccess(const HeadPoseAngles& pose, double t0, double t1,
                                             double& previousEnd) noexcept
{
    tracking::storeSequenced(statsSequence, lastAppliedPose, pose);

    const float duration = (float) (t1 - t0);
    const float oldDuration = applyMilliseconds.load(std::memory_order_relaxed);
    // Zero means no value yet, so the first duration is taken whole; later ones weigh a tenth: 10
    // ms followed by 20 ms gives 11 ms.
    applyMilliseconds.store(oldDuration == 0.0f ? duration : 0.9f * oldDuration + 0.1f * duration,
                            std::memory_order_relaxed);

    poseAgeMilliseconds.store((float) std::max(0.0, t1 - 1000.0 * pose.timestampSeconds), std::memory_order_relaxed);

    // The first success has no predecessor to measure from. Ends 20 ms apart give 50 Hz.
    if (previousEnd > 0.0 && t1 > previousEnd)
    {
        const float rate = (float) (1000.0 / (t1 - previousEnd));
        const float oldRate = updateRateHz.load(std::memory_order_relaxed);
        updateRateHz.store(oldRate == 0.0f ? rate : 0.9f * oldRate + 0.1f * rate, std::memory_order_relaxed);
    }
    previousEnd = t1;
}

bool HrtfPoseUpdateController::isIdle() const noexcept
{
    if (passRunning.load(std::memory_order_acquire))
        return false;
    return anyTakenSeen.load(std::memory_order_acquire)
           && takenSequenceSeen.load(std::memory_order_acquire) == mailbox->sequence.load(std::memory_order_acquire)
           && takenForcedSeen.load(std::memory_order_acquire) == forcedUpdateCount.load(std::memory_order_acquire);
}

void HrtfPoseUpdateController::run()
{
    LoopState state;
    while (! threadShouldExit())
    {
        passRunning.store(true, std::memory_order_seq_cst);
        considerNewestPose(state);
        anyTakenSeen.store(state.anyTaken, std::memory_order_release);
        takenSequenceSeen.store(state.takenSequence, std::memory_order_release);
        takenForcedSeen.store(state.takenForced, std::memory_order_release);
        // Cleared last, so a thread that sees this pass finished also sees what it took.
        passRunning.store(false, std::memory_order_release);
        if (threadShouldExit())
            return;
        if (state.anyTaken && mailbox->sequence.load(std::memory_order_acquire) == state.takenSequence
            && forcedUpdateCount.load(std::memory_order_acquire) == state.takenForced)
            mailbox->newPose.wait(1000);
        else
            mailbox->newPose.wait((int) std::clamp(state.lastAttemptStart + minimumIntervalMilliseconds - nowMilliseconds(),
                                                   1.0, 5.0));
    }
}

void HrtfPoseUpdateController::considerNewestPose(LoopState& state)
{
    const double passStart = nowMilliseconds();
    // Both counters are read before the pose, so one that arrives in between still differs from
    // the taken value and gets another pass.
    const uint64_t sequence = mailbox->sequence.load(std::memory_order_acquire);
    const uint64_t forced = forcedUpdateCount.load(std::memory_order_acquire);
    if (state.anyTaken && sequence == state.takenSequence && forced == state.takenForced)
        return;

    HeadPoseAngles pose = mailbox->read();
    const bool forcedAgain = ! state.anyTaken || forced != state.takenForced;

    if (! tracking::isFinitePose(pose))
    {
        // Never handed on; a forced update still rebuilds, with the pose in use.
        if (! forcedAgain)
        {
            state.takenSequence = sequence;
            return;
        }
        pose = state.applied ? state.last : tracking::neutralPose();
    }

    if (state.applied && ! forcedAgain && ! movedEnough(pose, state.last))
    {
        // state.last stays as it was, so slow drift adds up: steps of 1 mm are skipped once and
        // applied at 2 mm.
        state.takenSequence = sequence;
        return;
    }

    // Nothing is marked as taken here, so a later pass reads the mailbox afresh.
    if (passStart - state.lastAttemptStart < minimumIntervalMilliseconds)
        return;

    attemptStart.store(passStart, std::memory_order_release);
    const double t0 = nowMilliseconds();
    if (! applyPose(pose))
    {
        // After a refusal the interval runs from its end; after a success, from the start of the
        // pass, so a 10 ms rebuild leaves 6 ms to wait.
        state.lastAttemptStart = nowMilliseconds();
        return;
    }
    recordSuccess(pose, t0, nowMilliseconds(), state.lastSuccessEnd);
    state.last = pose;
    state.applied = true;
    state.anyTaken = true;
    state.takenSequence = sequence;
    state.takenForced = forced;
    state.lastAttemptStart = passStart;
}
} // namespace hlv
