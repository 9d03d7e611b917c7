#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local bool countAllocations = false;
thread_local int allocationCount = 0;
} // namespace

void* operator new(std::size_t size)
{
    if (countAllocations)
        ++allocationCount;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// The nothrow form too (std::stable_sort's buffer uses it): left to the
// sanitizer's own, it would be freed here by a mismatched deallocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (countAllocations)
        ++allocationCount;
    return std::malloc(size == 0 ? 1 : size);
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
