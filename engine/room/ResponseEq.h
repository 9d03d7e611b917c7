#pragma once

#include <array>
#include <functional>

namespace hlv
{
// Fixed 16-band equaliser: low shelf, fourteen peaks and a high shelf at fixed
// centre frequencies. Sections are b0, b1, b2, a1, a2 with a0 = 1.
struct ResponseEq
{
    static constexpr int numBands = 16;
    static constexpr int coefficientsPerSection = 5;

    using Gains = std::array<double, numBands>;
    using Section = std::array<double, coefficientsPerSection>;
    using Design = std::array<Section, numBands>;

    static constexpr std::array<double, numBands> frequencies {
        40.0, 80.0, 160.0, 315.0, 630.0, 1250.0, 2500.0, 4000.0,
        5000.0, 6300.0, 8000.0, 10000.0, 12500.0, 16000.0, 19000.0, 21000.0
    };

    static Design make(double sampleRate, const Gains& gainsDb);
    static double magnitudeDb(const Design& design, double sampleRate, double frequency);
    static bool fit(double sampleRate, const std::function<double(double)>& targetDb, Gains& gainsDb);

    // Frequency band j is actually designed at: kept below Nyquist at low rates.
    static double designFrequency(double sampleRate, int band);
    static Section makeSection(double sampleRate, int band, double gainDb);

    static Design identity();
    static bool isIdentity(const Section& section);
    static bool isStableAndFinite(const Design& design);
};
} // namespace hlv
