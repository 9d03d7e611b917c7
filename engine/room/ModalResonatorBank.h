#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/RoomModel.h"
#include "engine/room/RoomModes.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace hlv
{
struct CoherentFrequencyResponse;

// The room's modes below 500 Hz with a band-pass resonator each, the coupling
// of every loudspeaker and of the listener to every mode, the propagation
// delays, and the eight room-mode peaking filters that the audio callback runs
// on the direct signal. The resonators, couplings and delay lines are kept
// current for the room, the layout and the listener; no audio runs through
// them.
//
// prepare, setSpeakerLayout and reset are serialised by the owner's lock;
// setListenerPosition takes only the bank's own spin lock.
class ModalResonatorBank
{
public:
    static constexpr int maximumModes = 4096;
    static constexpr int speakerSlots = 64;
    static constexpr int peakCount = 8;
    static constexpr double maximumModeFrequencyHz = 500.0;
    static constexpr double speedOfSound = 343.0;

    struct Resonator
    {
        float b0 = 0.0f;
        float b2 = 0.0f;
        float a1 = 0.0f;
        float a2 = 0.0f;
        float state1 = 0.0f;
        float state2 = 0.0f;
        float listenerCoupling = 0.0f;
        float enabled = 0.0f;
    };

    // Peaking-equaliser coefficients, normalised by a0.
    struct PeakCoefficients
    {
        float b0 = 1.0f;
        float b1 = 0.0f;
        float b2 = 0.0f;
        float a1 = 0.0f;
        float a2 = 0.0f;
    };

    ModalResonatorBank();

    ModalResonatorBank(const ModalResonatorBank&) = delete;
    ModalResonatorBank& operator=(const ModalResonatorBank&) = delete;

    // Rebuilds modes, couplings, buffers and resonators for a rate, block
    // size, room (an invalid one gives the fixed room) and layout. Allocates:
    // never on the audio thread.
    void prepare(double newSampleRate, int newBlockSize, const RoomDescription& newRoom, const SpeakerLayout& layout);

    // Loudspeaker positions, couplings (position, gain, enabled) and delays.
    void setSpeakerLayout(const SpeakerLayout& layout);

    // Moves the listener and recomputes the 64 delays. Any thread; takes only
    // the listener spin lock.
    void setListenerPosition(Vec3 position) noexcept;

    // Recomputes the listener couplings when the listener moved since they
    // were last computed. Under the owner's lock.
    void updateListenerCouplings() noexcept;

    // Clears every signal state and takes the settings and couplings for
    // the audio side.
    void reset() noexcept;

    // Identity peaking filters at 20 x 25^(k/7) Hz for a rate (at least 1000 Hz).
    void resetPeakingFilters(double sampleRate) noexcept;

    // The peaking cascade on channels 0 and 1 of `stereo` at [start, start + n),
    // with the amount and maximum-frequency targets smoothed once per call.
    // Audio thread; allocates nothing.
    void processPeakingFilters(juce::AudioBuffer<float>& stereo, int start, int n) noexcept;

    // Standard peaking equaliser with Q = 1/sqrt(2), in single precision.
    static PeakCoefficients peakingCoefficients(float frequencyHz, float gainDb, double sampleRate) noexcept;

    // 20 x 25^(k/7) Hz.
    static float peakFrequencyFor(int k) noexcept;

    // The listener position last set (read under its sequence counter).
    Vec3 getListenerPosition() const noexcept;

    RoomDescription room = fixedRoomDescription;
    std::vector<RoomMode> modes;
    std::vector<Resonator> resonators;
    // Mode-major: entry mode x 64 + loudspeaker slot.
    std::vector<float> couplingMatrix;
    std::vector<float> couplingMatrixAudio;
    std::vector<float> listenerCouplings;
    std::array<float, speakerSlots> speakerX {};
    std::array<float, speakerSlots> speakerY {};
    std::array<float, speakerSlots> speakerZ {};
    std::array<std::atomic<float>, speakerSlots> speakerDelaySamples {};
    std::array<float, speakerSlots> speakerLevels {};

    juce::SpinLock listenerLock;
    Vec3 listenerPosition = coordinates::referenceListeningPosition;
    // Odd while the listener is being written.
    std::atomic<uint64_t> listenerSequence { 0 };

    std::atomic<int> activeSpeakerCount { 0 };
    // Written by the audio callback while it holds the owner's lock.
    float amount = 0.0f;
    float maximumFrequencyHz = 300.0f;
    float damping = 0.45f;
    int modeCount = 0;
    double highestModeFrequencyHz = 0.0;

    juce::AudioBuffer<float> modeBuffer;
    juce::AudioBuffer<float> monoBuffer;
    juce::AudioBuffer<float> delayLines;
    juce::AudioBuffer<float> speakerBuffer;
    std::array<float, speakerSlots> speakerStates {};
    juce::AudioBuffer<float> longDelayLines;
    int longDelayLength = 0;
    int longWriteIndex = 0;
    float smoothing150 = 0.0f;
    float smoothing320 = 0.0f;

    double sampleRate = 48000.0;
    int blockSize = 0;
    float amountSmoothing = 0.0f;
    float levelSmoothing = 0.0f;
    int delayLength = 0;
    int writeIndex = 0;
    float amountCurrent = 0.0f;
    // The damping the resonator coefficients were made for; -1 = none.
    float coefficientDamping = -1.0f;
    float preparedDamping = 0.45f;
    int activeModeCount = 0;
    int64_t seenListenerSequence = -1;
    bool bypassed = true;

    // The eight room-mode peaking filters. peakGainDb is written by the
    // room-model or message thread; the rest belongs to the audio thread
    // (the frequencies and rate change only while it is stopped).
    std::array<float, peakCount> peakFrequencyHz {};
    std::array<std::atomic<float>, peakCount> peakGainDb {};
    std::array<float, peakCount> peakGainCurrentDb {};
    std::array<float, peakCount> peakB0 {};
    std::array<float, peakCount> peakB1 {};
    std::array<float, peakCount> peakB2 {};
    std::array<float, peakCount> peakA1 {};
    std::array<float, peakCount> peakA2 {};
    // Filter k, channel c: (s1, s2) at [k][c].
    std::array<std::array<std::array<float, 2>, 2>, peakCount> peakState {};
    // Written by the audio callback every block.
    float peakAmountTarget = 0.0f;
    float peakMaximumFrequencyTarget = 300.0f;
    float peakAmount = 0.0f;
    float peakMaximumFrequency = 300.0f;
    double peakSampleRate = 48000.0;

private:
    void computeSpeakerDelays(Vec3 listener) noexcept;
    void computeResonatorCoefficients() noexcept;
    void resetPeakingState() noexcept;
};

// Levels of the four late-reverb bands (20-180, 180-700, 700-2800,
// 2800-20000 Hz) from the mean response of the present channels; 1 where
// nothing counts.
std::array<float, 4> lateReverbModalBandLevels(const CoherentFrequencyResponse& response) noexcept;

// The response of the present channels at a frequency, interpolated on the
// response's logarithmic grid and averaged over channels; 0 without channels.
float roomModePeakGainDb(const CoherentFrequencyResponse& response, float frequencyHz) noexcept;
} // namespace hlv
