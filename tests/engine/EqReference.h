/*
 * Turns filter settings, or coefficients copied out of the engine, into a gain in dB at one
 * frequency. design and fromBiquad both yield a Coefficients, response evaluates one on the unit
 * circle, and cascadeDb multiplies the complex responses before toDb takes the logarithm. bankDb
 * runs that path for a whole engine bank. Nothing here keeps state, so calls may come in any
 * order.
 */
#pragma once

// Double-precision reference for the headphone-EQ tests: cookbook biquads
// designed and evaluated independently of the engine's single-precision code.

#include "morvel/EqEngine.h"

#include <cmath>
#include <complex>
#include <vector>

namespace eqref
{
struct Coefficients
{
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
};

enum class Shape
{
    lowShelf,
    peaking,
    highShelf
};

inline Coefficients design(Shape shape, double gainDb, double frequencyHz, double q, double sampleRate)
{
    // Dividing by 40 makes A the square root of the linear gain, because the peak or shelf reaches
    // A * A: 6 dB gives A = 1.413 and a gain of 1.995. At 0 dB A is 1, numerator and denominator
    // are equal, and the section passes the signal unchanged.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * M_PI * frequencyHz / sampleRate;
    const double c = std::cos(w0), s = std::sin(w0);
    const double alpha = s / (2.0 * q);
    const double k = 2.0 * std::sqrt(A) * alpha;
    switch (shape)
    {
        case Shape::peaking: return { 1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A };
        case Shape::lowShelf:
            return { A * ((A + 1) - (A - 1) * c + k), 2 * A * ((A - 1) - (A + 1) * c), A * ((A + 1) - (A - 1) * c - k),
                     (A + 1) + (A - 1) * c + k, -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - k };
        case Shape::highShelf:
            return { A * ((A + 1) + (A - 1) * c + k), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - k),
                     (A + 1) - (A - 1) * c + k, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - k };
    }
    return {};
}

inline std::complex<double> response(const Coefficients& k, double frequencyHz, double sampleRate)
{
    const auto z1 = std::polar(1.0, -2.0 * M_PI * frequencyHz / sampleRate);
    const auto z2 = z1 * z1;
    return (k.b0 + k.b1 * z1 + k.b2 * z2) / (k.a0 + k.a1 * z1 + k.a2 * z2);
}

inline Coefficients fromBiquad(const morvel::EqEngine::Biquad& b)
{
    return { b.b0, b.b1, b.b2, b.a0, b.a1, b.a2 };
}

inline double toDb(double magnitude)
{
    return 20.0 * std::log10(magnitude);
}

// Magnitude in dB of a cascade with a broadband gain.
inline double cascadeDb(const std::vector<Coefficients>& sections, double gain, double frequencyHz, double sampleRate)
{
    std::complex<double> h { gain, 0.0 };
    for (const auto& k : sections)
        h *= response(k, frequencyHz, sampleRate);
    return toDb(std::abs(h));
}

// What the engine's configured bank does to a steady sine, from its own coefficients.
inline double bankDb(const morvel::EqEngine::Bank& bank, double frequencyHz, double sampleRate)
{
    std::vector<Coefficients> sections;
    for (std::size_t i = 0; i < bank.filterCount; ++i)
        if (bank.filters[i].enabled)
            sections.push_back(fromBiquad(bank.biquads[i][0]));
    double gain = std::pow(10.0, bank.preampDb / 20.0) * bank.correctionGain;
    // Correction sections sit from row 32 on, behind the user filters, so a filterCount above 32
    // would read into their rows.
    for (std::size_t j = 0; j < bank.correctionSectionCount; ++j)
        sections.push_back(fromBiquad(bank.biquads[32 + j][0]));
    return cascadeDb(sections, gain, frequencyHz, sampleRate);
}
} // namespace eqref
