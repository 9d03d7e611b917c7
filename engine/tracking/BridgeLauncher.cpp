/*
 * Starts a program through a double fork and reports through a handle whether its exec worked. The
 * first child, the launcher, opens a session, forks again and reads a pipe while the second child
 * execs the program. A successful exec closes the pipe's write end without a byte, a failed one
 * sends errno first. The launcher turns that into its own exit code, which ForkedLaunch collects
 * with waitpid.
 */
#include "engine/tracking/BridgeLauncher.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hlv::tracking
{
namespace
{
    class ForkedLaunch final : public LaunchedProcess
    {
    public:
        ForkedLaunch(pid_t launcher, int waitMilliseconds) : pid(launcher), reapWaitMilliseconds(waitMilliseconds) {}

        ~ForkedLaunch() override
        {
            // The launcher ends right after the exec; never leave a zombie,
            // and never hang the host on a launcher that is stuck.
            if (exitCode.has_value() || waitForExit(reapWaitMilliseconds))
                return;
            // SIGKILL cannot be ignored, so this second wait normally just collects the child; it
            // is bounded all the same.
            kill(pid, SIGKILL);
            waitForExit(launchWaitMilliseconds);
        }

        std::optional<int> pollExitCode() override
        {
            // A child can be reaped only once, so its code is kept and later calls never reach
            // waitpid with a used pid.
            if (exitCode.has_value())
                return exitCode;
            int status = 0;
            const pid_t result = waitpid(pid, &status, WNOHANG);
            if (result == 0 || (result < 0 && errno == EINTR))
                return std::nullopt;
            // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives
            // 137.
            if (result < 0)
                exitCode = 0; // reaped elsewhere (SIGCHLD ignored by the host): it did start
            else if (WIFEXITED(status))
                exitCode = WEXITSTATUS(status);
            else
                exitCode = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            return exitCode;
        }

    private:
        bool waitForExit(int milliseconds)
        {
            // Polls before looking at the time, so a wait of 0 still checks once.
            for (int waited = 0;; waited += launchPollMilliseconds)
            {
                if (pollExitCode().has_value())
                    return true;
                if (waited >= milliseconds)
                    return false;
                usleep((useconds_t) launchPollMilliseconds * 1000);
            }
        }

        pid_t pid;
        int reapWaitMilliseconds;
        std::optional<int> exitCode;
    };

    // Between fork and exec only async-signal-safe calls: the host has other
    // threads whose locks may be held in the copy.
    [[noreturn]] void runDetached(char* const* argv, int devNull, int statusRead, int statusWrite)
    {
        // The second child inherits the new session without leading it, so it cannot pick up a
        // controlling terminal by opening one.
        setsid();
        const pid_t bridge = fork();
        if (bridge < 0)
            _exit(1);
        // The launcher has to drop its own copy of the write end, or its read would never reach
        // end of file.
        if (bridge > 0)
        {
            // Wait for the exec: end of file means it ran, an errno means it did not.
            close(statusWrite);
            int error = 0;
            ssize_t got;
            do
                got = read(statusRead, &error, sizeof(error));
            while (got < 0 && errno == EINTR);
            _exit(got == (ssize_t) sizeof(error) ? 1 : 0);
        }

        close(statusRead);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        // Marks the descriptors instead of closing them, because statusWrite must stay usable
        // until the exec. The three standard streams are spared, as dup2 clears the flag on its
        // copies. The loop stands in where the kernel refuses the call.
        if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < 4096; ++fd)
                fcntl(fd, F_SETFD, FD_CLOEXEC);

        // Ignored signals and the signal mask survive an exec, so both are reset. Handlers go
        // first: a signal pending since the fork then meets the default action once the mask
        // opens.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            sigaction(signal, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);

        execve(argv[0], argv, environ);
        const int error = errno;
        [[maybe_unused]] const ssize_t written = write(statusWrite, &error, sizeof(error));
        _exit(127);
    }
} // namespace

std::unique_ptr<LaunchedProcess> startDetachedProcess(const std::vector<std::string>& arguments)
{
    if (arguments.empty() || arguments.front().empty() || arguments.front().front() != '/')
        return nullptr;

    // Built before the fork, since allocating is not allowed after it. The pointers borrow the
    // strings in arguments, which outlive this call.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        return nullptr;
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0)
    {
        close(devNull);
        return nullptr;
    }

    // No signal handler of the host may run in the copy before exec.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t launcher = fork();
    if (launcher == 0)
        runDetached(argv.data(), devNull, status[0], status[1]);
    // Only the parent gets its mask back here; the launcher never returns from runDetached().
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    close(devNull);
    close(status[0]);
    close(status[1]);
    if (launcher < 0)
        return nullptr;
    return adoptLauncherChild(launcher);
}

std::unique_ptr<LaunchedProcess> adoptLauncherChild(pid_t child, int waitMilliseconds)
{
    return std::make_unique<ForkedLaunch>(child, waitMilliseconds);
}
} // namespace hlv::tracking
