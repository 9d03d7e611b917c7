#include "LockCounter.h"

#include <pthread.h>

namespace
{
thread_local bool countLocks = false;
thread_local int lockCount = 0;
} // namespace

// The test programs link with --wrap for these names, so every call from
// statically linked code (ours and the framework's) arrives here.
extern "C"
{
    int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
    int __real_pthread_mutex_trylock(pthread_mutex_t* mutex);

    int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex)
    {
        if (countLocks)
            ++lockCount;
        return __real_pthread_mutex_lock(mutex);
    }

    int __wrap_pthread_mutex_trylock(pthread_mutex_t* mutex)
    {
        if (countLocks)
            ++lockCount;
        return __real_pthread_mutex_trylock(mutex);
    }
}

namespace hlv::test
{
LockCounter::LockCounter()
{
    lockCount = 0;
    countLocks = true;
}

LockCounter::~LockCounter() { countLocks = false; }

int LockCounter::count() const { return lockCount; }
} // namespace hlv::test
