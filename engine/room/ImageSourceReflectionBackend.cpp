/*
 * Finds the first- and second-order wall reflections between each usable speaker and the listener
 * in a box-shaped room, and returns a limited selection sorted by delay. calculate mirrors
 * speakers across the surfaces, checks with intersectSegmentWithSurface that the line to each
 * image really crosses the wall inside the room, and rates the survivors by level. The candidates
 * are then sorted by amplitude, picked in four passes and reordered by arrival. calculate keeps
 * its working data in locals, so calls share no state through this code.
 */
#include "engine/room/ImageSourceReflectionBackend.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr std::array<RoomSurface, 6> allSurfaces { RoomSurface::leftWall, RoomSurface::rightWall,
                                                       RoomSurface::frontWall, RoomSurface::backWall,
                                                       RoomSurface::floor, RoomSurface::ceiling };

    // Relies on the enum values pairing the surfaces by axis, even for the minimum plane and odd
    // for the maximum: value 3 is the maximum y plane.
    int axisOf(RoomSurface s) noexcept { return (int) s / 2; }

    float& component(Vec3& v, int axis) noexcept { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }
    float component(const Vec3& v, int axis) noexcept { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

    float planeOf(const RoomDescription& room, RoomSurface s) noexcept
    {
        return component(((int) s % 2 == 0) ? room.minimum : room.maximum, axisOf(s));
    }

    Vec3 operator-(const Vec3& a, const Vec3& b) noexcept { return { a.x - b.x, a.y - b.y, a.z - b.z }; }
    Vec3 operator+(const Vec3& a, const Vec3& b) noexcept { return { a.x + b.x, a.y + b.y, a.z + b.z }; }
    Vec3 operator*(const Vec3& a, float s) noexcept { return { a.x * s, a.y * s, a.z * s }; }
    float lengthOf(const Vec3& v) noexcept { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

    bool insideRoom(const Vec3& p, const RoomDescription& room, float tolerance = 0.0f) noexcept
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            const float c = component(p, axis);
            // Written as a negated test so that a NaN coordinate counts as outside.
            if (! (c >= component(room.minimum, axis) - tolerance && c <= component(room.maximum, axis) + tolerance))
                return false;
        }
        return true;
    }

    Vec3 mirror(Vec3 p, const RoomDescription& room, RoomSurface s) noexcept
    {
        float& c = component(p, axisOf(s));
        // A coordinate of 1 with the plane at 4 becomes 7.
        c = 2.0f * planeOf(room, s) - c;
        return p;
    }

    Vec3 directionTowards(const Vec3& from, const Vec3& to) noexcept
    {
        const Vec3 d = to - from;
        const float distance = lengthOf(d);
        // Coinciding points, or a NaN distance, give a default Vec3 instead of a division by
        // almost zero.
        if (! (distance > 1e-8f))
            return {};
        return d * (1.0f / distance);
    }

    // Whether the open segment from -> to crosses the surface's plane inside
    // the room (1e-4 m tolerance); `hit` receives the crossing point.
    bool intersectSegmentWithSurface(Vec3 from, Vec3 to, const RoomDescription& room, RoomSurface surface, Vec3& hit)
    {
        const int axis = axisOf(surface);
        const float plane = planeOf(room, surface);
        const float d = component(to, axis) - component(from, axis);
        // A segment parallel to the plane has no single crossing, and the division below would
        // blow up.
        if (std::abs(d) < 1e-7f)
            return false;

        // Fraction of the way along the segment: from 3 to -1 with the plane at 0 gives 0.75.
        // Crossings at either end are refused, so a speaker or listener lying on the wall yields
        // no reflection from it.
        const float t = (plane - component(from, axis)) / d;
        if (t <= 1e-5f || t >= 0.99999f)
            return false;

        hit = from + (to - from) * t;
        return std::abs(component(hit, axis) - plane) <= 1e-4f && insideRoom(hit, room, 1e-4f);
    }

    float surfaceGain(const std::array<RoomSurfaceProperties, 6>& surfaces, RoomSurface s) noexcept
    {
        // Absorption is a share of energy, so the amplitude factor is the square root of what
        // remains: 0.36 gives 0.8.
        return std::sqrt(1.0f - std::clamp(surfaces[(size_t) s].absorption, 0.0f, 1.0f));
    }

    bool isFrontChannel(const SpeakerLayout& layout, int speakerIndex) noexcept
    {
        const int role = layout.speakers[(size_t) speakerIndex].role;
        return role == 1 || role == 2 || role == 3;
    }
} // namespace

ReflectionCalculationResult ImageSourceReflectionBackend::calculate(const RoomDescription& room,
                                                                    const std::array<RoomSurfaceProperties, 6>& surfaces,
                                                                    const SpeakerLayout& layout,
                                                                    Vec3 listener,
                                                                    ReflectionCalculationOptions options)
{
    ReflectionCalculationResult result;
    // Unusable input yields an empty result, not an error. The speed of sound is a divisor later
    // on, hence the finite and positive test.
    if (! room.isValid() || ! insideRoom(listener, room) || ! std::isfinite(options.speedOfSound)
        || ! (options.speedOfSound > 0.0f) || options.maxPaths < 1)
        return result;

    std::vector<ReflectionPath> candidates;

    const auto offer = [&](ReflectionPath path, float gain) {
        path.delaySeconds = path.length / options.speedOfSound;
        // The sign of the speaker gain is dropped and a NaN gain counts as silence. Gain 1,
        // reflection gain 0.8 and 4 m give 0.2, about -14 dB.
        path.amplitude = std::abs(std::isnan(gain) ? 0.0f : gain) * path.reflectionGain / std::max(path.length, 0.1f);
        // The floor keeps log10 away from zero, so a silent path rates as -180 dB.
        const float level = 20.0f * std::log10(std::max(path.amplitude, 1e-9f));
        // A NaN level fails this comparison, which keeps NaN amplitudes out of the sort below,
        // where they would break the ordering.
        if (level >= options.minimumLevelDb)
            candidates.push_back(path);
    };

    for (size_t i = 0; i < layout.speakers.size(); ++i)
    {
        const auto& speaker = layout.speakers[i];
        if (! speaker.enabled || speaker.isLfe || speaker.role == 4 || ! insideRoom(speaker.position, room))
            continue;

        for (const auto s : allSurfaces)
        {
            ReflectionPath path;
            path.speakerIndex = (int) i;
            path.order = 1;
            path.surfaces[0] = s;
            path.imagePosition = mirror(speaker.position, room, s);
            // The straight line from listener to image crosses the wall exactly at the reflection
            // point.
            if (! intersectSegmentWithSurface(listener, path.imagePosition, room, s, path.points[0]))
                continue;
            // Mirroring preserves distances, so the straight line to the image is as long as the
            // bent path.
            path.length = lengthOf(path.imagePosition - listener);
            if (! (path.length > 1e-4f) || ! std::isfinite(path.length))
                continue;
            path.direction = directionTowards(listener, path.points[0]);
            path.reflectionGain = surfaceGain(surfaces, s);
            offer(path, speaker.gain);
        }

        if (options.maxOrder < 2)
            continue;

        for (const auto first : allSurfaces)
        {
            const Vec3 image1 = mirror(speaker.position, room, first);
            // Both orders of a pair are tried. With walls at x = 0 and x = 4 and a speaker at x =
            // 1, one order puts the image at 9 and the other at -7.
            for (const auto second : allSurfaces)
            {
                // Mirroring twice in the same surface only returns the speaker itself.
                if (second == first)
                    continue;

                ReflectionPath path;
                path.speakerIndex = (int) i;
                path.order = 2;
                path.surfaces = { first, second };
                path.imagePosition = mirror(image1, room, second);
                // The path is traced backwards from the listener: the line to the second image
                // gives the point on the second wall, and from there the line to the first image
                // gives the point on the first wall. The next test therefore needs points[1]
                // already set.
                if (! intersectSegmentWithSurface(listener, path.imagePosition, room, second, path.points[1]))
                    continue;
                if (! intersectSegmentWithSurface(path.points[1], image1, room, first, path.points[0]))
                    continue;
                path.length = lengthOf(speaker.position - path.points[0]) + lengthOf(path.points[0] - path.points[1])
                            + lengthOf(path.points[1] - listener);
                if (! (path.length > 1e-4f) || ! std::isfinite(path.length))
                    continue;
                path.direction = directionTowards(listener, path.points[1]);
                path.reflectionGain = surfaceGain(surfaces, first) * surfaceGain(surfaces, second);
                offer(path, speaker.gain);
            }
        }
    }

    // Stable, so that candidates equal in every key keep their generation order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const ReflectionPath& a, const ReflectionPath& b) {
        // Loudest first, so that the limits in the passes below drop the weakest paths of each
        // group.
        if (a.amplitude != b.amplitude)
            return a.amplitude > b.amplitude;
        if (a.order != b.order)
            return a.order < b.order;
        return a.length < b.length;
    });
    result.candidateCount = (int) candidates.size();

    // Four passes: front-channel first-order paths, the other first-order
    // paths, then at most 20 second-order paths, front channels first.
    std::vector<bool> taken(candidates.size(), false);
    // The limit applies to the total number of paths collected so far, not to those added by one
    // pass. The taken flags stop the unrestricted pass from adding front-channel paths again.
    const auto pass = [&](int order, bool frontOnly, int limit) {
        for (size_t c = 0; c < candidates.size() && (int) result.paths.size() < limit; ++c)
        {
            if (taken[c] || candidates[c].order != order)
                continue;
            if (frontOnly && ! isFrontChannel(layout, candidates[c].speakerIndex))
                continue;
            taken[c] = true;
            result.paths.push_back(candidates[c]);
        }
    };
    pass(1, true, options.maxPaths);
    pass(1, false, options.maxPaths);
    // Has to be computed after the first-order passes: 30 paths with maxPaths 64 give a limit of
    // 50, while maxPaths 40 would cap it at 40.
    const int secondOrderLimit = std::min((int) result.paths.size() + 20, options.maxPaths);
    pass(2, true, secondOrderLimit);
    pass(2, false, secondOrderLimit);

    std::stable_sort(result.paths.begin(), result.paths.end(),
                     [](const ReflectionPath& a, const ReflectionPath& b) { return a.delaySeconds < b.delaySeconds; });
    // Counts only candidates that the passes left out; paths refused by offer for their level
    // never became candidates.
    result.discardedCount = result.candidateCount - (int) result.paths.size();
    return result;
}
} // namespace hlv
