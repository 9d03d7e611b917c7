#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/tracking/HeadPose.h"

namespace hlv::tracking
{
// The layout as seen from the listener's head: positions relative to the pose and
// rotated into its frame, angles and distances recomputed; other fields untouched.
SpeakerLayout makeHeadRelativeLayout(const SpeakerLayout& layout, const ListenerPose& pose);

// qz(-yaw) (x) qx(pitch) (x) qy(roll), normalised: a positive yaw turns the
// head to the right, a positive pitch raises the nose.
UnitQuaternion headOrientation(float yaw, float pitch, float roll);

// The listener for a head pose: the base position moved by the head offset and
// kept inside the room (x within +-width/2, y within +-length/2, z within
// 0..height; sizes already clamped to 2..20 m), turned by the head's angles,
// with the pose's time stamp, confidence and tracking flag.
ListenerPose listenerPoseForHead(const HeadPoseAngles& head, const Vec3& basePosition, float roomWidth,
                                 float roomLength, float roomHeight);
} // namespace hlv::tracking
