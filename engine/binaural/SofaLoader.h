#pragma once

#include "engine/binaural/IHrtfLoader.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct MYSOFA_HRTF;

namespace hlv
{
class SofaLoader : public IHrtfLoader
{
public:
    // Files above this size are refused before anything is read.
    static constexpr int64_t maximumFileSize = int64_t { 256 } * 1024 * 1024;

    // Largest response sample accepted: measured sets peak near 1; a sample
    // beyond this (or not finite) would overflow the renderer's sums and
    // reach both ears.
    static constexpr float maximumSampleMagnitude = 1.0e6f;
    static const char* const unusableSamplesMessage;

    // True when every value is finite and within maximumSampleMagnitude.
    static bool areUsableSamples(const float* samples, size_t count) noexcept;

    ~SofaLoader() override = default;

    HrtfLoadResult load(const juce::File& file, double targetSampleRate) const override;

    // Parses a complete SOFA file image; the memory is only read.
    HrtfLoadResult loadMemory(const void* data, size_t size, std::string name, double targetSampleRate) const;

    static std::string backendErrorMessage(int code);

    // Everything after libmysofa's own parse and check: shape checks,
    // resampling, direction mapping and the dataset build. The record must
    // hold malloc'ed arrays (resampling replaces them); it stays owned by the
    // caller.
    static HrtfLoadResult buildDataset(MYSOFA_HRTF& hrtf, std::string name, double targetSampleRate);

    // The last build steps, interpolation geometry and spatial index, for a
    // dataset whose measurements are in place.
    static void completeDataset(HrtfDataset& dataset);
};
} // namespace hlv
