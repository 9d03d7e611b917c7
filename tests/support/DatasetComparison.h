/*
 * Scalar and sample data are compared by their bytes, names and counts with plain equality, and
 * each difference becomes a test failure in the calling test. Settings are checked first, then
 * measurements, then index nodes, both lists position by position. A mismatch in list size ends
 * the comparison early, because later indexing relies on equal sizes.
 */
#pragma once

// Bit-for-bit comparison of two HRTF datasets (samples, directions, delays,
// interpolation geometry and the spatial index).

#include "engine/binaural/HrtfDataset.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hlv::testing
{
template <typename T>
bool sameBits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Chosen over the template for sample vectors, whose own bytes hold pointers rather than samples.
// The empty check keeps null data pointers away from memcmp.
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

inline void expectIdenticalDatasets(const HrtfDataset& a, const HrtfDataset& b)
{
    EXPECT_TRUE(sameBits(a.sampleRate, b.sampleRate)) << a.sampleRate << " vs " << b.sampleRate;
    EXPECT_EQ(a.irLength, b.irLength);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.sofaConventions, b.sofaConventions);
    EXPECT_EQ(a.neighbourCount, b.neighbourCount);
    EXPECT_TRUE(sameBits(a.azimuthSpacing, b.azimuthSpacing));
    EXPECT_EQ(a.rootNode, b.rootNode);
    ASSERT_EQ(a.measurements.size(), b.measurements.size());
    size_t differing = 0;
    for (size_t i = 0; i < a.measurements.size(); ++i)
    {
        const auto& x = a.measurements[i];
        const auto& y = b.measurements[i];
        const bool same = sameBits(x.azimuth, y.azimuth) && sameBits(x.elevation, y.elevation)
                          && sameBits(x.distance, y.distance) && sameBits(x.delayLeft, y.delayLeft)
                          && sameBits(x.delayRight, y.delayRight) && sameBits(x.left, y.left)
                          && sameBits(x.right, y.right);
        // The counter grows only for differing measurements: with ten of them, three are named and
        // the check below reports 10.
        if (! same && differing++ < 3)
            ADD_FAILURE() << "measurement " << i << " differs";
    }
    EXPECT_EQ(differing, 0u);
    ASSERT_EQ(a.index.nodes.size(), b.index.nodes.size());
    for (size_t i = 0; i < a.index.nodes.size(); ++i)
    {
        const auto& x = a.index.nodes[i];
        const auto& y = b.index.nodes[i];
        const bool same = sameBits(x.point.x, y.point.x) && sameBits(x.point.y, y.point.y)
                          && sameBits(x.point.z, y.point.z) && x.point.measurementIndex == y.point.measurementIndex
                          && x.left == y.left && x.right == y.right && x.axis == y.axis;
        if (! same)
        {
            ADD_FAILURE() << "index node " << i << " differs";
            break;
        }
    }
}
} // namespace hlv::testing
