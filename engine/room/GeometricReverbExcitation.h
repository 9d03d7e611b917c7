#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/RoomModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <vector>

namespace hlv
{
// Upper limit of every loudspeaker's reverb send.
inline constexpr float maximumCalibratedReverbSourceSend = 8.0f;

// The mono excitation of the late reverb: every loudspeaker feed delayed by
// its diffuse-onset time in the room, tilted by air absorption over that
// travel distance in four bands and weighted by its reverb send.
//
// Threads: setScene() (or direct writes of delaySeconds and bandGains) may
// run on any thread while the audio thread runs process(); each value is a
// relaxed atomic read once per block, delay changes are cross-faded and gains
// smoothed. prepare() and reset() run while process() does not.
class GeometricReverbExcitation
{
public:
    static constexpr int slotCount = 64;
    static constexpr int bandCount = 4;
    // The shortest base delay of the networks: onsets are measured from it.
    static constexpr float shortestNetworkDelaySeconds = 0.0297f;
    static constexpr float speedOfSound = 343.0f;
    // Air absorption of the four bands in dB per metre.
    static constexpr std::array<float, bandCount> airDecibelsPerMetre { 0.0002811205f, 0.002018942f, 0.0072758743f,
                                                                        0.067478225f };

    struct SlotState
    {
        float currentDelay = 0.0f; // samples
        float targetDelay = 0.0f;  // samples
        float currentSend = 0.0f;
        int filled = 0;
        int crossfadeLeft = 0;
        bool initialised = false;
        float low180 = 0.0f;
        float low710 = 0.0f;
        float low2800 = 0.0f;
        std::array<float, bandCount> bandGains {};
    };

    GeometricReverbExcitation() = default;
    GeometricReverbExcitation(const GeometricReverbExcitation&) = delete;
    GeometricReverbExcitation& operator=(const GeometricReverbExcitation&) = delete;

    // Allocates 64 delay lines of 0.5 s and clears every slot.
    void prepare(double newSampleRate);

    // Clears every slot's runtime state and the write position; the scene stays.
    void reset() noexcept;

    // Clears every slot's runtime state (each starts fresh on its next block).
    void resetSlotStates() noexcept;

    // Diffuse-onset time of a source in the room, 0.0297..0.5 s: the mean free
    // path plus the first-order image distances weighted by 1 / d^2, over the
    // speed of sound. 0.0297 s for an invalid room or a value that is not finite.
    static float arrivalSeconds(const RoomDescription& room, Vec3 source, Vec3 listener) noexcept;

    // The same before the limits are applied (NaN for an invalid room).
    static float unclampedArrivalSeconds(const RoomDescription& room, Vec3 source, Vec3 listener) noexcept;

    // Delays and band gains of the 64 slots for a layout; slots beyond the
    // layout get the onset of 0.0297 s.
    void setScene(const RoomDescription& room, const SpeakerLayout& layout, Vec3 listener) noexcept;

    // Delay and band gains of one slot for a given onset time.
    void setSlotArrival(int slot, float arrival) noexcept;

    // Audio thread: replaces channel 0 of out over numSamples samples with the
    // excitation of the first numSources feeds. Allocates nothing.
    void process(const juce::AudioBuffer<float>& feeds, int numSources, juce::AudioBuffer<float>& out,
                 int numSamples, const std::array<float, slotCount>& sends) noexcept;

    // Per slot: diffuse-onset delay minus 0.0297 s, and the four air gains.
    std::array<std::atomic<float>, slotCount> delaySeconds {};
    std::array<std::array<std::atomic<float>, bandCount>, slotCount> bandGains {};

    std::array<SlotState, slotCount> slots {};
    std::array<float, 3> splitCoefficients {};
    std::vector<float> delayMemory;
    double sampleRate = 48000.0;
    int delayLength = 0;
    int writeIndex = 0;
    int crossfadeSamples = 1;
    float sendSmoothing = 1.0f;

private:
    // A slot's delayed (and cross-faded) feed for m samples into chunkDelayed;
    // the feed is written into its line from `position` on.
    void delaySlotChunk(int slotIndex, const float* feed, int position, int m) noexcept;
    // Splits chunkDelayed into the four bands, weighs and sends it, adding to destination.
    void splitAndWeighChunk(SlotState& slot, const std::array<float, bandCount>& gainTargets, float send,
                            float* destination, int m) noexcept;

    // Work rows of chunkCapacity samples: each slot runs in chunks so the
    // interpolation and the weighting vectorise across samples.
    static constexpr int chunkCapacity = 256;
    std::vector<float> chunkDelayed, chunkNearer, chunkFurther, chunkTarget;
    // (1 - sendSmoothing)^(t + 1).
    std::vector<float> smoothingRamp;
};
} // namespace hlv
