/*
 * Checks `HrtfInterpolator::interpolate` against weights worked out independently in the tests.
 * `makeDataset` builds measurements whose left responses turn the result into a list of blend
 * weights, and fills the search tree that the lookup uses. The cases cover sparse and dense sets,
 * sets of one, three and four measurements, the seam at plus and minus pi, ties and an empty set.
 */
#include "engine/binaural/HrtfInterpolator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace hlv;

namespace
{
constexpr float degree = 3.14159265f / 180.0f;

// Left response of measurement i is one-hot at sample i, so an interpolated
// left response reads back as the blend weights. Delays are the index in ms.
HrtfDataset makeDataset(const std::vector<std::pair<float, float>>& directions, int neighbours = 8, float spacing = 0.0f)
{
    HrtfDataset d;
    d.sampleRate = 48000.0;
    // The response length equals the number of measurements, which gives each measurement a sample
    // of its own.
    d.irLength = static_cast<int32_t>(directions.size());
    d.neighbourCount = neighbours;
    d.azimuthSpacing = spacing;
    std::vector<HrtfDirectionPoint> points;
    for (size_t i = 0; i < directions.size(); ++i)
    {
        HrirMeasurement m;
        m.azimuth = directions[i].first;
        m.elevation = directions[i].second;
        m.distance = 1.0f;
        m.left.assign(directions.size(), 0.0f);
        m.left[i] = 1.0f;
        // The right response is constant at the index, so a blended one holds the weighted mean of
        // the indices.
        m.right.assign(directions.size(), static_cast<float>(i));
        m.delayLeft = 0.001f * static_cast<float>(i);
        m.delayRight = 0.002f * static_cast<float>(i);
        d.measurements.push_back(m);
        // Unit vector with the front, azimuth 0 and elevation 0, at (0, 1, 0) and azimuth +90
        // degrees at (1, 0, 0). The last field ties the point to its measurement.
        const double az = m.azimuth, el = m.elevation;
        points.push_back({ std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el), i });
    }
    d.index.nodes.reserve(points.size());
    d.rootNode = d.index.buildRecursive(points, 0, points.size());
    return d;
}

std::vector<std::pair<float, float>> ringWithNeighbours(float stepDegrees)
{
    std::vector<std::pair<float, float>> directions;
    // The main ring comes first, so index i lies at -180 + i * step degrees. The limit leaves out
    // +180, which would repeat the first direction. A step of 15 gives 24 points, followed by two
    // rings of 12.
    for (float az = -180.0f; az < 179.999f; az += stepDegrees)
        directions.push_back({ az * degree, 0.0f });
    for (const float el : { -30.0f, 30.0f })
        for (float az = -180.0f; az < 179.0f; az += 30.0f)
            directions.push_back({ az * degree, el * degree });
    return directions;
}

double angleBetween(float az1, float el1, float az2, float el2)
{
    const double a1 = az1, e1 = el1, a2 = az2, e2 = el2;
    const double dot = std::sin(a1) * std::cos(e1) * std::sin(a2) * std::cos(e2)
                       + std::cos(a1) * std::cos(e1) * std::cos(a2) * std::cos(e2) + std::sin(e1) * std::sin(e2);
    // Rounding can push the dot product of equal directions just past 1, where `acos` returns NaN;
    // hence the clamp.
    return std::acos(std::clamp(dot, -1.0, 1.0));
}

// Relies on the one-hot left responses: the position of the largest sample is the index of the
// measurement with the largest weight.
size_t largestWeight(const InterpolatedHrir& h)
{
    return static_cast<size_t>(std::max_element(h.left.begin(), h.left.end()) - h.left.begin());
}
} // namespace

TEST(HrtfInterpolator, SparseSetReturnsAnExactMeasurementUnchanged)
{
    const auto d = makeDataset(ringWithNeighbours(15.0f));
    // Measurement 5 lies at -180 + 5 * 15 = -105 degrees on the main ring. With a spacing of 0 an
    // exact hit must be returned as it is, not blended.
    const auto& target = d.measurements[5];
    const auto h = HrtfInterpolator::interpolate(d, target.azimuth, target.elevation, HrtfInterpolationMode::weightedNeighbours);
    ASSERT_EQ(h.left.size(), d.measurements.size());
    EXPECT_EQ(h.left, target.left);
    EXPECT_EQ(h.right, target.right);
    EXPECT_FLOAT_EQ(h.delayLeft, target.delayLeft);
    EXPECT_FLOAT_EQ(h.delayRight, target.delayRight);
}

TEST(HrtfInterpolator, DenseSetBlendsRingNeighboursAroundAnExactMeasurement)
{
    const auto d = makeDataset(ringWithNeighbours(1.0f), 64, 1.0f * degree);
    // Index 100 is -80 degrees. The spacing of one degree keeps the weight finite at angle zero,
    // so the exact measurement leads but its ring neighbours take a share as well.
    const size_t exact = 100;
    const auto h = HrtfInterpolator::interpolate(d, d.measurements[exact].azimuth, 0.0f);
    EXPECT_EQ(largestWeight(h), exact);
    EXPECT_LT(h.left[exact], 1.0f);
    EXPECT_GT(h.left[exact - 1], 0.0f);
    EXPECT_GT(h.left[exact + 1], 0.0f);
    EXPECT_NEAR(std::accumulate(h.left.begin(), h.left.end(), 0.0f), 1.0f, 1e-5f);
}

TEST(HrtfInterpolator, ModifiedShepardWeightsOverTheNearestNeighbours)
{
    const auto directions = ringWithNeighbours(5.0f);
    for (const auto& [neighbours, spacing] : { std::pair { 8, 0.0f }, std::pair { 64, 2.0f * degree } })
    {
        const auto d = makeDataset(directions, neighbours, spacing);
        for (const auto& [az, el] : { std::pair { 13.0f, 4.0f }, std::pair { -97.0f, -20.0f }, std::pair { 178.0f, 12.0f } })
        {
            SCOPED_TRACE(testing::Message() << neighbours << " neighbours at " << az << ", " << el);
            std::vector<std::pair<double, size_t>> byAngle;
            for (size_t i = 0; i < directions.size(); ++i)
                byAngle.push_back({ angleBetween(az * degree, el * degree, directions[i].first, directions[i].second), i });
            std::sort(byAngle.begin(), byAngle.end());
            const auto n = std::min(static_cast<size_t>(neighbours), directions.size());
            // The radius is the angle of the farthest of the n neighbours. Its own weight would be
            // zero, which is why the loop below stops one short of it.
            const double radius = byAngle[n - 1].first;
            std::vector<double> expected(directions.size(), 0.0);
            double total = 0.0;
            for (size_t i = 0; i + 1 < n; ++i)
            {
                const double a = byAngle[i].first;
                // Weights fall to zero at the radius, and the spacing flattens them near angle
                // zero. With spacing 0 and a radius of 20 degrees, angles of 5 and 10 give 0.15
                // and 0.05, squared 0.0225 and 0.0025, so the nearer one counts nine times as
                // much.
                const double w = (radius - a) / (radius * std::sqrt(a * a + double(spacing) * spacing));
                expected[byAngle[i].second] = w * w;
                total += w * w;
            }
            const auto h = HrtfInterpolator::interpolate(d, az * degree, el * degree);
            for (size_t i = 0; i < directions.size(); ++i)
                EXPECT_NEAR(h.left[i], expected[i] / total, 1e-5) << i;
        }
    }
}

TEST(HrtfInterpolator, ThreeMeasurementsUseInverseDistanceOverAll)
{
    const auto d = makeDataset({ { 0.0f, 0.0f }, { -90.0f * degree, 0.0f }, { 90.0f * degree, 0.0f } });
    const float az = 20.0f * degree;
    const auto h = HrtfInterpolator::interpolate(d, az, 0.0f);
    double weights[3];
    double total = 0.0;
    // No radius applies here, so the farthest of the three keeps a share too. The angles are 20,
    // 110 and 70 degrees, which gives weights of about 0.68, 0.12 and 0.19 and a left delay of
    // about 0.51 ms.
    for (size_t i = 0; i < 3; ++i)
        total += weights[i] = 1.0 / angleBetween(az, 0.0f, d.measurements[i].azimuth, 0.0f);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(h.left[i], weights[i] / total, 1e-6) << i;
    EXPECT_NEAR(h.delayLeft, 0.001 * (weights[1] + 2 * weights[2]) / total, 1e-7);
}

TEST(HrtfInterpolator, SingleMeasurementAnswersEveryDirection)
{
    const auto d = makeDataset({ { 0.5f, 0.2f } });
    for (const auto& [az, el] : { std::pair { 0.0f, 0.0f }, std::pair { -3.0f, 1.2f }, std::pair { 3.1415927f, -1.5f } })
    {
        const auto h = HrtfInterpolator::interpolate(d, az, el);
        ASSERT_EQ(h.left.size(), 1u);
        // The only measurement gets the full weight however far it is from the direction asked
        // for.
        EXPECT_EQ(h.left[0], 1.0f);
    }
}

TEST(HrtfInterpolator, PlusAndMinusPiFindTheSameNeighbours)
{
    for (const auto& [neighbours, spacing] : { std::pair { 8, 0.0f }, std::pair { 64, 1.0f * degree } })
    {
        const auto d = makeDataset(ringWithNeighbours(7.0f), neighbours, spacing);
        const auto plus = HrtfInterpolator::interpolate(d, 3.1415927f, 0.1f);
        const auto minus = HrtfInterpolator::interpolate(d, -3.1415927f, 0.1f);
        // Both azimuths name the direction straight behind. The comparison allows a small
        // difference because the sign changes the rounding of the trigonometry.
        for (size_t i = 0; i < plus.left.size(); ++i)
            EXPECT_NEAR(plus.left[i], minus.left[i], 1e-5f) << i;
    }
}

TEST(HrtfInterpolator, EqualAnglesFallBackToTheSmallestIndex)
{
    // Four measurements exactly 20 degrees from the front, none in front.
    const float a = 20.0f * degree;
    // All four angles equal the radius, so the weight formula gives zero for each and there is no
    // total to divide by. The answer must then be measurement 0 alone, whose delays are zero.
    const auto d = makeDataset({ { 0.0f, a }, { a, 0.0f }, { -a, 0.0f }, { 0.0f, -a } });
    const auto h = HrtfInterpolator::interpolate(d, 0.0f, 0.0f);
    EXPECT_EQ(h.left, d.measurements[0].left);
    EXPECT_FLOAT_EQ(h.delayRight, 0.0f);
}

TEST(HrtfInterpolator, DatasetWithoutMeasurementsGivesEmptyResponses)
{
    HrtfDataset d;
    // A response length is set on purpose: without measurements the result must be empty, not 16
    // zeros.
    d.irLength = 16;
    const auto h = HrtfInterpolator::interpolate(d, 0.0f, 0.0f);
    EXPECT_TRUE(h.left.empty());
    EXPECT_TRUE(h.right.empty());
    EXPECT_EQ(h.delayLeft, 0.0f);
}
