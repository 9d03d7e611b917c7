/*
 * Runs the bounded file reader over a table of paths, each with a byte limit, and compares the
 * status and the number of returned bytes with the row. The rows use real files, symbolic links
 * and a FIFO made in a scratch folder, plus fixed system paths. Two further tests check that
 * contents arrive unchanged and that a file without read permission gets a status of its own.
 * Helpers remove what an earlier run left under a name before they create it anew.
 */
#include <gtest/gtest.h>

#include "engine/io/BoundedFileRead.h"
#include "tests/support/ScratchFolder.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using hlv::io::BoundedReadStatus;

juce::File scratchFolder() { return hlv::test::processScratchFolder("bounded_read"); }

// Returns the path of a file holding exactly the given number of bytes. The stream is a local
// object, so its destructor has flushed the data by the time the caller gets the path.
juce::File fileOf(const juce::String& name, std::size_t bytes)
{
    const auto file = scratchFolder().getChildFile(name);
    // FileOutputStream appends to an existing file, so a leftover would make the size wrong.
    file.deleteFile();
    juce::FileOutputStream out(file);
    for (std::size_t i = 0; i < bytes; ++i)
        out.writeByte('a');
    return file;
}

juce::File linkTo(const juce::String& name, const juce::File& target)
{
    const auto link = scratchFolder().getChildFile(name);
    // symlink() fails when the name is taken, so an older link has to go first.
    link.deleteFile();
    ::symlink(target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8());
    return link;
}
} // namespace

// Nothing here may block or read without end: a FIFO is refused before it is
// opened, a device before it is read.
TEST(BoundedFileRead, Table)
{
    const auto fifo = scratchFolder().getChildFile("pipe");
    fifo.deleteFile();
    // No process opens the other end, so a blocking open for reading would hang here.
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);

    struct Row
    {
        const char* what;
        juce::File file;
        std::int64_t limit;
        BoundedReadStatus status;
        std::size_t bytes;
    };
    // The limit is inclusive: with a limit of 100, 100 bytes pass and 101 are refused.
    const Row rows[] = {
        { "small file", fileOf("small", 10), 100, BoundedReadStatus::ok, 10 },
        { "empty file", fileOf("empty", 0), 100, BoundedReadStatus::ok, 0 },
        { "exactly the bound", fileOf("exact", 100), 100, BoundedReadStatus::ok, 100 },
        { "one byte over", fileOf("over", 101), 100, BoundedReadStatus::tooLarge, 0 },
        { "link to a file", linkTo("link", fileOf("target", 5)), 100, BoundedReadStatus::ok, 5 },
        { "FIFO", fifo, 100, BoundedReadStatus::notRegularFile, 0 },
        { "link to a FIFO", linkTo("fifo-link", fifo), 100, BoundedReadStatus::notRegularFile, 0 },
        { "character device", juce::File("/dev/zero"), 100, BoundedReadStatus::notRegularFile, 0 },
        { "folder", scratchFolder(), 100, BoundedReadStatus::notRegularFile, 0 },
        { "missing", scratchFolder().getChildFile("missing"), 100, BoundedReadStatus::notRegularFile, 0 },
        { "empty path", juce::File(), 100, BoundedReadStatus::notRegularFile, 0 },
        // A regular file whose size says 0 and that yields more: read to the
        // bound and refused, as a file growing after the check would be.
        { "more arrives than its size said", juce::File("/proc/self/status"), 16, BoundedReadStatus::tooLarge, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        const auto read = hlv::io::readRegularFile(row.file, row.limit);
        EXPECT_EQ(read.status, row.status);
        EXPECT_EQ(read.bytes.getSize(), row.bytes);
    }
    fifo.deleteFile();
}

TEST(BoundedFileRead, ContentsComeBackWhole)
{
    const auto file = scratchFolder().getChildFile("text");
    const std::string text = "Preamp: -6 dB\n";
    ASSERT_TRUE(file.replaceWithData(text.data(), text.size()));
    const auto read = hlv::io::readRegularFile(file, 1024);
    ASSERT_EQ(read.status, BoundedReadStatus::ok);
    EXPECT_EQ(read.bytes.toString(), "Preamp: -6 dB\n");
}

TEST(BoundedFileRead, AFileThatCannotBeOpenedIsUnreadable)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens every file";
    const auto file = fileOf("locked", 10);
    // Mode 0 makes the open itself fail while the path still names a regular file, which separates
    // this status from notRegularFile.
    ASSERT_EQ(::chmod(file.getFullPathName().toRawUTF8(), 0), 0);
    EXPECT_EQ(hlv::io::readRegularFile(file, 100).status, BoundedReadStatus::unreadable);
    ::chmod(file.getFullPathName().toRawUTF8(), 0600);
}
