/*
 * Draws the routing grid and turns mouse gestures into edits of the processor's routing matrix.
 * The component keeps no copy of the matrix: a handler finds the row or cell under the pointer,
 * loads the current atomics, stores the new values and asks for a repaint, and paint then reads
 * the matrix back. Hit testing, repaint areas and drawing work from the same pixel constants, so a
 * change to the geometry has to reach all three.
 */
#include "ui/RoutingMatrixComponent.h"

#include "plugin/PluginProcessor.h"
#include "ui/HdrRenderState.h"
#include "ui/HlvPalette.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

namespace hlv
{
namespace
{
// Hit ranges of the two buttons in pixels, both ends included. They are slightly wider than the
// painted buttons (68 to 95 and 99 to 126 in paint), and x = 97 belongs to neither. Move them
// together with the rectangles in paint.
constexpr int soloLeft = 68, soloRight = 96;
constexpr int muteLeft = 98, muteRight = 127;
constexpr float wheelStepDb = 0.5f;
constexpr float fineWheelStepDb = 0.1f;

struct CellIndex
{
    int input = 0;
    int speaker = 0;
};

// The clamp keeps loops and hit tests within 0 to maxChannels, whatever count is published.
int inputsOf(const RoutingMatrix& matrix) noexcept
{
    return std::clamp((int) matrix.inputCount.load(std::memory_order_acquire), 0, RoutingMatrix::maxChannels);
}

int speakersOf(const RoutingMatrix& matrix) noexcept
{
    return std::clamp((int) matrix.speakerCount.load(std::memory_order_acquire), 0, RoutingMatrix::maxChannels);
}

// The point (200, 60) gives input (200 - 132) / 62 = 1 and speaker (60 - 28) / 28 = 1. The left
// and top edges are tested before dividing because integer division truncates towards zero: x =
// 131 would otherwise count as input 0.
std::optional<CellIndex> cellAt(const RoutingMatrix& matrix, juce::Point<int> p) noexcept
{
    using V = RoutingMatrixComponent;
    if (p.x < V::labelColumnWidth || p.y < V::headerHeight)
        return std::nullopt;

    const int input = (p.x - V::labelColumnWidth) / V::columnWidth;
    const int speaker = (p.y - V::headerHeight) / V::rowHeight;
    if (input >= inputsOf(matrix) || speaker >= speakersOf(matrix))
        return std::nullopt;
    return CellIndex { input, speaker };
}

// Rows are speakers and columns are inputs, so the speaker index comes first. Nothing is checked
// here; callers pass an index that came from cellAt.
RoutingCell& cellOf(RoutingMatrix& matrix, CellIndex index) noexcept
{
    return matrix.cells[(size_t) index.speaker][(size_t) index.input];
}

// The inverse of cellAt, covering the full cell with its margin: input 1, speaker 1 gives x 194, y
// 56, 62 by 28.
juce::Rectangle<int> cellArea(CellIndex index) noexcept
{
    using V = RoutingMatrixComponent;
    return { V::labelColumnWidth + V::columnWidth * index.input, V::headerHeight + V::rowHeight * index.speaker,
             V::columnWidth, V::rowHeight };
}

juce::Font gridFont()
{
    return juce::Font(11.5f, juce::Font::bold);
}
} // namespace

// Sized once from the counts at construction. Nothing in this class resizes it later, so a change
// of counts needs boundsFor applied from outside.
RoutingMatrixComponent::RoutingMatrixComponent(HalvoraAudioProcessor& p) : processor(p)
{
    auto& matrix = processor.getRoutingMatrix();
    setBounds(boundsFor(inputsOf(matrix), speakersOf(matrix)));
}

RoutingMatrixComponent::~RoutingMatrixComponent() = default;

juce::Rectangle<int> RoutingMatrixComponent::boundsFor(int inputCount, int speakerCount) noexcept
{
    // Two inputs and six speakers give 132 + 124 = 256 by 28 + 168 = 196. Counts of zero are
    // treated as one.
    return { 0, 0, labelColumnWidth + columnWidth * std::max(1, inputCount),
             headerHeight + rowHeight * std::max(1, speakerCount) };
}

juce::String RoutingMatrixComponent::rowLabel(const SpeakerLayout& layout, int row)
{
    if (row >= 0 && row < (int) layout.speakers.size())
        return juce::String(layout.speakers[(size_t) row].label);
    return "S" + juce::String(row + 1);
}

void RoutingMatrixComponent::mouseDown(const juce::MouseEvent& e)
{
    auto& matrix = processor.getRoutingMatrix();
    const auto p = e.getPosition();

    // The label column is handled first, since cellAt rejects it. The y test keeps header clicks
    // out: y = 27 would truncate to row 0.
    if (p.x < labelColumnWidth && p.y >= headerHeight)
    {
        const int speaker = (p.y - headerHeight) / rowHeight;
        if (speaker >= speakersOf(matrix))
            return;

        auto& bits = matrix.speakerFlags[(size_t) speaker];
        const auto old = bits.load(std::memory_order_relaxed);
        // XOR flips one flag and leaves the other as it was, so a row can be soloed and muted at
        // once. Load and store are two steps, which relies on a single writing thread.
        if (p.x >= soloLeft && p.x <= soloRight)
            bits.store((uint8_t) (old ^ RoutingMatrix::soloFlag), std::memory_order_release);
        else if (p.x >= muteLeft && p.x <= muteRight)
            bits.store((uint8_t) (old ^ RoutingMatrix::muteFlag), std::memory_order_release);
        repaint();
        return;
    }

    const auto index = cellAt(matrix, p);
    // Right button, or Ctrl held: the framework counts Ctrl as a popup click
    // only on the Mac.
    if (! index || e.mods.isPopupMenu() || e.mods.isCtrlDown())
        return;

    auto& cell = cellOf(matrix, *index);
    const auto flags = cell.flags.load(std::memory_order_relaxed);
    // Switching off clears gain, delay and polarity as well; switching on keeps whatever the cell
    // holds. A cell at -3.5 dB clicked twice therefore comes back at 0.0 dB.
    if ((flags & RoutingCell::routedFlag) != 0)
        cell.store(0.0f, 0.0f, 0);
    else
        cell.store(cell.gainDb.load(std::memory_order_relaxed), cell.delay.load(std::memory_order_relaxed),
                   (uint8_t) (RoutingCell::routedFlag | (flags & RoutingCell::polarityInvertedFlag)));
    repaint(cellArea(*index));
}

// The two presses of a double click have already toggled the cell through mouseDown. This store
// makes the result independent of them: routed, zero gain, zero delay, polarity not inverted.
void RoutingMatrixComponent::mouseDoubleClick(const juce::MouseEvent& e)
{
    auto& matrix = processor.getRoutingMatrix();
    if (const auto index = cellAt(matrix, e.getPosition()))
    {
        cellOf(matrix, *index).store(0.0f, 0.0f, RoutingCell::routedFlag);
        repaint(cellArea(*index));
    }
}

void RoutingMatrixComponent::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Never handed on to the parent: the enclosing viewport must not scroll
    // while the pointer is over the grid.
    if (std::abs(wheel.deltaY) < 0.000001f)
        return;

    auto& matrix = processor.getRoutingMatrix();
    const auto index = cellAt(matrix, e.getPosition());
    if (! index)
        return;

    const float magnitude = e.mods.isShiftDown() ? fineWheelStepDb : wheelStepDb;
    // Only the sign of deltaY counts, so one event is one step however far the wheel moved. A zero
    // would land in the negative branch, which is why it is filtered out above.
    const float step = wheel.deltaY > 0.0f ? magnitude : -magnitude;

    auto& cell = cellOf(matrix, *index);
    const auto flags = cell.flags.load(std::memory_order_relaxed);
    // Turning the wheel over an "Off" cell also routes it: from a stored gain of 0, one step up
    // gives 0.5 dB. Delay and polarity are carried over.
    cell.store(cell.gainDb.load(std::memory_order_relaxed) + step, cell.delay.load(std::memory_order_relaxed),
               (uint8_t) (RoutingCell::routedFlag | (flags & RoutingCell::polarityInvertedFlag)));
    repaint(cellArea(*index));
}

void RoutingMatrixComponent::paint(juce::Graphics& g)
{
    const bool edr = hdr::edrDrawingActive();
    auto& matrix = processor.getRoutingMatrix();
    // Counts are loaded once, so the header and all rows of one paint agree even if they change
    // meanwhile.
    const int inputs = inputsOf(matrix);
    const int speakers = speakersOf(matrix);
    const auto& layout = processor.getSpeakerLayout();

    g.setFont(gridFont());
    g.fillAll(ui::panel);

    g.setColour(ui::text);
    g.drawText("Speaker / Host Input", juce::Rectangle<int>(4, 0, 124, headerHeight),
               juce::Justification::centredLeft, true);
    for (int c = 0; c < inputs; ++c)
        g.drawText("In " + juce::String(c + 1),
                   juce::Rectangle<int>(labelColumnWidth + columnWidth * c, 0, columnWidth, headerHeight),
                   juce::Justification::centred, true);

    const auto soloColour = hdr::tagged(ui::yellow, hdr::tag::solidHot, edr);
    const auto muteColour = hdr::tagged(ui::red, hdr::tag::solidHot, edr);
    const auto routedFill = hdr::tagged(ui::cyan, hdr::tag::innerGlow, edr);
    const auto routedOutline = hdr::tagged(ui::cyan, hdr::tag::core, edr);

    for (int r = 0; r < speakers; ++r)
    {
        const int top = headerHeight + rowHeight * r;
        g.setColour(r % 2 == 0 ? ui::panel : ui::header);
        g.fillRect(0, top, getWidth(), rowHeight);

        g.setColour(ui::text);
        g.drawText(rowLabel(layout, r), juce::Rectangle<int>(6, top, 60, rowHeight), juce::Justification::centredLeft, true);

        const auto bits = matrix.speakerFlags[(size_t) r].load(std::memory_order_acquire);
        const juce::Rectangle<float> solo(68.0f, (float) top + 3.0f, 27.0f, 22.0f);
        const juce::Rectangle<float> mute(99.0f, (float) top + 3.0f, 27.0f, 22.0f);
        g.setColour((bits & RoutingMatrix::soloFlag) != 0 ? soloColour : ui::grid);
        g.fillRoundedRectangle(solo, 3.0f);
        g.setColour((bits & RoutingMatrix::muteFlag) != 0 ? muteColour : ui::grid);
        g.fillRoundedRectangle(mute, 3.0f);
        g.setColour(juce::Colours::white);
        g.drawText("S", solo, juce::Justification::centred, true);
        g.drawText("M", mute, juce::Justification::centred, true);

        for (int c = 0; c < inputs; ++c)
        {
            const auto& cell = matrix.cells[(size_t) r][(size_t) c];
            // The flags are loaded with acquire before the relaxed gain load below; keep this
            // order, as the later read cannot move ahead of the acquire.
            const bool routed = (cell.flags.load(std::memory_order_acquire) & RoutingCell::routedFlag) != 0;
            // The box is inset by 2 px on each side, but cellAt uses the full pitch, so a click in
            // the gap still hits a cell.
            const juce::Rectangle<int> box(labelColumnWidth + 2 + columnWidth * c, top + 2, columnWidth - 4,
                                           rowHeight - 4);
            const auto boxF = box.toFloat();

            g.setColour(routed ? routedFill : ui::panelRaised);
            g.fillRoundedRectangle(boxF, 3.0f);
            g.setColour(routed ? routedOutline : ui::outline);
            g.drawRoundedRectangle(boxF.reduced(0.5f), 3.0f, 1.0f);

            g.setColour(routed ? ui::text : ui::textMuted);
            const auto text = routed ? juce::String(cell.gainDb.load(std::memory_order_relaxed), 1)
                                     : juce::String("Off");
            g.drawFittedText(text, box, juce::Justification::centred, 1, 0.8f);
        }
    }
}
} // namespace hlv
