#include <gtest/gtest.h>

#include "engine/room/RoomCalibration.h"

#include <cmath>
#include <complex>

using hlv::ResponseEq;
using hlv::RoomCalibration;

namespace
{
int sourceCount(const juce::ValueTree& state)
{
    int sources = 0;
    for (const auto& child : state)
        sources += child.hasType("SOURCE") ? 1 : 0;
    return sources;
}

// RMS of a 1 kHz sine on slot 0 after the correction has settled.
float correctedLevel(RoomCalibration& calibration)
{
    juce::AudioBuffer<float> feeds(1, 512);
    float level = 0.0f;
    for (int block = 0; block < 40; ++block)
    {
        for (int i = 0; i < 512; ++i)
            feeds.setSample(0, i, std::sin(2.0f * 3.14159265f * 1000.0f * float(block * 512 + i) / 48000.0f));
        EXPECT_TRUE(calibration.process(feeds, 1, 512));
        level = calibration.getWorkBuffer().getRMSLevel(0, 0, 512);
    }
    return level;
}
// Magnitude of a design's cascade at a frequency.
double magnitudeAt(const ResponseEq::Design& design, double frequency, double sampleRate)
{
    const auto z = std::polar(1.0, -2.0 * 3.14159265358979 * frequency / sampleRate);
    std::complex<double> response = 1.0;
    for (const auto& section : design)
        response *= (section[0] + section[1] * z + section[2] * z * z) / (1.0 + section[3] * z + section[4] * z * z);
    return std::abs(response);
}
} // namespace

// Invalidation cancels a run; it never forgets what a run or a restore stored.
TEST(RoomCalibration, InvalidationKeepsTheStoredCorrections)
{
    RoomCalibration calibration;
    ResponseEq::Gains sixDecibels;
    sixDecibels.fill(6.0);
    calibration.storeCorrection(0, sixDecibels);
    calibration.storeCorrection(2, sixDecibels);
    calibration.prepare(48000.0, 512);

    const auto generation = calibration.generation.load();
    calibration.invalidate();
    EXPECT_EQ(calibration.generation.load(), generation + 1);
    EXPECT_EQ(calibration.storedCorrectionCount(), 2);
    EXPECT_EQ(sourceCount(calibration.createState()), 2);

    calibration.prepare(48000.0, 512);
    const double expected = std::sqrt(0.5) * magnitudeAt(ResponseEq::make(48000.0, sixDecibels), 1000.0, 48000.0);
    EXPECT_GT(expected, 1.5);
    EXPECT_NEAR(correctedLevel(calibration), expected, 0.01 * expected);
}

// A scheduling takes the next request number and reports the run; cancelling
// it before a result says so, and a later invalidation leaves other texts alone.
TEST(RoomCalibration, SchedulingTakesTheNextRequestAndInvalidationCancelsIt)
{
    RoomCalibration calibration;
    EXPECT_EQ(calibration.getStatus(), "Not calibrated");
    calibration.invalidate();
    EXPECT_EQ(calibration.getStatus(), "Not calibrated");

    hlv::RoomCalibrationScene scene;
    scene.sampleRate = 44100.0;
    scene.listener = { 0.0f, 0.9f, 1.2f };
    const auto before = calibration.generation.load();
    calibration.schedule(scene);
    EXPECT_EQ(calibration.getRequestedGeneration(), before + 1);
    EXPECT_EQ(calibration.generation.load(), before + 1);
    EXPECT_EQ(calibration.getStatus(), "Calibrating room response...");
    EXPECT_EQ(calibration.getPendingScene().sampleRate, 44100.0);
    EXPECT_FLOAT_EQ(calibration.getPendingScene().listener.y, 0.9f);

    calibration.invalidate();
    EXPECT_EQ(calibration.getStatus(), "Calibration cancelled; previous response retained");
    EXPECT_EQ(calibration.getRequestedGeneration(), before + 1);
    EXPECT_EQ(calibration.generation.load(), before + 2);
}
