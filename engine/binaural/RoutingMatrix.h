#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace hlv
{
// One input-to-loudspeaker connection. Written on the message thread while the audio
// thread reads it: the floats first (relaxed), then flags with release, so a reader that
// loads flags with acquire sees floats at least as new as those flags.
struct RoutingCell
{
    static constexpr uint8_t routedFlag = 1;
    static constexpr uint8_t polarityInvertedFlag = 2;

    static constexpr float minGainDb = -60.0f;
    static constexpr float maxGainDb = 12.0f;
    static constexpr float maxDelaySeconds = 0.5f;

    std::atomic<float> gainDb { 0.0f };
    std::atomic<float> delay { 0.0f };
    std::atomic<uint8_t> flags { 0 };

    // Clamps into range (non-finite values become 0 dB / 0 s) and stores in the safe order.
    void store(float newGainDb, float newDelaySeconds, uint8_t newFlags) noexcept;
};

// Audio-thread ramp state of one connection.
struct CellRampState
{
    float gain = 0.0f;
    float targetGain = 0.0f;
    float gainStep = 0.0f;
    int32_t gainRampRemaining = 0;
    float delaySamples = 0.0f;
    float targetDelaySamples = 0.0f;
    float delayStep = 0.0f;
    int32_t delayRampRemaining = 0;
};

struct CellTarget
{
    float gain = 0.0f;
    float delaySamples = 0.0f;
};

// Rows are loudspeakers, columns host input channels.
struct RoutingMatrix
{
    static constexpr int maxChannels = 64;
    static constexpr uint8_t soloFlag = 1;
    static constexpr uint8_t muteFlag = 2;
    static constexpr float maxSpeakerDelaySeconds = 0.12f;
    static constexpr float silentGainDb = -100.0f;

    std::array<std::array<RoutingCell, maxChannels>, maxChannels> cells;
    std::array<std::array<CellRampState, maxChannels>, maxChannels> runtime;
    std::array<std::atomic<uint8_t>, maxChannels> speakerFlags;
    std::array<std::atomic<float>, maxChannels> speakerDelay;
    std::atomic<int32_t> inputCount { 16 };
    std::atomic<int32_t> speakerCount { 2 };
    std::vector<float> delayMemory;
    juce::AudioBuffer<float> feedBuffer;
    double sampleRate = 48000.0;
    int32_t blockSize = 0;
    int32_t delayLength = 0;
    int32_t writePosition = 0;
    int32_t rampSamples = 0;

    RoutingMatrix();
    RoutingMatrix(const RoutingMatrix&) = delete;
    RoutingMatrix& operator=(const RoutingMatrix&) = delete;

    // Input i feeds loudspeaker i at 0 dB for every i both sides have; nothing else is routed.
    void resetToDiagonal(int inputs, int speakers, bool clearSpeakerFlags);

    // Sizes the runtime fields; never while the audio thread may run. Every ramp starts
    // at its target.
    void prepare(double hostSampleRate, int hostBlockSize, int hostInputChannels, int layoutSpeakers);

    // The one rule for whether a loudspeaker is heard: not muted, and soloed or nobody soloed.
    static bool speakerSounds(uint8_t speakerFlagBits, bool anySpeakerSoloed) noexcept;

    // Bit s set when loudspeaker s sounds; solo is judged among the first speakerCount only.
    uint64_t soundingSpeakerMask() const noexcept;

    // What one connection should converge to, read in acquire order.
    CellTarget cellTarget(int speaker, int input, bool speakerIsSounding) const noexcept;

    static int32_t delayLengthFor(double rate) noexcept;
    static int32_t rampSamplesFor(double rate) noexcept;
};
} // namespace hlv
