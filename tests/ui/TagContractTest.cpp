#include "ControlDrawings.h"
#include "UiTestSupport.h"
#include "ui/HdrRenderState.h"

#include <gtest/gtest.h>
#include <algorithm>

namespace
{
using hlvtest::DrawOperation;
using hlvtest::ScopedRenderState;

// Accents as the editor stores them, one as a 32-bit integer whose alpha
// falls in the tag range, and a value that is no accent.
const juce::var accents[] { {}, juce::var((juce::int64) 0xFF45C8EE), juce::var((int) 0xF950D5A6), juce::var("purple") };

TEST(TagContract, OrdinaryPaintingNeverWritesATagAlpha)
{
    ScopedRenderState off(ScopedRenderState::edrOff());
    int drawingsChecked = 0;

    for (const auto& accent : accents)
    {
        hlvtest::ControlDrawings controls(120, 40, accent);
        for (const auto& drawing : controls.all())
        {
            const auto ops = hlvtest::recordDrawing(120, 40, drawing.draw);
            for (auto alpha : hlvtest::alphasOf(ops))
                EXPECT_FALSE(hlv::hdr::isGlowTag(alpha))
                    << drawing.name << " with accent " << accent.toString() << ": alpha " << std::hex << int(alpha);
            ++drawingsChecked;
        }
    }
    EXPECT_GT(drawingsChecked, 100);
}

TEST(TagContract, ExtendedRangeDrawingTagsTheGlowingParts)
{
    ScopedRenderState on(ScopedRenderState::edrOn());
    hlvtest::ControlDrawings controls(120, 40, juce::var((juce::int64) 0xFF45C8EE));

    std::vector<juce::uint8> tags;
    for (const auto& drawing : controls.all())
        for (auto alpha : hlvtest::alphasOf(hlvtest::recordDrawing(120, 40, drawing.draw)))
            if (hlv::hdr::isGlowTag(alpha))
                tags.push_back(alpha);

    // Every tag but 0xF6 (level meters only) appears somewhere.
    for (int tag = 0xF7; tag <= 0xFE; ++tag)
        EXPECT_NE(std::find(tags.begin(), tags.end(), (juce::uint8) tag), tags.end()) << std::hex << tag;
}

// Sizes at which every subtraction in the drawing code would go below zero.
TEST(Geometry, NothingGoesNegativeAtOnePixel)
{
    const juce::Point<int> sizes[] { { 0, 0 }, { 1, 1 }, { 1, 24 }, { 120, 1 }, { 0, 30 }, { 5, 5 } };

    for (const auto& size : sizes)
    {
        hlvtest::ControlDrawings controls(size.x, size.y, juce::var((juce::int64) 0xFF45C8EE));
        for (const auto& drawing : controls.all())
        {
            const auto ops = hlvtest::recordDrawing(size.x, size.y, drawing.draw);
            for (const auto& op : ops)
            {
                const auto where = drawing.name + " at " + juce::String(size.x) + " x " + juce::String(size.y);
                EXPECT_FALSE(op.negativeSize) << where;
                if (op.kind == DrawOperation::Kind::glyph)
                    continue;
                // Strokes are flattened a little outside their nominal outline.
                const float tolerance = drawing.designOverhang + 0.25f;
                EXPECT_GE(op.bounds.getX(), -tolerance) << where;
                EXPECT_GE(op.bounds.getY(), -tolerance) << where;
            }
        }
    }
}
} // namespace
