/*
 * Drives a toggle, a clickable label and a gear button with synthetic mouse input, and checks
 * their recorded draw operations and path geometry. For clicks, the control sits in Host at (10,
 * 10), so window coordinates are control coordinates plus ten, and a toggle state or a
 * ClickCounter shows whether the click arrived. For colours, a ScopedRenderState forces
 * extended-range rendering off or on while recordPaint captures the drawing. Tests that click
 * declare the control first, then the host, then the window, so teardown runs from the window
 * inwards.
 */
#include "UiTestSupport.h"
#include "ui/GearButton.h"
#include "ui/HlvClickableLabel.h"
#include "ui/HlvLookAndFeel.h"
#include "ui/HlvPalette.h"
#include "ui/HlvSwitchOnlyToggleButton.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <set>

namespace
{
using hlvtest::DrawOperation;
using hlvtest::ScopedRenderState;
using hlvtest::TestWindow;

// A dark panel with one control on it, the way the editor holds them.
struct Host : juce::Component
{
    // The child is borrowed, not owned, so it has to be declared before the host and outlive it.
    explicit Host(juce::Component& child, juce::Rectangle<int> childBounds)
    {
        setLookAndFeel(&lnf);
        setSize(320, 60);
        addAndMakeVisible(child);
        child.setBounds(childBounds);
    }
    // Members are destroyed after this body runs, so the pointer to lnf is cleared while lnf still
    // exists.
    ~Host() override { setLookAndFeel(nullptr); }
    void paint(juce::Graphics& g) override { g.fillAll(hlv::ui::panel); }

    hlv::HlvLookAndFeel lnf;
};

TEST(SwitchOnlyToggle, OnlyTheSwitchTakesClicks)
{
    struct Case
    {
        int x;
        bool toggles;
    };
    // x is measured inside the toggle. The switch covers 0 to 33 inclusive, so 33 and 34 are the
    // two sides of its right edge, and 120 lies well inside the caption.
    const Case cases[] { { 0, true }, { 16, true }, { 33, true }, { 34, false }, { 120, false } };

    for (const auto& c : cases)
    {
        // A new toggle for each case starts switched off, so its state after one click equals "did
        // the click count".
        HlvSwitchOnlyToggleButton toggle("Use custom surface materials");
        Host host(toggle, { 10, 10, 260, 24 });
        TestWindow window(host);

        // Window y 22 is row 12 of the toggle, the same row the hitTest call below uses.
        window.click({ 10 + c.x, 22 });
        EXPECT_EQ(toggle.getToggleState(), c.toggles) << "x = " << c.x;
        EXPECT_EQ(toggle.hitTest(c.x, 12), c.x <= 33) << "x = " << c.x;
    }

    HlvSwitchOnlyToggleButton toggle("Tracking On");
    toggle.setSize(200, 24);
    // Each point breaks one limit while the other coordinate is valid. With a height of 24 the
    // last row is 23, so y = 24 is already outside.
    EXPECT_FALSE(toggle.hitTest(-1, 5));
    EXPECT_FALSE(toggle.hitTest(10, 24));
    EXPECT_FALSE(toggle.hitTest(10, -1));
}

struct ClickCounter
{
    int clicks = 0;
    // The returned lambda holds a pointer to this counter, so the counter must stay in place for
    // as long as clicks can arrive.
    std::function<void()> callback()
    {
        return [this] { ++clicks; };
    }
};

TEST(ClickableLabel, PlainLeftClicksOnly)
{
    HlvClickableLabel label;
    label.setText("Update available", juce::dontSendNotification);
    label.setFont(juce::Font(14.0f));
    Host host(label, { 10, 10, 280, 24 });
    ClickCounter counter;
    label.onClick = counter.callback();
    TestWindow window(host);

    window.click({ 20, 20 });
    EXPECT_EQ(counter.clicks, 1) << "plain click";

    // Press and release both happen on the label, yet moving 40 px between them turns the gesture
    // into a drag, which must not count.
    window.drag({ 20, 20 }, { 60, 22 });
    EXPECT_EQ(counter.clicks, 1) << "drag";

    window.click({ 20, 20 }, juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier));
    EXPECT_EQ(counter.clicks, 1) << "right click";

    window.press({ 20, 20 }, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier));
    // The left button is already up at release, so only ctrl remains in the modifiers.
    window.release({ 20, 20 }, juce::ModifierKeys(juce::ModifierKeys::ctrlModifier));
    EXPECT_EQ(counter.clicks, 1) << "ctrl-click";

    window.click({ 22, 18 });
    EXPECT_EQ(counter.clicks, 2) << "plain click again";

    // The text plus 8 px reacts; beyond it the click reaches the panel.
    const int reach = (int) std::ceil(label.getFont().getStringWidthFloat(label.getText())) + 8;
    window.click({ 10 + reach, 20 });
    EXPECT_EQ(counter.clicks, 3) << "at the edge of the text area";
    window.click({ 10 + reach + 1, 20 });
    EXPECT_EQ(counter.clicks, 3) << "right of the text area";

    // An empty callback has to be tolerated: the click lands on the text but there is nothing to
    // call.
    label.onClick = nullptr;
    window.click({ 20, 20 });
    EXPECT_EQ(counter.clicks, 3);
}

// Empty text has zero width, which leaves just the 8 px margin. The limit is inclusive, so x = 0
// to 8 makes nine pixels.
TEST(ClickableLabel, EmptyTextReactsInItsFirstNinePixels)
{
    HlvClickableLabel label;
    label.setSize(200, 20);
    for (int x = 0; x <= 8; ++x)
        EXPECT_TRUE(label.hitTest(x, 10)) << x;
    EXPECT_FALSE(label.hitTest(9, 10));
    EXPECT_FALSE(label.hitTest(-1, 10));
    EXPECT_FALSE(label.hitTest(4, 20));

    Host host(label, { 10, 10, 200, 20 });
    ClickCounter counter;
    label.onClick = counter.callback();
    TestWindow window(host);
    // These are label x 8 and 9, the last pixel that reacts and the first that does not, so two
    // clicks give one count.
    window.click({ 18, 15 });
    window.click({ 19, 15 });
    EXPECT_EQ(counter.clicks, 1);
}

// Collects the distinct glyph colours with their alpha. Repeated colours collapse into one entry,
// so the number of glyphs has to be checked separately.
std::set<juce::uint32> glyphColours(const std::vector<DrawOperation>& ops)
{
    std::set<juce::uint32> colours;
    for (const auto& op : ops)
        if (op.kind == DrawOperation::Kind::glyph && op.fill.isColour())
            colours.insert(op.fill.colour.getARGB());
    return colours;
}

TEST(ClickableLabel, TitleRunsInTextAndBrandBlue)
{
    HlvClickableLabel title;
    title.setText("ignored for drawing", juce::dontSendNotification);
    title.setFont(juce::Font(22.0f, juce::Font::bold));
    // This property switches the label to its built-in three-part title, which is why the text set
    // above must not influence the result.
    title.getProperties().set(hlv::uiProperty::aboutTitle, true);
    title.setSize(220, 32);

    // Strips the alpha so that each expected alpha can be combined with a palette colour.
    const auto rgb = [](juce::Colour c) { return c.getARGB() & 0xFFFFFFu; };
    {
        ScopedRenderState off(ScopedRenderState::edrOff());
        const auto colours = glyphColours(hlvtest::recordPaint(title));
        // With extended range off, both the lead colour and the accent are opaque, and the glow
        // copies use the faint alpha 0x09.
        const std::set<juce::uint32> expected { 0xFF000000u | rgb(hlv::ui::text), 0x09000000u | rgb(hlv::ui::brandBlue),
                                                0xFF000000u | rgb(hlv::ui::brandBlue) };
        EXPECT_EQ(colours, expected);
    }
    {
        ScopedRenderState on(ScopedRenderState::edrOn());
        const auto colours = glyphColours(hlvtest::recordPaint(title));
        // With extended range on, the same three roles carry alphas 0xF8 to 0xFA, which act as
        // glow tags and not as ordinary transparency.
        const std::set<juce::uint32> expected { 0xF8000000u | rgb(hlv::ui::text), 0xFA000000u | rgb(hlv::ui::brandBlue),
                                                0xF9000000u | rgb(hlv::ui::brandBlue) };
        EXPECT_EQ(colours, expected);
    }

    // Four glow copies and the accent run itself: five times as many
    // brand-blue glyphs as the accent run has letters.
    const auto ops = hlvtest::recordPaint(title);
    // Alpha is masked out so that glow copies and accent letters are counted together, whichever
    // render state is active here. A three-letter accent would give 15.
    const auto blue = std::count_if(ops.begin(), ops.end(), [](const DrawOperation& op) {
        return op.kind == DrawOperation::Kind::glyph && (op.fill.colour.getARGB() & 0xFFFFFFu) == (hlv::ui::brandBlue.getARGB() & 0xFFFFFFu);
    });
    EXPECT_EQ(blue, 5 * (int) juce::String(HlvClickableLabel::titleAccent).length());
    EXPECT_EQ(juce::String(HlvClickableLabel::titleLead) + HlvClickableLabel::titleAccent + HlvClickableLabel::titleTail,
              "Halvora HLV");
}

TEST(GearButton, RadiiOfTheBuiltPathAt26)
{
    const auto path = hlv::GearButton::createGearOutline(26.0f, 26.0f);
    std::vector<juce::Point<float>> vertices;
    int closes = 0;
    for (juce::Path::Iterator it(path); it.next();)
    {
        if (it.elementType == juce::Path::Iterator::startNewSubPath || it.elementType == juce::Path::Iterator::lineTo)
            vertices.emplace_back(it.x1, it.y1);
        else if (it.elementType == juce::Path::Iterator::closePath)
            ++closes;
        else
            ADD_FAILURE() << "curve in the gear outline";
    }
    // Eight teeth with four corners each. The checks below rely on this count, so the test stops
    // here if it differs.
    ASSERT_EQ(vertices.size(), 32u);
    EXPECT_EQ(closes, 1);

    const juce::Point<float> centre(13.0f, 13.0f);
    // The outer radius is 0.37 of the 26 px side, and the valleys lie at 0.78 of that, about 7.50.
    const float outer = 9.62f, inner = 0.78f * 9.62f;
    EXPECT_NEAR(inner, 7.5f, 0.01f);
    for (size_t k = 0; k < vertices.size(); ++k)
    {
        // In each group of four, corners 1 and 2 form the tooth tip and corners 0 and 3 lie in the
        // valley.
        const bool tooth = k % 4 == 1 || k % 4 == 2;
        EXPECT_NEAR(vertices[k].getDistanceFrom(centre), tooth ? outer : inner, 1e-4f) << k;
        const float angle = std::atan2(vertices[k].y - centre.y, vertices[k].x - centre.x);
        const float expected = (float) k * juce::MathConstants<float>::twoPi / 32.0f;
        // atan2 returns angles up to half a turn either way, while the expected angle runs from
        // zero to a full turn. At k = 24 they are -90 and 270 degrees; the remainder removes that
        // whole turn.
        EXPECT_NEAR(std::remainder(angle - expected, juce::MathConstants<float>::twoPi), 0.0f, 1e-5f) << k;
    }

    const auto hub = hlv::GearButton::hubBounds(26.0f, 26.0f);
    EXPECT_NEAR(hub.getWidth(), 6.157f, 0.001f);
    EXPECT_NEAR(hub.getHeight(), 6.157f, 0.001f);
    EXPECT_NEAR(hub.getCentreX(), 13.0f, 1e-5f);
    EXPECT_NEAR(hub.getCentreY(), 13.0f, 1e-5f);

    // The smaller side sets the radius.
    // Highest tooth corners at vertices 9 and 25 (9/32 of a turn from +x).
    EXPECT_NEAR(hlv::GearButton::createGearOutline(40.0f, 26.0f).getBounds().getHeight(),
                2.0f * 9.62f * std::sin(juce::MathConstants<float>::twoPi * 9.0f / 32.0f), 1e-3f);
}

TEST(GearButton, PlainPaletteColoursInEveryState)
{
    hlv::GearButton gear("HRTF Settings");
    gear.setSize(26, 26);

    struct Case
    {
        juce::Button::ButtonState state;
        juce::Colour colour;
    };
    const Case cases[] { { juce::Button::buttonNormal, hlv::ui::textMuted },
                         { juce::Button::buttonOver, hlv::ui::text },
                         { juce::Button::buttonDown, hlv::ui::cyan } };

    // The list holds settings; the ScopedRenderState inside the loop applies one of them for a
    // single pass. Colours are compared with their alpha, so extended range must not alter the
    // gear.
    for (const auto& forced : { ScopedRenderState::edrOff(), ScopedRenderState::edrOn() })
    {
        ScopedRenderState state(forced);
        for (const auto& c : cases)
        {
            gear.setState(c.state);
            const auto ops = hlvtest::recordPaint(gear);
            ASSERT_EQ(ops.size(), 2u);
            for (const auto& op : ops)
                EXPECT_EQ(op.fill.colour, c.colour) << int(c.state);
        }
    }
}
} // namespace
