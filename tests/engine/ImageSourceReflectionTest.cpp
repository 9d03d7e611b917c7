/*
 * Checks the reflection paths that a box-shaped room produces between loudspeakers and a listener.
 * The helpers build inputs for one static calculate call and recompute geometry, gain and ranking
 * independently in double precision. Random rooms test the properties that hold for every path,
 * while a fixed room pins down exact counts, rejected inputs and the choice made when the path
 * budget is short. Returned paths are ordered by delay, not by rank, so tests about selection sort
 * them again or compare sets of keys.
 */
#include <gtest/gtest.h>

#include "engine/room/ImageSourceReflectionBackend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

using hlv::ImageSourceReflectionBackend;
using hlv::ReflectionCalculationOptions;
using hlv::ReflectionPath;
using hlv::RoomDescription;
using hlv::RoomSurface;
using hlv::SpeakerLayout;
using hlv::Vec3;
using hlv::VirtualSpeaker;

namespace
{
using Surfaces = std::array<hlv::RoomSurfaceProperties, 6>;

// The shared room measures 5.3 by 7.5 by 3.5, and the listener stands inside it. Most tests place
// loudspeakers near the maximum y side.
const RoomDescription room { { -2.65f, -3.75f, 0.0f }, { 2.65f, 3.75f, 3.5f } };
const Vec3 listener { 0.0f, 0.9f, 1.2f };

Surfaces uniformSurfaces(float absorption)
{
    Surfaces s;
    for (auto& p : s)
        p.absorption = absorption;
    return s;
}

// The axis points towards -y for every loudspeaker. The enabled and LFE flags keep their defaults,
// so a test that needs others sets them on the returned value.
VirtualSpeaker speaker(Vec3 position, int role, float gain = 1.0f)
{
    VirtualSpeaker s;
    s.position = position;
    s.role = role;
    s.gain = gain;
    s.axis = { 0.0f, -1.0f, 0.0f };
    return s;
}

// A path's speakerIndex refers to the position in this vector, so the order in which a test lists
// its loudspeakers matters.
SpeakerLayout layoutOf(std::vector<VirtualSpeaker> speakers)
{
    SpeakerLayout layout;
    layout.name = "test";
    layout.speakers = std::move(speakers);
    return layout;
}

// The default budget of 2048 is far above what these small layouts need at first order, so a test
// that wants the budget to bite passes its own.
ReflectionCalculationOptions options(int maxOrder = 2, int maxPaths = 2048, float minimumLevelDb = -48.0f)
{
    return { maxOrder, maxPaths, minimumLevelDb, 343.0f };
}

double distance(const Vec3& a, const Vec3& b)
{
    // Casting before the subtraction keeps the difference in double, so the reference value adds
    // no float rounding of its own.
    const double dx = (double) a.x - b.x, dy = (double) a.y - b.y, dz = (double) a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Unit vector pointing from a to b. The points must differ, because the distance is the divisor.
std::array<double, 3> unitFrom(const Vec3& a, const Vec3& b)
{
    const double d = distance(a, b);
    return { ((double) b.x - a.x) / d, ((double) b.y - a.y) / d, ((double) b.z - a.z) / d };
}

// Surfaces are numbered in pairs per axis, with the even one on the minimum side. Value 3 gives
// axis 1 and is odd, so its plane in the shared room is y = 3.75. Reordering the enum would break
// this helper and planeOf.
int axisOf(RoomSurface s) { return (int) s / 2; }

double coordinate(const Vec3& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

double planeOf(const RoomDescription& r, RoomSurface s)
{
    return coordinate((int) s % 2 == 0 ? r.minimum : r.maximum, axisOf(s));
}

// Incoming direction mirrored on the plane equals the outgoing direction.
void expectSpecular(const Vec3& before, const Vec3& point, const Vec3& after, RoomSurface s, const char* where)
{
    // The planes are axis-aligned, so mirroring a direction only flips one component. The
    // tolerance is wide because float rounding of a point weighs more in the direction of a short
    // segment.
    auto in = unitFrom(before, point);
    const auto out = unitFrom(point, after);
    in[(size_t) axisOf(s)] = -in[(size_t) axisOf(s)];
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(in[i], out[i], 2e-3) << where;
}

void expectOnPlaneInsideRoom(const RoomDescription& r, const Vec3& p, RoomSurface s)
{
    const double tolerance = 1e-3;
    EXPECT_NEAR(coordinate(p, axisOf(s)), planeOf(r, s), tolerance);
    // Lying on the plane is not enough, since a plane extends beyond its wall. The other two
    // coordinates must also fall within the room.
    for (int axis = 0; axis < 3; ++axis)
    {
        EXPECT_GE(coordinate(p, axis), coordinate(r.minimum, axis) - tolerance);
        EXPECT_LE(coordinate(p, axis), coordinate(r.maximum, axis) + tolerance);
    }
}

// Expected selection order: louder first, then lower order, then shorter. Paths equal in all three
// count as equivalent, so nothing may rely on their relative position after a sort.
bool ranksAbove(const ReflectionPath& a, const ReflectionPath& b)
{
    if (a.amplitude != b.amplitude)
        return a.amplitude > b.amplitude;
    if (a.order != b.order)
        return a.order < b.order;
    return a.length < b.length;
}

using PathKey = std::tuple<int, int, int, int>;
// The order has to be part of the key. A first-order path leaves its second surface at leftWall,
// so without it a bounce off X would look the same as X followed by leftWall.
PathKey keyOf(const ReflectionPath& p) { return { p.speakerIndex, p.order, (int) p.surfaces[0], (int) p.surfaces[1] }; }
} // namespace

TEST(ImageSourceReflections, RandomRoomsGiveGeometricallyConsistentPaths)
{
    std::mt19937 random(2110);
    std::uniform_real_distribution<float> extent(2.0f, 20.0f), offset(-5.0f, 5.0f), unit(0.0f, 1.0f);
    // Role 4 is among the values drawn, so some loudspeakers must yield no paths. This is checked
    // on each path below.
    std::uniform_int_distribution<int> roles(0, 16), count(1, 6);

    int checkedSecondOrder = 0;
    for (int trial = 0; trial < 150; ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Each side is 2 to 20 long and the corner may have negative coordinates, so nothing can
        // depend on a room that starts at the origin.
        const Vec3 minimum { offset(random), offset(random), offset(random) };
        const RoomDescription r { minimum, { minimum.x + extent(random), minimum.y + extent(random), minimum.z + extent(random) } };
        const auto inside = [&] {
            return Vec3 { r.minimum.x + (r.maximum.x - r.minimum.x) * unit(random),
                          r.minimum.y + (r.maximum.y - r.minimum.y) * unit(random),
                          r.minimum.z + (r.maximum.z - r.minimum.z) * unit(random) };
        };
        const Vec3 l = inside();
        std::vector<VirtualSpeaker> speakers;
        // Gains run from 0.25 to 2.25. They stay positive, so the amplitude check below needs no
        // absolute value.
        for (int i = count(random); i > 0; --i)
            speakers.push_back(speaker(inside(), roles(random), 0.25f + 2.0f * unit(random)));
        const auto layout = layoutOf(speakers);
        Surfaces surfaces;
        for (auto& s : surfaces)
            s.absorption = unit(random);

        const auto result = ImageSourceReflectionBackend::calculate(r, surfaces, layout, l, options(2, 64));
        // Every candidate is either returned or counted as discarded, whether the level threshold
        // or a limit removed it.
        EXPECT_EQ(result.candidateCount - result.discardedCount, (int) result.paths.size());
        EXPECT_LE((int) result.paths.size(), 64);

        int firstOrder = 0;
        for (size_t i = 0; i < result.paths.size(); ++i)
        {
            const auto& p = result.paths[i];
            if (i > 0)
                EXPECT_LE(result.paths[i - 1].delaySeconds, p.delaySeconds);

            ASSERT_GE(p.speakerIndex, 0);
            ASSERT_LT(p.speakerIndex, (int) speakers.size());
            const auto& source = speakers[(size_t) p.speakerIndex];
            EXPECT_NE(source.role, 4);

            // The reflection point nearest the listener: points[0] at first order, points[1] at
            // second.
            const Vec3 last = p.points[(size_t) p.order - 1];
            const double viaSegments = p.order == 1
                                         ? distance(source.position, p.points[0]) + distance(p.points[0], l)
                                         : distance(source.position, p.points[0]) + distance(p.points[0], p.points[1])
                                               + distance(p.points[1], l);
            // Unfolding a path at its mirrors gives a straight line from the image to the
            // listener. The stored length must match both that line and the sum of the real
            // segments.
            EXPECT_NEAR(p.length, distance(p.imagePosition, l), 1e-4 * p.length + 1e-5);
            EXPECT_NEAR(p.length, viaSegments, 1e-4 * p.length + 1e-5);
            EXPECT_NEAR(p.delaySeconds, p.length / 343.0, 1e-6 * p.delaySeconds);

            double gain = 1.0;
            for (int k = 0; k < p.order; ++k)
            {
                expectOnPlaneInsideRoom(r, p.points[(size_t) k], p.surfaces[(size_t) k]);
                // Absorption removes energy while the gain applies to amplitude, hence the square
                // root. An absorption of 0.75 leaves a quarter of the energy and a factor of 0.5,
                // and a second bounce multiplies again.
                gain *= std::sqrt(1.0 - surfaces[(size_t) p.surfaces[(size_t) k]].absorption);
            }
            EXPECT_NEAR(p.reflectionGain, gain, 1e-6);
            // Amplitude falls with 1 / length, but lengths below 0.1 count as 0.1, which caps the
            // boost near a wall. With source gain 1, reflection gain 0.9 and length 4.5 the result
            // is 0.2.
            EXPECT_NEAR(p.amplitude, source.gain * gain / std::max((double) p.length, 0.1), 1e-5 * p.amplitude);
            // The default threshold of -48 dB is an amplitude of about 0.004. The small slack
            // covers rounding at the limit.
            EXPECT_GE(20.0 * std::log10(p.amplitude), -48.0 - 1e-3);

            // The direction points from the listener towards the last reflection, which is where
            // the sound arrives from, not along its travel.
            const auto direction = unitFrom(l, last);
            EXPECT_NEAR(p.direction.x, direction[0], 1e-4);
            EXPECT_NEAR(p.direction.y, direction[1], 1e-4);
            EXPECT_NEAR(p.direction.z, direction[2], 1e-4);

            if (p.order == 1)
            {
                ++firstOrder;
                expectSpecular(source.position, p.points[0], l, p.surfaces[0], "first order");
                // The second slot of a first-order path must hold fixed values, so that reading it
                // by mistake gives the same result each time.
                EXPECT_EQ(p.points[1].x, 0.0f);
                EXPECT_EQ(p.points[1].y, 0.0f);
                EXPECT_EQ(p.points[1].z, 0.0f);
                EXPECT_EQ(p.surfaces[1], RoomSurface::leftWall);
            }
            else
            {
                ASSERT_EQ(p.order, 2);
                // Two bounces in a row off one flat surface are impossible, because the segment
                // between them would lie in the plane.
                EXPECT_NE(p.surfaces[0], p.surfaces[1]);
                expectSpecular(source.position, p.points[0], p.points[1], p.surfaces[0], "first point");
                expectSpecular(p.points[0], p.points[1], l, p.surfaces[1], "second point");
                ++checkedSecondOrder;
            }
        }
        EXPECT_LE((int) result.paths.size() - firstOrder, firstOrder + 20);
    }
    // Guards against an empty success: if the backend returned few second-order paths, the checks
    // above would pass without testing much.
    EXPECT_GT(checkedSecondOrder, 1000);
}

TEST(ImageSourceReflections, InvalidInputsGiveAnEmptyResult)
{
    const auto layout = layoutOf({ speaker({ 0.0f, 3.0f, 1.2f }, 3) });
    const Surfaces surfaces = uniformSurfaces(0.2f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* what;
        RoomDescription room;
        Vec3 listener;
        float speedOfSound;
        int maxPaths;
    };
    // Each row spoils one input. The first listener is only 0.01 past the wall at 3.75, and the
    // zero-extent row puts the listener on the flat room's own plane so that it is not outside as
    // well.
    const Case cases[] = {
        { "listener outside", room, { 0.0f, 3.76f, 1.2f }, 343.0f, 64 },
        { "listener below the floor", room, { 0.0f, 0.9f, -0.01f }, 343.0f, 64 },
        { "listener not finite", room, { nan, 0.9f, 1.2f }, 343.0f, 64 },
        { "zero extent", { { -2.0f, -3.0f, 0.0f }, { 2.0f, 3.0f, 0.0f } }, { 0.0f, 0.9f, 0.0f }, 343.0f, 64 },
        { "room not finite", { { -2.0f, -3.0f, 0.0f }, { 2.0f, inf, 3.0f } }, listener, 343.0f, 64 },
        { "speed of sound 0", room, listener, 0.0f, 64 },
        { "speed of sound negative", room, listener, -343.0f, 64 },
        { "speed of sound NaN", room, listener, nan, 64 },
        { "speed of sound infinite", room, listener, inf, 64 },
        { "maxPaths 0", room, listener, 343.0f, 0 },
        { "maxPaths negative", room, listener, 343.0f, -1 },
    };
    for (const auto& c : cases)
    {
        const auto result = ImageSourceReflectionBackend::calculate(c.room, surfaces, layout, c.listener,
                                                                    { 2, c.maxPaths, -48.0f, c.speedOfSound });
        EXPECT_TRUE(result.paths.empty()) << c.what;
        // The count must be zero too: invalid input is refused before candidates are counted, not
        // discarded afterwards.
        EXPECT_EQ(result.candidateCount, 0) << c.what;
        EXPECT_EQ(result.discardedCount, 0) << c.what;
    }

    // The same inputs with a valid listener, speed and path count do give paths.
    EXPECT_FALSE(ImageSourceReflectionBackend::calculate(room, surfaces, layout, listener, options()).paths.empty());
}

TEST(ImageSourceReflections, EligibleLoudspeakers)
{
    const Surfaces surfaces = uniformSurfaces(0.2f);
    auto disabled = speaker({ 1.0f, 3.0f, 1.2f }, 1);
    disabled.enabled = false;
    // The LFE flag and role 4 each exclude a loudspeaker alone. This one has the flag with an
    // ordinary role, and the last case has the role without the flag.
    auto lfeMarked = speaker({ 1.0f, 3.0f, 1.2f }, 3);
    lfeMarked.isLfe = true;

    struct Case
    {
        const char* what;
        VirtualSpeaker speaker;
        bool contributes;
    };
    // The room's boundary belongs to the room: y = 3.75 contributes and y = 3.751 does not.
    const Case cases[] = {
        { "inside", speaker({ 1.0f, 3.0f, 1.2f }, 1), true },
        { "on the back wall", speaker({ 1.0f, 3.75f, 1.2f }, 1), true },
        { "on the floor", speaker({ 1.0f, 3.0f, 0.0f }, 1), true },
        { "1 mm behind the back wall", speaker({ 1.0f, 3.751f, 1.2f }, 1), false },
        { "1 mm beyond the right wall", speaker({ 2.651f, 3.0f, 1.2f }, 1), false },
        { "disabled", disabled, false },
        { "marked LFE", lfeMarked, false },
        { "LFE role", speaker({ 1.0f, 3.0f, 1.2f }, 4), false },
    };
    for (const auto& c : cases)
    {
        // A reference loudspeaker first, so that indices are checked too.
        const auto layout = layoutOf({ speaker({ -1.0f, 3.0f, 1.2f }, 2), c.speaker });
        const auto result = ImageSourceReflectionBackend::calculate(room, surfaces, layout, listener, options());
        const bool any = std::any_of(result.paths.begin(), result.paths.end(),
                                     [](const ReflectionPath& p) { return p.speakerIndex == 1; });
        EXPECT_EQ(any, c.contributes) << c.what;
    }
}

TEST(ImageSourceReflections, OrderLimitAndPathBudget)
{
    const Surfaces surfaces = uniformSurfaces(0.1f);
    const auto layout = layoutOf({ speaker({ -1.5f, 3.0f, 1.2f }, 1), speaker({ 1.5f, 3.0f, 1.2f }, 2),
                                   speaker({ 0.0f, 3.2f, 1.2f }, 3) });

    // An order limit of 0 behaves like 1. Three loudspeakers with six surfaces each give 18 paths,
    // well within the budget of 64.
    for (const int maxOrder : { 0, 1 })
    {
        const auto result = ImageSourceReflectionBackend::calculate(room, surfaces, layout, listener, options(maxOrder, 64));
        EXPECT_EQ(result.paths.size(), 18u) << maxOrder;
        EXPECT_TRUE(std::all_of(result.paths.begin(), result.paths.end(), [](const ReflectionPath& p) { return p.order == 1; }));
    }

    // 18 first-order candidates: at most 20 second-order paths beside them.
    const auto result = ImageSourceReflectionBackend::calculate(room, surfaces, layout, listener, options(2, 64));
    const auto secondOrder = std::count_if(result.paths.begin(), result.paths.end(), [](const ReflectionPath& p) { return p.order == 2; });
    // The sum 18 + 20 stays below the budget of 64, so the separate second-order limit decides
    // here.
    EXPECT_EQ(result.paths.size(), 38u);
    EXPECT_EQ(secondOrder, 20);
    EXPECT_EQ(result.discardedCount, result.candidateCount - 38);
    EXPECT_GT(result.candidateCount, 38);
}

TEST(ImageSourceReflections, FrontChannelsAreSelectedFirstInEachOrder)
{
    const Surfaces surfaces = uniformSurfaces(0.1f);
    // A loud side loudspeaker near the listener ranks above the quiet centre.
    const auto layout = layoutOf({ speaker({ 1.0f, 0.9f, 1.2f }, 5, 4.0f), speaker({ 0.0f, 3.0f, 1.2f }, 3, 0.5f) });

    // Budget 6: the centre's six first-order paths.
    auto result = ImageSourceReflectionBackend::calculate(room, surfaces, layout, listener, options(2, 6));
    ASSERT_EQ(result.paths.size(), 6u);
    for (const auto& p : result.paths)
    {
        EXPECT_EQ(p.speakerIndex, 1);
        EXPECT_EQ(p.order, 1);
    }

    // Budget 64: all 12 first-order paths, then 20 second-order paths: every
    // one of the centre's, although the side loudspeaker's outrank them.
    const auto secondOrderOf = [&](const VirtualSpeaker& alone) {
        std::vector<ReflectionPath> paths;
        for (const auto& p : ImageSourceReflectionBackend::calculate(room, surfaces, layoutOf({ alone }), listener, options(2, 64)).paths)
            if (p.order == 2)
                paths.push_back(p);
        std::sort(paths.begin(), paths.end(), ranksAbove);
        return paths;
    };
    // Each loudspeaker is also run alone to learn its full second-order list. Those runs use index
    // 0 for their only loudspeaker.
    const auto centreOnly = secondOrderOf(layout.speakers[1]);
    const auto sideOnly = secondOrderOf(layout.speakers[0]);
    ASSERT_GE(centreOnly.size(), 10u);
    // Fewer than 20 shows that the second-order limit did not cut the centre's list, and leaves
    // places for the side loudspeaker.
    ASSERT_LT(centreOnly.size(), 20u);
    ASSERT_GT(sideOnly.size(), 20u - centreOnly.size());
    // This is the loudest side path that gets no place, and it still beats the centre's best. With
    // 12 centre paths, for example, the side gets 8 places and entry 8 is left out. Selection by
    // amplitude alone would therefore fail the test.
    EXPECT_GT(sideOnly[20 - centreOnly.size()].amplitude, centreOnly.front().amplitude);

    result = ImageSourceReflectionBackend::calculate(room, surfaces, layout, listener, options(2, 64));
    ASSERT_EQ(result.paths.size(), 32u);
    std::set<PathKey> centreSecond, sideSecond;
    for (const auto& p : result.paths)
        if (p.order == 2)
            (p.speakerIndex == 1 ? centreSecond : sideSecond).insert(keyOf(p));
    std::set<PathKey> expectedCentre, expectedSide;
    for (auto p : centreOnly)
    {
        // Alone, the centre had index 0, but in the full layout it is 1. The side loudspeaker is 0
        // in both and needs no change.
        p.speakerIndex = 1;
        expectedCentre.insert(keyOf(p));
    }
    for (size_t i = 0; i < 20 - centreOnly.size(); ++i)
        expectedSide.insert(keyOf(sideOnly[i]));
    EXPECT_EQ(centreSecond, expectedCentre);
    EXPECT_EQ(sideSecond, expectedSide);

    // Without the budget limit, the first-order paths kept under budget k are
    // the k best front ones, then the best of the rest.
    const auto all = ImageSourceReflectionBackend::calculate(room, surfaces, layout, listener, options(1, 2048));
    std::vector<ReflectionPath> front, rest;
    for (const auto& p : all.paths)
        (p.speakerIndex == 1 ? front : rest).push_back(p);
    std::sort(front.begin(), front.end(), ranksAbove);
    std::sort(rest.begin(), rest.end(), ranksAbove);
    // The centre has six first-order paths, so budgets 1 and 3 cut into them, 6 takes exactly all,
    // and 7 and 9 add the best one and three side paths.
    for (const int budget : { 1, 3, 6, 7, 9 })
    {
        std::set<PathKey> expected;
        for (const auto& p : front)
            if ((int) expected.size() < budget)
                expected.insert(keyOf(p));
        for (const auto& p : rest)
            if ((int) expected.size() < budget)
                expected.insert(keyOf(p));
        const auto limited = ImageSourceReflectionBackend::calculate(room, surfaces, layout, listener, options(1, budget));
        std::set<PathKey> got;
        for (const auto& p : limited.paths)
            got.insert(keyOf(p));
        EXPECT_EQ(got, expected) << budget;
        // Two loudspeakers times six surfaces make 12 candidates at any budget. The budget only
        // moves paths from returned to discarded.
        EXPECT_EQ(limited.candidateCount, 12);
        EXPECT_EQ(limited.discardedCount, 12 - budget);
    }
}

TEST(ImageSourceReflections, GainsAndAbsorption)
{
    const Vec3 position { 0.5f, 3.0f, 1.5f };
    const auto reference = ImageSourceReflectionBackend::calculate(room, uniformSurfaces(0.3f),
                                                                   layoutOf({ speaker(position, 3, 1.0f) }), listener, options());
    const auto inverted = ImageSourceReflectionBackend::calculate(room, uniformSurfaces(0.3f),
                                                                  layoutOf({ speaker(position, 3, -1.0f) }), listener, options());
    ASSERT_EQ(reference.paths.size(), inverted.paths.size());
    // The sign of a gain must not reach the amplitude, otherwise an inverted loudspeaker would
    // rank below everything and fall under the threshold.
    for (size_t i = 0; i < reference.paths.size(); ++i)
        EXPECT_EQ(reference.paths[i].amplitude, inverted.paths[i].amplitude);

    const auto silent = ImageSourceReflectionBackend::calculate(room, uniformSurfaces(0.3f),
                                                                layoutOf({ speaker(position, 3, std::numeric_limits<float>::quiet_NaN()) }),
                                                                listener, options());
    // A NaN gain drops the loudspeaker before any candidate is counted, so NaN never enters the
    // amplitude ranking.
    EXPECT_EQ(silent.candidateCount, 0);

    // Absorption below 0 counts as 0; absorption 1 silences the surface.
    auto surfaces = uniformSurfaces(-0.5f);
    surfaces[(size_t) RoomSurface::ceiling].absorption = 1.0f;
    const auto result = ImageSourceReflectionBackend::calculate(room, surfaces, layoutOf({ speaker(position, 3) }), listener, options());
    EXPECT_FALSE(result.paths.empty());
    for (const auto& p : result.paths)
    {
        // Without the clamp, an absorption of -0.5 would give sqrt(1.5), about 1.22, and a wall
        // would amplify.
        EXPECT_EQ(p.reflectionGain, 1.0f);
        EXPECT_NE(p.surfaces[0], RoomSurface::ceiling);
        if (p.order == 2)
            EXPECT_NE(p.surfaces[1], RoomSurface::ceiling);
    }
    const auto withoutThreshold = ImageSourceReflectionBackend::calculate(room, surfaces, layoutOf({ speaker(position, 3) }),
                                                                          listener, options(2, 2048, -200.0f));
    // With the threshold at -200 dB a ceiling path with gain 0 is returned. At -48 dB it is
    // therefore the level that removes it, not a special rule for full absorption.
    EXPECT_TRUE(std::any_of(withoutThreshold.paths.begin(), withoutThreshold.paths.end(),
                            [](const ReflectionPath& p) { return p.surfaces[0] == RoomSurface::ceiling && p.reflectionGain == 0.0f; }));
}

TEST(ImageSourceReflections, FrontWallMaterialIsOnTheMinimumYPlane)
{
    auto surfaces = uniformSurfaces(0.0f);
    // Only this surface absorbs, and sqrt(1 - 0.75) = 0.5, so the gain alone tells which wall a
    // path used.
    surfaces[(size_t) RoomSurface::frontWall].absorption = 0.75f;
    const auto result = ImageSourceReflectionBackend::calculate(room, surfaces, layoutOf({ speaker({ 0.0f, 3.0f, 1.2f }, 3) }),
                                                                listener, options(1));
    ASSERT_EQ(result.paths.size(), 6u);
    for (const auto& p : result.paths)
    {
        const bool onMinimumY = std::abs(p.points[0].y - room.minimum.y) < 1e-4f;
        // Comparing two booleans checks both directions: a front wall path must lie on minimum y,
        // and no other path may.
        EXPECT_EQ(onMinimumY, p.surfaces[0] == RoomSurface::frontWall);
        EXPECT_FLOAT_EQ(p.reflectionGain, onMinimumY ? 0.5f : 1.0f);
    }
}

TEST(ImageSourceReflections, EqualAmplitudesRankShorterPathsFirst)
{
    // Paths shorter than 0.1 m share one amplitude; the budget of one keeps the shortest.
    const Vec3 corner { room.minimum.x + 0.02f, room.minimum.y + 0.03f, 1.2f };
    const Vec3 near { room.minimum.x + 0.04f, room.minimum.y + 0.02f, 1.2f };
    const auto layout = layoutOf({ speaker(near, 3) });
    const auto all = ImageSourceReflectionBackend::calculate(room, uniformSurfaces(0.0f), layout, corner, options(1, 2048));
    const auto shortPaths = std::count_if(all.paths.begin(), all.paths.end(), [](const ReflectionPath& p) { return p.length < 0.1f; });
    ASSERT_EQ(shortPaths, 2);

    const auto one = ImageSourceReflectionBackend::calculate(room, uniformSurfaces(0.0f), layout, corner, options(1, 1));
    ASSERT_EQ(one.paths.size(), 1u);
    // The full result is sorted by delay, so its first entry is the shortest path. The strict
    // check below makes sure that the two short paths do not tie in length as well.
    EXPECT_EQ(one.paths[0].length, all.paths[0].length);
    EXPECT_LT(all.paths[0].length, all.paths[1].length);
}
