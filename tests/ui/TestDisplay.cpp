#include "TestDisplay.h"
#include "tests/support/HangBound.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hlvtest
{
namespace
{
// Looked up by the framework "only if they exist"; without a window manager
// nobody creates them and the framework then sets properties with atom 0.
const char* const windowManagerAtoms[] = {
    "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
    "_NET_WM_PING", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_ABOVE", "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN",
    "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE", "_NET_FRAME_EXTENTS", "_NET_WORKAREA",
    "_MOTIF_WM_HINTS", "_WIN_HINTS", "KWM_WIN_DECORATION", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE",
};

// Starts Xvfb on the given display number; it reports the number through
// -displayfd once it accepts clients, or exits when the number is taken.
int startServerOn(int number, std::string& display)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;

    const pid_t pid = fork();
    if (pid == 0)
    {
        // The server goes with this process, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        // Its notes on display numbers already taken are of no interest.
        if (auto* quiet = std::freopen("/dev/null", "w", stderr); quiet == nullptr)
            _exit(127);
        const std::string name = ":" + std::to_string(number);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", name.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
               "tcp", "-noreset", (char*) nullptr);
        _exit(127);
    }

    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        return -1;
    }

    std::string reported;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        reported += c;
    close(fds[0]);

    if (reported.empty())
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    display = ":" + reported;
    return (int) pid;
}

// A private server on a high display number. Left to itself Xvfb takes the
// lowest free number, often :0, which every program without DISPLAY falls
// back to: such a program would lose its display when this test ends.
int startPrivateServer(std::string& display)
{
    const int base = 100 + (int) (getpid() % 3000);
    for (int attempt = 0; attempt < 64; ++attempt)
    {
        const int pid = startServerOn(base + attempt * 37, display);
        if (pid > 0)
            return pid;
    }
    return -1;
}
} // namespace

DisplayForTests::DisplayForTests()
{
    const char* existing = std::getenv("DISPLAY");
    if (existing == nullptr || *existing == '\0')
    {
        std::string display;
        privateServerPid = startPrivateServer(display);
        if (privateServerPid > 0)
            setenv("DISPLAY", display.c_str(), 1);
    }

    // Kept open for the whole run: interned atoms live as long as a client
    // of the server does.
    // A server shared by many test processes at once now and then refuses a
    // connection for a moment: tries again until it answers.
    Display* connection = XOpenDisplay(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hlv::test::hangBoundMilliseconds);
    while (connection == nullptr && std::chrono::steady_clock::now() < deadline)
    {
        usleep(100 * 1000);
        connection = XOpenDisplay(nullptr);
    }
    if (connection == nullptr)
        return;

    for (const auto* name : windowManagerAtoms)
        XInternAtom(connection, name, False);

    // Park the real pointer away from the windows the tests open.
    const auto root = DefaultRootWindow(connection);
    XWarpPointer(connection, None, root, 0, 0, 0, 0, DisplayWidth(connection, 0) - 1,
                 DisplayHeight(connection, 0) - 1);
    XSync(connection, False);

    atomConnection = connection;
    available = true;
}

long DisplayForTests::screenPixelAt(int x, int y) const
{
    auto* connection = static_cast<Display*>(atomConnection);
    if (connection == nullptr || x < 0 || y < 0 || x >= DisplayWidth(connection, 0) || y >= DisplayHeight(connection, 0))
        return -1;

    XSync(connection, False);
    auto* image = XGetImage(connection, DefaultRootWindow(connection), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return -1;
    const auto pixel = (long) (XGetPixel(image, 0, 0) & 0xFFFFFFul);
    XDestroyImage(image);
    return pixel;
}

DisplayForTests::~DisplayForTests()
{
    if (atomConnection != nullptr)
        XCloseDisplay(static_cast<Display*>(atomConnection));

    if (privateServerPid > 0)
    {
        kill(privateServerPid, SIGTERM);
        waitpid(privateServerPid, nullptr, 0);
    }
}
} // namespace hlvtest
