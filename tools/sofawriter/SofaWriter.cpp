#include "tools/sofawriter/SofaWriter.h"

#include <netcdf.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hlv::sofawriter
{
namespace
{
    struct NetcdfFile
    {
        int id = -1;
        ~NetcdfFile()
        {
            if (id >= 0)
                nc_close(id);
        }
    };

    // Throws the failing call's text out of the define/write sequence below.
    struct NetcdfError
    {
        std::string message;
    };

    void check(int status, const char* what)
    {
        if (status != NC_NOERR)
            throw NetcdfError { std::string(what) + ": " + nc_strerror(status) };
    }

    void putText(int file, int variable, const char* name, const std::string& value)
    {
        check(nc_put_att_text(file, variable, name, value.size(), value.c_str()), name);
    }

    int defineVariable(int file, const char* name, std::initializer_list<int> dimensions)
    {
        int variable = -1;
        const std::vector<int> ids(dimensions);
        check(nc_def_var(file, name, NC_DOUBLE, static_cast<int>(ids.size()), ids.data(), &variable), name);
        return variable;
    }

    void putDoubles(int file, int variable, const std::vector<double>& values, const char* what)
    {
        check(nc_put_var_double(file, variable, values.data()), what);
    }

    // h5repack -L rewrites the object headers compactly; libmysofa gives up on
    // the long header continuation chains netCDF leaves behind.
    std::string compact(const std::string& from, const std::string& to)
    {
        std::vector<std::string> arguments { "h5repack", "-L", from, to };
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 0, 0);
        pid_t child = 0;
        const int spawned = posix_spawnp(&child, "h5repack", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return "cannot run h5repack (package hdf5-tools)";
        int status = 0;
        while (waitpid(child, &status, 0) < 0)
            if (errno != EINTR)
                return "waiting for h5repack failed";
        if (! WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "h5repack failed on " + from;
        return {};
    }

    void writeNetcdf(const SofaDescription& d, const std::string& path)
    {
        NetcdfFile file;
        check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &file.id), "create");
        const int f = file.id;

        const auto m = d.sourcePositions.size();
        const auto r = static_cast<size_t>(d.receiverCount);
        const auto n = static_cast<size_t>(d.irLength);

        int dimI, dimC, dimR, dimE, dimN, dimM;
        check(nc_def_dim(f, "I", 1, &dimI), "I");
        check(nc_def_dim(f, "C", 3, &dimC), "C");
        check(nc_def_dim(f, "R", r, &dimR), "R");
        check(nc_def_dim(f, "E", 1, &dimE), "E");
        check(nc_def_dim(f, "N", n, &dimN), "N");
        check(nc_def_dim(f, "M", m, &dimM), "M");

        const std::vector<std::pair<const char*, std::string>> globals {
            { "Conventions", "SOFA" },
            { "Version", "1.0" },
            { "SOFAConventions", d.conventions },
            { "SOFAConventionsVersion", "1.0" },
            { "APIName", "hlv_sofawriter" },
            { "APIVersion", "1.0" },
            { "AuthorContact", "" },
            { "Comment", d.comment },
            { "DataType", "FIR" },
            { "History", "" },
            { "License", d.license },
            { "Organization", d.organization },
            { "References", "" },
            { "RoomType", "free field" },
            { "Origin", "" },
            { "DateCreated", "2024-01-01 00:00:00" },
            { "DateModified", "2024-01-01 00:00:00" },
            { "Title", d.title },
            { "DatabaseName", "" },
            { "ListenerShortName", "" },
        };
        for (const auto& [name, value] : globals)
            putText(f, NC_GLOBAL, name, value);
        for (const auto& [name, value] : d.extraAttributes)
            putText(f, NC_GLOBAL, name.c_str(), value);

        const auto cartesian = [f](int variable)
        {
            putText(f, variable, "Type", "cartesian");
            putText(f, variable, "Units", "metre");
        };
        const int listenerPosition = defineVariable(f, "ListenerPosition", { dimI, dimC });
        cartesian(listenerPosition);
        const int receiverPosition = defineVariable(f, "ReceiverPosition", { dimR, dimC, dimI });
        cartesian(receiverPosition);
        const int sourcePosition = defineVariable(f, "SourcePosition", { dimM, dimC });
        putText(f, sourcePosition, "Type", "spherical");
        putText(f, sourcePosition, "Units", "degree, degree, metre");
        const int emitterPosition = defineVariable(f, "EmitterPosition", { dimE, dimC, dimI });
        cartesian(emitterPosition);
        const int listenerUp = defineVariable(f, "ListenerUp", { dimI, dimC });
        cartesian(listenerUp);
        const int listenerView = defineVariable(f, "ListenerView", { dimI, dimC });
        cartesian(listenerView);

        const int dataIr = defineVariable(f, "Data.IR", { dimM, dimR, dimN });
        if (d.declareOnly)
        {
            const size_t chunk[3] { 1, r, n };
            check(nc_def_var_chunking(f, dataIr, NC_CHUNKED, chunk), "Data.IR chunking");
        }
        const int samplingRate = d.sampleRates.size() == 1 ? defineVariable(f, "Data.SamplingRate", { dimI })
                                                           : defineVariable(f, "Data.SamplingRate", { dimM });
        putText(f, samplingRate, "Units", "hertz");
        int delay = -1;
        if (! d.delays.empty())
            delay = d.delays.size() == r ? defineVariable(f, "Data.Delay", { dimI, dimR })
                                         : defineVariable(f, "Data.Delay", { dimM, dimR });
        check(nc_enddef(f), "enddef");

        putDoubles(f, listenerPosition, { 0.0, 0.0, 0.0 }, "ListenerPosition");
        std::vector<double> receivers(r * 3, 0.0);
        for (size_t i = 0; i < r; ++i)
            receivers[i * 3 + 1] = i == 0 ? 0.09 : (i == 1 ? -0.09 : 0.0);
        putDoubles(f, receiverPosition, receivers, "ReceiverPosition");
        std::vector<double> sources;
        sources.reserve(m * 3);
        for (const auto& p : d.sourcePositions)
            sources.insert(sources.end(), p.begin(), p.end());
        putDoubles(f, sourcePosition, sources, "SourcePosition");
        putDoubles(f, emitterPosition, { 0.0, 0.0, 0.0 }, "EmitterPosition");
        putDoubles(f, listenerUp, { 0.0, 0.0, 1.0 }, "ListenerUp");
        putDoubles(f, listenerView, { 1.0, 0.0, 0.0 }, "ListenerView");
        if (! d.declareOnly)
        {
            const std::vector<double> ir(d.impulseResponses.begin(), d.impulseResponses.end());
            putDoubles(f, dataIr, ir, "Data.IR");
        }
        putDoubles(f, samplingRate, d.sampleRates, "Data.SamplingRate");
        if (delay >= 0)
            putDoubles(f, delay, d.delays, "Data.Delay");
    }
} // namespace

std::string validate(const SofaDescription& d)
{
    const size_t m = d.sourcePositions.size();
    if (m == 0)
        return "no source positions";
    if (d.receiverCount < 1)
        return "receiver count must be at least 1";
    if (d.irLength < 1)
        return "impulse-response length must be at least 1";
    if (d.sampleRates.size() != 1 && d.sampleRates.size() != m)
        return "give one sample rate, or one per measurement";
    const size_t expected = m * static_cast<size_t>(d.receiverCount) * static_cast<size_t>(d.irLength);
    if (! d.declareOnly && d.impulseResponses.size() != expected)
        return "expected " + std::to_string(expected) + " impulse-response samples (M x R x N), got "
               + std::to_string(d.impulseResponses.size());
    const size_t r = static_cast<size_t>(d.receiverCount);
    if (! d.delays.empty() && d.delays.size() != r && d.delays.size() != m * r)
        return "give no delays, R delays or M x R delays";
    return {};
}

std::string writeSofa(const SofaDescription& description, const std::string& path)
{
    if (auto problem = validate(description); ! problem.empty())
        return problem;

    const std::string staging = path + ".uncompacted.nc";
    try
    {
        writeNetcdf(description, staging);
    }
    catch (const NetcdfError& e)
    {
        std::remove(staging.c_str());
        return e.message;
    }
    auto problem = compact(staging, path);
    std::remove(staging.c_str());
    return problem;
}
} // namespace hlv::sofawriter
