#pragma once

#include "engine/binaural/SceneModel.h"

namespace hlv::tracking
{
// The layout as seen from the listener's head: positions relative to the pose and
// rotated into its frame, angles and distances recomputed; other fields untouched.
SpeakerLayout makeHeadRelativeLayout(const SpeakerLayout& layout, const ListenerPose& pose);
} // namespace hlv::tracking
