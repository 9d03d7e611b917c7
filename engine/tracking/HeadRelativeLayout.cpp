#include "engine/tracking/HeadRelativeLayout.h"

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
        speaker.axis = inverseRotate(orientation, speaker.axis);
        speaker.azimuth = std::atan2(local.x, local.y);
        speaker.elevation = std::atan2(local.z, std::hypot(local.x, local.y));
        speaker.distance = std::sqrt(local.x * local.x + local.y * local.y + local.z * local.z);
    }
    return result;
}
} // namespace hlv::tracking
