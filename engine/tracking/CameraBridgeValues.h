#pragma once

#include "engine/tracking/CameraBridgeLayout.h"

#include <array>
#include <cstdint>

namespace hlv::camera_bridge
{
// Checks on values the bridge process writes into the shared object: that
// process is not trusted to keep them sane.

// Face centre, size and landmarks as fractions of the camera frame. Only a
// set of finite values within the frame (0..1) is drawn; anything else means
// no overlay.
bool isDrawableFaceOverlay(const std::array<float, pose::faceOverlayCount>& overlay) noexcept;

// Whether a bridge heartbeat (milliseconds since 1970, 0 = never) is at most
// timeout old at now. No value of either makes the comparison overflow.
bool isHeartbeatFresh(int64_t heartbeat, int64_t now, int64_t timeoutMilliseconds) noexcept;
} // namespace hlv::camera_bridge
