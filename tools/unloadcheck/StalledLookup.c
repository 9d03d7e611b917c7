// Preloaded into the unload check's host: every name lookup stalls, as when
// the name servers do not answer. The host asks it, through the functions at
// the end, whether a lookup has begun, and can have a stalled lookup open a
// library (which takes the dynamic loader's lock) while the host unloads.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int lookupsBegun = 0;
static int openRequested = 0, openEntering = 0, openDone = 0;

static struct timespec secondsFromNow(long seconds)
{
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += seconds;
    return at;
}

static long stallSeconds(void)
{
    const char* text = getenv("HLV_STALL_SECONDS");
    return text != NULL && atol(text) > 0 ? atol(text) : 600;
}

static int waitFor(const int* flag, long seconds)
{
    const struct timespec until = secondsFromNow(seconds);
    while (! *flag)
        if (pthread_cond_timedwait(&changed, &mutex, &until) == ETIMEDOUT)
            break;
    return *flag;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result)
{
    (void) node, (void) service, (void) hints, (void) result;
    const struct timespec stallEnds = secondsFromNow(stallSeconds());

    pthread_mutex_lock(&mutex);
    ++lookupsBegun;
    pthread_cond_broadcast(&changed);
    for (;;)
    {
        if (openRequested && ! openEntering)
        {
            openEntering = 1;
            pthread_cond_broadcast(&changed);
            pthread_mutex_unlock(&mutex);
            void* library = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
            if (library != NULL)
                dlclose(library);
            pthread_mutex_lock(&mutex);
            openDone = 1;
            pthread_cond_broadcast(&changed);
        }
        if (pthread_cond_timedwait(&changed, &mutex, &stallEnds) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&mutex);
    return EAI_AGAIN;
}

// 1 once a lookup has begun, 0 when none began within the given time.
int hlvStallWaitForLookup(long seconds)
{
    pthread_mutex_lock(&mutex);
    const int begun = waitFor(&lookupsBegun, seconds);
    pthread_mutex_unlock(&mutex);
    return begun;
}

// Asks a stalled lookup to open a library; 1 once it is about to.
int hlvStallOpenLibraryFromLookup(long seconds)
{
    pthread_mutex_lock(&mutex);
    openRequested = 1;
    pthread_cond_broadcast(&changed);
    const int entering = waitFor(&openEntering, seconds);
    pthread_mutex_unlock(&mutex);
    return entering;
}

// 1 once the lookup's library open has returned.
int hlvStallWaitForLibraryOpened(long seconds)
{
    pthread_mutex_lock(&mutex);
    const int done = waitFor(&openDone, seconds);
    pthread_mutex_unlock(&mutex);
    return done;
}
