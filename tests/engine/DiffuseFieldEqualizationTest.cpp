/*
 * Measures the diffuse-field equaliser from outside: the response of the designed filter, the
 * lengths and samples of equalised sets, and the ways a request is refused or abandoned. Synthetic
 * sets from makeDataset go through applyDiffuseFieldEqualization, and the result is compared with
 * a plain convolution of the same responses with the designed taps. Refusals arrive as exceptions,
 * while a requested stop gives a null result, so the tests keep the two apart.
 */
#include <gtest/gtest.h>

#include "engine/binaural/DiffuseFieldEqualization.h"

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

using namespace hlv;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Sums the Fourier series at the one frequency asked for, so the result is not tied to a grid of
// FFT bins. A single tap of 1 gives 0 dB everywhere; a sum of zero gives minus infinity.
double magnitudeDb(const std::vector<float>& taps, double frequency, double sampleRate)
{
    std::complex<double> sum;
    for (size_t n = 0; n < taps.size(); ++n)
        sum += static_cast<double>(taps[n]) * std::polar(1.0, -2.0 * pi * frequency * static_cast<double>(n) / sampleRate);
    return 20.0 * std::log10(std::abs(sum));
}

// Measurements differ from one another, so a mix-up shows. The right ear is a unit impulse at
// sample i + 3, which a convolution must turn into the filter taps delayed by i + 3; irLength has
// to exceed that position for the impulse to exist.
HrtfDataset makeDataset(double sampleRate, int irLength, int measurementCount)
{
    HrtfDataset dataset;
    dataset.sampleRate = sampleRate;
    dataset.irLength = irLength;
    dataset.name = "test set";
    for (int i = 0; i < measurementCount; ++i)
    {
        HrirMeasurement m;
        m.azimuth = 0.1f * static_cast<float>(i);
        m.elevation = -0.05f * static_cast<float>(i);
        m.distance = 1.2f;
        m.delayLeft = 0.0001f * static_cast<float>(i);
        m.delayRight = 0.0002f;
        for (int n = 0; n < irLength; ++n)
        {
            m.left.push_back(std::sin(0.37f * static_cast<float>(n * (i + 1))) * std::exp(-0.02f * static_cast<float>(n)));
            m.right.push_back(n == i + 3 ? 1.0f : 0.0f);
        }
        dataset.measurements.push_back(std::move(m));
    }
    return dataset;
}

std::vector<float> convolve(const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> out(a.size() + b.size() - 1);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j)
            out[i + j] += a[i] * b[j];
    return out;
}
} // namespace

TEST(DiffuseFieldEqualization, FilterFollowsTheInverseReferenceAtEveryRate)
{
    struct Expectation
    {
        double frequency;
        double gainDb;
    };
    // 21900 Hz is still below half of 44100 Hz, so all the points can be checked at the three
    // rates.
    const Expectation points[] = { { 20.0, 0.0 },      { 60.0, 0.0 },     { 97.0, 0.0 },
                                   { 2585.0, -13.7 },  { 21900.0, 3.9 } };

    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        const auto taps = hrtfEq::designDiffuseFieldFilter(rate);
        ASSERT_EQ(static_cast<int>(taps.size()), hrtfEq::filterLength(rate));
        for (const auto& point : points)
        {
            SCOPED_TRACE(point.frequency);
            EXPECT_NEAR(magnitudeDb(taps, point.frequency, rate), point.gainDb, 0.25);
        }
        // Of these rates only 96 kHz can hold 30 kHz; the gain reached at 21900 Hz must continue
        // up there.
        if (rate > 48000.0)
            EXPECT_NEAR(magnitudeDb(taps, 30000.0, rate), 3.9, 0.25);

        // Minimum phase: the energy sits at the start of the filter.
        double total = 0.0, head = 0.0;
        for (size_t n = 0; n < taps.size(); ++n)
        {
            total += taps[n] * taps[n];
            if (n < taps.size() / 8)
                head += taps[n] * taps[n];
        }
        // Of 512 taps the first 64 must carry over 99 % of the energy; a linear-phase filter, with
        // its peak in the middle, would fail.
        EXPECT_GT(head / total, 0.99);
    }
}

TEST(DiffuseFieldEqualization, LengthsFollowTheRate)
{
    // The filter keeps its duration, not its tap count: 512 x 44100 / 48000 = 470.4, rounded up to
    // 471.
    EXPECT_EQ(hrtfEq::filterLength(44100.0), 471);
    EXPECT_EQ(hrtfEq::filterLength(48000.0), 512);
    EXPECT_EQ(hrtfEq::filterLength(96000.0), 1024);

    struct Case
    {
        double rate;
        bool setOne;
        int expectedLength;
    };
    // A full result has input length + filter length - 1 samples, such as 256 + 471 - 1 = 726. Set
    // one is cut to the duration of 256 samples at 48 kHz instead, so 44.1 kHz gives 235.2,
    // rounded up to 236, and 96 kHz gives 512.
    const Case cases[] = {
        { 48000.0, false, 767 }, { 48000.0, true, 256 }, { 44100.0, false, 726 },
        { 44100.0, true, 236 },  { 96000.0, false, 1279 }, { 96000.0, true, 512 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.rate) + (c.setOne ? " set one" : " file"));
        const auto input = makeDataset(c.rate, 256, 3);
        const auto output = hrtfEq::applyDiffuseFieldEqualization(input, c.setOne);

        ASSERT_NE(output, nullptr);
        EXPECT_EQ(output->irLength, c.expectedLength);
        EXPECT_EQ(output->name, input.name);
        EXPECT_EQ(output->sampleRate, input.sampleRate);
        ASSERT_EQ(output->measurements.size(), input.measurements.size());
        for (size_t i = 0; i < input.measurements.size(); ++i)
        {
            const auto& before = input.measurements[i];
            const auto& after = output->measurements[i];
            EXPECT_EQ(after.left.size(), static_cast<size_t>(c.expectedLength));
            EXPECT_EQ(after.right.size(), static_cast<size_t>(c.expectedLength));
            EXPECT_EQ(after.azimuth, before.azimuth);
            EXPECT_EQ(after.elevation, before.elevation);
            EXPECT_EQ(after.delayLeft, before.delayLeft);
            EXPECT_EQ(after.delayRight, before.delayRight);
        }
    }
}

TEST(DiffuseFieldEqualization, ResponsesAreConvolvedWithTheFilter)
{
    const auto input = makeDataset(48000.0, 256, 2);
    const auto taps = hrtfEq::designDiffuseFieldFilter(48000.0);
    const auto full = hrtfEq::applyDiffuseFieldEqualization(input, false);
    const auto setOne = hrtfEq::applyDiffuseFieldEqualization(input, true);

    for (size_t i = 0; i < input.measurements.size(); ++i)
    {
        const auto expectedLeft = convolve(input.measurements[i].left, taps);
        const auto expectedRight = convolve(input.measurements[i].right, taps);
        for (size_t n = 0; n < expectedLeft.size(); ++n)
        {
            ASSERT_NEAR(full->measurements[i].left[n], expectedLeft[n], 1e-4) << n;
            ASSERT_NEAR(full->measurements[i].right[n], expectedRight[n], 1e-4) << n;
        }
        // Set one holds the start of the same convolution, cut off after 256 samples.
        for (size_t n = 0; n < 256; ++n)
            ASSERT_NEAR(setOne->measurements[i].left[n], expectedLeft[n], 1e-4) << n;
    }
}

TEST(DiffuseFieldEqualization, RejectsUnsupportedRates)
{
    // The limits apply to the exact rate: 7999.6 would pass if it were rounded first, and 384000.5
    // if it were truncated. NaN compares false with any number, so a test for too low or too high
    // alone would let it in.
    for (const double rate : { 7999.6, 0.0, -48000.0, 384000.5, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity() })
    {
        SCOPED_TRACE(rate);
        const auto dataset = makeDataset(rate, 16, 1);
        try
        {
            hrtfEq::applyDiffuseFieldEqualization(dataset, false);
            ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ(error.what(), "Unsupported HRTF EQ sample rate");
        }
    }

    for (const double rate : { 8000.0, 384000.0 })
    {
        SCOPED_TRACE(rate);
        const auto output = hrtfEq::applyDiffuseFieldEqualization(makeDataset(rate, 16, 1), false);
        EXPECT_EQ(output->irLength, 16 + hrtfEq::filterLength(rate) - 1);
    }
}

// The stage asks before every measurement and, told to stop, ends at once
// with nothing to show for it.
TEST(DiffuseFieldEqualization, StopsAtTheNextMeasurementOnceAsked)
{
    const auto input = makeDataset(48000.0, 32, 10);
    struct Case
    {
        int stopAtCheck; // -1: never
        bool expectResult;
    };
    // Checks are counted from 0, so a stop at check 5 leaves the count at 6. Check 11 lies past
    // the ten measurements and must still be reached and obeyed, so asking goes on after one
    // question for each.
    for (const auto c : { Case { -1, true }, Case { 0, false }, Case { 1, false }, Case { 5, false }, Case { 11, false } })
    {
        SCOPED_TRACE(c.stopAtCheck);
        int checks = 0;
        const auto output = hrtfEq::applyDiffuseFieldEqualization(input, false, [&] { return checks++ == c.stopAtCheck; });
        EXPECT_EQ(output != nullptr, c.expectResult);
        if (c.stopAtCheck < 0)
            EXPECT_GE(checks, 10); // at least once per measurement
        else
            EXPECT_EQ(checks, c.stopAtCheck + 1); // nothing after the stop
    }
}

// The equalised set is refused before any work when it would outgrow the
// samples a set may hold; the boundary is exact. At 384 kHz each response
// grows by 4095 samples, so one-sample responses fit 8192 directions.
TEST(DiffuseFieldEqualization, RefusesASetWhoseEqualisedResponsesWouldOutgrowTheLimit)
{
    struct Case
    {
        double rate;
        int irLength;
        size_t measurements;
        bool builtInSetOne;
        bool fits;
    };
    // The fitting rows all land exactly on 2^26 samples over both ears: 2 x 8192 x 4096, 2 x 32768
    // x 1024 and 2 x 131072 x 256. One more direction or one more sample per response goes over.
    const Case cases[] = {
        { 384000.0, 1, 8192, false, true },
        { 384000.0, 1, 8193, false, false },
        { 48000.0, 513, 32768, false, true },     // 2 x 32768 x 1024 samples
        { 48000.0, 514, 32768, false, false },
        { 48000.0, 32, 1u << 20, false, false },  // the largest set the reader accepts
        { 48000.0, 32, 1u << 17, true, true },    // set 1 keeps 256 samples
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, N " + std::to_string(c.irLength) + ", M "
                     + std::to_string(c.measurements));
        HrtfDataset dataset;
        dataset.sampleRate = c.rate;
        dataset.irLength = c.irLength;
        dataset.measurements.resize(c.measurements); // empty responses: only the sizes count here
        EXPECT_EQ(hrtfEq::fitsWithinLimits(dataset, c.builtInSetOne), c.fits);
        if (c.fits)
            continue;

        bool asked = false;
        try
        {
            // The callback records that it was asked; it has to stay unasked, which shows that the
            // size is checked before the first measurement.
            hrtfEq::applyDiffuseFieldEqualization(dataset, c.builtInSetOne, [&] { return asked = true; });
            ADD_FAILURE() << "accepted";
        }
        catch (const std::length_error& error)
        {
            EXPECT_STREQ(error.what(), "HRTF set too large to equalise");
        }
        EXPECT_FALSE(asked);
    }
}
