/*
 * Runs small jobs on a worker thread and checks their order, the cancel flag that a running job
 * polls, and what stopping or destroying the worker does to running and queued jobs. Jobs report
 * back through atomics, and waitFor spins on one of them until a job has reached a known point.
 * Where forced kills are counted, the LogRecorder is declared before the worker, so it outlives
 * the worker and is still there during its destruction.
 */
#include <gtest/gtest.h>

#include "engine/threads/JobThread.h"
#include "tests/support/LogRecorder.h"

#include <atomic>
#include <thread>

namespace
{
using hlv::test::LogRecorder;

void waitFor(const std::atomic<bool>& flag)
{
    while (! flag.load())
        std::this_thread::yield();
}
} // namespace

TEST(JobThreadThreads, JobsRunInOrderAndOnlyJobsSeeACancelFlag)
{
    EXPECT_FALSE(hlv::JobThread::currentJobShouldExit());
    hlv::JobThread jobs("test jobs");
    std::vector<int> order;
    // sawCancel starts as true, so the check below fails if the job never writes it.
    std::atomic<bool> done { false }, sawCancel { true };
    for (int i = 0; i < 3; ++i)
        jobs.addJob([&, i] { order.push_back(i); });
    jobs.addJob([&] {
        sawCancel = hlv::JobThread::currentJobShouldExit();
        done = true;
    });
    // done is stored by the last job, after the three pushes, so order can be read here without a
    // lock.
    waitFor(done);
    EXPECT_FALSE(sawCancel.load());
    EXPECT_EQ(order, std::vector<int>({ 0, 1, 2 }));
}

TEST(JobThreadThreads, StopAsksTheRunningJobToEndDropsTheQueueAndWaits)
{
    LogRecorder log;
    std::atomic<bool> started { false }, reachedCancellation { false }, queuedRan { false };
    {
        hlv::JobThread jobs("test jobs");
        jobs.addJob([&] {
            started = true;
            while (! hlv::JobThread::currentJobShouldExit())
                std::this_thread::yield();
            reachedCancellation = true;
        });
        jobs.addJob([&] { queuedRan = true; });
        // Without this wait, stop() could drop the first job while it is still queued, and
        // reachedCancellation would stay false.
        waitFor(started);
        jobs.stop();
        EXPECT_TRUE(reachedCancellation.load());
        // Stopped: a late job is dropped.
        jobs.addJob([&] { queuedRan = true; });
    }
    EXPECT_FALSE(queuedRan.load());
    EXPECT_EQ(log.forcedKills(), 0);
}

// A step that cannot look at its stop request for a while (a second here,
// twice the framework pool's thread stop) is waited for, never killed.
TEST(JobThreadThreads, JobThatIsSlowToEndIsWaitedForWithoutAForcedKill)
{
    LogRecorder log;
    std::atomic<bool> started { false }, finished { false };
    auto jobs = std::make_unique<hlv::JobThread>("test jobs");
    jobs->addJob([&] {
        started = true;
        while (! hlv::JobThread::currentJobShouldExit())
            std::this_thread::yield();
        juce::Thread::sleep(1000);
        finished = true;
    });
    waitFor(started);
    jobs.reset();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(log.forcedKills(), 0);
}

TEST(JobThreadThreads, BoundedCancelReportsARunningJobAndTheThreadStaysUsable)
{
    hlv::JobThread jobs("test jobs");
    juce::WaitableEvent release;
    std::atomic<bool> started { false }, cancelSeen { false }, nextRan { false };
    jobs.addJob([&] {
        started = true;
        release.wait();
        cancelSeen = hlv::JobThread::currentJobShouldExit();
    });
    waitFor(started);
    // The job is still blocked on release, so a wait of 0 has to report failure. The request stays
    // set, and the job reads it once it is released.
    EXPECT_FALSE(jobs.cancelAll(0));
    release.signal();
    EXPECT_TRUE(jobs.cancelAll(-1));
    EXPECT_TRUE(cancelSeen.load());

    // The next job starts with a clear flag.
    std::atomic<bool> nextSawCancel { true };
    jobs.addJob([&] {
        nextSawCancel = hlv::JobThread::currentJobShouldExit();
        nextRan = true;
    });
    waitFor(nextRan);
    EXPECT_FALSE(nextSawCancel.load());
}
