// The HRTF and headphone-EQ settings popups: placement above their gears,
// the built-in list, Escape, the preset mapping, Custom, the editor's
// handlers, the close rules with real mouse events, and their snapshots.

#include "EditorTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using Access = HalvoraEditorTestAccess;
using Page = HalvoraAudioProcessorEditor::Page;
using morvel::CurvePreset;

// Puts the fixture's editor into a test window. The base class is built first, so the editor
// exists when the window takes it, and the window is destroyed before the editor.
struct WindowFixture : hlvtest::EditorFixture
{
    WindowFixture() : window(*editor) {}

    // Window clicks are given in the editor's coordinates, so the centre is converted from the
    // component's own space. It is worked out at each call, which matters for popups that move
    // when their list opens.
    juce::Point<int> centreOf(juce::Component& c) { return editor->getLocalPoint(&c, c.getLocalBounds().getCentre()); }
    void click(juce::Component& c) { window.click(centreOf(c)); }

    hlvtest::TestWindow window;
    Access a = access();
};

const juce::KeyPress escape(juce::KeyPress::escapeKey);

//==============================================================================
TEST(HrtfSettingsPopup, PlacementFollowsTheGearWithinTheContent)
{
    struct Case
    {
        juce::Point<int> gear;
        int contentWidth;
        juce::Rectangle<int> expected;
    };
    // The popup is 238 by 108 with its bottom 6 pixels above the gear: 746 - 6 - 108 = 632. It
    // keeps 8 pixels from the content's edges, so the fourth case gives x = 1240 - 8 - 238 = 994.
    const Case cases[] = {
        { { 119, 746 }, 1240, { 119, 632, 238, 108 } }, // where the gear sits
        { { 119, 100 }, 1240, { 119, 8, 238, 108 } },   // top above 122: at the top margin
        { { 3, 400 }, 1240, { 8, 286, 238, 108 } },     // left of the margin
        { { 1100, 400 }, 1240, { 994, 286, 238, 108 } },
        { { 119, 746 }, 200, { 8, 632, 184, 108 } },    // narrower than 254: W - 16 wide at 8
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.gear.x << "," << c.gear.y << " in " << c.contentWidth);
        WindowFixture f;
        // The gear and the content size are set first because the popup is placed when it opens.
        // Calling the handler directly also works wherever the gear has been put.
        f.a.hrtfGearButton().setTopLeftPosition(c.gear);
        f.a.content().setSize(c.contentWidth, 852);
        f.a.hrtfGearButton().onClick();
        ASSERT_NE(f.a.hrtfPopup(), nullptr);
        EXPECT_EQ(f.a.hrtfPopup()->getBounds(), c.expected);
        EXPECT_EQ(f.a.hrtfPopup()->getParentComponent(), &f.a.content());
        // Passing true accepts focus on a child as well. Without focus inside the popup, Escape
        // would not reach its keyPressed.
        EXPECT_TRUE(f.a.hrtfPopup()->hasKeyboardFocus(true));
    }
}

TEST(HpeqSettingsPopup, PlacementFollowsTheGearWithinTheContent)
{
    struct Case
    {
        juce::Point<int> gear;
        int contentWidth, contentHeight;
        juce::Rectangle<int> expected;
    };
    // The same rule with a width of 272: 790 - 114 = 676, and 121 - 114 = 7 is raised to 8. In the
    // last case both sides shrink, to 250 - 16 = 234 and 100 - 16 = 84, which the HRTF test does
    // not cover for the height.
    const Case cases[] = {
        { { 119, 790 }, 1240, 852, { 119, 676, 272, 108 } },
        { { 119, 121 }, 1240, 852, { 119, 8, 272, 108 } },
        { { 1100, 300 }, 1240, 852, { 960, 186, 272, 108 } },
        { { 119, 790 }, 250, 100, { 8, 8, 234, 84 } },
    };
    for (const auto& c : cases)
    {
        WindowFixture f;
        f.a.hpeqGearButton().setTopLeftPosition(c.gear);
        f.a.content().setSize(c.contentWidth, c.contentHeight);
        f.a.hpeqGearButton().onClick();
        ASSERT_NE(f.a.hpeqPopup(), nullptr);
        EXPECT_EQ(f.a.hpeqPopup()->getBounds(), c.expected);
        EXPECT_EQ(f.a.hpeqPopup()->getComponentID(), "hlvHpeqSettingsPopup");
    }
}

TEST(HrtfSettingsPopup, TheListOpensUpwardsAndEscapeClosesItThenHidesThePopup)
{
    WindowFixture f;
    f.click(f.a.hrtfGearButton());
    // The raw pointer is kept to check later that Escape leaves the same object in place. It must
    // not be used after the next gear click, which replaces the popup.
    auto* popup = f.a.hrtfPopup().get();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->builtinSelector.getBounds(), juce::Rectangle<int>(124, 7, 106, 24));
    for (const auto& item : popup->builtinItems)
        EXPECT_FALSE(item.isVisible());

    f.click(popup->builtinSelector);
    ASSERT_TRUE(popup->areChoicesOpen());
    // The list adds 192 pixels at the top: 632 - 192 = 440, with the bottom staying at 740. The
    // selector moves from 7 to 199 inside the popup, so on screen it stays under the mouse and a
    // second click can close the list.
    EXPECT_EQ(popup->getBounds(), juce::Rectangle<int>(119, 440, 238, 300));
    EXPECT_EQ(popup->builtinSelector.getBounds(), juce::Rectangle<int>(124, 199, 106, 24));
    EXPECT_EQ(popup->originalCurveOption.getBounds(), juce::Rectangle<int>(8, 227, 222, 30));
    for (int i = 0; i < 8; ++i)
    {
        const auto& item = popup->builtinItems[(size_t) i];
        EXPECT_TRUE(item.isVisible());
        // Eight rows of 23 starting at 4 end at 188, which is 11 pixels above the selector.
        EXPECT_EQ(item.getBounds(), juce::Rectangle<int>(126, 4 + 23 * i, 102, 23));
        EXPECT_EQ(item.getButtonText(), "HRTF" + juce::String(i + 1));
        EXPECT_EQ(item.getComponentID(), "hlvBuiltinHrtf" + juce::String(i + 1));
        // Set 1 is the one requested by a new processor, so the first item carries the tick.
        EXPECT_EQ(item.getToggleState(), i == 0);
    }

    f.click(popup->builtinSelector);
    EXPECT_EQ(popup->getBounds(), juce::Rectangle<int>(119, 632, 238, 108)) << "closing returns exactly";

    popup->showChoices(true);
    // Escape counts without modifiers alone; with Shift the key is left unhandled and the list
    // stays open.
    EXPECT_FALSE(popup->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_TRUE(popup->keyPressed(escape));
    EXPECT_FALSE(popup->areChoicesOpen()) << "the first Escape closes the list only";
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(popup->keyPressed(escape));
    EXPECT_FALSE(popup->isVisible()) << "the second hides the popup";
    // Hiding instead of deleting keeps the popup alive while its own keyPressed is still running.
    EXPECT_EQ(f.a.hrtfPopup().get(), popup) << "hidden, still owned";
    // Other keys are reported as unhandled, so they can go on to whatever else listens for them.
    EXPECT_FALSE(popup->keyPressed(juce::KeyPress('a')));

    // The next gear click builds a fresh one.
    f.click(f.a.hrtfGearButton());
    ASSERT_NE(f.a.hrtfPopup(), nullptr);
    EXPECT_TRUE(f.a.hrtfPopup()->isVisible());
}

TEST(HrtfSettingsPopup, ChoicesReachTheProcessorAndTheRefreshShowsItsRequest)
{
    WindowFixture f;
    auto& p = *f.processor;
    const auto sofa = juce::File::createTempFile(".sofa");
    // createTempFile just picks a name, so the file is written to make it exist. Its content is
    // not valid SOFA data, which does not matter here because the checks read the request and not
    // a loaded result.
    ASSERT_TRUE(sofa.replaceWithText("x"));
    p.queueHrtfLoad({}, false, 6); // set 6, its own curve
    // This second request replaces the first as the current source, while the first leaves set 6
    // with a remembered curve that the built-in choice further down returns to.
    p.queueHrtfLoad(sofa, true, 0);

    f.a.hrtfGearButton().onClick();
    auto* popup = f.a.hrtfPopup().get();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->builtinSelector.getButtonText(), "External");
    EXPECT_EQ(popup->builtinSelector.box.getText(), "External");
    for (const auto& item : popup->builtinItems)
        EXPECT_FALSE(item.getToggleState()) << "no set is ticked while a SOFA file plays";
    EXPECT_TRUE(popup->diffuseFieldOption.getToggleState());

    // The curve: the current source queued again with the new flag.
    popup->originalCurveOption.onClick();
    EXPECT_EQ(p.getRequestedHrtf().file, sofa);
    EXPECT_FALSE(p.getRequestedHrtf().diffuseFieldEqualization);

    // A built-in set: that set, with the curve it had last.
    popup->showChoices(true);
    // Index 5 is set 6, as the items count from zero and the ids from one. Choosing an item also
    // closes the list.
    f.click(popup->builtinItems[5]);
    EXPECT_FALSE(popup->areChoicesOpen());
    // An empty file in the request means that the built-in id decides the source.
    EXPECT_EQ(p.getRequestedHrtf().file, juce::File());
    EXPECT_EQ(p.getRequestedHrtf().builtinId, 6);
    EXPECT_FALSE(popup->diffuseFieldOption.getToggleState());
    // The selector's text and the ticks are read from the processor's request by the editor's
    // periodic refresh, so one tick is run by hand before checking them.
    f.a.tick();
    EXPECT_EQ(popup->builtinSelector.getButtonText(), "HRTF6");
    EXPECT_TRUE(popup->builtinItems[5].getToggleState());

    // Every click reports, also on the option already chosen.
    int reports = 0;
    // Replaces the editor's handler, so from here the clicks are counted and no longer queue a
    // load.
    popup->onDiffuseChanged = [&](bool) { ++reports; };
    f.click(popup->originalCurveOption);
    f.click(popup->originalCurveOption);
    EXPECT_EQ(reports, 2);
    sofa.deleteFile();
}

//==============================================================================
TEST(HpeqSettingsPopup, TypeAndRigMapOntoTheFourPresets)
{
    // From each preset, what each option reports.
    struct Case
    {
        CurvePreset from;
        CurvePreset inEar, overEar, rig711, rig5128;
    };
    // In Ear and Over Ear change the type and keep the rig; the two rig options do the opposite.
    // From inEar711Gras, for example, Over Ear gives overEar711Gras and the 5128 option gives
    // inEar5128.
    const Case cases[] = {
        { CurvePreset::inEar711Gras, CurvePreset::inEar711Gras, CurvePreset::overEar711Gras, CurvePreset::inEar711Gras,
          CurvePreset::inEar5128 },
        { CurvePreset::overEar711Gras, CurvePreset::inEar711Gras, CurvePreset::overEar711Gras,
          CurvePreset::overEar711Gras, CurvePreset::overEar5128 },
        { CurvePreset::inEar5128, CurvePreset::inEar5128, CurvePreset::overEar5128, CurvePreset::inEar711Gras,
          CurvePreset::inEar5128 },
        { CurvePreset::overEar5128, CurvePreset::inEar5128, CurvePreset::overEar5128, CurvePreset::overEar711Gras,
          CurvePreset::overEar5128 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE((int) c.from);
        std::vector<CurvePreset> reported;
        hlv::HpeqSettingsPopup popup(c.from, [&](CurvePreset p) { reported.push_back(p); }, false, [](bool) {});
        const std::pair<juce::Button*, CurvePreset> clicks[] = { { &popup.inEarOption, c.inEar },
                                                                 { &popup.overEarOption, c.overEar },
                                                                 { &popup.rig711Option, c.rig711 },
                                                                 { &popup.rig5128Option, c.rig5128 } };
        for (const auto& [option, expected] : clicks)
        {
            // Goes back to the starting preset before each option, because the previous click has
            // moved the selection.
            popup.setSelection(c.from, false);
            reported.clear();
            option->onClick();
            // Exactly one report is expected even when the option was already on, as with In Ear
            // from an in-ear preset.
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0], expected);
            // The preset is split back into its two halves, so the four toggles can be checked as
            // two pairs with one option on in each.
            const bool over = expected == CurvePreset::overEar711Gras || expected == CurvePreset::overEar5128;
            const bool b5128 = expected == CurvePreset::inEar5128 || expected == CurvePreset::overEar5128;
            EXPECT_EQ(popup.overEarOption.getToggleState(), over);
            EXPECT_EQ(popup.inEarOption.getToggleState(), ! over);
            EXPECT_EQ(popup.rig5128Option.getToggleState(), b5128);
            EXPECT_EQ(popup.rig711Option.getToggleState(), ! b5128);
        }
    }

    // The edge case's sequence: from 2, B&K 5128 gives 4, then In Ear gives 3.
    std::vector<CurvePreset> reported;
    hlv::HpeqSettingsPopup popup(CurvePreset::overEar711Gras, [&](CurvePreset p) { reported.push_back(p); }, false,
                                 [](bool) {});
    // Here the selection is not put back between the clicks, so the second must build on the
    // first: the rig chosen by the first survives the change of type.
    popup.rig5128Option.onClick();
    popup.inEarOption.onClick();
    EXPECT_EQ(reported, (std::vector<CurvePreset> { CurvePreset::overEar5128, CurvePreset::inEar5128 }));

    // The popup has no option for "none", so it shows the in-ear 711 pair and reports that as its
    // preset.
    hlv::HpeqSettingsPopup fromZero(CurvePreset::none, [](CurvePreset) {}, false, [](bool) {});
    EXPECT_TRUE(fromZero.inEarOption.getToggleState());
    EXPECT_TRUE(fromZero.rig711Option.getToggleState());
    EXPECT_EQ(fromZero.getPreset(), CurvePreset::inEar711Gras);
}

TEST(HpeqSettingsPopup, CustomDisablesAndFadesTheOptionsButKeepsThePreset)
{
    std::vector<bool> reported;
    hlv::HpeqSettingsPopup popup(CurvePreset::overEar5128, [](CurvePreset) {}, false,
                                 [&](bool on) { reported.push_back(on); });
    juce::Button* options[] = { &popup.inEarOption, &popup.overEarOption, &popup.rig711Option, &popup.rig5128Option };
    for (auto* option : options)
        EXPECT_TRUE(option->isEnabled());

    // No mouse click is involved, so the tick checked next comes from the handler itself. The
    // button must not toggle on its own as well, or a real click would flip it twice.
    popup.customCheck.onClick();
    EXPECT_TRUE(popup.customCheck.getToggleState());
    for (auto* option : options)
    {
        EXPECT_FALSE(option->isEnabled());
        EXPECT_NEAR(option->getAlpha(), 0.45f, 1.0f / 255.0f) << "stored as a byte";
    }
    EXPECT_TRUE(popup.overEarOption.getToggleState() && popup.rig5128Option.getToggleState())
        << "the stored preset still shows";

    popup.customCheck.onClick();
    for (auto* option : options)
    {
        EXPECT_TRUE(option->isEnabled());
        EXPECT_FLOAT_EQ(option->getAlpha(), 1.0f);
    }
    EXPECT_EQ(reported, (std::vector<bool> { true, false }));

    // This is the path the editor's refresh takes. It has to set the tick and disable the options
    // without calling the handlers, otherwise each refresh would be applied as if the user had
    // chosen something.
    popup.setSelection(CurvePreset::inEar5128, true);
    EXPECT_FALSE(popup.inEarOption.isEnabled());
    EXPECT_TRUE(popup.customCheck.getToggleState());
    EXPECT_TRUE(reported.size() == 2) << "the refresh's selection reports nothing";

    EXPECT_TRUE(popup.keyPressed(escape));
    EXPECT_FALSE(popup.isVisible());
}

TEST(HpeqSettingsPopup, TheEditorAppliesChoicesToTheHeadphoneEq)
{
    WindowFixture f;
    auto& eq = f.processor->getHeadphoneEq();
    morvel::EqConfig config;
    // A named file and a preamp make the configuration recognisable, so the test can tell a
    // changed preset from a replaced configuration.
    config.sourceFileName = "phones.txt";
    config.preampDb = -3.0;
    {
        // The equaliser's state is shared, so it is changed and read here under its lock. Each
        // lock sits in its own block and is released before the next click.
        const juce::ScopedLock lock(eq.lock);
        eq.setConfiguration(config, CurvePreset::overEar711Gras);
    }
    // Taken after the setup, which may itself have counted as a change; the checks below look at
    // the difference.
    const auto changesBefore = eq.pendingChangeCount;

    f.click(f.a.hpeqGearButton());
    auto* popup = f.a.hpeqPopup().get();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->overEarOption.getToggleState());

    f.click(popup->rig5128Option);
    {
        const juce::ScopedLock lock(eq.lock);
        EXPECT_EQ(eq.curvePreset, CurvePreset::overEar5128);
        // An assertion, because the next line reads through the optional and must not run if it is
        // empty.
        ASSERT_TRUE(eq.config.has_value());
        EXPECT_EQ(eq.config->sourceFileName, "phones.txt") << "the file's filters stay";
    }
    EXPECT_EQ(eq.pendingChangeCount, changesBefore + 1);

    // The option already on: reported again, no reconfiguration.
    f.click(popup->rig5128Option);
    // The popup reports repeated clicks, so it is the editor's handler that has to compare with
    // the current preset and leave the equaliser alone.
    EXPECT_EQ(eq.pendingChangeCount, changesBefore + 1);

    f.click(popup->customCheck);
    {
        const juce::ScopedLock lock(eq.lock);
        EXPECT_TRUE(eq.custom);
        // Custom is stored beside the preset and does not overwrite it, which is what lets
        // switching it off return to the same curve.
        EXPECT_EQ(eq.curvePreset, CurvePreset::overEar5128);
    }
    EXPECT_EQ(eq.pendingChangeCount, changesBefore + 2);
    EXPECT_FALSE(popup->inEarOption.isEnabled());
    f.click(popup->customCheck);
    {
        const juce::ScopedLock lock(eq.lock);
        EXPECT_FALSE(eq.custom);
    }
    EXPECT_EQ(eq.pendingChangeCount, changesBefore + 3) << "switching Custom off re-applies the stored preset";
}

//==============================================================================
// Popups deleted while mouse events are still being delivered: run these
// under AddressSanitizer.
TEST(SettingsPopupCloseRules, PopupsDeletedDuringTheirOwnMouseEvents)
{
    WindowFixture f;
    auto& a = f.a;

    // A choice whose handler deletes the popup that holds the clicked option.
    f.click(a.hpeqGearButton());
    ASSERT_NE(a.hpeqPopup(), nullptr);
    // The accessor returns the owning pointer itself, so reset destroys the popup and the clicked
    // option while that option's click is still being handled. Code running after the callback
    // must not touch either of them.
    a.hpeqPopup()->onPreset = [&](CurvePreset) { a.hpeqPopup().reset(); };
    f.click(a.hpeqPopup()->overEarOption);
    EXPECT_EQ(a.hpeqPopup(), nullptr);

    f.click(a.hpeqGearButton());
    ASSERT_NE(a.hpeqPopup(), nullptr);
    a.hpeqPopup()->onCustom = [&](bool) { a.hpeqPopup().reset(); };
    f.click(a.hpeqPopup()->customCheck);
    EXPECT_EQ(a.hpeqPopup(), nullptr);

    // A list item whose handler deletes the popup while the list closes.
    f.click(a.hrtfGearButton());
    ASSERT_NE(a.hrtfPopup(), nullptr);
    f.click(a.hrtfPopup()->builtinSelector);
    // Set after the list has been opened, so that the click on the item is what runs it. Choosing
    // an item both closes the list and reports, and the popup may be gone after the report.
    a.hrtfPopup()->onBuiltinChosen = [&](int) { a.hrtfPopup().reset(); };
    f.click(a.hrtfPopup()->builtinItems[2]);
    EXPECT_EQ(a.hrtfPopup(), nullptr);

    // The gear's second click, a press elsewhere, a tab and the other gear.
    f.click(a.hrtfGearButton());
    // The gear lies outside the popup and opens one when there is none, so the press and the
    // release of this click together must not close the popup and open it again.
    f.click(a.hrtfGearButton());
    EXPECT_EQ(a.hrtfPopup(), nullptr);
    f.click(a.hrtfGearButton());
    const auto knob = f.centreOf(a.inputGainSlider());
    // A press on another control closes the popup, and the drag then carries on with the knob, so
    // the popup is deleted in the middle of a mouse gesture.
    f.window.drag(knob, knob.translated(0, -30));
    EXPECT_EQ(a.hrtfPopup(), nullptr);
    f.click(a.hpeqGearButton());
    f.click(a.pageTabButtons()[1]);
    EXPECT_EQ(a.hpeqPopup(), nullptr);
    // Returns to the page on which the gears were clicked before, so that they can be clicked
    // again.
    f.click(a.pageTabButtons()[0]);
    f.click(a.hrtfGearButton());
    f.click(a.hpeqGearButton());
    EXPECT_EQ(a.hrtfPopup(), nullptr);
    // The other gear has to do both things in one click: close the first popup and open its own.
    ASSERT_NE(a.hpeqPopup(), nullptr);

    // Escape hides it; a press inside the hidden popup's area closes it.
    a.hpeqPopup()->keyPressed(escape);
    // After Escape the popup is invisible but still owned, so the press goes to whatever lies
    // beneath it. The close rule must look at visibility and not just at whether the point is
    // within the bounds.
    f.window.click(f.a.hpeqPopup()->getBounds().getCentre());
    EXPECT_EQ(a.hpeqPopup(), nullptr);

    // The window closes with a popup open and its list showing.
    f.click(a.hrtfGearButton());
    // Nothing is checked after this. The test is the teardown that follows, in which the window
    // and then the editor are destroyed while the popup is open.
    f.click(a.hrtfPopup()->builtinSelector);
}

//==============================================================================
TEST(SettingsPopupSnapshots, BothPopupsOpen)
{
    WindowFixture f;
    // A built-in set other than the first, with the diffuse-field curve, so the pictures show
    // choices that differ from a new processor's.
    f.processor->queueHrtfLoad({}, true, 3);
    f.a.hrtfGearButton().onClick();
    hlvtest::snapshot(*f.editor, "popup-hrtf");
    hlvtest::snapshot(*f.a.hrtfPopup(), "popup-hrtf-alone", 2.0f);
    f.a.hrtfPopup()->showChoices(true);
    hlvtest::snapshot(*f.editor, "popup-hrtf-list");
    hlvtest::snapshot(*f.a.hrtfPopup(), "popup-hrtf-list-alone", 2.0f);

    auto& eq = f.processor->getHeadphoneEq();
    {
        const juce::ScopedLock lock(eq.lock);
        // No configuration is passed, just the preset, so the popup is drawn with the over-ear and
        // 5128 options on.
        eq.setConfiguration(std::nullopt, CurvePreset::overEar5128);
    }
    f.editor->showHpeqSettings();
    hlvtest::snapshot(*f.editor, "popup-hpeq");
    hlvtest::snapshot(*f.a.hpeqPopup(), "popup-hpeq-alone", 2.0f);
    // Ticks Custom through its handler, which also fades the four options, so the last picture
    // shows the disabled look with the preset still marked.
    f.a.hpeqPopup()->customCheck.onClick();
    hlvtest::snapshot(*f.a.hpeqPopup(), "popup-hpeq-custom-alone", 2.0f);
}
} // namespace
