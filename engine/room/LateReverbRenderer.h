#pragma once

#include "engine/binaural/BinauralRenderer.h"
#include "engine/binaural/HrtfDataset.h"
#include "engine/binaural/SceneModel.h"
#include "engine/room/MultiBandFDN.h"
#include "engine/room/RoomModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <string_view>
#include <vector>

namespace hlv
{
// The late reverberation: five feedback delay networks (one per built-in room
// preset and one for the custom materials), an equal-power cross-fade of
// 250 ms when the heard network changes, and a world-locked field of eight
// directions rendered binaurally.
//
// Threads: the audio thread runs process() and the block controls;
// configureDirectionalHrtf() runs on a worker under the caller's renderer
// lock; prepare() and reset() run while process() does not.
class LateReverbRenderer
{
public:
    static constexpr int networkCount = 5;
    static constexpr int customNetwork = 4;
    static constexpr int directionCount = MultiBandFDN::directionalChannelCount;
    static constexpr float wetGain = 0.7f;

    struct Direction
    {
        std::string_view name;
        float azimuthDegrees;
        float elevationDegrees;
    };

    // Channel k of every directional buffer belongs to row k.
    static constexpr std::array<Direction, directionCount> directions { {
        { "Front", 0.0f, 0.0f },
        { "Back", 180.0f, 0.0f },
        { "Left", -90.0f, 0.0f },
        { "Right", 90.0f, 0.0f },
        { "Upper front left", -45.0f, 35.0f },
        { "Upper front right", 45.0f, 35.0f },
        { "Upper rear left", -135.0f, 35.0f },
        { "Upper rear right", 135.0f, 35.0f },
    } };

    static constexpr std::string_view directionalLayoutName = "World-locked directional late reverb";

    // With a loader queue of its own (tests, offline use).
    LateReverbRenderer() = default;
    // The directional renderer builds on another renderer's loader queue;
    // this object must be destroyed before that renderer.
    explicit LateReverbRenderer(juce::dsp::ConvolutionMessageQueue& sharedQueue) : renderer(sharedQueue) {}

    LateReverbRenderer(const LateReverbRenderer&) = delete;
    LateReverbRenderer& operator=(const LateReverbRenderer&) = delete;

    // Prepares and configures the five networks for `room` (network i with
    // preset row min(i, 3)) at level 0, sizes the buffers, prepares the
    // directional renderer, builds the cross-fade curves, then reset().
    void prepare(double sampleRate, int newBlockSize);

    // Empties the networks and buffers and makes the requested network
    // (clamped to 0..4) current without a cross-fade.
    void reset();

    // The eight directions 2 m around the reference listening position.
    static SpeakerLayout createDirectionalLayout();

    // Configures the directional renderer for a pose. True at once while the
    // directional amount is 0; false (retry) when the renderer refuses.
    bool configureDirectionalHrtf(const HrtfDataset& dataset, const ListenerPose& pose);

    // Block controls of the audio callback.
    void setLevel(float level) noexcept;
    void setModalControls(float amount, float damping, float maximumFrequencyHz) noexcept;
    void setFrequencyLimits(float lowCutHz, float highCutHz) noexcept;

    // Audio thread, one sub-block: runs the networks on the excitation (null
    // for none), cross-fades between the heard networks, renders the
    // directional field and adds the result to channels 0 and 1 of wetBus at
    // [0, numSamples). Allocates nothing.
    void process(const float* excitation, juce::AudioBuffer<float>& wetBus, int numSamples) noexcept;

    std::array<MultiBandFDN, networkCount> networks;
    std::array<juce::AudioBuffer<float>, networkCount> networkOutputs;
    std::array<juce::AudioBuffer<float>, networkCount> networkDirectionalOutputs;
    BinauralRenderer renderer;
    juce::AudioBuffer<float> directionalMix;
    juce::AudioBuffer<float> renderOutput;
    std::vector<float> fadeIn;
    std::vector<float> fadeOut;
    float lateLevel = 0.0f;
    // Written by the audio callback; read by the worker that configures the
    // directional renderer.
    std::atomic<float> directionalAmount { 0.0f };
    std::atomic<int> requestedNetwork { 0 };
    // The network last made current (named by the room summary).
    std::atomic<int> activeNetwork { 0 };
    int currentNetwork = 0;
    int fadingNetwork = -1;
    int fadePosition = 0;
    int blockSize = 0;
    float directionalSmoothing = 1.0f;
    float directionalLevelCurrent = 0.0f;
    RoomDescription room = fixedRoomDescription;

private:
    int readRequestedNetwork() const noexcept;
    void selectNetwork() noexcept;
    void runNetworks(const float* excitation, int numSamples, bool directional) noexcept;
    void mixDirectional(juce::AudioBuffer<float>& wetBus, int numSamples) noexcept;
    void mixStereo(juce::AudioBuffer<float>& wetBus, int numSamples) noexcept;
    void warmUpPendingBank(int numSamples) noexcept;

    // The last directional angle and its weights, so the per-sample mix
    // evaluates cos and sin only while the level moves.
    float mixAngleLevel = -1.0f;
    float mixStereoWeight = 1.0f;
    float mixDirectionalWeight = 0.0f;
};
} // namespace hlv
