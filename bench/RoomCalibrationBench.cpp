#include <benchmark/benchmark.h>

#include "engine/room/RoomCalibrationMeasurement.h"

#include <sys/resource.h>

namespace
{
// One whole offline calibration of the sixteen loudspeakers of 9.1.6 in the
// concrete room (the longest tail of the presets). Run it alone
// (--benchmark_filter) for a meaningful peak resident size.
void BM_RoomCalibrationSixteenLoudspeakers(benchmark::State& state)
{
    hlv::RoomCalibrationScene scene;
    scene.sampleRate = (double) state.range(0);
    scene.room = hlv::roomDescriptionFromSize(5.3f, 7.5f, 3.5f);
    scene.listener = { 0.0f, 0.9f, 1.2f };
    hlv::ListenerPose pose;
    pose.position = scene.listener;
    scene.layout = hlv::createSpeakerLayoutPreset(5, pose);
    scene.preset = hlv::presets[2];

    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    bool success = true;
    for (auto _ : state)
    {
        const auto result = hlv::measureRoomCalibration(scene, [] { return false; });
        success = success && result.success;
        benchmark::DoNotOptimize(result.gainsDb.data());
    }
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    state.counters["loudspeakers"] = (double) scene.layout.speakers.size();
    state.counters["peakRssMB"] = (double) after.ru_maxrss / 1024.0;
    state.counters["peakRssGrowthMB"] = (double) (after.ru_maxrss - before.ru_maxrss) / 1024.0;
    if (! success)
        state.SkipWithError("calibration failed");
}
BENCHMARK(BM_RoomCalibrationSixteenLoudspeakers)->Arg(48000)->Arg(96000)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
