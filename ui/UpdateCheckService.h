#pragma once

#include "ui/ReleaseVersion.h"
#include "ui/UpdateCheckLimits.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hlv
{
// Once per process, fetches the maker's download page off the message thread
// (in a helper process, so that no network library runs in the host) and
// keeps the release number it announces. Editors share one service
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

    static constexpr std::size_t bodySizeLimit = updatecheck::bodySizeLimit;
    static constexpr std::chrono::milliseconds overallTimeLimit = updatecheck::overallTimeLimit;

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

    // The check itself, on the check thread: runs the helper beside this
    // binary on the page, killing it at the time limit or once shouldStop
    // answers true, and parses what it fetched. The announced version, or
    // empty on any failure. The environment is the helper's (proxy settings).
    static std::optional<ReleaseVersion> fetchAnnouncedVersion(const juce::URL& page, std::chrono::milliseconds timeLimit,
                                                               const std::vector<std::string>& environment,
                                                               const std::function<bool()>& shouldStop);
    // Where the helper is: beside the library or program holding this code.
    static std::string helperPath();

private:
    std::uint64_t ticket = 0;

    JUCE_DECLARE_NON_COPYABLE(UpdateCheckService)
};
} // namespace hlv
