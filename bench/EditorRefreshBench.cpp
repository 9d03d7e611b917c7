// The editor window's cost on the message thread: the window open on each
// page under an X display, the 16 ms refresh and the repaints it causes,
// while an audio thread plays noise in real time (the meters move every
// tick). Reported as the fraction of one core the message thread used.
#include "TestDisplay.h"
#include "plugin/PluginProcessor.h"
#include "ui/PluginEditor.h"
#include "ui/UpdateCheckService.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace
{
using Page = HalvoraAudioProcessorEditor::Page;

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

// Plays noise blocks of 512 samples at 48 kHz in real time.
class AudioPlayer
{
public:
    explicit AudioPlayer(HalvoraAudioProcessor& p) : processor(p), thread([this] { run(); }) {}
    ~AudioPlayer()
    {
        running = false;
        thread.join();
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        juce::Random random(3);
        auto next = std::chrono::steady_clock::now();
        while (running)
        {
            const float level = 0.05f + 0.5f * random.nextFloat();
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample(c, i, level * (2.0f * random.nextFloat() - 1.0f));
            processor.processBlock(buffer, midi);
            next += std::chrono::microseconds(10667);
            std::this_thread::sleep_until(next);
        }
    }

    HalvoraAudioProcessor& processor;
    std::atomic<bool> running { true };
    std::thread thread;
};

void editorMessageThread(benchmark::State& state, Page page)
{
    static hlvtest::DisplayForTests display;
    static juce::ScopedJuceInitialiser_GUI juce;
    if (! display.isAvailable())
    {
        state.SkipWithError("no X display");
        return;
    }
    {
        // No check of the download page from a benchmark.
        auto& cache = hlv::UpdateCheckService::processCache();
        const std::lock_guard<std::mutex> lock(cache.cacheMutex);
        cache.cacheChecked = true;
    }

    auto processor = std::make_unique<HalvoraAudioProcessor>();
    processor->prepareToPlay(48000.0, 512);
    auto editor = std::make_unique<HalvoraAudioProcessorEditor>(*processor);
    editor->setActivePage(page);
    editor->setTopLeftPosition(0, 0);
    editor->addToDesktop(juce::ComponentPeer::windowIsTemporary);
    editor->setVisible(true);

    {
        AudioPlayer player(*processor);
        auto* messages = juce::MessageManager::getInstance();
        messages->runDispatchLoopUntil(500);

        double cpu = 0.0, wall = 0.0;
        for (auto _ : state)
        {
            const double c0 = threadCpuSeconds();
            const auto w0 = std::chrono::steady_clock::now();
            messages->runDispatchLoopUntil(2000);
            cpu += threadCpuSeconds() - c0;
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        }
        state.counters["message_thread_core_fraction"] = wall > 0.0 ? cpu / wall : 0.0;
    }

    editor->removeFromDesktop();
    editor.reset();
    processor->releaseResources();
    processor.reset();
}
} // namespace

BENCHMARK_CAPTURE(editorMessageThread, Main, Page::main)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(editorMessageThread, Routing, Page::routing)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(editorMessageThread, VirtualRoom, Page::virtualRoom)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(editorMessageThread, Tracking, Page::tracking)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
