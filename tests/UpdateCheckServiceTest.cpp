#include "LoopbackHttpServer.h"
#include "ui/UpdateCheckService.h"

#include <gtest/gtest.h>

#include <atomic>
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

class UpdateCheckServiceThreads : public ::testing::Test
{
protected:
    // Each test checks into its own cache; the plug-in uses the process-wide one.
    UpdateCheckService::Cache cache;

    void checkToCompletion(const LoopbackHttpServer& server)
    {
        UpdateCheckService service(downloadPageOf(server), cache);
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
    std::string location;
    LoopbackHttpServer server([&](auto& connection) {
        if (connection.requestLine().rfind("GET /download/ ", 0) == 0)
            connection.send(LoopbackHttpServer::response(GetParam().status, GetParam().reason, goodPage(),
                                                         "Location: " + location + "\r\n"));
        else
            connection.send(LoopbackHttpServer::response(200, "OK", goodPage()));
    });
    location = server.url("/download/current/");

    checkToCompletion(server);

    EXPECT_FALSE(cache.version().has_value());
    EXPECT_EQ(server.requestsSeen(), 1) << "a redirect was followed";
}

INSTANTIATE_TEST_SUITE_P(Statuses, UpdateCheckServiceStatusThreads,
                         ::testing::Values(RefusedStatus { 302, "Found" }, RefusedStatus { 404, "Not Found" }),
                         [](const auto& info) { return std::to_string(info.param.status); });

// A page that is not complete within 8 s is not parsed, even though the
// bytes that would follow make it a good page.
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

TEST_F(UpdateCheckServiceThreads, DestroyingCancelsAPendingRequestAndLeavesTheCacheUnchecked)
{
    std::atomic<bool> answer { false };
    LoopbackHttpServer server([&](auto& connection) {
        if (answer)
            connection.send(LoopbackHttpServer::response(200, "OK", goodPage()));
        else
            connection.waitForPeerToClose();
    });

    auto service = std::make_unique<UpdateCheckService>(downloadPageOf(server), cache);
    ASSERT_TRUE(eventually([&] { return server.requestsSeen() == 1; }));

    const auto start = Clock::now();
    service.reset();
    const auto destroyMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    // Well under the 4 s time-outs of the request itself: the cancel ended it.
    EXPECT_LT(destroyMs, 2000.0);
    EXPECT_FALSE(cache.isChecked());

    // The next editor's service checks again.
    answer = true;
    checkToCompletion(server);
    ASSERT_TRUE(cache.version().has_value());
    EXPECT_EQ(*cache.version(), (ReleaseVersion { 1, 3, 0 }));
}

TEST_F(UpdateCheckServiceThreads, AfterACompletedCheckANewServiceStartsNoThread)
{
    LoopbackHttpServer server([](auto& connection) {
        connection.send(LoopbackHttpServer::response(404, "Not Found", {}));
    });
    checkToCompletion(server);
    ASSERT_TRUE(cache.isChecked());

    {
        UpdateCheckService later(downloadPageOf(server), cache);
        EXPECT_FALSE(later.isCheckRunning());
    }

    EXPECT_EQ(server.requestsSeen(), 1);
    EXPECT_TRUE(cache.isChecked());
    EXPECT_FALSE(cache.version().has_value());
}
} // namespace
