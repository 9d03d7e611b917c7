#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace hlv::sofawriter
{
// Everything one SimpleFreeFieldHRIR file holds. Positions are SOFA's own:
// spherical, azimuth in degrees counter-clockwise from the front, elevation in
// degrees, radius in metres.
struct SofaDescription
{
    std::vector<double> sampleRates { 48000.0 };      // one value for a valid file
    std::vector<std::array<double, 3>> sourcePositions; // M entries
    int receiverCount = 2;                             // R
    int irLength = 0;                                  // N
    std::vector<float> impulseResponses;               // M x R x N, measurement, receiver, sample
    std::vector<double> delays;                        // empty, R, or M x R values, samples
    std::string conventions = "SimpleFreeFieldHRIR";
    std::string title = "HRTF set";
    std::string organization;
    std::string license = "No license provided";
    std::string comment;
    std::vector<std::pair<std::string, std::string>> extraAttributes;
    // Leaves Data.IR unwritten (declared only); for files whose declared
    // size is far larger than the file itself.
    bool declareOnly = false;
    // Measurements per stored chunk of Data.IR; 0 leaves it to netCDF. libmysofa
    // 1.3.1 refuses netCDF's own chunking of a Data.IR above a few MiB; chunks
    // of at most 8 MiB, at most a few dozen of them, load.
    size_t measurementsPerChunk = 0;
};

// Writes a netCDF-4 file in the layout libmysofa reads: structure first,
// headers compacted (h5repack -L), values last. Returns an empty string on
// success, else the reason; a failed write leaves no file at path.
std::string writeSofa(const SofaDescription& description, const std::string& path);

// Checks shapes before writing: empty when consistent, else the reason.
std::string validate(const SofaDescription& description);
} // namespace hlv::sofawriter
