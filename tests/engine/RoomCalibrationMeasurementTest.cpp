/*
 * Checks the room calibration from its band power estimate up to complete measurements. Most tests
 * build a scene, run measureRoomCalibration with a cancel test and look at the gains, valid flags,
 * fit error, wet trim or message that come back. Scenes with only direct sound have a result that
 * can be worked out by hand, so they check the correction itself. Full room scenes are checked for
 * limits, exact repeatability and cancelling.
 */
#include <gtest/gtest.h>

#include "engine/room/RoomCalibration.h"
#include "engine/room/RoomCalibrationMeasurement.h"
#include "engine/room/SpeakerRadiation.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <regex>
#include <string>

using hlv::CalibrationBands;
using hlv::ResponseEq;
using hlv::RoomCalibrationResult;
using hlv::RoomCalibrationScene;
namespace calibration = hlv::calibration;

namespace
{
constexpr double pi = 3.14159265358979323846;
// The cancel test for runs that should go on to their end.
const auto never = [] { return false; };

hlv::SpeakerLayout layoutPreset(int preset, hlv::Vec3 listener)
{
    hlv::ListenerPose pose;
    pose.position = listener;
    return hlv::createSpeakerLayoutPreset(preset, pose);
}

// The layout is built around the listener, so the listener has to be set first. Callers change
// single fields of the returned scene to make their own case.
RoomCalibrationScene standardScene(int layoutPresetIndex, int roomPreset)
{
    RoomCalibrationScene scene;
    scene.room = hlv::roomDescriptionFromSize(5.3f, 7.5f, 3.5f);
    scene.listener = { 0.0f, 0.9f, 1.2f };
    scene.layout = layoutPreset(layoutPresetIndex, scene.listener);
    scene.preset = hlv::presets[(size_t) roomPreset];
    return scene;
}

// Only the direct sound is heard: the corrections make it flat by themselves.
RoomCalibrationScene directOnlyScene(hlv::VirtualSpeaker speaker)
{
    auto scene = standardScene(0, 1);
    scene.mix = 0.0f;
    scene.early = 0.0f;
    scene.late = 0.0f;
    // Replaces the preset's loudspeakers with this one, so its result is always in slot 0.
    scene.layout.speakers = { speaker };
    return scene;
}

// Works at 48 kHz throughout, so the frequencies passed in should come from a grid made for that
// rate.
double correctionDb(const ResponseEq::Gains& gains, double frequency)
{
    return ResponseEq::magnitudeDb(ResponseEq::make(48000.0, gains), 48000.0, frequency);
}

// The distance stage's directivity shaping in the frequency domain.
double shapingPower(double frequency, double amount, const std::array<float, 4>& g, double rate)
{
    // This is the delay of one sample at the given frequency, the z^-1 of the filter formulas.
    const auto z = std::polar(1.0, -2.0 * pi * frequency / rate);
    // A one-pole low-pass scaled by 1 - p so that its gain at 0 Hz is exactly 1.
    const auto lowPass = [&](double corner) {
        const double p = std::exp(-2.0 * pi * corner / rate);
        return (1.0 - p) / (1.0 - p * z);
    };
    const auto h180 = lowPass(180.0), h710 = lowPass(710.0), h2800 = lowPass(2800.0);
    // The differences between the low-passes split the signal into four bands. With all gains at 1
    // the terms cancel down to 1 and nothing is shaped. The lowest band has a fixed weight of 1,
    // so g[0] is not used.
    const auto shaped = h180 + (double) g[1] * (h710 - h180) + (double) g[2] * (h2800 - h710) + (double) g[3] * (1.0 - h2800);
    // An amount of 0 gives a power of 1 and an amount of 1 the full shaping; std::norm is the
    // squared magnitude.
    return std::norm(1.0 + amount * (shaped - 1.0));
}
} // namespace

TEST(RoomCalibrationPower, UnitImpulseGivesOnePerBin)
{
    const auto grid = hlv::calibrationBandCentres(48000.0);
    // A delay changes only the phase of an impulse's spectrum, so the power must stay 1. The
    // counts include lengths that are not a power of two.
    for (const int delay : { 0, 1, 777 })
        for (const int count : { 8192, 5000, 20000 })
        {
            std::vector<float> x((size_t) count, 0.0f);
            x[(size_t) delay] = 1.0f;
            const auto p = calibration::power(x.data(), count, 48000.0, grid);
            for (int k = 0; k < hlv::calibrationBandCount; ++k)
                ASSERT_NEAR(p[(size_t) k], 1.0, 1e-6) << "delay " << delay << " count " << count << " band " << k;
        }
}

// Random-phase noise inside the band range: the band powers times their widths
// in bins add up to the spectrum's energy, which is N / 2 times the signal's.
TEST(RoomCalibrationPower, NoiseSatisfiesParseval)
{
    constexpr int n = 8192;
    const double rate = 48000.0;
    const auto grid = hlv::calibrationBandCentres(rate);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> x((size_t) n, 0.0);
    // Each cosine makes a whole number of cycles in n samples, so its energy stays in its own bin.
    // Bins 40 to 2999 are about 234 to 17570 Hz.
    for (int bin = 40; bin < 3000; ++bin)
    {
        const double amplitude = 0.01 * unit(random), phase = 2.0 * pi * unit(random);
        for (int t = 0; t < n; ++t)
            x[(size_t) t] += amplitude * std::cos(2.0 * pi * bin * t / n + phase);
    }
    std::vector<float> samples(x.begin(), x.end());
    double energy = 0.0;
    // Summed from the rounded floats, as those are the samples the power estimate sees.
    for (float v : samples)
        energy += (double) v * v;

    const auto p = calibration::power(samples.data(), n, rate, grid);
    // The centres are evenly spaced on a log axis, so r is half a step: one band's upper edge,
    // centre * r, is the next one's lower edge.
    const double r = std::sqrt(grid[1] / grid[0]);
    double spectral = 0.0;
    for (int k = 0; k < hlv::calibrationBandCount; ++k)
    {
        // A frequency becomes a bin position by * n / rate, so 1000 Hz is at about 170.7. The
        // upper edge stops at n / 2, the Nyquist bin.
        const double hi = std::min(grid[(size_t) k] * r * n / rate, n / 2.0), lo = grid[(size_t) k] / r * n / rate;
        spectral += p[(size_t) k] * (hi - lo);
    }
    EXPECT_NEAR(spectral / (n / 2.0 * energy), 1.0, 1e-4);
}

TEST(RoomCalibrationMeasurement, FailureTexts)
{
    struct Case
    {
        const char* name;
        std::function<void(RoomCalibrationScene&)> change;
        std::string message;
    };
    const std::vector<Case> cases {
        { "rate 0", [](auto& s) { s.sampleRate = 0.0; }, "Invalid calibration scene" },
        { "rate NaN", [](auto& s) { s.sampleRate = std::nan(""); }, "Invalid calibration scene" },
        { "empty layout", [](auto& s) { s.layout.speakers.clear(); }, "Invalid calibration scene" },
        { "zero width", [](auto& s) { s.room.maximum.x = s.room.minimum.x; }, "Invalid calibration scene" },
        { "all gains 0", [](auto& s) { for (auto& sp : s.layout.speakers) sp.gain = 0.0f; },
          "No enabled source energy; previous calibration retained" },
        { "all disabled", [](auto& s) { for (auto& sp : s.layout.speakers) sp.enabled = false; },
          "No enabled source energy; previous calibration retained" },
        { "only room at 100%", [](auto& s) { s.mix = 1.0f; s.early = 0.0f; s.late = 0.0f; },
          "No room signal at 100% Mix; previous calibration retained" },
    };
    for (const auto& c : cases)
    {
        // A new scene for each case, so that one case's change cannot carry over into the next.
        auto scene = standardScene(0, 1);
        c.change(scene);
        const auto result = hlv::measureRoomCalibration(scene, never);
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_EQ(result.message.toStdString(), c.message) << c.name;
    }

    // The message is meant for exactly 100 % mix. At 99 % some direct sound is left, so this text
    // must not appear; whether the run succeeds is not checked here.
    auto almostAllRoom = standardScene(0, 1);
    almostAllRoom.mix = 0.99f;
    almostAllRoom.early = almostAllRoom.late = 0.0f;
    EXPECT_NE(hlv::measureRoomCalibration(almostAllRoom, never).message.toStdString(),
              "No room signal at 100% Mix; previous calibration retained");
}

// Every poll of the cancel test ends the run with "Cancelled"; the run with one
// poll fewer than cancelling needs completes.
TEST(RoomCalibrationMeasurement, CancelsAtEveryPoll)
{
    const auto scene = standardScene(1, 2);
    int polls = 0;
    const auto full = hlv::measureRoomCalibration(scene, [&] { ++polls; return false; });
    ASSERT_TRUE(full.success) << full.message;
    // Enough polls for cancelling to take effect quickly, and for the positions tried below to be
    // different from each other.
    ASSERT_GT(polls, 50);

    // The last entry cancels at the very last poll, where a nearly finished result must still be
    // thrown away.
    for (const int k : { 1, 2, 3, 10, polls / 2, polls - 1, polls })
    {
        int seen = 0;
        const auto result = hlv::measureRoomCalibration(scene, [&] { return ++seen >= k; });
        EXPECT_FALSE(result.success) << k;
        EXPECT_EQ(result.message.toStdString(), "Cancelled") << k;
        // Once the cancel test has returned true it must not be asked again. Exactly k calls also
        // shows that the run stops at that poll.
        EXPECT_EQ(seen, k);
    }
}

TEST(RoomCalibrationMeasurement, FlatDirectSoundNeedsNoCorrection)
{
    hlv::VirtualSpeaker speaker;
    speaker.position = { 0.0f, 2.9f, 1.2f }; // 2 m in front: level 1, no air correction at distance 0
    speaker.axis = { 0.0f, -1.0f, 0.0f };
    auto scene = directOnlyScene(speaker);
    scene.distance = 0.0f;
    const auto result = hlv::measureRoomCalibration(scene, never);
    ASSERT_TRUE(result.success) << result.message;
    for (double gain : result.gainsDb[0])
        EXPECT_NEAR(gain, 0.0, 0.1);
    EXPECT_LT(result.fitErrorDb, 0.1);
}

// A loudspeaker 1 m away turned 90 degrees from the listener loses its top
// octaves through the directivity shaping; the correction restores a flat
// direct sound at -3.01 dB in every band.
TEST(RoomCalibrationMeasurement, DirectOnlyCorrectionIsFlat)
{
    hlv::VirtualSpeaker speaker;
    // The listener is at y = 0.9, so the loudspeaker is 1 m away, and the axis along x is at right
    // angles to the line between them.
    speaker.position = { 0.0f, 1.9f, 1.2f };
    speaker.axis = { 1.0f, 0.0f, 0.0f };
    speaker.gain = 1.5f;
    auto scene = directOnlyScene(speaker);
    scene.distance = 1.0f;
    const auto result = hlv::measureRoomCalibration(scene, never);
    ASSERT_TRUE(result.success) << result.message;

    const auto g = hlv::speakerDirectivityGains(speaker, scene.listener);
    // Without a real loss in the top band the rest of the test would prove nothing.
    ASSERT_LT(g[3], 0.8f);
    // The level is 1 at 2 m and so 2 at 1 m; times the gain of 1.5 that makes v = 3.
    const double v = 1.5 * 2.0;
    const auto grid = hlv::calibrationBandCentres(48000.0);
    double shapingRange = 0.0;
    for (double f : grid)
    {
        // Without shaping this is 10 * log10(4.5), about 6.53 dB. The correction then has to be
        // about -9.54 dB to reach -3.01 dB, plus whatever the shaping took away.
        const double uncorrectedDb = 10.0 * std::log10(0.5 * v * v * shapingPower(f, 1.0, g, 48000.0));
        shapingRange = std::max(shapingRange, std::abs(uncorrectedDb - 10.0 * std::log10(0.5 * v * v)));
        EXPECT_NEAR(uncorrectedDb + correctionDb(result.gainsDb[0], f), 10.0 * std::log10(0.5), 1.0) << f << " Hz";
    }
    // Makes sure that the shaping moved some band by more than 3 dB, so a correction of the
    // overall level alone could not have passed.
    EXPECT_GT(shapingRange, 3.0);
}

// Four rooms and three layouts: every calibration converges and repeats exactly.
TEST(RoomCalibrationMeasurement, PresetsAndLayoutsConvergeReproducibly)
{
    for (const int layout : { 0, 1, 3 })
        for (int room = 0; room < 4; ++room)
        {
            const auto scene = standardScene(layout, room);
            const auto first = hlv::measureRoomCalibration(scene, never);
            const auto second = hlv::measureRoomCalibration(scene, never);
            ASSERT_TRUE(first.success) << layout << "/" << room << ": " << first.message;
            EXPECT_LE(first.fitErrorDb, 1.0);
            EXPECT_GE(first.wetTrim, 0.25);
            EXPECT_LE(first.wetTrim, 16.0);
            ASSERT_EQ(first.gainsDb.size(), scene.layout.speakers.size());
            // Compares bytes, not values within a tolerance: the same scene must give the same
            // result down to the last bit.
            EXPECT_EQ(std::memcmp(first.gainsDb.data(), second.gainsDb.data(), first.gainsDb.size() * sizeof(ResponseEq::Gains)), 0);
            EXPECT_EQ(std::memcmp(&first.fitErrorDb, &second.fitErrorDb, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&first.wetTrim, &second.wetTrim, sizeof(double)), 0);
            EXPECT_FALSE(first.tailTruncated);
            const auto status = hlv::RoomCalibration::calibratedStatus(first);
            EXPECT_EQ(status, "Room calibrated (" + juce::String(first.fitErrorDb, 2) + " dB fit error)");
            // One digit before the point is enough because the fit error was checked above to be
            // at most 1 dB.
            EXPECT_TRUE(std::regex_match(status.toStdString(), std::regex(R"(Room calibrated \(\d\.\d\d dB fit error\))")))
                << status;
            for (const auto& gains : first.gainsDb)
                for (double gain : gains)
                    EXPECT_LE(std::abs(gain), hlv::maximumCorrectionGainDb);
        }
}

TEST(RoomCalibrationMeasurement, SilentLoudspeakersAreNotCalibrated)
{
    auto scene = standardScene(1, 0);
    scene.layout.speakers[1].enabled = false;
    scene.layout.speakers[2].gain = 0.0f;
    const auto result = hlv::measureRoomCalibration(scene, never);
    ASSERT_TRUE(result.success) << result.message;
    // A disabled loudspeaker and one with zero gain are treated alike. Both keep their slots, so
    // results still line up with the layout by index, and their gains stay at 0 dB.
    const std::vector<bool> expected { true, false, false, true, true, true };
    EXPECT_EQ(result.valid, expected);
    EXPECT_EQ(result.gainsDb[1], ResponseEq::Gains {});
    EXPECT_EQ(result.gainsDb[2], ResponseEq::Gains {});
}

TEST(RoomCalibrationMeasurement, SeventyLoudspeakersGiveSixtyFourSlots)
{
    auto scene = standardScene(0, 1);
    scene.mix = 0.0f;
    scene.early = scene.late = 0.0f;
    // Copied before the list is cleared; the loop below takes its two entries in turn.
    const auto pair = scene.layout.speakers;
    scene.layout.speakers.clear();
    for (int i = 0; i < 70; ++i)
    {
        auto speaker = pair[(size_t) (i % 2)];
        speaker.id = i;
        scene.layout.speakers.push_back(speaker);
    }
    const auto result = hlv::measureRoomCalibration(scene, never);
    ASSERT_TRUE(result.success) << result.message;
    // Loudspeakers beyond the 64th get no slot, and the run still succeeds, so code that indexes
    // results by loudspeaker must check the size.
    EXPECT_EQ(result.gainsDb.size(), 64u);
    EXPECT_EQ(result.valid.size(), 64u);
}

// The wet bus's high cut: untouched at the top of the range, -3 dB-ish and
// falling above a low corner.
TEST(RoomCalibrationMeasurement, InfluenceImpulseFollowsTheCorner)
{
    const auto grid = hlv::calibrationBandCentres(48000.0);
    const auto open = hlv::measureRoomInfluenceImpulse(48000.0, 20000.0f);
    ASSERT_EQ(open.size(), 8192u);
    const auto openPower = calibration::power(open.data(), 8192, 48000.0, grid);
    // With the corner at 20 kHz the filter has to be transparent in every band, not merely close
    // to flat.
    for (double p : openPower)
        EXPECT_NEAR(p, 1.0, 1e-6);

    const auto closed = hlv::measureRoomInfluenceImpulse(48000.0, 1000.0f);
    const auto closedPower = calibration::power(closed.data(), 8192, 48000.0, grid);
    // With a 1 kHz corner the lowest band passes almost unchanged, while the highest must be at
    // least 20 dB down, a power below 0.01.
    EXPECT_NEAR(closedPower[0], 1.0, 0.02);
    EXPECT_LT(closedPower[(size_t) hlv::calibrationBandCount - 1], 0.01);
}
