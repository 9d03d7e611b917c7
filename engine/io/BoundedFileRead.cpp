/*
 * Loads a file into memory under a byte limit and reports the outcome as a status. Type and size
 * are tested by path, then again on the descriptor, and the read loop finally counts what arrives,
 * so a later stage catches a change that an earlier one could not see. On failure the returned
 * bytes are empty.
 */
#include "engine/io/BoundedFileRead.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlv::io
{
namespace
{
BoundedReadStatus checkStat(const struct stat& info, std::int64_t maximumBytes)
{
    if (! S_ISREG(info.st_mode))
        return BoundedReadStatus::notRegularFile;
    if (static_cast<std::int64_t>(info.st_size) > maximumBytes)
        return BoundedReadStatus::tooLarge;
    return BoundedReadStatus::ok;
}
} // namespace

BoundedRead readRegularFile(const juce::File& file, std::int64_t maximumBytes)
{
    BoundedRead result;
    const auto path = file.getFullPathName();
    struct stat info {};
    if (path.isEmpty() || ::stat(path.toRawUTF8(), &info) != 0)
    {
        result.status = BoundedReadStatus::notRegularFile;
        return result;
    }
    if ((result.status = checkStat(info, maximumBytes)) != BoundedReadStatus::ok)
        return result;

    // The path may name something else by now: the open must not block and
    // the descriptor is checked again.
    const int descriptor = ::open(path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
    {
        result.status = BoundedReadStatus::unreadable;
        return result;
    }
    if (::fstat(descriptor, &info) != 0)
        result.status = BoundedReadStatus::unreadable;
    else
        result.status = checkStat(info, maximumBytes);

    if (result.status == BoundedReadStatus::ok)
    {
        const auto capacity = static_cast<std::size_t>(maximumBytes) + 1;
        // The extra byte leaves room to meet the end of the file: 100 bytes get a buffer of 101,
        // so after 100 have arrived the next read returns 0.
        result.bytes.setSize(std::min(capacity, static_cast<std::size_t>(info.st_size) + 1));
        std::size_t filled = 0;
        while (filled < capacity)
        {
            // The file has outgrown its reported size. Growing from 101 to 4298 bytes, within
            // capacity, also keeps the next request above zero bytes, whose result of 0 would look
            // like the end.
            if (filled == result.bytes.getSize())
                result.bytes.setSize(std::min(capacity, filled * 2 + 4096), false);
            const auto got = ::read(descriptor, static_cast<char*>(result.bytes.getData()) + filled,
                                    result.bytes.getSize() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                result.status = BoundedReadStatus::unreadable;
                break;
            }
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        if (filled > static_cast<std::size_t>(maximumBytes))
            result.status = BoundedReadStatus::tooLarge;
        // Trims the spare room, or drops a partial read.
        result.bytes.setSize(result.status == BoundedReadStatus::ok ? filled : 0);
    }
    ::close(descriptor);
    return result;
}
} // namespace hlv::io
