#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/RoomModel.h"

namespace hlv::host
{
// Where the listener sits in a room: centred across, at 0.62 of the length
// from the front in a room longer than wide (centred otherwise), ears at
// 1.2 m or the ceiling if lower.
Vec3 listenerPositionForRoom(const RoomDescription& room) noexcept;

// A candidate point inside the room (bounds included) as it is; otherwise
// pulled back along the ray from `origin` to the first boundary it crosses,
// then clamped into the room.
Vec3 pullBackIntoRoom(const RoomDescription& room, const Vec3& origin, const Vec3& candidate) noexcept;

// Distance, angles, axis, level and calibration distance of a loudspeaker
// as seen from the listener.
void refreshSpeakerGeometry(VirtualSpeaker& speaker, const Vec3& listener) noexcept;

// Scales the whole layout about the listener by one common factor so that
// the loudspeaker nearest to a wall along its ray touches it. Only positions
// change; a layout that cannot be scaled stays as it is.
void expandLayoutToRoom(SpeakerLayout& layout, const RoomDescription& room, const Vec3& listener);

// Every loudspeaker pulled back into the room towards the listener, then its
// geometry refreshed. Alignment delays stay.
void constrainLayoutToRoom(SpeakerLayout& layout, const RoomDescription& room, const Vec3& listener);

// A layout preset as choosing it gives it: placed about the listener,
// expanded to the room, then constrained into it.
SpeakerLayout presetLayoutInRoom(int preset, const RoomDescription& room, const ListenerPose& pose);

// The listener moved: every loudspeaker keeps its offset from the listener,
// pulled back towards the new listener onto the boundary where it would leave
// the room. Geometry is not refreshed.
void moveLayoutWithListener(SpeakerLayout& layout, const RoomDescription& room, const Vec3& oldListener,
                            const Vec3& newListener);

// The layout once the room has changed size and the listener sits at `pose`:
// a layout that follows its preset is placed afresh and expanded to the room,
// one moved by hand moves with the listener from `oldListener`. Alignment
// delays are cleared and the geometry refreshed.
void fitLayoutToResizedRoom(SpeakerLayout& layout, int preset, bool followsPreset, const RoomDescription& room,
                            const Vec3& oldListener, const ListenerPose& pose);
} // namespace hlv::host
