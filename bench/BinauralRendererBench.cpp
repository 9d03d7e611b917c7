/*
 * Times the binaural renderer on noise, in one benchmark for rendering a block and in another for
 * configuring a new bank. Both build a ConfiguredRenderer, which takes the cached KEMAR set, picks
 * a layout by source count, then prepares and configures the renderer before timing begins.
 * Without a dataset the renderer stays unconfigured, so both benchmarks check for null and skip
 * before they process anything.
 */
#include "engine/binaural/BinauralRenderer.h"
#include "engine/binaural/SceneModel.h"
#include "engine/binaural/SofaLoader.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

// Renderer cost with the MIT KEMAR set (Gardner and Martin, MIT Media Lab)
// at 48 kHz.
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int defaultBlockSize = 512;

// The static local loads the file on the first call and hands out the same shared set afterwards,
// so later benchmark runs do not repeat the parse. A null result is kept as well: a failed load is
// not tried again.
std::shared_ptr<const hlv::HrtfDataset> kemar()
{
    static const auto dataset = []
    {
        const hlv::SofaLoader loader;
        return loader.load(juce::File("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"), sampleRate).dataset;
    }();
    return dataset;
}

// 2 sources: the stereo preset; 16: the 9.1.6 preset; otherwise a spiral of
// directions around the listener.
hlv::SpeakerLayout layoutWith(int sources)
{
    if (sources == 2)
        return hlv::createSpeakerLayoutPreset(0, hlv::ListenerPose {});

    if (sources == 16)
        return hlv::createSpeakerLayoutPreset(5, hlv::ListenerPose {});

    hlv::SpeakerLayout layout;
    layout.name = "spiral";

    for (int i = 0; i < sources; ++i)
    {
        hlv::VirtualSpeaker speaker;
        speaker.id = i;
        speaker.inputChannel = i;
        // The remainder lies in [0, 2 pi), so subtracting pi keeps the azimuth between -pi and pi.
        // Source 0 lands at -pi, source 1 at 2.39996 - 3.14159 = -0.74. With 64 sources the
        // elevation climbs from -0.6 to 0.58 and the distance from 1.5 to 2.76.
        speaker.azimuth = static_cast<float>(std::fmod(i * 2.39996, juce::MathConstants<double>::twoPi) - juce::MathConstants<double>::pi);
        speaker.elevation = static_cast<float>((static_cast<double>(i) / sources - 0.5) * 1.2);
        speaker.distance = 1.5f + 0.02f * static_cast<float>(i);
        speaker.position = { speaker.distance * std::sin(speaker.azimuth), speaker.distance * std::cos(speaker.azimuth), 0.0f };
        layout.speakers.push_back(speaker);
    }

    return layout;
}

// A renderer prepared for 48 kHz and the block size and configured once,
// with noise on every source.
struct ConfiguredRenderer
{
    // Members initialise in the order they are declared below, not in the order of this list:
    // layout must stay ahead of sources, and sources and blockSize ahead of the buffers sized from
    // them.
    ConfiguredRenderer(int requestedSources, int block)
        : dataset(kemar()), layout(layoutWith(requestedSources)), sources(static_cast<int>(layout.speakers.size())),
          blockSize(block), input(sources, blockSize), output(2, blockSize)
    {
        renderer.prepare(sampleRate, blockSize);

        if (dataset != nullptr)
            renderer.configure(*dataset, layout, hlv::HrtfInterpolationMode {}, true, 2);

        juce::Random random(1);

        for (int ch = 0; ch < sources; ++ch)
            for (int k = 0; k < blockSize; ++k)
                input.setSample(ch, k, random.nextFloat() - 0.5f);
    }

    void processBlock() { renderer.process(input, sources, output, 0, blockSize); }

    std::shared_ptr<const hlv::HrtfDataset> dataset;
    hlv::SpeakerLayout layout;
    int sources;
    int blockSize;
    hlv::BinauralRenderer renderer;
    juce::AudioBuffer<float> input;
    juce::AudioBuffer<float> output;
};

void BinauralRendererProcess(benchmark::State& state)
{
    ConfiguredRenderer setup(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));

    if (setup.dataset == nullptr)
    {
        state.SkipWithError("KEMAR set not found");
        return;
    }

    for (auto _ : state)
    {
        setup.processBlock();
        benchmark::DoNotOptimize(setup.output.getReadPointer(0));
    }

    // The real speaker count of the layout, not the requested argument. For the next counter, a
    // 512-sample block holds 10.67 ms of audio, so 1 ms per block gives about 0.094.
    state.counters["sources"] = setup.sources;
    // Wall-clock time per second of audio.
    state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(state.iterations()) * setup.blockSize / sampleRate,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BinauralRendererConfigure(benchmark::State& state)
{
    ConfiguredRenderer setup(static_cast<int>(state.range(0)), defaultBlockSize);

    if (setup.dataset == nullptr)
    {
        state.SkipWithError("KEMAR set not found");
        return;
    }

    // Each timed configure also retires the bank before last, as head
    // tracking does; the fade runs untimed.
    for (auto _ : state)
    {
        const bool accepted = setup.renderer.configure(*setup.dataset, setup.layout, hlv::HrtfInterpolationMode {}, true, 2);
        state.PauseTiming();

        if (! accepted)
            state.SkipWithError("configure refused");

        // Blocks run until pendingBank turns negative, so the next timed configure does not meet a
        // bank that is still waiting to take over.
        while (setup.renderer.pendingBank.load() >= 0)
            setup.processBlock();

        state.ResumeTiming();
    }

    state.counters["sources"] = setup.sources;
}
} // namespace

BENCHMARK(BinauralRendererProcess)
    ->ArgsProduct({ { 2, 16, 64 }, { 64, 512, 4096 } })
    ->ArgNames({ "sources", "block" })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BinauralRendererConfigure)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
