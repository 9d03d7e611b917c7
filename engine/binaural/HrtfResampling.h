#pragma once

#include "engine/binaural/HrtfDataset.h"
#include "engine/binaural/HrtfLoadResult.h"

namespace hlv
{
// Brings a dataset to another sample rate with libmysofa's resampler; delays,
// directions and the spatial index are kept. Used for built-in set 1, which is
// stored at 48 kHz. A rate within 0.5 Hz of the dataset's keeps the dataset.
HrtfLoadResult resampleDataset(const std::shared_ptr<const HrtfDataset>& dataset, double targetSampleRate);
} // namespace hlv
