// Stands in for hlv_sofa_parser in tests: the name of the file it is asked to
// parse says how to misbehave. It answers for a small three-direction set.
#include "engine/binaural/SofaResultStream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
// Longer than the wall-clock deadline the helper once had (5 s plus 1 s per
// MiB), which a good file could overrun on a busy machine.
constexpr unsigned slowAnswerSeconds = 7;

void waitForStartGate()
{
    char buffer[64];
    for (;;)
    {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

bool writeAll(const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<char> encode(const hlv::HrtfLoadResult& result)
{
    std::vector<char> bytes;
    hlv::sofaresult::write(result, [&bytes](const void* data, size_t size) {
        bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
        return true;
    });
    return bytes;
}

hlv::HrtfLoadResult threeDirections(double rate)
{
    auto dataset = std::make_shared<hlv::HrtfDataset>();
    dataset->sampleRate = rate;
    dataset->irLength = 4;
    dataset->sofaConventions = "SimpleFreeFieldHRIR";
    const float azimuths[] = { 0.0f, -1.5707964f, 1.5707964f };
    for (int i = 0; i < 3; ++i)
    {
        hlv::HrirMeasurement m;
        m.azimuth = azimuths[i];
        m.distance = 1.2f;
        m.left = { 1.0f, 0.5f, 0.25f, 0.125f };
        m.right = { 0.5f, 0.25f, 0.125f, 0.0f };
        m.delayRight = 62.5e-6f;
        dataset->measurements.push_back(std::move(m));
    }
    return { dataset, 0, {} };
}

// Open descriptors, environment size and limits, as one line of text.
std::string containment()
{
    std::string descriptors;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
                descriptors += std::string(descriptors.empty() ? "" : ",") + entry->d_name;
        ::closedir(dir);
    }
    size_t variables = 0;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        ++variables;
    rlimit addressSpace {}, cpu {}, core {};
    ::getrlimit(RLIMIT_AS, &addressSpace);
    ::getrlimit(RLIMIT_CPU, &cpu);
    ::getrlimit(RLIMIT_CORE, &core);
    const auto number = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value); };
    return "fds=" + descriptors + " env=" + std::to_string(variables) + " as=" + number(addressSpace.rlim_cur)
           + " cpu=" + number(cpu.rlim_cur) + " core=" + number(core.rlim_cur);
}
} // namespace

int main(int argc, char** argv)
{
    waitForStartGate();
    if (argc != 3)
        return 2;
    std::string mode = argv[1];
    mode = mode.substr(mode.rfind('/') + 1);
    const double rate = std::strtod(argv[2], nullptr);

    if (mode == "sleep")
    {
        // Leaves its process number where the test can look for it afterwards.
        std::ofstream(std::string(argv[1]) + ".pid") << ::getpid();
        ::sleep(600);
        return 0;
    }
    if (mode == "report")
    {
        const auto bytes = encode({ nullptr, 12345, containment() });
        return writeAll(bytes.data(), bytes.size()) ? 0 : 1;
    }

    auto bytes = encode(threeDirections(mode == "wrong-rate" ? rate / 2 : rate));
    if (mode == "slow")
    {
        // Blocked for seconds before a good answer, as on a busy machine or
        // a disk that has to spin up.
        ::sleep(slowAnswerSeconds);
        return writeAll(bytes.data(), bytes.size()) ? 0 : 1;
    }
    if (mode == "valid" || mode == "wrong-rate")
        return writeAll(bytes.data(), bytes.size()) ? 0 : 1;
    if (mode == "overlong")
    {
        bytes.push_back(0);
        return writeAll(bytes.data(), bytes.size()) ? 0 : 1;
    }
    if (mode == "short")
        return writeAll(bytes.data(), bytes.size() - 1) ? 0 : 1;
    if (mode == "crash")
    {
        writeAll(bytes.data(), bytes.size() / 2);
        std::abort();
    }
    if (mode == "exit-3")
    {
        writeAll(bytes.data(), bytes.size());
        return 3;
    }
    if (mode == "hang-after-answer")
    {
        writeAll(bytes.data(), bytes.size());
        ::close(STDOUT_FILENO);
        ::sleep(600);
        return 0;
    }
    if (mode == "endless")
    {
        // Announces a large payload and keeps writing without end.
        for (;;)
            if (! writeAll(bytes.data(), bytes.size()))
                return 1;
    }
    return 2;
}
