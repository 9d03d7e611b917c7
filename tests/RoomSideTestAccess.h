/*
 * Forwards to private state of the processor. What comes back by reference is the processor's live
 * member, so a store made through it takes effect in the processor itself. The two waits near the
 * end poll that state from the calling thread up to a deadline, so a stuck thread makes a test
 * fail instead of blocking it.
 */
#pragma once

#include "plugin/PluginProcessor.h"
#include "tests/support/HangBound.h"

// The room side's private members, for the tests.
class RoomSideTestAccess
{
public:
    // Keeps only a reference, so the processor must outlive this object.
    explicit RoomSideTestAccess(HalvoraAudioProcessor& p) : processor(p) {}

    std::atomic<bool>& calibrationRequested() { return processor.calibrationRequested; }
    std::atomic<uint64_t>& roomModelGeneration() { return processor.roomModelGeneration; }
    std::atomic<int>& appliedRoomPresetIndex() { return processor.appliedRoomPresetIndex; }
    std::atomic<int64_t>& appliedMaterialSignature() { return processor.appliedMaterialSignature; }
    std::atomic<int64_t>& appliedRoomSizeSignature() { return processor.appliedRoomSizeSignature; }
    bool speakerLayoutFollowsPreset() const { return processor.speakerLayoutFollowsPreset; }
    int64_t roomSizeSignature() const { return processor.currentRoomSizeSignature(); }
    int64_t materialSignature() const { return processor.currentMaterialSignature(); }
    // The counters come back as values loaded with acquire, so a test sees a snapshot and cannot
    // change the count.
    uint64_t passes() const { return processor.roomModelPassCount.load(std::memory_order_acquire); }
    uint64_t waits() const { return processor.roomModelWaitCount.load(std::memory_order_acquire); }
    uint64_t schedulings() const { return processor.calibrationSchedulingCount.load(std::memory_order_acquire); }
    std::function<void()>& duringRoomModelPass() { return processor.duringRoomModelPass; }
    void wakeRoomModelThread() { processor.wakeRoomModelThread(); }
    hlv::RoomCalibration& calibration() { return processor.roomCalibration; }
    hlv::EarlyReflectionRenderer& earlyReflections() { return processor.earlyReflectionRenderer; }
    hlv::LateReverbRenderer& lateReverb() { return processor.lateReverbRenderer; }
    hlv::UnifiedRoomController& roomController() { return processor.unifiedRoomController; }
    hlv::ModalResonatorBank& modalBank() { return processor.modalResonatorBank; }
    hlv::DistanceDrrProcessor& distanceStage() { return processor.distanceDrrProcessor; }
    hlv::BinauralRenderer& directRenderer() { return processor.directRenderer; }
    bool distanceStageActive() const { return processor.distanceStageActive; }
    std::function<void()>& afterBlockParametersRead() { return processor.afterBlockParametersRead; }
    juce::CriticalSection& rendererLock() { return processor.rendererLock; }
    hlv::SpeakerLayout hrtfLayout()
    {
        // The layout is returned by value, so the copy is made while the lock is still held; the
        // caller needs no lock to use it.
        const juce::ScopedLock lock(processor.hrtfLock);
        return processor.hrtfLayout;
    }

    // The room-model thread has gone round its loop at least `loops` more
    // times (every round ends in a wait), woken each time; false on a hang.
    bool waitForLoops(int loops)
    {
        // Counted from the present value, so earlier rounds do not help: with 10 waits so far and
        // 2 loops asked for, the target is 12.
        const auto target = waits() + (uint64_t) loops;
        const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
        while (waits() < target && juce::Time::getMillisecondCounter() < deadline)
        {
            // Repeated on every pass, because several rounds may be needed and each of them ends
            // in another wait.
            wakeRoomModelThread();
            juce::Thread::sleep(1);
        }
        return waits() >= target;
    }

    // No calibration asked for or running (it may have failed); false on a hang.
    bool waitForCalibrationToSettle()
    {
        // Both parts must hold: a pending request has not been dealt with yet, and a status
        // beginning with "Calibrating" means work is still going on.
        auto settled = [this] {
            return ! processor.calibrationRequested.load() && ! processor.roomCalibration.getStatus().startsWith("Calibrating");
        };
        const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
        while (! settled() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep(5);
        return settled();
    }

private:
    HalvoraAudioProcessor& processor;
};
