/*
 * Times the late reverb from its single parts up to the whole stage and its long tail. The
 * benchmarks share one pattern: prepare the objects and fill the noise, process the same
 * 512-sample input in the timed loop, then report the share of real time used. Nothing is reset
 * between iterations, so the engine's state runs on from block to block as in continuous playback.
 */
#include "engine/binaural/SofaLoader.h"
#include "engine/room/GeometricReverbExcitation.h"
#include "engine/room/LateReverbRenderer.h"
#include "engine/room/MultiBandFDN.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

// Late reverb at 48 kHz in blocks of 512 samples; the directional field uses
// the MIT KEMAR set (Gardner and Martin, MIT Media Lab).
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// The static is initialised on the first call and kept for the whole process. A null dataset from
// a failed load is kept too, so later calls do not try again.
std::shared_ptr<const hlv::HrtfDataset> kemar()
{
    static const auto dataset = [] {
        const hlv::SofaLoader loader;
        return loader.load(juce::File("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"), sampleRate).dataset;
    }();
    return dataset;
}

// Call it after the timed loop, when iterations() is the number of blocks done. kIsRate divides
// the seconds of audio by the measured time and kInvert turns that over: a block lasts 512 / 48000
// s = 10.67 ms, so 0.16 ms of work per block gives 0.015.
void reportRealtimeFraction(benchmark::State& state)
{
    // Time spent per second of audio: the fraction of one core.
    state.counters["realtime_fraction"] = benchmark::Counter((double) blockSize / sampleRate * (double) state.iterations(),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The fixed seed repeats the same samples from run to run, within -0.1 and 0.1. The channels
// continue one random sequence, so they differ from one another.
void fillNoise(juce::AudioBuffer<float>& buffer, int seed)
{
    juce::Random random(seed);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int t = 0; t < buffer.getNumSamples(); ++t)
            buffer.setSample(ch, t, (random.nextFloat() - 0.5f) * 0.2f);
}

hlv::ReverbEstimate uniformEstimate(float rt60)
{
    hlv::ReverbEstimate estimate;
    estimate.valid = true;
    for (auto& band : estimate.bands)
    {
        band.rt60Seconds = rt60;
        band.absorption = 0.1f;
    }
    return estimate;
}

// One network on noise; argument 1 adds the eight directional channels.
void BM_MultiBandFDN(benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    hlv::MultiBandFDN fdn;
    fdn.prepare(sampleRate, blockSize);
    fdn.configure(uniformEstimate(1.5f));
    fdn.outputLevel = 1.0f;
    fdn.reset();
    juce::AudioBuffer<float> input(1, blockSize), output(2, blockSize), field(8, blockSize);
    fillNoise(input, 1);
    const bool directional = state.range(0) != 0;
    for (auto _ : state)
    {
        // Both clears are timed, and field is cleared for argument 0 as well, so the two rows
        // differ only in what processMono does with the pointer.
        output.clear();
        field.clear();
        fdn.processMono(input.getReadPointer(0), output, blockSize, directional ? &field : nullptr);
        benchmark::ClobberMemory();
    }
    reportRealtimeFraction(state);
}
BENCHMARK(BM_MultiBandFDN)->Arg(0)->Arg(1);

// The excitation from the 16 feeds of the 9.1.6 layout.
void BM_GeometricReverbExcitation(benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const auto layout = hlv::createSpeakerLayoutPreset(5, hlv::ListenerPose {});
    hlv::GeometricReverbExcitation excitation;
    excitation.prepare(sampleRate);
    excitation.setScene(hlv::fixedRoomDescription, layout, hlv::coordinates::referenceListeningPosition);
    juce::AudioBuffer<float> feeds((int) layout.speakers.size(), blockSize), out(1, blockSize);
    fillNoise(feeds, 2);
    std::array<float, 64> sends {};
    sends.fill(1.0f);
    for (auto _ : state)
    {
        excitation.process(feeds, feeds.getNumChannels(), out, blockSize, sends);
        benchmark::ClobberMemory();
    }
    reportRealtimeFraction(state);
}
BENCHMARK(BM_GeometricReverbExcitation);

// The whole late stage for a 9.1.6 mix: excitation, the five networks and,
// with argument 1, the directional field rendered binaurally.
void BM_LateReverbStage(benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const auto layout = hlv::createSpeakerLayoutPreset(5, hlv::ListenerPose {});
    hlv::GeometricReverbExcitation excitation;
    excitation.prepare(sampleRate);
    excitation.setScene(hlv::fixedRoomDescription, layout, hlv::coordinates::referenceListeningPosition);

    auto late = std::make_unique<hlv::LateReverbRenderer>();
    late->prepare(sampleRate, blockSize);
    late->setLevel(1.0f);
    const bool directional = state.range(0) != 0;
    late->directionalAmount = directional ? 0.5f : 0.0f;
    // The file is read here, ahead of the timed loop, and only when the directional field is asked
    // for.
    if (directional && kemar() != nullptr)
        late->configureDirectionalHrtf(*kemar(), hlv::ListenerPose {});

    juce::AudioBuffer<float> feeds((int) layout.speakers.size(), blockSize), excitationBuffer(1, blockSize),
        wet(2, blockSize);
    fillNoise(feeds, 3);
    std::array<float, 64> sends {};
    sends.fill(1.0f);
    for (auto _ : state)
    {
        excitation.process(feeds, feeds.getNumChannels(), excitationBuffer, blockSize, sends);
        wet.clear();
        late->process(excitationBuffer.getReadPointer(0), wet, blockSize);
        benchmark::ClobberMemory();
    }
    reportRealtimeFraction(state);
}
BENCHMARK(BM_LateReverbStage)->Arg(0)->Arg(1);

// Five networks at 12 s with the room-mode stretch at its maximum: argument 0
// times them on noise, otherwise on the silent tail that many seconds after
// 10 s of noise. The time per block must not grow on the tail.
void BM_LateReverbTail(benchmark::State& state)
{
    // Matters most here: at 12 s per 60 dB, and before any stretch, 600 s of silence is a fall of
    // 3000 dB, far below the smallest normal float at about -758 dB. Without flushing, the
    // decaying state could turn into slow denormal arithmetic.
    juce::ScopedNoDenormals noDenormals;
    auto late = std::make_unique<hlv::LateReverbRenderer>();
    late->prepare(sampleRate, blockSize);
    for (auto& network : late->networks)
    {
        network.configure(uniformEstimate(12.0f));
        network.publishModalBandLevels({ 8.0f, 8.0f, 8.0f, 8.0f });
    }
    late->setModalControls(3.0f, 0.0f, 500.0f);
    late->setLevel(1.0f);

    juce::AudioBuffer<float> noise(1, blockSize), silence(1, blockSize), wet(2, blockSize);
    fillNoise(noise, 4);
    silence.clear();
    const int secondsOfTail = (int) state.range(0);
    // 48000 / 512 = 93.75 is cut to 93, so a second here is 0.992 s: the 10 s of noise are 930
    // blocks or 9.92 s, and argument 600 is 55800 blocks or 595.2 s.
    const int blocksPerSecond = (int) (sampleRate / blockSize);
    if (secondsOfTail > 0)
    {
        for (int b = 0; b < 10 * blocksPerSecond; ++b)
            late->process(noise.getReadPointer(0), wet, blockSize);
        for (int b = 0; b < secondsOfTail * blocksPerSecond; ++b)
            late->process(silence.getReadPointer(0), wet, blockSize);
    }
    const float* input = secondsOfTail > 0 ? silence.getReadPointer(0) : noise.getReadPointer(0);
    for (auto _ : state)
    {
        wet.clear();
        late->process(input, wet, blockSize);
        benchmark::ClobberMemory();
    }
    reportRealtimeFraction(state);
}
// The library may call the function several times to settle the iteration count, and each call
// repeats the untimed noise and silence, so the row for 600 takes far longer than its reported
// time.
BENCHMARK(BM_LateReverbTail)->Arg(0)->Arg(60)->Arg(600)->Unit(benchmark::kMicrosecond);
} // namespace
