#pragma once

#include "ui/UpdateCheckService.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace hlv
{
// The process's one update-check thread, and a watchdog beside it that
// cancels the check's web stream from outside: when the service that asked
// for the check goes away, and at the check's overall deadline. A cancel can
// wait for the framework's name lookup, so neither the request nor the
// withdrawal of a check ever waits for one: only these two threads do.
// Nothing ever waits for either thread: once started they live as long as
// the process, and from the first use of the instance on, the library that
// holds their code keeps itself loaded. So a host's unload or the process's
// exit never waits for a name lookup, and neither thread outlives its code.
// All signals are blocked in both.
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
    // once; the check ends soon after and leaves the cache untouched.
    void withdraw(Ticket);
    // The ticket's check is queued or running.
    bool isChecking(Ticket) const;
    // No check is queued or running, and none is still letting go of its
    // stream (which touches the framework's process-wide curl state).
    bool isIdle() const;

    using StreamCanceller = std::function<void(juce::WebInputStream&)>;
    // How the watchdog cancels a stream: the framework's cancel. Tests put a
    // cancel in its place that waits as a name lookup would; the previous
    // one is returned.
    StreamCanceller setStreamCanceller(StreamCanceller);

private:
    // Made once and never destroyed: see above.
    UpdateCheckThread();
    ~UpdateCheckThread() = delete;

    using Clock = std::chrono::steady_clock;

    struct Job
    {
        juce::URL page;
        UpdateCheckService::Cache* cache = nullptr;
        std::chrono::milliseconds timeLimit {};
        Ticket ticket = 0;
    };

    void startThreadsIfNeeded();
    void checkLoop();
    void watchLoop();
    bool isCurrent(Ticket ticket) const noexcept { return ticket == currentTicket.load(std::memory_order_acquire); }

    mutable std::mutex mutex;
    // Held by the watchdog while it cancels: see fetchAnnouncedVersion.
    std::mutex cancelling;
    std::condition_variable wake;
    std::optional<Job> pending;
    // The newest request's ticket; withdrawing moves it on, which makes every
    // earlier check stale.
    std::atomic<Ticket> currentTicket { 0 };
    Ticket runningTicket = 0;
    bool checking = false;
    // From taking a job until the check thread waits again.
    bool busy = false;
    StreamCanceller cancelStream = [](juce::WebInputStream& stream) { stream.cancel(); };
    std::shared_ptr<juce::WebInputStream> stream;
    bool streamCancelled = false;
    Clock::time_point deadline {};

    std::thread checkThread, watchThread;

    JUCE_DECLARE_NON_COPYABLE(UpdateCheckThread)
};
} // namespace hlv
