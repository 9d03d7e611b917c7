#pragma once

#include "engine/binaural/ContainedProcess.h"
#include "engine/binaural/IHrtfLoader.h"

#include <functional>
#include <string>

namespace hlv
{
// Loads a SOFA file chosen by the user in a separate helper process (the
// program hlv_sofa_parser, shipped next to the plug-in's binary), which runs
// SofaLoader on it and sends the result back. libmysofa can crash or hang on
// malformed files; here that costs the helper, not the host. The result is
// the one SofaLoader gives in process; a crash, a time-out or a malformed
// answer gives a failure, and so does a helper that cannot be started (the
// file is then never parsed in process).
class SofaHelperLoader : public IHrtfLoader
{
public:
    static constexpr const char* helperFileName = "hlv_sofa_parser";
    // Code of the failures the helper itself causes (crash, time-out, bad answer, not started).
    static constexpr int32_t codeHelperFailure = -1;

    explicit SofaHelperLoader(std::string helperPath = defaultHelperPath(),
                              ContainedProcess::Limits limits = defaultLimits());
    ~SofaHelperLoader() override = default;

    HrtfLoadResult load(const juce::File& file, double targetSampleRate) const override;
    // The same, also giving up on the helper at once when isStale says the
    // result is no longer wanted (a newer choice came meanwhile).
    HrtfLoadResult load(const juce::File& file, double targetSampleRate, const std::function<bool()>& isStale) const;

    const std::string& getHelperPath() const noexcept { return helperPath; }

    // The helper next to the binary that holds this code (the plug-in's
    // shared object, or the program it is linked into).
    static std::string defaultHelperPath();
    // Half a minute of wall-clock time, a few seconds of CPU time; address
    // space for the largest file the loader accepts (none in sanitizer
    // builds, whose shadow memory needs terabytes of it).
    static ContainedProcess::Limits defaultLimits();

    // Added per whole mebibyte of the file. Parsing and resampling take about
    // a third of a second of CPU per mebibyte, so only large sets need more
    // than the base CPU time. The wall-clock deadline only has to catch a
    // helper that is blocked (the CPU limit stops one that spins), so it
    // leaves room for a loaded machine and slow storage.
    static constexpr std::chrono::seconds extraCpuTimePerMebibyte { 1 };
    static constexpr std::chrono::seconds extraWallTimePerMebibyte { 2 };

private:
    ContainedProcess::Limits limitsFor(const std::string& path) const;

    std::string helperPath;
    ContainedProcess::Limits limits;
};
} // namespace hlv
