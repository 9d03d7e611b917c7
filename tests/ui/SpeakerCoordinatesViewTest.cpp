// The loudspeaker coordinates strip: parsing of typed triples, the inline
// editor through real clicks and keys, wrapping; renders
// speaker-coordinates.png.

#include "UiTestSupport.h"
#include "ui/HlvPalette.h"
#include "ui/SpeakerLayoutInfoComponent.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace
{
using hlv::SpeakerLayoutInfoComponent;
using hlv::Vec3;
using hlvtest::TestWindow;
using juce::Rectangle;

// Builds a preset around a listener placed at the reference position, the same point the snapshots
// pass to showLayout.
hlv::SpeakerLayout layoutOf(int preset)
{
    hlv::ListenerPose pose;
    pose.position = hlv::coordinates::referenceListeningPosition;
    return hlv::createSpeakerLayoutPreset(preset, pose);
}

// Row i gets x = 0.25 * i with fixed y and z, so a row can be recognised by its text: row 2 reads
// "0.50, 1.00, 1.20". Labels count from 1, rows from 0.
hlv::SpeakerLayout numberedLayout(int count)
{
    hlv::SpeakerLayout layout;
    layout.name = "Test";
    for (int i = 0; i < count; ++i)
    {
        hlv::VirtualSpeaker speaker;
        speaker.label = "S" + std::to_string(i + 1);
        speaker.position = { (float) i * 0.25f, 1.0f, 1.2f };
        layout.speakers.push_back(speaker);
    }
    return layout;
}

struct Commit
{
    int index;
    Vec3 position;
};

// Holds the view together with a record of what it reports. The callback captures this object's
// address, so a Strip must not be copied or moved once built.
struct Strip
{
    explicit Strip(int width = 672, int height = 118, int speakers = 5)
    {
        view.setSize(width, height);
        view.showLayout(numberedLayout(speakers), hlv::coordinates::referenceListeningPosition);
        view.onCoordinatesCommitted = [this](int index, Vec3 p) { commits.push_back({ index, p }); };
    }

    // The view itself is the window's content, so box coordinates serve directly as click
    // positions. A box at (39, 19) of 88 x 18 is clicked at (83, 28).
    juce::Point<int> centreOfBox(int row) const { return view.tripleBounds[(size_t) row].getCentre().toInt(); }

    // Selecting everything first makes the new text replace the old, and inserting at the caret
    // still passes through the editor's character filter and length limit.
    void type(const juce::String& text)
    {
        view.coordinateEditor.selectAll();
        view.coordinateEditor.insertTextAtCaret(text);
    }

    // The editor reports Return and focus loss through posted messages.
    void pressReturn()
    {
        view.coordinateEditor.keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
        deliverMessages();
    }

    // Must run after a key press or a focus change and before the results are checked, otherwise
    // the view has not yet reacted.
    static void deliverMessages() { hlvtest::deliverPostedMessages(); }

    SpeakerLayoutInfoComponent view;
    std::vector<Commit> commits;
};

TEST(SpeakerCoordinatesView, ParsesThreeCommaSeparatedParts)
{
    struct Case
    {
        const char* text;
        std::optional<Vec3> expected;
    };
    // Two commas, no more and no fewer, decide whether a triple is accepted; the parts themselves
    // are read leniently. An empty part or a lone minus is zero, and reading stops at the first
    // character that cannot continue the number: "1.2.3" gives 1.2 and "4 5" gives 4. A trailing
    // comma opens a fourth part, so "1, 2, 3," is rejected.
    const Case cases[] {
        { "1.5, -2, 0.8", Vec3 { 1.5f, -2.0f, 0.8f } },
        { "1.5,-2,0.8", Vec3 { 1.5f, -2.0f, 0.8f } },
        { "  1.50 ,  2.00 , 1.20  ", Vec3 { 1.5f, 2.0f, 1.2f } },
        { "1,,3", Vec3 { 1.0f, 0.0f, 3.0f } },
        { "-, 1, 2", Vec3 { 0.0f, 1.0f, 2.0f } },
        { ",,", Vec3 { 0.0f, 0.0f, 0.0f } },
        { "1.2.3, 4 5, .5", Vec3 { 1.2f, 4.0f, 0.5f } },
        { "1, 2", std::nullopt },
        { "1, 2, 3, 4", std::nullopt },
        { "1, 2, 3,", std::nullopt },
        { "", std::nullopt },
        { "1.5 2 0.8", std::nullopt },
    };

    for (const auto& c : cases)
    {
        const auto parsed = SpeakerLayoutInfoComponent::parseTriple(c.text);
        // Stops the test on a mismatch, because the comparisons below dereference both values.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (! parsed)
            continue;
        EXPECT_FLOAT_EQ(parsed->x, c.expected->x) << c.text;
        EXPECT_FLOAT_EQ(parsed->y, c.expected->y) << c.text;
        EXPECT_FLOAT_EQ(parsed->z, c.expected->z) << c.text;
    }

    // A lone minus is plain zero, so it shows as 0.00.
    EXPECT_EQ(SpeakerLayoutInfoComponent::formatTriple(*SpeakerLayoutInfoComponent::parseTriple("-,-,1")),
              "0.00, 0.00, 1.00");
    EXPECT_EQ(SpeakerLayoutInfoComponent::formatTriple({ 1.5f, 2.0f, 1.2f }), "1.50, 2.00, 1.20");
    // Two decimals with rounding, so -0.126 becomes -0.13 and is not cut to -0.12.
    EXPECT_EQ(SpeakerLayoutInfoComponent::formatTriple({ -0.126f, 10.0f, 0.0f }), "-0.13, 10.00, 0.00");
}

TEST(SpeakerCoordinatesView, TypedTripleIsReportedOnReturn)
{
    Strip strip;
    TestWindow window(strip.view);

    window.click(strip.centreOfBox(2));
    ASSERT_EQ(strip.view.editingIndex, 2);
    EXPECT_TRUE(strip.view.coordinateEditor.isVisible());
    EXPECT_EQ(strip.view.coordinateEditor.getText(), "0.50, 1.00, 1.20");
    // The editor lies exactly over the box it edits, after rounding to whole pixels.
    EXPECT_EQ(strip.view.coordinateEditor.getBounds(), strip.view.tripleBounds[2].toNearestInt());

    strip.type("1.5, -2, 0.8");
    strip.pressReturn();
    ASSERT_EQ(strip.commits.size(), 1u);
    EXPECT_EQ(strip.commits[0].index, 2);
    EXPECT_FLOAT_EQ(strip.commits[0].position.x, 1.5f);
    EXPECT_FLOAT_EQ(strip.commits[0].position.y, -2.0f);
    EXPECT_FLOAT_EQ(strip.commits[0].position.z, 0.8f);
    // An index of -1 means that no row is being edited.
    EXPECT_EQ(strip.view.editingIndex, -1);
    EXPECT_FALSE(strip.view.coordinateEditor.isVisible());
    // The callback here merely records, and showLayout is not called again, so the view must have
    // stored the new position itself.
    EXPECT_FLOAT_EQ(strip.view.speakerPositions[2].x, 1.5f);
}

// A rejected entry closes the editor just like an accepted one, but reports nothing and leaves the
// row at its former position.
TEST(SpeakerCoordinatesView, WrongPartCountIsDroppedSilently)
{
    for (const char* text : { "1, 2", "1, 2, 3, 4" })
    {
        Strip strip;
        TestWindow window(strip.view);
        window.click(strip.centreOfBox(1));
        strip.type(text);
        strip.pressReturn();
        EXPECT_TRUE(strip.commits.empty()) << text;
        EXPECT_EQ(strip.view.editingIndex, -1);
        EXPECT_FALSE(strip.view.coordinateEditor.isVisible());
        EXPECT_EQ(SpeakerLayoutInfoComponent::formatTriple(strip.view.speakerPositions[1]), "0.25, 1.00, 1.20");
    }
}

TEST(SpeakerCoordinatesView, OnlyDigitsSignsSeparatorsAndTwentyCharacters)
{
    Strip strip;
    TestWindow window(strip.view);
    window.click(strip.centreOfBox(0));
    // Letters and the semicolon are filtered out while spaces stay. Losing its "e", "3e1" turns
    // into 31 and is not read as an exponent.
    strip.type("x1a.5b, 2;, 3e1");
    EXPECT_EQ(strip.view.coordinateEditor.getText(), "1.5, 2, 31");
    // 24 digits replace the earlier text, and the limit cuts them to 20.
    strip.type("123456789012345678901234");
    EXPECT_EQ(strip.view.coordinateEditor.getText().length(), 20);
}

TEST(SpeakerCoordinatesView, ClickElsewhereCommitsAndAnotherRowOpens)
{
    Strip strip;
    TestWindow window(strip.view);

    window.click(strip.centreOfBox(0));
    strip.type("1, 1, 1");
    // One click does two things in order: it commits row 0, then opens row 3 with that row's own
    // text and the keyboard focus.
    window.click(strip.centreOfBox(3));
    ASSERT_EQ(strip.commits.size(), 1u);
    EXPECT_EQ(strip.commits[0].index, 0);
    EXPECT_EQ(strip.view.editingIndex, 3);
    EXPECT_EQ(strip.view.coordinateEditor.getText(), "0.75, 1.00, 1.20");
    EXPECT_TRUE(strip.view.coordinateEditor.hasKeyboardFocus(false));

    strip.type("2, 2, 2");
    window.click({ 3, 3 }); // outside every box
    ASSERT_EQ(strip.commits.size(), 2u);
    EXPECT_EQ(strip.commits[1].index, 3);
    EXPECT_EQ(strip.view.editingIndex, -1);

    // Focus moving away commits as well.
    window.click(strip.centreOfBox(4));
    strip.type("3, 3, 3");
    // Nothing is clicked here, so the commit can come from the focus loss alone. It arrives as a
    // posted message and needs the delivery below.
    strip.view.coordinateEditor.giveAwayKeyboardFocus();
    Strip::deliverMessages();
    ASSERT_EQ(strip.commits.size(), 3u);
    EXPECT_EQ(strip.commits[2].index, 4);
    EXPECT_FALSE(strip.view.coordinateEditor.isVisible());
}

// A new layout arriving during an edit must not disturb it: the other rows take the new values,
// while the edited row keeps its position and the typed text survives.
TEST(SpeakerCoordinatesView, RefreshKeepsTheEditedRowAndTheEditorOnItsBox)
{
    Strip strip;
    TestWindow window(strip.view);
    window.click(strip.centreOfBox(1));
    strip.type("9, 9, 9");

    auto moved = numberedLayout(5);
    for (auto& s : moved.speakers)
        s.position.y = 2.5f;
    // Resizing lays the boxes out again, so the editor has to be placed on its row's current box.
    strip.view.setSize(300, 118);
    strip.view.showLayout(moved, { 0.0f, 1.0f, 1.2f });
    EXPECT_FLOAT_EQ(strip.view.speakerPositions[0].y, 2.5f);
    EXPECT_FLOAT_EQ(strip.view.speakerPositions[1].y, 1.0f);
    // Compared with the box as it is now, not with the one that was clicked before the resize.
    EXPECT_EQ(strip.view.coordinateEditor.getBounds(), strip.view.tripleBounds[1].toNearestInt());
    EXPECT_EQ(strip.view.coordinateEditor.getText(), "9, 9, 9");
}

// Entries are 126 px apart, so boxes start at 39, 165 and 291. A fourth would start at 417, beyond
// the 400 px width, and therefore goes to the next line, 19 px lower.
TEST(SpeakerCoordinatesView, BoxesWrapAtTheRightEdge)
{
    Strip strip(400, 118, 5);
    const auto& b = strip.view.tripleBounds;
    EXPECT_EQ(b[0], Rectangle<float>(39, 19, 88, 18));
    EXPECT_EQ(b[1], Rectangle<float>(165, 19, 88, 18));
    EXPECT_EQ(b[2], Rectangle<float>(291, 19, 88, 18));
    EXPECT_EQ(b[3], Rectangle<float>(39, 38, 88, 18));
    EXPECT_EQ(b[4], Rectangle<float>(165, 38, 88, 18));
    // The array has more slots than this layout has speakers, and unused slots stay empty
    // rectangles.
    EXPECT_TRUE(b[5].isEmpty());

    // A short view starts the boxes higher.
    Strip flat(400, 12, 1);
    EXPECT_EQ(flat.view.tripleBounds[0].getY(), 10.0f);
}

// Of 24 speakers the first 16 slots are filled and the rest is dropped without an error.
TEST(SpeakerCoordinatesView, AtMostSixteenRows)
{
    Strip strip(672, 118, 24);
    EXPECT_EQ(strip.view.entryCount, 16);
    int boxes = 0;
    for (const auto& b : strip.view.tripleBounds)
        boxes += b.isEmpty() ? 0 : 1;
    EXPECT_EQ(boxes, 16);

    // Five to a line in the Main page's 672 px.
    EXPECT_EQ(strip.view.tripleBounds[4].getY(), 19.0f);
    // The fifth box ends at 39 + 4 * 126 + 88 = 631, and a sixth would start at 669, so index 5
    // opens the second line. Index 15 opens the fourth, at 19 + 3 * 19 = 76.
    EXPECT_EQ(strip.view.tripleBounds[5].getY(), 38.0f);
    EXPECT_EQ(strip.view.tripleBounds[15].getY(), 76.0f);
}

TEST(SpeakerCoordinatesView, Snapshots)
{
    // Declared outside both blocks so that it outlives the views drawn with it.
    hlvtest::ScopedWindowLookAndFeel lookAndFeel;
    {
        SpeakerLayoutInfoComponent view;
        view.setSize(672, 118);
        view.showLayout(layoutOf(5), hlv::coordinates::referenceListeningPosition);
        const auto image = hlvtest::renderComponent(view);
        ASSERT_TRUE(hlvtest::writeSnapshot(image, "speaker-coordinates").existsAsFile());
        hlvtest::writeSnapshot(hlvtest::renderComponent(view, 2.0f), "speaker-coordinates@2x");
        // Looks for a fair number of pixels near the muted text colour inside the first box, which
        // shows that its text was drawn without depending on exact glyph shapes.
        EXPECT_GT(hlvtest::countPixelsNear(image, view.tripleBounds[0].toNearestInt(), hlv::ui::textMuted, 40), 20);
    }
    {
        // The Virtual Room page's strip with one row open for editing.
        Strip strip(500, 145, 12);
        // Replaces the twelve numbered speakers from the constructor. The click on row 4 below
        // needs this preset to supply at least five.
        strip.view.showLayout(layoutOf(3), hlv::coordinates::referenceListeningPosition);
        strip.view.setLookAndFeel(&lookAndFeel.lookAndFeel);
        TestWindow window(strip.view);
        window.click(strip.centreOfBox(4));
        hlvtest::writeSnapshot(hlvtest::renderComponent(strip.view, 2.0f), "speaker-coordinates-editing@2x");
        // Detaches the view from the shared look and feel before the window and the strip are torn
        // down.
        strip.view.setLookAndFeel(nullptr);
    }
}
} // namespace
