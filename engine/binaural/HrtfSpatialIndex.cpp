/*
 * Builds a k-d tree over measurement directions and finds the measurements nearest to a query
 * point. Building splits a range at its median along its widest axis and appends nodes parent
 * first, so the root of a tree built into an empty index is node 0. Searching walks those nodes,
 * nearer side first, and keeps a sorted list of the best points. Default entries in that list have
 * a huge distance, so real points displace them.
 */
#include "engine/binaural/HrtfSpatialIndex.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace hlv
{
namespace
{
    double coordinate(const HrtfDirectionPoint& p, int axis)
    {
        return axis == 0 ? p.x : (axis == 1 ? p.y : p.z);
    }

    // NaN sorts after every number so that a damaged direction cannot break
    // the strict weak ordering the selection relies on.
    bool coordinateLess(double a, double b)
    {
        if (std::isnan(a))
            return false;
        if (std::isnan(b))
            return true;
        return a < b;
    }

    bool precedes(const HrtfSpatialNeighbour& a, const HrtfSpatialNeighbour& b)
    {
        return a.distanceSquared < b.distanceSquared
               || (a.distanceSquared == b.distanceSquared && a.measurementIndex < b.measurementIndex);
    }
} // namespace

int32_t HrtfSpatialIndex::buildRecursive(std::vector<HrtfDirectionPoint>& points, size_t first, size_t last)
{
    if (first >= last)
        return -1;

    double minimum[3] { points[first].x, points[first].y, points[first].z };
    double maximum[3] { minimum[0], minimum[1], minimum[2] };
    for (size_t i = first + 1; i < last; ++i)
    {
        for (int a = 0; a < 3; ++a)
        {
            const double c = coordinate(points[i], a);
            minimum[a] = std::min(minimum[a], c);
            maximum[a] = std::max(maximum[a], c);
        }
    }

    uint8_t axis = 0;
    double extent = maximum[0] - minimum[0];
    if (maximum[1] - minimum[1] > extent)
    {
        axis = 1;
        extent = maximum[1] - minimum[1];
    }
    if (maximum[2] - minimum[2] > extent)
        axis = 2;

    // The median keeps the halves within one point of each other: 4 points at 0 to 3 give mid 2,
    // with two on the left and one on the right.
    const size_t mid = first + (last - first) / 2;
    std::nth_element(points.begin() + static_cast<std::ptrdiff_t>(first),
                     points.begin() + static_cast<std::ptrdiff_t>(mid),
                     points.begin() + static_cast<std::ptrdiff_t>(last),
                     [axis](const HrtfDirectionPoint& a, const HrtfDirectionPoint& b)
                     {
                         const double ca = coordinate(a, axis);
                         const double cb = coordinate(b, axis);
                         if (coordinateLess(ca, cb))
                             return true;
                         if (coordinateLess(cb, ca))
                             return false;
                         // Equal coordinates are ordered by index, so the split does not depend on
                         // the input order as long as indices are distinct.
                         return a.measurementIndex < b.measurementIndex;
                     });

    // The number is fixed before the recursion and the links are written through it afterwards,
    // because the child calls grow nodes and may move its storage.
    const auto number = static_cast<int32_t>(nodes.size());
    nodes.push_back(Node { points[mid], -1, -1, axis });
    const int32_t leftChild = buildRecursive(points, first, mid);
    const int32_t rightChild = buildRecursive(points, mid + 1, last);
    nodes[static_cast<size_t>(number)].left = leftChild;
    nodes[static_cast<size_t>(number)].right = rightChild;
    return number;
}

void HrtfSpatialIndex::searchRecursive(int32_t node, const std::array<double, 3>& query, int32_t k,
                                       HrtfNeighbourList& best) const
{
    const auto count = static_cast<size_t>(std::clamp(k, 1, static_cast<int32_t>(best.size())));

    while (node >= 0 && static_cast<size_t>(node) < nodes.size())
    {
        const Node& current = nodes[static_cast<size_t>(node)];
        const double dx = query[0] - current.point.x;
        const double dy = query[1] - current.point.y;
        const double dz = query[2] - current.point.z;
        const double d = std::fma(dz, dz, std::fma(dy, dy, dx * dx));

        HrtfSpatialNeighbour candidate { current.point.measurementIndex, d };
        if (precedes(candidate, best[count - 1]))
        {
            // Insertion into the sorted prefix: the candidate swaps into its place and each
            // displaced entry moves down one, the last falling out.
            for (size_t i = 0; i < count; ++i)
                if (precedes(candidate, best[i]))
                    std::swap(candidate, best[i]);
        }

        const double diff = query[current.axis] - coordinate(current.point, current.axis);
        const int32_t nearChild = diff < 0.0 ? current.left : current.right;
        const int32_t farChild = diff < 0.0 ? current.right : current.left;
        searchRecursive(nearChild, query, k, best);

        // No point across the splitting plane is closer than diff. With diff 0.5 and a worst kept
        // squared distance of 0.2, 0.25 exceeds it and the far side is skipped; equality still
        // searches, since a lower index can win a tie.
        if (diff * diff > best[count - 1].distanceSquared)
            return;
        node = farChild;
    }
}
} // namespace hlv
