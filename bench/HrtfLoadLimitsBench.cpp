#include "engine/binaural/DiffuseFieldEqualization.h"
#include "engine/binaural/SofaHelperLoader.h"
#include "tools/sofawriter/SofaWriter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

// A whole HRTF load with diffuse-field equalisation, parser helper and
// stage, for the largest sets the loader accepts: at each rate the shape
// whose equalised responses just fit the sample limit and need the longest
// transform (N + taps - 1 one above a power of two). Reports the time of
// each part and the peak resident memory of the plug-in's process and of
// the helper. The sets are written once into the build directory (about
// 130 MB each).
namespace
{
namespace fs = std::filesystem;

std::string setFor(double rate, int irLength, int measurements)
{
    static std::map<std::string, std::string> written;
    const auto name = "largest-" + std::to_string(static_cast<int>(rate)) + "-" + std::to_string(irLength) + "x"
                      + std::to_string(measurements) + ".sofa";
    if (auto found = written.find(name); found != written.end())
        return found->second;

    const auto path = (fs::temp_directory_path() / ("hlv-bench-" + name)).string();
    if (! fs::exists(path))
    {
        hlv::sofawriter::SofaDescription d;
        d.sampleRates = { rate };
        // Chunks of at most 8 MiB of doubles, which libmysofa reads.
        d.measurementsPerChunk = (size_t { 8 } << 20) / (2 * sizeof(double) * static_cast<size_t>(irLength));
        d.irLength = irLength;
        for (int i = 0; i < measurements; ++i)
            d.sourcePositions.push_back({ (i % 256) * 360.0 / 256.0, -80.0 + (i / 256) * 160.0 / 255.0, 1.5 });
        d.impulseResponses.assign(static_cast<size_t>(measurements) * 2 * static_cast<size_t>(irLength), 0.0f);
        for (size_t r = 0; r < static_cast<size_t>(measurements) * 2; ++r)
            d.impulseResponses[r * static_cast<size_t>(irLength) + r % 7] = 0.5f;
        if (const auto problem = hlv::sofawriter::writeSofa(d, path); ! problem.empty())
            return {};
    }
    return written[name] = path;
}

long statusKibibytes(const std::string& statusPath, const char* field)
{
    std::ifstream status(statusPath);
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return 0;
}

// The helper's peak, read from its high-water mark while it runs.
class ChildPeakSampler
{
public:
    ChildPeakSampler()
        : sampler([this] {
              while (! done.load())
              {
                  std::error_code ignored;
                  for (const auto& task : fs::directory_iterator("/proc/self/task", ignored))
                  {
                      std::ifstream children(task.path() / "children");
                      long pid = 0;
                      while (children >> pid)
                      {
                          const long kib = statusKibibytes("/proc/" + std::to_string(pid) + "/status", "VmHWM");
                          if (kib > peak.load())
                              peak.store(kib);
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~ChildPeakSampler()
    {
        done = true;
        sampler.join();
    }
    double peakMebibytes() const { return static_cast<double>(peak.load()) / 1024.0; }

private:
    std::atomic<bool> done { false };
    std::atomic<long> peak { 0 };
    std::thread sampler;
};

void resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_LargestHrtfLoadWithEqualisation(benchmark::State& state)
{
    const auto rate = static_cast<double>(state.range(0));
    const auto irLength = static_cast<int>(state.range(1));
    const auto measurements = static_cast<int>(state.range(2));
    const auto path = setFor(rate, irLength, measurements);
    if (path.empty())
    {
        state.SkipWithError("cannot write the SOFA set");
        return;
    }

    const hlv::SofaHelperLoader loader;
    double helperSeconds = 0.0, stageSeconds = 0.0, processPeak = 0.0, helperPeak = 0.0;
    for (auto _ : state)
    {
        resetPeakResident();
        ChildPeakSampler childPeak;
        const auto start = std::chrono::steady_clock::now();
        auto result = loader.load(juce::File(path), rate);
        const auto parsed = std::chrono::steady_clock::now();
        if (result.dataset == nullptr)
        {
            state.SkipWithError(result.message.c_str());
            return;
        }
        auto equalised = hlv::hrtfEq::applyDiffuseFieldEqualization(*result.dataset, false);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(equalised.get());

        helperSeconds += std::chrono::duration<double>(parsed - start).count();
        stageSeconds += std::chrono::duration<double>(end - parsed).count();
        processPeak = std::max(processPeak, statusKibibytes("/proc/self/status", "VmHWM") / 1024.0);
        helperPeak = std::max(helperPeak, childPeak.peakMebibytes());
        equalised.reset();
        result = {};
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["helper_s"] = helperSeconds / runs;
    state.counters["stage_s"] = stageSeconds / runs;
    state.counters["process_peak_MiB"] = processPeak;
    state.counters["helper_peak_MiB"] = helperPeak;
    const double equalisedLength = irLength + hlv::hrtfEq::filterLength(rate) - 1;
    state.counters["equalised_MiB"] = 2.0 * measurements * equalisedLength * sizeof(float) / 1048576.0;
}
// The same largest sets built in memory: the stage is stopped half-way, and
// the time from the request to its return (freeing what it built) is the
// wait of a preparation or of the processor's destruction.
void BM_DiffuseFieldStageStopLatency(benchmark::State& state)
{
    const auto rate = static_cast<double>(state.range(0));
    const auto irLength = static_cast<int>(state.range(1));
    const auto measurements = static_cast<int>(state.range(2));
    hlv::HrtfDataset dataset;
    dataset.sampleRate = rate;
    dataset.irLength = irLength;
    dataset.measurements.resize(static_cast<size_t>(measurements));
    for (auto& m : dataset.measurements)
    {
        m.left.assign(static_cast<size_t>(irLength), 0.0f);
        m.right.assign(static_cast<size_t>(irLength), 0.0f);
        m.left[0] = m.right[1] = 0.5f;
    }

    double worstMilliseconds = 0.0, totalMilliseconds = 0.0;
    for (auto _ : state)
    {
        std::atomic<int> checks { 0 };
        std::atomic<bool> stop { false };
        std::atomic<bool> returned { false };
        std::thread stage([&] {
            const auto result = hlv::hrtfEq::applyDiffuseFieldEqualization(dataset, false, [&] {
                checks.fetch_add(1);
                return stop.load();
            });
            benchmark::DoNotOptimize(result.get());
            returned = true;
        });
        while (checks.load() < measurements / 2)
            std::this_thread::yield();
        const auto requested = std::chrono::steady_clock::now();
        stop = true;
        while (! returned.load())
            std::this_thread::yield();
        const double milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requested).count();
        stage.join();
        worstMilliseconds = std::max(worstMilliseconds, milliseconds);
        totalMilliseconds += milliseconds;
    }
    state.counters["stop_worst_ms"] = worstMilliseconds;
    state.counters["stop_mean_ms"] = totalMilliseconds / static_cast<double>(state.iterations());
}
} // namespace

// {rate, N, M}: at 48 kHz 514 + 511 = 1025 samples per equalised response
// (transform 2048), at 384 kHz 4098 + 4095 = 8193 (transform 16384); M is
// the most directions whose equalised set fits the limit and whose file
// libmysofa reads (at most 2^28 bytes of Data.IR, stored as doubles).
BENCHMARK(BM_LargestHrtfLoadWithEqualisation)
    ->Args({ 48000, 514, 32640 })
    ->Args({ 384000, 4098, 4094 })
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_DiffuseFieldStageStopLatency)
    ->Args({ 48000, 514, 32640 })
    ->Args({ 384000, 4098, 4094 })
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
