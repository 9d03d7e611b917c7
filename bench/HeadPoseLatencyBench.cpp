// Pose-to-sound latency: from the camera bridge writing a new head pose into
// the shared object to the first output sample of the rebuilt render bank,
// with the audio callback running in real time at 48 kHz.
#include "plugin/PluginProcessor.h"
#include "tests/support/CameraBridgeRig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace
{
using Set = juce::AudioChannelSet;
using Clock = std::chrono::steady_clock;
constexpr double sampleRate = 48000.0;
constexpr float degrees = 3.14159265f / 180.0f;

struct Case
{
    Set layout;
    int preset;
};

// Plays a click on the first input at the start of every block. While the
// render bank stays the same every output block is the previous one again;
// the first sample that differs while a new bank is on its way is where that
// bank starts to be heard.
class RealTimeAudio
{
public:
    RealTimeAudio(HalvoraAudioProcessor& p, int channels, int blockSize)
        : processor(p), buffer(channels, blockSize), previous(2, blockSize)
    {
        previous.clear();
        thread = std::thread([this] { run(); });
    }

    ~RealTimeAudio()
    {
        stop = true;
        thread.join();
    }

    // Arms the detector; the result is the wall time of the first changed sample.
    void arm()
    {
        heardAt.store(-1.0);
        armed.store(true);
    }
    double result() const { return heardAt.load(); }
    int steadyBlocks() const { return steady.load(); }

private:
    void run()
    {
        juce::MidiBuffer midi;
        const int n = buffer.getNumSamples();
        const auto period = std::chrono::duration<double>((double) n / sampleRate);
        auto next = Clock::now();
        while (! stop)
        {
            std::this_thread::sleep_until(next);
            next += std::chrono::duration_cast<Clock::duration>(period);
            const double blockStart = juce::Time::getMillisecondCounterHiRes();

            buffer.clear();
            buffer.setSample(0, 0, 1.0f);
            // Only a block that plays a new bank can hear it; the room's own
            // ramps (calibration, distance design) change the output too.
            const bool newBank = processor.hasPendingHrtfBank();
            processor.processBlock(buffer, midi);

            int changed = -1;
            for (int i = 0; i < n && changed < 0; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    if (std::abs(buffer.getSample(ch, i) - previous.getSample(ch, i)) > 1e-6f)
                    {
                        changed = i;
                        break;
                    }
            steady.store(changed < 0 ? steady.load() + 1 : 0);
            if (changed >= 0 && newBank && armed.exchange(false))
                heardAt.store(blockStart + 1000.0 * changed / sampleRate);
            for (int ch = 0; ch < 2; ++ch)
                previous.copyFrom(ch, 0, buffer, ch, 0, n);
        }
    }

    HalvoraAudioProcessor& processor;
    juce::AudioBuffer<float> buffer, previous;
    std::atomic<bool> stop { false }, armed { false };
    std::atomic<double> heardAt { -1.0 };
    std::atomic<int> steady { 0 };
    std::thread thread;
};

void poseToSound(benchmark::State& state, Case c)
{
    static juce::ScopedJuceInitialiser_GUI juce;
    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_VST3;
    const int blockSize = (int) state.range(0);

    hlv::test::CameraBridgeRig rig;
    rig.installExecutable();
    rig.bridgeStartsOnLaunch();
    auto processor = std::make_unique<HalvoraAudioProcessor>();
    processor->getCameraBridgeClient().usePlatform(rig.platform());
    processor->setBusesLayout({ { c.layout }, { c.layout } });
    processor->selectSpeakerLayout(c.preset);
    // The room's resonators ring for far longer than a block, so the click's
    // output would never repeat exactly; the head-related path is what moves.
    auto* modes = processor->parameterState.getParameter("roomModesAmount");
    modes->setValueNotifyingHost(modes->convertTo0to1(0.0f));
    processor->prepareToPlay(sampleRate, blockSize);

    RealTimeAudio audio(*processor, c.layout.size(), blockSize);
    auto settled = [&] {
        return processor->getHrtfStatus().startsWith("Ready") && ! processor->hasPendingHrtfBank()
               && audio.steadyBlocks() > 4;
    };
    if (! hlv::test::waitUntil(settled, 30000))
    {
        state.SkipWithError("renderer never settled");
        return;
    }
    processor->setTrackingEnabled(true, 0);
    if (! processor->getTrackingSnapshot().trackingEnabled)
    {
        state.SkipWithError("tracking did not start");
        return;
    }

    juce::Random random(7);
    std::vector<double> latencies;
    int turn = 0;
    for (auto _ : state)
    {
        if (! hlv::test::waitUntil(settled, 10000))
        {
            state.SkipWithError("renderer never settled");
            return;
        }
        // Any phase against the audio blocks and the client's polling.
        std::this_thread::sleep_for(std::chrono::microseconds(random.nextInt(20000)));

        hlv::HeadPoseAngles pose;
        pose.yaw = (turn++ % 2 == 0 ? -30.0f : 0.0f) * degrees;
        pose.tracking = true;
        pose.confidence = 1.0f;
        audio.arm();
        const double written = juce::Time::getMillisecondCounterHiRes();
        pose.timestampSeconds = written * 0.001;
        rig.bridge.publishPose(pose);

        if (! hlv::test::waitUntil([&] { return audio.result() > 0.0; }, 5000))
        {
            state.SkipWithError("the new pose was never heard");
            return;
        }
        const double latency = audio.result() - written;
        latencies.push_back(latency);
        state.SetIterationTime(latency * 0.001);
    }

    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
    state.counters["min_ms"] = latencies.front();
    const auto statistics = processor->getHeadPoseController().getStatistics();
    state.counters["apply_ms"] = statistics.applyMilliseconds;
    processor->setTrackingEnabled(false, 0);
}
} // namespace

BENCHMARK_CAPTURE(poseToSound, stereo, Case { Set::stereo(), 0 })
    ->Arg(512)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(poseToSound, surround916, Case { Set::create9point1point6(), 5 })
    ->Arg(512)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
