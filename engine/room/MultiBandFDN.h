#pragma once

#include "engine/room/RoomModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace hlv
{
// Late reverberation generator: a mono excitation is band-limited, split into
// four bands (fourth-order Linkwitz-Riley at 180, 700 and 2800 Hz), and each
// band drives eight prime-length delay lines mixed through an 8 x 8 Hadamard
// matrix. Each band decays with the room's estimated reverberation time,
// optionally stretched by the room-mode coupling levels.
//
// Threads: configure() and publishModalBandLevels() may run on any one thread
// at a time while the audio thread runs processMono(); both publish through
// sequence counters and the audio thread takes only complete values.
// prepare() and reset() run while processMono() does not; they may run while
// publishModalBandLevels() does, and leave the published levels alone.
class MultiBandFDN
{
public:
    static constexpr int bandCount = 4;
    static constexpr int linesPerBand = 8;
    static constexpr int lineCount = bandCount * linesPerBand;
    static constexpr int directionalChannelCount = 8;
    static constexpr float maximumReverbSeconds = 12.0f;
    static constexpr float maximumLineGain = 0.9995f;

    static constexpr std::array<float, linesPerBand> baseDelayMilliseconds { 29.7f, 34.9f, 39.1f, 43.7f,
                                                                             48.1f, 53.3f, 59.9f, 67.1f };
    static constexpr std::array<float, bandCount + 1> bandEdgesHz { 20.0f, 180.0f, 700.0f, 2800.0f, 20000.0f };

    struct DelayLine
    {
        // Reading at writeIndex yields the sample written one full length ago.
        std::vector<float> buffer;
        int writeIndex = 0;
    };

    // Coefficients, then transposed-direct-form-II state.
    struct BiquadSection
    {
        double b0 = 1.0;
        double b1 = 0.0;
        double b2 = 0.0;
        double a1 = 0.0;
        double a2 = 0.0;
        double s1 = 0.0;
        double s2 = 0.0;
    };

    MultiBandFDN() = default;
    MultiBandFDN(const MultiBandFDN&) = delete;
    MultiBandFDN& operator=(const MultiBandFDN&) = delete;

    // Allocates and clears the lines, designs the band filters and applies the
    // default band limits; the network stays silent until configure(). The
    // room-modal levels last published stay in force.
    void prepare(double newSampleRate, int newBlockSize);

    // Band limits of the excitation (one-pole high-pass and low-pass). A
    // value that is not finite keeps the limit in force; nothing happens
    // before prepare().
    void setFrequencyLimits(float lowCutHz, float highCutHz) noexcept;

    // Clears every signal state; the published configuration is taken again
    // at the next block.
    void reset() noexcept;

    // Publishes the per-band reverberation times and levels. False, leaving
    // the previous configuration in force, before prepare(), for an invalid
    // estimate or a value that is not finite.
    bool configure(const ReverbEstimate& estimate) noexcept;

    // Room-mode band levels (the room-model thread's writer side of
    // modalSequence).
    void publishModalBandLevels(const std::array<float, bandCount>& levels) noexcept;

    // Audio thread: adds the network's output to channels 0 and 1 of output
    // and, when directionalOutput has at least 8 channels, to its channels
    // 0..7. input may be null (the tail rings on). Allocates nothing.
    void processMono(const float* input, juce::AudioBuffer<float>& output, int numSamples,
                     juce::AudioBuffer<float>* directionalOutput) noexcept;

    // Length in samples of line `line` of band `band` at a rate: the
    // smallest prime at or above the base delay (plus 1.37 ms per band).
    static int lineLength(double sampleRate, int band, int line) noexcept;

    // Feedback gain of a line: -60 dB after rt60 seconds, at most 0.9995;
    // 0 for an rt60 that is not above 0.
    static float decayGain(int lengthSamples, double sampleRate, float rt60) noexcept;

    std::array<DelayLine, lineCount> lines {};
    std::array<float, lineCount> lineGains {};
    std::array<float, lineCount> lineGainsCurrent {};

    // Published configuration (configurationSequence).
    std::array<std::atomic<float>, bandCount> rt60Seconds {};
    std::array<std::atomic<float>, bandCount> bandLevels {};

    std::array<float, bandCount> bandLevelsApplied {};
    std::array<float, bandCount> rt60Applied {};
    std::array<float, bandCount> bandLevelsCurrent {};

    // Published by the room-model thread (modalSequence, odd while written).
    std::array<std::atomic<float>, bandCount> modalBandLevels {};
    // Written by the audio callback every block.
    std::atomic<float> modalAmount { 0.0f };
    std::atomic<float> modalDamping { 0.0f };
    std::atomic<float> modalMaximumFrequencyHz { 20.0f };
    std::atomic<uint64_t> modalSequence { 0 };
    std::array<float, bandCount> modalBandLevelsApplied {};

    // Band b filters through sections 4b to 4b + 3 in cascade.
    std::array<BiquadSection, 4 * bandCount> bandSections {};

    std::atomic<float> lowCutCoefficient { 0.0f };
    std::atomic<float> highCutCoefficient { 1.0f };
    // Target linear output gain, written by the audio callback every block.
    float outputLevel = 0.0f;

    std::atomic<uint64_t> configurationSequence { 0 };

    double sampleRate = 48000.0;
    int blockSize = 0;
    float gainSmoothing = 1.0f;
    float levelSmoothing = 1.0f;
    float outputLevelCurrent = 0.0f;
    float lowCutCurrent = 0.0f;
    float highCutCurrent = 1.0f;
    float lowCutState = 0.0f;
    float highCutState = 0.0f;
    float appliedLowCutHz = -1.0f;
    float appliedHighCutHz = -1.0f;
    bool primed = false;
    uint64_t seenConfigurationSequence = 0;
    uint64_t seenModalSequence = 0;
    float appliedModalAmount = -1.0f;
    float appliedModalDamping = -1.0f;
    float appliedModalMaximumFrequencyHz = -1.0f;
    std::atomic<bool> configured { false };
    bool ringing = false;

private:
    void takePublishedValues() noexcept;
    void updateLineGains() noexcept;
    // Runs the network over m samples (m at most the chunk capacity) into the
    // chunk buffers; with watchLoudness, true when a line input exceeded 1e-7.
    bool processChunk(const float* input, int m, bool watchLoudness) noexcept;

    // The network runs in chunks no longer than its shortest line, so each
    // chunk reads its line outputs before it writes any line input and the
    // work vectorises across samples. Rows of chunkCapacity samples.
    int chunkCapacity = 1;
    std::vector<float> chunkBands;      // 4 rows: band samples
    std::vector<float> chunkInjection;  // 1 row
    std::vector<float> chunkRead;       // 8 rows: line outputs of a band
    std::vector<float> chunkMixed;      // 8 rows: their Hadamard transform
    std::vector<float> chunkStage;      // 8 rows: between transform stages
    std::vector<float> chunkWritten;    // 1 row: a line's new inputs
    std::vector<float> chunkSums;       // 8 rows: line outputs summed over bands
    std::vector<float> chunkOutputGain; // 1 row
    // (1 - smoothing)^(i + 1): the one-pole smoothers in closed form.
    std::vector<float> gainRamp;
    std::vector<float> levelRamp;
};
} // namespace hlv
