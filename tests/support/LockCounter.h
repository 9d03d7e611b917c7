#pragma once

namespace hlv::test
{
// Counts the mutex locks (blocking and try) the calling thread takes while an
// instance lives, in code linked into the test program: the framework's
// critical sections and waitable events and the standard mutexes all lock
// through pthread_mutex_lock or pthread_mutex_trylock.
class LockCounter
{
public:
    LockCounter();
    ~LockCounter();
    int count() const;

    LockCounter(const LockCounter&) = delete;
    LockCounter& operator=(const LockCounter&) = delete;
};
} // namespace hlv::test
