// The About panel and its dialog backdrop, in a stand-in for the editor's
// 1240 x 852 content component; renders about-panel.png.

#include "UiTestSupport.h"
#include "ui/AboutHalvoraComponent.h"
#include "ui/BrowserLaunch.h"
#include "ui/BuildSettings.h"
#include "ui/DialogBackdrop.h"
#include "ui/EditorFonts.h"
#include "ui/GearButton.h"
#include "ui/HlvClickableLabel.h"
#include "ui/HlvLookAndFeel.h"
#include "ui/HlvPalette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
using juce::Rectangle;

// Controls laid out roughly like the editor's header and a few page cards,
// so the snapshot shows what the backdrop dims.
struct StandInContent : juce::Component
{
    // The look-and-feel is set before any child is added, so the title, gear, buttons and knobs
    // inherit it through their parent. Sizes and positions are fixed, because the tests below
    // click and sample pixels at coordinates worked out from them.
    StandInContent()
    {
        setLookAndFeel(&lnf);
        setSize(1240, 852);

        title.setText("Halvora", juce::dontSendNotification);
        title.setFont(makeModernDisplayFont(32.0f));
        title.getProperties().set(hlv::uiProperty::aboutTitle, true);
        addAndMakeVisible(title);
        title.setBounds(20, 13, 1200, 34);
        // The width is measured from the two parts the label class defines, not from the text set
        // above. Rounding it up in the next placement keeps the gear a full 12 pixels clear of the
        // title even when the width is fractional.
        const auto titleWidth = title.getFont().getStringWidthFloat(juce::String(HlvClickableLabel::titleLead)
                                                                    + HlvClickableLabel::titleAccent);
        addAndMakeVisible(gear);
        gear.setBounds(20 + (int) std::ceil(titleWidth) + 12, 21, 26, 26);

        // The buttons start at x = 40, 340, 640 and 940. The first covers x 40 to 180 and y 120 to
        // 152, left of the panel that opens at x = 370, so the click test can reach it beside the
        // panel.
        for (int i = 0; i < 4; ++i)
        {
            auto& button = buttons.emplace_back(std::make_unique<juce::TextButton>(juce::String("Control ") + juce::String(i + 1)));
            addAndMakeVisible(*button);
            button->setBounds(40 + i * 300, 120, 140, 32);
        }
        for (int i = 0; i < 3; ++i)
        {
            auto& knob = knobs.emplace_back(std::make_unique<juce::Slider>(juce::Slider::RotaryHorizontalVerticalDrag,
                                                                              juce::Slider::TextBoxBelow));
            knob->setRange(0.0, 1.0);
            knob->setValue(0.25 + 0.25 * i, juce::dontSendNotification);
            addAndMakeVisible(*knob);
            knob->setBounds(60 + i * 400, 560, 110, 130);
        }
        // Only the first button counts its clicks; the click test reads this counter to tell
        // whether a press got through.
        buttons.front()->onClick = [this] { ++clicksUnderneath; };
    }

    // The look-and-feel is a member, so it dies before the Component base does. The pointer to it
    // has to be dropped here while it still exists. Removing the children only detaches them; the
    // members and vectors still own them.
    ~StandInContent() override
    {
        removeAllChildren();
        setLookAndFeel(nullptr);
    }

    void paint(juce::Graphics& g) override
    {
        g.fillAll(hlv::ui::background);
        // The upper card lies behind the row of buttons and the lower one behind the knobs. The
        // snapshot test samples the bare parts of both the background and the upper card.
        for (const auto& card : { Rectangle<float>(20, 80, 1200, 400), Rectangle<float>(20, 500, 1200, 330) })
        {
            g.setColour(hlv::ui::panel);
            g.fillRoundedRectangle(card, 10.0f);
        }
    }

    // Declared ahead of the widgets so that it is destroyed after them: members go in reverse
    // order, and the widgets draw with it.
    hlv::HlvLookAndFeel lnf;
    HlvClickableLabel title;
    hlv::GearButton gear { "About HLV" };
    std::vector<std::unique_ptr<juce::TextButton>> buttons;
    std::vector<std::unique_ptr<juce::Slider>> knobs;
    int clicksUnderneath = 0;
};

// Text in the snapshots resolves through the default look-and-feel.
struct ScopedDefaultLookAndFeel
{
    explicit ScopedDefaultLookAndFeel(juce::LookAndFeel& lnf) { juce::LookAndFeel::setDefaultLookAndFeel(&lnf); }
    // Passing null puts the framework's own default back. The typeface cache is emptied too, so
    // that fonts resolved through this look-and-feel are not handed to a later test. An object of
    // this type must go out of scope before the look-and-feel it was given.
    ~ScopedDefaultLookAndFeel()
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        juce::Typeface::clearTypefaceCache();
    }
};

// Looks through direct children only and goes by component ID. The result is null when no child
// carries the ID, which the tests use as the sign that the backdrop is gone, or when the first one
// that does is of another type.
hlv::ui::DialogBackdrop* backdropIn(juce::Component& parent)
{
    for (auto* child : parent.getChildren())
        if (child->getComponentID() == "hlvDialogBackdrop")
            return dynamic_cast<hlv::ui::DialogBackdrop*>(child);
    return nullptr;
}

struct BoundsCase
{
    int contentWidth, contentHeight;
    Rectangle<int> expected;
};

class AboutPanelPlacement : public ::testing::TestWithParam<BoundsCase>
{
};

TEST_P(AboutPanelPlacement, CentredWith20PixelMarginsAndShrinks)
{
    const auto c = GetParam();
    EXPECT_EQ(hlv::ui::aboutPanelBounds(c.contentWidth, c.contentHeight), c.expected)
        << c.contentWidth << " x " << c.contentHeight;
}

// A panel of 500 x 386 is centred while it fits with its margins: (1240 - 500) / 2 = 370 and (852
// - 386) / 2 = 233. At 540 x 426 it fits exactly, and one pixel less in each direction takes one
// pixel off the panel. Width and height shrink independently, as 1240 x 300 shows, and stop at
// zero: 30 - 40 would be negative, so the last case expects 0.
INSTANTIATE_TEST_SUITE_P(
    ContentSizes, AboutPanelPlacement,
    ::testing::Values(BoundsCase { 1240, 852, { 370, 233, 500, 386 } },
                      BoundsCase { 2000, 1000, { 750, 307, 500, 386 } },
                      BoundsCase { 540, 426, { 20, 20, 500, 386 } },
                      BoundsCase { 539, 425, { 20, 20, 499, 385 } },
                      BoundsCase { 300, 200, { 20, 20, 260, 160 } },
                      BoundsCase { 1240, 300, { 370, 20, 500, 260 } },
                      BoundsCase { 30, 10, { 20, 20, 0, 0 } }));

TEST(AboutPanel, OpensCentredInFrontOfItsBackdropWhichCoversTheContent)
{
    StandInContent content;
    auto panel = hlv::ui::openAboutPanel(content);

    EXPECT_EQ(panel->getBounds(), Rectangle<int>(370, 233, 500, 386));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE((bool) panel->getProperties()["hlvAboutPanel"]);
    EXPECT_EQ(panel->getTitle(), "About Halvora");
    EXPECT_EQ(panel->getDescription(), "Halvora software information");

    auto* backdrop = backdropIn(content);
    ASSERT_NE(backdrop, nullptr);
    const auto& children = content.getChildren();
    // Later children are drawn in front, so the last child is the topmost one.
    EXPECT_EQ(children.getLast(), panel.get());
    EXPECT_EQ(children[children.size() - 2], backdrop) << "directly behind the panel";
    EXPECT_EQ(backdrop->getBounds(), content.getLocalBounds());
    EXPECT_TRUE(backdrop->isVisible());
    EXPECT_FALSE(backdrop->getWantsKeyboardFocus());

    // Closing the panel takes the backdrop with it.
    const auto childrenBefore = content.getNumChildComponents();
    // The backdrop pointer taken above is dangling after this line, so the check below searches
    // the content again. Two children go: the panel and its backdrop.
    panel.reset();
    EXPECT_EQ(content.getNumChildComponents(), childrenBefore - 2);
    EXPECT_EQ(backdropIn(content), nullptr);
}

TEST(AboutPanel, ShrinksInASmallContentComponent)
{
    juce::Component content;
    content.setSize(400, 300);
    auto panel = hlv::ui::openAboutPanel(content);

    EXPECT_EQ(panel->getBounds(), Rectangle<int>(20, 20, 360, 260));
    ASSERT_NE(backdropIn(content), nullptr);
    EXPECT_EQ(backdropIn(content)->getBounds(), Rectangle<int>(0, 0, 400, 300));

    // Nothing drawn with a negative size at the smallest sizes either.
    for (const auto size : { Rectangle<int>(0, 0, 40, 30), Rectangle<int>(0, 0, 0, 0) })
    {
        // Sets the panel's size directly, past the placement function, to reach sizes it would not
        // give here. The empty size only exercises the layout, since nothing is painted for it.
        panel->setBounds(size);
        if (! size.isEmpty())
            for (const auto& op : hlvtest::recordPaint(*panel))
                EXPECT_FALSE(op.negativeSize);
    }
}

TEST(AboutPanel, BackdropFollowsResizeAndVisibilityOfThePanel)
{
    StandInContent content;
    auto panel = hlv::ui::openAboutPanel(content);
    auto* backdrop = backdropIn(content);
    ASSERT_NE(backdrop, nullptr);

    // Only the content is resized here; the backdrop has to pick up the new size from its parent
    // by itself.
    content.setSize(900, 620);
    EXPECT_EQ(backdrop->getBounds(), Rectangle<int>(0, 0, 900, 620));
    EXPECT_TRUE(panel->isVisible()) << "a resize leaves the panel open";

    panel->setVisible(false);
    EXPECT_FALSE(backdrop->isVisible());
    panel->setVisible(true);
    EXPECT_TRUE(backdrop->isVisible());
}

TEST(AboutPanel, BackdropBlocksClicksOnControlsUnderneath)
{
    StandInContent content;
    auto& underneath = *content.buttons.front();
    const auto onButton = underneath.getBounds().getCentre();
    hlvtest::TestWindow window(content);

    // This first click proves that the button reacts at this point. Without it, an unchanged count
    // later could also mean that the click never hit the button.
    window.click(onButton);
    ASSERT_EQ(content.clicksUnderneath, 1) << "the control takes clicks while the panel is closed";

    auto panel = hlv::ui::openAboutPanel(content);
    ASSERT_FALSE(panel->getBounds().contains(onButton));
    // Hit testing must find the backdrop, not the button, at a point outside the panel. The count
    // then stays at 1 until the panel is closed.
    EXPECT_EQ(content.getComponentAt(onButton), backdropIn(content));
    window.click(onButton);
    EXPECT_EQ(content.clicksUnderneath, 1);

    panel.reset();
    window.click(onButton);
    EXPECT_EQ(content.clicksUnderneath, 2);
}

TEST(DialogBackdrop, MovesWithTheDialogAndListensToItsCurrentParentOnly)
{
    // The dialog and both parents are declared before the backdrop and so outlive it.
    juce::Component first, second, dialog;
    first.setSize(300, 200);
    second.setSize(500, 400);
    hlv::ui::DialogBackdrop backdrop(dialog);
    EXPECT_EQ(backdrop.getParentComponent(), nullptr) << "it does not add itself anywhere";

    first.addAndMakeVisible(dialog);
    EXPECT_EQ(backdrop.getParentComponent(), &first);
    EXPECT_EQ(backdrop.getBounds(), first.getLocalBounds());

    // Adding the dialog to a second parent takes it out of the first without a separate remove
    // call, so the backdrop has to handle a direct move between parents.
    second.addAndMakeVisible(dialog);
    EXPECT_EQ(backdrop.getParentComponent(), &second);
    EXPECT_EQ(backdrop.getBounds(), second.getLocalBounds());
    first.setSize(320, 240);
    EXPECT_EQ(backdrop.getBounds(), second.getLocalBounds()) << "the old parent is no longer followed";

    second.removeChildComponent(&dialog);
    EXPECT_FALSE(backdrop.isVisible());

    // Back into the same parent: covers it again and follows its size.
    second.addAndMakeVisible(dialog);
    EXPECT_TRUE(backdrop.isVisible());
    second.setSize(640, 480);
    EXPECT_EQ(backdrop.getBounds(), Rectangle<int>(0, 0, 640, 480));

    // A hidden dialog added somewhere keeps its backdrop hidden.
    dialog.setVisible(false);
    // Unlike addAndMakeVisible, this call leaves the dialog's visibility as it is, so the backdrop
    // must follow the hidden dialog to the new parent without showing itself.
    first.addChildComponent(dialog);
    EXPECT_EQ(backdrop.getParentComponent(), &first);
    EXPECT_FALSE(backdrop.isVisible());
}

TEST(AboutPanel, BrandLinkOpensTheHomePageThroughTheLaunchSeam)
{
    StandInContent content;
    auto panel = hlv::ui::openAboutPanel(content);
    // The link is expected to be the panel's first child; adding another child ahead of it would
    // make this cast fail.
    auto* link = dynamic_cast<juce::HyperlinkButton*>(panel->getChildComponent(0));
    ASSERT_NE(link, nullptr);

    EXPECT_EQ(link->getButtonText(), "by Brennik");
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(juce::Font(12.5f), "by Brennik", 0.0f, 0.0f);
    // The width is worked out again from the glyph outlines at 12.5 points, rounded up with 2
    // pixels added, so the clickable area hugs the text whatever font the machine supplies.
    const auto expectedWidth = (int) std::ceil(glyphs.getBoundingBox(0, -1, false).getWidth()) + 2;
    EXPECT_EQ(link->getBounds(), Rectangle<int>(43, 49, expectedWidth, 20));

    std::vector<juce::String> opened;
    // While this object lives, pages to open are collected in the vector instead of reaching a
    // browser. It needs a name: an unnamed temporary would end before the click.
    const hlv::ScopedBrowserLauncher seam([&](const juce::URL& page) { opened.push_back(page.toString(true)); });
    hlvtest::TestWindow window(content);
    // The link's bounds are relative to the panel, and the window takes points in the content's
    // coordinates, hence the added panel position.
    window.click(panel->getBounds().getPosition() + link->getBounds().getCentre());

    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), juce::String(hlv::build::homePageUrl));
}

TEST(AboutPanel, CreditsNameOnlyWhatThisBuildShips)
{
    const auto creditsFile = juce::File(HLV_SOURCE_DIR).getChildFile("resources/CREDITS").loadFileAsString();
    // A file that cannot be read loads as an empty string; stopping here gives one clear failure
    // instead of one for each name.
    ASSERT_TRUE(creditsFile.isNotEmpty());

    EXPECT_STREQ(AboutHalvoraComponent::creditsHeading, "Built-in HRTF");
    // Each name must appear both in the panel's text and in the credits file, so dropping it from
    // either one fails.
    for (const auto* name : { "MIT KEMAR", "Gardner", "Martin", "MIT Media Lab", "Brown", "Duda" })
    {
        EXPECT_TRUE(juce::String(AboutHalvoraComponent::credits).contains(name)) << name;
        EXPECT_TRUE(creditsFile.contains(name)) << name;
    }
}

// Each colour channel may differ by up to 3 steps, which leaves room for rounding when layers are
// blended. Alpha is not compared.
void expectColourNear(const juce::Image& image, juce::Point<int> at, juce::Colour expected, const char* what)
{
    const auto got = image.getPixelAt(at.x, at.y);
    EXPECT_NEAR(got.getRed(), expected.getRed(), 3) << what;
    EXPECT_NEAR(got.getGreen(), expected.getGreen(), 3) << what;
    EXPECT_NEAR(got.getBlue(), expected.getBlue(), 3) << what;
}

TEST(AboutPanel, SnapshotOverTheDimmedContent)
{
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    StandInContent content;
    // Declared after the content, so it is undone before the content's look-and-feel is destroyed.
    ScopedDefaultLookAndFeel defaultLookAndFeel(content.lnf);
    auto panel = hlv::ui::openAboutPanel(content);

    // Pixels are checked in this image only. It is drawn at scale 1, so its pixels match component
    // coordinates; the doubled images are just written out.
    const auto image = hlvtest::renderComponent(content);
    const auto file = hlvtest::writeSnapshot(image, "about-panel");
    hlvtest::writeSnapshot(hlvtest::renderComponent(content, 2.0f), "about-panel@2x");
    hlvtest::writeSnapshot(content.createComponentSnapshot(panel->getBounds(), true, 2.0f), "about-panel-card@2x");
    ASSERT_TRUE(file.existsAsFile());

    const auto origin = panel->getPosition();
    // Black with alpha 0x73, about 45 percent, laid over the colour: a channel of 100 comes out
    // near 55.
    const auto dimmed = [](juce::Colour c) { return c.overlaidWith(juce::Colour(0x73000000)); };
    // The point is left of the cards, which start at x = 20, and below them, as they end at y =
    // 830. The next point lies inside the upper card, below the buttons and left of the panel.
    expectColourNear(image, { 5, 840 }, dimmed(hlv::ui::background), "dimmed background outside the cards");
    expectColourNear(image, { 200, 300 }, dimmed(hlv::ui::panel), "dimmed card beside the panel");
    // From here on the points are offsets from the panel's corner, here (370, 233), so the accent
    // bar is sampled at (395, 273). They are tied to the panel's inner layout and have to move
    // with it.
    expectColourNear(image, origin + juce::Point<int>(25, 40), hlv::ui::orange, "accent bar");
    expectColourNear(image, origin + juce::Point<int>(460, 1), hlv::ui::panelRaised.brighter(0.08f), "header band top");
    expectColourNear(image, origin + juce::Point<int>(300, 177), hlv::ui::grid, "first separator");
    expectColourNear(image, origin + juce::Point<int>(300, 261), hlv::ui::grid, "second separator");
    expectColourNear(image, origin + juce::Point<int>(250, 330), hlv::ui::panel, "panel body");
}
} // namespace
