/*
 * Calls the look-and-feel's drawing methods into a recorder and searches the recorded operations
 * for exact colours and bounds, so most checks need no rendered image. The small search helpers in
 * the middle are shared by the button, switch, menu, label and slider tests. Colour lookup, accent
 * parsing, arc angles and label layout are checked directly through return values and component
 * state. The typeface tests at the end do render, because they ask whether text appears at all;
 * they replace the process-wide default look-and-feel and must put it back.
 */
#include "UiTestSupport.h"
#include "ui/HlvLookAndFeel.h"
#include "ui/HlvPalette.h"
#include "ui/TypefaceChoice.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <optional>

namespace
{
using hlv::HlvLookAndFeel;
using hlvtest::DrawOperation;
using hlvtest::ScopedRenderState;

const juce::Colour transparent = juce::Colours::transparentBlack;

struct ThemeEntry
{
    int id;
    juce::Colour colour;
};

// The transparent entries count as settings too: an outline is switched off by giving it a colour
// that shows nothing, not by leaving the id unset.
std::vector<ThemeEntry> expectedTheme()
{
    return {
        { juce::Label::textColourId, hlv::ui::text },
        { juce::Label::outlineColourId, transparent },
        { juce::TextButton::buttonColourId, hlv::ui::panelRaised },
        { juce::TextButton::buttonOnColourId, hlv::ui::orange },
        { juce::ComboBox::backgroundColourId, hlv::ui::panelRaised },
        { juce::ComboBox::outlineColourId, transparent },
        { juce::ComboBox::textColourId, hlv::ui::text },
        { juce::ComboBox::arrowColourId, hlv::ui::text },
        { juce::PopupMenu::backgroundColourId, transparent },
        { juce::PopupMenu::textColourId, hlv::ui::text },
        { juce::PopupMenu::highlightedBackgroundColourId, hlv::ui::purple.withAlpha((juce::uint8) 0x1A) },
        { juce::PopupMenu::highlightedTextColourId, hlv::ui::text },
        { juce::Slider::textBoxBackgroundColourId, transparent },
        { juce::Slider::textBoxOutlineColourId, transparent },
        { juce::Slider::textBoxTextColourId, hlv::ui::text },
        { juce::ToggleButton::textColourId, hlv::ui::text },
        { juce::TextEditor::backgroundColourId, hlv::ui::panelRaised },
        { juce::TextEditor::textColourId, hlv::ui::text },
        { juce::TextEditor::outlineColourId, transparent },
        { juce::TextEditor::focusedOutlineColourId, transparent },
    };
}

TEST(LookAndFeel, ThemeColoursAndApplyingThemTwiceChangesNothing)
{
    HlvLookAndFeel lnf;
    for (const auto& e : expectedTheme())
    {
        // Checked apart from the value, so that an id the theme never set cannot pass through a
        // matching fallback.
        EXPECT_TRUE(lnf.isColourSpecified(e.id)) << std::hex << e.id;
        EXPECT_EQ(lnf.findColour(e.id), e.colour) << std::hex << e.id;
    }

    // Settings nobody touches stay as they were, the twenty keep their values.
    const auto untouched = lnf.findColour(juce::ScrollBar::thumbColourId);
    // Two calls in a row would expose a refresh that builds on the current colours, such as one
    // that multiplies an alpha each time.
    lnf.refreshThemeColours();
    lnf.refreshThemeColours();
    for (const auto& e : expectedTheme())
        EXPECT_EQ(lnf.findColour(e.id), e.colour) << std::hex << e.id;
    EXPECT_EQ(lnf.findColour(juce::ScrollBar::thumbColourId), untouched);
}

TEST(LookAndFeel, AccentForReadsOnlyIntegers)
{
    // The set flag tells a property that is absent from one that holds a value; with it false, the
    // value is not used.
    struct Case
    {
        const char* what;
        juce::var value;
        bool set;
        juce::Colour expected;
    };
    // An ARGB value with a high alpha does not fit a positive int32, so it arrives as a negative
    // number with the same bits. For int64 the upper half is dropped: 0x7FFFFFFFA57AFF leaves
    // 0xFFA57AFF. The double is a whole number below 2^32 and is still refused, because the type
    // decides and not the value.
    const Case cases[] {
        { "missing", {}, false, hlv::ui::orange },
        { "int32 holding ARGB", juce::var((int) 0xFF45C8EEu), true, hlv::ui::cyan },
        { "int64 holding ARGB", juce::var((juce::int64) 0xFF50D5A6u), true, hlv::ui::green },
        { "int64: low 32 bits", juce::var((juce::int64) 0x7FFFFFFFA57AFFLL), true, juce::Colour(0xFFA57AFFu) },
        { "int32 with low alpha", juce::var((int) 0x4045C8EE), true, juce::Colour(0x4045C8EEu) },
        { "string", juce::var("0xFF45C8EE"), true, hlv::ui::orange },
        { "double", juce::var(4282764526.0), true, hlv::ui::orange },
        { "bool", juce::var(true), true, hlv::ui::orange },
    };

    for (const auto& c : cases)
    {
        // A fresh component for each case keeps the property of one case out of the next.
        juce::Component component;
        if (c.set)
            component.getProperties().set(hlv::uiProperty::accent, c.value);
        EXPECT_EQ(HlvLookAndFeel::accentFor(component), c.expected) << c.what;
    }
}

TEST(LookAndFeel, KnobArcGrowsOutOfZeroOnABipolarRange)
{
    // The sweep is 4.8 rad, so a position p lies at -2.4 + 4.8p. Position 0.75 is at 1.2, and the
    // zero of -3..+9, a quarter of the way along, is at -1.2.
    const float start = -2.4f, end = 2.4f; // zero of -12..+12 at the top
    struct Case
    {
        const char* what;
        double minimum, maximum;
        float position, from, to;
    };
    // The arc starts at zero only if the range reaches to both sides of it; -12..0 merely touches
    // zero and fills from the start angle. Below zero the ends swap, so that from is never greater
    // than to: -6 gives -1.2 to 0.
    const Case cases[] {
        { "+6 of -12..+12", -12.0, 12.0, 0.75f, 0.0f, 1.2f },
        { "-6 of -12..+12", -12.0, 12.0, 0.25f, -1.2f, 0.0f },
        { "0 of -12..+12", -12.0, 12.0, 0.5f, 0.0f, 0.0f },
        { "0.25 of 0..1", 0.0, 1.0, 0.25f, -2.4f, -1.2f },
        { "0 of 0..1", 0.0, 1.0, 0.0f, -2.4f, -2.4f },
        { "-6 of -12..0: not bipolar", -12.0, 0.0, 0.5f, -2.4f, 0.0f },
        { "+3 of -3..+9", -3.0, 9.0, 0.5f, -1.2f, 0.0f },
    };

    for (const auto& c : cases)
    {
        const auto span = HlvLookAndFeel::rotaryValueArc(c.minimum, c.maximum, c.position, start, end);
        EXPECT_NEAR(span.from, c.from, 1e-5) << c.what;
        EXPECT_NEAR(span.to, c.to, 1e-5) << c.what;
    }
}

//==============================================================================
// Draws one button through the look-and-feel the way TextButton::paintButton does.
std::vector<DrawOperation> drawTextButton(juce::TextButton& button, bool highlighted, bool down)
{
    // Hover and press are passed in as flags, so no mouse events are needed. The look-and-feel
    // comes from the button, so a test must attach its own before calling this.
    return hlvtest::recordDrawing(button.getWidth(), button.getHeight(), [&](juce::Graphics& g) {
        auto& lnf = button.getLookAndFeel();
        lnf.drawButtonBackground(g, button, button.findColour(juce::TextButton::buttonColourId), highlighted, down);
        lnf.drawButtonText(g, dynamic_cast<juce::TextButton&>(button), highlighted, down);
    });
}

// The result points into the vector passed in. Callers keep the recorded operations in a named
// variable, since a pointer into a temporary would dangle after the statement.
const DrawOperation* firstGradient(const std::vector<DrawOperation>& ops)
{
    for (const auto& op : ops)
        if (op.fill.isGradient())
            return &op;
    return nullptr;
}

// Alpha is part of the comparison, so the same hue at another opacity does not match. Gradient
// fills are skipped.
bool anyFillWithColour(const std::vector<DrawOperation>& ops, juce::Colour colour)
{
    return std::any_of(ops.begin(), ops.end(), [colour](const DrawOperation& op) {
        return op.fill.isColour() && op.fill.colour == colour;
    });
}

int countGlyphs(const std::vector<DrawOperation>& ops)
{
    return (int) std::count_if(ops.begin(), ops.end(),
                               [](const DrawOperation& op) { return op.kind == DrawOperation::Kind::glyph; });
}

TEST(LookAndFeel, ButtonBodyGradients)
{
    HlvLookAndFeel lnf;
    juce::TextButton button("Reset");
    button.setLookAndFeel(&lnf);
    button.setSize(90, 28);

    // Idle colours are given as numbers rather than derived from the palette, so a change in
    // either gradient stop shows up here.
    const auto idleOps = drawTextButton(button, false, false);
    const auto* idle = firstGradient(idleOps);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->fill.gradient->getColour(0), juce::Colour(0xFF383A3Fu));
    EXPECT_EQ(idle->fill.gradient->getColour(1), juce::Colour(0xFF303236u));

    // Toggled without an accent: orange at 0xE0 before any brightening.
    button.setToggleState(true, juce::dontSendNotification);
    // The body is lightened by 0.025 at the first stop and darkened by 0.08 at the last.
    const auto toggledOps = drawTextButton(button, false, false);
    const auto* toggled = firstGradient(toggledOps);
    ASSERT_NE(toggled, nullptr);
    const auto body = hlv::ui::orange.withAlpha((juce::uint8) 0xE0);
    EXPECT_EQ(toggled->fill.gradient->getColour(0), body.brighter(0.025f));
    EXPECT_EQ(toggled->fill.gradient->getColour(1), body.darker(0.08f));

    // With hover and press both set, the body is brightened by 0.16 and the first stop then by
    // 0.05 instead of 0.025. The two calls cannot be merged into one of 0.21, because each works
    // on the result of the last and rounds to whole colour values.
    const auto toggledDownOps = drawTextButton(button, true, true);
    const auto* toggledDown = firstGradient(toggledDownOps);
    ASSERT_NE(toggledDown, nullptr);
    EXPECT_EQ(toggledDown->fill.gradient->getColour(0), body.brighter(0.16f).brighter(0.05f));

    // A string accent is no accent.
    button.getProperties().set(hlv::uiProperty::accent, "cyan");
    // The button is still toggled on, so falling back to the default accent must give the same
    // last stop as before.
    const auto stringAccentOps = drawTextButton(button, false, false);
    ASSERT_NE(firstGradient(stringAccentOps), nullptr);
    EXPECT_EQ(firstGradient(stringAccentOps)->fill.gradient->getColour(1), body.darker(0.08f));
    button.setLookAndFeel(nullptr);
}

TEST(LookAndFeel, PresetGlyphsReplaceTheText)
{
    HlvLookAndFeel lnf;
    juce::TextButton button("Save");
    button.setLookAndFeel(&lnf);
    button.setSize(44, 40);

    const auto badge = hlv::ui::orange; // ordinary alpha of 0xFE
    // Only "save" carries the badge, while an empty icon name means an ordinary text button.
    struct Case
    {
        juce::String icon;
        bool disk, text;
    };
    const Case cases[] { { "save", true, false }, { "load", false, false }, { "folder", false, false }, { "", false, true } };

    for (const auto& c : cases)
    {
        button.getProperties().set(hlv::uiProperty::presetIcon, c.icon);
        const auto ops = drawTextButton(button, false, false);
        EXPECT_EQ(anyFillWithColour(ops, badge), c.disk) << c.icon;
        EXPECT_EQ(countGlyphs(ops) > 0, c.text) << c.icon;
        // The glyph colour and the text exclude each other: any icon name in the table suppresses
        // the label, and without one no glyph is drawn.
        EXPECT_EQ(anyFillWithColour(ops, hlv::ui::text.withAlpha((juce::uint8) 0xF0)), ! c.text) << c.icon;
    }

    button.getProperties().set(hlv::uiProperty::presetIcon, "save");
    // Pressing dims the glyph from alpha 0xF0 to 0xB8.
    EXPECT_TRUE(anyFillWithColour(drawTextButton(button, false, true), hlv::ui::text.withAlpha((juce::uint8) 0xB8)));
    button.setLookAndFeel(nullptr);
}

TEST(LookAndFeel, ToggledFolderTabRunsIntoThePanel)
{
    HlvLookAndFeel lnf;
    juce::TextButton tab("Main");
    tab.setLookAndFeel(&lnf);
    tab.setSize(120, 30);
    tab.getProperties().set(hlv::uiProperty::folderTab, true);
    tab.setToggleState(true, juce::dontSendNotification);

    // Drawn with hover on, so the outline must stay away in that state too.
    const auto ops = drawTextButton(tab, true, false);
    // No outline: nothing in the outline colour; the bottom strip covered.
    EXPECT_FALSE(anyFillWithColour(ops, hlv::ui::outline.withAlpha((juce::uint8) 0x57)));
    // The strip is inset by 1 px on each side, 120 - 2 = 118, and runs from y 28 to 31, one pixel
    // past the tab's height, so no line is left at the lower edge.
    const bool strip = std::any_of(ops.begin(), ops.end(), [](const DrawOperation& op) {
        return op.kind == DrawOperation::Kind::rectangle && op.fill.isColour() && op.fill.colour == hlv::ui::panel
               && op.bounds == juce::Rectangle<float>(1.0f, 28.0f, 118.0f, 3.0f);
    });
    EXPECT_TRUE(strip);
    EXPECT_TRUE(anyFillWithColour(ops, juce::Colour(0xFFFFAA5Au)));
    EXPECT_GT(countGlyphs(ops), 0);

    // The counter-check: an untoggled tab does use the outline colour, so its absence above means
    // something.
    tab.setToggleState(false, juce::dontSendNotification);
    EXPECT_TRUE(anyFillWithColour(drawTextButton(tab, false, false), hlv::ui::outline.withAlpha((juce::uint8) 0x57)));
    tab.setLookAndFeel(nullptr);
}

TEST(LookAndFeel, SwitchTrackIsOpaqueWhateverTheAccentAlpha)
{
    HlvLookAndFeel lnf;
    juce::ToggleButton toggle("Tracking On");
    toggle.setSize(160, 24);
    // This is cyan with an alpha of only 0x40. Used as it stands it would give a see-through
    // track.
    toggle.getProperties().set(hlv::uiProperty::accent, (juce::int64) 0x4045C8EE);

    // Calls the drawing method directly, so the look-and-feel need not be attached to the toggle.
    // The toggle is captured by reference and its current state counts.
    auto draw = [&](bool highlighted, bool down) {
        return hlvtest::recordDrawing(160, 24, [&](juce::Graphics& g) { lnf.drawToggleButton(g, toggle, highlighted, down); });
    };

    toggle.setToggleState(true, juce::dontSendNotification);
    EXPECT_TRUE(anyFillWithColour(draw(false, false), hlv::ui::cyan));
    EXPECT_TRUE(anyFillWithColour(draw(false, false), hlv::ui::text)); // knob when on
    EXPECT_TRUE(anyFillWithColour(draw(false, true), hlv::ui::cyan.brighter(0.16f)));
    {
        // Under extended range the accent keeps its hue and takes alpha 0xF7. Brightening leaves
        // alpha alone, so the hovered track has 0xF7 as well.
        ScopedRenderState edr(ScopedRenderState::edrOn());
        EXPECT_TRUE(anyFillWithColour(draw(false, false), hlv::ui::cyan.withAlpha((juce::uint8) 0xF7)));
        EXPECT_TRUE(anyFillWithColour(draw(true, false), hlv::ui::cyan.withAlpha((juce::uint8) 0xF7).brighter(0.12f)));
    }

    toggle.setToggleState(false, juce::dontSendNotification);
    // When off, the accent plays no part: the track takes the grid colour and the knob the muted
    // text colour.
    EXPECT_TRUE(anyFillWithColour(draw(false, false), hlv::ui::grid));
    EXPECT_TRUE(anyFillWithColour(draw(false, false), hlv::ui::textMuted));
    EXPECT_TRUE(anyFillWithColour(draw(true, false), hlv::ui::grid.brighter(0.12f)));
}

TEST(LookAndFeel, PopupMenuItems)
{
    HlvLookAndFeel lnf;
    const juce::Rectangle<int> area(0, 0, 160, 24);
    // Each item is drawn with a sub-menu and a shortcut text, so the arrow and the shortcut are
    // present in all the non-separator cases.
    auto draw = [&](bool separator, bool active, bool highlighted, bool ticked, juce::Rectangle<int> r = { 0, 0, 160, 24 }) {
        return hlvtest::recordDrawing(r.getWidth(), r.getHeight(), [&](juce::Graphics& g) {
            lnf.drawPopupMenuItem(g, r, separator, active, highlighted, ticked, true, "7.1.4", "Ctrl+4", nullptr, nullptr);
        });
    };
    const auto highlight = hlv::ui::orange.withAlpha((juce::uint8) 0x29);

    const auto active = draw(false, true, true, false);
    EXPECT_TRUE(anyFillWithColour(active, highlight));
    EXPECT_TRUE(anyFillWithColour(active, hlv::ui::orange)); // accent bar
    EXPECT_TRUE(anyFillWithColour(active, hlv::ui::text));

    // An inactive item ignores the highlight. Its text fades to 0.42 of full alpha, and 0.42 * 255
    // is about 107, or 0x6B; the muted parts are scaled by the same factor.
    const auto inactive = draw(false, false, true, false);
    EXPECT_FALSE(anyFillWithColour(inactive, highlight));
    EXPECT_TRUE(anyFillWithColour(inactive, hlv::ui::text.withAlpha((juce::uint8) 0x6B)));
    EXPECT_TRUE(anyFillWithColour(inactive, hlv::ui::textMuted.withMultipliedAlpha(0.42f)));

    // The tick: an orange stroke starting 7 px in, nothing for a sub-menu.
    const auto ticked = draw(false, true, false, true);
    // Half the stroke's thickness lies left of the starting point, hence a left edge a little
    // under 7 px.
    const bool tick = std::any_of(ticked.begin(), ticked.end(), [](const DrawOperation& op) {
        return op.kind == DrawOperation::Kind::path && op.fill.isColour() && op.fill.colour == hlv::ui::orange
               && op.bounds.getX() > 5.0f && op.bounds.getX() < 7.0f && op.bounds.getRight() < 17.0f;
    });
    EXPECT_TRUE(tick);
    // Without a tick or highlight nothing orange may remain, which also shows that the orange path
    // above was the tick.
    EXPECT_FALSE(anyFillWithColour(draw(false, true, false, false), hlv::ui::orange));

    struct SeparatorCase
    {
        int width;
        float expectedLength, expectedX;
    };
    // The line is inset by 10 px on each side and its length stops at zero: 31 - 20 = 11, while 20
    // and 7 give 0. The x position is limited to half the width, so width 7 starts at 3 in whole
    // pixels.
    for (const auto& s : { SeparatorCase { 160, 140.0f, 10.0f }, SeparatorCase { 20, 0.0f, 10.0f },
                           SeparatorCase { 7, 0.0f, 3.0f }, SeparatorCase { 31, 11.0f, 10.0f } })
    {
        const auto ops = draw(true, true, false, false, { 0, 0, s.width, 24 });
        // A separator is one single operation even at zero length, and the item's text is not
        // drawn although it is passed in.
        ASSERT_EQ(ops.size(), 1u) << s.width;
        EXPECT_EQ(ops[0].bounds, juce::Rectangle<float>(s.expectedX, 12.0f, s.expectedLength, 1.0f)) << s.width;
        EXPECT_EQ(ops[0].fill.colour, hlv::ui::outline.withAlpha((juce::uint8) 0xC7));
    }
}

TEST(LookAndFeel, LabelsDrawNoOutlineAndValueBoxesNoBackground)
{
    HlvLookAndFeel lnf;
    juce::Label label({}, "Room size");
    label.setSize(120, 20);
    // Red and blue are set only to be easy to find: the background must show up in the recording
    // and the outline must not, although both are set on the label.
    label.setColour(juce::Label::backgroundColourId, juce::Colours::red);
    label.setColour(juce::Label::outlineColourId, juce::Colours::blue);
    label.setColour(juce::Label::textColourId, hlv::ui::text);

    // Takes the label by reference, so each call records its present properties and enabled state.
    auto draw = [&] { return hlvtest::recordDrawing(120, 20, [&](juce::Graphics& g) { lnf.drawLabel(g, label); }); };

    auto ops = draw();
    EXPECT_TRUE(anyFillWithColour(ops, juce::Colours::red));
    EXPECT_FALSE(anyFillWithColour(ops, juce::Colours::blue));
    EXPECT_GT(countGlyphs(ops), 0);

    // The mark for slider value boxes suppresses the background even though its colour is still
    // set.
    label.getProperties().set(hlv::uiProperty::sliderValue, true);
    ops = draw();
    EXPECT_FALSE(anyFillWithColour(ops, juce::Colours::red));
    EXPECT_FALSE(anyFillWithColour(ops, juce::Colours::blue));

    juce::Component parent;
    parent.addAndMakeVisible(label);
    // A component counts as disabled when its parent is, so the label itself is never switched off
    // here. Its text drops to half alpha.
    parent.setEnabled(false);
    EXPECT_TRUE(anyFillWithColour(draw(), hlv::ui::text.withMultipliedAlpha(0.5f)));
}

TEST(LookAndFeel, SliderValueBoxAndComboText)
{
    HlvLookAndFeel lnf;
    juce::Slider slider(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::TextBoxBelow);
    slider.setLookAndFeel(&lnf);
    // The method hands back a new label that the caller owns; here the smart pointer deletes it.
    std::unique_ptr<juce::Label> box(lnf.createSliderTextBox(slider));

    EXPECT_TRUE((bool) box->getProperties()[hlv::uiProperty::sliderValue]);
    EXPECT_FLOAT_EQ(box->getFont().getHeight(), 9.0f);
    EXPECT_FALSE(box->isOpaque());
    EXPECT_EQ(box->findColour(juce::Label::textColourId), hlv::ui::text);
    EXPECT_EQ(box->findColour(juce::TextEditor::focusedOutlineColourId), transparent);
    slider.setLookAndFeel(nullptr);

    juce::ComboBox combo;
    juce::Label text;
    // The text keeps 27 px free on both sides: 200 - 54 = 146 wide and 26 - 2 = 24 high. For tiny
    // boxes the size stops at zero instead of going negative, while the left edge stays at 27.
    for (const auto& size : { juce::Point<int>(200, 26), juce::Point<int>(1, 1), juce::Point<int>(0, 0) })
    {
        combo.setSize(size.x, size.y);
        lnf.positionComboBoxText(combo, text);
        EXPECT_EQ(text.getX(), 27);
        EXPECT_EQ(text.getWidth(), std::max(size.x - 54, 0));
        EXPECT_EQ(text.getHeight(), std::max(size.y - 2, 0));
        EXPECT_EQ(text.getJustificationType(), juce::Justification::centred);
        EXPECT_FLOAT_EQ(text.getFont().getHeight(), 11.0f);
    }
}

TEST(LookAndFeel, DistanceSliderBarRunsBetweenCentreAndThumb)
{
    HlvLookAndFeel lnf;
    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    slider.getProperties().set(hlv::uiProperty::overallDistanceSlider, true);
    // A green accent sets the bar apart from parts drawn in other colours, which is how the search
    // below recognises it.
    slider.getProperties().set(hlv::uiProperty::accent, (juce::int64) hlv::ui::green.getARGB());

    // Track from x 21 to 179 for a 200 px slider: centre 100.
    auto barOf = [&](float position) -> std::optional<juce::Rectangle<float>> {
        const auto ops = hlvtest::recordDrawing(200, 24, [&](juce::Graphics& g) {
            lnf.drawLinearSlider(g, 0, 0, 200, 24, position, 0.0f, 0.0f, juce::Slider::LinearHorizontal, slider);
        });
        // The first path in the accent colour is taken as the bar; an empty result means that none
        // was drawn.
        for (const auto& op : ops)
            if (op.kind == DrawOperation::Kind::path && op.fill.isColour() && op.fill.colour == hlv::ui::green)
                return op.bounds;
        return std::nullopt;
    };

    // Within 0.4 px of the centre on either side the bar is left out altogether, not drawn as a
    // sliver.
    EXPECT_FALSE(barOf(100.4f).has_value());
    EXPECT_FALSE(barOf(99.6f).has_value());

    const auto right = barOf(150.0f);
    ASSERT_TRUE(right.has_value());
    EXPECT_NEAR(right->getX(), 100.0f, 0.01f);
    EXPECT_NEAR(right->getRight(), 150.0f, 0.01f);

    // Left of the centre the ends swap, so the rectangle still has a positive width: from the
    // thumb at 40 to the centre at 100.
    const auto left = barOf(40.0f);
    ASSERT_TRUE(left.has_value());
    EXPECT_NEAR(left->getX(), 40.0f, 0.01f);
    EXPECT_NEAR(left->getRight(), 100.0f, 0.01f);
}

TEST(LookAndFeel, SmallKnobHasNoBody)
{
    HlvLookAndFeel lnf;
    juce::Slider slider(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    // The range spans zero, so position 0.75 stands for +6 and the pointer angle is -2.4 + 0.75 *
    // 4.8 = 1.2 rad.
    slider.setRange(-12.0, 12.0);

    auto draw = [&](int size) {
        return hlvtest::recordDrawing(size, size, [&](juce::Graphics& g) {
            lnf.drawRotarySlider(g, 0, 0, size, size, 0.75f, -2.4f, 2.4f, slider);
        });
    };
    auto gradients = [](const std::vector<DrawOperation>& ops) {
        return std::count_if(ops.begin(), ops.end(), [](const DrawOperation& op) { return op.fill.isGradient(); });
    };

    // The body is the one gradient of the large knob, so counting gradients tells whether it was
    // drawn.
    EXPECT_EQ(gradients(draw(60)), 1);
    const auto small = draw(26);
    EXPECT_EQ(gradients(small), 0);

    // Ring radius 2.5: the track (thickness 4.8) stays within 4.9 px of the centre.
    ASSERT_FALSE(small.empty());
    // Relies on the track being the first thing drawn; the check above it keeps front() off an
    // empty list. The centre of a 26 px knob is at 13.
    const auto track = small.front().bounds;
    EXPECT_EQ(small.front().fill.colour, juce::Colours::black.withAlpha((juce::uint8) 0x4C));
    EXPECT_LE(track.getRight(), 13.0f + 4.95f);
    EXPECT_GE(track.getX(), 13.0f - 4.95f);

    // Pointer length 6: at +6 of -12..+12 it points to 1.2 rad right of twelve o'clock.
    const auto pointerLine = std::find_if(small.begin(), small.end(), [&](const DrawOperation& op) {
        // No accent is set on this slider, so the pointer derives from the default orange,
        // brightened and made opaque.
        return op.kind == DrawOperation::Kind::path && op.fill.isColour()
               && op.fill.colour == hlv::ui::orange.brighter(0.1f).withAlpha((juce::uint8) 0xFF);
    });
    // The iterator must be checked before it is used below. The expected right edge is about 13 +
    // 5.59 + 0.26 = 18.86.
    ASSERT_NE(pointerLine, small.end());
    // The line is 1.45 thick: its corner reaches 0.725 cos(1.2) further right.
    EXPECT_NEAR(pointerLine->bounds.getRight(), 13.0f + 6.0f * std::sin(1.2f) + 0.725f * std::cos(1.2f), 0.05f);
}

TEST(LookAndFeel, ScrollbarThumbColours)
{
    HlvLookAndFeel lnf;
    juce::ScrollBar bar(true);
    // Checks what all states have in common and returns the part that differs, the thumb's colour.
    auto thumb = [&](bool over, bool down) {
        const auto ops = hlvtest::recordDrawing(12, 100, [&](juce::Graphics& g) {
            lnf.drawScrollbar(g, bar, 0, 0, 12, 100, true, 20, 30, over, down);
        });
        // The order matters: the track comes first and the thumb last. The thumb's position 20 and
        // size 30 shrink by 1 px at each end to 21 and 28, and its width is 12 less 3 px on both
        // sides.
        EXPECT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops.front().fill.colour, hlv::ui::background.withAlpha((juce::uint8) 0xB8));
        EXPECT_EQ(ops.back().bounds, juce::Rectangle<float>(3.0f, 21.0f, 6.0f, 28.0f));
        return ops.back().fill.colour;
    };
    EXPECT_EQ(thumb(false, false), hlv::ui::textMuted.withAlpha((juce::uint8) 0x94));
    // Hover alone raises the alpha; pressing keeps that alpha and changes the hue to orange.
    EXPECT_EQ(thumb(true, false), hlv::ui::textMuted.withAlpha((juce::uint8) 0xE6));
    EXPECT_EQ(thumb(true, true), hlv::ui::orange.withAlpha((juce::uint8) 0xE6));
}

//==============================================================================
TEST(Typeface, PreferredFaceElseAnInstalledOne)
{
    // The chooser follows its own ranking and not the order of the list: the name that loses the
    // first call wins the second. A list with no known name gives an empty string.
    EXPECT_EQ(hlv::chooseSansSerifTypeface({ "DejaVu Sans", "Segoe UI" }), "Segoe UI");
    EXPECT_EQ(hlv::chooseSansSerifTypeface({ "Liberation Sans", "DejaVu Sans" }), "DejaVu Sans");
    EXPECT_EQ(hlv::chooseSansSerifTypeface({ "Liberation Sans" }), "");

    const auto installed = juce::Font::findAllTypefaceNames();
    const auto& chosen = hlv::windowSansSerifTypeface();
    EXPECT_TRUE(chosen.isEmpty() || installed.contains(chosen)) << chosen;
    // Comparing addresses shows that repeated calls return a reference to the same stored string.
    EXPECT_EQ(&chosen, &hlv::windowSansSerifTypeface());

    // The framework resolves the default face through the default look-and-feel.
    if (chosen.isNotEmpty())
    {
        HlvLookAndFeel lnf;
        juce::LookAndFeel::setDefaultLookAndFeel(&lnf);
        // A font made from a height alone names no face, so its typeface is whatever the default
        // look-and-feel supplies.
        EXPECT_EQ(juce::Font(16.0f).getTypefacePtr()->getName(), chosen);
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        // The cache would otherwise keep faces that were resolved while this look-and-feel was the
        // default, and later tests could pick them up.
        juce::Typeface::clearTypefaceCache();
    }
}

// Pixels clearly brighter than the dark background: drawn text.
int brightPixels(const juce::Image& image)
{
    // Brightness above 0.5 parts the light text from the dark panel. Faint edge pixels of the
    // letters are not counted, so the result is a lower estimate of what was drawn.
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getBrightness() > 0.5f)
                ++count;
    return count;
}

// Draws one line of text in a font without a named face, so whether anything appears depends on
// the default look-and-feel at the time of rendering.
struct TextCard : juce::Component
{
    void paint(juce::Graphics& g) override
    {
        g.fillAll(hlv::ui::panel);
        g.setColour(hlv::ui::text);
        g.setFont(juce::Font(16.0f));
        g.drawText("Halvora HLV 7.1.4", getLocalBounds(), juce::Justification::centred);
    }
};

TEST(Typeface, TextIsDrawnWhenTheLookAndFeelIsTheDefault)
{
    TextCard card;
    card.setSize(200, 32);

    // The framework resolves faces through the default look-and-feel.
    HlvLookAndFeel lnf;
    juce::LookAndFeel::setDefaultLookAndFeel(&lnf);
    // Rendering has to happen between setting and resetting the default, because the face is
    // looked up while painting.
    const int drawn = brightPixels(hlvtest::renderComponent(card));
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    juce::Typeface::clearTypefaceCache();
    EXPECT_GT(drawn, 100);

    // The probe itself: a face that is not installed draws nothing here.
    if (! juce::Font::findAllTypefaceNames().contains(hlv::preferredSansSerifTypeface))
    {
        // Uses the framework's own look-and-feel with a face known to be absent, since the
        // project's class would choose an installed one.
        juce::LookAndFeel_V4 missing;
        missing.setDefaultSansSerifTypefaceName(hlv::preferredSansSerifTypeface);
        juce::LookAndFeel::setDefaultLookAndFeel(&missing);
        const int withMissingFace = brightPixels(hlvtest::renderComponent(card));
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        juce::Typeface::clearTypefaceCache();
        // Zero also proves that the panel background adds nothing to the count, so the bright
        // pixels found earlier can only have come from text.
        EXPECT_EQ(withMissingFace, 0);
    }
}
} // namespace
