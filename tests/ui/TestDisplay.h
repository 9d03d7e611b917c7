#pragma once

// An X display for programs that open windows: the window tests and the
// host check that opens the plug-in's editor.

namespace hlvtest
{
// Makes sure an X display is there: the one in DISPLAY (xvfb-run), else a
// private Xvfb started for this process. Interns the window-manager atoms the
// framework only looks up, so windows work without a window manager.
class DisplayForTests
{
public:
    DisplayForTests();
    ~DisplayForTests();

    bool isAvailable() const noexcept { return available; }

    // What the screen shows at a point, as 0xRRGGBB (the server's own
    // pixels: embedded windows of other toolkits included). -1 when the
    // point cannot be read.
    long screenPixelAt(int x, int y) const;

private:
    int privateServerPid = -1;
    void* atomConnection = nullptr;
    bool available = false;
};
} // namespace hlvtest
