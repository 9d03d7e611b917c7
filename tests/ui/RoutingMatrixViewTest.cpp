// The routing grid over a real processor's matrix, driven by injected mouse
// and wheel events; renders routing-16x9.png.

#include "UiTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "ui/HlvPalette.h"
#include "ui/RoutingMatrixComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace
{
using hlv::RoutingCell;
using hlv::RoutingMatrix;
using hlv::RoutingMatrixComponent;
using hlvtest::TestWindow;
using juce::ModifierKeys;
using juce::Point;

// A processor with a 7.1 layout (eight labels) and a matrix of the given
// counts, and the grid over it.
struct Grid
{
    // The counts are set before the view is built, because the size test reads the view's width
    // and height straight after construction, with no refresh in between.
    explicit Grid(int inputs = 4, int speakers = 3)
    {
        processor->selectSpeakerLayout(2);
        // The reset routes the diagonal at 0 dB with no delay, so tests can rely on cell (0, 0)
        // being routed and cell (0, 1) being unrouted.
        matrix().resetToDiagonal(inputs, speakers, true);
        view = std::make_unique<RoutingMatrixComponent>(*processor);
    }

    RoutingMatrix& matrix() { return processor->getRoutingMatrix(); }
    // The matrix is indexed by loudspeaker row first and input column second, and both accessors
    // here keep that order. It is the reverse of on-screen x and y, and of boundsFor, which takes
    // the inputs first.
    RoutingCell& cell(int speaker, int input) { return matrix().cells[(size_t) speaker][(size_t) input]; }
    uint8_t speakerBits(int speaker) { return matrix().speakerFlags[(size_t) speaker].load(); }

    // Inputs run along x and loudspeakers along y, after a label column 132 wide and a header 28
    // high. Cells are 62 by 28, so cell (1, 2) gives x = 132 + 124 + 31 = 287 and y = 28 + 28 + 14
    // = 70. The numbers are written out here, so a changed grid size must be repeated in this
    // file.
    static Point<int> centreOfCell(int speaker, int input) { return { 132 + 62 * input + 31, 28 + 28 * speaker + 14 }; }

    // Declared before the view, which is built from a reference to it: members are destroyed in
    // reverse order, so the view goes first.
    std::unique_ptr<HalvoraAudioProcessor> processor = std::make_unique<HalvoraAudioProcessor>();
    std::unique_ptr<RoutingMatrixComponent> view;
};

// Compares the three atomics of one cell. The flags are cast to int because gtest would print a
// uint8_t as a character, and the text in what tells apart several checks within one test.
void expectCell(RoutingCell& cell, float gainDb, float delay, uint8_t flags, const char* what)
{
    EXPECT_FLOAT_EQ(cell.gainDb.load(), gainDb) << what;
    EXPECT_FLOAT_EQ(cell.delay.load(), delay) << what;
    EXPECT_EQ((int) cell.flags.load(), (int) flags) << what;
}

const uint8_t routed = RoutingCell::routedFlag;
const uint8_t inverted = RoutingCell::polarityInvertedFlag;

TEST(RoutingMatrixView, SizeFollowsTheCountsWithAtLeastOneRowAndColumn)
{
    // Zero counts are raised to one for the size: 132 + 62 = 194 wide and 28 + 28 = 56 high.
    EXPECT_EQ(RoutingMatrixComponent::boundsFor(0, 0), juce::Rectangle<int>(0, 0, 194, 56));
    EXPECT_EQ(RoutingMatrixComponent::boundsFor(16, 9), juce::Rectangle<int>(0, 0, 132 + 62 * 16, 28 + 28 * 9));
    EXPECT_EQ(RoutingMatrixComponent::boundsFor(64, 64), juce::Rectangle<int>(0, 0, 132 + 62 * 64, 28 + 28 * 64));

    // The grid keeps the room of one cell here, but there is no loudspeaker or input behind it, so
    // nothing may be drawn in that space.
    Grid grid(0, 0);
    EXPECT_EQ(grid.view->getWidth(), 194);
    EXPECT_EQ(grid.view->getHeight(), 56);

    // Only the header text: no button, no cell box.
    hlvtest::ScopedWindowLookAndFeel lookAndFeel;
    const auto operations = hlvtest::recordPaint(*grid.view);
    EXPECT_TRUE(std::none_of(operations.begin(), operations.end(),
                             [](const hlvtest::DrawOperation& op) { return op.kind == hlvtest::DrawOperation::Kind::path; }));
    // The threshold is loose on purpose of wording: it shows that header text is painted without
    // fixing its exact characters.
    EXPECT_GT(std::count_if(operations.begin(), operations.end(),
                            [](const hlvtest::DrawOperation& op) { return op.kind == hlvtest::DrawOperation::Kind::glyph; }),
              10);
}

// Walks the edges of the two buttons. Solo answers from x = 68 to 96 and mute from 98 to 127, so
// 67, 97 and 128 must miss. A y of 70 falls in row 1, as (70 - 28) / 28 = 1.5.
TEST(RoutingMatrixView, PressesInTheLabelColumnBySpotAndButton)
{
    struct Case
    {
        int x, y;
        ModifierKeys mods;
        uint8_t expectedBits; // of the row the press lands in (row 1 unless y says otherwise)
        int row;
    };
    const ModifierKeys left = TestWindow::leftButton();
    const ModifierKeys right(ModifierKeys::rightButtonModifier);
    // JUCE treats this combination as a popup click on macOS, so the case shows that the buttons
    // toggle for it too, unlike the cells.
    const ModifierKeys ctrlLeft(ModifierKeys::leftButtonModifier | ModifierKeys::ctrlModifier);
    const Case cases[] {
        { 67, 70, left, 0, 1 },
        { 68, 70, left, RoutingMatrix::soloFlag, 1 },
        { 96, 70, left, RoutingMatrix::soloFlag, 1 },
        { 97, 70, left, 0, 1 },
        { 98, 70, left, RoutingMatrix::muteFlag, 1 },
        { 127, 70, left, RoutingMatrix::muteFlag, 1 },
        { 128, 70, left, 0, 1 },
        { 80, 56, left, RoutingMatrix::soloFlag, 1 },  // first pixel row of row 1
        { 80, 55, left, RoutingMatrix::soloFlag, 0 },  // last pixel row of row 0
        { 80, 20, left, 0, 0 },                         // header
        { 80, 70, right, RoutingMatrix::soloFlag, 1 },  // any button toggles
        { 110, 70, ctrlLeft, RoutingMatrix::muteFlag, 1 },
    };

    for (const auto& c : cases)
    {
        // Each case gets its own grid and window, since the presses toggle: a bit left by an
        // earlier case would turn the next press into a switch-off.
        Grid grid(4, 3);
        TestWindow window(*grid.view);
        window.click({ c.x, c.y }, c.mods);
        // The other rows are read as well, so a press that lands one row off fails twice: once for
        // the missing bit and once for the stray one.
        for (int row = 0; row < 3; ++row)
            EXPECT_EQ((int) grid.speakerBits(row), row == c.row ? (int) c.expectedBits : 0)
                << "press at " << c.x << ", " << c.y << ", row " << row;
    }
}

// Row 0 goes from no bits to solo, to solo and mute, then to mute alone. This fails if a toggle
// overwrites the whole flag byte instead of flipping its own bit.
TEST(RoutingMatrixView, SoloAndMuteToggleBackAndKeepTheOtherBit)
{
    Grid grid(4, 3);
    TestWindow window(*grid.view);
    window.click({ 80, 40 });
    window.click({ 110, 40 });
    EXPECT_EQ((int) grid.speakerBits(0), RoutingMatrix::soloFlag | RoutingMatrix::muteFlag);
    window.click({ 80, 40 });
    EXPECT_EQ((int) grid.speakerBits(0), RoutingMatrix::muteFlag);

    // A row below the last loudspeaker does nothing.
    window.click({ 80, 28 + 28 * 3 + 5 });
    // The layout has eight labels but the matrix three loudspeakers. The press at y = 117 would be
    // row 3, so the rows with a label but no loudspeaker are checked for stray bits.
    for (int row = 3; row < 8; ++row)
        EXPECT_EQ((int) grid.speakerBits(row), 0);
}

TEST(RoutingMatrixView, PopupClicksOnACellChangeNothing)
{
    Grid grid(4, 3);
    // These values differ from a reset cell in gain, delay and polarity, so clearing, routing or
    // resetting it would show up in the check below.
    grid.cell(1, 2).store(-6.0f, 0.01f, inverted);
    TestWindow window(*grid.view);

    window.click(Grid::centreOfCell(1, 2), ModifierKeys(ModifierKeys::rightButtonModifier));
    // Lets the double-click time run out, so that the next press on the same cell counts as a new
    // single click.
    window.wait(2000);
    window.click(Grid::centreOfCell(1, 2), ModifierKeys(ModifierKeys::leftButtonModifier | ModifierKeys::ctrlModifier));
    window.click(Grid::centreOfCell(0, 0), ModifierKeys(ModifierKeys::rightButtonModifier));
    expectCell(grid.cell(1, 2), -6.0f, 0.01f, inverted, "unrouted cell");
    expectCell(grid.cell(0, 0), 0.0f, 0.0f, routed, "routed cell");
}

// The toggle is not symmetric. Switching a routed cell off wipes its gain, delay and polarity,
// while switching an unrouted one on adds the routed bit to whatever it has stored.
TEST(RoutingMatrixView, ClickTogglesClearingOrKeepingGainDelayAndPolarity)
{
    Grid grid(4, 3);
    TestWindow window(*grid.view);

    // Routed at -12 dB: cleared, then back at 0 dB with polarity reset.
    grid.cell(0, 1).store(-12.0f, 0.02f, routed | inverted);
    window.click(Grid::centreOfCell(0, 1));
    expectCell(grid.cell(0, 1), 0.0f, 0.0f, 0, "cleared");
    window.wait(2000); // two single clicks, not a double click
    window.click(Grid::centreOfCell(0, 1));
    expectCell(grid.cell(0, 1), 0.0f, 0.0f, routed, "routed again");
    // The float comparison accepts a negative zero as equal to zero, so the displayed one-decimal
    // text is compared as well.
    EXPECT_EQ(juce::String(grid.cell(0, 1).gainDb.load(), 1), "0.0");

    // Unrouted with a stored -12 dB and the polarity bit: one click routes it
    // as stored.
    grid.cell(2, 3).store(-12.0f, 0.25f, inverted);
    window.click(Grid::centreOfCell(2, 3));
    expectCell(grid.cell(2, 3), -12.0f, 0.25f, routed | inverted, "routed as stored");

    // The last pixel of the last cell still belongs to it.
    window.wait(2000);
    // This is the point (379, 111), one pixel inside the right and bottom edges. The cell was
    // routed by the click above, so hitting it clears it, and a miss would leave -12 dB in place.
    window.click({ 132 + 62 * 4 - 1, 28 + 28 * 3 - 1 });
    expectCell(grid.cell(2, 3), 0.0f, 0.0f, 0, "last pixel of the last cell");
}

TEST(RoutingMatrixView, StoredValuesOutOfRangeAreClampedWhenRouted)
{
    Grid grid(4, 3);
    TestWindow window(*grid.view);
    // Written straight into the fields, past the store's own clamp.
    grid.cell(1, 0).gainDb.store(20.0f);
    grid.cell(1, 0).delay.store(0.9f);
    grid.cell(1, 0).flags.store(0);
    // Routing keeps stored values but brings them into range on the way: 20 dB becomes 12 and a
    // delay of 0.9 becomes 0.5.
    window.click(Grid::centreOfCell(1, 0));
    expectCell(grid.cell(1, 0), 12.0f, 0.5f, routed, "clamped");
}

// Two plain toggles would end right for a routed cell (cleared, then routed at 0 dB) but leave an
// unrouted one cleared. The starts therefore cover both states, with and without stored values.
TEST(RoutingMatrixView, DoubleClickLeavesAnyCellAtZeroDecibelsRouted)
{
    struct Start
    {
        float gainDb, delay;
        uint8_t flags;
    };
    const Start starts[] { { 0.0f, 0.0f, 0 }, { 0.0f, 0.0f, routed }, { -12.0f, 0.3f, routed | inverted },
                           { -40.0f, 0.1f, inverted }, { 12.0f, 0.0f, routed } };
    for (const auto& start : starts)
    {
        Grid grid(4, 3);
        grid.cell(1, 1).store(start.gainDb, start.delay, start.flags);
        // A new window for each start also keeps the clicks of one case from joining those of the
        // next into a longer click sequence.
        TestWindow window(*grid.view);
        window.doubleClick(Grid::centreOfCell(1, 1));
        expectCell(grid.cell(1, 1), 0.0f, 0.0f, routed, "after a double click");
    }
}

TEST(RoutingMatrixView, WheelStepsClampsAndRoutes)
{
    Grid grid(4, 3);
    TestWindow window(*grid.view);
    const ModifierKeys shift(ModifierKeys::shiftModifier);

    // With Shift, a movement of 0.1 adds 0.1 dB, so ten of them give 1.0 dB. The small tolerance
    // below covers the rounding that builds up over ten float additions.
    for (int i = 0; i < 10; ++i)
        window.wheel(Grid::centreOfCell(0, 0), 0.1f, shift);
    EXPECT_NEAR(grid.cell(0, 0).gainDb.load(), 1.0f, 1.0e-5f);
    EXPECT_EQ(juce::String(grid.cell(0, 0).gainDb.load(), 1), "1.0");

    // The step does not scale with the movement. A movement of 1.0 gives 0.5 dB further down; in
    // proportion, 30 movements of 0.25 would add 3.75 dB and stop at 4.75 instead of the 12 dB
    // limit.
    for (int i = 0; i < 30; ++i)
        window.wheel(Grid::centreOfCell(0, 0), 0.25f);
    EXPECT_EQ(juce::String(grid.cell(0, 0).gainDb.load(), 1), "12.0");

    // From 12 down to -60 is 72 dB, which 200 steps of 0.5 dB overshoot, so the result is the
    // lower limit.
    for (int i = 0; i < 200; ++i)
        window.wheel(Grid::centreOfCell(0, 0), -0.25f);
    EXPECT_EQ(juce::String(grid.cell(0, 0).gainDb.load(), 1), "-60.0");

    // Over an unrouted cell: routed from its stored gain, polarity kept.
    grid.cell(2, 1).store(-3.0f, 0.7f, inverted);
    window.wheel(Grid::centreOfCell(2, 1), -1.0f);
    // One step down takes -3.0 to -3.5 dB. The delay reads 0.5 because 0.7 was already out of
    // range when it was stored.
    expectCell(grid.cell(2, 1), -3.5f, 0.5f, routed | inverted, "wheel over an unrouted cell");

    // A movement too small to count.
    window.wheel(Grid::centreOfCell(2, 1), 0.0000001f);
    expectCell(grid.cell(2, 1), -3.5f, 0.5f, routed | inverted, "tiny movement");
}

TEST(RoutingMatrixView, WheelNeverReachesTheParent)
{
    // A JUCE component that does not handle the wheel passes it on to its parent, so this parent
    // counts what the grid lets through.
    struct Parent : juce::Component
    {
        int wheelEvents = 0;
        void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override { ++wheelEvents; }
    } parent;

    Grid grid(4, 3);
    parent.setSize(grid.view->getWidth() + 40, grid.view->getHeight() + 40);
    parent.addAndMakeVisible(*grid.view);
    grid.view->setTopLeftPosition(20, 20);
    TestWindow window(parent);

    // The points are in the grid's coordinates: two in the label column, one on a solo button and
    // one in the header. Adding 20 to each turns them into the parent's, since the view sits at
    // (20, 20).
    for (const auto at : { Point<int>(30, 30), Point<int>(40, 60), Point<int>(80, 60), Point<int>(200, 25) })
        window.wheel(at + Point<int>(20, 20), 1.0f);
    EXPECT_EQ(parent.wheelEvents, 0);
    // This point lies in the margin beside the grid. It shows that the parent does receive wheel
    // events, without which the zero above would prove nothing.
    window.wheel({ 5, 5 }, 1.0f);
    EXPECT_EQ(parent.wheelEvents, 1);
    parent.removeAllChildren();
}

TEST(RoutingMatrixView, ExtraRowsAreNumbered)
{
    hlv::SpeakerLayout layout;
    for (const char* label : { "L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs" })
        layout.speakers.push_back({ 0, label });
    EXPECT_EQ(RoutingMatrixComponent::rowLabel(layout, 0), "L");
    EXPECT_EQ(RoutingMatrixComponent::rowLabel(layout, 7), "Rrs");
    // Index 8 is the first row past the eight labels. The number is the index plus one, so it
    // carries on from the labelled rows.
    EXPECT_EQ(RoutingMatrixComponent::rowLabel(layout, 8), "S9");
    EXPECT_EQ(RoutingMatrixComponent::rowLabel(layout, 9), "S10");
    EXPECT_EQ(RoutingMatrixComponent::rowLabel(layout, 63), "S64");
}

TEST(RoutingMatrixView, LitButtonsAndRoutedCellsCarryTheirTags)
{
    Grid grid(2, 2);
    // Both bits on one row give a lit solo and a lit mute button, while the 2 by 2 diagonal
    // supplies two routed cells for the cyan fills.
    grid.matrix().speakerFlags[0].store(RoutingMatrix::soloFlag | RoutingMatrix::muteFlag);

    // Paints the grid anew on each call, so it sees the render state in force at that moment, and
    // returns the distinct alphas of the fills whose colour matches apart from alpha.
    auto fillsOf = [&grid](juce::Colour rgb) {
        std::vector<juce::uint8> alphas;
        for (const auto& op : hlvtest::recordPaint(*grid.view))
            if (op.fill.isColour() && op.fill.colour.withAlpha((juce::uint8) 0xFF) == rgb)
                alphas.push_back(op.fill.colour.getAlpha());
        // std::unique removes neighbouring duplicates alone, so the list is sorted first. That
        // also gives the fixed order the comparisons below expect.
        std::sort(alphas.begin(), alphas.end());
        alphas.erase(std::unique(alphas.begin(), alphas.end()), alphas.end());
        return alphas;
    };

    {
        // The inner blocks end one render state before the next begins.
        hlvtest::ScopedRenderState on(hlvtest::ScopedRenderState::edrOn());
        EXPECT_EQ(fillsOf(hlv::ui::yellow), std::vector<juce::uint8>({ 0xF7 }));
        EXPECT_EQ(fillsOf(hlv::ui::red), std::vector<juce::uint8>({ 0xF7 }));
        EXPECT_EQ(fillsOf(hlv::ui::cyan), std::vector<juce::uint8>({ 0xF9, 0xFC }));
    }
    {
        hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
        EXPECT_EQ(fillsOf(hlv::ui::yellow), std::vector<juce::uint8>({ 0xFF }));
        EXPECT_EQ(fillsOf(hlv::ui::cyan), std::vector<juce::uint8>({ 0x33, 0xFF }));
    }
}

TEST(RoutingMatrixView, Snapshot16InputsBy9Rows)
{
    // With EDR off the lit fills have full alpha, which lets the pixel counts below compare
    // against the plain palette colours.
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    hlvtest::ScopedWindowLookAndFeel lookAndFeel;
    // Nine rows over eight labels, so the picture includes a numbered row as well.
    Grid grid(16, 9);
    auto& m = grid.matrix();
    m.cells[0][8].store(-6.0f, 0.0f, routed);
    m.cells[1][9].store(-12.0f, 0.0f, routed | inverted);
    m.cells[2][2].store(3.5f, 0.0f, routed);
    m.cells[3][3].store(-60.0f, 0.0f, routed);
    m.cells[8][15].store(12.0f, 0.0f, routed);
    m.cells[5][5].store(0.0f, 0.0f, 0);
    m.speakerFlags[2].store(RoutingMatrix::soloFlag);
    m.speakerFlags[4].store(RoutingMatrix::muteFlag);
    grid.view->setBounds(RoutingMatrixComponent::boundsFor(16, 9));

    const auto image = hlvtest::renderComponent(*grid.view);
    ASSERT_TRUE(hlvtest::writeSnapshot(image, "routing-16x9").existsAsFile());
    hlvtest::writeSnapshot(hlvtest::renderComponent(*grid.view, 2.0f), "routing-16x9@2x");

    // Solo and mute lights, a routed cell's border and an unrouted one's body.
    EXPECT_GT(hlvtest::countPixelsNear(image, { 68, 28 + 56 + 3, 27, 22 }, hlv::ui::yellow, 2), 200);
    // The area is 27 by 22, or 594 pixels. Asking for 200 leaves room for the letter and the
    // corners while still failing if the button is unlit.
    EXPECT_GT(hlvtest::countPixelsNear(image, { 99, 28 + 112 + 3, 27, 22 }, hlv::ui::red, 2), 200);
    EXPECT_GT(hlvtest::countPixelsNear(image, { 134, 30, 58, 24 }, hlv::ui::cyan, 30), 60);
    // The areas are inset by 2 pixels from the 62 by 28 cells, leaving 58 by 24, or 1392 pixels,
    // to count in. Cell (0, 1) is off the diagonal and is not touched above, so its body must
    // dominate and no routed border may appear.
    EXPECT_GT(hlvtest::countPixelsNear(image, { 134 + 62, 30, 58, 24 }, hlv::ui::panelRaised, 1), 600);
    EXPECT_EQ(hlvtest::countPixelsNear(image, { 134 + 62, 30, 58, 24 }, hlv::ui::cyan, 30), 0);
}
} // namespace
