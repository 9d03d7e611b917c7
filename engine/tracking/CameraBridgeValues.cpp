/*
 * Range and age checks for values read from the bridge, written so that extreme inputs give a
 * plain yes or no.
 */
#include "engine/tracking/CameraBridgeValues.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hlv::camera_bridge
{
bool isDrawableFaceOverlay(const std::array<float, pose::faceOverlayCount>& overlay) noexcept
{
    // The comparisons are false for NaN.
    return std::all_of(overlay.begin(), overlay.end(), [](float value) { return value >= 0.0f && value <= 1.0f; });
}

bool isHeartbeatFresh(int64_t heartbeat, int64_t now, int64_t timeoutMilliseconds) noexcept
{
    if (heartbeat == 0)
        return false;
    constexpr int64_t earliest = std::numeric_limits<int64_t>::min();
    // With now 10000 and timeout 2000, a heartbeat of 8000 is fresh and 7999 is not. The timeout
    // must not be negative.
    const int64_t oldestFresh = now < earliest + timeoutMilliseconds ? earliest : now - timeoutMilliseconds;
    return heartbeat >= oldestFresh;
}
} // namespace hlv::camera_bridge
