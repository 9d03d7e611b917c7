#include "LoopbackHttpServer.h"
#include "engine/binaural/ContainedProcess.h"
#include "tests/support/HangBound.h"
#include "ui/UpdateCheckLimits.h"
#include "ui/UpdateCheckService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using hlv::ContainedProcess;
using hlv::test::LoopbackHttpServer;
using Clock = std::chrono::steady_clock;

// The shipped helper, run alone with its input held open as a host that
// forked without exec would hold it: only the helper's own limit can end it
// while the server accepts and never answers (curl alone would wait on).
// Without a limit of the plug-in's it keeps the shared one; with one (tests
// give a longer one) it keeps that.
TEST(UpdateCheckHelper, EndsByItselfAtTheOverallLimitWhileItsInputStaysOpen)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> limitArgument;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        { "the shared limit", {}, hlv::updatecheck::overallTimeLimit },
        { "the plug-in's longer limit", { "20000" }, std::chrono::milliseconds(20000) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer server([](auto& connection) { connection.waitForPeerToClose(); });

        ContainedProcess::Limits limits;
        limits.inputIsLifeline = true; // the start byte, then the input stays open
        // Only a helper that never ends reaches this.
        limits.timeout = std::chrono::milliseconds(hlv::test::hangBoundMilliseconds);

        std::vector<std::string> arguments { server.url("/download/") };
        arguments.insert(arguments.end(), c.limitArgument.begin(), c.limitArgument.end());
        const auto started = Clock::now();
        ContainedProcess helper(hlv::UpdateCheckService::helperPath(), arguments, limits);
        ASSERT_TRUE(helper.started()) << helper.startProblem();
        const bool nothingWritten = helper.outputEnded();
        const auto ending = helper.finish();
        const auto took = Clock::now() - started;
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

        EXPECT_EQ(server.requestsSeen(), 1) << "the helper never reached the server";
        ASSERT_EQ(ending, ContainedProcess::Ending::exited) << "the helper did not end by itself (" << tookMs << " ms)";
        EXPECT_NE(helper.exitCode(), 0);
        EXPECT_TRUE(nothingWritten) << "a helper out of time wrote output";
        // Measured from before the start: the helper cannot have lived longer.
        EXPECT_GE(took, c.limit) << "ended before its limit, after " << tookMs << " ms";
        // Generous: a hang fails this, never a slow machine.
        EXPECT_LT(took, c.limit + std::chrono::seconds(30)) << tookMs << " ms";
        std::cout << "the helper (" << c.what << ") ended by itself after " << tookMs << " ms\n";
    }
}

// Before its start byte too: a host that forks between starting the helper and
// sending that byte leaves it waiting on an input that never ends.
TEST(UpdateCheckHelper, EndsByItselfAtTheOverallLimitWhenItsStartNeverComes)
{
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    auto program = hlv::UpdateCheckService::helperPath();
    std::string url = "http://127.0.0.1:9/download/"; // never reached
    char* arguments[] = { program.data(), url.data(), nullptr };
    char* environment[] = { nullptr };

    const auto started = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0)
        ::close(input[1]);
    ASSERT_EQ(spawned, 0) << program;

    const auto bound = started + std::chrono::milliseconds(hlv::test::hangBoundMilliseconds);
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto took = Clock::now() - started;
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (done == 0)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(input[1]);

    ASSERT_EQ(done, pid) << "the helper did not end by itself (" << tookMs << " ms)";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_GE(took, hlv::updatecheck::overallTimeLimit) << "ended before the overall limit";
    EXPECT_LT(took, hlv::updatecheck::overallTimeLimit + std::chrono::seconds(30)) << tookMs << " ms";
    std::cout << "the helper waiting for its start ended by itself after " << tookMs << " ms\n";
}
} // namespace
