/*
 * Checks a recursive nearest-neighbour search over 3D points against a brute-force ranking, and
 * checks the shape of the tree behind it. Each test makes points, builds a Tree from them, then
 * queries it or reads its nodes. Distances and the order of ties are compared exactly, so the
 * helpers' arithmetic and tie rule have to match those of the index.
 */
#include "engine/binaural/HrtfSpatialIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace hlv;

namespace
{
// Azimuth turns from +y towards +x and elevation lifts towards +z, so (0, 0) gives (0, 1, 0). The
// result has unit length.
HrtfDirectionPoint direction(double az, double el, size_t index)
{
    return { std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el), index };
}

struct Tree
{
    std::vector<HrtfDirectionPoint> points;
    HrtfSpatialIndex index;
    int32_t root = -1;

    explicit Tree(std::vector<HrtfDirectionPoint> input) : points(std::move(input))
    {
        // The build works on a copy, so points keeps the caller's order whatever happens to the
        // range.
        auto working = points;
        index.nodes.reserve(working.size());
        root = index.buildRecursive(working, 0, working.size());
    }

    HrtfNeighbourList search(const std::array<double, 3>& query, int k) const
    {
        HrtfNeighbourList best {};
        index.searchRecursive(root, query, k, best);
        return best;
    }
};

double squaredDistance(const std::array<double, 3>& q, const HrtfDirectionPoint& p)
{
    const double dx = q[0] - p.x, dy = q[1] - p.y, dz = q[2] - p.z;
    // The nested fused steps fix how the sum is rounded. Results are compared by equality, so a
    // plain sum of squares could differ in the last bit and fail.
    return std::fma(dz, dz, std::fma(dy, dy, dx * dx));
}
} // namespace

TEST(HrtfSpatialIndex, SearchEqualsBruteForceForEveryK)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> azimuth(-M_PI, M_PI), elevation(-M_PI / 2, M_PI / 2);
    std::vector<HrtfDirectionPoint> points;
    for (size_t i = 0; i < 300; ++i)
        points.push_back(direction(azimuth(random), elevation(random), i));
    for (size_t i = 0; i < 40; ++i) // exact duplicates of earlier directions
    {
        auto copy = points[i * 3];
        // The size before the push is the copy's own position, so numbers stay unique: the copy of
        // point 6 gets 302.
        copy.measurementIndex = points.size();
        points.push_back(copy);
    }
    const Tree tree(points);
    ASSERT_EQ(tree.index.nodes.size(), points.size());

    for (int q = 0; q < 60; ++q)
    {
        // Half the queries sit exactly on a (duplicated) measurement.
        const auto p = q % 2 == 0 ? points[static_cast<size_t>(q) * 3] : direction(azimuth(random), elevation(random), 0);
        const std::array<double, 3> query { p.x, p.y, p.z };
        std::vector<HrtfSpatialNeighbour> all;
        for (const auto& point : points)
            all.push_back({ point.measurementIndex, squaredDistance(query, point) });
        // Unique numbers break distance ties, which leaves one possible order. A query on point 6
        // ranks 6 before 302, both at distance 0.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return a.distanceSquared < b.distanceSquared
                   || (a.distanceSquared == b.distanceSquared && a.measurementIndex < b.measurementIndex);
        });

        for (int k = 1; k <= 64; ++k)
        {
            const auto best = tree.search(query, k);
            for (int i = 0; i < k; ++i)
            {
                ASSERT_EQ(best[static_cast<size_t>(i)].measurementIndex, all[static_cast<size_t>(i)].measurementIndex)
                    << "query " << q << " k " << k << " rank " << i;
                ASSERT_EQ(best[static_cast<size_t>(i)].distanceSquared, all[static_cast<size_t>(i)].distanceSquared);
            }
        }
    }
}

TEST(HrtfSpatialIndex, BuildNumbersNodesInPreOrderWithTheWidestAxis)
{
    Tree empty({});
    EXPECT_EQ(empty.root, -1);
    EXPECT_TRUE(empty.index.nodes.empty());

    // Spread mostly along y (front-back): the root splits on y.
    std::vector<HrtfDirectionPoint> points;
    for (size_t i = 0; i < 7; ++i)
        points.push_back({ 0.01 * static_cast<double>(i % 2), -0.9 + 0.3 * static_cast<double>(i), 0.0, i });
    const Tree tree(points);
    ASSERT_EQ(tree.root, 0);
    const auto& nodes = tree.index.nodes;
    EXPECT_EQ(nodes[0].axis, 1);
    EXPECT_EQ(nodes[0].point.measurementIndex, 3u); // the median of seven along y
    EXPECT_EQ(nodes[0].left, 1);
    // Points 4, 5 and 6 lie above the median, and 5 is their median in turn.
    EXPECT_EQ(nodes[static_cast<size_t>(nodes[0].right)].point.measurementIndex, 5u);

    std::vector<bool> seen(points.size(), false);
    for (const auto& node : nodes)
    {
        EXPECT_FALSE(seen[node.point.measurementIndex]);
        seen[node.point.measurementIndex] = true;
        if (node.left >= 0)
        {
            // The pointer difference is the node's own position; in pre-order a child follows its
            // parent.
            EXPECT_GT(node.left, &node - nodes.data());
        }
        if (node.right >= 0)
        {
            EXPECT_GT(node.right, node.left);
        }
    }
}

TEST(HrtfSpatialIndex, EqualDirectionsPutTheSmallerIndexFirst)
{
    const auto a = direction(0.4, 0.1, 0);
    std::vector<HrtfDirectionPoint> points { direction(-1.0, 0.0, 0), direction(0.4, 0.1, 1), direction(2.0, 0.5, 2),
                                             direction(0.4, 0.1, 3), direction(0.3, -0.2, 4) };
    points[3] = { points[1].x, points[1].y, points[1].z, 3 };
    const Tree tree(points);
    // With k = 1 two equal candidates compete for one slot, and point 1 must win it whichever the
    // search meets first.
    for (int k = 1; k <= 5; ++k)
    {
        const auto best = tree.search({ a.x, a.y, a.z }, k);
        EXPECT_EQ(best[0].measurementIndex, 1u);
        if (k >= 2)
        {
            EXPECT_EQ(best[1].measurementIndex, 3u);
            EXPECT_EQ(best[0].distanceSquared, best[1].distanceSquared);
        }
    }
}
