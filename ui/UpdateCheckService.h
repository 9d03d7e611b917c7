#pragma once

#include "ui/ReleaseVersion.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace hlv
{
// Once per process, fetches the maker's download page off the message thread
// and keeps the release number it announces. Editors share one service
// through a juce::SharedResourcePointer; the first one asks for the check
// unless a check has already completed, and destroying the last one gives up
// a pending check without waiting for it (the process's check thread,
// UpdateCheckThread, ends it). Failures leave an empty version and are not
// retried.
class UpdateCheckService
{
public:
    // The result of the check: set once per process, never reset.
    struct Cache
    {
        std::mutex cacheMutex;
        bool cacheChecked = false;
        std::optional<ReleaseVersion> cachedVersion;

        bool isChecked();
        std::optional<ReleaseVersion> version();
    };

    static constexpr int connectionTimeoutMs = 4000;
    static constexpr double bodyTimeLimitMs = 8000.0;
    static constexpr std::size_t bodySizeLimit = 1048576;
    static constexpr int readStepBytes = 8192;
    // The whole check, name lookup included: the framework's connection
    // time-out does not bound a name lookup.
    static constexpr std::chrono::milliseconds overallTimeLimit { 15000 };

    // Checks the build's download page into the process-wide cache.
    UpdateCheckService();
    // Checks another page into another cache (tests use a loopback server).
    UpdateCheckService(juce::URL downloadPage, Cache& cache,
                       std::chrono::milliseconds timeLimit = overallTimeLimit);
    // Returns at once: never waits for the network.
    ~UpdateCheckService();

    static Cache& processCache();
    // The release the download page announced, empty when there is none yet.
    static std::optional<ReleaseVersion> latestRelease() { return processCache().version(); }

    // This service's check is queued or running.
    bool isCheckRunning() const;

    // The check itself, on the check thread: the announced version, or empty
    // on any failure or once shouldStop answers true. The stream's state is
    // read under notWhileCancelling, which a cancel from another thread holds:
    // the framework's stream reads that state without a lock of its own.
    static std::optional<ReleaseVersion> fetchAnnouncedVersion(juce::WebInputStream& stream,
                                                               std::mutex& notWhileCancelling,
                                                               const std::function<bool()>& shouldStop);

private:
    std::uint64_t ticket = 0;

    JUCE_DECLARE_NON_COPYABLE(UpdateCheckService)
};
} // namespace hlv
