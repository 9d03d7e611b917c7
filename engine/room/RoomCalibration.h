#pragma once

#include "engine/room/ResponseEq.h"
#include "engine/room/ResponseEqChannel.h"
#include "engine/room/RoomCalibrationMeasurement.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace hlv
{
// The automatic room calibration: a low-priority thread that measures the
// scene the room-model thread hands it, the stored per-loudspeaker
// corrections, and the 64 response equalisers that apply them to the feeds.
class RoomCalibration : private juce::Thread
{
public:
    static constexpr int maxSpeakers = 64;

    // Starts the thread "HLV room calibration".
    RoomCalibration();
    // Cancels a running measurement and waits for the thread without a limit.
    ~RoomCalibration() override;

    // Room-model thread: hands over a scene and wakes the thread. Takes
    // calibrationLock (after the caller's preparationLock).
    void schedule(const RoomCalibrationScene& scene);
    RoomCalibrationScene getPendingScene() const;
    uint64_t getRequestedGeneration() const;

    // Message thread, audio stopped; takes calibrationLock. Publishes the
    // stored correction of each slot at the new rate, or the identity.
    void prepare(double sampleRate, int blockSize);

    // Cancels a running or scheduled calibration; the stored corrections,
    // the reference and the published designs stay.
    void invalidate();

    // Slots with a stored correction; the editor and the state read this.
    int storedCorrectionCount() const;
    void storeCorrection(int slot, const ResponseEq::Gains& gainsDb);
    std::vector<ResponseEq::Gains> getStoredGains() const;
    juce::ValueTree getReference() const;
    juce::String getStatus() const;
    double getSampleRate() const;

    // "ROOM_CALIBRATION" for the host state: "version", the "REFERENCE" tree
    // while it is valid, and one "SOURCE" per stored correction.
    juce::ValueTree createState() const;

    // Replaces the stored corrections and reference with those of a
    // "ROOM_CALIBRATION" tree (an invalid tree stores none). Sources need
    // version 1, an index in 0..63, 16 finite gains and a finite, stable
    // design; gains beyond the correction bound are clamped to it; slots
    // below a restored one get 0 dB.
    void restoreState(const juce::ValueTree& state);

    // The "REFERENCE" tree of a successful run.
    static juce::ValueTree buildReference(const RoomCalibrationScene& scene, const RoomCalibrationResult& result);
    // "Room calibrated (0.42 dB fit error)", with the tail note when it was cut.
    static juce::String calibratedStatus(const RoomCalibrationResult& result);

    // Audio thread: corrects `speakers` feeds of n samples into the work
    // buffer. Returns false (and leaves the work buffer alone) when n does not
    // fit the prepared buffer.
    bool process(const juce::AudioBuffer<float>& feeds, int speakers, int n) noexcept;
    const juce::AudioBuffer<float>& getWorkBuffer() const noexcept { return workBuffer; }
    const ResponseEqChannel& getCorrectionChannel(int slot) const { return (*correctionChannels)[(size_t) slot]; }

    juce::CriticalSection calibrationLock;
    std::atomic<uint64_t> generation { 0 };

private:
    RoomCalibrationScene pendingScene;
    std::vector<ResponseEq::Gains> storedGains;
    juce::ValueTree reference { "REFERENCE" };
    std::unique_ptr<std::array<ResponseEqChannel, maxSpeakers>> correctionChannels;
    juce::AudioBuffer<float> workBuffer;
    uint64_t requestedGeneration = 0;
    double sampleRate = 48000.0;
    juce::String status { "Not calibrated" };

    void run() override;
    // Under calibrationLock: the stored designs, or the identity while the
    // rate cannot make a design.
    void publishStoredDesigns();
    // Under calibrationLock, only while `request` is still current.
    void apply(const RoomCalibrationScene& scene, RoomCalibrationResult result);
};
} // namespace hlv
