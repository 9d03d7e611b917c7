/*
 * Turns a SofaDescription into a SOFA file in two passes over the same variables, using netCDF to
 * declare them and plain HDF5 to fill them. writeSofa drives it: validate checks the shapes,
 * defineNetcdf creates a staging file without values, compact has h5repack copy that to the final
 * path, and writeValues fills the copy. Names and sizes in defineNetcdf and writeValues must
 * agree, because the second pass finds each dataset by name and compares its element count. netCDF
 * failures travel as exceptions up to writeSofa, while the other steps return a message that is
 * empty on success.
 */
#include "tools/sofawriter/SofaWriter.h"

#include <hdf5.h>
#include <netcdf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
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
        // -1 marks that no file is open, and the destructor then does nothing. Otherwise it closes
        // the file on return and also when check throws halfway through the definitions.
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
        // The label leads the library's text, so a failure while defining dimension N reads "N: "
        // followed by what nc_strerror says.
        if (status != NC_NOERR)
            throw NetcdfError { std::string(what) + ": " + nc_strerror(status) };
    }

    void putText(int file, int variable, const char* name, const std::string& value)
    {
        // The length is passed explicitly, so no terminating null is stored. The attribute name
        // doubles as the error label.
        check(nc_put_att_text(file, variable, name, value.size(), value.c_str()), name);
    }

    int defineVariable(int file, const char* name, std::initializer_list<int> dimensions)
    {
        // Dimensions are listed slowest first: { dimM, dimR, dimN } keeps the N samples of one
        // response adjacent. The vectors in SofaDescription use the same order, which lets
        // writeValues hand them over without rearranging.
        int variable = -1;
        const std::vector<int> ids(dimensions);
        check(nc_def_var(file, name, NC_DOUBLE, static_cast<int>(ids.size()), ids.data(), &variable), name);
        // Compressed chunks, as other SOFA writers store them; libmysofa inflates them.
        check(nc_def_var_deflate(file, variable, 1, 1, 1), name);
        return variable;
    }

    // h5repack -L rewrites the object headers compactly; libmysofa gives up on
    // the long header continuation chains netCDF leaves behind. It writes the
    // dimension lists last, so the file must hold no values yet (see below).
    std::string compact(const std::string& from, const std::string& to)
    {
        std::vector<std::string> arguments { "h5repack", "-L", from, to };
        // argv points into the strings held by arguments, so that vector must not change until the
        // child is spawned. No shell is involved, so spaces in a path need no quoting.
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 0, 0);
        pid_t child = 0;
        // posix_spawnp searches PATH and returns its error number directly instead of through
        // errno.
        const int spawned = posix_spawnp(&child, "h5repack", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return "cannot run h5repack (package hdf5-tools)";
        int status = 0;
        // A signal can interrupt the wait before the child ends. Giving up then would let
        // writeSofa delete the staging file while h5repack still reads it.
        while (waitpid(child, &status, 0) < 0)
            if (errno != EINTR)
                return "waiting for h5repack failed";
        // The exit status means something only after a normal exit, so WIFEXITED is tested first;
        // a child ended by a signal counts as failed.
        if (! WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "h5repack failed on " + from;
        return {};
    }

    // Expects a description that validate accepted. The file is closed when this returns, through
    // NetcdfFile's destructor, and compact depends on that because another process reads the file
    // next.
    void defineNetcdf(const SofaDescription& d, const std::string& path)
    {
        NetcdfFile file;
        check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &file.id), "create");
        const int f = file.id;

        // netCDF takes a dimension length of 0 as NC_UNLIMITED, so validate's lower bound of 1 on
        // M, R and N is what keeps these dimensions fixed.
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
        // These come after the built-in attributes, and netCDF replaces an attribute written
        // twice, so an extra "Title" overrides d.title.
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
        // declareOnly takes precedence over measurementsPerChunk. One measurement per chunk keeps
        // the chunk size independent of M: with R = 2 and N = 256 it is 2 x 256 x 8 = 4096 bytes,
        // however many positions are declared.
        if (d.declareOnly)
        {
            const size_t chunk[3] { 1, r, n };
            check(nc_def_var_chunking(f, dataIr, NC_CHUNKED, chunk), "Data.IR chunking");
        }
        else if (d.measurementsPerChunk > 0)
        {
            // netCDF refuses a chunk longer than a fixed dimension, hence the cap: 64 per chunk
            // with M = 10 becomes 10.
            const size_t chunk[3] { std::min(d.measurementsPerChunk, m), r, n };
            check(nc_def_var_chunking(f, dataIr, NC_CHUNKED, chunk), "Data.IR chunking");
        }
        const int samplingRate = d.sampleRates.size() == 1 ? defineVariable(f, "Data.SamplingRate", { dimI })
                                                           : defineVariable(f, "Data.SamplingRate", { dimM });
        putText(f, samplingRate, "Units", "hertz");
        if (d.delays.size() == r)
            defineVariable(f, "Data.Delay", { dimI, dimR });
        else if (! d.delays.empty())
            defineVariable(f, "Data.Delay", { dimM, dimR });
        check(nc_enddef(f), "enddef");
    }

    // Closes an HDF5 handle with the matching call.
    struct Hdf5Handle
    {
        hid_t id;
        // Must suit the kind of id, such as H5Dclose for a dataset or H5Sclose for a dataspace. A
        // negative id comes from a failed call and is not closed.
        herr_t (*close)(hid_t);
        ~Hdf5Handle()
        {
            if (id >= 0)
                close(id);
        }
    };

    // HDF5 prints its error stack to stderr by default; the caller gets our message instead.
    struct QuietHdf5Errors
    {
        H5E_auto2_t function = nullptr;
        void* data = nullptr;
        QuietHdf5Errors()
        {
            // The current handler has to be saved before it is replaced, or the destructor would
            // have nothing to restore.
            H5Eget_auto2(H5E_DEFAULT, &function, &data);
            H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        }
        ~QuietHdf5Errors() { H5Eset_auto2(H5E_DEFAULT, function, data); }
    };

    template <typename Sample>
    std::string putValues(hid_t file, const char* name, const std::vector<Sample>& values)
    {
        static_assert(std::is_same_v<Sample, double> || std::is_same_v<Sample, float>);
        const Hdf5Handle dataset { H5Dopen2(file, name, H5P_DEFAULT), H5Dclose };
        if (dataset.id < 0)
            return std::string("cannot open ") + name;
        const Hdf5Handle space { H5Dget_space(dataset.id), H5Sclose };
        // H5S_ALL makes H5Dwrite take as many elements as the dataset holds, so a shorter vector
        // would be read past its end. HDF5 reports failure here as a negative count, which cannot
        // equal a size and ends up in the same branch.
        if (space.id < 0 || H5Sget_simple_extent_npoints(space.id) != static_cast<hssize_t>(values.size()))
            return std::string("unexpected size of ") + name;
        // This describes the memory side only. The variables are declared as NC_DOUBLE, so HDF5
        // widens the float responses while writing.
        const hid_t memoryType = std::is_same_v<Sample, double> ? H5T_NATIVE_DOUBLE : H5T_NATIVE_FLOAT;
        if (H5Dwrite(dataset.id, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
            return std::string("cannot write ") + name;
        return {};
    }

    // The values go in after compaction: libmysofa resolves dimension lists
    // only through a global heap that starts below 64 KiB (it keeps the heap's
    // offset in 16 bits), and h5repack places that heap after all data it copies.
    std::string writeValues(const SofaDescription& d, const std::string& path)
    {
        // Declared before file and so destroyed after it, which keeps HDF5 quiet while the file
        // closes as well.
        const QuietHdf5Errors quiet;
        const Hdf5Handle file { H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose };
        if (file.id < 0)
            return "cannot open " + path + " to write its values";

        const auto r = static_cast<size_t>(d.receiverCount);
        std::vector<double> receivers(r * 3, 0.0);
        // Two receivers give 0, 0.09, 0 and 0, -0.09, 0: 9 cm to either side along the y axis. A
        // single receiver gets the first position, and those beyond the second stay at the origin.
        for (size_t i = 0; i < r && i < 2; ++i)
            receivers[i * 3 + 1] = i == 0 ? 0.09 : -0.09;
        std::vector<double> sources;
        sources.reserve(d.sourcePositions.size() * 3);
        for (const auto& p : d.sourcePositions)
            sources.insert(sources.end(), p.begin(), p.end());

        const std::vector<std::pair<const char*, std::vector<double>>> variables {
            { "ListenerPosition", { 0.0, 0.0, 0.0 } },
            { "ReceiverPosition", receivers },
            { "SourcePosition", sources },
            { "EmitterPosition", { 0.0, 0.0, 0.0 } },
            { "ListenerUp", { 0.0, 0.0, 1.0 } },
            { "ListenerView", { 1.0, 0.0, 0.0 } },
            { "Data.SamplingRate", d.sampleRates },
        };
        for (const auto& [name, values] : variables)
            if (auto problem = putValues(file.id, name, values); ! problem.empty())
                return problem;
        if (! d.delays.empty())
            if (auto problem = putValues(file.id, "Data.Delay", d.delays); ! problem.empty())
                return problem;
        if (! d.declareOnly)
            if (auto problem = putValues(file.id, "Data.IR", d.impulseResponses); ! problem.empty())
                return problem;
        return {};
    }
} // namespace

// The counts are tested for at least 1 before they are cast to size_t, since a negative one would
// turn into a huge product. With M = 4, R = 2 and N = 256 the responses must hold 2048 samples,
// unless declareOnly is set.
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
        defineNetcdf(description, staging);
    }
    catch (const NetcdfError& e)
    {
        // Unwinding has already closed the staging file by now. Nothing has touched path yet.
        std::remove(staging.c_str());
        return e.message;
    }
    auto problem = compact(staging, path);
    std::remove(staging.c_str());
    if (problem.empty())
        problem = writeValues(description, path);
    // From compaction on, path may hold a file with missing values, so any later failure removes
    // it.
    if (! problem.empty())
        std::remove(path.c_str());
    return problem;
}
} // namespace hlv::sofawriter
