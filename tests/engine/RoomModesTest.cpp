/*
 * Checks the room mode list and the pressure a mode has at a point, using shoebox rooms whose
 * modes can be worked out by hand or by plain enumeration. The calculator's list is compared with
 * a slow triple loop, then checked for sorting, for grouping of near-equal frequencies and for the
 * cut at 4096 entries. The coupling test takes its modes from the calculator and compares the
 * result with a cosine product. Limits of 500 Hz and 4096 modes come from the calculator's default
 * settings, so changing those defaults breaks the expected counts here.
 */
#include <gtest/gtest.h>

#include "engine/room/RoomModes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <tuple>

using hlv::RoomDescription;
using hlv::RoomMode;
using hlv::RoomModeCalculator;
using hlv::RoomModeSpatialModel;

namespace
{
// Centres the room on x and y and puts the floor at z = 0. The coupling test relies on this when
// it uses y = 0 as the middle of the y axis.
RoomDescription roomOfSize(float w, float l, float h)
{
    return { { -0.5f * w, -0.5f * l, 0.0f }, { 0.5f * w, 0.5f * l, h } };
}

struct Reference
{
    int nx, ny, nz;
    double frequencyHz;
};

// Plain enumeration over generous order ranges, sorted by frequency and orders.
std::vector<Reference> bruteForceModes(const RoomDescription& room, double maximumHz)
{
    // Taken from the float corners, not from the nominal sizes, because the frequencies are later
    // compared to within 1e-9 and float rounding of 5.3 would already show.
    const double w = (double) room.maximum.x - room.minimum.x;
    const double l = (double) room.maximum.y - room.minimum.y;
    const double h = (double) room.maximum.z - room.minimum.z;
    std::vector<Reference> modes;
    // Orders up to 79 are enough while a side stays below about 27 m: order 80 lies at 343 * 80 /
    // (2 * side) Hz, which is 686 Hz for the 20 m room and so above the 500 Hz used here.
    for (int nx = 0; nx < 80; ++nx)
        for (int ny = 0; ny < 80; ++ny)
            for (int nz = 0; nz < 80; ++nz)
            {
                const double f = 343.0 / 2.0 * std::sqrt((nx / w) * (nx / w) + (ny / l) * (ny / l) + (nz / h) * (nz / h));
                if ((nx | ny | nz) != 0 && f <= maximumHz)
                    modes.push_back({ nx, ny, nz, f });
            }
    std::sort(modes.begin(), modes.end(), [](const Reference& a, const Reference& b) {
        // The orders break ties, so modes of exactly equal frequency still have one fixed
        // sequence.
        return std::tie(a.frequencyHz, a.nx, a.ny, a.nz) < std::tie(b.frequencyHz, b.nx, b.ny, b.nz);
    });
    return modes;
}

// Walks the list once and checks what holds for a full list as well as for a cut one. It does not
// count the members of a group, since a cut may have dropped some of them.
void expectSortedAndGrouped(const std::vector<RoomMode>& modes)
{
    // Starting at -1 makes the first mode open group 0 through the same check as later groups.
    int64_t group = -1;
    size_t groupStart = 0;
    for (size_t i = 0; i < modes.size(); ++i)
    {
        const auto& m = modes[i];
        // The kind is the number of non-zero orders minus one: (0, 1, 0) gives 0, (1, 1, 0) gives
        // 1 and (1, 1, 1) gives 2.
        EXPECT_EQ(m.kind, (m.nx != 0) + (m.ny != 0) + (m.nz != 0) - 1);
        if (i > 0)
        {
            const auto& p = modes[i - 1];
            EXPECT_LE(std::tie(p.frequencyHz, p.nx, p.ny, p.nz), std::tie(m.frequencyHz, m.nx, m.ny, m.nz));
        }
        if (i == 0 || m.group != group)
        {
            EXPECT_EQ(m.group, group + 1);
            // groupStart still points at the previous group here, so this proves that the new
            // group could not have joined it.
            if (i > 0)
                EXPECT_GT(m.frequencyHz - modes[groupStart].frequencyHz, 1e-4);
            group = m.group;
            groupStart = i;
        }
        // Measured from the first mode of the group, not from the neighbour, so a chain of tiny
        // steps cannot stretch a group beyond 1e-4 Hz.
        EXPECT_LE(m.frequencyHz - modes[groupStart].frequencyHz, 1e-4);
        EXPECT_EQ(m.groupSize, modes[groupStart].groupSize);
    }
}
} // namespace

TEST(RoomModes, ReferenceRoomMatchesBruteForceEnumeration)
{
    const auto room = roomOfSize(5.3f, 7.5f, 3.5f);
    const auto modes = RoomModeCalculator::calculate(room, {});
    const auto reference = bruteForceModes(room, 500.0);

    ASSERT_EQ(modes.size(), 2107u);
    ASSERT_EQ(reference.size(), modes.size());
    // Compared as sets: near-equal frequencies may round either way.
    std::map<std::tuple<int, int, int>, double> expected;
    for (const auto& r : reference)
        expected[{ r.nx, r.ny, r.nz }] = r.frequencyHz;
    for (const auto& m : modes)
    {
        const auto found = expected.find({ m.nx, m.ny, m.nz });
        ASSERT_NE(found, expected.end()) << m.nx << " " << m.ny << " " << m.nz;
        EXPECT_NEAR(m.frequencyHz, found->second, 1e-9);
        // Erasing each match makes a duplicate fail the lookup, and whatever remains at the end is
        // a mode the calculator missed.
        expected.erase(found);
    }
    EXPECT_TRUE(expected.empty());
    EXPECT_EQ(std::tie(modes[0].nx, modes[0].ny, modes[0].nz), std::make_tuple(0, 1, 0));
    // 343 / (2 * 7.5) = 22.867 Hz for the longest side, then 343 / (2 * 5.3) = 32.358 Hz for the
    // next one.
    EXPECT_NEAR(modes[0].frequencyHz, 22.867, 5e-4);
    EXPECT_EQ(std::tie(modes[1].nx, modes[1].ny, modes[1].nz), std::make_tuple(1, 0, 0));
    EXPECT_NEAR(modes[1].frequencyHz, 32.358, 5e-4);
    EXPECT_EQ(modes[0].group, 0);
    EXPECT_EQ(modes[1].group, 1);

    // Highest axial orders reached: 15, 21 and 10.
    int nxMax = 0, nyMax = 0, nzMax = 0;
    for (const auto& m : modes)
    {
        nxMax = std::max(nxMax, m.nx);
        nyMax = std::max(nyMax, m.ny);
        nzMax = std::max(nzMax, m.nz);
    }
    // The next order on each axis would pass 500 Hz: 16 on x gives 517.7 Hz, 22 on y gives 503.1
    // Hz and 11 on z gives 539 Hz.
    EXPECT_EQ(std::tie(nxMax, nyMax, nzMax), std::make_tuple(15, 21, 10));
    expectSortedAndGrouped(modes);
}

TEST(RoomModes, LargeRoomIsCutAfterGrouping)
{
    const auto room = roomOfSize(20.0f, 20.0f, 20.0f);
    const auto modes = RoomModeCalculator::calculate(room, {});
    const auto reference = bruteForceModes(room, 500.0);

    ASSERT_GT(reference.size(), 4096u);
    ASSERT_EQ(modes.size(), 4096u);
    // In a 20 m cube f = 8.575 * sqrt(nx² + ny² + nz²), so the cut falls among the modes whose
    // squares add up to 365: 8.575 * 19.105 = 163.825 Hz.
    EXPECT_NEAR(modes.back().frequencyHz, 163.83, 0.005);
    EXPECT_NEAR(modes.back().frequencyHz, reference[4095].frequencyHz, 1e-9);
    expectSortedAndGrouped(modes);

    // The group at the cut keeps the size it had in the full list.
    const double last = modes.back().frequencyHz;
    size_t firstOfGroup = 0;
    // Stops at the last mode at the latest, where the difference is 0. The next sum of squares,
    // 366, is about 0.22 Hz away, so 1e-4 separates groups clearly.
    while (std::abs(modes[firstOfGroup].frequencyHz - last) > 1e-4)
        ++firstOfGroup;
    const auto fullSize = std::count_if(reference.begin(), reference.end(), [&](const Reference& r) {
        return std::abs(r.frequencyHz - modes[firstOfGroup].frequencyHz) <= 1e-4;
    });
    EXPECT_EQ(modes.back().groupSize, fullSize);
}

TEST(RoomModes, CubeGroupsEqualFrequencies)
{
    const auto modes = RoomModeCalculator::calculate(roomOfSize(4.0f, 4.0f, 4.0f), {});
    ASSERT_GE(modes.size(), 4u);
    // All three lie at 343 / (2 * 4) = 42.875 Hz, so their sequence comes from comparing nx, then
    // ny, then nz.
    const std::tuple<int, int, int> firstGroup[] = { { 0, 0, 1 }, { 0, 1, 0 }, { 1, 0, 0 } };
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(std::tie(modes[i].nx, modes[i].ny, modes[i].nz), firstGroup[i]);
        EXPECT_DOUBLE_EQ(modes[i].frequencyHz, 42.875);
        EXPECT_EQ(modes[i].group, 0);
        EXPECT_EQ(modes[i].groupSize, 3);
        EXPECT_EQ(modes[i].kind, 0);
    }
    EXPECT_EQ(modes[3].group, 1);
    expectSortedAndGrouped(modes);
}

TEST(RoomModes, InvalidRoomHasNoModes)
{
    // A side of zero length would divide by zero and a NaN corner has no usable size; both must
    // give an empty list.
    EXPECT_TRUE(RoomModeCalculator::calculate({ { 0, 0, 0 }, { 4, 0, 3 } }, {}).empty());
    EXPECT_TRUE(RoomModeCalculator::calculate({ { 0, 0, 0 }, { 4, 5, std::nanf("") } }, {}).empty());
}

TEST(RoomModes, PressureCoupling)
{
    const auto room = roomOfSize(5.3f, 7.5f, 3.5f);
    const auto modes = RoomModeCalculator::calculate(room, {});

    // Corners: +-1, the sign flipping with every odd order on a maximum side.
    for (int corner = 0; corner < 8; ++corner)
    {
        // Bits 0, 1 and 2 of the corner number choose the maximum side on x, y and z.
        const bool hx = corner & 1, hy = corner & 2, hz = corner & 4;
        const hlv::Vec3 p { hx ? room.maximum.x : room.minimum.x, hy ? room.maximum.y : room.minimum.y,
                            hz ? room.maximum.z : room.minimum.z };
        for (const auto& m : modes)
        {
            // cos(n * pi) is -1 for odd n, and on a minimum side the cosine is 1. Mode (1, 2, 3)
            // at maximum x and z has 1 + 3 = 4 flips, hence +1.
            const int flips = (hx ? m.nx : 0) + (hy ? m.ny : 0) + (hz ? m.nz : 0);
            ASSERT_NEAR(RoomModeSpatialModel::pressureCoupling(m, room, p), flips % 2 == 0 ? 1.0f : -1.0f, 1e-4f);
        }
    }

    // Mid-axis: practically 0 for odd orders on that axis.
    for (const auto& m : modes)
        if (m.ny % 2 == 1)
            EXPECT_NEAR(RoomModeSpatialModel::pressureCoupling(m, room, { 1.0f, 0.0f, 1.2f }), 0.0f, 2e-5f);

    // Anywhere inside against the cosine product in double; outside clamps onto the walls.
    std::mt19937 random(2104);
    // The fixed seed repeats the same points on each run, and the braces below draw x, y and z in
    // that order.
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 2000; ++i)
    {
        // With 2107 modes, 2000 rounds visit a different mode each time.
        const auto& m = modes[(size_t) i % modes.size()];
        const hlv::Vec3 p { room.minimum.x + 5.3f * unit(random), room.minimum.y + 7.5f * unit(random), 3.5f * unit(random) };
        const double expected = std::cos(m.nx * M_PI * (p.x - room.minimum.x) / 5.3)
                              * std::cos(m.ny * M_PI * (p.y - room.minimum.y) / 7.5) * std::cos(m.nz * M_PI * p.z / 3.5);
        ASSERT_NEAR(RoomModeSpatialModel::pressureCoupling(m, room, p), expected, 1e-4);
    }
    const auto& oblique = modes.back();
    // Exact equality holds because the point is moved onto the walls before the cosines are taken:
    // x to its minimum, y to its maximum, z to the floor.
    EXPECT_EQ(RoomModeSpatialModel::pressureCoupling(oblique, room, { -10.0f, 20.0f, -1.0f }),
              RoomModeSpatialModel::pressureCoupling(oblique, room, { room.minimum.x, room.maximum.y, 0.0f }));
    // A room without width yields 0, not a NaN from dividing by zero.
    EXPECT_EQ(RoomModeSpatialModel::pressureCoupling(oblique, { { 0, 0, 0 }, { 0, 5, 3 } }, { 0, 1, 1 }), 0.0f);
}
