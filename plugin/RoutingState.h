#pragma once

#include "engine/binaural/RoutingMatrix.h"

#include <juce_data_structures/juce_data_structures.h>

namespace hlv::state
{
// "ROUTING_MATRIX": the two counts, then slot by slot its "SPEAKER_STATE"
// (when soloed or muted) and its routed cells as "ROUTE". Reads the matrix
// the way the audio thread does, without a lock.
juce::ValueTree routingMatrixToTree(const RoutingMatrix& matrix);

// Clears every cell and slot flag, then applies the "ROUTE" and
// "SPEAKER_STATE" children with indices in 0..63, values clamped; later
// children win. Counts and loudspeaker delays stay as they are.
void restoreRoutingFromTree(RoutingMatrix& matrix, const juce::ValueTree& routing);
} // namespace hlv::state
