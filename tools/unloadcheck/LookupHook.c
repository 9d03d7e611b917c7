// A name lookup for the quit checks, linked into the test build of the update
// check helper and preloaded into hosts: every lookup is answered with
// 127.0.0.1 and a port of the check's choosing after a short random delay,
// or stalls as when the name servers do not answer. Its settings come from
// the file named by HLV_LOOKUP_HOOK or, failing that (the helper runs with an
// empty environment), from lookup-hook.conf beside the program:
//   port=N          the port every answer carries
//   delay_max_ms=N  each answer waits a random 0..N-1 ms
//   stall=1         never answer (until killed)
//   begun=PATH      written when a lookup begins: "PID NANOSECONDS\n"
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct HookSettings
{
    int port, delayMaxMs, stall;
    char begun[PATH_MAX];
};

static void readSettings(struct HookSettings* settings)
{
    memset(settings, 0, sizeof *settings);
    settings->port = 443;
    char path[PATH_MAX] = "";
    const char* named = getenv("HLV_LOOKUP_HOOK");
    if (named != NULL)
        snprintf(path, sizeof path, "%s", named);
    else
    {
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 32);
        if (length <= 0)
            return;
        path[length] = '\0';
        char* slash = strrchr(path, '/');
        if (slash == NULL)
            return;
        strcpy(slash + 1, "lookup-hook.conf");
    }
    FILE* file = fopen(path, "re");
    if (file == NULL)
        return;
    char line[PATH_MAX + 32];
    while (fgets(line, sizeof line, file) != NULL)
    {
        line[strcspn(line, "\r\n")] = '\0';
        if (strncmp(line, "port=", 5) == 0)
            settings->port = atoi(line + 5);
        else if (strncmp(line, "delay_max_ms=", 13) == 0)
            settings->delayMaxMs = atoi(line + 13);
        else if (strncmp(line, "stall=", 6) == 0)
            settings->stall = atoi(line + 6);
        else if (strncmp(line, "begun=", 6) == 0)
            snprintf(settings->begun, sizeof settings->begun, "%s", line + 6);
    }
    fclose(file);
}

static long long monotonicNanoseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long) now.tv_sec * 1000000000LL + now.tv_nsec;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result)
{
    (void) node, (void) service;
    struct HookSettings settings;
    readSettings(&settings);

    if (settings.begun[0] != '\0')
    {
        char text[64];
        const int length = snprintf(text, sizeof text, "%d %lld\n", (int) getpid(), monotonicNanoseconds());
        const int fd = open(settings.begun, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            if (write(fd, text, (size_t) length) != length)
                (void) 0;
            close(fd);
        }
    }
    if (settings.stall)
        for (;;)
            pause();

    if (settings.delayMaxMs > 0)
    {
        srand((unsigned) (monotonicNanoseconds() ^ getpid()));
        const long delayMs = rand() % settings.delayMaxMs;
        const struct timespec delay = { delayMs / 1000, (delayMs % 1000) * 1000000L };
        nanosleep(&delay, NULL);
    }
    if (hints != NULL && hints->ai_family == AF_INET6)
        return EAI_NONAME;

    struct
    {
        struct addrinfo info;
        struct sockaddr_in address;
    }* answer = calloc(1, sizeof *answer);
    if (answer == NULL)
        return EAI_MEMORY;
    answer->address.sin_family = AF_INET;
    answer->address.sin_port = htons((unsigned short) settings.port);
    answer->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    answer->info.ai_family = AF_INET;
    answer->info.ai_socktype = hints != NULL && hints->ai_socktype != 0 ? hints->ai_socktype : SOCK_STREAM;
    answer->info.ai_protocol = IPPROTO_TCP;
    answer->info.ai_addrlen = sizeof answer->address;
    answer->info.ai_addr = (struct sockaddr*) &answer->address;
    *result = &answer->info;
    return 0;
}

// The answer is one allocation; lookups of the real resolver never reach here.
void freeaddrinfo(struct addrinfo* list)
{
    free(list);
}
