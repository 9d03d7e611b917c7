/*
 * Lists the resonances of a box-shaped room and tells how strongly a point couples to one of them.
 * The listing bounds the order on each axis, tests every combination within those bounds, sorts by
 * frequency, groups near-equal frequencies and only then shortens the list. Grouping depends on
 * the sort, and group sizes depend on the cut coming last. The coupling uses only a mode's three
 * orders, so it needs the same room that the mode was calculated for.
 */
#include "engine/room/RoomModes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace hlv
{
namespace
{
    int highestAxialOrder(double extent, const RoomModeCalculationOptions& options) noexcept
    {
        // Order n along a side L resonates at n x c / (2 L), solved here for n. A side of 5.3 m
        // with 500 Hz and 343 m/s gives 15.45, so 15.
        const double order = std::floor(extent * (2.0 * options.maximumFrequencyHz) / options.speedOfSound);
        // Capped before the cast so that a huge room cannot overflow an int. A negative maximum
        // frequency gives 0.
        return order >= 0.0 ? (int) std::min(order, 1.0e6) : 0;
    }

    // Divides by extent, so callers must have checked that the room is valid.
    float clampedFraction(float coordinate, float minimum, float extent) noexcept
    {
        return std::clamp((coordinate - minimum) / extent, 0.0f, 1.0f);
    }
} // namespace

std::vector<RoomMode> RoomModeCalculator::calculate(const RoomDescription& room, RoomModeCalculationOptions options)
{
    std::vector<RoomMode> modes;
    if (! room.isValid() || ! (options.speedOfSound > 0.0) || ! std::isfinite(options.speedOfSound)
        || ! std::isfinite(options.maximumFrequencyHz))
        return modes;

    const double w = (double) room.maximum.x - (double) room.minimum.x;
    const double l = (double) room.maximum.y - (double) room.minimum.y;
    const double h = (double) room.maximum.z - (double) room.minimum.z;
    const int nxMax = highestAxialOrder(w, options);
    const int nyMax = highestAxialOrder(l, options);
    const int nzMax = highestAxialOrder(h, options);
    const double halfSpeed = options.speedOfSound / 2.0;
    // Keeps a mode that lies on the maximum but whose computed frequency rounds just above it.
    const double limit = std::nextafter(options.maximumFrequencyHz, std::numeric_limits<double>::infinity());

    for (int nx = 0; nx <= nxMax; ++nx)
        for (int ny = 0; ny <= nyMax; ++ny)
            for (int nz = 0; nz <= nzMax; ++nz)
            {
                // All orders zero means uniform pressure at 0 Hz, which is not a resonance.
                if (nx == 0 && ny == 0 && nz == 0)
                    continue;
                const double x = nx / w, y = ny / l, z = nz / h;
                const double f = halfSpeed * std::sqrt(std::fma(z, z, std::fma(x, x, y * y)));
                // Needed although each order is bounded, because orders that fit alone can exceed
                // the limit when combined.
                if (! (f <= limit))
                    continue;
                RoomMode mode;
                mode.nx = nx;
                mode.ny = ny;
                mode.nz = nz;
                mode.frequencyHz = f;
                mode.kind = (nx != 0) + (ny != 0) + (nz != 0) - 1;
                modes.push_back(mode);
            }

    // Comparing the orders after the frequency gives ties a fixed sequence, so the result is
    // repeatable.
    std::sort(modes.begin(), modes.end(), [](const RoomMode& a, const RoomMode& b) {
        return std::tie(a.frequencyHz, a.nx, a.ny, a.nz) < std::tie(b.frequencyHz, b.nx, b.ny, b.nz);
    });

    int64_t group = 0;
    for (size_t start = 0; start < modes.size(); ++group)
    {
        size_t end = start + 1;
        // Measured from the first mode of the group, not the previous one, so a chain of tiny
        // steps cannot stretch a group beyond 1e-4 Hz.
        while (end < modes.size() && std::abs(modes[end].frequencyHz - modes[start].frequencyHz) <= 1e-4)
            ++end;
        for (size_t i = start; i < end; ++i)
        {
            modes[i].group = group;
            modes[i].groupSize = (int) (end - start);
        }
        start = end;
    }

    // Drops the highest frequencies. A negative maximum count counts as 0 and empties the list.
    if ((int) modes.size() > std::max(options.maximumModeCount, 0))
        modes.resize((size_t) std::max(options.maximumModeCount, 0));
    return modes;
}

float RoomModeSpatialModel::pressureCoupling(const RoomMode& mode, const RoomDescription& room, Vec3 point) noexcept
{
    if (! room.isValid())
        return 0.0f;

    constexpr float pi = 3.1415927f;
    const float u = clampedFraction(point.x, room.minimum.x, room.maximum.x - room.minimum.x);
    const float v = clampedFraction(point.y, room.minimum.y, room.maximum.y - room.minimum.y);
    const float w = clampedFraction(point.z, room.minimum.z, room.maximum.z - room.minimum.z);
    // An axis of order 0 contributes a factor of 1. Order 1 gives 1 at the minimum wall, 0 in the
    // middle and -1 at the opposite wall.
    return std::cos(u * ((float) mode.nx * pi)) * std::cos(v * ((float) mode.ny * pi)) * std::cos(((float) mode.nz * pi) * w);
}
} // namespace hlv
