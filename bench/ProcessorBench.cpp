// The whole audio callback with the KEMAR set: stereo, 7.1.4 and 9.1.6 inputs,
// room amounts 0, everything else at its default; and 9.1.6 with every
// parameter at its default (the room's stages that are built included).
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace
{
using Set = juce::AudioChannelSet;

// The channel set of the buses and the index of the loudspeaker preset must describe the same
// layout. Leaving out the last member selects the run with the room amounts at 0.
struct Case
{
    Set layout;
    int preset;
    bool roomAtDefaults = false;
};

std::unique_ptr<HalvoraAudioProcessor> preparedProcessor(const Case& c, int block)
{
    // Must exist before the first processor. Being static, it also outlives the processors, which
    // are destroyed when their benchmark function returns.
    static juce::ScopedJuceInitialiser_GUI juce;
    // Set ahead of the constructor, so that code asking JUCE how the plug-in was loaded gets VST3
    // from the start.
    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_VST3;
    auto processor = std::make_unique<HalvoraAudioProcessor>();
    processor->setBusesLayout({ { c.layout }, { c.layout } });
    processor->selectSpeakerLayout(c.preset);

    // Room amounts 0: the direct path, distance stage and output stage alone.
    if (! c.roomAtDefaults)
        for (const char* id : { "roomModesAmount", "earlyReflectionsAmount", "virtualReverbAmount" })
        {
            auto* parameter = processor->parameterState.getParameter(id);
            // The setter takes a normalised value, so the 0 meant in the parameter's own units is
            // converted first; a range that starts below 0 would otherwise end up at its minimum.
            parameter->setValueNotifyingHost(parameter->convertTo0to1(0.0f));
        }

    processor->queueHrtfLoad(juce::File("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"), true, 0);
    processor->prepareToPlay(48000.0, block);

    juce::AudioBuffer<float> silence(c.layout.size(), block);
    juce::MidiBuffer midi;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Blocks keep running while the set loads, and the deadline keeps a load that never reports
    // ready from hanging the benchmark.
    while (! processor->getHrtfStatus().startsWith("Ready") && std::chrono::steady_clock::now() < deadline)
    {
        // processBlock works in place, so without the clear its last output would be the next
        // input.
        silence.clear();
        processor->processBlock(silence, midi);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Lets changes begun by the load play out before timing starts: 200 blocks are 2.13 s at 512
    // samples but only 0.27 s at 64.
    for (int i = 0; i < 200; ++i)
    {
        silence.clear();
        processor->processBlock(silence, midi);
    }
    return processor;
}

void processBlock(benchmark::State& state, Case c)
{
    const int block = (int) state.range(0);
    auto processor = preparedProcessor(c, block);
    juce::AudioBuffer<float> buffer(c.layout.size(), block);
    juce::Random random(5);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        // The last output has overwritten the input, so new noise is drawn with the clock stopped.
        // Pausing has a small cost of its own, which weighs more on blocks of 64 samples than on
        // 512.
        state.PauseTiming();
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int k = 0; k < block; ++k)
                buffer.setSample(ch, k, random.nextFloat() - 0.5f);
        state.ResumeTiming();
        processor->processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    // Fraction of one core's real time.
    state.counters["realtime_fraction"] = benchmark::Counter((double) block / 48000.0 * (double) state.iterations(),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK_CAPTURE(processBlock, stereo, Case { Set::stereo(), 0 })->Arg(512)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(processBlock, surround714, Case { Set::create7point1point4(), 3 })->Arg(512)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(processBlock, surround916, Case { Set::create9point1point6(), 5 })->Arg(512)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(processBlock, surround916WithRoom, Case { Set::create9point1point6(), 5, true })->Arg(512)->Unit(benchmark::kMicrosecond);
