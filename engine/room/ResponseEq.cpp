/*
 * Turns sixteen band gains into a cascade of second-order sections and, in the other direction,
 * searches for the gains whose cascade follows a target curve in dB. The forward path is
 * makeSection for one band and make for the full set, with sectionDb giving the response of a
 * section at one frequency. The fit repeats that path: it designs from the present gains, measures
 * error and slopes on a fixed frequency grid, solves a damped least-squares system and moves the
 * gains. Nothing is kept between calls, so results depend on the arguments alone.
 */
#include "engine/room/ResponseEq.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace hlv
{
namespace
{
    constexpr double pi = 3.14159265358979323846;
    // Must equal the two halves of 96 points that fitGrid writes.
    constexpr int gridSize = 192;
    constexpr int maxIterations = 16;
    constexpr double jacobianStepDb = 0.02;
    constexpr double convergedResidualDb = 0.025;
    // Added to the diagonal of the normal equations, so a band that hardly affects the grid still
    // leaves a usable pivot.
    constexpr double damping = 0.001;
    constexpr double maxStepDb = 12.0;

    // cos/sin of w and 2w at one frequency, shared by every section evaluated there.
    struct UnitCirclePoint
    {
        double cos1, sin1, cos2, sin2;

        UnitCirclePoint(double sampleRate, double frequency)
        {
            const double w = 2.0 * pi * frequency / sampleRate;
            cos1 = std::cos(w);
            sin1 = std::sin(w);
            cos2 = std::cos(2.0 * w);
            sin2 = std::sin(2.0 * w);
        }
    };

    double sectionDb(const ResponseEq::Section& s, const UnitCirclePoint& p)
    {
        // H = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2), z^-1 = e^{-jw}
        const double numRe = s[0] + s[1] * p.cos1 + s[2] * p.cos2;
        const double numIm = -(s[1] * p.sin1 + s[2] * p.sin2);
        const double denRe = 1.0 + s[3] * p.cos1 + s[4] * p.cos2;
        const double denIm = -(s[3] * p.sin1 + s[4] * p.sin2);
        const double magnitude = std::sqrt((numRe * numRe + numIm * numIm) / (denRe * denRe + denIm * denIm));
        // The floor turns a zero magnitude into -2000 dB instead of minus infinity, which keeps
        // sums and differences finite.
        return 20.0 * std::log10(std::max(magnitude, 1e-100));
    }

    // The first half is spaced logarithmically from 25 Hz to the top, the second linearly from 4
    // kHz to the top, where nine of the sixteen bands crowd together. At 48 kHz the top is 22000
    // Hz, as 0.49 * 48000 = 23520 is larger, and the linear step is 18000 / 95, about 189 Hz.
    std::vector<double> fitGrid(double sampleRate)
    {
        const double top = std::min(0.49 * sampleRate, 22000.0);
        std::vector<double> grid(gridSize);
        for (int k = 0; k < 96; ++k)
            grid[(size_t) k] = 25.0 * std::pow(top / 25.0, k / 95.0);
        for (int k = 96; k < gridSize; ++k)
            grid[(size_t) k] = 4000.0 + (top - 4000.0) * (k - 96) / 95.0;
        return grid;
    }

    // Gauss-Jordan with partial pivoting; false on a pivot too small to divide by.
    bool solve(std::array<std::array<double, ResponseEq::numBands>, ResponseEq::numBands>& a,
               std::array<double, ResponseEq::numBands>& b)
    {
        constexpr int n = ResponseEq::numBands;
        for (int col = 0; col < n; ++col)
        {
            int pivot = col;
            for (int row = col + 1; row < n; ++row)
                if (std::abs(a[(size_t) row][(size_t) col]) > std::abs(a[(size_t) pivot][(size_t) col]))
                    pivot = row;

            // Written as a negated >= so that a NaN pivot is refused too.
            if (!(std::abs(a[(size_t) pivot][(size_t) col]) >= 1e-15))
                return false;

            std::swap(a[(size_t) col], a[(size_t) pivot]);
            std::swap(b[(size_t) col], b[(size_t) pivot]);

            const double inverse = 1.0 / a[(size_t) col][(size_t) col];
            for (int k = col; k < n; ++k)
                a[(size_t) col][(size_t) k] *= inverse;
            b[(size_t) col] *= inverse;

            // Rows above the pivot are cleared as well as those below, so no back substitution is
            // needed and b ends up holding the solution.
            for (int row = 0; row < n; ++row)
            {
                if (row == col)
                    continue;
                const double factor = a[(size_t) row][(size_t) col];
                if (factor == 0.0)
                    continue;
                for (int k = col; k < n; ++k)
                    a[(size_t) row][(size_t) k] -= factor * a[(size_t) col][(size_t) k];
                b[(size_t) row] -= factor * b[(size_t) col];
            }
        }
        return true;
    }
} // namespace

// The cap rises with the band index so that capped bands stay distinct and in order: at 32 kHz,
// bands 13, 14 and 15 land on 15328, 15424 and 15520 Hz.
double ResponseEq::designFrequency(double sampleRate, int band)
{
    return std::max(2.0, std::min(frequencies[(size_t) band], sampleRate * (0.44 + 0.003 * band)));
}

ResponseEq::Section ResponseEq::makeSection(double sampleRate, int band, double gainDb)
{
    // This is the square root of the linear gain, because a peak reaches A / (1 / A) = A * A at
    // its centre; +6 dB gives A of about 1.41. The floor treats gains under -300 dB as -300 dB and
    // keeps the divisions by A finite.
    const double amplitude = std::sqrt(std::max(std::pow(10.0, gainDb / 20.0), 1e-15));
    const double w = 2.0 * pi * designFrequency(sampleRate, band) / sampleRate;
    const double c = std::cos(w);
    const double s = std::sin(w);
    const double A = amplitude;

    double b0, b1, b2, a0, a1, a2;
    if (band == 0 || band == numBands - 1)
    {
        const double m = s * std::sqrt(A) / 0.707;
        if (band == 0)
        {
            b0 = A * ((A + 1) - (A - 1) * c + m);
            b1 = 2 * A * ((A - 1) - (A + 1) * c);
            b2 = A * ((A + 1) - (A - 1) * c - m);
            a0 = (A + 1) + (A - 1) * c + m;
            a1 = -2 * ((A - 1) + (A + 1) * c);
            a2 = (A + 1) + (A - 1) * c - m;
        }
        else
        {
            b0 = A * ((A + 1) + (A - 1) * c + m);
            b1 = -2 * A * ((A - 1) + (A + 1) * c);
            b2 = A * ((A + 1) + (A - 1) * c - m);
            a0 = (A + 1) - (A - 1) * c + m;
            a1 = 2 * ((A - 1) - (A + 1) * c);
            a2 = (A + 1) - (A - 1) * c - m;
        }
    }
    else
    {
        b0 = 1 + s * A;
        b1 = -2 * c;
        b2 = 1 - s * A;
        a0 = 1 + s / A;
        a1 = -2 * c;
        a2 = 1 - s / A;
    }

    // At 0 dB, A is exactly 1 and numerator and denominator coincide, so the result satisfies
    // isIdentity.
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}

ResponseEq::Design ResponseEq::make(double sampleRate, const Gains& gainsDb)
{
    Design design {};
    for (int band = 0; band < numBands; ++band)
        design[(size_t) band] = makeSection(sampleRate, band, gainsDb[(size_t) band]);
    return design;
}

double ResponseEq::magnitudeDb(const Design& design, double sampleRate, double frequency)
{
    const UnitCirclePoint point(sampleRate, frequency);
    // Magnitudes of a cascade multiply, so their dB values add.
    double sum = 0.0;
    for (const auto& section : design)
        sum += sectionDb(section, point);
    return sum;
}

ResponseEq::Design ResponseEq::identity()
{
    Design design {};
    for (auto& section : design)
        section = { 1.0, 0.0, 0.0, 0.0, 0.0 };
    return design;
}

bool ResponseEq::isIdentity(const Section& s)
{
    // Equal numerator and denominator cancel even when they are not zero, as in { 1, -1.8, 0.81,
    // -1.8, 0.81 }. The comparison is exact, so a nearly flat section does not count.
    return s[0] == 1.0 && s[1] == s[3] && s[2] == s[4];
}

bool ResponseEq::isStableAndFinite(const Design& design)
{
    for (const auto& s : design)
    {
        for (double c : s)
            if (!std::isfinite(c))
                return false;

        const double a1 = s[3], a2 = s[4];
        // These three conditions hold exactly when both poles lie strictly inside the unit circle.
        if (!(std::abs(a2) < 1.0 && 1.0 + a1 + a2 > 0.0 && 1.0 - a1 + a2 > 0.0))
            return false;
    }
    return true;
}

// Starts from 0 dB in every band, not from the incoming gainsDb, and writes gainsDb only on
// success. True means that the gains give a stable, finite design; the loop may also end by
// reaching maxIterations with a larger residual than convergedResidualDb.
bool ResponseEq::fit(double sampleRate, const std::function<double(double)>& targetDb, Gains& gainsDb)
{
    const auto grid = fitGrid(sampleRate);

    std::vector<double> target(gridSize);
    for (int k = 0; k < gridSize; ++k)
    {
        target[(size_t) k] = targetDb(grid[(size_t) k]);
        if (!std::isfinite(target[(size_t) k]))
            return false;
    }

    std::vector<UnitCirclePoint> points;
    points.reserve(gridSize);
    for (double f : grid)
        points.emplace_back(sampleRate, f);

    Gains gains {};
    std::vector<double> sectionResponse((size_t) numBands * gridSize);
    std::vector<double> jacobian((size_t) numBands * gridSize);
    std::vector<double> residual(gridSize);

    for (int iteration = 0; iteration < maxIterations; ++iteration)
    {
        const Design design = make(sampleRate, gains);

        for (int b = 0; b < numBands; ++b)
        {
            // A gain affects its own section only, so the slope of the whole cascade is found by
            // redesigning that one section.
            const Section perturbed = makeSection(sampleRate, b, gains[(size_t) b] + jacobianStepDb);
            for (int k = 0; k < gridSize; ++k)
            {
                const double base = sectionDb(design[(size_t) b], points[(size_t) k]);
                sectionResponse[(size_t) (b * gridSize + k)] = base;
                jacobian[(size_t) (b * gridSize + k)] = (sectionDb(perturbed, points[(size_t) k]) - base) / jacobianStepDb;
            }
        }

        double maxResidual = 0.0;
        for (int k = 0; k < gridSize; ++k)
        {
            double current = 0.0;
            for (int b = 0; b < numBands; ++b)
                current += sectionResponse[(size_t) (b * gridSize + k)];
            residual[(size_t) k] = target[(size_t) k] - current;
            maxResidual = std::max(maxResidual, std::abs(residual[(size_t) k]));
        }

        // Tested before the step, so the gains kept are the ones just measured. A target within
        // 0.025 dB of flat returns zeros at once.
        if (maxResidual < convergedResidualDb)
            break;

        std::array<std::array<double, numBands>, numBands> normal {};
        std::array<double, numBands> rhs {};
        for (int i = 0; i < numBands; ++i)
        {
            const double* ji = &jacobian[(size_t) (i * gridSize)];
            // The matrix is symmetric, so one triangle is computed and mirrored.
            for (int j = i; j < numBands; ++j)
            {
                const double* jj = &jacobian[(size_t) (j * gridSize)];
                double sum = 0.0;
                for (int k = 0; k < gridSize; ++k)
                    sum += ji[k] * jj[k];
                normal[(size_t) i][(size_t) j] = sum;
                normal[(size_t) j][(size_t) i] = sum;
            }
            double sum = 0.0;
            for (int k = 0; k < gridSize; ++k)
                sum += ji[k] * residual[(size_t) k];
            rhs[(size_t) i] = sum;
        }

        for (int i = 0; i < numBands; ++i)
            normal[(size_t) i][(size_t) i] += damping;

        if (!solve(normal, rhs))
            return false;

        // The linear model holds only near the present gains, so a solved step of 30 dB moves a
        // band by 12. A NaN passes through the clamp and is caught by the check below.
        for (int b = 0; b < numBands; ++b)
            gains[(size_t) b] += std::clamp(rhs[(size_t) b], -maxStepDb, maxStepDb);

        if (!isStableAndFinite(make(sampleRate, gains)))
            return false;
    }

    // When the loop stops in its first pass, this is the only check the starting design gets.
    if (!isStableAndFinite(make(sampleRate, gains)))
        return false;

    gainsDb = gains;
    return true;
}
} // namespace hlv
