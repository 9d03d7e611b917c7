#include "engine/binaural/SofaHelperLoader.h"
#include "engine/binaural/SofaLoader.h"

#include <benchmark/benchmark.h>

// Loading the MIT KEMAR set (Gardner and Martin, MIT Media Lab), in process
// and through the SOFA parser helper, at its own rate (44.1 kHz) and
// resampled to 48 kHz. The difference is the cost of the helper process.
namespace
{
const juce::File kemar("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa");

void loadWith(benchmark::State& state, const hlv::IHrtfLoader& loader)
{
    const auto rate = static_cast<double>(state.range(0));
    for (auto _ : state)
    {
        const auto result = loader.load(kemar, rate);
        if (result.dataset == nullptr)
        {
            state.SkipWithError(result.message.c_str());
            return;
        }
        benchmark::DoNotOptimize(result.dataset.get());
    }
}

void BM_KemarLoadInProcess(benchmark::State& state)
{
    loadWith(state, hlv::SofaLoader());
}

void BM_KemarLoadThroughHelper(benchmark::State& state)
{
    loadWith(state, hlv::SofaHelperLoader());
}
} // namespace

BENCHMARK(BM_KemarLoadInProcess)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KemarLoadThroughHelper)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond)->UseRealTime();
