/*
 * Passes head poses between threads without a lock. A writer makes the sequence counter odd,
 * stores the fields one by one and makes it even again; a reader copies the fields and keeps the
 * copy only if the counter was even and did not move. PoseMailbox::publish() adds a wake-up to
 * that write.
 */
#include "engine/tracking/HeadPose.h"

namespace hlv::tracking
{
// Each field is atomic by itself but the set is not; the counter handling in storeSequenced() is
// what makes the ten belong together.
void AtomicPoseFields::store(const HeadPoseAngles& pose) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    yaw.store(pose.yaw, relaxed);
    pitch.store(pose.pitch, relaxed);
    roll.store(pose.roll, relaxed);
    x.store(pose.x, relaxed);
    y.store(pose.y, relaxed);
    z.store(pose.z, relaxed);
    timestampSeconds.store(pose.timestampSeconds, relaxed);
    confidence.store(pose.confidence, relaxed);
    tracking.store(pose.tracking, relaxed);
    statusFlag.store(pose.statusFlag, relaxed);
}

HeadPoseAngles AtomicPoseFields::load() const noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    HeadPoseAngles pose;
    pose.yaw = yaw.load(relaxed);
    pose.pitch = pitch.load(relaxed);
    pose.roll = roll.load(relaxed);
    pose.x = x.load(relaxed);
    pose.y = y.load(relaxed);
    pose.z = z.load(relaxed);
    pose.timestampSeconds = timestampSeconds.load(relaxed);
    pose.confidence = confidence.load(relaxed);
    pose.tracking = tracking.load(relaxed);
    pose.statusFlag = statusFlag.load(relaxed);
    return pose;
}

void storeSequenced(std::atomic<uint64_t>& sequence, AtomicPoseFields& fields, const HeadPoseAngles& pose) noexcept
{
    // A plain load and store suffice with one writer at a time. Two at once could both go from 4
    // to 5 and mix their fields under a valid count.
    const uint64_t c = sequence.load(std::memory_order_relaxed);
    sequence.store(c + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    fields.store(pose);
    sequence.store(c + 2, std::memory_order_release);
}

HeadPoseAngles loadSequenced(const std::atomic<uint64_t>& sequence, const AtomicPoseFields& fields,
                             uint64_t* sequenceSeen) noexcept
{
    for (;;)
    {
        const uint64_t before = sequence.load(std::memory_order_acquire);
        // Retries at once without yielding, so a writer stopped while the count is odd would hold
        // the caller here.
        if ((before & 1u) != 0)
            continue;
        const HeadPoseAngles pose = fields.load();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before)
        {
            if (sequenceSeen != nullptr)
                *sequenceSeen = before;
            return pose;
        }
    }
}
} // namespace hlv::tracking

namespace hlv
{
void PoseMailbox::publish(const HeadPoseAngles& angles) noexcept
{
    tracking::storeSequenced(sequence, pose, angles);
    // Signalled after the store, so the woken thread finds the new pose.
    newPose.signal();
}
} // namespace hlv
