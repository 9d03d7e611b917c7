#include "UiTestSupport.h"

#include <X11/Xlib.h>

#include <cmath>
#include <csignal>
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
    auto* connection = XOpenDisplay(nullptr);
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

//==============================================================================
juce::File snapshotFolder()
{
    juce::File folder(HLV_UI_SNAPSHOT_DIR);
    folder.createDirectory();
    return folder;
}

juce::File writeSnapshot(const juce::Image& image, const juce::String& name)
{
    auto file = snapshotFolder().getChildFile(name + ".png");
    file.deleteFile();

    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream(image, out))
        return {};
    return file;
}

juce::Image renderComponent(juce::Component& component, float scale)
{
    return component.createComponentSnapshot(component.getLocalBounds(), true, scale);
}

juce::File snapshot(juce::Component& component, const juce::String& name, float scale)
{
    return writeSnapshot(renderComponent(component, scale), name);
}

int countPixelsNear(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    int count = 0;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            if (std::abs(c.getRed() - colour.getRed()) <= tolerance && std::abs(c.getGreen() - colour.getGreen()) <= tolerance
                && std::abs(c.getBlue() - colour.getBlue()) <= tolerance)
                ++count;
        }
    return count;
}

//==============================================================================
RecordingContext::RecordingContext(const juce::Image& target) : renderer(target) {}
RecordingContext::~RecordingContext() = default;

std::vector<juce::uint8> alphasOf(const std::vector<DrawOperation>& operations)
{
    std::vector<juce::uint8> alphas;
    for (const auto& op : operations)
    {
        if (op.fill.isColour())
            alphas.push_back(op.fill.colour.getAlpha());
        else if (op.fill.isGradient())
            for (int i = 0; i < op.fill.gradient->getNumColours(); ++i)
                alphas.push_back(op.fill.gradient->getColour(i).getAlpha());
    }
    return alphas;
}

void RecordingContext::record(DrawOperation::Kind kind, juce::Rectangle<float> localBounds, bool negativeSize)
{
    operations.push_back({ kind, localBounds.transformedBy(transform), negativeSize, currentFill });
}

bool RecordingContext::isVectorDevice() const { return renderer.isVectorDevice(); }

void RecordingContext::setOrigin(juce::Point<int> origin)
{
    transform = juce::AffineTransform::translation(origin.toFloat()).followedBy(transform);
    renderer.setOrigin(origin);
}

void RecordingContext::addTransform(const juce::AffineTransform& t)
{
    transform = t.followedBy(transform);
    renderer.addTransform(t);
}

float RecordingContext::getPhysicalPixelScaleFactor() { return renderer.getPhysicalPixelScaleFactor(); }
bool RecordingContext::clipToRectangle(const juce::Rectangle<int>& r) { return renderer.clipToRectangle(r); }
bool RecordingContext::clipToRectangleList(const juce::RectangleList<int>& r) { return renderer.clipToRectangleList(r); }
void RecordingContext::excludeClipRectangle(const juce::Rectangle<int>& r) { renderer.excludeClipRectangle(r); }
void RecordingContext::clipToPath(const juce::Path& p, const juce::AffineTransform& t) { renderer.clipToPath(p, t); }
void RecordingContext::clipToImageAlpha(const juce::Image& i, const juce::AffineTransform& t) { renderer.clipToImageAlpha(i, t); }
bool RecordingContext::clipRegionIntersects(const juce::Rectangle<int>& r) { return renderer.clipRegionIntersects(r); }
juce::Rectangle<int> RecordingContext::getClipBounds() const { return renderer.getClipBounds(); }
bool RecordingContext::isClipEmpty() const { return renderer.isClipEmpty(); }

void RecordingContext::saveState()
{
    savedTransforms.push_back(transform);
    savedFills.push_back(currentFill);
    renderer.saveState();
}

void RecordingContext::restoreState()
{
    if (! savedTransforms.empty())
    {
        transform = savedTransforms.back();
        savedTransforms.pop_back();
        currentFill = savedFills.back();
        savedFills.pop_back();
    }
    renderer.restoreState();
}

void RecordingContext::beginTransparencyLayer(float opacity) { renderer.beginTransparencyLayer(opacity); }
void RecordingContext::endTransparencyLayer() { renderer.endTransparencyLayer(); }

void RecordingContext::setFill(const juce::FillType& fill)
{
    currentFill = fill;
    renderer.setFill(fill);
}

void RecordingContext::setOpacity(float opacity) { renderer.setOpacity(opacity); }
void RecordingContext::setInterpolationQuality(juce::Graphics::ResamplingQuality q) { renderer.setInterpolationQuality(q); }

void RecordingContext::fillRect(const juce::Rectangle<int>& r, bool replace)
{
    record(DrawOperation::Kind::rectangle, r.toFloat(), r.getWidth() < 0 || r.getHeight() < 0);
    renderer.fillRect(r, replace);
}

void RecordingContext::fillRect(const juce::Rectangle<float>& r)
{
    record(DrawOperation::Kind::rectangle, r, r.getWidth() < 0.0f || r.getHeight() < 0.0f);
    renderer.fillRect(r);
}

void RecordingContext::fillRectList(const juce::RectangleList<float>& list)
{
    record(DrawOperation::Kind::rectangleList, list.getBounds());
    renderer.fillRectList(list);
}

void RecordingContext::fillPath(const juce::Path& path, const juce::AffineTransform& t)
{
    record(DrawOperation::Kind::path, path.getBoundsTransformed(t));
    renderer.fillPath(path, t);
}

void RecordingContext::drawImage(const juce::Image& image, const juce::AffineTransform& t)
{
    record(DrawOperation::Kind::image, image.getBounds().toFloat().transformedBy(t));
    renderer.drawImage(image, t);
}

void RecordingContext::drawLine(const juce::Line<float>& line)
{
    record(DrawOperation::Kind::line, juce::Rectangle<float>(line.getStart(), line.getEnd()));
    renderer.drawLine(line);
}

void RecordingContext::setFont(const juce::Font& font) { renderer.setFont(font); }
const juce::Font& RecordingContext::getFont() { return renderer.getFont(); }

void RecordingContext::drawGlyph(int glyphNumber, const juce::AffineTransform& t)
{
    record(DrawOperation::Kind::glyph, {});
    renderer.drawGlyph(glyphNumber, t);
}

std::vector<DrawOperation> recordDrawing(int width, int height, const std::function<void(juce::Graphics&)>& draw)
{
    juce::Image image(juce::Image::ARGB, std::max(width, 1), std::max(height, 1), true);
    RecordingContext context(image);
    {
        juce::Graphics g(context);
        draw(g);
    }
    return std::move(context.operations);
}

std::vector<DrawOperation> recordPaint(juce::Component& component)
{
    return recordDrawing(component.getWidth(), component.getHeight(),
                         [&component](juce::Graphics& g) { component.paintEntireComponent(g, false); });
}

//==============================================================================
TestWindow::TestWindow(juce::Component& c) : content(c), eventTime(juce::Time::currentTimeMillis())
{
    content.setTopLeftPosition(0, 0);
    content.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    content.setVisible(true);
}

TestWindow::~TestWindow()
{
    juce::ModifierKeys::currentModifiers = {};
    content.removeFromDesktop();
}

juce::ComponentPeer& TestWindow::peer() const
{
    auto* p = content.getPeer();
    jassert(p != nullptr);
    return *p;
}

void TestWindow::send(juce::Point<int> position, juce::ModifierKeys mods)
{
    // The windowing layer keeps the keyboard modifiers here; mouse-up events
    // take theirs from it.
    juce::ModifierKeys::currentModifiers = mods;
    eventTime += 5;
    peer().handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, position.toFloat(), mods,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                            eventTime);
}

void TestWindow::moveTo(juce::Point<int> position, juce::ModifierKeys mods)
{
    send(position, mods.withoutMouseButtons().withFlags(buttonsDown.getRawFlags()));
}

void TestWindow::press(juce::Point<int> position, juce::ModifierKeys buttonAndKeys)
{
    moveTo(position, buttonAndKeys.withoutMouseButtons());
    buttonsDown = juce::ModifierKeys(buttonAndKeys.getRawFlags() & juce::ModifierKeys::allMouseButtonModifiers);
    send(position, buttonAndKeys);
}

void TestWindow::release(juce::Point<int> position, juce::ModifierKeys keys)
{
    buttonsDown = {};
    send(position, keys.withoutMouseButtons());
}

void TestWindow::click(juce::Point<int> position, juce::ModifierKeys buttonAndKeys)
{
    press(position, buttonAndKeys);
    release(position, buttonAndKeys.withoutMouseButtons());
}

void TestWindow::wheel(juce::Point<int> position, float deltaY, juce::ModifierKeys keys)
{
    moveTo(position, keys);
    juce::ModifierKeys::currentModifiers = keys.withoutMouseButtons();
    eventTime += 5;
    juce::MouseWheelDetails details;
    details.deltaX = 0.0f;
    details.deltaY = deltaY;
    details.isReversed = false;
    details.isSmooth = false;
    details.isInertial = false;
    peer().handleMouseWheel(juce::MouseInputSource::InputSourceType::mouse, position.toFloat(), eventTime, details);
}

void TestWindow::doubleClick(juce::Point<int> position)
{
    click(position);
    click(position);
}

void TestWindow::drag(juce::Point<int> from, juce::Point<int> to, juce::ModifierKeys keys)
{
    const auto held = keys.withoutMouseButtons();
    press(from, held.withFlags(juce::ModifierKeys::leftButtonModifier));
    constexpr int steps = 8;
    for (int i = 1; i <= steps; ++i)
        send(from + (to - from) * i / steps, held.withFlags(buttonsDown.getRawFlags()));
    release(to, held);
}
} // namespace hlvtest
