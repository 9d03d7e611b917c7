#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hlv
{
// Unit direction of one measurement: x right, y front, z up.
struct HrtfDirectionPoint
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    size_t measurementIndex = 0;
};

struct HrtfSpatialNeighbour
{
    size_t measurementIndex = 0;
    double distanceSquared = 1.7976931348623157e308;
};

using HrtfNeighbourList = std::array<HrtfSpatialNeighbour, 64>;

// k-d tree over measurement directions; built once per dataset, then read-only.
struct HrtfSpatialIndex
{
    struct Node
    {
        HrtfDirectionPoint point;
        int32_t left = -1;
        int32_t right = -1;
        uint8_t axis = 0;
    };

    std::vector<Node> nodes;

    // Builds the subtree over points[first, last), reordering that range, and
    // returns its root's node number (-1 for an empty range).
    int32_t buildRecursive(std::vector<HrtfDirectionPoint>& points, size_t first, size_t last);

    // Keeps the first k entries of best (sorted by distance, then index) the
    // k nearest points seen so far. k is 1..64.
    void searchRecursive(int32_t node, const std::array<double, 3>& query, int32_t k, HrtfNeighbourList& best) const;
};
} // namespace hlv
