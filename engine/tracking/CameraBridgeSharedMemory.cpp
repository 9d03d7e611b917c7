/*
 * Maps the shared object and moves blocks of data between this process and the camera bridge
 * through it. open() has to succeed first: it creates or adopts the object, checks its owner and
 * mode, reserves its pages, maps it and stamps the header. After that client values go out through
 * writeBlock(), while poses and preview images come in through readBlock(), both relying on a
 * counter beside each block instead of a lock. A step of open() that fails goes through fail(),
 * which keeps the error text and releases whatever was already acquired.
 */
#include "engine/tracking/CameraBridgeSharedMemory.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace hlv::camera_bridge
{
namespace
{
    // Bounds readBlock(), which retries without sleeping, so a writer that stopped halfway costs
    // the reader a failed read and not a hang.
    constexpr int attempts = 8;
    constexpr mode_t ownerOnly = 0600;

    const uint64_t* wordAt(const void* base, std::size_t offset) noexcept
    {
        return reinterpret_cast<const uint64_t*>(static_cast<const uint8_t*>(base) + offset);
    }

    uint64_t* wordAt(void* base, std::size_t offset) noexcept
    {
        return reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(base) + offset);
    }

    // The shared side must be 8-byte aligned for the atomic loads; the private side goes through
    // memcpy and may have any alignment. A remainder below 8 bytes would be dropped, since size /
    // 8 rounds down.
    void copyWordsOut(const uint64_t* source, void* into, std::size_t size) noexcept
    {
        auto* target = static_cast<uint8_t*>(into);
        for (std::size_t i = 0; i < size / 8; ++i)
        {
            const uint64_t word = __atomic_load_n(source + i, __ATOMIC_RELAXED);
            std::memcpy(target + i * 8, &word, 8);
        }
    }

    void copyWordsIn(uint64_t* target, const void* from, std::size_t size) noexcept
    {
        const auto* source = static_cast<const uint8_t*>(from);
        for (std::size_t i = 0; i < size / 8; ++i)
        {
            uint64_t word;
            std::memcpy(&word, source + i * 8, 8);
            __atomic_store_n(target + i, word, __ATOMIC_RELAXED);
        }
    }

    void zeroWords(uint64_t* target, std::size_t size) noexcept
    {
        for (std::size_t i = 0; i < size / 8; ++i)
            __atomic_store_n(target + i, uint64_t { 0 }, __ATOMIC_RELAXED);
    }
} // namespace

uint64_t loadCounter(const void* base, std::size_t counterOffset) noexcept
{
    return __atomic_load_n(wordAt(base, counterOffset), __ATOMIC_ACQUIRE);
}

bool readBlock(const void* base, std::size_t counterOffset, std::size_t dataOffset, void* into,
               std::size_t size) noexcept
{
    const uint64_t* counter = wordAt(base, counterOffset);
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        const uint64_t before = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
        // A block that is unwritten or being written uses up an attempt too.
        if (before == 0 || (before & 1u) != 0)
            continue;
        copyWordsOut(wordAt(base, dataOffset), into, size);
        // Keeps the data loads above ahead of the second counter load. Without it the counter
        // could be checked early and a copy torn afterwards would pass.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (__atomic_load_n(counter, __ATOMIC_RELAXED) == before)
            return true;
    }
    // The caller's buffer may hold a partial or torn copy by now, so its contents mean nothing
    // after false.
    return false;
}

void writeBlock(void* base, std::size_t counterOffset, std::size_t dataOffset, const void* from,
                std::size_t size) noexcept
{
    uint64_t* counter = wordAt(base, counterOffset);
    uint64_t c = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
    // A writer that died inside an update leaves the counter odd. Rounding up first keeps the
    // parity right: 7 becomes 8, then 9 during the copy and 10 after it. Without this, 7 + 1 would
    // show an even counter while the data changes.
    if ((c & 1u) != 0)
        ++c;
    __atomic_store_n(counter, c + 1, __ATOMIC_RELAXED);
    // Orders the odd counter before the data words, so a reader that picked up a new word also
    // finds the counter changed when it checks again.
    std::atomic_thread_fence(std::memory_order_release);
    copyWordsIn(wordAt(base, dataOffset), from, size);
    __atomic_store_n(counter, c + 2, __ATOMIC_RELEASE);
}

std::string systemError(const char* what)
{
    // Saved first, because building the string may itself change errno.
    const int error = errno;
    return std::string(what) + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

int64_t wallClockMilliseconds() noexcept
{
    timeval now {};
    gettimeofday(&now, nullptr);
    return (int64_t) now.tv_sec * 1000 + (int64_t) now.tv_usec / 1000;
}

SharedMemory::~SharedMemory()
{
    close();
}

bool SharedMemory::fail(const char* what)
{
    // The text is taken before close(), whose system calls could overwrite errno.
    lastError = systemError(what);
    close();
    return false;
}

bool SharedMemory::open()
{
    if (address != nullptr)
        return true;
    close();

    bool initialise = false;
    // O_EXCL makes creation fail with EEXIST when the object is already there, which tells a new
    // object, to be initialised, from one to be adopted.
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, ownerOnly);
    if (fd >= 0)
    {
        initialise = true;
    }
    else
    {
        if (errno == EEXIST)
            fd = shm_open(name.c_str(), O_RDWR, ownerOnly);
        if (fd < 0)
            return fail("Unable to open camera bridge shared memory");
    }

    struct stat status {};
    if (fstat(fd, &status) != 0)
        return fail("Unable to inspect camera bridge shared memory");

    // An object another account made could be fed or read by that account.
    if (status.st_uid != geteuid())
    {
        // No system call failed here, so errno is set by hand for fail() to report.
        errno = EACCES;
        return fail("Unable to use camera bridge shared memory owned by another user");
    }
    // The mask covers the permission bits plus setuid, setgid and sticky; fchmod runs only when
    // they differ from 0600.
    if ((status.st_mode & 07777) != ownerOnly && fchmod(fd, ownerOnly) != 0)
        return fail("Unable to protect camera bridge shared memory");

    // Sized by reserving the pages: a sparse object that a full /dev/shm
    // cannot back raises SIGBUS on the first touch, the zero-fill below.
    if (status.st_size < (off_t) objectSize)
        initialise = true;
    int reserveError;
    // posix_fallocate returns its error number instead of setting errno, hence the copy into errno
    // below. A call interrupted by a signal is repeated.
    do
        reserveError = reserveSpace(fd, 0, (off_t) objectSize);
    while (reserveError == EINTR);
    if (reserveError != 0)
    {
        errno = reserveError;
        return fail("Unable to size camera bridge shared memory");
    }

    void* mapping = mmap(nullptr, objectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED)
        return fail("Unable to map camera bridge shared memory");
    address = mapping;

    const uint64_t headerWord = __atomic_load_n(wordAt(address, header::magic), __ATOMIC_ACQUIRE);
    const uint64_t versionAndSize = __atomic_load_n(wordAt(address, header::version), __ATOMIC_ACQUIRE);
    // Version and size are neighbouring 32-bit fields compared as one word. Being little-endian,
    // the version is the low half: version 3 and size 0x12C280 give 0x0012C28000000003.
    const uint64_t expectedVersionAndSize = (uint64_t) version | ((uint64_t) objectSize << 32);
    if (initialise || headerWord != magic || versionAndSize != expectedVersionAndSize)
    {
        // Zeroing also resets the block counters to 0, so old poses and images read as never
        // written.
        zeroWords(wordAt(address, 0), objectSize);
        __atomic_store_n(wordAt(address, header::magic), magic, __ATOMIC_RELAXED);
        // Stored last with release order, so a process that reads this value with acquire also
        // sees the zeros and the magic.
        __atomic_store_n(wordAt(address, header::version), expectedVersionAndSize, __ATOMIC_RELEASE);
    }

    lastError.clear();
    return true;
}

// Can be called repeatedly, as each resource is reset once released. The name is not unlinked, so
// the object and its contents outlast this handle.
void SharedMemory::close() noexcept
{
    if (address != nullptr)
    {
        munmap(address, objectSize);
        address = nullptr;
    }
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
}

void SharedMemory::writeClientBlock(const ClientBlock& values) noexcept
{
    if (address == nullptr)
        return;
    // Zero-filled so that the gaps between and after the fields go out as zeros. The 56 bytes make
    // 7 whole words.
    uint8_t data[client::dataSize] {};
    putField<int64_t>(data, client::heartbeat, values.heartbeat);
    putField<uint64_t>(data, client::recenterCount, values.recenterCount);
    putField<int32_t>(data, client::cameraIndex, values.cameraIndex);
    putField<uint8_t>(data, client::trackingEnabled, values.trackingEnabled ? 1 : 0);
    writeBlock(address, client::sequence, client::data, data, sizeof(data));
}

// The buffer must hold pose::dataSize bytes.
bool SharedMemory::readPoseBlock(uint8_t* into) const noexcept
{
    return address != nullptr && readBlock(address, pose::sequence, pose::data, into, pose::dataSize);
}

// The buffer must hold preview::dataSize bytes, over a megabyte, whatever the size of the image in
// it.
bool SharedMemory::readPreviewBlock(uint8_t* into) const noexcept
{
    return address != nullptr && readBlock(address, preview::sequence, preview::data, into, preview::dataSize);
}
} // namespace hlv::camera_bridge
