#pragma once

#include "engine/binaural/HrtfDataset.h"
#include "engine/binaural/HrtfInterpolator.h"
#include "engine/binaural/SceneModel.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace hlv
{
// Convolves up to 64 mono sources with interpolated HRIR pairs into two ear
// channels. configure() builds a complete bank of convolvers on a worker
// thread; the audio thread warms it up beside the bank it plays and then
// cross-fades to it.
//
// The convolution is uniformly partitioned in the frequency domain: each
// source is transformed once per block, shared by both ears and both banks;
// each ear sums its sources' products in the frequency domain and transforms
// back once. Zero latency at any block size.
class BinauralRenderer
{
public:
    static constexpr int maximumSources = 64;

    struct RenderBank;

    BinauralRenderer();
    // Shares another renderer's loader queue; must be destroyed before it.
    explicit BinauralRenderer(juce::dsp::ConvolutionMessageQueue& sharedQueue);
    ~BinauralRenderer();

    BinauralRenderer(const BinauralRenderer&) = delete;
    BinauralRenderer& operator=(const BinauralRenderer&) = delete;

    // The queue this renderer's convolutions build on, for a renderer that
    // shares it.
    juce::dsp::ConvolutionMessageQueue& loaderQueue() const noexcept { return *queue; }

    // Message thread, audio thread stopped. Leaves the renderer silent until
    // the next configure().
    void prepare(double newSampleRate, int newBlockSize);

    // Clears every signal history; the banks and delay targets stay.
    void reset();

    // Worker thread; callers serialise it with the other renderers'. Returns
    // false and changes nothing when unprepared, given nothing to render, or
    // while the previous new bank is still waiting to be faded in.
    bool configure(const HrtfDataset& dataset, const SpeakerLayout& layout, HrtfInterpolationMode mode,
                   bool distanceModel, int normalisationCount);

    // Audio thread. Source m comes from input channel m at samples
    // [0, numSamples); the ears replace output channels 0 and 1 at
    // [startSample, startSample + numSamples).
    void process(const juce::AudioBuffer<float>& input, int numInputs, juce::AudioBuffer<float>& output,
                 int startSample, int numSamples);

private:
    struct InputSpectra;

    void processChunk(const juce::AudioBuffer<float>& input, int inputOffset, int numInputs,
                      juce::AudioBuffer<float>& output, int startSample, int numSamples);
    // Returns the number of delayed channels it wrote.
    int runDelayStage(const juce::AudioBuffer<float>& input, int inputOffset, int numInputs, int numSamples);
    int readSettledRun(const float* source, float* destination, float* line, int count, int w, int i0,
                       float f) const noexcept;
    void convolveChunk(int numInputs, int numSamples, RenderBank& current, RenderBank* incoming);

    std::unique_ptr<juce::dsp::ConvolutionMessageQueue> ownedQueue;
    juce::dsp::ConvolutionMessageQueue* queue = nullptr;
    std::array<std::unique_ptr<RenderBank>, 2> banks;

public:
    // Read by the processor's audio callback (acquire) to know whether the
    // renderer has anything to play.
    std::atomic<int> activeBank { -1 };
    std::atomic<int> pendingBank { -1 };

private:
    int32_t sourceCount = 0;

public:
    // Set by the audio callback before process(): how strongly the sources'
    // near-field ear gains apply, 0..1.
    float nearFieldAmount = 0.0f;

private:
    double sampleRate = 48000.0;
    int32_t blockSize = 0;
    int32_t crossfadeSamples = 1;
    int32_t crossfadeTarget = -1;
    int32_t crossfadePosition = 0;
    int32_t pendingWarmup = 0;
    std::array<std::atomic<float>, maximumSources> targetDelays {};
    std::array<float, maximumSources> currentDelays {};
    std::vector<float> delayLines;
    juce::AudioBuffer<float> delayedInput;
    int32_t delayLineLength = 0;
    int32_t writeIndex = 0;
    float delaySmoothing = 1.0f;
    bool delaysInitialised = false;
    // The sources' current input partitions and their spectra, shared by
    // the banks; built by prepare().
    std::unique_ptr<InputSpectra> inputSpectra;
};
} // namespace hlv
