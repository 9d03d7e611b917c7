// Choices made with the mouse in a box's open list, as a user makes them: a
// press opens the list, the pointer moves onto an item, a press and release
// there picks it, and the message loop delivers the rest.

#include "EditorTestSupport.h"
#include "tests/RoomSideTestAccess.h"

#include <gtest/gtest.h>

namespace
{
using Access = HalvoraEditorTestAccess;
using Page = HalvoraAudioProcessorEditor::Page;

float rawValue(HalvoraAudioProcessor& p, const char* id) { return p.parameterState.getRawParameterValue(id)->load(); }

void setParameter(HalvoraAudioProcessor& p, const char* id, float value)
{
    auto* parameter = p.parameterState.getParameter(id);
    ASSERT_NE(parameter, nullptr) << id;
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

// Runs the message loop until the condition holds; false if it never does
// (generous: only a lost event fails this, never a slow machine).
bool deliverUntil(const std::function<bool()>& condition)
{
    const auto giveUp = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > giveUp)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

void deliverPosted() { hlvtest::deliverPostedMessages(); }

// The open list: a desktop window other than the editor's that holds items.
juce::Component* openListWindow(juce::Component& editor)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent(i); c != &editor && c->isShowing() && c->getNumChildComponents() > 0)
            return c;
    return nullptr;
}

juce::Component* itemNamed(juce::Component& list, const juce::String& text)
{
    for (auto* item : list.getChildren())
        if (auto* handler = item->getAccessibilityHandler(); handler != nullptr && handler->getTitle() == text)
            return item;
    return nullptr;
}

struct PickFixture : hlvtest::EditorFixture
{
    PickFixture() : window(*editor) {}

    void sendToList(juce::Component& list, juce::Point<int> at, juce::ModifierKeys mods)
    {
        juce::ModifierKeys::currentModifiers = mods;
        eventTime += 20;
        list.getPeer()->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at.toFloat(), mods,
                                         juce::MouseInputSource::defaultPressure,
                                         juce::MouseInputSource::defaultOrientation, eventTime);
    }

    // Click the box, move onto the item in the list that opens, click it.
    void pick(juce::ComboBox& box, const juce::String& itemText)
    {
        window.click(editor->getLocalPoint(&box, box.getLocalBounds().getCentre()));
        juce::Component* list = nullptr;
        ASSERT_TRUE(deliverUntil([&] { return (list = openListWindow(*editor)) != nullptr; })) << "no list opened";
        auto* item = itemNamed(*list, itemText);
        ASSERT_NE(item, nullptr) << itemText;
        // The list's window takes the input focus from the editor's window.
        // The X server reports that change whenever it gets round to it, so
        // the test makes it at once: the box never has the focus when its
        // change arrives.
        juce::Component::unfocusAllComponents();
        const auto opened = juce::Time::getMillisecondCounter();

        const auto target = list->getLocalPoint(item, item->getLocalBounds().getCentre());
        for (int step = 4; step >= 0; --step)
        {
            sendToList(*list, target + juce::Point<int>(0, 3 * step), {});
            deliverPosted();
        }
        // The list ignores a release in its first quarter second (a press
        // that opened it and is let go at once); a user is never that quick.
        deliverUntil([opened] { return juce::Time::getMillisecondCounter() > opened + 300; });
        sendToList(*list, target, hlvtest::TestWindow::leftButton());
        sendToList(*list, target, {});

        ASSERT_TRUE(deliverUntil([&] { return ! box.isPopupActive() && openListWindow(*editor) == nullptr; }))
            << "the list stayed open";
        eventTime += 500;
        window.wait(500);
        deliverPosted();
        deliverPosted();
    }

    hlvtest::TestWindow window;
    juce::int64 eventTime = juce::Time::currentTimeMillis() + 100000;
    Access a = access();
    HalvoraAudioProcessor& p = *processor;
};

struct SurfacePick
{
    int surface;
    const char* itemText;
    float storedMaterial;
};

std::ostream& operator<<(std::ostream& out, const SurfacePick& p) { return out << "surface " << p.surface << " " << p.itemText; }

class ComboListPicks : public ::testing::TestWithParam<SurfacePick>
{
};

// Each of the six surfaces, from a preset with custom materials off: the
// pick is stored, switches custom materials on, and the box keeps showing it.
TEST_P(ComboListPicks, SurfaceMaterialPickedInTheListIsApplied)
{
    const auto c = GetParam();
    PickFixture f;
    f.editor->setActivePage(Page::virtualRoom);
    auto& box = f.a.surfaceMaterialBoxes()[(size_t) c.surface];
    const auto* id = hlv::parameters::roomSurfaceMaterials[(size_t) c.surface];
    ASSERT_NE(box.getText(), c.itemText) << "the pick must be a change";
    ASSERT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 0.0f);

    f.pick(box, c.itemText);

    EXPECT_EQ(rawValue(f.p, id), c.storedMaterial);
    EXPECT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 1.0f);
    f.a.tick();
    EXPECT_EQ(box.getText(), c.itemText) << "the refresh shows the stored pick";
}

INSTANTIATE_TEST_SUITE_P(Surfaces, ComboListPicks,
                         ::testing::Values(SurfacePick { 0, "Concrete", 2.0f }, SurfacePick { 1, "Concrete", 2.0f },
                                           SurfacePick { 2, "Concrete", 2.0f }, SurfacePick { 3, "Absorber", 3.0f },
                                           SurfacePick { 4, "Concrete", 2.0f }, SurfacePick { 5, "Absorber", 3.0f }),
                         [](const auto& info) { return "Surface" + std::to_string(info.param.surface); });

TEST(ComboListPick, PresetPickedWithCustomMaterialsOnSwitchesThemOff)
{
    PickFixture f;
    f.editor->setActivePage(Page::virtualRoom);
    setParameter(f.p, "customRoomMaterialsEnabled", 1.0f);
    f.a.tick();
    ASSERT_EQ(f.a.roomPresetBox().getText(), "Custom");

    f.pick(f.a.roomPresetBox(), "Heavy Polyester Treatment");

    EXPECT_NEAR(rawValue(f.p, "roomPreset"), 3.0f, 1e-6f);
    EXPECT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 0.0f) << "the preset action did not run";
}

// With custom materials off, the box's binding alone stores the preset; the
// preset action also has the room engines apply it again.
TEST(ComboListPick, PresetPickedWithCustomMaterialsOffRunsThePresetAction)
{
    PickFixture f;
    RoomSideTestAccess room(f.p);
    room.appliedRoomPresetIndex().store(0);

    f.pick(f.a.roomPresetBox(), "Concrete Room");

    EXPECT_NEAR(rawValue(f.p, "roomPreset"), 2.0f, 1e-6f);
    EXPECT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 0.0f);
    EXPECT_EQ(room.appliedRoomPresetIndex().load(), -1) << "the preset action did not run";
}

TEST(ComboListPick, LayoutPickedInTheListRebuildsTheSpeakers)
{
    PickFixture f;
    ASSERT_EQ(f.a.activePage(), Page::main);
    ASSERT_EQ(f.p.getSpeakerLayout().speakers.size(), 2u);

    f.pick(f.a.speakerLayoutBox(), "7.1");

    EXPECT_NEAR(rawValue(f.p, "speakerLayout"), 2.0f, 1e-6f);
    EXPECT_EQ(f.p.getSpeakerLayout().speakers.size(), 8u);
}

// A pick that was acted on is used up: the host moving the same boxes
// afterwards still triggers no action.
TEST(ComboListPick, HostChangesAfterAPickTriggerNoAction)
{
    PickFixture f;
    f.editor->setActivePage(Page::virtualRoom);
    f.pick(f.a.surfaceMaterialBoxes()[0], "Concrete");
    ASSERT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 1.0f);

    setParameter(f.p, "roomPreset", 1.0f);
    setParameter(f.p, "speakerLayout", 3.0f);
    deliverPosted();
    f.a.tick();
    deliverPosted();

    EXPECT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 1.0f) << "a preset action ran";
    EXPECT_EQ(f.p.getSpeakerLayout().speakers.size(), 2u) << "a layout action ran";
    EXPECT_EQ(rawValue(f.p, hlv::parameters::roomSurfaceMaterials[0]), 2.0f);
}
} // namespace
