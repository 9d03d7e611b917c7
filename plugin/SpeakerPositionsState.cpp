/*
 * Turns a loudspeaker layout into a ValueTree and applies such a tree to an existing layout. The
 * tree leaves out distance, angles and axis, because a restore computes them from the position
 * after it has been pulled into the room. A restore neither adds nor removes loudspeakers, so the
 * layout must have its final size beforehand, and a loudspeaker without a matching child stays as
 * it is.
 */
#include "plugin/SpeakerPositionsState.h"
#include "engine/binaural/RoutingMatrix.h"
#include "plugin/SpeakerLayoutFitting.h"
#include "plugin/StateValues.h"

#include <cmath>

namespace hlv::state
{
namespace
{
    const juce::Identifier positionsType { "SPEAKER_POSITIONS" }, speakerType { "SPEAKER" }, idName { "id" },
        xName { "x" }, yName { "y" }, zName { "z" }, gainName { "gain" }, calibrationName { "calibrationDistance" },
        alignmentName { "alignmentDelay" }, inputName { "inputChannel" };

    float roomSide(float value, float fallback)
    {
        // The finite test comes first because a clamp cannot be relied on to catch NaN: 35 gives
        // 20, 1.2 gives 2, NaN gives the fallback.
        return std::isfinite(value) ? juce::jlimit(2.0f, 20.0f, value) : fallback;
    }
} // namespace

RoomExtent makeRoomExtent(float width, float length, float height)
{
    const RoomExtent fallback;
    return { roomSide(width, fallback.width), roomSide(length, fallback.length), roomSide(height, fallback.height) };
}

juce::ValueTree speakerPositionsToTree(const SpeakerLayout& layout)
{
    juce::ValueTree tree(positionsType);
    for (const auto& speaker : layout.speakers)
    {
        juce::ValueTree child(speakerType);
        // A restore takes this number as an index into layout.speakers.
        child.setProperty(idName, (int) speaker.id, nullptr);
        child.setProperty(xName, speaker.position.x, nullptr);
        child.setProperty(yName, speaker.position.y, nullptr);
        child.setProperty(zName, speaker.position.z, nullptr);
        child.setProperty(gainName, speaker.gain, nullptr);
        child.setProperty(calibrationName, speaker.calibrationDistance, nullptr);
        child.setProperty(alignmentName, speaker.alignmentDelay, nullptr);
        child.setProperty(inputName, (int) speaker.inputChannel, nullptr);
        tree.appendChild(child, nullptr);
    }
    return tree;
}

Vec3 pullIntoRoom(const Vec3& position, const Vec3& listener, const RoomExtent& room)
{
    return host::pullBackIntoRoom(roomDescriptionFromSize(room.width, room.length, room.height), listener, position);
}

void restoreSpeakerPositions(SpeakerLayout& layout, const juce::ValueTree& positions, const Vec3& listener,
                             const RoomExtent& room)
{
    const int count = (int) layout.speakers.size();
    for (const auto& child : positions)
    {
        // A child without an id reads as -1 and is skipped. With duplicate ids the later child is
        // applied over the earlier one.
        const int id = readInteger(child, idName, -1);
        if (id < 0 || id >= count)
            continue;
        auto& speaker = layout.speakers[(size_t) id];

        // A limit of +-1e6 m keeps the arithmetic of the pull-back finite.
        constexpr double far = 1.0e6;
        const Vec3 stored { (float) readNumber(child, xName, speaker.position.x, -far, far),
                            (float) readNumber(child, yName, speaker.position.y, -far, far),
                            (float) readNumber(child, zName, speaker.position.z, -far, far) };
        speaker.position = pullIntoRoom(stored, listener, room);
        // A missing gain or alignment delay goes to its neutral value, 1 or 0, while a missing
        // coordinate, calibration distance or input channel keeps the layout's own.
        speaker.gain = (float) readNumber(child, gainName, 1.0, 0.0, 8.0);
        speaker.calibrationDistance = (float) readNumber(child, calibrationName, speaker.calibrationDistance, 0.1, 20.0);
        speaker.alignmentDelay = (float) readNumber(child, alignmentName, 0.0, 0.0, RoutingMatrix::maxSpeakerDelaySeconds);
        speaker.inputChannel = readInteger(child, inputName, speaker.inputChannel, 0, RoutingMatrix::maxChannels - 1);

        const Vec3 d { speaker.position.x - listener.x, speaker.position.y - listener.y, speaker.position.z - listener.z };
        const float separation = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // The floor of 5 cm keeps the division for the elevation away from zero when a loudspeaker
        // sits on the listener.
        speaker.distance = std::max(separation, 0.05f);
        // Zero lies along +y and positive angles turn towards +x: an offset of 1 m in both gives
        // about 0.785 rad.
        speaker.azimuth = std::atan2(d.x, d.y);
        speaker.elevation = std::asin(juce::jlimit(-1.0f, 1.0f, d.z / speaker.distance));
        speaker.axis = axisTowards(speaker.position, listener);
    }
}
} // namespace hlv::state
