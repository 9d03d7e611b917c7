#pragma once

#include "engine/binaural/HrtfDataset.h"

#include <functional>
#include <memory>
#include <vector>

namespace hlv::hrtfEq
{
// Taps of the equaliser at sampleRate: ceil(sampleRate * 512 / 48000).
int filterLength(double sampleRate);

// Minimum-phase FIR whose magnitude is the inverse diffuse-field reference.
// Throws std::invalid_argument for an unsupported rate.
std::vector<float> designDiffuseFieldFilter(double sampleRate);

// True when the stage should give up; asked between measurements.
using StopCheck = std::function<bool()>;

extern const char* const tooLargeMessage;

// Samples per equalised response: the full convolution, or for built-in
// set 1 only its first ceil(rate * 256 / 48000) samples.
int outputLength(const HrtfDataset& dataset, bool builtInSetOne);

// Whether the equalised responses stay within hrtfLimits::maximumSamples.
bool fitsWithinLimits(const HrtfDataset& dataset, bool builtInSetOne);

// Returns an equalised copy of the dataset, at the dataset's own rate.
// Throws std::invalid_argument("Unsupported HRTF EQ sample rate") when the
// rate is not finite or outside 8000..384000 Hz, and std::length_error
// (tooLargeMessage) before any work when the copy would not fit the limits.
// Returns null, having freed what it built, once shouldStop says so; it asks
// every few milliseconds of work. Loader thread only.
std::shared_ptr<const HrtfDataset> applyDiffuseFieldEqualization(const HrtfDataset& dataset, bool builtInSetOne,
                                                                 const StopCheck& shouldStop = {});
} // namespace hlv::hrtfEq
