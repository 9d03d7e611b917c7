#pragma once

#include "engine/binaural/SceneModel.h"

#include <array>

namespace hlv
{
// Share of a loudspeaker's power that reaches the diffuse field (0.35..1).
float diffuseSpeakerRadiationGain(const VirtualSpeaker& speaker);

// Gains of the four directivity bands (below 180 Hz, 180..710 Hz, 710..2800 Hz,
// above 2800 Hz) towards the listener; band 0 is always 1.
std::array<float, 4> speakerDirectivityGains(const VirtualSpeaker& speaker, Vec3 listener);
} // namespace hlv
