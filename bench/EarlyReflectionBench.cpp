/*
 * Measures the early-reflection stage, once for its path slots alone and once complete, and
 * separately the room-mode peaking filters. The two stage benchmarks share ConfiguredStage, whose
 * constructor configures the renderer and plays noise until its new bank is active, so that
 * start-up work stays out of the timing. They go on only if its ready flag is set. The peaking
 * filters need no dataset and build their own bank.
 */
#include "engine/binaural/SofaLoader.h"
#include "engine/room/EarlyReflectionRenderer.h"
#include "engine/room/ModalResonatorBank.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

// The early-reflection stage at 48 kHz, block 512, with the 9.1.6 layout
// (64 path slots, 16 clusters) and the MIT KEMAR set (Gardner and Martin,
// MIT Media Lab).
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

std::shared_ptr<const hlv::HrtfDataset> kemar()
{
    static const auto dataset = [] {
        const hlv::SofaLoader loader;
        return loader.load(juce::File("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"), sampleRate).dataset;
    }();
    return dataset;
}

struct ConfiguredStage
{
    hlv::EarlyReflectionRenderer renderer;
    hlv::SpeakerLayout layout;
    juce::AudioBuffer<float> feeds;
    juce::AudioBuffer<float> wetBus { 2, blockSize };
    int speakers = 0;
    bool ready = false;

    ConfiguredStage()
    {
        hlv::ListenerPose pose;
        pose.position = hlv::coordinates::referenceListeningPosition;
        layout = hlv::createSpeakerLayoutPreset(5, pose);
        speakers = (int) layout.speakers.size();
        renderer.prepare(sampleRate, blockSize);
        const auto dataset = kemar();
        // Returning here leaves ready false and feeds without a size, so a caller has to test
        // ready before it calls run() or renderSlots().
        if (dataset == nullptr || ! renderer.configure(*dataset, layout, pose, true, true))
            return;

        feeds.setSize(speakers, blockSize);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (int ch = 0; ch < speakers; ++ch)
            for (int i = 0; i < blockSize; ++i)
                feeds.setSample(ch, i, noise(rng));

        // Let the cluster bank take over before measuring.
        renderer.highBandLevel = 1.0f;
        // The limit ends the wait if the bank never takes over. A 1 ms sleep after every eighth
        // block (i = 7, 15, 23 and so on) gives other threads time to run, since this loop goes
        // much faster than real time.
        for (int i = 0; i < 20000 && renderer.renderer.pendingBank.load() >= 0; ++i)
        {
            run();
            if (i % 8 == 7)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // With fewer than 64 active paths the benchmarks would time less work than they are meant
        // to, so such a setup counts as not ready.
        ready = renderer.renderer.activeBank.load() >= 0 && renderer.activePathCount.load() == 64;
    }

    // Clearing first makes each pass start from a silent bus instead of the previous mix. The
    // clear is part of the time measured for the whole stage.
    void run()
    {
        wetBus.clear();
        renderer.process(feeds, speakers, wetBus, blockSize);
    }
};

// One iteration stands for 512 / 48000 = 10.67 ms of audio. If it takes 0.1 ms, the rate is
// inverted to 0.1 / 10.67, or about 0.0094.
void setRealtimeCounter(benchmark::State& state)
{
    // Time spent per second of audio: 0.01 is 1% of one core.
    state.counters["realtime_fraction"] = benchmark::Counter((double) blockSize / sampleRate * (double) state.iterations(),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The 64 slots: delay lines, band filters, gains and the cluster sums.
void BM_EarlyReflectionSlots64(benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    ConfiguredStage stage;
    if (! stage.ready)
    {
        state.SkipWithError("the early reflections could not be configured");
        return;
    }
    for (auto _ : state)
    {
        // Calling renderSlots() directly leaves out the binaural render and the wet-bus mix that
        // run() goes through.
        stage.renderer.renderSlots(stage.feeds, stage.speakers, blockSize);
        benchmark::ClobberMemory();
    }
    setRealtimeCounter(state);
}
BENCHMARK(BM_EarlyReflectionSlots64)->UseRealTime();

// The whole stage: slots, the 16-cluster binaural render and the wet-bus mix.
void BM_EarlyReflectionStage(benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    ConfiguredStage stage;
    if (! stage.ready)
    {
        state.SkipWithError("the early reflections could not be configured");
        return;
    }
    for (auto _ : state)
    {
        stage.run();
        benchmark::ClobberMemory();
    }
    setRealtimeCounter(state);
}
BENCHMARK(BM_EarlyReflectionStage)->UseRealTime();

// The eight room-mode peaking filters on the stereo direct signal.
void BM_RoomModePeakingFilters(benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    hlv::ModalResonatorBank bank;
    bank.resetPeakingFilters(sampleRate);
    bank.peakAmountTarget = 1.0f;
    bank.peakMaximumFrequencyTarget = 500.0f;
    // Even entries boost by 4 dB and odd ones cut by 3 dB, so no peak is left at 0 dB.
    for (size_t k = 0; k < bank.peakGainDb.size(); ++k)
        bank.peakGainDb[k].store(k % 2 == 0 ? 4.0f : -3.0f);
    juce::AudioBuffer<float> stereo(2, blockSize);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (auto _ : state)
    {
        // Only every 64th sample is renewed, 8 per channel and pass, which keeps fresh signal
        // coming in while adding just 16 random draws to the timed work. The other samples hold
        // what the last pass left in the buffer.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; i += 64)
                stereo.setSample(ch, i, noise(rng));
        bank.processPeakingFilters(stereo, 0, blockSize);
        benchmark::ClobberMemory();
    }
    setRealtimeCounter(state);
}
BENCHMARK(BM_RoomModePeakingFilters)->UseRealTime();
} // namespace
