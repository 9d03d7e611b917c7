#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local bool countAllocations = false;
thread_local int allocationCount = 0;

void countOne() noexcept
{
    if (countAllocations)
        ++allocationCount;
}
} // namespace

// The C allocation functions as well: the framework's containers allocate
// with malloc and realloc, not operator new. The test programs link with
// --wrap for these names, so every call from statically linked code (ours and
// the framework's) arrives here.
extern "C"
{
    void* __real_malloc(std::size_t size);
    void* __real_calloc(std::size_t count, std::size_t size);
    void* __real_realloc(void* p, std::size_t size);
    int __real_posix_memalign(void** p, std::size_t alignment, std::size_t size);
    void* __real_aligned_alloc(std::size_t alignment, std::size_t size);

    void* __wrap_malloc(std::size_t size)
    {
        countOne();
        return __real_malloc(size);
    }

    void* __wrap_calloc(std::size_t count, std::size_t size)
    {
        countOne();
        return __real_calloc(count, size);
    }

    void* __wrap_realloc(void* p, std::size_t size)
    {
        countOne();
        return __real_realloc(p, size);
    }

    int __wrap_posix_memalign(void** p, std::size_t alignment, std::size_t size)
    {
        countOne();
        return __real_posix_memalign(p, alignment, size);
    }

    void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size)
    {
        countOne();
        return __real_aligned_alloc(alignment, size);
    }
}

void* operator new(std::size_t size)
{
    countOne();
    if (void* p = __real_malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// The nothrow form too (std::stable_sort's buffer uses it): left to the
// sanitizer's own, it would be freed here by a mismatched deallocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    countOne();
    return __real_malloc(size == 0 ? 1 : size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace hlv::test
{
AllocationCounter::AllocationCounter()
{
    allocationCount = 0;
    countAllocations = true;
}

AllocationCounter::~AllocationCounter() { countAllocations = false; }

int AllocationCounter::count() const { return allocationCount; }
} // namespace hlv::test
