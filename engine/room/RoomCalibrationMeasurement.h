#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/ResponseEq.h"
#include "engine/room/RoomModel.h"

#include <juce_core/juce_core.h>

#include <array>
#include <functional>
#include <vector>

namespace hlv
{
// Largest correction, boost or cut, of any calibration band. The run clamps
// its fits to it and a restore clamps stored gains to it, so a damaged preset
// cannot put an extreme boost on a loudspeaker feed.
inline constexpr double maximumCorrectionGainDb = 24.0;

inline constexpr int calibrationBandCount = 160;
using CalibrationBands = std::array<double, calibrationBandCount>;

// What the room-model thread hands to the calibration.
struct RoomCalibrationScene
{
    SpeakerLayout layout;
    Vec3 listener;
    RoomDescription room {};
    RoomPreset preset { 1, {}, { 0, 0, 0, 0, 0, 0 }, true };
    double sampleRate = 48000.0;
    float distance = 1.0f;
    float early = 0.45f;
    float late = 1.0f;
    float mix = 0.1f;
    float directional = 1.0f;
    float lowCut = 35.0f;
    float highCut = 20000.0f;
    float influence = 20000.0f;
};

struct RoomCalibrationResult
{
    std::vector<ResponseEq::Gains> gainsDb;
    std::vector<bool> valid;
    double fitErrorDb = 0.0;
    double wetTrim = 1.0;
    bool success = false;
    bool tailTruncated = false;
    juce::String message;
};

// Band centres from 25 Hz to min(0.49 x rate, 22 kHz), a constant ratio apart.
CalibrationBands calibrationBandCentres(double sampleRate);

// Simulates, per loudspeaker, the direct, early and late sound at the listener
// in 160 bands and fits the corrections that make their mix flat. Pure apart
// from CPU time; `cancelled` is polled between the stages.
RoomCalibrationResult measureRoomCalibration(const RoomCalibrationScene& scene, const std::function<bool()>& cancelled);

// 8192 samples of the wet bus's high cut at a room-influence frequency.
std::vector<float> measureRoomInfluenceImpulse(double sampleRate, float cutoffHz);

namespace calibration
{
    // Mean power per FFT bin over each band [f / r, f x r], r = sqrt(f1 / f0),
    // of the samples zero-padded to a power of two.
    CalibrationBands power(const float* samples, int count, double sampleRate, const CalibrationBands& bandsHz);
} // namespace calibration
} // namespace hlv
