/*
 * Pins the interface colours and the per-thread render state that decides whether glow colours
 * carry a tag byte in their alpha. The first tests compare palette constants with literal ARGB
 * values and check that two source files see the same object. The glow test then walks a table of
 * tag bytes, checking gain, real alpha and the result of tagging a colour in both modes. The
 * remaining tests read the render state on a fresh thread, inside a forced scope and while a
 * component paints, where nothing forces it and it must be false.
 */
#include "UiTestSupport.h"
#include "ui/HdrRenderState.h"
#include "ui/HlvLookAndFeel.h"
#include "ui/HlvPalette.h"

#include <gtest/gtest.h>
#include <thread>

// Declared by hand because it has no header; its body takes the address in a different translation
// unit.
const juce::Colour* orangeAsSeenFromAnotherFile();

namespace
{
struct PaletteEntry
{
    const char* name;
    const juce::Colour& colour;
    juce::uint32 argb;
};

TEST(Palette, FifteenOpaqueConstantsWithTheirValues)
{
    const PaletteEntry entries[] {
        { "background", hlv::ui::background, 0xFF292B2F }, { "header", hlv::ui::header, 0xFF303237 },
        { "panel", hlv::ui::panel, 0xFF24262A },           { "panelRaised", hlv::ui::panelRaised, 0xFF34363B },
        { "outline", hlv::ui::outline, 0xFF46494E },       { "grid", hlv::ui::grid, 0xFF46494D },
        { "text", hlv::ui::text, 0xFFF1F1F3 },             { "textMuted", hlv::ui::textMuted, 0xFFA7A9AE },
        { "orange", hlv::ui::orange, 0xFFFFA24A },         { "yellow", hlv::ui::yellow, 0xFFFFC34D },
        { "cyan", hlv::ui::cyan, 0xFF45C8EE },             { "green", hlv::ui::green, 0xFF50D5A6 },
        { "purple", hlv::ui::purple, 0xFFA57AFF },         { "red", hlv::ui::red, 0xFFFF7379 },
        { "brandBlue", hlv::ui::brandBlue, 0xFF7C7CF4 },
    };

    for (const auto& e : entries)
    {
        EXPECT_EQ(e.colour.getARGB(), e.argb) << e.name;
        EXPECT_EQ(e.colour.getAlpha(), 0xFF) << e.name;
    }
    // The two differ by one step of blue, 0x4E against 0x4D, so they are separate constants
    // despite looking alike.
    EXPECT_NE(hlv::ui::grid, hlv::ui::outline);
}

TEST(Palette, OneObjectForTheWholeProgram)
{
    // Compares addresses, not values: constants with internal linkage would have equal colours but
    // one copy per source file, and would fail here.
    EXPECT_EQ(orangeAsSeenFromAnotherFile(), &hlv::ui::orange);
}

TEST(GlowTags, TableAndOrdinaryAlphas)
{
    struct Row
    {
        juce::uint8 tag;
        float gain, realAlpha;
        // Alpha byte used when tagging is off: realAlpha times 255, rounded. For example 0.035
        // gives 8.9 and so 0x09.
        juce::uint8 ordinary;
    };
    const Row rows[] { { 0xF6, 5.0f, 1.0f, 0xFF },   { 0xF7, 6.25f, 1.0f, 0xFF },   { 0xF8, 2.5f, 1.0f, 0xFF },
                       { 0xF9, 3.75f, 1.0f, 0xFF },  { 0xFA, 3.75f, 0.035f, 0x09 }, { 0xFB, 3.75f, 0.1f, 0x1A },
                       { 0xFC, 3.75f, 0.2f, 0x33 },  { 0xFD, 7.5f, 0.82f, 0xD1 },   { 0xFE, 7.5f, 1.0f, 0xFF } };

    for (const auto& row : rows)
    {
        const auto& entry = hlv::hdr::glowTagTable[(size_t) (row.tag - hlv::hdr::tag::first)];
        EXPECT_FLOAT_EQ(entry.gain, row.gain) << int(row.tag);
        EXPECT_FLOAT_EQ(entry.realAlpha, row.realAlpha) << int(row.tag);
        EXPECT_EQ(hlv::hdr::ordinaryAlphaFor(row.tag), row.ordinary) << int(row.tag);

        // Starting from alpha 0x40 shows that the tag or ordinary alpha replaces the old alpha
        // instead of scaling it.
        const auto colour = hlv::ui::orange.withAlpha((juce::uint8) 0x40);
        EXPECT_EQ(hlv::hdr::tagged(colour, row.tag, true).getARGB(), (hlv::ui::orange.getARGB() & 0xFFFFFF) | (juce::uint32(row.tag) << 24));
        EXPECT_EQ(hlv::hdr::tagged(colour, row.tag, false).getAlpha(), row.ordinary);
        EXPECT_EQ(hlv::hdr::tagged(colour, row.tag, false).withAlpha((juce::uint8) 0xFF), hlv::ui::orange);
    }

    // Both neighbours of the range 0xF6 to 0xFE are refused; 0xFF must stay free because it is the
    // plain opaque alpha.
    EXPECT_FALSE(hlv::hdr::isGlowTag(0xF5));
    EXPECT_FALSE(hlv::hdr::isGlowTag(0xFF));
}

TEST(RenderState, FalseOnAThreadThatNeverPainted)
{
    // Starts as true, so a false result can come only from the copy made on the new thread. The
    // join makes the read afterwards free of a race.
    hlv::hdr::RenderState seen { true, true };
    std::thread([&seen] { seen = hlv::hdr::currentRenderState; }).join();

    EXPECT_FALSE(seen.floatTarget);
    EXPECT_FALSE(seen.edrActive);
}

TEST(RenderState, ForcedStateStaysOnItsThreadAndEndsWithItsScope)
{
    {
        hlvtest::ScopedRenderState forced(hlvtest::ScopedRenderState::edrOn());
        EXPECT_TRUE(hlv::hdr::edrDrawingActive());

        bool otherThreadActive = true;
        std::thread([&otherThreadActive] { otherThreadActive = hlv::hdr::edrDrawingActive(); }).join();
        EXPECT_FALSE(otherThreadActive);
    }
    EXPECT_FALSE(hlv::hdr::edrDrawingActive());
}

// Remembers the render state its paint saw.
struct StateProbe : juce::Component
{
    void paint(juce::Graphics& g) override
    {
        ++paints;
        seenDuringPaint = hlv::hdr::currentRenderState;
        g.fillAll(hlv::ui::panel);
    }
    int paints = 0;
    hlv::hdr::RenderState seenDuringPaint { true, true };
};

TEST(RenderState, FalseDuringAndAfterAWindowPaintAndASnapshot)
{
    StateProbe probe;
    probe.setSize(64, 48);
    {
        hlvtest::TestWindow window(probe);
        probe.repaint();
        window.peer().performAnyPendingRepaintsNow();
        ASSERT_GE(probe.paints, 1);
        EXPECT_FALSE(probe.seenDuringPaint.floatTarget || probe.seenDuringPaint.edrActive);
        EXPECT_FALSE(hlv::hdr::currentRenderState.floatTarget || hlv::hdr::currentRenderState.edrActive);
    }

    // Set back to true, so that the values left by the window paint cannot satisfy the snapshot's
    // checks.
    probe.seenDuringPaint = { true, true };
    hlvtest::renderComponent(probe);
    EXPECT_FALSE(probe.seenDuringPaint.floatTarget || probe.seenDuringPaint.edrActive);
    EXPECT_FALSE(hlv::hdr::currentRenderState.floatTarget || hlv::hdr::currentRenderState.edrActive);
}
} // namespace
