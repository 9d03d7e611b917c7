/*
 * Times two building blocks of the room engine on their own: the band filter that runs per sample
 * for a number of reflection slots, and the reverb estimate, which handles no audio. Comparing the
 * rows for 16 and 64 slots shows how the filter's cost grows.
 */
#include <benchmark/benchmark.h>

#include "engine/room/MaterialBandFilter.h"
#include "engine/room/RoomModel.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// Band split of every reflection slot, once per sample, weighted and summed
// as the early reflections use it.
void BM_MaterialBandFilterSlots(benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int slots = (int) state.range(0);
    hlv::MaterialBandFilter filter;
    filter.prepare(sampleRate);
    // One filter serves all slots, but the signal history is per slot, so the slots cannot share a
    // State even though they get the same input here.
    std::vector<hlv::MaterialBandFilter::State> states((size_t) slots);
    std::vector<float> input(blockSize), output(blockSize);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    for (auto& x : input)
        x = sample(rng);
    const std::array<float, 4> gains { 0.9f, 0.7f, 0.5f, 0.3f };

    for (auto _ : state)
    {
        // Samples are the outer loop and slots the inner one: 64 slots make 512 * 64 = 32768
        // filter calls per iteration.
        for (int i = 0; i < blockSize; ++i)
        {
            float sum = 0.0f;
            for (auto& s : states)
            {
                const auto bands = filter.process(input[(size_t) i], s);
                sum += bands[0] * gains[0] + bands[1] * gains[1] + bands[2] * gains[2] + bands[3] * gains[3];
            }
            output[(size_t) i] = sum;
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    // Time spent per second of audio: below 1 keeps up with real time.
    state.counters["realtime_fraction"] = benchmark::Counter((double) blockSize / sampleRate * (double) state.iterations(),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MaterialBandFilterSlots)->Arg(16)->Arg(64);

void BM_ReverbEstimate(benchmark::State& state)
{
    const auto room = hlv::roomDescriptionFromSize(5.3f, 7.5f, 3.5f);
    // One iteration goes through the whole preset list, so the reported time is for all presets
    // together and grows when one is added.
    for (auto _ : state)
        for (const auto& preset : hlv::presets)
            benchmark::DoNotOptimize(hlv::ReverbEstimator::estimate(room, preset));
}
BENCHMARK(BM_ReverbEstimate);
} // namespace
