// Fetches the download page for the plug-in's update check, so that no name
// lookup, TLS or HTTP code runs inside the host. Started by the plug-in as
//   hlv_update_check URL [LIMIT_MS]
// with a pipe as standard input: one byte starts the fetch, and the end of
// the input (the plug-in closed it, or its process ended) ends this program
// at once, wherever the fetch is. Whatever still holds the input, the program
// ends by itself once the check's overall limit (LIMIT_MS, the plug-in's, or
// the shared one) has passed since its start.
// On success, standard output receives the page as described in
// UpdateCheckLimits.h; on any failure, nothing.
#include "ui/UpdateCheckLimits.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

enum ExitCode
{
    fetched = 0,
    failed = 1,
    notStarted = 2,
    parentGone = 3,
    overallLimitPassed = 4,
};

struct Transfer
{
    std::string body;
    bool answerBegun = false;
    Clock::time_point answerBegan {};
};

size_t onHeader(char*, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (! transfer.answerBegun)
    {
        transfer.answerBegun = true;
        transfer.answerBegan = Clock::now();
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer.body.size() + bytes > hlv::updatecheck::bodySizeLimit)
        return 0; // ends the transfer with an error: never read to the end
    transfer.body.append(data, bytes);
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& transfer = *static_cast<const Transfer*>(user);
    return transfer.answerBegun
                   && Clock::now() - transfer.answerBegan >= std::chrono::milliseconds(hlv::updatecheck::bodyTimeLimitMs)
               ? 1
               : 0;
}

bool writeAll(const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Returns when standard input ends; then nothing of this program is wanted.
[[noreturn]] void endWithInput()
{
    char byte;
    for (;;)
    {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            ::_exit(parentGone);
    }
}

// A host that forks without exec keeps a copy of our input's write end, so
// its end alone cannot bound our life.
[[noreturn]] void endAtOverallLimit(Clock::time_point started, std::chrono::milliseconds limit)
{
    std::this_thread::sleep_until(started + limit);
    ::_exit(overallLimitPassed);
}

// The plug-in's own limit for the check, in milliseconds; the shared one when
// none is given. Zero when the text is not a number from 1 ms to an hour.
std::chrono::milliseconds overallLimitFrom(const char* text)
{
    if (text == nullptr)
        return hlv::updatecheck::overallTimeLimit;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 3600000)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(value);
}
} // namespace

int main(int argc, char** argv)
{
    const auto started = Clock::now();
    const auto overallLimit = overallLimitFrom(argc == 3 ? argv[2] : nullptr);
    if ((argc != 2 && argc != 3) || overallLimit.count() == 0)
        return notStarted;
    std::thread(endAtOverallLimit, started, overallLimit).detach();
    char start = 0;
    ssize_t got;
    do
        got = ::read(STDIN_FILENO, &start, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1)
        return notStarted;
    std::thread(endWithInput).detach();

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        ::_exit(failed);
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        ::_exit(failed);
    Transfer transfer;
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, hlv::updatecheck::connectionTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200)
        ::_exit(failed);

    const std::string head = std::string(hlv::updatecheck::pageTag) + " " + std::to_string(transfer.body.size()) + "\n";
    // No clean-up: a resolver thread of the library may still be waiting.
    ::_exit(writeAll(head.data(), head.size()) && writeAll(transfer.body.data(), transfer.body.size()) ? fetched : failed);
}
