#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/ResponseEqChannel.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace hlv
{
// Distance colouring of each loudspeaker's direct sound (directivity bands and
// air absorption) and the per-loudspeaker values that drive the reverb sends.
class DistanceDrrProcessor : private juce::Thread
{
public:
    static constexpr int maxSpeakers = 64;
    static constexpr int numDirectivityBands = 4;

    DistanceDrrProcessor();
    ~DistanceDrrProcessor() override;

    // Message thread, audio callback idle: stops the design thread, sizes the
    // stage for the rate and block size, restarts the thread, publishes the scene.
    void prepare(double newSampleRate, int newBlockSize, const SpeakerLayout& layout, Vec3 listener);

    // Lock-free; any thread.
    void setScene(const SpeakerLayout& layout, Vec3 listener);

    void reset();

    // Audio thread: the block's distance amount, 0..1.
    void setAmount(float newAmount);
    float getAmount() const { return amount.load(std::memory_order_acquire); }

    // Audio thread. True when the stage ran and workBuffer holds the result.
    bool process(const juce::AudioBuffer<float>& feeds, int numSamples, int activeSpeakers);
    const juce::AudioBuffer<float>& getWorkBuffer() const { return workBuffer; }

    float getListenerDistance(int slot) const { return listenerDistance[(size_t) slot].load(std::memory_order_acquire); }
    float getReverbWeight(int slot) const { return reverbWeight[(size_t) slot].load(std::memory_order_acquire); }
    float getDiffuseGain(int slot) const { return diffuseGain[(size_t) slot].load(std::memory_order_acquire); }
    float getLevel(int slot) const { return level[(size_t) slot].load(std::memory_order_acquire); }
    float getDirectivityGain(int slot, int band) const { return directivityGains[(size_t) slot][(size_t) band].load(std::memory_order_acquire); }

    ResponseEqChannel& getAirChannel(int slot) { return (*airChannels)[(size_t) slot]; }
    bool isSilent() const { return silent; }
    bool isDesignThreadRunning() const { return isThreadRunning(); }

private:
    using AtomicSlots = std::array<std::atomic<float>, maxSpeakers>;

    AtomicSlots listenerDistance;
    std::unique_ptr<std::array<ResponseEqChannel, maxSpeakers>> airChannels;
    AtomicSlots reverbWeight;
    AtomicSlots diffuseGain;
    AtomicSlots level;
    std::array<std::array<std::atomic<float>, numDirectivityBands>, maxSpeakers> directivityGains;
    std::array<std::array<float, numDirectivityBands>, maxSpeakers> smoothedDirectivity {};
    std::array<std::array<float, 3>, maxSpeakers> crossoverState {};
    std::array<float, 3> crossoverCoefficients {};
    std::atomic<float> amount { 0.0f };
    juce::AudioBuffer<float> workBuffer;
    std::vector<float> amountPerSample;
    double sampleRate = 48000.0;
    int blockSize = 0;
    float smoothingCoefficient = 1.0f;
    float smoothedAmount = 0.0f;
    bool silent = true;
    bool primed = false;

    void run() override;
    void stopDesignThread();
    void setNeutralSlot(int slot);
    void goSilent();
};
} // namespace hlv
