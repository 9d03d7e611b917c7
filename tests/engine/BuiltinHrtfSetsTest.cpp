/*
 * Checks the built-in HRTF sets in two ways: as stored containers and as heads with believable
 * acoustics. The first tests walk the embedded resource table and decode each set at 48 kHz. The
 * later ones take a data set, pick the measurements nearest to the front and to each side, and
 * compare arrival time and high-frequency energy between the two ears. Set 1 reaches that
 * comparison through its container, the other sets through generated SOFA files.
 */
#include <gtest/gtest.h>

#include "engine/binaural/BuiltinHrtf.h"
#include "engine/binaural/SofaLoader.h"

#include <HlvHrtfBinaryData.h>
#include <mysofa.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <string>

using namespace hlv;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Finds the measurement closest to a direction in radians, treating azimuth and elevation as flat
// coordinates. The data set must hold at least one measurement, and the returned reference is good
// only as long as the data set lives.
const HrirMeasurement& nearest(const HrtfDataset& dataset, double azimuth, double elevation)
{
    const HrirMeasurement* best = nullptr;
    double bestDistance = 1e9;
    for (const auto& m : dataset.measurements)
    {
        // remainder() wraps the difference into -pi to pi, so 350 and 10 degrees count as 20
        // degrees apart, not 340.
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
    // For an all-zero response the first sample already passes, since 0 >= 0, and the onset is 0
    // seconds.
    for (size_t i = 0; i < response.size(); ++i)
        if (std::abs(response[i]) >= 0.2f * peak)
            return static_cast<double>(i) / sampleRate;
    return 0.0;
}

// Sums the squared magnitude of the response's Fourier transform at points 250 Hz apart, both ends
// included: 4000 to 12000 Hz gives 33 points. The sum is not normalised, so it is useful only as a
// ratio between responses taken over the same band and rate.
double bandEnergy(const std::vector<float>& response, double sampleRate, double low, double high)
{
    double energy = 0.0;
    for (double f = low; f <= high; f += 250.0)
    {
        std::complex<double> sum;
        for (size_t n = 0; n < response.size(); ++n)
            sum += static_cast<double>(response[n]) * std::polar(1.0, -2.0 * pi * f * static_cast<double>(n) / sampleRate);
        energy += std::norm(sum);
    }
    return energy;
}

// Right arrival minus left arrival, counting both the onset inside the response and the delay
// stored beside it. Positive means that the left ear hears the source first.
double interauralSeconds(const HrirMeasurement& m, double sampleRate)
{
    return onsetSeconds(m.right, sampleRate) - onsetSeconds(m.left, sampleRate) + m.delayRight - m.delayLeft;
}
} // namespace

TEST(BuiltinHrtfResources, TableNamesTheEightContainers)
{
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

    // A nonzero start value, so that the check for 0 proves that a failed lookup resets the size.
    int size = 7;
    EXPECT_EQ(HlvHrtfBinaryData::getNamedResource("hrtf9_bin", size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(HlvHrtfBinaryData::getNamedResource("", size), nullptr);
}

TEST(BuiltinHrtfResources, EverySetDecodesWithTheBuildKeys)
{
    for (int setNumber = 1; setNumber <= builtinHrtf::setCount; ++setNumber)
    {
        SCOPED_TRACE(setNumber);
        const auto result = builtinHrtf::decodeSet(setNumber, 48000.0);
        ASSERT_EQ(result.code, 0) << result.message;
        ASSERT_NE(result.dataset, nullptr) << result.message;
        EXPECT_EQ(result.dataset->name, "Built-in HRTF" + std::to_string(setNumber));
        EXPECT_EQ(result.dataset->sampleRate, 48000.0);
    }
}

namespace
{
// Parses a generated file without libmysofa's structure check, so the
// responses are judged on their own.
HrtfLoadResult loadGenerated(int setNumber)
{
    const auto path = std::string(HLV_RESOURCES_BINARY_DIR) + "/hrtf" + std::to_string(setNumber) + ".sofa";
    int error = 0;
    // Owns the parsed file until this function returns, which covers the whole of buildDataset.
    std::unique_ptr<MYSOFA_HRTF, decltype(&mysofa_free)> hrtf(mysofa_load(path.c_str(), &error), &mysofa_free);
    if (hrtf == nullptr)
        return { nullptr, error, "cannot load " + path };
    return SofaLoader::buildDataset(*hrtf, path, 48000.0);
}

void expectHeadLike(const HrtfDataset& dataset, double maximumSideDelay)
{
    const auto& front = nearest(dataset, 0.0, 0.0);
    // At 48 kHz a sample lasts about 21 microseconds, so with equal stored delays the ears may
    // differ by two samples (42) but not by three (62.5).
    EXPECT_LT(std::abs(interauralSeconds(front, dataset.sampleRate)), 0.00005);

    for (const double side : { -pi / 2, pi / 2 })
    {
        SCOPED_TRACE(side);
        const auto& m = nearest(dataset, side, 0.0);
        // Azimuth is positive to the right: a source there reaches the right ear first.
        const double itd = interauralSeconds(m, dataset.sampleRate);
        // Right minus left is negative for a source on the right, so the sign is turned there;
        // lead is then positive on both sides when the nearer ear hears first.
        const double lead = side > 0 ? -itd : itd;
        // In whole samples at 48 kHz the lower limit of 0.58 ms means at least 28, and an upper
        // limit of 0.71 ms means at most 34.
        EXPECT_GT(lead, 0.00058);
        EXPECT_LT(lead, maximumSideDelay);

        const auto& nearEar = side > 0 ? m.right : m.left;
        const auto& farEar = side > 0 ? m.left : m.right;
        const double shadowDb = 10.0 * std::log10(bandEnergy(nearEar, dataset.sampleRate, 4000.0, 12000.0)
                                                  / bandEnergy(farEar, dataset.sampleRate, 4000.0, 12000.0));
        // 10 dB is a tenfold energy ratio between the near and the far ear.
        EXPECT_GT(shadowDb, 10.0);
    }
}
} // namespace

// The generated heads: no interaural delay straight ahead, 0.6 to 0.7 ms at
// the side, and the far ear shadowed at high frequencies.
TEST(BuiltinHrtfResources, GeneratedSetsArePlausibleHeads)
{
    // Starts at 2 because set 1 is a measured head with a wider delay limit and has its own test
    // below.
    for (int setNumber = 2; setNumber <= builtinHrtf::setCount; ++setNumber)
    {
        SCOPED_TRACE(setNumber);
        const auto result = loadGenerated(setNumber);
        ASSERT_NE(result.dataset, nullptr) << result.message;
        EXPECT_EQ(result.dataset->irLength, 256);
        EXPECT_GE(result.dataset->measurements.size(), 300u);
        expectHeadLike(*result.dataset, 0.00071);
    }
}

// The measured KEMAR head is a little wider acoustically than the spheres.
TEST(BuiltinHrtfResources, SetOneIsTheMeasuredKemarHead)
{
    const auto result = builtinHrtf::decodeSet(1, 48000.0);
    ASSERT_NE(result.dataset, nullptr) << result.message;
    EXPECT_EQ(result.dataset->measurements.size(), 710u);
    expectHeadLike(*result.dataset, 0.0009);
}
