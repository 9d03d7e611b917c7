#pragma once

#include <cstdint>

namespace hlv::hrtfLimits
{
// Response samples of one HRTF set, both ears of every measurement: 256 MiB
// of floats. The reader hands over no larger set, and a stage that grows the
// responses refuses a set it would take past this, so a whole load holds at
// most the parsed set and one grown copy (about half a gibibyte).
constexpr uint64_t maximumSamples = uint64_t { 64 } * 1024 * 1024;

// Far more directions than any measured set. Each one also costs its
// bookkeeping (two vectors and a tree node, about 150 bytes).
constexpr uint64_t maximumMeasurements = uint64_t { 1 } << 20;
} // namespace hlv::hrtfLimits
