// Restoring hostile host state against its size: texts the framework's XML
// reader reads in time quadratic in their length, the largest text of empty
// elements, refused for its element count, and texts of distinct element
// names, refused for their names, and the plug-in's own state with elements
// of long names, refused for their length. The framework's VST3 wrapper in
// front of the processor has its own benchmark (wrapper/).
#include "plugin/PluginProcessor.h"
#include "plugin/StateBlob.h"
#include "tests/support/HostileStateForms.h"

#include <benchmark/benchmark.h>

namespace
{
// Both live until the process ends: the framework must not be torn down in
// the exit handlers while the processor still exists.
HalvoraAudioProcessor& processor()
{
    static auto* juce = new juce::ScopedJuceInitialiser_GUI();
    static auto* instance = new HalvoraAudioProcessor();
    juce::ignoreUnused(juce);
    return *instance;
}

int textBytes(const benchmark::State& state)
{
    return std::min((int) state.range(0), hlv::state::maximumBlobBytes - 64);
}

void restore(benchmark::State& state, juce::String (*form)(int))
{
    auto& p = processor();
    const auto blob = hlvtest::blobFromText(form(textBytes(state)));
    for (auto _ : state)
        p.setStateInformation(blob.getData(), (int) blob.getSize());
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) blob.getSize());
    state.counters["bytes"] = (double) blob.getSize();
}

// What a fresh processor saves, with long names: the shared one may hold an
// earlier row's text.
juce::String ownStateWithLongNames(int bytes)
{
    processor();
    static const auto text = [] {
        HalvoraAudioProcessor fresh;
        juce::MemoryBlock blob;
        fresh.getStateInformation(blob);
        return hlvtest::textOfBlob(blob);
    }();
    return hlvtest::longElementNames(text, bytes);
}

void StateRestoreUnendedAmpersands(benchmark::State& state) { restore(state, hlvtest::unendedAmpersands); }
void StateRestoreUnendedInstructionsInTag(benchmark::State& state) { restore(state, hlvtest::unendedInstructionsInTag); }
void StateRestoreUnendedCommentsInTag(benchmark::State& state) { restore(state, hlvtest::unendedCommentsInTag); }
void StateRestoreDistinctAttributes(benchmark::State& state) { restore(state, hlvtest::distinctAttributes); }
void StateRestoreEmptyElements(benchmark::State& state) { restore(state, hlvtest::manyEmptyElements); }
void StateRestoreDistinctElementNames(benchmark::State& state) { restore(state, hlvtest::distinctElementNames); }
void StateRestoreLongElementNames(benchmark::State& state) { restore(state, ownStateWithLongNames); }
} // namespace

// 64 KiB to 16 MiB, the largest blob the restore reads.
BENCHMARK(StateRestoreUnendedAmpersands)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(StateRestoreUnendedInstructionsInTag)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(StateRestoreUnendedCommentsInTag)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(StateRestoreDistinctAttributes)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(StateRestoreEmptyElements)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Unit(benchmark::kMillisecond);
// Also the most elements a state may hold (786 KB), every name new.
BENCHMARK(StateRestoreDistinctElementNames)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Arg(23 + 12 * 65535)->Unit(benchmark::kMillisecond);
BENCHMARK(StateRestoreLongElementNames)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Unit(benchmark::kMillisecond);
