#include "ui/UpdateCheckService.h"

#include "ui/BuildSettings.h"
#include "ui/DownloadPageParser.h"
#include "ui/UpdateCheckThread.h"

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

UpdateCheckService::UpdateCheckService(juce::URL page, Cache& resultCache, std::chrono::milliseconds timeLimit)
    : ticket(UpdateCheckThread::instance().request(page, resultCache, timeLimit))
{
}

UpdateCheckService::~UpdateCheckService()
{
    UpdateCheckThread::instance().withdraw(ticket);
}

bool UpdateCheckService::isCheckRunning() const
{
    return UpdateCheckThread::instance().isChecking(ticket);
}

std::optional<ReleaseVersion> UpdateCheckService::fetchAnnouncedVersion(juce::WebInputStream& stream,
                                                                        std::mutex& notWhileCancelling,
                                                                        const std::function<bool()>& shouldStop)
{
    auto finished = [&stream, &notWhileCancelling] {
        const std::lock_guard<std::mutex> lock(notWhileCancelling);
        return stream.isExhausted() || stream.isError();
    };
    auto completeWithoutError = [&stream, &notWhileCancelling] {
        const std::lock_guard<std::mutex> lock(notWhileCancelling);
        return stream.isExhausted() && ! stream.isError();
    };
    auto status = [&stream, &notWhileCancelling] {
        const std::lock_guard<std::mutex> lock(notWhileCancelling);
        return stream.getStatusCode();
    };

    if (shouldStop() || ! stream.connect(nullptr) || status() != 200)
        return std::nullopt;

    std::string body;
    std::array<char, readStepBytes> buffer;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    while (! shouldStop())
    {
        if (finished() || body.size() > bodySizeLimit || juce::Time::getMillisecondCounterHiRes() - start >= bodyTimeLimitMs)
            break;

        const auto bytesRead = stream.read(buffer.data(), readStepBytes);
        if (bytesRead <= 0)
            break;
        body.append(buffer.data(), static_cast<std::size_t>(bytesRead));
    }

    // A body cut short by a limit, an error or a stop is never parsed.
    if (shouldStop() || ! completeWithoutError())
        return std::nullopt;

    return parseHlvDownloadVersion(body);
}
} // namespace hlv
