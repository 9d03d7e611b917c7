#pragma once

#include "engine/room/ResponseEq.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace hlv
{
// One loudspeaker feed's 16-section cascade. A single worker thread publishes
// designs; the audio thread picks them up in beginBlock and ramps to them.
class ResponseEqChannel
{
public:
    using Design = ResponseEq::Design;

    ResponseEqChannel();

    void prepare(double sampleRate);

    // Writer side: one publishing thread per channel at a time.
    void publish(const Design& design);

    // Audio thread.
    void beginBlock();
    float tick(float x);
    // Equivalent to tick on every sample; input and output may be the same buffer.
    void process(const float* input, float* output, int numSamples);
    // process() on each of `count` channels (after their beginBlock). Channels
    // whose coefficients are settled and whose running sections match are run
    // side by side, one channel per SIMD lane, with the same results.
    static void processChannels(ResponseEqChannel* const* channels, const float* const* inputs, float* const* outputs,
                                int count, int numSamples);

    bool isBypassed() const { return bypassed; }
    int getRampRemaining() const { return rampRemaining; }
    int getRampLength() const { return rampLength; }
    uint64_t getAppliedSequence() const { return appliedSequence; }
    const Design& getCurrentSections() const { return currentSections; }
    const Design& getTargetSections() const { return targetSections; }

private:
    static constexpr int numBands = ResponseEq::numBands;
    static constexpr int numCoefficients = numBands * ResponseEq::coefficientsPerSection;

    // Relaxed atomics so the sequence-counted copy is free of data races.
    std::array<std::atomic<double>, numCoefficients> pendingSections;
    std::atomic<uint64_t> pendingSequence { 0 };
    uint64_t appliedSequence = 0;
    Design currentSections;
    Design targetSections;
    Design rampStep {};
    std::array<std::array<double, 2>, numBands> filterState {};
    int rampRemaining = 0;
    int rampLength = 2400;
    bool bypassed = true;

    void clearStates();
    bool advanceRamp();
    float runCascade(double y);
    void processSteady(const float* input, float* output, int numSamples);
    // Bit i set when section i runs in a steady block; -1 when the block
    // cannot run steadily (bypassed, ramping, or an identity section ringing).
    int steadySections() const;
    static void processSteadyLanes(ResponseEqChannel* const* channels, const float* const* inputs,
                                   float* const* outputs, int count, int sections, int numSamples);
};
} // namespace hlv
