// The stereo level meter: lit segments, bar geometry, readout and peak hold;
// renders level-meter.png.

#include "UiTestSupport.h"
#include "ui/HlvPalette.h"
#include "ui/StereoLevelMeterComponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using Meter = hlv::StereoLevelMeterComponent;
using juce::Rectangle;

TEST(LevelMeter, LitSegmentsByLevel)
{
    // The levels sit on both sides of the steps. On a linear scale from -60 to 0 dB, 13 segments
    // are about 4.6 dB each: -55.5 dB gives 0.975 of a segment and must light one, while -30 dB
    // gives 6.5 and must light six. Plain truncation fails the first and rounding halves up fails
    // the second.
    struct Case
    {
        float db;
        int lit;
    };
    // Infinity must clamp to a full bar like any level above 0 dB, while NaN, which compares false
    // with everything, must end up dark.
    const Case cases[] { { -100.0f, 0 }, { -60.0f, 0 }, { -55.5f, 1 }, { -30.0f, 6 }, { -12.0f, 10 },
                         { -0.1f, 13 },  { 0.0f, 13 },  { 6.0f, 13 },   { std::numeric_limits<float>::infinity(), 13 },
                         { std::numeric_limits<float>::quiet_NaN(), 0 } };
    for (const auto& c : cases)
        EXPECT_EQ(Meter::litSegments(c.db), c.lit) << c.db << " dB";
}

TEST(LevelMeter, BarsAndSegmentsGeometry)
{
    // Width 30: left bar 8, gap 3, right bar 9.
    const auto bars = Meter::barsFor(30, 200);
    // Five pixels stay free on each side: 30 - 10 - 3 leaves 17, and the odd pixel goes to the
    // right bar, 8 + 9.
    EXPECT_EQ(bars.left, Rectangle<int>(5, 18, 8, 179));
    EXPECT_EQ(bars.right, Rectangle<int>(16, 18, 9, 179));

    // (179 - 24) / 13 = 11 px segments, 2 px apart, from the bottom up.
    EXPECT_EQ(Meter::segmentBounds(bars.left, 0), Rectangle<int>(6, 18 + 179 - 11, 6, 11));
    // One segment and its gap make a step of 13 px, so the top segment starts at 186 - 156 = 30,
    // still inside the bar that starts at 18.
    EXPECT_EQ(Meter::segmentBounds(bars.left, 12), Rectangle<int>(6, 18 + 179 - 11 - 12 * 13, 6, 11));

    // Bars below 50 px high: one-pixel segments.
    const auto low = Meter::barsFor(30, 50);
    // If 21 px come off the height as they do at 200, the bar is 29 px high and (29 - 24) / 13 is
    // 0 in integers, so a minimum has to supply the single pixel.
    ASSERT_LT(low.left.getHeight(), 50);
    EXPECT_EQ(Meter::segmentBounds(low.left, 3).getHeight(), 1);

    // Degenerate sizes never give negative rectangles.
    for (const auto size : { juce::Point<int>(0, 0), juce::Point<int>(4, 4), juce::Point<int>(12, 10) })
    {
        const auto b = Meter::barsFor(size.x, size.y);
        EXPECT_GE(b.left.getWidth(), 0);
        EXPECT_GE(b.right.getWidth(), 0);
        EXPECT_GE(b.left.getHeight(), 0);
    }
}

TEST(LevelMeter, ReadoutTexts)
{
    EXPECT_EQ(Meter::readoutText(-100.0f), "-inf");
    EXPECT_EQ(Meter::readoutText(-99.5f), "-inf");
    // The number starts just above -99.5 dB; that value itself still reads as silence.
    EXPECT_EQ(Meter::readoutText(-99.4f), "-99.4 dB");
    EXPECT_EQ(Meter::readoutText(-3.2f), "-3.2 dB");
    EXPECT_EQ(Meter::readoutText(0.0f), "0.0 dB");
    EXPECT_EQ(Meter::readoutText(6.0f), "6.0 dB");
}

TEST(LevelMeter, PeakHoldRisesUntilClicked)
{
    Meter meter;
    meter.setSize(30, 200);
    EXPECT_EQ(Meter::readoutText(meter.peakHoldDb), "-inf");

    // Peaks are linear gains and their sign is dropped: -0.25 has magnitude 0.25, which is -12.04
    // dB. The hold takes the louder of the two bars.
    meter.showPeaks(0.5f, -0.25f);
    EXPECT_NEAR(meter.leftDb, -6.0206f, 1.0e-3f);
    EXPECT_NEAR(meter.rightDb, -12.0412f, 1.0e-3f);
    EXPECT_NEAR(meter.peakHoldDb, -6.0206f, 1.0e-3f);

    meter.showPeaks(0.0f, 0.000001f); // neither above the floor
    // The bars follow each call at once while the hold keeps the earlier -6.0 dB. A gain of
    // 0.000001 would be -120 dB, so the exact comparison needs the floor value itself.
    EXPECT_EQ(meter.leftDb, Meter::silentDb);
    EXPECT_EQ(meter.rightDb, Meter::silentDb);
    EXPECT_EQ(Meter::readoutText(meter.peakHoldDb), "-6.0 dB");

    meter.showPeaks(0.1f, 1.0f);
    EXPECT_EQ(Meter::readoutText(meter.peakHoldDb), "0.0 dB");

    // The window is declared after the meter, so it is destroyed before the component it shows.
    hlvtest::TestWindow window(meter);
    window.click({ 15, 100 }, juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier));
    EXPECT_EQ(Meter::readoutText(meter.peakHoldDb), "-inf");
    // Silence after the click keeps the readout at "-inf", which shows that the old maximum is
    // really gone and does not return with the next update.
    meter.showPeaks(0.0f, 0.0f);
    EXPECT_EQ(Meter::readoutText(meter.peakHoldDb), "-inf");
}

// Lit segments are opaque, unlit ones at 0x1A; lit green and yellow carry
// 0xF6 and lit red 0xF7 under extended range.
TEST(LevelMeter, SegmentColoursAndTags)
{
    Meter meter;
    meter.setSize(30, 200);
    meter.leftDb = -12.0f; // 10 lit: nine green, one yellow
    meter.rightDb = -100.0f;

    // Paints the meter anew on each call, so the result follows the levels and render state of
    // that moment. Alpha is forced to opaque before comparing, which lets one palette colour find
    // its lit and unlit segments alike.
    auto alphasOfColour = [&meter](juce::Colour rgb) {
        std::vector<juce::uint8> alphas;
        for (const auto& op : hlvtest::recordPaint(meter))
            if (op.fill.isColour() && op.fill.colour.withAlpha((juce::uint8) 0xFF) == rgb)
                alphas.push_back(op.fill.colour.getAlpha());
        return alphas;
    };
    auto count = [](const std::vector<juce::uint8>& alphas, juce::uint8 a) {
        return std::count(alphas.begin(), alphas.end(), a);
    };

    {
        hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
        const auto green = alphasOfColour(hlv::ui::green), yellow = alphasOfColour(hlv::ui::yellow),
                   red = alphasOfColour(hlv::ui::red);
        // Each bar has nine green, two yellow and two red segments. The left lights nine green and
        // one yellow, so the dim ones are the right bar's nine green, three of four yellow and all
        // four red.
        EXPECT_EQ(count(green, 0xFF), 9);
        EXPECT_EQ(count(green, 0x1A), 9);
        EXPECT_EQ(count(yellow, 0xFF), 1);
        EXPECT_EQ(count(yellow, 0x1A), 3);
        EXPECT_EQ(count(red, 0x1A), 4);
    }
    {
        hlvtest::ScopedRenderState on(hlvtest::ScopedRenderState::edrOn());
        // 0 dB lights all 13 segments of the left bar; the right one keeps its -100 dB from above.
        meter.leftDb = 0.0f;
        const auto green = alphasOfColour(hlv::ui::green), yellow = alphasOfColour(hlv::ui::yellow),
                   red = alphasOfColour(hlv::ui::red);
        EXPECT_EQ(count(green, 0xF6), 9);
        EXPECT_EQ(count(yellow, 0xF6), 2);
        EXPECT_EQ(count(red, 0xF7), 2);
        EXPECT_EQ(count(red, 0x1A), 2); // the right bar stays dark
    }
}

TEST(LevelMeter, Snapshot)
{
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    hlvtest::ScopedWindowLookAndFeel lookAndFeel;

    // A parent is needed to paint the panel colour behind the meters. Across, 20 + 46 + 10 + 46 +
    // 10 gives the 132 px.
    struct Pair : juce::Component
    {
        Pair()
        {
            // The window's size of the two meters.
            setSize(132, 138);
            for (auto* m : { &input, &output })
                addAndMakeVisible(*m);
            input.setBounds(20, 20, 46, 98);
            output.setBounds(76, 20, 46, 98);
        }
        void paint(juce::Graphics& g) override { g.fillAll(hlv::ui::panel); }
        Meter input, output;
    } pair;

    // Turns decibels back into the linear gains that showPeaks takes: -12 dB is about 0.251 and
    // -30 dB about 0.0316.
    pair.input.showPeaks(std::pow(10.0f, -12.0f / 20.0f), std::pow(10.0f, -30.0f / 20.0f));
    pair.output.showPeaks(std::pow(10.0f, -0.1f / 20.0f), 0.5f);
    const auto image = hlvtest::renderComponent(pair);
    ASSERT_TRUE(hlvtest::writeSnapshot(image, "level-meter").existsAsFile());
    hlvtest::writeSnapshot(hlvtest::renderComponent(pair, 3.0f), "level-meter@3x");

    // Input left: ten lit (top lit one yellow), right: six lit.
    const auto bars = Meter::barsFor(46, 98);
    // Segment bounds are relative to the meter, which sits at (20, 20) in the pair, so the offset
    // leads to the image pixel.
    const auto at = [](Rectangle<int> r) { return r.getCentre() + juce::Point<int>(20, 20); };
    const auto segmentColour = [&](juce::Point<int> p) { return image.getPixelAt(p.x, p.y); };
    EXPECT_EQ(segmentColour(at(Meter::segmentBounds(bars.left, 9))), hlv::ui::yellow);
    EXPECT_EQ(segmentColour(at(Meter::segmentBounds(bars.left, 8))), hlv::ui::green);
    // Index 10 is the other yellow segment but unlit, so it blends with what lies behind it and
    // cannot equal the full colour. The same holds for green index 6 on the right.
    EXPECT_NE(segmentColour(at(Meter::segmentBounds(bars.left, 10))), hlv::ui::yellow);
    EXPECT_EQ(segmentColour(at(Meter::segmentBounds(bars.right, 5))), hlv::ui::green);
    EXPECT_NE(segmentColour(at(Meter::segmentBounds(bars.right, 6))), hlv::ui::green);
}
} // namespace
