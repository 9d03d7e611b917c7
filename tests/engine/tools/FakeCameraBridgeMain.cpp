// A stand-in camera bridge for tests.
//   --create NAME MODE      creates the shared object NAME with permission bits MODE (octal)
//   --shared-memory NAME    serves NAME as the bridge does: heartbeats and one pose, until the
//                           plug-in switches tracking off or goes quiet (at most 30 s)
#include "tests/support/FakeCameraBridge.h"
#include "tests/support/HangBound.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
int create(const char* name, const char* modeText)
{
    const auto mode = (mode_t) std::strtoul(modeText, nullptr, 8);
    // O_EXCL refuses a name that already exists, so an object left from before is never reused.
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, mode);
    // The umask strips bits at creation (0666 under umask 022 becomes 0644), so fchmod sets the
    // exact mode. ftruncate gives the new, empty object its size, and the checks stop at the first
    // failure so that errno still belongs to it.
    if (fd < 0 || fchmod(fd, mode) != 0 || ftruncate(fd, (off_t) hlv::camera_bridge::objectSize) != 0)
    {
        std::perror("fake bridge");
        return 1;
    }
    // The object outlives this descriptor and the process until its name is unlinked.
    close(fd);
    return 0;
}

int serve(const char* name)
{
    using namespace std::chrono;
    hlv::test::FakeCameraBridge bridge(name);
    const auto start = steady_clock::now();
    while (! bridge.attach())
    {
        if (steady_clock::now() - start > milliseconds(hlv::test::hangBoundMilliseconds))
            return 1;
        std::this_thread::sleep_for(milliseconds(10));
    }
    bridge.setStatusText("Fake bridge process");
    bridge.start();
    hlv::HeadPoseAngles pose;
    pose.yaw = 0.25f;
    pose.tracking = true;
    pose.confidence = 1.0f;
    pose.timestampSeconds = (double) duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() * 1e-6;
    bridge.publishPose(pose);

    // A client that has not switched tracking on yet must not end the loop, so off counts only
    // after on was seen.
    bool seenOn = false;
    // Measured from the same start as the wait for attach, so both loops share one limit.
    while (steady_clock::now() - start < milliseconds(hlv::test::hangBoundMilliseconds))
    {
        hlv::camera_bridge::ClientBlock client;
        if (bridge.readClientBlock(client))
        {
            seenOn = seenOn || client.trackingEnabled;
            // A heartbeat of 10000 counts as quiet from 13001 on, even if tracking was never on.
            const bool quiet = hlv::camera_bridge::wallClockMilliseconds() > client.heartbeat + 3000;
            if ((seenOn && ! client.trackingEnabled) || quiet)
                break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--create") == 0)
        return create(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "--shared-memory") == 0)
        return serve(argv[2]);
    std::fprintf(stderr, "usage: %s --create NAME MODE | --shared-memory NAME\n", argv[0]);
    return 2;
}
