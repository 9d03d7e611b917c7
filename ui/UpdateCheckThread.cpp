#include "ui/UpdateCheckThread.h"

#include <utility>

#if ! JUCE_WINDOWS
 #include <csignal>
 #include <dlfcn.h>
 #include <pthread.h>
#endif

namespace hlv
{
namespace
{
// Threads inherit the signal mask of the thread that creates them: started
// inside this scope, they never take a signal. (A signal interrupting the
// framework's select makes its curl loop spin, where no loop of ours sees it.)
class AllSignalsBlocked
{
public:
    AllSignalsBlocked()
    {
#if ! JUCE_WINDOWS
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
#endif
    }
    ~AllSignalsBlocked()
    {
#if ! JUCE_WINDOWS
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
    }

private:
#if ! JUCE_WINDOWS
    sigset_t previous;
#endif
};

// A host may unload the plug-in while the check threads wait for a name
// lookup; the library holding this code then stays mapped for the rest of the
// process (unloading neither runs its destructors nor unmaps it). In a
// program that links the code in, there is no library and nothing to do.
void keepThisCodeLoaded()
{
#if ! JUCE_WINDOWS
    Dl_info where {};
    if (dladdr(reinterpret_cast<void*>(&keepThisCodeLoaded), &where) == 0 || where.dli_fname == nullptr)
        return;
    // Takes a reference that is never given back: RTLD_NODELETE makes it
    // outlast every dlclose.
    dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}
} // namespace

UpdateCheckThread& UpdateCheckThread::instance()
{
    // Never destroyed: a destructor would have to wait for the threads, and
    // they can wait minutes for a name lookup.
    static auto* checks = new UpdateCheckThread;
    return *checks;
}

UpdateCheckThread::UpdateCheckThread()
{
    keepThisCodeLoaded();
}

UpdateCheckThread::Ticket UpdateCheckThread::request(const juce::URL& page, UpdateCheckService::Cache& cache,
                                                     std::chrono::milliseconds timeLimit)
{
    Ticket ticket = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        {
            // Ordered with the check's write of the cache, which happens under
            // both locks: a completed check is never repeated.
            const std::lock_guard<std::mutex> cacheLock(cache.cacheMutex);
            if (cache.cacheChecked)
                return 0;
        }
        ticket = currentTicket.fetch_add(1, std::memory_order_acq_rel) + 1;
        pending = Job { page, &cache, timeLimit, ticket };
        startThreadsIfNeeded();
    }
    wake.notify_all();
    return ticket;
}

void UpdateCheckThread::withdraw(Ticket ticket)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (ticket == 0 || ! isCurrent(ticket))
            return;
        currentTicket.fetch_add(1, std::memory_order_acq_rel);
        pending.reset();
    }
    wake.notify_all();
}

bool UpdateCheckThread::isChecking(Ticket ticket) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (ticket == 0 || ! isCurrent(ticket))
        return false;
    return (pending.has_value() && pending->ticket == ticket) || (checking && runningTicket == ticket);
}

bool UpdateCheckThread::isIdle() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return ! pending.has_value() && ! busy;
}

UpdateCheckThread::StreamCanceller UpdateCheckThread::setStreamCanceller(StreamCanceller canceller)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(cancelStream, std::move(canceller));
}

void UpdateCheckThread::startThreadsIfNeeded()
{
    if (checkThread.joinable())
        return;
    const AllSignalsBlocked blocked;
    checkThread = std::thread([this] { checkLoop(); });
    watchThread = std::thread([this] { watchLoop(); });
}

void UpdateCheckThread::checkLoop()
{
    // 15 characters at most: longer thread names are refused on Linux.
    juce::Thread::setCurrentThreadName("HLV version chk");

    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        wake.wait(lock, [this] { return pending.has_value(); });
        const auto job = std::move(*pending);
        pending.reset();
        busy = true;

        // Made without the lock: making a stream waits for the framework's
        // process-wide curl lock, which a cancel holds during a name lookup.
        lock.unlock();
        auto current = std::make_shared<juce::WebInputStream>(job.page, false);
        current->withConnectionTimeout(UpdateCheckService::connectionTimeoutMs).withNumRedirectsToFollow(0);
        lock.lock();
        if (! isCurrent(job.ticket))
        {
            lock.unlock();
            current.reset();
            lock.lock();
            busy = false;
            continue;
        }
        stream = current;
        streamCancelled = false;
        runningTicket = job.ticket;
        checking = true;
        deadline = Clock::now() + job.timeLimit;
        lock.unlock();
        wake.notify_all();

        const auto ticket = job.ticket;
        const auto result = UpdateCheckService::fetchAnnouncedVersion(*current, cancelling,
                                                                      [this, ticket] { return ! isCurrent(ticket); });

        // The stream goes before the result is published: once a caller sees
        // the cache checked, neither thread touches the framework's curl
        // statics, which the process's exit destroys. A cancel that took the
        // stream before it left here has ended once `cancelling` is free;
        // releasing the stream may then wait for the framework's name lookup.
        lock.lock();
        stream.reset();
        lock.unlock();
        {
            const std::lock_guard<std::mutex> cancelLock(cancelling);
        }
        current.reset();

        lock.lock();
        // A withdrawn check leaves the cache for the next service; one ended
        // by its deadline has failed like any other.
        if (isCurrent(ticket))
        {
            const std::lock_guard<std::mutex> cacheLock(job.cache->cacheMutex);
            job.cache->cachedVersion = result;
            job.cache->cacheChecked = true;
        }
        checking = false;
        busy = false;
        lock.unlock();
        wake.notify_all();
        lock.lock();
    }
}

void UpdateCheckThread::watchLoop()
{
    juce::Thread::setCurrentThreadName("HLV check watch");

    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        const bool live = stream != nullptr && ! streamCancelled;
        if (live && (! isCurrent(runningTicket) || Clock::now() >= deadline))
        {
            streamCancelled = true;
            auto target = stream;
            const auto cancel = cancelStream;
            // Taken before the stream can leave the check: see checkLoop.
            std::unique_lock<std::mutex> cancelLock(cancelling);
            lock.unlock();
            cancel(*target);
            target.reset();
            cancelLock.unlock();
            lock.lock();
            continue;
        }
        if (live)
            wake.wait_until(lock, deadline);
        else
            wake.wait(lock);
    }
}
} // namespace hlv
