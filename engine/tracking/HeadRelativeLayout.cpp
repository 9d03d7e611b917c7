/*
 * Turns a head pose into a listener in the room and a speaker layout into what that listener
 * perceives. listenerPoseForHead() builds the position and orientation from the reported offset
 * and angles; makeHeadRelativeLayout() then applies the inverse of such a pose to each speaker.
 * Axes are x right, y front and z up throughout.
 */
#include "engine/tracking/HeadRelativeLayout.h"

#include <algorithm>
#include <cmath>

namespace hlv::tracking
{
SpeakerLayout makeHeadRelativeLayout(const SpeakerLayout& layout, const ListenerPose& pose)
{
    SpeakerLayout result(layout);
    const UnitQuaternion orientation = normalisedOrientation(pose);

    for (VirtualSpeaker& speaker : result.speakers)
    {
        const Vec3 offset { speaker.position.x - pose.position.x,
                            speaker.position.y - pose.position.y,
                            speaker.position.z - pose.position.z };
        const Vec3 local = inverseRotate(orientation, offset);
        speaker.position = local;
        // The axis is a direction, so it is rotated but not shifted by the listener's position.
        speaker.axis = inverseRotate(orientation, speaker.axis);
        // With x as the first argument, 0 is straight ahead and positive angles lie to the right:
        // x = 1, y = 1 gives pi/4.
        speaker.azimuth = std::atan2(local.x, local.y);
        speaker.elevation = std::atan2(local.z, std::hypot(local.x, local.y));
        speaker.distance = std::sqrt(local.x * local.x + local.y * local.y + local.z * local.z);
    }
    return result;
}
} // namespace hlv::tracking

namespace hlv::tracking
{
namespace
{
    struct Quaternion
    {
        float w, x, y, z;
    };

    // The Hamilton product, which depends on order: as a rotation, b acts first and then a.
    Quaternion multiply(const Quaternion& a, const Quaternion& b)
    {
        return { a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                 a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w };
    }
} // namespace

UnitQuaternion headOrientation(float yaw, float pitch, float roll)
{
    // Quaternions take half angles. Yaw is negated because a positive turn about the upward axis
    // goes left: a yaw of pi/2 gives w about 0.707 and z about -0.707.
    const Quaternion qz { std::cos(-yaw * 0.5f), 0.0f, 0.0f, std::sin(-yaw * 0.5f) };
    const Quaternion qx { std::cos(pitch * 0.5f), std::sin(pitch * 0.5f), 0.0f, 0.0f };
    const Quaternion qy { std::cos(roll * 0.5f), 0.0f, std::sin(roll * 0.5f), 0.0f };
    const Quaternion q = multiply(multiply(qz, qx), qy);
    return makeUnitQuaternion(q.w, q.x, q.y, q.z);
}

ListenerPose listenerPoseForHead(const HeadPoseAngles& head, const Vec3& basePosition, float roomWidth,
                                 float roomLength, float roomHeight)
{
    ListenerPose pose;
    // In a room 4 m wide, base 1.5 plus offset 1.0 gives 2.5, held at 2.0. Height is measured from
    // the floor, so its lower limit is 0. A NaN offset would pass through std::clamp unchanged.
    pose.position = { std::clamp(basePosition.x + head.x, -0.5f * roomWidth, 0.5f * roomWidth),
                      std::clamp(basePosition.y + head.y, -0.5f * roomLength, 0.5f * roomLength),
                      std::clamp(basePosition.z + head.z, 0.0f, roomHeight) };
    const UnitQuaternion q = headOrientation(head.yaw, head.pitch, head.roll);
    pose.w = q.w;
    pose.x = q.x;
    pose.y = q.y;
    pose.z = q.z;
    pose.timestampSeconds = head.timestampSeconds;
    pose.confidence = head.confidence;
    pose.tracking = head.tracking;
    return pose;
}
} // namespace hlv::tracking
