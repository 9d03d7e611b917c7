/*
 * Fits loudspeaker layouts into a box-shaped room around a listener. Points are moved along rays
 * from the listener, so a loudspeaker keeps its direction while its distance changes, apart from a
 * final clamp to the walls. Preset layouts are scaled as a whole and hand-placed ones are shifted
 * with the listener. Distances, angles and gains derive from the position, so they must be
 * refreshed after the last move.
 */
#include "plugin/SpeakerLayoutFitting.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hlv::host
{
namespace
{
    float component(const Vec3& v, int axis) noexcept { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

    float& component(Vec3& v, int axis) noexcept { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

    Vec3 offset(const Vec3& to, const Vec3& from) noexcept { return { to.x - from.x, to.y - from.y, to.z - from.z }; }

    Vec3 along(const Vec3& origin, const Vec3& d, float t) noexcept
    {
        return { origin.x + d.x * t, origin.y + d.y * t, origin.z + d.z * t };
    }

    // The floor is z = 0 whatever the room record says.
    float lowerBound(const RoomDescription& room, int axis) noexcept { return axis == 2 ? 0.0f : component(room.minimum, axis); }

    // The room must have its maximum at or above the lower bound on each axis, including a ceiling
    // not below 0, because std::clamp requires ordered limits.
    Vec3 clampIntoRoom(Vec3 p, const RoomDescription& room) noexcept
    {
        for (int axis = 0; axis < 3; ++axis)
            component(p, axis) = std::clamp(component(p, axis), lowerBound(room, axis), component(room.maximum, axis));
        return p;
    }

    bool inside(const Vec3& p, const RoomDescription& room) noexcept
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            const float v = component(p, axis);
            // The negated test makes a NaN coordinate count as outside.
            if (! (v >= lowerBound(room, axis) && v <= component(room.maximum, axis)))
                return false;
        }
        return true;
    }

    // The ray parameter at which origin + d·t first meets a boundary, or
    // `none` when no axis gives one.
    float boundaryParameter(const RoomDescription& room, const Vec3& origin, const Vec3& d, float none) noexcept
    {
        float t = none;
        for (int axis = 0; axis < 3; ++axis)
        {
            const float step = component(d, axis);
            // A ray almost parallel to this pair of walls is skipped, which avoids dividing by a
            // step near zero.
            if (std::abs(step) <= 1.0e-7f)
                continue;
            const float bound = step > 0.0f ? component(room.maximum, axis) : lowerBound(room, axis);
            // From x = 1 with a step of 4 and a wall at 3 this gives 0.5. A negative value means
            // the origin is already beyond that wall, and the axis is ignored.
            const float tAxis = (bound - component(origin, axis)) / step;
            if (tAxis >= 0.0f)
                t = std::min(tAxis, t);
        }
        return t;
    }
} // namespace

Vec3 listenerPositionForRoom(const RoomDescription& room) noexcept
{
    const float width = room.maximum.x - room.minimum.x;
    const float length = room.maximum.y - room.minimum.y;
    const float height = room.maximum.z - room.minimum.z;
    // A room of 4 by 6 starting at 0 puts the listener at x = 2, y = 3.72; one of 6 by 4 puts it
    // at 3, 2.
    return { (room.minimum.x + room.maximum.x) / 2.0f,
             width < length ? room.minimum.y + 0.62f * length : (room.minimum.y + room.maximum.y) / 2.0f,
             std::min(height, 1.2f) };
}

Vec3 pullBackIntoRoom(const RoomDescription& room, const Vec3& origin, const Vec3& candidate) noexcept
{
    if (inside(candidate, room))
        return candidate;
    const Vec3 d = offset(candidate, origin);
    // The fallback of 1 caps the ray at the candidate itself. From x = 1 to a candidate at x = 5
    // with a wall at 3, all three offsets are halved. The clamp takes care of rounding and of an
    // origin outside the room.
    return clampIntoRoom(along(origin, d, boundaryParameter(room, origin, d, 1.0f)), room);
}

void refreshSpeakerGeometry(VirtualSpeaker& speaker, const Vec3& listener) noexcept
{
    const Vec3 d = offset(speaker.position, listener);
    const float separation = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // The floor of 0.05 keeps the division for the elevation defined when loudspeaker and listener
    // coincide.
    speaker.distance = std::max(separation, 0.05f);
    // In radians, with 0 along +y and positive angles towards +x.
    speaker.azimuth = std::atan2(d.x, d.y);
    speaker.elevation = std::asin(std::clamp(d.z / speaker.distance, -1.0f, 1.0f));
    speaker.axis = axisTowards(speaker.position, listener);
    // Works out as half the distance, held between 0.25 and 4: distance 2 gives 1, distance 4
    // gives 2, and 8 or more gives 4.
    speaker.gain = 1.0f / std::clamp(2.0f / std::max(speaker.distance, 0.1f), 0.25f, 4.0f);
    speaker.calibrationDistance = std::max(speaker.distance, 0.1f);
}

void expandLayoutToRoom(SpeakerLayout& layout, const RoomDescription& room, const Vec3& listener)
{
    if (layout.speakers.empty())
        return;

    constexpr float largest = std::numeric_limits<float>::max();
    float factor = largest;
    for (const auto& speaker : layout.speakers)
    {
        const Vec3 d = offset(speaker.position, listener);
        const float lengthSquared = d.x * d.x + d.y * d.y + d.z * d.z;
        // A loudspeaker at the listener's position has no direction and sets no limit on the
        // factor.
        if (! (lengthSquared > 1.0e-8f))
            continue;
        const Vec3 hit = clampIntoRoom(along(listener, d, boundaryParameter(room, listener, d, largest)), room);
        const Vec3 reach = offset(hit, listener);
        // Projects the reachable offset onto the original one to get this loudspeaker's own scale.
        // The smallest wins: scales of 1.5 and 2 move both loudspeakers by 1.5, which preserves
        // the shape.
        const float s = std::max((reach.x * d.x + reach.y * d.y + reach.z * d.z) / lengthSquared, 0.0f);
        factor = std::min(factor, s);
    }
    // A factor of zero would collapse the layout onto the listener, and the untouched start value
    // means no loudspeaker had a direction.
    if (! (std::isfinite(factor) && factor > 0.0f && factor != largest))
        return;

    for (auto& speaker : layout.speakers)
        speaker.position = along(listener, offset(speaker.position, listener), factor);
}

void constrainLayoutToRoom(SpeakerLayout& layout, const RoomDescription& room, const Vec3& listener)
{
    for (auto& speaker : layout.speakers)
    {
        speaker.position = pullBackIntoRoom(room, listener, speaker.position);
        refreshSpeakerGeometry(speaker, listener);
    }
}

void moveLayoutWithListener(SpeakerLayout& layout, const RoomDescription& room, const Vec3& oldListener,
                            const Vec3& newListener)
{
    // With a parameter of 1 this simply adds the old offset to the new listener: a loudspeaker at
    // x = 3 with the listener going from 1 to 2 lands at 4.
    for (auto& speaker : layout.speakers)
        speaker.position = pullBackIntoRoom(room, newListener, along(newListener, offset(speaker.position, oldListener), 1.0f));
}

void fitLayoutToResizedRoom(SpeakerLayout& layout, int preset, bool followsPreset, const RoomDescription& room,
                            const Vec3& oldListener, const ListenerPose& pose)
{
    if (followsPreset)
    {
        layout = createSpeakerLayoutPreset(preset, pose);
        expandLayoutToRoom(layout, room, pose.position);
    }
    else
        moveLayoutWithListener(layout, room, oldListener, pose.position);

    // Both branches above leave the final positions in place, so the derived values are computed
    // once here.
    for (auto& speaker : layout.speakers)
    {
        speaker.alignmentDelay = 0.0f;
        refreshSpeakerGeometry(speaker, pose.position);
    }
}

SpeakerLayout presetLayoutInRoom(int preset, const RoomDescription& room, const ListenerPose& pose)
{
    auto layout = createSpeakerLayoutPreset(preset, pose);
    expandLayoutToRoom(layout, room, pose.position);
    // Needed even after expansion: it brings in loudspeakers when no scaling was possible, and it
    // refreshes the geometry that expansion does not update.
    constrainLayoutToRoom(layout, room, pose.position);
    return layout;
}
} // namespace hlv::host
