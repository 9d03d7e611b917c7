#include "LoopbackHttpServer.h"
#include "ui/UpdateCheckService.h"
#include "ui/UpdateCheckThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

namespace
{
using hlv::ReleaseVersion;
using hlv::UpdateCheckService;
using hlv::test::LoopbackHttpServer;
using Clock = std::chrono::steady_clock;

std::string goodPage()
{
    std::ifstream in(std::string(HLV_TEST_DATA_DIR) + "/download-page/releases.html", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str(); // announces 1.3.0
}

// Generous: only a hang fails this, never a slow machine.
bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (! condition())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

juce::URL downloadPageOf(const LoopbackHttpServer& server)
{
    return juce::URL(server.url("/download/"));
}

// In place of the product's overall deadline, for every test about something
// else: a busy machine can take longer than that over a whole check.
constexpr std::chrono::milliseconds generousTimeLimit { 300000 };

class UpdateCheckServiceThreads : public ::testing::Test
{
protected:
    // Each test checks into its own cache; the plug-in uses the process-wide one.
    UpdateCheckService::Cache cache;

    void checkToCompletion(const LoopbackHttpServer& server)
    {
        UpdateCheckService service(downloadPageOf(server), cache, generousTimeLimit);
        ASSERT_TRUE(eventually([&] { return cache.isChecked(); }));
    }
};

TEST_F(UpdateCheckServiceThreads, GoodPageSetsTheCache)
{
    LoopbackHttpServer server([](auto& connection) {
        connection.send(LoopbackHttpServer::response(200, "OK", goodPage()));
    });

    checkToCompletion(server);

    ASSERT_TRUE(cache.version().has_value());
    EXPECT_EQ(*cache.version(), (ReleaseVersion { 1, 3, 0 }));
}

struct RefusedStatus
{
    int status;
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const RefusedStatus& s) { return out << s.status; }

class UpdateCheckServiceStatusThreads : public UpdateCheckServiceThreads,
                                        public ::testing::WithParamInterface<RefusedStatus>
{
};

// Both answers carry or point to a good page: only the status keeps it out.
TEST_P(UpdateCheckServiceStatusThreads, OtherStatusThan200ChecksWithEmptyCache)
{
    // Set once the server has its port; the request comes from another
    // process, which orders nothing between the two threads.
    std::mutex locationMutex;
    std::string location;
    LoopbackHttpServer server([&](auto& connection) {
        if (connection.requestLine().rfind("GET /download/ ", 0) == 0)
        {
            const std::lock_guard<std::mutex> lock(locationMutex);
            connection.send(LoopbackHttpServer::response(GetParam().status, GetParam().reason, goodPage(),
                                                         "Location: " + location + "\r\n"));
        }
        else
            connection.send(LoopbackHttpServer::response(200, "OK", goodPage()));
    });
    {
        const std::lock_guard<std::mutex> lock(locationMutex);
        location = server.url("/download/current/");
    }

    checkToCompletion(server);

    EXPECT_FALSE(cache.version().has_value());
    EXPECT_EQ(server.requestsSeen(), 1) << "a redirect was followed";
}

INSTANTIATE_TEST_SUITE_P(Statuses, UpdateCheckServiceStatusThreads,
                         ::testing::Values(RefusedStatus { 302, "Found" }, RefusedStatus { 404, "Not Found" }),
                         [](const auto& info) { return std::to_string(info.param.status); });

// A page that is not complete within 8 s is not parsed, even though the
// bytes that would follow make it a good page (which, with only the generous
// overall limit in place, would arrive).
struct SlowServer
{
    const char* name;
    int pauseMs;       // between chunks
    std::size_t chunk; // bytes per chunk after the first
};

std::ostream& operator<<(std::ostream& out, const SlowServer& s) { return out << s.name; }

class UpdateCheckServiceSlowThreads : public UpdateCheckServiceThreads,
                                      public ::testing::WithParamInterface<SlowServer>
{
};

TEST_P(UpdateCheckServiceSlowThreads, BodyNotCompleteWithin8sGivesEmptyCache)
{
    const auto slow = GetParam();
    // The good page, padded so that the whole body takes about 16 s to send.
    const auto page = goodPage() + "<!--" + std::string(64 * 1024, ' ') + "-->";
    LoopbackHttpServer server([&](auto& connection) {
        const auto reply = LoopbackHttpServer::response(200, "OK", page);
        const std::size_t first = reply.size() - page.size() + 1024;
        if (! connection.send(reply.substr(0, first)))
            return;
        for (auto at = first; at < reply.size(); at += slow.chunk)
            if (! connection.pause(slow.pauseMs) || ! connection.send(reply.substr(at, slow.chunk)))
                return;
    });

    checkToCompletion(server);

    EXPECT_FALSE(cache.version().has_value());
}

INSTANTIATE_TEST_SUITE_P(Servers, UpdateCheckServiceSlowThreads,
                         ::testing::Values(SlowServer { "StallsPast8s", 20000, 1 << 20 },
                                           SlowServer { "TricklesPast8s", 250, 1024 }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCheckServiceThreads, BodyOver1MiBGivesEmptyCacheAndIsNotReadToTheEnd)
{
    const auto page = goodPage() + "<!--" + std::string(32 << 20, ' ') + "-->";
    std::atomic<std::size_t> delivered { 0 };
    LoopbackHttpServer server([&](auto& connection) {
        connection.send(LoopbackHttpServer::response(200, "OK", page));
        delivered = connection.bytesSent();
    });

    checkToCompletion(server);
    ASSERT_TRUE(eventually([&] { return server.connectionsClosed() == 1; }));

    EXPECT_FALSE(cache.version().has_value());
    EXPECT_LT(delivered.load(), page.size() / 2) << "the reader went on past the size limit";
}

// A body that never ends, 320 bytes a second: fast enough for every
// time-out of a curl client. Reports the body bytes sent so far.
void sendBodyForever(LoopbackHttpServer::Connection& connection, std::atomic<std::size_t>* bodySent = nullptr)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
    if (! connection.send(head))
        return;
    while (connection.pause(50) && connection.send(std::string(16, ' ')))
        if (bodySent != nullptr)
            *bodySent = connection.bytesSent() - head.size();
}

// The process's threads of the check, found by name.
std::vector<std::string> checkThreadStatuses()
{
    std::vector<std::string> statuses;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "HLV version chk" && name != "HLV check watch")
            continue;
        std::ifstream status(task.path() / "status");
        std::ostringstream text;
        text << status.rdbuf();
        statuses.push_back(name + "\n" + text.str());
    }
    return statuses;
}

int threadsNamed(const std::string& name)
{
    int count = 0;
    for (const auto& status : checkThreadStatuses())
        count += status.rfind(name + "\n", 0) == 0 ? 1 : 0;
    return count;
}

// Closing the last window while the request hangs: the service goes at once,
// and the check's helper, killed, lets go of the connection. The next
// window's check then runs.
TEST_F(UpdateCheckServiceThreads, DestroyingReturnsWhileTheRequestIsStillBlockedAndLeavesTheCacheUnchecked)
{
    std::atomic<bool> answer { false };
    LoopbackHttpServer server([&](auto& connection) {
        if (answer)
            connection.send(LoopbackHttpServer::response(200, "OK", goodPage()));
        else
            connection.waitForPeerToClose();
    });

    auto service = std::make_unique<UpdateCheckService>(downloadPageOf(server), cache, generousTimeLimit);
    ASSERT_TRUE(eventually([&] { return server.requestsSeen() == 1; }));
    EXPECT_EQ(server.connectionsClosed(), 0);

    const auto start = Clock::now();
    service.reset();
    const auto destroyingMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Far above anything but a wait for the request.
    EXPECT_LT(destroyingMs, 2000) << "destroying the service waited for the request";
    EXPECT_TRUE(eventually([&] { return server.connectionsClosed() == 1; })) << "the check let go of the request";
    EXPECT_TRUE(eventually([] { return hlv::UpdateCheckThread::instance().isIdle(); }));
    EXPECT_FALSE(cache.isChecked());

    answer = true;
    UpdateCheckService next(downloadPageOf(server), cache, generousTimeLimit);
    EXPECT_EQ(threadsNamed("HLV version chk"), 1) << "one check thread in the process";
    ASSERT_TRUE(eventually([&] { return cache.isChecked(); }));
    ASSERT_TRUE(cache.version().has_value()) << "the interrupted check wrote the cache";
    EXPECT_EQ(*cache.version(), (ReleaseVersion { 1, 3, 0 }));
    EXPECT_EQ(server.requestsSeen(), 2);
    EXPECT_FALSE(next.isCheckRunning());
}

// Only the overall deadline, cancelling the stream from outside, ends a
// request that never completes.
TEST_F(UpdateCheckServiceThreads, TheOverallDeadlineEndsARequestThatNeverCompletes)
{
    std::atomic<std::size_t> bodySent { 0 };
    LoopbackHttpServer server([&](auto& connection) { sendBodyForever(connection, &bodySent); });

    UpdateCheckService service(downloadPageOf(server), cache, std::chrono::milliseconds(300));
    ASSERT_TRUE(eventually([&] { return cache.isChecked(); }));

    EXPECT_FALSE(cache.version().has_value()) << "a check ended by its deadline has failed";
    // On a busy machine the deadline can come before the helper connects.
    EXPECT_TRUE(eventually([&] { return server.connectionsClosed() >= server.requestsSeen(); }))
        << "the request is still open";
    EXPECT_LT(bodySent.load(), (std::size_t) 8192) << "ended at the deadline, long before the body's end";
}

// A signal meant for the host never lands on the check thread.
TEST_F(UpdateCheckServiceThreads, TheCheckThreadsBlockSignals)
{
    LoopbackHttpServer server([](auto& connection) { connection.waitForPeerToClose(); });
    auto service = std::make_unique<UpdateCheckService>(downloadPageOf(server), cache, generousTimeLimit);
    ASSERT_TRUE(eventually([&] { return server.requestsSeen() == 1; }));

    const auto statuses = checkThreadStatuses();
    ASSERT_EQ(statuses.size(), 1u);
    for (const auto& status : statuses)
    {
        const auto at = status.find("SigBlk:");
        ASSERT_NE(at, std::string::npos);
        const auto blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        for (int signal : { SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGWINCH })
            EXPECT_NE(blocked & (1ull << (signal - 1)), 0ull) << status.substr(0, status.find('\n')) << " signal " << signal;
    }
    service.reset();
    EXPECT_TRUE(eventually([&] { return server.connectionsClosed() == 1; }));
}

// The helper starts with an empty environment but for the host's proxy
// settings: a name that cannot be looked up is still reached through them.
TEST_F(UpdateCheckServiceThreads, TheHostsProxySettingReachesTheCheck)
{
    std::string requestLine;
    std::mutex requestMutex;
    LoopbackHttpServer proxy([&](auto& connection) {
        {
            const std::lock_guard<std::mutex> lock(requestMutex);
            requestLine = connection.requestLine();
        }
        connection.send(LoopbackHttpServer::response(200, "OK", goodPage()));
    });
    struct ScopedVariable
    {
        ScopedVariable(const char* variableName, const std::string& value) : name(variableName)
        {
            if (const char* old = std::getenv(name))
                previous = old;
            ::setenv(name, value.c_str(), 1);
        }
        ~ScopedVariable()
        {
            if (previous)
                ::setenv(name, previous->c_str(), 1);
            else
                ::unsetenv(name);
        }
        const char* name;
        std::optional<std::string> previous;
    };
    const ScopedVariable httpProxy("http_proxy", proxy.url("/"));
    const ScopedVariable noProxy("no_proxy", "");

    {
        UpdateCheckService service(juce::URL("http://update-check.invalid/download/"), cache, generousTimeLimit);
        ASSERT_TRUE(eventually([&] { return cache.isChecked(); }));
    }

    ASSERT_TRUE(cache.version().has_value()) << "the check did not go through the proxy";
    EXPECT_EQ(*cache.version(), (ReleaseVersion { 1, 3, 0 }));
    const std::lock_guard<std::mutex> lock(requestMutex);
    EXPECT_EQ(requestLine.rfind("GET http://update-check.invalid/download/ ", 0), 0u) << requestLine;
}

TEST_F(UpdateCheckServiceThreads, AfterACompletedCheckANewServiceStartsNoThread)
{
    LoopbackHttpServer server([](auto& connection) {
        connection.send(LoopbackHttpServer::response(404, "Not Found", {}));
    });
    checkToCompletion(server);
    ASSERT_TRUE(cache.isChecked());

    {
        UpdateCheckService later(downloadPageOf(server), cache, generousTimeLimit);
        EXPECT_FALSE(later.isCheckRunning());
    }

    EXPECT_EQ(server.requestsSeen(), 1);
    EXPECT_TRUE(cache.isChecked());
    EXPECT_FALSE(cache.version().has_value());
}
} // namespace
