/*
 * Checks the HRTF sets embedded in the binary in two stages: first that the resource table lists
 * the expected containers, then that each one decodes at 48 kHz into responses that behave like a
 * human head. For the second stage the helpers pick the measurement closest to a direction, time
 * the arrival at each ear and compare the ears' energy in a band. Angles are in radians and times
 * in seconds throughout.
 */
#include <gtest/gtest.h>

#include "engine/binaural/BuiltinHrtf.h"

#include <HlvHrtfBinaryData.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>

using namespace hlv;

namespace
{
constexpr double pi = 3.14159265358979323846;

const HrirMeasurement& nearest(const HrtfDataset& dataset, double azimuth, double elevation)
{
    const HrirMeasurement* best = nullptr;
    double bestDistance = 1e9;
    for (const auto& m : dataset.measurements)
    {
        const double distance = std::hypot(std::remainder(m.azimuth - azimuth, 2 * pi), m.elevation - elevation);
        if (distance < bestDistance)
        {
            bestDistance = distance;
            best = &m;
        }
    }
    return *best;
}

// First sample reaching a fifth of the response's peak, in seconds.
double onsetSeconds(const std::vector<float>& response, double sampleRate)
{
    float peak = 0.0f;
    for (const auto v : response)
        peak = std::max(peak, std::abs(v));
    // The threshold follows the peak, so a quiet far ear is timed like a loud near one: a peak of
    // 0.5 puts it at 0.1. A silent response passes at its first sample and an empty one skips the
    // loop; both give 0.
    for (size_t i = 0; i < response.size(); ++i)
        if (std::abs(response[i]) >= 0.2f * peak)
            return static_cast<double>(i) / sampleRate;
    return 0.0;
}

double bandEnergy(const std::vector<float>& response, double sampleRate, double low, double high)
{
    double energy = 0.0;
    // Evaluates the Fourier sum directly every 250 Hz with both ends included, so 4000 to 12000 Hz
    // takes 33 frequencies. The total is not normalised and has meaning just as a ratio over the
    // same band and rate.
    for (double f = low; f <= high; f += 250.0)
    {
        std::complex<double> sum;
        for (size_t n = 0; n < response.size(); ++n)
            sum += static_cast<double>(response[n]) * std::polar(1.0, -2.0 * pi * f * static_cast<double>(n) / sampleRate);
        energy += std::norm(sum);
    }
    return energy;
}

// Positive when the left ear hears the sound first. The stored delays are added to the onsets
// because part of the arrival time may lie outside the response itself.
double interauralSeconds(const HrirMeasurement& m, double sampleRate)
{
    return onsetSeconds(m.right, sampleRate) - onsetSeconds(m.left, sampleRate) + m.delayRight - m.delayLeft;
}
} // namespace

TEST(BuiltinHrtfResources, TableNamesTheEightContainers)
{
    // A fatal check, because the loop below indexes the resource lists up to setCount.
    ASSERT_EQ(HlvHrtfBinaryData::namedResourceListSize, builtinHrtf::setCount);
    for (int i = 0; i < builtinHrtf::setCount; ++i)
    {
        const auto number = std::to_string(i + 1);
        EXPECT_EQ(std::string(HlvHrtfBinaryData::namedResourceList[i]), "hrtf" + number + "_bin");
        EXPECT_EQ(std::string(HlvHrtfBinaryData::originalFilenames[i]), "hrtf" + number + ".bin");

        int size = 0;
        const char* bytes = HlvHrtfBinaryData::getNamedResource(HlvHrtfBinaryData::namedResourceList[i], size);
        ASSERT_NE(bytes, nullptr);
        EXPECT_GT(size, static_cast<int>(builtinHrtf::containerHeaderSize));
        EXPECT_EQ(std::memcmp(bytes, "HLVH", 4), 0);
    }

    // Starts at a value other than 0 so that the check shows the failed lookup wrote the size.
    int size = 7;
    EXPECT_EQ(HlvHrtfBinaryData::getNamedResource("hrtf9_bin", size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(HlvHrtfBinaryData::getNamedResource("", size), nullptr);
}

// Every shipped set deciphers with the build's key shares and sounds like a
// head: no interaural delay straight ahead, 0.6 to 0.7 ms at the side, and the
// far ear shadowed at high frequencies.
TEST(BuiltinHrtfResources, EverySetLoadsAndIsAPlausibleHrtf)
{
    for (int setNumber = 1; setNumber <= builtinHrtf::setCount; ++setNumber)
    {
        SCOPED_TRACE(setNumber);
        const auto result = builtinHrtf::decodeSet(setNumber, 48000.0);
        // Must stop the test here, as the dataset is dereferenced next; the message tells why
        // decoding failed.
        ASSERT_NE(result.dataset, nullptr) << result.message;
        const auto& dataset = *result.dataset;
        EXPECT_EQ(dataset.sampleRate, 48000.0);
        EXPECT_EQ(dataset.name, "Built-in HRTF" + std::to_string(setNumber));
        EXPECT_GE(dataset.measurements.size(), 200u);

        const auto& front = nearest(dataset, 0.0, 0.0);
        // 50 microseconds is about 2.4 samples at 48 kHz, which leaves room for onsets that
        // resolve to whole samples.
        EXPECT_LT(std::abs(interauralSeconds(front, dataset.sampleRate)), 0.00005);

        for (const double side : { -pi / 2, pi / 2 })
        {
            SCOPED_TRACE(side);
            const auto& m = nearest(dataset, side, 0.0);
            // Azimuth is positive to the right: a source there reaches the right ear first.
            const double lead = side > 0 ? -interauralSeconds(m, dataset.sampleRate) : interauralSeconds(m, dataset.sampleRate);
            // At 48 kHz these limits are about 28 and 36 samples.
            EXPECT_GT(lead, 0.00058);
            EXPECT_LT(lead, 0.00075);

            const auto& nearEar = side > 0 ? m.right : m.left;
            const auto& farEar = side > 0 ? m.left : m.right;
            const double shadowDb = 10.0 * std::log10(bandEnergy(nearEar, dataset.sampleRate, 4000.0, 12000.0)
                                                      / bandEnergy(farEar, dataset.sampleRate, 4000.0, 12000.0));
            // 10 dB means the near ear receives more than ten times the far ear's energy in the
            // band.
            EXPECT_GT(shadowDb, 10.0);
        }
    }
}
