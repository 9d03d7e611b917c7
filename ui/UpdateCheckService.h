#pragma once

#include "ui/ReleaseVersion.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <mutex>
#include <optional>

namespace hlv
{
// Once per process, fetches the maker's download page on its own thread and
// keeps the release number it announces. Editors share one service through a
// juce::SharedResourcePointer; the first one starts the check unless a check
// has already completed, and destroying the last one cancels a pending
// request. Failures leave an empty version and are not retried.
class UpdateCheckService : private juce::Thread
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

    // Checks the build's download page into the process-wide cache.
    UpdateCheckService();
    // Checks another page into another cache (tests use a loopback server).
    UpdateCheckService(juce::URL downloadPage, Cache& cache);
    ~UpdateCheckService() override;

    static Cache& processCache();
    // The release the download page announced, empty when there is none yet.
    static std::optional<ReleaseVersion> latestRelease() { return processCache().version(); }

    bool isCheckRunning() const { return isThreadRunning(); }

    static constexpr int connectionTimeoutMs = 4000;
    static constexpr double bodyTimeLimitMs = 8000.0;
    static constexpr std::size_t bodySizeLimit = 1048576;
    static constexpr int readStepBytes = 8192;

private:
    void run() override;
    std::optional<ReleaseVersion> fetchAnnouncedVersion(juce::WebInputStream& stream);

    const juce::URL downloadPage;
    Cache& cache;

    std::mutex streamLock;
    std::unique_ptr<juce::WebInputStream> currentStream;

    JUCE_DECLARE_NON_COPYABLE(UpdateCheckService)
};
} // namespace hlv
