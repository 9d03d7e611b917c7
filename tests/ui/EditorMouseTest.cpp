// Presses on the editor window: the rule that closes popups and the About
// panel, the About openers, focus leaving the room-size fields, and what the
// window shares with other windows of the process.

#include "EditorTestSupport.h"
#include "ui/BrowserLaunch.h"
#include "ui/BuildSettings.h"
#include "ui/RefreshText.h"

#include <gtest/gtest.h>

namespace
{
using Access = HalvoraEditorTestAccess;
using Page = HalvoraAudioProcessorEditor::Page;

// The editor in a window that takes injected presses at design points (the
// window is 1240 x 852, so design and window pixels coincide).
struct WindowFixture : hlvtest::EditorFixture
{
    // The base fixture is constructed before the members, so the editor already exists when the
    // window is built on it.
    WindowFixture() : window(*editor) {}

    // Translates the centre from the component's own coordinates into the editor's, however deeply
    // the component is nested, because the window takes its presses in editor coordinates.
    juce::Point<int> centreOf(juce::Component& c) { return editor->getLocalPoint(&c, c.getLocalBounds().getCentre()); }
    void click(juce::Component& c) { window.click(centreOf(c)); }
    void clickAt(int x, int y) { window.click({ x, y }); }

    // Members go in reverse order and before the base class, so the window is torn down while the
    // editor it was built on still exists.
    hlvtest::TestWindow window;
    Access a = access();
};

TEST(EditorMouse, TitleAndGearToggleTheAboutPanel)
{
    WindowFixture f;
    auto& a = f.a;

    // The title's text starts at its left edge.
    f.clickAt(40, 30);
    ASSERT_NE(a.aboutPanel(), nullptr);
    EXPECT_TRUE(a.aboutPanel()->isVisible());
    // The panel is centred in the 1240 x 852 window: 370 + 500 / 2 = 620 and 233 + 386 / 2 = 426,
    // half of each dimension.
    EXPECT_EQ(a.aboutPanel()->getBounds(), juce::Rectangle<int>(370, 233, 500, 386));

    // This press lies outside the panel, which starts at y = 233, so both the outside-press rule
    // and the title's toggle could apply. If both acted, the first would close the panel and the
    // second would open it again.
    f.clickAt(40, 30);
    EXPECT_EQ(a.aboutPanel(), nullptr) << "a second click on the title closes it";

    f.click(a.aboutGearButton());
    ASSERT_NE(a.aboutPanel(), nullptr);
    f.click(a.aboutGearButton());
    EXPECT_EQ(a.aboutPanel(), nullptr);
}

TEST(EditorMouse, PressesInsideKeepTheAboutPanelAndPressesElsewhereCloseItAndReachNothing)
{
    WindowFixture f;
    auto& a = f.a;
    f.editor->toggleAboutPanel();
    ASSERT_NE(a.aboutPanel(), nullptr);

    // The panel covers x 370 to 870 and y 233 to 619, so this point is well inside it.
    f.clickAt(620, 500);
    EXPECT_NE(a.aboutPanel(), nullptr) << "a press inside the panel";

    // Page changes and resizes leave it open.
    f.editor->setActivePage(Page::virtualRoom);
    f.editor->setActivePage(Page::main);
    f.editor->setSize(1240, 852);
    EXPECT_NE(a.aboutPanel(), nullptr);

    // The value is read before the drag, so that the equality below shows the slider got neither
    // the press nor the movement.
    const auto knobValue = a.inputGainSlider().getValue();
    const auto knob = f.centreOf(a.inputGainSlider());
    f.window.drag(knob, knob.translated(0, -40));
    EXPECT_EQ(a.aboutPanel(), nullptr) << "a press outside closes the panel";
    EXPECT_EQ(a.inputGainSlider().getValue(), knobValue) << "and does nothing else";
}

TEST(EditorMouse, TogglingTheAboutPanelClosesBothSettingsPopups)
{
    WindowFixture f;
    auto& a = f.a;

    f.click(a.hrtfGearButton());
    ASSERT_NE(a.hrtfPopup(), nullptr);
    f.editor->toggleAboutPanel();
    EXPECT_EQ(a.hrtfPopup(), nullptr);
    EXPECT_NE(a.aboutPanel(), nullptr);

    // The panel is still open here. The next toggle therefore closes it and the popup together,
    // whereas the toggle above closed a popup while opening the panel.
    f.editor->showHpeqSettings();
    ASSERT_NE(a.hpeqPopup(), nullptr);
    f.editor->toggleAboutPanel();
    EXPECT_EQ(a.hpeqPopup(), nullptr);
    EXPECT_EQ(a.aboutPanel(), nullptr);
}

TEST(EditorMouse, GearsTogglePopupsAndAnyOtherPressClosesThem)
{
    WindowFixture f;
    auto& a = f.a;

    f.click(a.hrtfGearButton());
    ASSERT_NE(a.hrtfPopup(), nullptr);
    // The position is checked as well as the existence, since the popup is placed by fixed design
    // coordinates.
    EXPECT_EQ(a.hrtfPopup()->getBounds(), juce::Rectangle<int>(119, 632, 238, 108));
    // The press must not close the popup first and then let the gear open a new one; a null
    // pointer here shows that only one of the two happened.
    f.click(a.hrtfGearButton());
    EXPECT_EQ(a.hrtfPopup(), nullptr) << "the gear's own toggle closes it";

    f.click(a.hrtfGearButton());
    ASSERT_NE(a.hrtfPopup(), nullptr);
    f.click(*a.hrtfPopup());
    EXPECT_NE(a.hrtfPopup(), nullptr) << "a press inside keeps it";
    f.click(a.resetSpeakersButton());
    EXPECT_EQ(a.hrtfPopup(), nullptr);

    f.click(a.hpeqGearButton());
    ASSERT_NE(a.hpeqPopup(), nullptr);
    EXPECT_EQ(a.hpeqPopup()->getBounds(), juce::Rectangle<int>(119, 676, 272, 108));
    // (Not a file button: those open a file dialog now.)
    f.click(a.recenterButton());
    EXPECT_EQ(a.hpeqPopup(), nullptr);
    f.click(a.hrtfGearButton());
    EXPECT_NE(a.hrtfPopup(), nullptr);
    // One press does two things here: it closes the HRTF popup and still reaches the other gear,
    // which opens its own. A press outside the About panel, by contrast, is swallowed.
    f.click(a.hpeqGearButton());
    EXPECT_EQ(a.hrtfPopup(), nullptr) << "a press on the other gear closes it";
    EXPECT_NE(a.hpeqPopup(), nullptr);
    f.click(a.hpeqGearButton());
    EXPECT_EQ(a.hpeqPopup(), nullptr);
    // Leaves the popup open so that the page change has something to close.
    f.click(a.hrtfGearButton());

    f.editor->setActivePage(Page::routing);
    EXPECT_EQ(a.hrtfPopup(), nullptr) << "a page change closes it";
    f.editor->setActivePage(Page::main);
    f.click(a.hrtfGearButton());
    ASSERT_NE(a.hrtfPopup(), nullptr);
    // Roughly the same proportions as before: 852 * 1300 / 1240 is about 893.
    f.editor->setSize(1300, 893);
    EXPECT_EQ(a.hrtfPopup(), nullptr) << "a resize closes it";
}

TEST(EditorMouse, APressOutsideTheRoomSizeFieldsTakesTheirFocus)
{
    WindowFixture f;
    auto& a = f.a;

    f.click(a.roomWidthEditor());
    // The focus must really be in the field first, or the checks that it leaves would pass without
    // proving anything. The argument true also counts focus held by a child of the field.
    ASSERT_TRUE(a.roomWidthEditor().hasKeyboardFocus(true));

    // Into another field: the framework moves the focus.
    f.click(a.roomHeightEditor());
    EXPECT_TRUE(a.roomHeightEditor().hasKeyboardFocus(true));

    // Onto a knob: the field gives its focus away (and commits through it).
    f.click(a.ambienceSlider());
    EXPECT_FALSE(a.roomHeightEditor().hasKeyboardFocus(true));
    // Both fields are checked, so focus that merely fell back to the first field would be noticed.
    EXPECT_FALSE(a.roomWidthEditor().hasKeyboardFocus(true));
}

TEST(EditorMouse, ClosingTheWindowWithPopupsAndAboutOpenIsClean)
{
    WindowFixture f;
    auto& a = f.a;
    f.click(a.hrtfGearButton());
    // Toggling the panel closes the HRTF popup, so the HPEQ popup opened next and the panel are
    // what remains open at the end.
    f.editor->toggleAboutPanel();
    f.editor->showHpeqSettings();
    ASSERT_NE(a.hpeqPopup(), nullptr);
    ASSERT_NE(a.aboutPanel(), nullptr);
    // The fixture's window closes and the editor goes with everything open.
}

TEST(EditorMouse, TheUpdateNoticeOpensTheDownloadPage)
{
    WindowFixture f;
    hlvtest::ScopedAnnouncedRelease newer(hlv::ReleaseVersion { 9, 0, 0 });
    auto& a = f.a;
    std::vector<juce::URL> opened;
    // The launcher keeps a reference to the vector, which is declared first and so outlives it.
    // While it is in place the address lands in the vector and no browser starts.
    hlv::ScopedBrowserLauncher launcher([&opened](const juce::URL& url) { opened.push_back(url); });

    // The notice becomes visible only through a refresh, so a tick has to come before the press.
    a.tick();
    ASSERT_TRUE(a.updateNotice().isVisible());
    f.window.click(f.editor->getLocalPoint(&a.updateNotice(), juce::Point<int>(10, 7)));
    // Fatal on failure, because front() on an empty vector is undefined.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front().toString(false), juce::String(hlv::build::downloadPageUrl));
}

//==============================================================================
TEST(EditorWindows, ASecondWindowSharesTheUpdateCheckAndStartsNone)
{
    // Announced before the editors exist, so that they find a finished check with no newer
    // release.
    hlvtest::ScopedAnnouncedRelease none(std::nullopt);
    auto first = std::make_unique<HalvoraAudioProcessor>();
    auto second = std::make_unique<HalvoraAudioProcessor>();
    // Each editor refers to its processor, so the processors are declared first and destroyed
    // last.
    auto editorA = std::make_unique<HalvoraAudioProcessorEditor>(*first);
    auto editorB = std::make_unique<HalvoraAudioProcessorEditor>(*second);
    Access a { *editorA }, b { *editorB };

    EXPECT_EQ(&a.updateService().get(), &b.updateService().get());
    // One reference for each editor and no other, which lets the counts below show exactly when an
    // editor lets go.
    EXPECT_EQ(a.updateService().getReferenceCount(), 2);
    EXPECT_FALSE(a.updateService()->isCheckRunning()) << "the process's check has already completed";

    editorA.reset();
    EXPECT_EQ(b.updateService().getReferenceCount(), 1);
    editorB.reset();
    // A shared resource is created on first use and deleted with its last reference. Had anything
    // still held the old one, this pointer would join it and the count would be 2.
    juce::SharedResourcePointer<hlv::UpdateCheckService> fresh;
    EXPECT_EQ(fresh.getReferenceCount(), 1) << "the last window ended the service";
}

TEST(EditorWindows, CameraListOrNoCamera)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    const auto& devices = a.cameraDevices();
    // The result depends on the machine, so the test checks whichever case it finds.
    if (devices.empty())
    {
        // The message is itself an item of the box, so an empty device list still gives a count of
        // one.
        EXPECT_EQ(a.cameraBox().getNumItems(), 1);
        EXPECT_EQ(a.cameraBox().getText(), "No camera detected");
        EXPECT_FALSE(a.cameraBox().isEnabled());
        EXPECT_FALSE(a.trackingPageToggle().isEnabled());
    }
    else
    {
        EXPECT_EQ(a.cameraBox().getNumItems(), (int) devices.size());
        // The number in brackets is the device's own index, which need not equal its position in
        // the list.
        EXPECT_EQ(a.cameraBox().getItemText(0), devices[0].name + "  [" + juce::String(devices[0].index) + "]");
        EXPECT_EQ(a.cameraBox().getSelectedId(), 1);
        EXPECT_TRUE(a.trackingPageToggle().isEnabled());
    }
}

TEST(EditorWindows, CameraItemText)
{
    hlv::CameraDeviceInfo device;
    device.index = 2;
    device.name = "USB Camera";
    EXPECT_EQ(hlv::ui::cameraItemText(device), "USB Camera  [2]");
}
} // namespace
