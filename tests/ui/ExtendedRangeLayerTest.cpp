/*
 * Checks how a juce::Colour becomes red, green, blue and alpha components for a float or an 8-bit
 * target, and that the native HDR hooks refuse views here. A table test pins single colours, a
 * second compares neighbours at the break of the sRGB curve, and a third walks the tag table and
 * measures its entries against a plain colour. Whether EDR drawing is on is state outside the
 * conversion's arguments, so tests that depend on it set it with a ScopedRenderState before
 * converting.
 */
#include "UiTestSupport.h"
#include "ui/HdrColour.h"
#include "ui/HlvPalette.h"
#include "ui/MacHdr.h"

#include <gtest/gtest.h>

namespace
{
using hlv::hdr::getHlvColourComponents;
using hlvtest::ScopedRenderState;

// The alpha byte of argb acts as a tag only when floatTarget and edrDrawing are both true;
// otherwise it stays plain alpha.
struct ConversionCase
{
    const char* what;
    juce::uint32 argb;
    bool floatTarget;
    bool edrDrawing;
    double red, green, blue, alpha;
};

TEST(ColourComponents, SrgbToLinearAndTagGains)
{
    // Example for tag 0xF9: green 0xA2 is 162 / 255 = 0.6353, linear 0.3613, times the gain 3.75
    // gives 1.3549, and alpha becomes 1.0.
    const ConversionCase cases[] {
        { "mid grey, float target", 0xFF808080, true, false, 0.2159, 0.2159, 0.2159, 1.0 },
        { "mid grey, 8-bit target", 0xFF808080, false, false, 0.5020, 0.5020, 0.5020, 1.0 },
        { "orange tagged 0xF9, extended range", 0xF9FFA24A, true, true, 3.75, 1.3549, 0.2568, 1.0 },
        { "orange alpha 0xF9, float target, standard range", 0xF9FFA24A, true, false, 1.0, 0.3613, 0.0685, 0.9765 },
        { "outer glow tag", 0xFAFFFFFF, true, true, 3.75, 3.75, 3.75, 0.035 },
        { "highlight tag", 0xFDFFFFFF, true, true, 7.5, 7.5, 7.5, 0.82 },
        { "alpha 0xF5 is no tag", 0xF5FFFFFF, true, true, 1.0, 1.0, 1.0, 0xF5 / 255.0 },
        { "alpha 0xFF is no tag", 0xFFFFFFFF, true, true, 1.0, 1.0, 1.0, 1.0 },
        { "8-bit target ignores tags", 0xF9FFA24A, false, true, 1.0, 0xA2 / 255.0, 0x4A / 255.0, 0xF9 / 255.0 },
        { "component 10: straight segment", 0xFF0A0A0A, true, false, 10 / 255.0 / 12.92, 10 / 255.0 / 12.92, 10 / 255.0 / 12.92, 1.0 },
        { "component 11: power segment", 0xFF0B0B0B, true, false, 0.0033465, 0.0033465, 0.0033465, 1.0 },
    };

    for (const auto& c : cases)
    {
        ScopedRenderState state(c.edrDrawing ? ScopedRenderState::edrOn() : ScopedRenderState::edrOff());
        const auto got = getHlvColourComponents(juce::Colour(c.argb), c.floatTarget);
        EXPECT_NEAR(got.red, c.red, 1e-4) << c.what;
        EXPECT_NEAR(got.green, c.green, 1e-4) << c.what;
        EXPECT_NEAR(got.blue, c.blue, 1e-4) << c.what;
        EXPECT_NEAR(got.alpha, c.alpha, 1e-4) << c.what;
    }
}

TEST(ColourComponents, StraightAndPowerSegmentsMeetAtTheBreak)
{
    // The two segments of the sRGB curve join without a visible step.
    const auto below = getHlvColourComponents(juce::Colour(0xFF0A0A0Au), true).red;
    const auto above = getHlvColourComponents(juce::Colour(0xFF0B0B0Bu), true).red;
    EXPECT_GT(above, below);
    // 10 gives 0.0030353 and 11 gives 0.0033465, a step of about 0.0003.
    EXPECT_LT(above - below, 0.001);
    EXPECT_NEAR(getHlvColourComponents(juce::Colours::white, true).red, 1.0, 1e-6);
    EXPECT_NEAR(getHlvColourComponents(juce::Colours::black, true).red, 0.0, 1e-9);
}

TEST(ColourComponents, EveryTagBrightensAllThreeChannelsByItsGain)
{
    ScopedRenderState state(ScopedRenderState::edrOn());
    const auto plain = getHlvColourComponents(hlv::ui::cyan, true);

    // A tag is an alpha byte, and its table entry sits at tag minus first.
    for (int tag = hlv::hdr::tag::first; tag <= hlv::hdr::tag::last; ++tag)
    {
        const auto& entry = hlv::hdr::glowTagTable[(size_t) (tag - hlv::hdr::tag::first)];
        const auto got = getHlvColourComponents(hlv::ui::cyan.withAlpha((juce::uint8) tag), true);
        EXPECT_NEAR(got.red, plain.red * entry.gain, 1e-5) << tag;
        EXPECT_NEAR(got.green, plain.green * entry.gain, 1e-5) << tag;
        EXPECT_NEAR(got.blue, plain.blue * entry.gain, 1e-5) << tag;
        EXPECT_NEAR(got.alpha, entry.realAlpha, 1e-6) << tag;
    }
}

TEST(MacHdr, NoViewOnThisPlatformQualifies)
{
    EXPECT_FALSE(hlv::macHdr::configureNativeView(nullptr));
    EXPECT_FALSE(hlv::macHdr::isDisplayEdrCapable(nullptr));

    juce::Component content;
    content.setSize(40, 30);
    // A real window supplies a non-null handle, so the refusal is not just the null case again.
    hlvtest::TestWindow window(content);
    void* handle = window.peer().getNativeHandle();
    EXPECT_FALSE(hlv::macHdr::configureNativeView(handle));
    EXPECT_FALSE(hlv::macHdr::isDisplayEdrCapable(handle));
}
} // namespace
