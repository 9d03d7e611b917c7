#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace hlv
{
// One background thread running queued jobs in order. Unlike the framework's
// thread pool, stopping never kills the thread after a time-out: stop() asks
// the running job to end and then waits for it as long as it takes, so every
// job must look at currentJobShouldExit() often enough to end promptly.
class JobThread : private juce::Thread
{
public:
    using Job = std::function<void()>;

    explicit JobThread(const juce::String& threadName);
    ~JobThread() override;

    // Queued behind the others; dropped once stop() has been called.
    void addJob(Job job);

    // Drops the queued jobs and asks the running one to end, then waits for it
    // up to timeoutMilliseconds (-1: without a bound). True when no job runs.
    bool cancelAll(int timeoutMilliseconds);

    // cancelAll without a bound, then the thread ends and is joined.
    void stop();

    // On a job thread: whether the job it runs was asked to end. False on
    // any other thread.
    static bool currentJobShouldExit() noexcept;

private:
    void run() override;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> queue;
    bool jobRunning = false;
    bool stopping = false;
    std::atomic<bool> cancelRunningJob { false };
};
} // namespace hlv
