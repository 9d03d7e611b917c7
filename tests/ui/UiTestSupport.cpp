/*
 * Lets a test examine a component in three ways: as rendered pixels, as the list of drawing
 * operations it issued, and by its reaction to injected mouse events. For the list, a recording
 * context mirrors the transform and fill it passes on to a software renderer, so each operation is
 * logged in the outer coordinates. The desktop window sends mouse events to the component's peer
 * on an artificial clock and remembers the buttons held between calls. Work that a handler posts
 * for later runs once the message queue is pumped.
 */
#include "UiTestSupport.h"

#include <cmath>
#include <memory>

namespace hlvtest
{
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
    // FileOutputStream appends to an existing file, so without this a second run would leave the
    // old PNG in front.
    file.deleteFile();

    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    // An empty File tells the caller that opening or encoding failed; a folder that could not be
    // created shows up here too.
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
    // Outside the image getPixelAt returns transparent black, which would count as a match for
    // dark colours. An area wholly outside gives 0.
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            // Alpha is not compared. With a tolerance of 2, a red of 100 accepts 98 to 102.
            if (std::abs(c.getRed() - colour.getRed()) <= tolerance && std::abs(c.getGreen() - colour.getGreen()) <= tolerance
                && std::abs(c.getBlue() - colour.getBlue()) <= tolerance)
                ++count;
        }
    return count;
}

//==============================================================================
RecordingContext::RecordingContext(const juce::Image& target) : renderer(target) {}
RecordingContext::~RecordingContext() = default;

// A gradient with three stops adds three entries and an image fill adds none, so the result does
// not line up with the operations by index.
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

// The fill is copied at the time of drawing, so a later setFill leaves earlier entries alone.
void RecordingContext::record(DrawOperation::Kind kind, juce::Rectangle<float> localBounds, bool negativeSize)
{
    operations.push_back({ kind, localBounds.transformedBy(transform), negativeSize, currentFill });
}

bool RecordingContext::isVectorDevice() const { return renderer.isVectorDevice(); }

void RecordingContext::setOrigin(juce::Point<int> origin)
{
    // The new translation applies before the transform already in force: under a scale of 2, an
    // origin of (10, 5) puts local (0, 0) at (20, 10).
    transform = juce::AffineTransform::translation(origin.toFloat()).followedBy(transform);
    renderer.setOrigin(origin);
}

void RecordingContext::addTransform(const juce::AffineTransform& t)
{
    // Same order as in setOrigin: a scale of 2 added after an origin of (10, 5) maps local (3, 0)
    // to (16, 5).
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
    // Both stacks are pushed and popped together, so checking one is enough. An unmatched restore
    // keeps the current transform and fill but still reaches the renderer.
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
    // The sign is tested here because transforming a rectangle rebuilds it from its corners, after
    // which a negative size no longer shows.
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
    // The whole list becomes one entry with its enclosing bounds; gaps between the rectangles are
    // not visible in the record.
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
    // The rectangle is built from sorted corners and leaves out the thickness: a line from (10, 4)
    // to (2, 4) gives x 2, width 8 and height 0.
    record(DrawOperation::Kind::line, juce::Rectangle<float>(line.getStart(), line.getEnd()));
    renderer.drawLine(line);
}

void RecordingContext::setFont(const juce::Font& font) { renderer.setFont(font); }
const juce::Font& RecordingContext::getFont() { return renderer.getFont(); }

void RecordingContext::drawGlyph(int glyphNumber, const juce::AffineTransform& t)
{
    // A glyph gets empty bounds, so its entry tells that text was drawn and with which fill, not
    // how large it was.
    record(DrawOperation::Kind::glyph, {});
    renderer.drawGlyph(glyphNumber, t);
}

std::vector<DrawOperation> recordDrawing(int width, int height, const std::function<void(juce::Graphics&)>& draw)
{
    // A component without a size still needs a valid image to draw on, hence at least 1 x 1.
    juce::Image image(juce::Image::ARGB, std::max(width, 1), std::max(height, 1), true);
    RecordingContext context(image);
    {
        juce::Graphics g(context);
        draw(g);
    }
    // The operations are a member of a local, so without the move the return would copy them.
    return std::move(context.operations);
}

std::vector<DrawOperation> recordPaint(juce::Component& component)
{
    // Child components are painted as well, and passing false keeps the component's own alpha in
    // effect.
    return recordDrawing(component.getWidth(), component.getHeight(),
                         [&component](juce::Graphics& g) { component.paintEntireComponent(g, false); });
}

//==============================================================================
TestWindow::TestWindow(juce::Component& c) : content(c), eventTime(juce::Time::currentTimeMillis())
{
    content.setTopLeftPosition(0, 0);
    // The peer that takes the mouse events exists only from here on.
    content.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    content.setVisible(true);
}

TestWindow::~TestWindow()
{
    // The modifiers are global to JUCE: a button or key still held here would carry over into the
    // next test.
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
    // Each event is stamped 5 ms after the last whatever the real time, so click and double-click
    // timing does not depend on the machine's speed.
    eventTime += 5;
    peer().handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, position.toFloat(), mods,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                            eventTime);
}

void TestWindow::moveTo(juce::Point<int> position, juce::ModifierKeys mods)
{
    // Buttons come from the last press, not from the caller, so a move between press and release
    // arrives as a drag.
    send(position, mods.withoutMouseButtons().withFlags(buttonsDown.getRawFlags()));
}

void TestWindow::press(juce::Point<int> position, juce::ModifierKeys buttonAndKeys)
{
    // The pointer arrives first, as a real one would, so the component sees the move before the
    // button goes down.
    moveTo(position, buttonAndKeys.withoutMouseButtons());
    buttonsDown = juce::ModifierKeys(buttonAndKeys.getRawFlags() & juce::ModifierKeys::allMouseButtonModifiers);
    send(position, buttonAndKeys);
}

void TestWindow::release(juce::Point<int> position, juce::ModifierKeys keys)
{
    // Cleared before sending, because an event with no buttons is what the peer takes as the
    // mouse-up. All held buttons go up together.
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
    // handleMouseWheel has no modifier argument, so the keys must be set globally; this also drops
    // button flags the move may have put there.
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
    // The second press comes 15 ms after the first (release, move, press at 5 ms each), well
    // within the double-click interval.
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

void deliverPostedMessages()
{
    // Shared with the callback, so the flag outlives whichever side finishes first. Messages
    // posted while others are being delivered may land behind the marker and stay queued.
    auto delivered = std::make_shared<bool>(false);
    juce::MessageManager::callAsync([delivered] { *delivered = true; });
    while (! *delivered)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
}
} // namespace hlvtest
