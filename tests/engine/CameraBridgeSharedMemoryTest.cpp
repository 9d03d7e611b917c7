/*
 * Checks a shared memory object that carries a 16-byte header and counter-guarded blocks between a
 * camera bridge and a reader. The tests cover how opening creates, resets, keeps, tightens or
 * refuses an object, and then how blocks are written and read. Where an object must exist
 * beforehand, a helper builds it under the test's own name, cb::SharedMemory opens it, and the
 * result is read through the mapping or through a separate stat by name. The sequence counters
 * carry the read and write protocol: zero means nothing written yet, odd means a write is under
 * way, even means the block is complete. The reservation tests swap in their own reserve function
 * and share one global list of recorded ranges.
 */
#include <gtest/gtest.h>

#include "engine/tracking/CameraBridgeSharedMemory.h"
#include "tests/support/FakeCameraBridge.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cb = hlv::camera_bridge;
using hlv::test::ScopedObjectName;

namespace
{
// An object made before the plug-in opens it: size, mode and the first bytes.
void makeObject(const std::string& name, off_t size, mode_t mode, uint64_t firstWord, uint64_t secondWord,
                uint8_t fill)
{
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    // The mode given to shm_open is filtered by the umask, so 0666 could arrive as 0644. Setting
    // it again on the descriptor gives the exact bits a test asked for.
    ASSERT_EQ(fchmod(fd, mode), 0);
    // A new object has length zero, and touching a mapping past the end raises SIGBUS, so the size
    // must be set before the memset below.
    ASSERT_EQ(ftruncate(fd, size), 0);
    auto* bytes = static_cast<uint8_t*>(mmap(nullptr, (size_t) size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(bytes, MAP_FAILED);
    // The fill goes first because it covers the whole object, header included. The two words then
    // overwrite bytes 0 to 15, leaving the fill as a marker from 0x10 onwards.
    std::memset(bytes, fill, (size_t) size);
    std::memcpy(bytes, &firstWord, 8);
    std::memcpy(bytes + 8, &secondWord, 8);
    munmap(bytes, (size_t) size);
    close(fd);
}

// Opens the object by name on its own descriptor, so it works whether or not a SharedMemory holds
// it open, even after a refused open. It uses EXPECT because the ASSERT macros return without a
// value and so can't be used in a function that returns one.
struct stat statOf(const std::string& name)
{
    struct stat result {};
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    fstat(fd, &result);
    close(fd);
    return result;
}

const uint8_t* bytesOf(const cb::SharedMemory& memory) { return static_cast<const uint8_t*>(memory.address); }

bool allZero(const uint8_t* from, std::size_t count)
{
    return std::all_of(from, from + count, [](uint8_t b) { return b == 0; });
}

// Header bytes 8 to 15 as one little-endian word: the version, 3, in the low half lands at offset
// 8, and the object size in the high half lands at offset 12.
constexpr uint64_t validVersionAndSize = 3u | ((uint64_t) cb::objectSize << 32);
} // namespace

TEST(CameraBridgeSharedMemory, FreshObjectIsCreatedSizedZeroedAndOwnerOnly)
{
    ScopedObjectName object;
    cb::SharedMemory memory(object.name);
    ASSERT_TRUE(memory.open()) << memory.lastError;
    EXPECT_TRUE(memory.lastError.empty());
    EXPECT_GE(memory.fd, 0);

    const auto status = statOf(object.name);
    EXPECT_EQ(status.st_size, (off_t) cb::objectSize);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so any
    // extra bit fails the check.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const uint8_t* bytes = bytesOf(memory);
    // The length is given explicitly because the eight magic bytes have no terminator; the version
    // follows them directly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 8), "GDRBCVLH");
    EXPECT_EQ(cb::fieldAt<uint32_t>(bytes, 8), 3u);
    EXPECT_EQ(cb::fieldAt<uint32_t>(bytes, 12), 1229440u);
    EXPECT_TRUE(allZero(bytes + 0x10, cb::objectSize - 0x10));

    memory.close();
    EXPECT_EQ(memory.fd, -1);
    EXPECT_EQ(memory.address, nullptr);
    // A second close on an already closed object must do nothing harmful.
    memory.close();
}

TEST(CameraBridgeSharedMemory, ExistingObjectsAreReinitialisedOnlyWhenStale)
{
    struct Case
    {
        const char* what;
        off_t size;
        uint64_t magic;
        uint64_t versionAndSize;
        // Selects the expectation: true means the 0xA5 fill must survive opening, false means a
        // fresh header followed by zeros.
        bool keepsContents;
    };
    // Each stale row breaks one property and keeps the others valid, so each check has to trigger
    // a reset by itself. The 1,000,000-byte row has a perfect header and is stale only by its real
    // length, while the wrong size field row has the right length and a false header.
    const Case cases[] = {
        { "version 2", (off_t) cb::objectSize, cb::magic, 2u | ((uint64_t) cb::objectSize << 32), false },
        { "1,000,000 bytes", 1000000, cb::magic, validVersionAndSize, false },
        { "foreign magic", (off_t) cb::objectSize, 0x1122334455667788ull, validVersionAndSize, false },
        { "wrong size field", (off_t) cb::objectSize, cb::magic, 3u | (1000000ull << 32), false },
        { "valid, written by a running bridge", (off_t) cb::objectSize, cb::magic, validVersionAndSize, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ScopedObjectName object;
        makeObject(object.name, c.size, 0600, c.magic, c.versionAndSize, 0xA5);

        cb::SharedMemory memory(object.name);
        ASSERT_TRUE(memory.open()) << memory.lastError;
        // Only the short object changes length: max(1000000, 1229440) gives 1229440. The other
        // rows already have the full size.
        EXPECT_EQ(statOf(object.name).st_size, std::max(c.size, (off_t) cb::objectSize));

        const uint8_t* bytes = bytesOf(memory);
        if (c.keepsContents)
        {
            // Samples the first byte after the header, the start of the pose data and the very
            // last byte, so a partial wipe at either end would show.
            EXPECT_EQ(bytes[0x10], 0xA5);
            EXPECT_EQ(bytes[cb::pose::data], 0xA5);
            EXPECT_EQ(bytes[cb::objectSize - 1], 0xA5);
        }
        else
        {
            EXPECT_EQ(cb::fieldAt<uint64_t>(bytes, 0), cb::magic);
            EXPECT_EQ(cb::fieldAt<uint64_t>(bytes, 8), validVersionAndSize);
            EXPECT_TRUE(allZero(bytes + 0x10, cb::objectSize - 0x10));
        }
    }
}

// The contents are valid here, so the permission bits are the only thing opening has to correct.
TEST(CameraBridgeSharedMemory, OwnObjectWithLooserBitsIsSetBackToOwnerOnly)
{
    for (mode_t mode : { 0660, 0666, 0644, 0604 })
    {
        ScopedObjectName object;
        makeObject(object.name, (off_t) cb::objectSize, mode, cb::magic, validVersionAndSize, 0);
        cb::SharedMemory memory(object.name);
        ASSERT_TRUE(memory.open()) << memory.lastError;
        EXPECT_EQ(statOf(object.name).st_mode & 07777, 0600u) << std::oct << mode;
    }
}

TEST(CameraBridgeSharedMemory, ObjectOfAnotherUserIsRefused)
{
    // Only root can switch to another user id to create the object, so the test skips itself
    // elsewhere.
    const juce::File setpriv("/usr/bin/setpriv");
    if (geteuid() != 0 || ! setpriv.existsAsFile())
        GTEST_SKIP() << "needs root and setpriv to make an object as another user";

    // The helper must be reachable by that user: a copy in a world-readable folder.
    const auto folder = juce::File::createTempFile("hlv-bridge-helper");
    ASSERT_TRUE(folder.createDirectory());
    ASSERT_TRUE(folder.setExecutePermission(true));
    // The other user needs the execute bit on the folder to reach the helper inside it, and the
    // copied program needs read and execute for others as well.
    chmod(folder.getFullPathName().toRawUTF8(), 0755);
    const auto helper = folder.getChildFile("fake-bridge");
    ASSERT_TRUE(juce::File(HLV_FAKE_BRIDGE_PROGRAM).copyFileTo(helper));
    chmod(helper.getFullPathName().toRawUTF8(), 0755);

    for (const char* mode : { "600", "666", "660" })
    {
        ScopedObjectName object;
        juce::ChildProcess creator;
        ASSERT_TRUE(creator.start(juce::StringArray { setpriv.getFullPathName(), "--reuid=65534", "--regid=65534",
                                                      "--clear-groups", helper.getFullPathName(), "--create",
                                                      object.name.c_str(), mode }));
        // Reading until the helper closes its output means its work is done before the object is
        // examined.
        const auto output = creator.readAllProcessOutput();
        ASSERT_EQ(creator.getExitCode(), 0u) << output;
        // Confirms the object really has a foreign owner; without that, the refusal below would
        // prove nothing.
        ASSERT_EQ(statOf(object.name).st_uid, 65534u);

        cb::SharedMemory memory(object.name);
        EXPECT_FALSE(memory.open());
        // The same text is expected for all three modes, so even an object that grants everyone
        // access, 666, is refused because of its owner.
        EXPECT_EQ(memory.lastError,
                  "Unable to use camera bridge shared memory owned by another user: Permission denied (errno 13)")
            << mode;
        EXPECT_EQ(memory.fd, -1);
        EXPECT_EQ(memory.address, nullptr);
        // Nothing of it was changed.
        EXPECT_EQ(statOf(object.name).st_mode & 07777, (mode_t) std::strtoul(mode, nullptr, 8));
    }
    folder.deleteRecursively();
}

TEST(CameraBridgeSharedMemory, FailureTextsNameTheStepAndTheError)
{
    // A name with a second slash is refused by the system.
    cb::SharedMemory memory("/hlv_test/not_allowed");
    EXPECT_FALSE(memory.open());
    // rfind with position 0 tests for a prefix. Only the step is compared, since the error text
    // after it is the system's.
    EXPECT_EQ(memory.lastError.rfind("Unable to open camera bridge shared memory: ", 0), 0u) << memory.lastError;
    EXPECT_EQ(memory.fd, -1);

    // systemError takes the error from errno, so setting it by hand gives a fixed text to compare.
    errno = ENOMEM;
    EXPECT_EQ(cb::systemError("Unable to map camera bridge shared memory"),
              "Unable to map camera bridge shared memory: Cannot allocate memory (errno 12)");
}

TEST(CameraBridgeSharedMemory, ClientBlockWritesAdvanceTheCounterByTwoAndStoreTheFields)
{
    ScopedObjectName object;
    cb::SharedMemory memory(object.name);
    ASSERT_TRUE(memory.open());
    // Taken before the writes so the check measures the advance alone: two writes of two steps
    // each give before + 4.
    const uint64_t before = cb::loadCounter(memory.address, cb::client::sequence);

    cb::ClientBlock values { 1700000000123, 7, 2, true };
    memory.writeClientBlock(values);
    // The second write differs only in this flag, so the zero expected at 0x5C shows that it
    // replaced the first write's value.
    values.trackingEnabled = false;
    memory.writeClientBlock(values);
    EXPECT_EQ(cb::loadCounter(memory.address, cb::client::sequence), before + 4);

    const uint8_t* bytes = bytesOf(memory);
    EXPECT_EQ(cb::fieldAt<int64_t>(bytes, 0x48), 1700000000123);
    EXPECT_EQ(cb::fieldAt<uint64_t>(bytes, 0x50), 7u);
    EXPECT_EQ(cb::fieldAt<int32_t>(bytes, 0x58), 2);
    EXPECT_EQ(bytes[0x5C], 0);
    EXPECT_TRUE(allZero(bytes + 0x5D, 0x80 - 0x5D));

    // A counter left odd by an interrupted writer still ends even.
    auto* counter = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(memory.address) + cb::client::sequence);
    *counter = 11;
    // Adding two to 11 would give 13, still odd, and readers would go on treating the block as
    // half written. The write has to land on 14 instead.
    memory.writeClientBlock(values);
    EXPECT_EQ(*counter, 14u);
}

TEST(CameraBridgeSharedMemory, BlocksAreReadOnlyWhenTheCounterIsEvenAndNonZero)
{
    ScopedObjectName object;
    cb::SharedMemory memory(object.name);
    ASSERT_TRUE(memory.open());
    auto* bytes = static_cast<uint8_t*>(memory.address);
    auto* counter = reinterpret_cast<uint64_t*>(bytes + cb::pose::sequence);
    // Prefilled with 0xEE so that a zero found later in the copy must have come from the shared
    // block.
    std::vector<uint8_t> copy(cb::pose::dataSize, 0xEE);

    // Zero stands for a block never written, and 1 and 7 for writes in progress; each must be
    // refused.
    for (uint64_t value : { 0ull, 1ull, 7ull })
    {
        *counter = value;
        EXPECT_FALSE(memory.readPoseBlock(copy.data())) << value;
    }

    bytes[cb::pose::data + cb::pose::yaw] = 0x42;
    *counter = 8;
    ASSERT_TRUE(memory.readPoseBlock(copy.data()));
    EXPECT_EQ(copy[cb::pose::yaw], 0x42);
    EXPECT_EQ(copy[1], 0);

    // The preview block has a counter of its own, still zero in a fresh object, so a complete pose
    // block doesn't make it readable.
    std::vector<uint8_t> preview(cb::preview::dataSize);
    EXPECT_FALSE(memory.readPreviewBlock(preview.data()));

    memory.close();
    EXPECT_FALSE(memory.readPoseBlock(copy.data()));
}

// The writer fills every word of the pose block with the same number k, so a copy that mixes two
// writes contains unequal words. Any accepted copy like that counts as torn.
TEST(CameraBridgeSharedMemoryThreads, TornCopiesAreNeverAccepted)
{
    ScopedObjectName object;
    cb::SharedMemory memory(object.name);
    ASSERT_TRUE(memory.open());

    std::atomic<bool> done { false };
    // A slow bridge: odd counter, the words written back to front with pauses
    // between them, even counter, a pause.
    std::thread writer([&] {
        auto* base = static_cast<uint8_t*>(memory.address);
        auto* counter = reinterpret_cast<uint64_t*>(base + cb::pose::sequence);
        auto* words = reinterpret_cast<uint64_t*>(base + cb::pose::data);
        const std::size_t count = cb::pose::dataSize / 8;
        // Write k sets the counter to 2k - 1 while it runs and 2k once complete, so k = 1 gives 1
        // then 2, and zero never reappears.
        for (uint64_t k = 1; ! done.load(); ++k)
        {
            __atomic_store_n(counter, 2 * k - 1, __ATOMIC_RELAXED);
            // Keeps the word stores from becoming visible ahead of the odd counter; otherwise a
            // reader could pick up new words while still seeing the old even value.
            std::atomic_thread_fence(std::memory_order_release);
            for (std::size_t i = count; i-- > 0;)
            {
                __atomic_store_n(words + i, k, __ATOMIC_RELAXED);
                for (int spin = 0; spin < 4; ++spin)
                    done.load(std::memory_order_relaxed);
            }
            // The release store publishes the words before the even value, so a reader that
            // acquires 2k also sees every word of write k.
            __atomic_store_n(counter, 2 * k, __ATOMIC_RELEASE);
            // Leaves the block complete for a while, giving the reader a window in which a copy
            // can succeed.
            for (int spin = 0; spin < 2000; ++spin)
                done.load(std::memory_order_relaxed);
        }
    });

    // Read only while the writer is busy.
    while (cb::loadCounter(memory.address, cb::pose::sequence) < 20)
        std::this_thread::yield();
    std::vector<uint64_t> copy(cb::pose::dataSize / 8);
    int good = 0, torn = 0;
    // Makes at least 200,000 attempts even if 5,000 good copies come early. Beyond that it goes on
    // only while good copies are short of 5,000, up to 2,000,000 attempts.
    for (int i = 0; i < 2000000 && (good < 5000 || i < 200000); ++i)
    {
        if (! memory.readPoseBlock(reinterpret_cast<uint8_t*>(copy.data())))
            continue;
        ++good;
        if (! std::all_of(copy.begin(), copy.end(), [&](uint64_t w) { return w == copy.front(); }))
            ++torn;
    }
    // The writer loops until this is set, so joining first would never return.
    done = true;
    writer.join();
    // Without one accepted copy, a torn count of zero would mean nothing.
    EXPECT_GT(good, 0);
    EXPECT_EQ(torn, 0);
}

namespace
{
// Stand-ins for the reservation call: one that records its ranges and
// reserves, one that fails as a full /dev/shm does.
std::vector<std::pair<off_t, off_t>> reservedRanges;

int recordingReserve(int fd, off_t offset, off_t length)
{
    reservedRanges.emplace_back(offset, length);
    return posix_fallocate(fd, offset, length);
}

int failingReserve(int, off_t, off_t) { return ENOSPC; }

// A valid object of full size whose pages past the header were never touched.
void makeSparseValidObject(const std::string& name)
{
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t) cb::objectSize), 0);
    const uint64_t header[2] = { cb::magic, validVersionAndSize };
    // Writes only the 16 header bytes, so at most the first page gets memory and the rest stays a
    // hole of the right length.
    ASSERT_EQ(pwrite(fd, header, sizeof(header), 0), (ssize_t) sizeof(header));
    close(fd);
}
} // namespace

TEST(CameraBridgeSharedMemory, NewAndExistingObjectsGetTheirPagesReserved)
{
    struct Case
    {
        const char* what;
        bool existing;
    };
    for (const auto& c : { Case { "new object", false }, Case { "existing sparse object", true } })
    {
        SCOPED_TRACE(c.what);
        ScopedObjectName object;
        if (c.existing)
            makeSparseValidObject(object.name);

        // The list is global, so ranges from the previous case would otherwise break the count of
        // one.
        reservedRanges.clear();
        cb::SharedMemory memory(object.name);
        memory.reserveSpace = &recordingReserve;
        ASSERT_TRUE(memory.open()) << memory.lastError;
        ASSERT_EQ(reservedRanges.size(), 1u);
        // One call must cover the object from offset 0 to its end, for an existing object as well
        // as a new one.
        EXPECT_EQ(reservedRanges.front(), std::make_pair((off_t) 0, (off_t) cb::objectSize));

        const auto status = statOf(object.name);
        EXPECT_EQ(status.st_size, (off_t) cb::objectSize);
        // st_blocks counts 512-byte units, so 1,229,440 bytes need at least 2,402 of them. A
        // sparse object with one 4 KiB page has only 8, although its st_size is already full.
        EXPECT_GE((std::size_t) status.st_blocks * 512u, cb::objectSize);
    }

    // With the real call: an untouched valid object is backed once opened.
    ScopedObjectName object;
    makeSparseValidObject(object.name);
    cb::SharedMemory memory(object.name);
    ASSERT_TRUE(memory.open()) << memory.lastError;
    EXPECT_GE((std::size_t) statOf(object.name).st_blocks * 512u, cb::objectSize);
}

// Writing to a mapped page that the full file system can't back raises SIGBUS, so a failed
// reservation must end the open before mapping. That holds even for an existing object with a
// valid header.
TEST(CameraBridgeSharedMemory, ObjectThatCannotBeBackedIsNeverMapped)
{
    for (const bool existing : { false, true })
    {
        SCOPED_TRACE(existing ? "existing object" : "new object");
        ScopedObjectName object;
        if (existing)
            makeSparseValidObject(object.name);

        cb::SharedMemory memory(object.name);
        memory.reserveSpace = &failingReserve;
        EXPECT_FALSE(memory.open());
        EXPECT_EQ(memory.lastError, "Unable to size camera bridge shared memory: No space left on device (errno 28)");
        EXPECT_FALSE(memory.isMapped());
        EXPECT_EQ(memory.fd, -1);
    }
}
