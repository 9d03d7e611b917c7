/*
 * Builds an impulse-response pair for any direction by blending the measurements nearest to it.
 * The spatial index proposes neighbours, their angles to the query are computed afresh and sorted,
 * and weights that fall with angle are normalised to a sum of one. The same weights blend samples
 * and delays. The interpolation mode has no effect on the result.
 */
#include "engine/binaural/HrtfInterpolator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hlv
{
namespace
{
    struct Candidate
    {
        size_t measurementIndex = 0;
        double angle = 0.0;
    };

    // NaN angles (damaged directions) sort last instead of breaking the sort.
    bool candidateLess(const Candidate& a, const Candidate& b)
    {
        const bool aNan = std::isnan(a.angle);
        const bool bNan = std::isnan(b.angle);
        if (aNan != bNan)
            return bNan;
        if (! aNan && a.angle != b.angle)
            return a.angle < b.angle;
        return a.measurementIndex < b.measurementIndex;
    }
} // namespace

InterpolatedHrir HrtfInterpolator::interpolate(const HrtfDataset& dataset, float azimuth, float elevation,
                                               HrtfInterpolationMode)
{
    InterpolatedHrir result;
    const size_t length = dataset.irLength > 0 ? static_cast<size_t>(dataset.irLength) : 0;
    result.left.assign(length, 0.0f);
    result.right.assign(length, 0.0f);

    const auto& measurements = dataset.measurements;
    // With nothing to search, the caller gets zeros of the full length and zero delays.
    if (measurements.empty() || dataset.index.nodes.empty() || dataset.rootNode < 0)
        return result;

    const double az = azimuth;
    const double el = elevation;
    // Unit vector with azimuth 0 along +y and turning towards +x, as in HrirMeasurement.
    const std::array<double, 3> query { std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el) };

    // 64 is the capacity of the fixed arrays below.
    const int32_t k = std::clamp(dataset.neighbourCount, 1, 64);
    const size_t m = std::min({ dataset.index.nodes.size(), static_cast<size_t>(k), size_t { 64 } });
    const size_t n = std::min(static_cast<size_t>(k), measurements.size());

    HrtfNeighbourList best {};
    dataset.index.searchRecursive(dataset.rootNode, query, static_cast<int32_t>(m), best);

    std::array<Candidate, 64> candidates {};
    size_t candidateCount = 0;
    for (size_t i = 0; i < m; ++i)
    {
        const size_t index = best[i].measurementIndex;
        if (index >= measurements.size())
            continue;
        const double mAz = measurements[index].azimuth;
        const double mEl = measurements[index].elevation;
        const double dot = query[0] * std::sin(mAz) * std::cos(mEl) + query[1] * std::cos(mAz) * std::cos(mEl)
                           + query[2] * std::sin(mEl);
        // Rounding can push the dot product of two unit vectors slightly past 1, where acos would
        // return NaN.
        candidates[candidateCount++] = Candidate { index, std::acos(std::clamp(dot, -1.0, 1.0)) };
    }
    if (candidateCount == 0)
        return result;
    std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(candidateCount), candidateLess);

    const size_t used = std::min(n, candidateCount);
    std::array<double, 64> weights {};
    const double spacing = std::max(static_cast<double>(dataset.azimuthSpacing), 0.0);
    // An exact hit is used alone only without azimuth spacing; a positive spacing keeps the blend
    // even there.
    bool nearestAlone = used == 1 || (candidates[0].angle < 1e-8 && spacing == 0.0);

    if (! nearestAlone && used >= 4)
    {
        // The farthest neighbour sets the radius and gets weight zero, so a measurement fades out
        // before it leaves the set. With radius 0.2 and no spacing, angles 0.05 and 0.1 give 15
        // and 5, squared 225 and 25. The negated test also catches a NaN radius.
        const double radius = candidates[used - 1].angle;
        if (! (radius > 1e-10))
            nearestAlone = true;
        else
            for (size_t i = 0; i + 1 < used; ++i)
            {
                const double d = std::max(candidates[i].angle, 1e-10);
                if (d < radius)
                {
                    const double w = (radius - d) / (radius * std::sqrt(d * d + spacing * spacing));
                    weights[i] = w * w;
                }
            }
    }
    else if (! nearestAlone)
    {
        // With two or three neighbours, dropping the farthest would lose too much, so plain
        // inverse angles are used: 0.1 and 0.3 get shares of 0.75 and 0.25.
        for (size_t i = 0; i < used; ++i)
            weights[i] = 1.0 / std::max(candidates[i].angle, 1e-8);
    }

    double total = 0.0;
    for (size_t i = 0; i < used; ++i)
        total += weights[i];
    // Neighbours all at the same angle reach the radius together and total zero; the first
    // candidate then stands alone, as it does for a NaN total.
    if (nearestAlone || ! (total > std::numeric_limits<double>::epsilon()))
    {
        weights.fill(0.0);
        weights[0] = 1.0;
        total = 1.0;
    }

    for (size_t i = 0; i < used; ++i)
    {
        const auto u = static_cast<float>(weights[i] / total);
        if (u == 0.0f)
            continue;
        const HrirMeasurement& source = measurements[candidates[i].measurementIndex];
        // A response shorter than irLength adds only the samples it has; a longer one is cut.
        const size_t leftCount = std::min(length, source.left.size());
        const size_t rightCount = std::min(length, source.right.size());
        for (size_t s = 0; s < leftCount; ++s)
            result.left[s] = std::fma(u, source.left[s], result.left[s]);
        for (size_t s = 0; s < rightCount; ++s)
            result.right[s] = std::fma(u, source.right[s], result.right[s]);
        result.delayLeft = std::fma(u, source.delayLeft, result.delayLeft);
        result.delayRight = std::fma(u, source.delayRight, result.delayRight);
    }
    return result;
}
} // namespace hlv
