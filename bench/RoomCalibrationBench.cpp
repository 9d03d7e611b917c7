#include <benchmark/benchmark.h>

#include "engine/room/RoomCalibrationMeasurement.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

namespace
{
// One whole offline calibration of the sixteen loudspeakers of 9.1.6 in the
// concrete room (the longest tail of the presets). Run it alone
// (--benchmark_filter) for a meaningful peak resident size.
void BM_RoomCalibrationSixteenLoudspeakers(benchmark::State& state)
{
    hlv::RoomCalibrationScene scene;
    scene.sampleRate = (double) state.range(0);
    // range(1): 0 the default room, 1 the largest concrete room (the longest tail).
    const float size = state.range(1) == 0 ? 0.0f : 20.0f;
    scene.room = size > 0.0f ? hlv::roomDescriptionFromSize(size, size, size) : hlv::roomDescriptionFromSize(5.3f, 7.5f, 3.5f);
    scene.listener = { 0.0f, 0.9f, 1.2f };
    hlv::ListenerPose pose;
    pose.position = scene.listener;
    scene.layout = hlv::createSpeakerLayoutPreset(5, pose);
    scene.preset = hlv::presets[2];

    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    bool success = true;
    // The longest stretch without a cancel poll: how long a cancelled run can go on.
    double longestGapMs = 0.0;
    for (auto _ : state)
    {
        auto last = std::chrono::steady_clock::now();
        const auto result = hlv::measureRoomCalibration(scene, [&] {
            const auto now = std::chrono::steady_clock::now();
            longestGapMs = std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            return false;
        });
        success = success && result.success;
        benchmark::DoNotOptimize(result.gainsDb.data());
    }
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    state.counters["loudspeakers"] = (double) scene.layout.speakers.size();
    double longest = 0.0;
    for (const auto& band : hlv::ReverbEstimator::estimate(scene.room, scene.preset).bands)
        longest = std::max(longest, (double) band.rt60Seconds);
    state.counters["longestRt60"] = longest;
    state.counters["longestPollGapMs"] = longestGapMs;
    state.counters["peakRssMB"] = (double) after.ru_maxrss / 1024.0;
    state.counters["peakRssGrowthMB"] = (double) (after.ru_maxrss - before.ru_maxrss) / 1024.0;
    if (! success)
        state.SkipWithError("calibration failed");
}
BENCHMARK(BM_RoomCalibrationSixteenLoudspeakers)->Args({ 48000, 0 })->Args({ 96000, 0 })->Args({ 48000, 1 })->Args({ 96000, 1 })->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
