#include "ui/UpdateCheckService.h"

#include "ui/BuildSettings.h"
#include "ui/DownloadPageParser.h"

#include <array>
#include <string>

namespace hlv
{
bool UpdateCheckService::Cache::isChecked()
{
    const std::lock_guard<std::mutex> lock(cacheMutex);
    return cacheChecked;
}

std::optional<ReleaseVersion> UpdateCheckService::Cache::version()
{
    const std::lock_guard<std::mutex> lock(cacheMutex);
    return cachedVersion;
}

UpdateCheckService::Cache& UpdateCheckService::processCache()
{
    static Cache cache;
    return cache;
}

UpdateCheckService::UpdateCheckService()
    : UpdateCheckService(juce::URL(build::downloadPageUrl), processCache())
{
}

UpdateCheckService::UpdateCheckService(juce::URL page, Cache& resultCache)
    : juce::Thread("HLV version check"), downloadPage(std::move(page)), cache(resultCache)
{
    const std::lock_guard<std::mutex> lock(cache.cacheMutex);
    if (! cache.cacheChecked)
        startThread(juce::Thread::Priority::normal);
}

UpdateCheckService::~UpdateCheckService()
{
    signalThreadShouldExit();
    {
        // Makes a pending connect or read return, so the wait below is short.
        const std::lock_guard<std::mutex> lock(streamLock);
        if (currentStream != nullptr)
            currentStream->cancel();
    }
    stopThread(-1);
    currentStream.reset();
}

void UpdateCheckService::run()
{
    juce::WebInputStream* stream = nullptr;
    {
        // Under the lock the destructor cancels with: it either finds this
        // stream or this thread sees the exit request before connecting.
        const std::lock_guard<std::mutex> lock(streamLock);
        if (threadShouldExit())
            return;

        currentStream = std::make_unique<juce::WebInputStream>(downloadPage, false);
        currentStream->withConnectionTimeout(connectionTimeoutMs).withNumRedirectsToFollow(0);
        stream = currentStream.get();
    }

    const auto result = fetchAnnouncedVersion(*stream);

    // Interrupted: leave the cache for the next editor's check.
    if (threadShouldExit())
        return;

    const std::lock_guard<std::mutex> lock(cache.cacheMutex);
    cache.cachedVersion = result;
    cache.cacheChecked = true;
}

std::optional<ReleaseVersion> UpdateCheckService::fetchAnnouncedVersion(juce::WebInputStream& stream)
{
    if (threadShouldExit() || ! stream.connect(nullptr) || stream.getStatusCode() != 200)
        return std::nullopt;

    std::string body;
    std::array<char, readStepBytes> buffer;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    while (! threadShouldExit())
    {
        if (stream.isExhausted() || stream.isError() || body.size() > bodySizeLimit
            || juce::Time::getMillisecondCounterHiRes() - start >= bodyTimeLimitMs)
            break;

        const auto bytesRead = stream.read(buffer.data(), readStepBytes);
        if (bytesRead <= 0)
            break;
        body.append(buffer.data(), static_cast<std::size_t>(bytesRead));
    }

    // A body cut short by a limit, an error or an exit request is never parsed.
    if (threadShouldExit() || ! stream.isExhausted() || stream.isError())
        return std::nullopt;

    return parseHlvDownloadVersion(body);
}
} // namespace hlv
