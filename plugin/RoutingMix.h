#pragma once

#include "engine/binaural/RoutingMatrix.h"

namespace hlv
{
// Mixes up to 64 gathered host inputs into the loudspeaker feeds of the
// matrix's feedBuffer for one sub-block of n samples: cell gain, polarity and
// delay, loudspeaker solo, mute and delay, every change ramped. Audio thread;
// allocates nothing.
void mixRoutingMatrix(RoutingMatrix& matrix, const float* const* inputs, int gatheredCount, float inputGain, int n) noexcept;
} // namespace hlv
