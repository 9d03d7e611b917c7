// Destroying the processor while its workers are busy: every worker is asked
// to stop and joined, never killed by the framework after a time-out.
#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"
#include "tests/support/LogRecorder.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
using hlv::test::LogRecorder;

bool eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Busy loops on every core, as a loaded host machine has.
class CpuHog
{
public:
    CpuHog()
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            threads.emplace_back([this] {
                volatile uint64_t sink = 0;
                while (! stopping.load(std::memory_order_relaxed))
                    sink = sink + 1;
            });
    }
    ~CpuHog()
    {
        stopping = true;
        for (auto& thread : threads)
            thread.join();
    }

private:
    std::atomic<bool> stopping { false };
    std::vector<std::thread> threads;
};

int stressCycles()
{
    if (const char* text = std::getenv("HLV_TEARDOWN_STRESS_CYCLES"))
        return std::max(1, std::atoi(text));
    return 4;
}
} // namespace

// A room-model pass that does not look at its stop request for longer than
// the stop used to allow (5 s) is waited for, not killed.
TEST(ProcessorTeardownThreads, DestructionWaitsForASlowRoomPassWithoutAForcedKill)
{
    LogRecorder log;
    auto processor = hlv::test::makeProcessorFor(juce::AudioProcessor::wrapperType_VST3);
    RoomSideTestAccess access(*processor);
    juce::WaitableEvent inPass;
    std::atomic<bool> destroying { false }, passEnded { false };
    std::atomic<int> passes { 0 };
    access.duringRoomModelPass() = [&] {
        if (passes.fetch_add(1) != 0)
            return;
        inPass.signal();
        while (! destroying.load())
            juce::Thread::sleep(1);
        juce::Thread::sleep(5500);
        passEnded = true;
    };
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(inPass.wait(60000));

    destroying = true;
    processor.reset();
    EXPECT_TRUE(passEnded.load());
    EXPECT_EQ(log.forcedKills(), 0);
}

// Create, load and destroy, over and over, beside busy loops on every core,
// each instance destroyed with a SOFA load, a room rebuild and a calibration
// under way. HLV_TEARDOWN_STRESS_CYCLES sets the number of cycles.
TEST(ProcessorTeardownThreads, CreateLoadDestroyCyclesUnderLoadNeverKillAThread)
{
    LogRecorder log;
    CpuHog hog;
    const int cycles = stressCycles();
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        auto processor = hlv::test::makeProcessorFor(juce::AudioProcessor::wrapperType_VST3);
        RoomSideTestAccess access(*processor);
        std::atomic<bool> parsing { false }, rebuilding { false };
        processor->beforeHrtfParse = [&] { parsing = true; };
        access.duringRoomModelPass() = [&] { rebuilding = true; };

        processor->prepareToPlay(cycle % 2 == 0 ? 48000.0 : 44100.0, 512);
        processor->queueHrtfLoad(hlv::test::kemarFile(), cycle % 3 == 0, 0);
        access.calibrationRequested() = true;
        access.wakeRoomModelThread();
        hlv::test::processSilence(*processor);

        ASSERT_TRUE(eventually([&] { return parsing.load() && rebuilding.load(); }));
        ASSERT_TRUE(eventually([&] {
            return ! access.calibrationRequested().load() || processor->getRoomCalibrationStatus().startsWith("Calibrat");
        }));
        // Some instances go at once, others after a few blocks.
        for (int block = 0; block < cycle % 4; ++block)
            hlv::test::processSilence(*processor);
        processor.reset();
        ASSERT_EQ(log.forcedKills(), 0);
    }
}
