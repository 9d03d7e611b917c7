#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "engine/threads/JobThread.h"
#include "tests/support/SofaFixtures.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

using W = juce::AudioProcessor::WrapperType;
using namespace hlv::test;

namespace
{
// 16384 directions of 32 taps at 48 kHz: the diffuse-field stage takes
// seconds on it (each response grows to 543 samples).
constexpr int busyMeasurements = 16384;

juce::File busySet()
{
    static const auto path = [] {
        std::vector<std::array<double, 3>> positions;
        for (int i = 0; i < busyMeasurements; ++i)
            positions.push_back({ (i % 128) * 360.0 / 128.0, -80.0 + (i / 128) * 160.0 / 127.0, 1.5 });
        auto description = hlv::testing::positionsOnly(positions, 32);
        description.measurementsPerChunk = 1024;
        return hlv::testing::writeFixture("busy-equalisation.sofa", description);
    }();
    return juce::File(path);
}

// Watches the diffuse-field stage of the first load after it is attached: holds it at its first stop
// check until it is told to stop (or the test lets it go), and counts the
// checks it makes. Later loads pass through untouched.
struct StageWatch
{
    std::atomic<int> jobs { 0 };
    std::atomic<int> firstStageChecks { 0 };
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool released = false;

    void attach(HalvoraAudioProcessor& processor)
    {
        processor.beforeHrtfParse = [this] { jobs.fetch_add(1); };
        processor.duringDiffuseFieldEqualization = [this] {
            if (jobs.load() != 1 || firstStageChecks.fetch_add(1) != 0)
                return;
            std::unique_lock<std::mutex> guard(lock);
            started = true;
            changed.notify_all();
            // Bounded only to catch a hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (! released && ! hlv::JobThread::currentJobShouldExit()
                   && std::chrono::steady_clock::now() < deadline)
                changed.wait_for(guard, std::chrono::milliseconds(1));
        };
    }

    bool waitUntilStarted()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::minutes(2), [this] { return started; });
    }

    void release()
    {
        const std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

// A failed assertion must not leave the loader held.
struct ReleaseOnExitWatch
{
    StageWatch& watch;
    ~ReleaseOnExitWatch() { watch.release(); }
};

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

// The stage stops once preparation cancels its load, and preparation does
// not wait for it: the stage, held mid-way until it sees the cancel, never
// runs on to the end, and the next load proceeds.
TEST(HrtfLoadStopThreads, PreparationStopsTheDiffuseFieldStageWithoutWaitingForIt)
{
    StageWatch watch;
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    const ReleaseOnExitWatch releaseOnExit { watch };
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1"), 2, true, 120));
    watch.attach(*processor);
    processor->queueHrtfLoad(busySet(), true, 0);
    ASSERT_TRUE(watch.waitUntilStarted()) << processor->getHrtfStatus();

    const auto start = std::chrono::steady_clock::now();
    processor->prepareToPlay(48000.0, 256);
    const double preparation = millisecondsSince(start);
    std::cout << "prepareToPlay during the diffuse-field stage returned after " << preparation << " ms\n";

    // A newer request without the stage: the load queued by the preparation
    // above turns stale, and this one reports ready once the stopped stage
    // has let the loader go.
    processor->queueHrtfLoad(kemarFile(), false, 0);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: MIT_KEMAR_normal_pinna.sofa"), 2, true, 120));
    EXPECT_LT(watch.firstStageChecks.load(), busyMeasurements);
    EXPECT_EQ(processor->getCurrentHrtfDataset()->measurements.size(), 710u);
}

TEST(HrtfLoadStopThreads, DestructionStopsTheDiffuseFieldStage)
{
    StageWatch watch;
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    const ReleaseOnExitWatch releaseOnExit { watch };
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1"), 2, true, 120));
    watch.attach(*processor);
    processor->queueHrtfLoad(busySet(), true, 0);
    ASSERT_TRUE(watch.waitUntilStarted()) << processor->getHrtfStatus();

    const auto start = std::chrono::steady_clock::now();
    processor.reset();
    const double destruction = millisecondsSince(start);
    std::cout << "destruction during the diffuse-field stage returned after " << destruction << " ms\n";

    // The destructor waits for the loader; the stage gave up long before its end.
    EXPECT_LT(watch.firstStageChecks.load(), busyMeasurements);
}
