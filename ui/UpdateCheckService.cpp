#include "ui/UpdateCheckService.h"

#include "ui/BuildSettings.h"
#include "ui/DownloadPageParser.h"
#include "ui/UpdateCheckThread.h"

#include "engine/binaural/ContainedProcess.h"

#include <array>
#include <string>
#include <unistd.h>

namespace hlv
{
namespace
{
    // Far above what a fetch of a small page costs, even with TLS.
    constexpr uint32_t helperCpuSeconds = 10;
} // namespace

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

std::string UpdateCheckService::helperPath()
{
    return ContainedProcess::besideThisModule(updatecheck::helperFileName);
}

std::optional<ReleaseVersion> UpdateCheckService::fetchAnnouncedVersion(const juce::URL& page,
                                                                        std::chrono::milliseconds timeLimit,
                                                                        const std::vector<std::string>& environment,
                                                                        const std::function<bool()>& shouldStop)
{
    if (shouldStop())
        return std::nullopt;

    ContainedProcess::Limits limits;
    limits.timeout = timeLimit;
    limits.cpuSeconds = helperCpuSeconds;
    // The helper ends by itself when this process does, wherever its fetch is.
    limits.inputIsLifeline = true;
    // The helper keeps to the same limit by itself, whoever holds its input.
    ContainedProcess helper(helperPath(), { page.toString(true).toStdString(), std::to_string(timeLimit.count()) },
                            limits, shouldStop, environment);
    if (! helper.started())
        return std::nullopt;

    // The tag line, then the page: anything longer is refused unread.
    const std::string tag = std::string(updatecheck::pageTag) + " ";
    const std::size_t outputLimit = tag.size() + 8 + bodySizeLimit;
    std::string output;
    std::array<char, 16384> buffer;
    for (;;)
    {
        const long got = helper.readAvailable(buffer.data(), buffer.size());
        if (got < 0)
            return std::nullopt; // the deadline, a stop or an error: the helper is killed on leaving
        if (got == 0)
            break;
        output.append(buffer.data(), static_cast<std::size_t>(got));
        if (output.size() > outputLimit)
            return std::nullopt;
    }
    if (shouldStop())
        return std::nullopt;

    // A page cut short (the helper killed or crashed mid-write) is never parsed.
    const auto lineEnd = output.find('\n');
    if (output.compare(0, tag.size(), tag) != 0 || lineEnd == std::string::npos || lineEnd == tag.size()
        || lineEnd - tag.size() > 7)
        return std::nullopt;
    std::size_t size = 0;
    for (auto at = tag.size(); at < lineEnd; ++at)
    {
        if (output[at] < '0' || output[at] > '9')
            return std::nullopt;
        size = size * 10 + static_cast<std::size_t>(output[at] - '0');
    }
    if (size > bodySizeLimit || output.size() - lineEnd - 1 != size)
        return std::nullopt;
    return parseHlvDownloadVersion(output.substr(lineEnd + 1));
}
} // namespace hlv
