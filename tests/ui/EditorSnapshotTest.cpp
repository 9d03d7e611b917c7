// Renders the editor's four pages at 1x and 2x and the About panel over the
// Main page: editor-<page>.png, editor-<page>@2x.png, editor-about.png.

#include "EditorTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using Page = HalvoraAudioProcessorEditor::Page;

// One case of the page suite. The name goes into the file name as it stands and into the test name
// without its hyphen, so it has to stay unique among the cases.
struct PageShot
{
    Page page;
    const char* name;
};

class EditorSnapshot : public ::testing::TestWithParam<PageShot>
{
};

TEST_P(EditorSnapshot, RendersThePageAtOneAndTwoTimes)
{
    hlvtest::EditorFixture f;
    auto access = f.access();
    f.editor->setActivePage(GetParam().page);
    // Calls the timer callback directly, so the picture does not depend on a message loop
    // delivering a timer event.
    access.tick();

    for (const float scale : { 1.0f, 2.0f })
    {
        const auto image = hlvtest::renderComponent(*f.editor, scale);
        // The image grows with the scale while the editor keeps its size: 1240 by 852 at 1x, 2480
        // by 1704 at 2x.
        EXPECT_EQ(image.getWidth(), juce::roundToInt(1240 * scale));
        EXPECT_EQ(image.getHeight(), juce::roundToInt(852 * scale));
        const auto file = hlvtest::writeSnapshot(image, juce::String("editor-") + GetParam().name
                                                            + (scale > 1.0f ? "@2x" : ""));
        EXPECT_TRUE(file.existsAsFile());
    }
}

// Test names may hold only letters, digits and underscores, so the last argument drops the hyphen:
// virtual-room runs as virtualroom.
INSTANTIATE_TEST_SUITE_P(Pages, EditorSnapshot,
                         ::testing::Values(PageShot { Page::main, "main" }, PageShot { Page::routing, "routing" },
                                           PageShot { Page::virtualRoom, "virtual-room" },
                                           PageShot { Page::tracking, "tracking" }),
                         [](const auto& info) { return juce::String(info.param.name).removeCharacters("-").toStdString(); });

TEST(EditorSnapshot, AboutPanelOverTheMainPage)
{
    hlvtest::EditorFixture f;
    f.editor->toggleAboutPanel();
    const auto file = hlvtest::snapshot(*f.editor, "editor-about");
    EXPECT_TRUE(file.existsAsFile());
    hlvtest::snapshot(*f.editor, "editor-about@2x", 2.0f);
}
} // namespace
