#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/ResponseEq.h"
#include "engine/room/ResponseEqChannel.h"
#include "engine/room/RoomModel.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

namespace hlv
{
// What the room-model thread hands to the calibration: the loudspeakers, the
// listener and the room with the room engine's levels at the time.
struct RoomCalibrationScene
{
    SpeakerLayout layout;
    Vec3 listener;
    RoomDescription room { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f } };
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

// The per-loudspeaker correction side of the room calibration: 64 response
// equalisers on the feeds, their work buffer and the stored corrections.
class RoomCalibration
{
public:
    static constexpr int maxSpeakers = 64;

    RoomCalibration();

    // Message thread, audio stopped; takes calibrationLock. Publishes the
    // stored correction of each slot, or the identity.
    void prepare(double sampleRate, int blockSize);

    // Cancels a running calibration; the stored corrections stay.
    void invalidate();

    // Room-model thread: takes calibrationLock, makes the scene the pending
    // one with the next request number and wakes the calibration.
    void schedule(const RoomCalibrationScene& scene);
    RoomCalibrationScene getPendingScene() const;
    uint64_t getRequestedGeneration() const;
    juce::String getStatus() const;

    // Slots with a stored correction; the editor and the state read this.
    int storedCorrectionCount() const;
    void storeCorrection(int slot, const ResponseEq::Gains& gainsDb);

    // "ROOM_CALIBRATION" for the host state: "version", the "REFERENCE" tree
    // while it is valid, and one "SOURCE" per stored correction.
    juce::ValueTree createState() const;

    // Replaces the stored corrections and reference with those of a
    // "ROOM_CALIBRATION" tree (an invalid tree stores none). Sources need
    // version 1, an index in 0..63, 16 finite gains and a finite, stable
    // design; slots below a restored one get 0 dB.
    void restoreState(const juce::ValueTree& state);

    // Audio thread: corrects `speakers` feeds of n samples into the work
    // buffer. Returns false (and leaves the work buffer alone) when n does not
    // fit the prepared buffer.
    bool process(const juce::AudioBuffer<float>& feeds, int speakers, int n) noexcept;
    const juce::AudioBuffer<float>& getWorkBuffer() const noexcept { return workBuffer; }

    juce::CriticalSection calibrationLock;
    std::atomic<uint64_t> generation { 0 };

private:
    double sampleRate = 0.0;
    RoomCalibrationScene pendingScene;
    uint64_t requestedGeneration = 0;
    juce::String status { "Not calibrated" };
    std::unique_ptr<std::array<ResponseEqChannel, maxSpeakers>> correctionChannels;
    std::array<std::optional<ResponseEq::Gains>, maxSpeakers> storedGains;
    juce::ValueTree reference { "REFERENCE" };
    juce::AudioBuffer<float> workBuffer;
};
} // namespace hlv
