#pragma once

#include "engine/binaural/HrtfDataset.h"

#include <memory>
#include <vector>

namespace hlv::hrtfEq
{
// Taps of the equaliser at sampleRate: ceil(sampleRate * 512 / 48000).
int filterLength(double sampleRate);

// Minimum-phase FIR whose magnitude is the inverse diffuse-field reference.
// Throws std::invalid_argument for an unsupported rate.
std::vector<float> designDiffuseFieldFilter(double sampleRate);

// Returns an equalised copy of the dataset, at the dataset's own rate.
// Built-in set 1 keeps only the first ceil(rate * 256 / 48000) samples.
// Throws std::invalid_argument("Unsupported HRTF EQ sample rate") when the
// rate is not finite or outside 8000..384000 Hz. Loader thread only.
std::shared_ptr<const HrtfDataset> applyDiffuseFieldEqualization(const HrtfDataset& dataset, bool builtInSetOne);
} // namespace hlv::hrtfEq
