#pragma once

#include "ui/UpdateCheckService.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hlv
{
// The process's one update-check thread. The check itself runs in a helper
// process (see UpdateCheckService::fetchAnnouncedVersion), so this thread
// only waits on a pipe: it never enters a resolver, TLS or HTTP library, and
// gives up on the helper, killing it, within milliseconds of a withdrawal.
// Nothing ever waits for the thread: once started it lives as long as the
// process, and from the first use of the instance on, the library that holds
// its code keeps itself loaded. All signals are blocked in it.
class UpdateCheckThread
{
public:
    using Ticket = std::uint64_t;

    static UpdateCheckThread& instance();

    // Queues a check of the page into the cache unless the cache holds a
    // completed check; 0 when nothing was queued. A newer request replaces
    // an older one; the older one's check then leaves the cache untouched.
    Ticket request(const juce::URL& page, UpdateCheckService::Cache& cache, std::chrono::milliseconds timeLimit);
    // Gives up the check of this ticket, queued or running, and returns at
    // once; the check's helper is killed soon after and the cache left
    // untouched.
    void withdraw(Ticket);
    // The ticket's check is queued or running.
    bool isChecking(Ticket) const;
    // No check is queued or running.
    bool isIdle() const;

private:
    // Made once and never destroyed: see above.
    UpdateCheckThread();
    ~UpdateCheckThread() = delete;

    struct Job
    {
        juce::URL page;
        UpdateCheckService::Cache* cache = nullptr;
        std::chrono::milliseconds timeLimit {};
        Ticket ticket = 0;
        std::vector<std::string> environment;
    };

    void startThreadIfNeeded();
    void checkLoop();
    bool isCurrent(Ticket ticket) const noexcept { return ticket == currentTicket.load(std::memory_order_acquire); }

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::optional<Job> pending;
    // The newest request's ticket; withdrawing moves it on, which makes every
    // earlier check stale.
    std::atomic<Ticket> currentTicket { 0 };
    Ticket runningTicket = 0;
    bool checking = false;

    std::thread checkThread;

    JUCE_DECLARE_NON_COPYABLE(UpdateCheckThread)
};
} // namespace hlv
