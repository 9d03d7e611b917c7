#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hlv
{
// A helper program run for one piece of work whose failure must not reach the
// calling process: started from an argument vector without a shell, with an
// empty environment, no descriptors but its own pipes (standard input is a
// start gate, standard output our pipe, standard error /dev/null), limits on
// address space and CPU time, and a wall-clock deadline after which it is
// killed. Its standard input ends only after the limits are in place, so a
// program that must run under them reads it to the end before starting work.
class ContainedProcess
{
public:
    struct Limits
    {
        uint64_t addressSpaceBytes = 0; // 0: unlimited
        uint32_t cpuSeconds = 0;        // 0: unlimited
        std::chrono::milliseconds timeout { 10000 };
        // Standard input then gets one byte once the limits are in place and
        // stays open until the program is killed or this object goes (or our
        // process ends): the program takes its end as the sign to stop.
        bool inputIsLifeline = false;
    };

    enum class Ending
    {
        exited,    // exitCode holds the status
        signalled, // ended by a signal of its own (a crash or the CPU limit)
        timedOut,  // killed at the deadline
        unknown,   // reaped elsewhere (the host ignores or collects SIGCHLD)
    };

    // stopRequested, when given, is asked every few milliseconds while we
    // wait for the program; true gives up on it as at the deadline. The
    // environment ("NAME=value" entries) is empty unless given.
    ContainedProcess(const std::string& program, const std::vector<std::string>& arguments, const Limits& limits,
                     std::function<bool()> stopRequested = {}, const std::vector<std::string>& environment = {});
    ~ContainedProcess(); // kills a program still running and reaps it

    // fileName in the folder of the library or program holding this code:
    // helpers ship beside the plug-in's binary.
    static std::string besideThisModule(const std::string& fileName);

    ContainedProcess(const ContainedProcess&) = delete;
    ContainedProcess& operator=(const ContainedProcess&) = delete;

    bool started() const noexcept { return pid > 0; }
    const std::string& startProblem() const noexcept { return problem; }

    // Exactly size bytes of the program's output, or false at its end, on an
    // error or at the deadline.
    bool readOutput(void* destination, size_t size);
    // Up to size bytes of the program's output, as soon as there are any:
    // their count, 0 at the end of the output, -1 on an error, at the
    // deadline or on a stop.
    long readAvailable(void* destination, size_t size);
    // Waits for the end of the output: true when nothing more follows.
    bool outputEnded();
    bool deadlinePassed() const noexcept { return timedOut; }
    bool wasStopped() const noexcept { return stopped; }
    // True once the end of the output has been seen (the program closed it,
    // usually by ending).
    bool outputReachedEnd() const noexcept { return sawEnd; }

    // Waits for the program to end (killing it at the deadline) and says how.
    Ending finish();
    int exitCode() const noexcept { return code; }
    int endingSignal() const noexcept { return signal; }

    // Stops the program now (used when its output is refused).
    void kill();

private:
    enum class ReadResult
    {
        data,
        end,
        failed,
    };

    ReadResult readSome(void* destination, size_t size, size_t& got);
    int millisecondsLeft() const;
    int nextWaitMilliseconds();
    void closeOutput();
    void closeLifeline();
    void reap(bool block);

    pid_t pid = -1;
    int output = -1;
    int lifeline = -1;
    bool reaped = false;
    bool timedOut = false;
    bool sawEnd = false;
    bool stopped = false;
    std::function<bool()> stopRequested;
    Ending ending = Ending::unknown;
    int code = 0;
    int signal = 0;
    std::string problem;
    std::chrono::steady_clock::time_point deadline;
};
} // namespace hlv
