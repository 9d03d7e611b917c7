// Parses one SOFA file for the plug-in, in a process of its own: libmysofa can
// crash or hang on malformed files, and here that ends only this program.
//
//   hlv_sofa_parser FILE RATE
//
// Started by the plug-in with limits that are in place once standard input
// ends; the answer (dataset or failure) goes to standard output in the form
// engine/binaural/SofaResultStream.h describes.
#include "engine/binaural/SofaLoader.h"
#include "engine/binaural/SofaResultStream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>
#include <vector>

namespace
{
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

bool writeAll(const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

class BufferedOutput
{
public:
    bool append(const void* data, size_t size)
    {
        const auto* bytes = static_cast<const char*>(data);
        if (buffer.size() + size > capacity && ! flush())
            return false;
        if (size >= capacity)
            return writeAll(bytes, size);
        buffer.insert(buffer.end(), bytes, bytes + size);
        return true;
    }

    bool flush()
    {
        const bool ok = writeAll(buffer.data(), buffer.size());
        buffer.clear();
        return ok;
    }

private:
    static constexpr size_t capacity = size_t { 1 } << 20;
    std::vector<char> buffer;
};

bool parseRate(const char* text, double& rate)
{
    char* end = nullptr;
    errno = 0;
    rate = std::strtod(text, &end);
    return end != text && *end == '\0' && errno != ERANGE;
}
} // namespace

int main(int argc, char** argv)
{
    waitForStartGate();

    double rate = 0.0;
    if (argc != 3 || ! parseRate(argv[2], rate))
        return 2;
    const std::string path = argv[1];
    if (! path.empty() && path[0] != '/')
        return 2; // the plug-in passes full paths only

    hlv::HrtfLoadResult result;
    try
    {
        result = hlv::SofaLoader().load(juce::File(path), rate);
    }
    catch (const std::exception& e)
    {
        result = { nullptr, -1, e.what() };
    }
    catch (...)
    {
        result = { nullptr, -1, "unknown error while parsing" };
    }

    BufferedOutput output;
    const bool written = hlv::sofaresult::write(result, [&output](const void* data, size_t size)
                                                { return output.append(data, size); });
    return written && output.flush() ? 0 : 1;
}
