/*
 * Starts a helper program behind a closed gate, limits it from outside, then reads its output and
 * collects its exit status under one shared deadline. The constructor spawns the child, sets its
 * limits and only then opens the gate on its standard input. Reads and the wait for the end both
 * go through nextWaitMilliseconds(), which records a timeout or a stop in flags that stay set, so
 * later waits give up as well. The child is reaped once, and after that its process number is no
 * longer used.
 */
#include "engine/binaural/ContainedProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hlv
{
namespace
{
    // Owns both descriptors and closes what is left on scope exit. A value of -1 means closed or
    // handed over, which is how the constructor passes an end on to the object.
    struct Pipe
    {
        int readEnd = -1;
        int writeEnd = -1;
        ~Pipe()
        {
            closeRead();
            closeWrite();
        }
        bool open()
        {
            int fds[2];
            // Close-on-exec keeps other programs the host starts meanwhile from inheriting an end;
            // an inherited write end would hold back the end of file the reader waits for.
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return false;
            readEnd = fds[0];
            writeEnd = fds[1];
            return true;
        }
        void closeRead()
        {
            if (readEnd >= 0)
                ::close(readEnd);
            readEnd = -1;
        }
        void closeWrite()
        {
            if (writeEnd >= 0)
                ::close(writeEnd);
            writeEnd = -1;
        }
    };

    std::string describeErrno(const char* what, int error)
    {
        return std::string(what) + ": " + std::strerror(error);
    }

    // A process that no longer exists counts as limited, since there is nothing left to restrain.
    // For CPU time the caller passes a hard limit one second above the soft one: with 5 seconds,
    // SIGXCPU comes at 5 and SIGKILL at 6.
    bool limit(pid_t pid, __rlimit_resource resource, rlim_t soft, rlim_t hard)
    {
        const rlimit value { soft, hard };
        return ::prlimit(pid, resource, &value, nullptr) == 0 || errno == ESRCH;
    }

    // One byte into a pipe whose reader may be gone already, without a
    // SIGPIPE reaching the host.
    void writeByteQuietly(int descriptor)
    {
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        const char start = 1;
        ssize_t written;
        do
            written = ::write(descriptor, &start, 1);
        while (written < 0 && errno == EINTR);
        // The failed write left a SIGPIPE pending on this thread, which would be delivered once
        // the old mask returns. The zero timeout takes it without waiting. If the caller had
        // already blocked SIGPIPE, nothing is taken.
        if (written < 0 && errno == EPIPE && ! sigismember(&previous, SIGPIPE))
        {
            const timespec none {};
            sigtimedwait(&pipeSignal, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
} // namespace

// Looks up the module holding this very function, so code in a plug-in finds the plug-in's folder
// and not the host's. A module at /opt/a/b.so and the name "helper" give /opt/a/helper. With no
// module path at all the bare name comes back.
std::string ContainedProcess::besideThisModule(const std::string& fileName)
{
    std::string module;
    Dl_info info {};
    if (::dladdr(reinterpret_cast<void*>(&ContainedProcess::besideThisModule), &info) != 0
        && info.dli_fname != nullptr && info.dli_fname[0] == '/')
        module = info.dli_fname;
    else
    {
        // The main program can be reported by the name it was started with.
        char path[PATH_MAX];
        // readlink adds no terminating null, so the string is built from the returned length.
        const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (length > 0)
            module.assign(path, static_cast<size_t>(length));
    }
    if (module.empty())
        return fileName;
    const auto slash = module.rfind('/');
    return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) + "/" + fileName;
}

// The deadline starts here and so includes the time spent spawning. On each failure path pid stays
// or becomes -1 and problem holds the reason, which is what started() and startProblem() report.
ContainedProcess::ContainedProcess(const std::string& program, const std::vector<std::string>& arguments,
                                   const Limits& limits, std::function<bool()> stopCheck,
                                   const std::vector<std::string>& environmentEntries)
    : stopRequested(std::move(stopCheck)), deadline(std::chrono::steady_clock::now() + limits.timeout)
{
    Pipe gate, out;
    if (! gate.open() || ! out.open())
    {
        problem = describeErrno("pipe", errno);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // dup2 clears close-on-exec on the copies; every other descriptor of the
    // host is closed, whatever its flags.
    posix_spawn_file_actions_adddup2(&actions, gate.readEnd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so this must follow the dup2 calls, whose
    // source descriptors it closes.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The host's blocked and ignored signals must not carry over (a blocked
    // SIGXCPU would void the CPU limit).
    sigset_t none, everything;
    sigemptyset(&none);
    sigfillset(&everything);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set
    // to reset.
    sigdelset(&everything, SIGKILL);
    sigdelset(&everything, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &everything);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment;
    for (const auto& entry : environmentEntries)
        environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);

    pid_t child = -1;
    // posix_spawn returns the error number directly, so the message below uses that value and not
    // errno.
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
    {
        problem = describeErrno(program.c_str(), spawned);
        return;
    }
    pid = child;
    // The child has its own copies now. Keeping our write end of the output open would mean never
    // seeing its end.
    gate.closeRead();
    out.closeWrite();

    // Limits are set from here, before the gate opens: the program does no
    // work until its standard input ends.
    const bool limited = (limits.addressSpaceBytes == 0
                          || limit(pid, RLIMIT_AS, limits.addressSpaceBytes, limits.addressSpaceBytes))
                         && (limits.cpuSeconds == 0 || limit(pid, RLIMIT_CPU, limits.cpuSeconds, limits.cpuSeconds + 1))
                         && limit(pid, RLIMIT_CORE, 0, 0);
    if (! limited)
    {
        // The message is built before kill(), whose system calls may overwrite errno.
        problem = describeErrno("prlimit", errno);
        kill();
        pid = -1;
        return;
    }
    output = out.readEnd;
    out.readEnd = -1;
    // In lifeline mode the byte is the start sign and the write end stays open; otherwise closing
    // it ends the child's input, which is the start sign itself.
    if (limits.inputIsLifeline)
    {
        writeByteQuietly(gate.writeEnd);
        lifeline = gate.writeEnd;
        gate.writeEnd = -1;
    }
    gate.closeWrite();
}

ContainedProcess::~ContainedProcess()
{
    closeOutput();
    if (pid > 0 && ! reaped)
        kill();
    closeLifeline();
}

// Less than a full millisecond left counts as 0. The upper clamp, about 12 days, keeps the value
// within poll's int.
int ContainedProcess::millisecondsLeft() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// How long the next wait may last; 0 once the deadline has passed or a stop
// was requested (both recorded).
int ContainedProcess::nextWaitMilliseconds()
{
    if (stopRequested && stopRequested())
    {
        stopped = true;
        return 0;
    }
    const int left = millisecondsLeft();
    if (left == 0)
        timedOut = true;
    // With a stop check, waits are cut to 20 ms so that it is asked again soon: 500 ms left gives
    // 20, 7 ms left gives 7.
    return stopRequested ? std::min(left, 20) : left;
}

ContainedProcess::ReadResult ContainedProcess::readSome(void* destination, size_t size, size_t& got)
{
    got = 0;
    if (output < 0)
        return ReadResult::failed;
    for (;;)
    {
        pollfd ready { output, POLLIN, 0 };
        const int wait = nextWaitMilliseconds();
        if (stopped || timedOut)
            return ReadResult::failed;
        const int waited = ::poll(&ready, 1, wait);
        if (waited < 0 && errno == EINTR)
            continue;
        if (waited < 0)
            return ReadResult::failed;
        // An expired wait is not yet a failure; the next pass decides whether it was a 20 ms slice
        // or the deadline.
        if (waited == 0)
            continue;
        const ssize_t n = ::read(output, destination, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return ReadResult::failed;
        if (n == 0)
        {
            sawEnd = true;
            return ReadResult::end;
        }
        got = static_cast<size_t>(n);
        return ReadResult::data;
    }
}

// A pipe may deliver less than asked, so 100 bytes can arrive as 60 and then 40. On false the
// destination may be partly filled.
bool ContainedProcess::readOutput(void* destination, size_t size)
{
    auto* bytes = static_cast<char*>(destination);
    while (size > 0)
    {
        size_t got = 0;
        if (readSome(bytes, size, got) != ReadResult::data)
            return false;
        bytes += got;
        size -= got;
    }
    return true;
}

long ContainedProcess::readAvailable(void* destination, size_t size)
{
    size_t got = 0;
    switch (readSome(destination, size, got))
    {
        case ReadResult::data: return static_cast<long>(got);
        case ReadResult::end: return 0;
        case ReadResult::failed: break;
    }
    return -1;
}

// Consumes a byte if one arrives, so the output cannot be read on correctly after a false.
bool ContainedProcess::outputEnded()
{
    char byte;
    size_t got = 0;
    return readSome(&byte, 1, got) == ReadResult::end;
}

void ContainedProcess::closeOutput()
{
    if (output >= 0)
        ::close(output);
    output = -1;
}

void ContainedProcess::closeLifeline()
{
    if (lifeline >= 0)
        ::close(lifeline);
    lifeline = -1;
}

void ContainedProcess::reap(bool block)
{
    if (pid <= 0 || reaped)
        return;
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    while (done < 0 && errno == EINTR);

    // Zero comes only from the non-blocking call and means the child is still running.
    if (done == 0)
        return;
    reaped = true;
    if (done < 0)
        ending = Ending::unknown;
    else if (WIFEXITED(status))
    {
        ending = Ending::exited;
        code = WEXITSTATUS(status);
    }
    else if (WIFSIGNALED(status))
    {
        ending = Ending::signalled;
        signal = WTERMSIG(status);
    }
}

// Output is closed first, so a child still writing gets an error instead of blocking on a full
// pipe. Polling, not a blocking wait, lets the deadline and the stop check take effect. Pauses
// double from 100 microseconds to 3200 and then stay at 5000.
ContainedProcess::Ending ContainedProcess::finish()
{
    closeOutput();
    if (pid <= 0)
        return Ending::unknown;
    auto pause = std::chrono::microseconds(100);
    for (;;)
    {
        reap(false);
        if (reaped)
            return ending;
        // Called for the flags it records; the wait it suggests is not used.
        nextWaitMilliseconds();
        if (stopped || timedOut)
        {
            kill();
            return ending;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

void ContainedProcess::kill()
{
    closeOutput();
    closeLifeline();
    if (pid <= 0 || reaped)
        return;
    // Not yet reaped, so the number still names our child.
    ::kill(pid, SIGKILL);
    // Blocking is acceptable because SIGKILL cannot be caught or ignored.
    reap(true);
    // Replaces the signalled ending that our own SIGKILL produced. After a stop request the ending
    // stays as reaped.
    if (timedOut)
        ending = Ending::timedOut;
}
} // namespace hlv
