#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cmath>
#include <cstdint>

namespace hlv
{
// A head pose as the camera bridge reports it: angles in rad, the time stamp
// in seconds on the high-resolution millisecond counter's clock, the offset
// from the base listener position in m (right, front, up).
struct HeadPoseAngles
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
};

namespace tracking
{
    // Seconds on the clock of the high-resolution millisecond counter.
    inline double highResolutionSeconds() noexcept { return juce::Time::getMillisecondCounterHiRes() * 0.001; }

    // All zero, stamped now.
    inline HeadPoseAngles neutralPose() noexcept
    {
        HeadPoseAngles pose;
        pose.timestampSeconds = highResolutionSeconds();
        return pose;
    }

    // A NaN angle or offset would turn every renderer gain into NaN.
    inline bool isFinitePose(const HeadPoseAngles& pose) noexcept
    {
        return std::isfinite(pose.yaw) && std::isfinite(pose.pitch) && std::isfinite(pose.roll)
               && std::isfinite(pose.x) && std::isfinite(pose.y) && std::isfinite(pose.z);
    }

    // The fields of a pose as relaxed atomics, for records read under a
    // sequence counter by other threads.
    struct AtomicPoseFields
    {
        std::atomic<float> yaw { 0.0f }, pitch { 0.0f }, roll { 0.0f };
        std::atomic<float> x { 0.0f }, y { 0.0f }, z { 0.0f };
        std::atomic<double> timestampSeconds { 0.0 };
        std::atomic<float> confidence { 0.0f };
        std::atomic<bool> tracking { false }, statusFlag { false };

        void store(const HeadPoseAngles& pose) noexcept;
        HeadPoseAngles load() const noexcept;
    };

    // Writer side of a sequence-counted record: odd while writing.
    void storeSequenced(std::atomic<uint64_t>& sequence, AtomicPoseFields& fields, const HeadPoseAngles& pose) noexcept;
    // Spins while the writer is busy and until a copy is consistent; the
    // counter value of that copy goes to sequenceSeen.
    HeadPoseAngles loadSequenced(const std::atomic<uint64_t>& sequence, const AtomicPoseFields& fields,
                                 uint64_t* sequenceSeen = nullptr) noexcept;

    // Reader side with a bound: calls copy() while the counter is even and
    // keeps its result once the counter is unchanged across it. False after
    // `attempts` tries without a consistent copy (a writer stopped or busy
    // inside its update), so a caller such as the window never stalls.
    template <typename Copy>
    bool tryReadSequenced(const std::atomic<uint64_t>& sequence, int attempts, Copy&& copy) noexcept
    {
        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            const uint64_t before = sequence.load(std::memory_order_acquire);
            if ((before & 1u) != 0)
                continue;
            copy();
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before)
                return true;
        }
        return false;
    }
} // namespace tracking

// The newest head pose from the camera bridge. One writer at a time; the
// head-pose thread sleeps on newPose.
struct PoseMailbox
{
    tracking::AtomicPoseFields pose;
    std::atomic<uint64_t> sequence { 0 };
    juce::WaitableEvent newPose;

    // Publishes and wakes the head-pose thread.
    void publish(const HeadPoseAngles& angles) noexcept;
    HeadPoseAngles read() const noexcept { return tracking::loadSequenced(sequence, pose); }
};
} // namespace hlv
