#pragma once

#include <array>
#include <cstdint>

namespace morvel
{
enum class CurvePreset : int
{
    none = 0,
    inEar711Gras = 1,
    overEar711Gras = 2,
    inEar5128 = 3,
    overEar5128 = 4
};

// Sample rates at which the profile Q values are tabulated.
constexpr std::array<double, 7> correctionRates { 32000.0, 44100.0, 48000.0, 88200.0,
                                                  96000.0, 176400.0, 192000.0 };

struct CorrectionSection
{
    enum : std::int64_t
    {
        peaking = 0,
        lowShelf = 1,
        highShelf = 3,
        tilt = 7
    };

    std::int64_t type = 0;
    double frequencyHz = 0.0;
    double gainDb = 0.0;
    std::array<double, 7> q {};
};

struct CorrectionProfile
{
    std::array<CorrectionSection, 7> sections {};
    std::int64_t count = 0;
};

// One profile per curve preset 1..4, in order.
extern const std::array<CorrectionProfile, 4> correctionProfiles;

// Q for a sample rate, linear in the sampling period between tabulated rates.
double correctionQForRate(const CorrectionSection& section, double sampleRate);
} // namespace morvel
