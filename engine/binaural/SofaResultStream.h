#pragma once

// The SOFA parser helper's answer: one load result (a dataset or a failure)
// in a compact binary form, written by the helper to its standard output and
// read back by the plug-in with every size checked before it is trusted.
//
// Layout (native byte order; helper and plug-in come from the same build):
//   header   "HLVSOFAR", u32 version, u32 kind, u64 payload bytes
//   failure  i32 code, u32 message bytes, message (UTF-8)
//   dataset  f64 sample rate, u32 samples per response (N), u32 measurements
//            (M), u32 conventions bytes, conventions, then per measurement
//            f32 azimuth, elevation, distance, delay left, delay right and
//            N left then N right samples
// Nothing follows the payload.

#include "engine/binaural/HrtfLoadResult.h"
#include "engine/binaural/HrtfSizeLimits.h"
#include "engine/binaural/SofaLoader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace hlv::sofaresult
{
constexpr uint32_t formatVersion = 1;
constexpr uint32_t kindDataset = 1;
constexpr uint32_t kindFailure = 2;
constexpr size_t headerBytes = 8 + 4 + 4 + 8;

// Bounds on what the plug-in accepts: the sets the later load stages can
// afford (also the resampler's own cap), and short texts.
constexpr uint64_t maximumSamples = hrtfLimits::maximumSamples;
constexpr uint64_t maximumMeasurements = hrtfLimits::maximumMeasurements;
constexpr uint32_t maximumTextBytes = 64 * 1024;

// Receives the encoded bytes in order; false stops the write.
using Sink = std::function<bool(const void* data, size_t size)>;

// Encodes a result: its dataset when it has one, else its code and message.
bool write(const HrtfLoadResult& result, const Sink& sink);

// Where the reader's bytes come from (the helper's pipe, or memory in tests).
class Source
{
public:
    virtual ~Source() = default;
    // Exactly size bytes, or false (end of data, error or time-out).
    virtual bool read(void* destination, size_t size) = 0;
    // True once the data has ended; false when more bytes follow.
    virtual bool atEnd() = 0;
};

struct ReadOutcome
{
    bool wellFormed = false;
    HrtfLoadResult result; // meaningful only when wellFormed
    std::string problem;   // why the bytes were refused
};

// Reads one result for a load at targetSampleRate. A dataset gets the given
// name and its interpolation geometry and spatial index rebuilt here.
ReadOutcome read(Source& source, double targetSampleRate, std::string name);
} // namespace hlv::sofaresult
