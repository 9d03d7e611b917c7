#pragma once

namespace hlv::test
{
// Counts the allocations the calling thread makes while an instance lives:
// operator new and, in code linked into the test program, the C allocation
// functions.
class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();
    int count() const;

    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
};
} // namespace hlv::test
