#include "engine/threads/JobThread.h"

namespace hlv
{
namespace
{
    thread_local const std::atomic<bool>* runningJobCancelFlag = nullptr;
}

JobThread::JobThread(const juce::String& threadName) : juce::Thread(threadName)
{
    startThread();
}

JobThread::~JobThread()
{
    stop();
}

void JobThread::addJob(Job job)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return;
        queue.push_back(std::move(job));
    }
    changed.notify_all();
}

bool JobThread::cancelAll(int timeoutMilliseconds)
{
    std::deque<Job> dropped;
    std::unique_lock<std::mutex> guard(lock);
    dropped.swap(queue);
    if (jobRunning)
        cancelRunningJob.store(true, std::memory_order_release);

    const auto idle = [this] { return ! jobRunning; };
    if (timeoutMilliseconds < 0)
        changed.wait(guard, idle);
    else
        changed.wait_for(guard, std::chrono::milliseconds(timeoutMilliseconds), idle);
    return ! jobRunning;
}

void JobThread::stop()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    cancelAll(-1);
    // Nothing runs any more that could keep the thread: no time-out, so
    // never the framework's forced kill.
    stopThread(-1);
}

bool JobThread::currentJobShouldExit() noexcept
{
    return runningJobCancelFlag != nullptr && runningJobCancelFlag->load(std::memory_order_acquire);
}

void JobThread::run()
{
    runningJobCancelFlag = &cancelRunningJob;
    for (;;)
    {
        Job job;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return ! queue.empty() || stopping; });
            if (stopping)
                return;
            job = std::move(queue.front());
            queue.pop_front();
            jobRunning = true;
            cancelRunningJob.store(false, std::memory_order_release);
        }

        try
        {
            job();
        }
        catch (...)
        {
            // A job that throws just ends, as in the framework's pool.
        }
        // Whatever the job holds goes before anyone is told it has ended.
        job = nullptr;

        {
            const std::lock_guard<std::mutex> guard(lock);
            jobRunning = false;
        }
        changed.notify_all();
    }
}
} // namespace hlv
