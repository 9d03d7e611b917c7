/*
 * Loads a SOFA file through a separate helper process, so a crash or hang in the parser is
 * reported as a failed load. The helper is started with the path and the target rate, and its
 * answer is read from the process output. An answer is refused when it is malformed or when the
 * helper crashed or exited with an error. Time limits grow with the file size, and the wait can be
 * cut short by the caller or by the job it runs on.
 */
#include "engine/binaural/SofaHelperLoader.h"
#include "engine/threads/JobThread.h"

#include "engine/binaural/SofaLoader.h"
#include "engine/binaural/SofaResultStream.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    #define HLV_SANITIZED_BUILD 1
#elif defined(__has_feature)
    #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
        #define HLV_SANITIZED_BUILD 1
    #endif
#endif

namespace hlv
{
namespace
{
    HrtfLoadResult failure(std::string message)
    {
        HrtfLoadResult result;
        result.code = SofaHelperLoader::codeHelperFailure;
        result.message = std::move(message);
        return result;
    }

    HrtfLoadResult unsafe(const std::string& why)
    {
        return failure("the file could not be parsed safely: " + why);
    }

    class ProcessSource : public sofaresult::Source
    {
    public:
        explicit ProcessSource(ContainedProcess& p) : process(p) {}
        bool read(void* destination, size_t size) override { return process.readOutput(destination, size); }
        bool atEnd() override { return process.outputEnded(); }

    private:
        ContainedProcess& process;
    };

    std::string rateArgument(double rate)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%a", rate); // exact: the helper must resample to the same rate
        return text;
    }
} // namespace

SofaHelperLoader::SofaHelperLoader(std::string helper, ContainedProcess::Limits processLimits)
    : helperPath(std::move(helper)), limits(processLimits)
{
}

std::string SofaHelperLoader::defaultHelperPath()
{
    return ContainedProcess::besideThisModule(helperFileName);
}

ContainedProcess::Limits SofaHelperLoader::defaultLimits()
{
    ContainedProcess::Limits limits;
    // A good file on a loaded machine or a disk that has to spin up takes
    // seconds of wall-clock time for a fraction of a second of CPU.
    limits.timeout = std::chrono::seconds(30);
    limits.cpuSeconds = 6;
#if ! defined(HLV_SANITIZED_BUILD)
    // Left out under sanitizers, whose shadow memory can reserve far more address space than 4
    // GiB.
    limits.addressSpaceBytes = uint64_t { 4 } << 30;
#endif
    return limits;
}

ContainedProcess::Limits SofaHelperLoader::limitsFor(const std::string& path) const
{
    // Only looked at, never opened: the helper does the reading.
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || ! S_ISREG(info.st_mode) || info.st_size <= 0)
        return limits;
    const auto sizeLimit = static_cast<uint64_t>(SofaLoader::maximumFileSize);
    // Only whole mebibytes count: 2.5 MiB adds two steps, and less than 1 MiB adds none. The cap
    // keeps a huge file from raising the limits without bound.
    const uint64_t mebibytes = std::min(static_cast<uint64_t>(info.st_size), sizeLimit) >> 20;
    auto scaled = limits;
    scaled.timeout += extraWallTimePerMebibyte * static_cast<int64_t>(mebibytes);
    // A CPU limit of zero stays zero instead of becoming a limit made up of the extra time alone.
    if (scaled.cpuSeconds != 0)
        scaled.cpuSeconds += static_cast<uint32_t>(extraCpuTimePerMebibyte.count() * static_cast<int64_t>(mebibytes));
    return scaled;
}

HrtfLoadResult SofaHelperLoader::load(const juce::File& file, double targetSampleRate) const
{
    // An empty function means there is no staleness test; the job and thread checks still apply.
    return load(file, targetSampleRate, {});
}

HrtfLoadResult SofaHelperLoader::load(const juce::File& file, double targetSampleRate,
                                      const std::function<bool()>& isStale) const
{
    const std::string path = file.getFullPathName().toStdString();
    const auto processLimits = limitsFor(path);
    // A loader job told to exit (a new preparation, the plug-in closing) or
    // made stale by a newer choice gives up on the helper at once instead
    // of waiting for it.
    const auto stopRequested = [&isStale] {
        if (isStale && isStale())
            return true;
        if (JobThread::currentJobShouldExit())
            return true;
        // Inside a JUCE pool job its own exit flag decides; the thread's flag is consulted only
        // outside one.
        if (auto* job = juce::ThreadPoolJob::getCurrentThreadPoolJob())
            return job->shouldExit();
        return juce::Thread::currentThreadShouldExit();
    };
    ContainedProcess process(helperPath, { path, rateArgument(targetSampleRate) }, processLimits, stopRequested);
    if (! process.started())
        return failure("the SOFA parser helper could not be started: " + process.startProblem());

    ProcessSource source(process);
    auto outcome = sofaresult::read(source, targetSampleRate, path);

    const auto timeoutText = [&processLimits] {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%g", static_cast<double>(processLimits.timeout.count()) / 1000.0);
        return std::string("the parser did not finish within ") + seconds + " s";
    };
    // Tested first, because a read cut short by a stop would otherwise be reported as a refused
    // answer.
    if (process.wasStopped())
    {
        process.kill();
        return failure("loading the SOFA file was stopped");
    }
    // A bad answer whose output has ended falls through to finish instead, so a crash or exit
    // status is reported in preference to the broken answer that came with it.
    if (! outcome.wellFormed && ! process.outputReachedEnd())
    {
        // Refused while the helper may still be writing (or hanging): stop it.
        process.kill();
        return unsafe(process.deadlinePassed() ? timeoutText() : "its answer was refused (" + outcome.problem + ")");
    }

    const auto ending = process.finish();
    // A stop or the deadline can also arrive after the read, so both are tested again before the
    // ending is judged.
    if (process.wasStopped())
        return failure("loading the SOFA file was stopped");
    if (process.deadlinePassed())
        return unsafe(timeoutText());
    if (ending == ContainedProcess::Ending::signalled)
        return unsafe("the parser crashed (signal " + std::to_string(process.endingSignal()) + ")");
    // Even a well-formed answer is discarded when the helper exits with an error.
    if (ending == ContainedProcess::Ending::exited && process.exitCode() != 0)
        return unsafe("the parser failed (exit status " + std::to_string(process.exitCode()) + ")");
    if (! outcome.wellFormed)
        return unsafe("its answer was refused (" + outcome.problem + ")");
    // The move is explicit because a member of a local object is not moved from automatically on
    // return.
    return std::move(outcome.result);
}
} // namespace hlv
