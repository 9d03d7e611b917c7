#pragma once

#include "engine/room/RoomModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>

namespace hlv
{
// The processor's unified room settings and the high cut of the stereo wet
// bus: two cascaded one-poles whose corner follows the room-influence
// frequency, blended in over the top 2 kHz of the range so that a corner at
// the top leaves the bus untouched.
//
// Threads: the audio thread runs setInfluenceFrequency() and processWetBus();
// prepare() and reset() run while it does not.
class UnifiedRoomController
{
public:
    UnifiedRoomController() = default;
    UnifiedRoomController(const UnifiedRoomController&) = delete;
    UnifiedRoomController& operator=(const UnifiedRoomController&) = delete;

    void prepare(double newSampleRate, int newBlockSize) noexcept;

    // Clears the filter and jumps the smoothed values to their targets; the
    // rate and the targets stay.
    void reset() noexcept;

    // The influence update of a block: clamps to 20..20000 Hz and recomputes
    // the targets only after a move of 0.01 Hz or more. A value that is not
    // finite keeps the frequency in force.
    void setInfluenceFrequency(float frequencyHz) noexcept;

    // In place on channels 0 and 1, samples [0, numSamples). Leaves the bus
    // untouched for a mono bus or more samples than prepared.
    void processWetBus(juce::AudioBuffer<float>& bus, int numSamples) noexcept;

    // Coefficient and blend targets for a corner frequency at a rate.
    struct Targets
    {
        float coefficient = 1.0f;
        float blend = 0.0f;
    };
    static Targets targetsFor(float frequencyHz, double sampleRate) noexcept;

    float ambience = 1.0f;
    float influenceFrequencyHz = 20000.0f;
    std::atomic<float> highCutCoefficient { 1.0f };
    std::atomic<float> highCutBlend { 0.0f };
    std::atomic<float> modalDampingExponent { 1.0f };
    RoomDescription roomDescription = fixedRoomDescription;
    // Left first stage, right first stage, left second stage, right second stage.
    std::array<float, 4> filterState {};
    double sampleRate = 48000.0;
    int blockSize = 0;
    float smoothingCoefficient = 1.0f;
    float highCutCoefficientCurrent = 1.0f;
    float highCutBlendCurrent = 0.0f;
    float lastInfluenceFrequencyHz = -1.0f;
    bool primed = false;
    bool bypassed = true;

private:
    void applyTargets(float frequencyHz) noexcept;
};
} // namespace hlv
