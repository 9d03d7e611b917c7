#pragma once

// Helpers for the window tests: a private display, snapshots to PNG, a
// render state forced on, a graphics context that records what is drawn, and
// a desktop window that takes injected mouse events.

#include "TestDisplay.h"
#include "ui/HdrRenderState.h"
#include "ui/HlvLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>
#include <vector>

namespace hlvtest
{
// Folder the snapshots go to (in the build tree).
juce::File snapshotFolder();
juce::File writeSnapshot(const juce::Image&, const juce::String& name);

// The component painted into an ARGB image (its own bounds, at scale).
juce::Image renderComponent(juce::Component&, float scale = 1.0f);
juce::File snapshot(juce::Component&, const juce::String& name, float scale = 1.0f);

// Forces the render state for the scope, so the tagged paint paths run.
class ScopedRenderState
{
public:
    explicit ScopedRenderState(hlv::hdr::RenderState forced) : previous(hlv::hdr::currentRenderState)
    {
        hlv::hdr::currentRenderState = forced;
    }
    ~ScopedRenderState() { hlv::hdr::currentRenderState = previous; }

    static hlv::hdr::RenderState edrOn() { return { true, true }; }
    static hlv::hdr::RenderState edrOff() { return { false, false }; }

private:
    hlv::hdr::RenderState previous;
};

// The window's look-and-feel as the default for the scope: text drawn with
// plain fonts then resolves to the window's face.
class ScopedWindowLookAndFeel
{
public:
    ScopedWindowLookAndFeel() { juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel); }
    ~ScopedWindowLookAndFeel()
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        juce::Typeface::clearTypefaceCache();
    }

    hlv::HlvLookAndFeel lookAndFeel;
};

// Number of pixels in the area whose colour is within `tolerance` of the
// given colour on each of red, green and blue.
int countPixelsNear(const juce::Image&, juce::Rectangle<int> area, juce::Colour, int tolerance);

// One drawing operation as the recording context saw it.
struct DrawOperation
{
    enum class Kind { rectangle, rectangleList, path, line, glyph, image };
    Kind kind;
    juce::Rectangle<float> bounds; // in the coordinates of the Graphics it was drawn with
    bool negativeSize = false;      // a rectangle was handed over with a negative width or height
    juce::FillType fill;
};

// Forwards everything to a software renderer over an image and records each
// fill, rectangle and path on the way.
class RecordingContext : public juce::LowLevelGraphicsContext
{
public:
    explicit RecordingContext(const juce::Image& target);
    ~RecordingContext() override;

    std::vector<DrawOperation> operations;

    bool isVectorDevice() const override;
    void setOrigin(juce::Point<int>) override;
    void addTransform(const juce::AffineTransform&) override;
    float getPhysicalPixelScaleFactor() override;
    bool clipToRectangle(const juce::Rectangle<int>&) override;
    bool clipToRectangleList(const juce::RectangleList<int>&) override;
    void excludeClipRectangle(const juce::Rectangle<int>&) override;
    void clipToPath(const juce::Path&, const juce::AffineTransform&) override;
    void clipToImageAlpha(const juce::Image&, const juce::AffineTransform&) override;
    bool clipRegionIntersects(const juce::Rectangle<int>&) override;
    juce::Rectangle<int> getClipBounds() const override;
    bool isClipEmpty() const override;
    void saveState() override;
    void restoreState() override;
    void beginTransparencyLayer(float opacity) override;
    void endTransparencyLayer() override;
    void setFill(const juce::FillType&) override;
    void setOpacity(float) override;
    void setInterpolationQuality(juce::Graphics::ResamplingQuality) override;
    void fillRect(const juce::Rectangle<int>&, bool replaceExistingContents) override;
    void fillRect(const juce::Rectangle<float>&) override;
    void fillRectList(const juce::RectangleList<float>&) override;
    void fillPath(const juce::Path&, const juce::AffineTransform&) override;
    void drawImage(const juce::Image&, const juce::AffineTransform&) override;
    void drawLine(const juce::Line<float>&) override;
    void setFont(const juce::Font&) override;
    const juce::Font& getFont() override;
    void drawGlyph(int glyphNumber, const juce::AffineTransform&) override;

private:
    void record(DrawOperation::Kind, juce::Rectangle<float> localBounds, bool negativeSize = false);

    juce::LowLevelGraphicsSoftwareRenderer renderer;
    juce::FillType currentFill;
    juce::AffineTransform transform;
    std::vector<juce::AffineTransform> savedTransforms;
    std::vector<juce::FillType> savedFills;
};

// Paints the component into a recording context of its size.
std::vector<DrawOperation> recordPaint(juce::Component&);

// Runs the drawing code on a recording context over a w x h image.
std::vector<DrawOperation> recordDrawing(int width, int height, const std::function<void(juce::Graphics&)>& draw);

// Every alpha the fills of the operations carried (colours and gradient stops).
std::vector<juce::uint8> alphasOf(const std::vector<DrawOperation>&);

// A component shown as a desktop window at the top-left of the screen, with
// mouse events injected through its peer as the windowing system would
// deliver them.
class TestWindow
{
public:
    explicit TestWindow(juce::Component& content);
    ~TestWindow();

    juce::ComponentPeer& peer() const;

    void moveTo(juce::Point<int> position, juce::ModifierKeys mods = {});
    void press(juce::Point<int> position, juce::ModifierKeys buttonAndKeys = leftButton());
    void release(juce::Point<int> position, juce::ModifierKeys keys = {});
    // Press and release at one point, a few milliseconds apart.
    void click(juce::Point<int> position, juce::ModifierKeys buttonAndKeys = leftButton());
    // Press, move in steps to the end point, release there, with the given
    // keys held throughout.
    void drag(juce::Point<int> from, juce::Point<int> to, juce::ModifierKeys keys = {});
    // Lets time pass between events, e.g. so two clicks are not a double click.
    void wait(int milliseconds) { eventTime += milliseconds; }
    // One wheel notch (deltaY > 0 is upwards) with the given keys held.
    void wheel(juce::Point<int> position, float deltaY, juce::ModifierKeys keys = {});
    // Two clicks in quick succession at one point: press, release, press,
    // release, the second press counting as the second click.
    void doubleClick(juce::Point<int> position);

    static juce::ModifierKeys leftButton() { return juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier); }

private:
    void send(juce::Point<int> position, juce::ModifierKeys mods);

    juce::Component& content;
    juce::int64 eventTime;
    juce::ModifierKeys buttonsDown;
};
// Delivers every message posted so far: they come in order, so a marker
// posted now arrives after them. Waits on the marker, not on the clock.
void deliverPostedMessages();

} // namespace hlvtest
