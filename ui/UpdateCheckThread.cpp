#include "ui/UpdateCheckThread.h"

#include <cstdlib>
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
// inside this scope, the check thread never takes a signal meant for the
// host. (The helper starts with no signal blocked.)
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

// A host may unload the plug-in while the check thread waits for its helper;
// the library holding this code then stays mapped for the rest of the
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

// The proxy settings of the host's environment, for the helper, which
// starts with an empty one.
std::vector<std::string> proxySettings()
{
    std::vector<std::string> settings;
    for (const char* name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
        if (const char* value = std::getenv(name))
            settings.push_back(std::string(name) + "=" + value);
    return settings;
}
} // namespace

UpdateCheckThread& UpdateCheckThread::instance()
{
    // Never destroyed: see the class comment.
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
        pending = Job { page, &cache, timeLimit, ticket, proxySettings() };
        startThreadIfNeeded();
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
    return ! pending.has_value() && ! checking;
}

void UpdateCheckThread::startThreadIfNeeded()
{
    if (checkThread.joinable())
        return;
    const AllSignalsBlocked blocked;
    checkThread = std::thread([this] { checkLoop(); });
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
        runningTicket = job.ticket;
        checking = true;
        lock.unlock();

        const auto ticket = job.ticket;
        const auto result = UpdateCheckService::fetchAnnouncedVersion(job.page, job.timeLimit, job.environment,
                                                                      [this, ticket] { return ! isCurrent(ticket); });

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
    }
}
} // namespace hlv
