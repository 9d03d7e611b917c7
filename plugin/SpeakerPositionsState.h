#pragma once

#include "engine/binaural/SceneModel.h"

#include <juce_data_structures/juce_data_structures.h>

namespace hlv::state
{
struct RoomExtent
{
    float width = 5.3f;
    float length = 7.5f;
    float height = 3.5f;
};

// Room size from the raw parameter values: each clamped to 2..20 m, a value
// that is not finite replaced by the fallback of RoomExtent.
RoomExtent makeRoomExtent(float width, float length, float height);

// "SPEAKER_POSITIONS" with one "SPEAKER" per loudspeaker, in layout order.
juce::ValueTree speakerPositionsToTree(const SpeakerLayout& layout);

// Pulls a position outside the room back along the line from the listener to
// the room's boundary, then clamps it into the room. The room spans
// x -w/2..w/2, y -l/2..l/2, z 0..h.
Vec3 pullIntoRoom(const Vec3& position, const Vec3& listener, const RoomExtent& room);

// Applies every child whose "id" indexes a loudspeaker of the layout: position
// (pulled into the room), gain, calibration distance, alignment delay and input
// channel, clamped; distance, angles and axis follow from the position.
void restoreSpeakerPositions(SpeakerLayout& layout, const juce::ValueTree& positions, const Vec3& listener,
                             const RoomExtent& room);
} // namespace hlv::state
