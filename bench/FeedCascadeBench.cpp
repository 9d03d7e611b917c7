/*
 * Measures filtering cost per block at 48 kHz: two equaliser cascades in series on each feed, run
 * by block or by sample, and the complete distance stage. FeedCascades owns the filters and the
 * noise, and its constructor publishes the designs and runs some blocks before timing starts.
 * runCascades drives either variant over the same setup, which makes their figures comparable. The
 * distance benchmark borrows only the noise buffer and warms up its own processor.
 */
#include <benchmark/benchmark.h>

#include "engine/room/AirAbsorption.h"
#include "engine/room/DistanceDrrProcessor.h"
#include "engine/room/ResponseEqChannel.h"

#include <memory>
#include <random>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
// Sizes both filter arrays and both buffers, so the feed count passed to a benchmark must not
// exceed it. The largest one registered below is exactly 64.
constexpr int maxFeeds = 64;

using ChannelArray = std::array<hlv::ResponseEqChannel, maxFeeds>;

// Calibration-like and air-absorption designs on every channel, ramps finished,
// so both cascades run all 16 sections.
struct FeedCascades
{
    std::unique_ptr<ChannelArray> calibration = std::make_unique<ChannelArray>();
    std::unique_ptr<ChannelArray> air = std::make_unique<ChannelArray>();
    juce::AudioBuffer<float> feeds { maxFeeds, blockSize };
    juce::AudioBuffer<float> work { maxFeeds, blockSize };

    FeedCascades()
    {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
        std::uniform_real_distribution<double> gainDb(-6.0, 6.0);
        for (int c = 0; c < maxFeeds; ++c)
            for (int i = 0; i < blockSize; ++i)
                feeds.setSample(c, i, sample(rng));

        for (int c = 0; c < maxFeeds; ++c)
        {
            // Each channel draws its own gains between -6 and 6 dB. The fixed seed gives the same
            // draws on every run.
            hlv::ResponseEq::Gains gains;
            for (auto& g : gains)
                g = gainDb(rng);
            (*calibration)[(size_t) c].prepare(sampleRate);
            (*calibration)[(size_t) c].publish(hlv::ResponseEq::make(sampleRate, gains));

            // The excess grows with the channel, from 1.0 on channel 0 to 7.3 on channel 63, so
            // the air designs differ too. fit() fills airGains from the target curve before make()
            // turns them into a design.
            const float excess = 1.0f + 0.1f * (float) c;
            hlv::ResponseEq::Gains airGains {};
            hlv::ResponseEq::fit(sampleRate, [excess](double f) { return hlv::air::absorptionTargetDb(excess, f); }, airGains);
            (*air)[(size_t) c].prepare(sampleRate);
            (*air)[(size_t) c].publish(hlv::ResponseEq::make(sampleRate, airGains));
        }

        // Eight blocks are 4096 samples, about 85 ms of audio, which takes the ramps of the newly
        // published designs out of the measurement.
        for (int b = 0; b < 8; ++b)
            runBlock(maxFeeds);
    }

    // The air cascade works in place on the output of the calibration cascade. feeds is only read,
    // so each pass filters the same noise and nothing builds up between passes.
    void runBlock(int numFeeds)
    {
        for (int c = 0; c < numFeeds; ++c)
        {
            auto& cal = (*calibration)[(size_t) c];
            auto& airChannel = (*air)[(size_t) c];
            float* out = work.getWritePointer(c);
            cal.beginBlock();
            cal.process(feeds.getReadPointer(c), out, blockSize);
            airChannel.beginBlock();
            airChannel.process(out, out, blockSize);
        }
    }

    // Must keep the same channel order, beginBlock() calls and cascade order as runBlock(), or the
    // two benchmarks no longer compare equal work.
    void runBlockPerSample(int numFeeds)
    {
        for (int c = 0; c < numFeeds; ++c)
        {
            auto& cal = (*calibration)[(size_t) c];
            auto& airChannel = (*air)[(size_t) c];
            const float* in = feeds.getReadPointer(c);
            float* out = work.getWritePointer(c);
            cal.beginBlock();
            airChannel.beginBlock();
            for (int i = 0; i < blockSize; ++i)
                out[i] = airChannel.tick(cal.tick(in[i]));
        }
    }
};

// A pass covers 10.67 ms of audio whatever the feed count, so the figure is for all feeds
// together: 2 ms per pass gives about 0.19.
void reportRealTimeFraction(benchmark::State& state)
{
    // Time spent per second of audio: below 1 keeps up with real time.
    state.counters["realtime_fraction"] = benchmark::Counter(
        (double) blockSize / sampleRate * (double) state.iterations(),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The member pointer selects the block or the per-sample path. Setup happens before the loop and
// is not timed.
void runCascades(benchmark::State& state, void (FeedCascades::*runBlock)(int))
{
    juce::ScopedNoDenormals noDenormals;
    FeedCascades cascades;
    const int numFeeds = (int) state.range(0);
    for (auto _ : state)
    {
        (cascades.*runBlock)(numFeeds);
        benchmark::ClobberMemory();
    }
    reportRealTimeFraction(state);
}

void BM_FeedCascades(benchmark::State& state) { runCascades(state, &FeedCascades::runBlock); }
BENCHMARK(BM_FeedCascades)->Arg(16)->Arg(64);

// The same work through the per-sample path, for comparison.
void BM_FeedCascadesPerSampleTick(benchmark::State& state) { runCascades(state, &FeedCascades::runBlockPerSample); }
BENCHMARK(BM_FeedCascadesPerSampleTick)->Arg(16)->Arg(64);

// The whole distance stage (crossovers, directivity, blend, air cascade) at amount 1.
void BM_DistanceStage(benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const int numFeeds = (int) state.range(0);

    hlv::SpeakerLayout layout;
    for (int i = 0; i < numFeeds; ++i)
    {
        hlv::VirtualSpeaker s;
        // The speakers stand in a row 4 units in front of the listener at ear height, 0.3 apart,
        // so their distances differ: about 6.4 for the first and 14.5 for the 64th.
        s.position = { (float) i * 0.3f - 5.0f, 4.0f, 1.2f };
        s.axis = { 0.3f, -1.0f, 0.0f };
        layout.speakers.push_back(s);
    }

    auto processor = std::make_unique<hlv::DistanceDrrProcessor>();
    processor->prepare(sampleRate, blockSize, layout, { 0.0f, 0.0f, 1.2f });
    processor->setAmount(1.0f);

    FeedCascades cascades;
    // Let the design thread publish and the ramps finish.
    for (int b = 0; b < 60; ++b)
    {
        // This wait is a fixed 60 rounds, at least 120 ms of sleep and 0.64 s of audio, and does
        // not check that the designs have arrived. A slower design thread would need more rounds.
        processor->process(cascades.feeds, blockSize, numFeeds);
        juce::Thread::sleep(2);
    }

    for (auto _ : state)
    {
        processor->process(cascades.feeds, blockSize, numFeeds);
        benchmark::ClobberMemory();
    }
    reportRealTimeFraction(state);
}
BENCHMARK(BM_DistanceStage)->Arg(16)->Arg(64);
} // namespace

// Supplies main(), which runs the registered benchmarks. An executable can hold only one.
BENCHMARK_MAIN();
