// The room top view: mapping, picking, plain and radial drags, the label
// menu, cursor rules and label placement; renders room-top-view*.png.

#include "UiTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "ui/HlvPalette.h"
#include "ui/RoomTopViewComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace
{
using hlv::RoomDescription;
using hlv::Vec3;
using hlvtest::TestWindow;
using juce::ModifierKeys;
using juce::Point;
using juce::Rectangle;
using TopView = hlv::RoomTopViewComponent;

const ModifierKeys shift(ModifierKeys::shiftModifier);

// Builds a preset layout around the reference listening position. In these tests 1 is 5.1, 3 is
// 7.1.4 and 5 is 9.1.6.
hlv::SpeakerLayout layoutOf(int preset)
{
    hlv::ListenerPose pose;
    pose.position = hlv::coordinates::referenceListeningPosition;
    return hlv::createSpeakerLayoutPreset(preset, pose);
}

struct Moved
{
    int index;
    Vec3 position;
};

// An editable view with a few loudspeakers and recorded callbacks.
struct Scene
{
    // The callbacks capture this, so a Scene has to stay where it was built; copying or moving it
    // would leave them writing into the old object. The default of 360 by 360 gives a size factor
    // of 1.2 and a hit radius of 18 px, on which several tests rely.
    explicit Scene(int width = 360, int height = 360)
    {
        view.setSize(width, height);
        view.editable = true;
        view.onSpeakerMoved = [this](int i, Vec3 p) { moved.push_back({ i, p }); };
        view.onSpeakerSelected = [this](int i) { selected.push_back(i); };
        view.onSpeakerLabelMenu = [this](int i, Point<int> screen) { menus.push_back({ i, screen }); };
    }

    // Fills one marker slot as a visible loudspeaker that is not an LFE, and raises the count to
    // include it. Placing a lower index later does not shrink the count.
    void place(int index, Vec3 position, const juce::String& label = "1 L")
    {
        view.markers[(size_t) index] = { position, label, false, true };
        view.markerCount = std::max(view.markerCount, index + 1);
    }

    // Converts a room position to the whole pixel that a mouse event can carry, using the view's
    // current size and room. The result may be half a pixel off the exact spot, and height has no
    // effect on it.
    Point<int> pixelOf(Vec3 p) const
    {
        return TopView::mappingFor(view.getWidth(), view.getHeight(), view.room).toPixel(p).roundToInt();
    }

    TopView view;
    std::vector<Moved> moved;
    std::vector<int> selected;
    std::vector<std::pair<int, Point<int>>> menus;
};

void expectVec(Vec3 got, Vec3 expected, float tolerance, const char* what)
{
    EXPECT_NEAR(got.x, expected.x, tolerance) << what;
    EXPECT_NEAR(got.y, expected.y, tolerance) << what;
    EXPECT_NEAR(got.z, expected.z, tolerance) << what;
}

TEST(RoomTopView, MappingAndItsInverse)
{
    struct Case
    {
        int w, h;
        RoomDescription room;
        float scale, left, top;
    };
    // The drawing area is the view less 8 px on each side, 22 above and 15 below. The smaller of
    // the two ratios becomes the scale and the room is centred in the other direction. For 360 by
    // 360 they are 344 / 5.3 = 64.9 and 323 / 7.5 = 43.1 px per metre, so the length decides.
    const Case cases[] {
        // Length-limited: 323 px of drawing height for 7.5 m.
        { 360, 360, hlv::fixedRoomDescription, 323.0f / 7.5f, 8.0f + 172.0f - 0.5f * 5.3f * 323.0f / 7.5f, 22.0f },
        // Width-limited: a long, narrow window.
        { 300, 900, hlv::fixedRoomDescription, 284.0f / 5.3f, 8.0f, 22.0f + 0.5f * (863.0f - 7.5f * 284.0f / 5.3f) },
        // A wide room, offset from the origin.
        { 672, 441, RoomDescription { { -10.0f, -1.0f, 0.0f }, { 10.0f, 3.0f, 4.0f } }, 656.0f / 20.0f, 8.0f,
          22.0f + 0.5f * (404.0f - 4.0f * 656.0f / 20.0f) },
        // An invalid room is shown as the fixed room.
        { 360, 360, RoomDescription { { 1.0f, 0.0f, 0.0f }, { 1.0f, 5.0f, 3.0f } }, 323.0f / 7.5f,
          8.0f + 172.0f - 0.5f * 5.3f * 323.0f / 7.5f, 22.0f },
    };

    for (const auto& c : cases)
    {
        const auto m = TopView::mappingFor(c.w, c.h, c.room);
        EXPECT_NEAR(m.scale, c.scale, 1.0e-4f) << c.w << " x " << c.h;
        EXPECT_NEAR(m.left, c.left, 1.0e-3f) << c.w << " x " << c.h;
        EXPECT_NEAR(m.top, c.top, 1.0e-3f) << c.w << " x " << c.h;

        // Front-left corner at the top left, back-right at the bottom right.
        const auto& r = m.room;
        // Uses the room stored in the mapping, not the one passed in, because an invalid room has
        // been replaced there. Room y grows towards the front while pixel y grows downwards, so
        // the largest y is at the top.
        const auto frontLeft = m.toPixel({ r.minimum.x, r.maximum.y, 0.0f });
        const auto backRight = m.toPixel({ r.maximum.x, r.minimum.y, 0.0f });
        EXPECT_NEAR(frontLeft.x, m.left, 1.0e-3f);
        EXPECT_NEAR(frontLeft.y, m.top, 1.0e-3f);
        EXPECT_NEAR(backRight.x, m.left + m.roomWidth, 1.0e-3f);
        EXPECT_NEAR(backRight.y, m.top + m.roomLength, 1.0e-3f);

        for (const Vec3 p : { Vec3 { 0.3f, 0.9f, 1.2f }, Vec3 { r.minimum.x + 0.1f, r.maximum.y - 0.2f, 0.0f },
                              Vec3 { 1.7f, -0.6f, 3.0f } })
        {
            // Height is not compared: a plan view cannot give it back.
            const auto back = m.toRoom(m.toPixel(p));
            EXPECT_NEAR(back.x, p.x, 1.0e-4f);
            EXPECT_NEAR(back.y, p.y, 1.0e-4f);
        }
    }
}

TEST(RoomTopView, SizeFactorAndHitRadius)
{
    // The factor is the shorter side divided by 360, held between 1.2 and 1.8. 360 gives 1.0 and
    // is raised, 700 gives 1.94 and is lowered, and 480 gives 1.33 and passes unchanged.
    EXPECT_FLOAT_EQ(TopView::sizeFactor(360, 360), 1.2f);
    EXPECT_FLOAT_EQ(TopView::hitRadius(360, 360), 18.0f);
    const auto body = TopView::markerBody({ 100.0f, 100.0f }, TopView::sizeFactor(360, 360));
    EXPECT_NEAR(body.getWidth(), 11.4f, 1.0e-4f);
    EXPECT_NEAR(body.getHeight(), 13.8f, 1.0e-4f);
    EXPECT_FLOAT_EQ(TopView::sizeFactor(1000, 700), 1.8f);
    EXPECT_FLOAT_EQ(TopView::sizeFactor(200, 900), 1.2f);
    EXPECT_FLOAT_EQ(TopView::sizeFactor(541, 480), 480.0f / 360.0f);
}

TEST(RoomTopView, PressPicksTheNearestMarkerWithinTheRadius)
{
    Scene scene;
    scene.place(0, { 1.0f, 2.0f, 1.2f });
    scene.place(1, { 1.0f, 2.0f, 1.2f }); // same spot: the lower index wins
    scene.place(2, { -1.0f, 2.0f, 1.2f });
    // 0.2 m is about 8.6 px here, so a press between markers 2 and 3 is within 18 px of both and
    // the distance has to decide.
    scene.place(3, { -1.2f, 2.0f, 1.2f });
    TestWindow window(scene.view);

    window.click(scene.pixelOf({ 1.0f, 2.0f, 1.2f }) + Point<int>(3, 2));
    // Spaces the clicks out in time, since JUCE joins quick clicks near one spot into a double
    // click.
    window.wait(1000);
    // Nearer to marker 3 than to 2.
    window.click(scene.pixelOf({ -1.15f, 2.0f, 1.2f }));
    window.wait(1000);
    // 17 px away still hits, 19 px does not.
    window.click(scene.pixelOf({ 1.0f, 2.0f, 1.2f }) + Point<int>(0, 17));
    window.wait(1000);
    window.click(scene.pixelOf({ 1.0f, 2.0f, 1.2f }) + Point<int>(0, 19));
    // Four clicks give three entries, because the one 19 px away hits nothing and reports nothing.
    EXPECT_EQ(scene.selected, std::vector<int>({ 0, 3, 0 }));

    // A hidden loudspeaker is not picked.
    scene.view.markers[0].visible = false;
    window.wait(1000);
    window.click(scene.pixelOf({ 1.0f, 2.0f, 1.2f }));
    // Marker 1 shares the spot and had been losing the tie to marker 0; once that one is hidden it
    // is picked.
    EXPECT_EQ(scene.selected.back(), 1);
}

TEST(RoomTopView, ClickWithoutMovementReportsNoMove)
{
    Scene scene;
    scene.place(0, { 1.0f, 2.0f, 1.2f });
    TestWindow window(scene.view);
    window.click(scene.pixelOf({ 1.0f, 2.0f, 1.2f }));
    EXPECT_EQ(scene.selected, std::vector<int>({ 0 }));
    // Selection is reported for the press itself, whereas a move needs the pointer to travel. A
    // dragIndex of -1 means that no drag is in progress.
    EXPECT_TRUE(scene.moved.empty());
    EXPECT_EQ(scene.view.dragIndex, -1);
}

TEST(RoomTopView, PlainDragMovesInThePlaneAndStaysInTheRoom)
{
    Scene scene;
    // The plan does not show height, so the 1.9 m must come through the drag unchanged.
    const Vec3 start { 1.0f, 2.0f, 1.9f };
    scene.place(0, start);
    TestWindow window(scene.view);
    const auto m = TopView::mappingFor(360, 360, scene.view.room);

    const auto target = scene.pixelOf({ -0.5f, 0.0f, 0.0f });
    window.drag(scene.pixelOf(start), target);
    ASSERT_EQ(scene.moved.size(), 1u);
    // The expected spot comes from the rounded pixel, not from (-0.5, 0). Rounding can shift it by
    // half a pixel, about 0.012 m, far more than the tolerance of 0.0001.
    const auto expected = m.toRoom(target.toFloat());
    expectVec(scene.moved[0].position, { expected.x, expected.y, 1.9f }, 1.0e-4f, "plain drag");

    // Far outside the room: clamped onto the corner, height kept.
    window.wait(1000);
    // Starts where the first drag ended. The callback in Scene just records, so this works because
    // the view moves its own marker during a drag.
    window.drag(target, { 2000, -500 });
    ASSERT_EQ(scene.moved.size(), 2u);
    expectVec(scene.moved[1].position, { 2.65f, 3.75f, 1.9f }, 1.0e-5f, "clamped drag");
    EXPECT_EQ(scene.view.dragIndex, -1);
}

// A radial drag projects the pointer, in plan, onto the ray from the listener through the
// loudspeaker, then scales all three coordinates by the resulting factor. The factor is held at
// zero or above and is cut where the ray first leaves the room.
TEST(RoomTopView, RadialPositions)
{
    const auto& room = hlv::fixedRoomDescription;
    const Vec3 listener { 0.0f, 0.9f, 1.2f };
    // For a pointer at (1.5, 2.4) the offset from the listener is (1.5, 1.5), the factor is 3 / 2
    // = 1.5, and the height becomes 1.2 + 1.5 * 0.5 = 1.95. A direction with no extent in plan has
    // nothing to project onto and yields the listener's own position.
    const Vec3 d { 1.0f, 1.0f, 0.5f }; // a loudspeaker at (1, 1.9, 1.7)

    // Along the ray: the pointer's projection.
    expectVec(TopView::radialPosition(listener, d, 1.5f, 2.4f, room), { 1.5f, 2.4f, 1.95f }, 1.0e-5f, "on the ray");
    // Beyond the side wall x = 2.65: stops there, height scaled along the ray.
    expectVec(TopView::radialPosition(listener, d, 2.65f, 3.75f, room), { 2.65f, 3.55f, 2.525f }, 1.0e-5f, "side wall");
    // Towards and past the listener: stops on the listener.
    expectVec(TopView::radialPosition(listener, d, -2.0f, -1.0f, room), listener, 1.0e-6f, "past the listener");
    // Steep rays stop at the ceiling first.
    expectVec(TopView::radialPosition(listener, { 0.2f, 0.0f, 1.0f }, 2.65f, 0.9f, room), { 0.46f, 0.9f, 3.5f }, 1.0e-5f,
              "ceiling");
    // A loudspeaker straight above the listener slides onto the listener.
    expectVec(TopView::radialPosition(listener, { 0.0f, 0.0f, 1.0f }, 1.0f, 1.0f, room), listener, 0.0f, "vertical");
}

TEST(RoomTopView, ShiftDragSlidesAlongTheListenerRay)
{
    Scene scene;
    scene.view.listenerPosition = { 0.0f, 0.9f, 1.2f };
    const Vec3 start { 1.0f, 1.9f, 1.7f };
    scene.place(0, start);
    TestWindow window(scene.view);

    // The ray meets the side wall at factor 2.65, before the front wall at 2.85, so y stops at 0.9
    // + 2.65 = 3.55 and the height at 2.525.
    window.drag(scene.pixelOf(start), { 2000, scene.pixelOf({ 0.0f, 3.75f, 0.0f }).y }, shift);
    ASSERT_EQ(scene.moved.size(), 1u);
    expectVec(scene.moved[0].position, { 2.65f, 3.55f, 2.525f }, 1.0e-4f, "to the side wall");

    // The first drag left the marker at the wall, so it has to go back before a press at the start
    // position can hit it.
    scene.view.markers[0].position = start;
    window.wait(1000);
    // This target lies behind the listener as seen from the loudspeaker, so the projection is
    // negative and the marker stops at the listener.
    window.drag(scene.pixelOf(start), scene.pixelOf({ -2.0f, -2.0f, 0.0f }), shift);
    ASSERT_EQ(scene.moved.size(), 2u);
    expectVec(scene.moved[1].position, scene.view.listenerPosition, 1.0e-5f, "to the listener");
    EXPECT_FALSE(scene.view.radialDragActive);
}

TEST(RoomTopView, NotEditableMeansNoDragNoHandAndNoHint)
{
    hlvtest::ScopedWindowLookAndFeel lookAndFeel;
    Scene scene;
    scene.view.editable = false;
    scene.place(0, { 1.0f, 2.0f, 1.2f });
    TestWindow window(scene.view);

    // The cursor follows the real pointer of the display. Only the normal
    // cursor is made here: the framework's dragging hand is decoded from a
    // GIF by a decoder that reads before its buffer (undefined behaviour the
    // sanitizer build stops on); the choice itself is tested below.
    struct RealPointer
    {
        // Holds a reference, so the view must outlive this helper.
        explicit RealPointer(juce::Component& c) : view(c) {}
        // Leaves the display's pointer at a fixed spot instead of over the view when the test
        // ends.
        ~RealPointer() { juce::Desktop::setMousePosition({ 1279, 1023 }); }
        void moveTo(Point<int> local) { juce::Desktop::setMousePosition(view.localPointToGlobal(local)); }
        juce::Component& view;
    } pointer(scene.view);

    const auto at = scene.pixelOf({ 1.0f, 2.0f, 1.2f });
    pointer.moveTo(at);
    EXPECT_TRUE(scene.view.getMouseCursor() == juce::MouseCursor::NormalCursor);
    EXPECT_FALSE(scene.view.showsDragCursorAt(at.toFloat()));
    window.drag(at, at + Point<int>(40, 40));
    EXPECT_TRUE(scene.selected.empty());
    EXPECT_TRUE(scene.moved.empty());
    expectVec(scene.view.markers[0].position, { 1.0f, 2.0f, 1.2f }, 0.0f, "not moved");

    const Rectangle<int> hintArea(230, 360 - 16, 124, 16); // right of the BACK label
    // Proves little alone; the same area is counted again at the end with editing on, where the
    // hint text must appear.
    EXPECT_EQ(hlvtest::countPixelsNear(hlvtest::renderComponent(scene.view), hintArea, hlv::ui::textMuted, 50), 0);

    scene.view.editable = true;
    // Takes the exact position, because pixelOf may be half a pixel off and the checks at 17.9 and
    // 18.1 px lie just 0.1 px either side of the radius.
    const auto exact = TopView::mappingFor(360, 360, scene.view.room).toPixel({ 1.0f, 2.0f, 1.2f });
    EXPECT_TRUE(scene.view.showsDragCursorAt(exact + Point<float>(1.0f, 1.0f)));
    EXPECT_TRUE(scene.view.showsDragCursorAt(exact + Point<float>(0.0f, 17.9f)));
    EXPECT_FALSE(scene.view.showsDragCursorAt(exact + Point<float>(0.0f, 18.1f)));
    pointer.moveTo({ 5, 5 });
    EXPECT_TRUE(scene.view.getMouseCursor() == juce::MouseCursor::NormalCursor);
    hlvtest::recordPaint(scene.view); // places the label
    const auto label = scene.view.labelBounds[0].getCentre();
    EXPECT_TRUE(scene.view.showsDragCursorAt(label));
    scene.view.markers[0].visible = false;
    // There has been no repaint since the marker was hidden, so its old label box is still stored.
    // Visibility must therefore be checked as well as the box.
    EXPECT_FALSE(scene.view.showsDragCursorAt(label));
    EXPECT_FALSE(scene.view.showsDragCursorAt(at.toFloat()));
    scene.view.markers[0].visible = true;
    EXPECT_GT(hlvtest::countPixelsNear(hlvtest::renderComponent(scene.view), hintArea, hlv::ui::textMuted, 50), 20);
}

TEST(RoomTopView, LabelMenuOnPopupClicks)
{
    Scene scene;
    scene.place(0, { 1.0f, 2.0f, 1.2f });
    scene.place(1, { -1.0f, -2.0f, 1.2f }, "2 R");
    TestWindow window(scene.view);
    // Label boxes are worked out while painting; without a paint there would be no box to click.
    hlvtest::recordPaint(scene.view); // places the labels
    ASSERT_FALSE(scene.view.labelBounds[1].isEmpty());

    const auto label = scene.view.labelBounds[1].getCentre().roundToInt();
    window.click(label, ModifierKeys(ModifierKeys::rightButtonModifier));
    ASSERT_EQ(scene.menus.size(), 1u);
    EXPECT_EQ(scene.menus[0].first, 1);
    // The callback receives screen coordinates, ready for placing a menu, not coordinates inside
    // the view.
    EXPECT_EQ(scene.menus[0].second, scene.view.localPointToGlobal(label));
    // Opening the menu on a label also selects its loudspeaker.
    EXPECT_EQ(scene.selected, std::vector<int>({ 1 }));

    window.wait(1000);
    // A control-click counts as a popup click too, just like the right button.
    window.click(label, ModifierKeys(ModifierKeys::leftButtonModifier | ModifierKeys::ctrlModifier));
    EXPECT_EQ(scene.menus.size(), 2u);

    // Outside every label, or with the menu switched off: nothing.
    window.wait(1000);
    // x = 4 is left of the area where labels may stand, which begins at 5, so this cannot hit one.
    window.click({ 4, 200 }, ModifierKeys(ModifierKeys::rightButtonModifier));
    scene.view.labelMenuEnabled = false;
    window.wait(1000);
    window.click(label, ModifierKeys(ModifierKeys::rightButtonModifier));
    EXPECT_EQ(scene.menus.size(), 2u);
    // Neither the miss nor the click with the menu switched off selected anything.
    EXPECT_EQ(scene.selected.size(), 2u);
    // A popup click never starts a drag, also on a marker.
    window.wait(1000);
    window.click(scene.pixelOf({ 1.0f, 2.0f, 1.2f }), ModifierKeys(ModifierKeys::rightButtonModifier));
    EXPECT_EQ(scene.view.dragIndex, -1);
    EXPECT_EQ(scene.selected.size(), 2u);
}

TEST(RoomTopView, RefreshLabelsAndKeepsTheDraggedMarker)
{
    TopView view;
    auto layout = layoutOf(1); // 5.1
    // A disabled loudspeaker keeps its slot, so the count stays at 6 and the marker indices still
    // match the layout; it is merely marked as not visible.
    layout.speakers[3].enabled = false;
    // A negative channel is shown as number 1, so the label below reads "1 C".
    layout.speakers[2].inputChannel = -4;
    view.showSpeakers(layout);
    EXPECT_EQ(view.markerCount, 6);
    EXPECT_EQ(view.markers[0].label, "1 L");
    EXPECT_EQ(view.markers[2].label, "1 C");
    EXPECT_FALSE(view.markers[3].visible);
    EXPECT_TRUE(view.markers[3].isLfe);

    // Imitates a drag in progress. A refresh arriving in the middle of one must not pull the
    // marker back from under the pointer, while the others follow the layout.
    view.dragIndex = 1;
    view.markers[1].position = { 2.0f, 2.0f, 2.0f };
    view.showSpeakers(layout);
    expectVec(view.markers[1].position, { 2.0f, 2.0f, 2.0f }, 0.0f, "dragged marker");
    expectVec(view.markers[0].position, layout.speakers[0].position, 0.0f, "other marker");

    hlv::SpeakerLayout many;
    // More loudspeakers than the view has room for: the count stops at 64 and the last six are
    // dropped.
    many.speakers.resize(70);
    view.showSpeakers(many);
    EXPECT_EQ(view.markerCount, 64);
}

// Every visible marker gets a label box inside the allowed area, also when
// 64 of them crowd one spot; hidden ones get none.
TEST(RoomTopView, CrowdedLabelsAreAllPlaced)
{
    for (const bool editable : { true, false })
    {
        Scene scene(412, 479);
        scene.view.editable = editable;
        // Eight by eight markers in 1 cm steps. At about 59 px per metre they all fall within some
        // 4 by 4 px, so almost every label has to give way to others.
        for (int i = 0; i < 64; ++i)
            scene.place(i, { 1.5f + 0.01f * (float) (i % 8), 2.5f + 0.01f * (float) (i / 8), 1.2f },
                        juce::String(i + 1) + " Ltf");
        scene.view.markers[10].visible = false;
        hlvtest::recordPaint(scene.view);

        // 412 / 360 = 1.14 is raised to 1.2, which gives a label height of 12.6 px, under the cap
        // of 15.
        const float lh = std::min(10.5f * TopView::sizeFactor(412, 479), 15.0f);
        // Labels may reach down to 474 less a margin: 457 when editable, which keeps the hint row
        // free, and 471 otherwise.
        const float bottomLimit = 5.0f + 469.0f - (editable ? 17.0f : 3.0f);
        for (int i = 0; i < 64; ++i)
        {
            const auto& b = scene.view.labelBounds[(size_t) i];
            if (i == 10)
            {
                EXPECT_TRUE(b.isEmpty());
                continue;
            }
            ASSERT_FALSE(b.isEmpty()) << i;
            EXPECT_NEAR(b.getHeight(), lh, 1.0e-4f);
            EXPECT_GE(b.getX(), 5.0f) << i;
            EXPECT_LE(b.getRight(), 412.0f - 5.0f + 1.0e-3f) << i;
            EXPECT_GE(b.getY(), 24.0f) << i;
            EXPECT_LE(b.getBottom(), bottomLimit + 1.0e-3f) << i;
        }
    }
}

// In a real layout the labels keep clear of each other and of the markers.
TEST(RoomTopView, LabelsOfALayoutDoNotOverlap)
{
    // The sizes of the Main, Virtual Room and Tracking pages, as used for the snapshots below.
    for (const auto size : { Point<int>(672, 441), Point<int>(412, 479), Point<int>(488, 523) })
    {
        Scene scene(size.x, size.y);
        scene.view.showSpeakers(layoutOf(5));
        hlvtest::recordPaint(scene.view);
        const float s = TopView::sizeFactor(size.x, size.y);
        const auto m = TopView::mappingFor(size.x, size.y, scene.view.room);
        // Goes through ordered pairs, because label i over marker j is a different case from label
        // j over marker i. A label is not tested against its own marker.
        for (int i = 0; i < scene.view.markerCount; ++i)
            for (int j = 0; j < scene.view.markerCount; ++j)
            {
                if (i == j)
                    continue;
                EXPECT_FALSE(scene.view.labelBounds[(size_t) i].intersects(scene.view.labelBounds[(size_t) j]))
                    << size.toString() << " labels " << i << ", " << j;
                const auto body = TopView::markerBody(m.toPixel(scene.view.markers[(size_t) j].position), s);
                EXPECT_FALSE(scene.view.labelBounds[(size_t) i].intersects(body))
                    << size.toString() << " label " << i << " over marker " << j;
            }
    }
}

TEST(RoomTopView, GlowingPartsCarryTags)
{
    Scene scene;
    scene.view.showSpeakers(layoutOf(3)); // 7.1.4: cyan, yellow and purple markers
    scene.view.trackingActive = true;
    // Paints the view again on each call, so the result follows whichever render state is in force
    // at that moment. Alphas come back sorted and without repeats.
    auto alphasOf = [&scene](juce::Colour rgb) {
        std::vector<juce::uint8> alphas;
        for (const auto& op : hlvtest::recordPaint(scene.view))
            if (op.fill.isColour() && op.fill.colour.withAlpha((juce::uint8) 0xFF) == rgb)
                alphas.push_back(op.fill.colour.getAlpha());
        std::sort(alphas.begin(), alphas.end());
        alphas.erase(std::unique(alphas.begin(), alphas.end()), alphas.end());
        return alphas;
    };

    {
        hlvtest::ScopedRenderState on(hlvtest::ScopedRenderState::edrOn());
        for (const auto colour : { hlv::ui::cyan, hlv::ui::yellow, hlv::ui::purple })
            EXPECT_EQ(alphasOf(colour), std::vector<juce::uint8>({ 0xF6, 0xF9, 0xFA, 0xFB, 0xFC }));
        EXPECT_EQ(alphasOf(hlv::ui::green), std::vector<juce::uint8>({ 0xF7 }));
        EXPECT_EQ(alphasOf(hlv::ui::cyan.brighter(0.12f)), std::vector<juce::uint8>({ 0xF9 }));
        EXPECT_EQ(alphasOf(hlv::ui::cyan.brighter(0.25f)), std::vector<juce::uint8>({ 0xFE }));
    }
    {
        hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
        // The tags 0xF6 and 0xF9 both fall back to 0xFF, so the five values seen with tags on
        // become four.
        EXPECT_EQ(alphasOf(hlv::ui::cyan), std::vector<juce::uint8>({ 0x09, 0x1A, 0x33, 0xFF }));
        EXPECT_EQ(alphasOf(hlv::ui::green), std::vector<juce::uint8>({ 0xFF }));
    }
}

TEST(RoomTopView, Snapshots)
{
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    hlvtest::ScopedWindowLookAndFeel lookAndFeel;

    // The Main page: 9.1.6, editable.
    Scene main(672, 441);
    main.view.showSpeakers(layoutOf(5));
    const auto image = hlvtest::renderComponent(main.view);
    ASSERT_TRUE(hlvtest::writeSnapshot(image, "room-top-view-916").existsAsFile());
    hlvtest::writeSnapshot(hlvtest::renderComponent(main.view, 2.0f), "room-top-view-916@2x");
    const auto m = TopView::mappingFor(672, 441, main.view.room);
    // Shifted off the centre to a spot where the floor colour shows with nothing drawn over it, so
    // the match can be exact.
    const auto roomCentre = m.roomBounds().getCentre().roundToInt() + Point<int>(20, 30);
    EXPECT_EQ(image.getPixelAt(roomCentre.x, roomCentre.y), hlv::ui::panelRaised.darker(0.08f));
    const auto front = m.toPixel(main.view.markers[0].position).roundToInt();
    // Three pixels left of and four below the centre is still well inside the marker body, which
    // is 11.4 by 13.8 px at factor 1.2. The exact match needs the state forced off above, since a
    // tag would change the alpha.
    EXPECT_EQ(image.getPixelAt(front.x - 3, front.y + 4), hlv::ui::cyan);

    // The Tracking page: head turned and offset, not editable.
    Scene tracking(488, 523);
    tracking.view.editable = false;
    tracking.view.showSpeakers(layoutOf(3));
    tracking.view.trackingActive = true;
    tracking.view.headYaw = 0.6f;
    tracking.view.headPosition = { 0.25f, 1.05f, 1.2f };
    hlvtest::writeSnapshot(hlvtest::renderComponent(tracking.view, 2.0f), "room-top-view-tracking@2x");

    // The Virtual Room page with a loudspeaker dragged out of its layout.
    Scene room(412, 479);
    room.view.showSpeakers(layoutOf(1));
    // Set after showSpeakers, which would otherwise put the marker back to its layout position.
    room.view.markers[4].position = { -2.4f, -3.0f, 1.2f };
    hlvtest::writeSnapshot(hlvtest::renderComponent(room.view, 2.0f), "room-top-view-51@2x");

    // 9.1.6 as the processor lays it out: expanded to the walls of its room.
    auto processor = std::make_unique<HalvoraAudioProcessor>();
    // The layout is selected before the room and loudspeakers are read, so both belong to the same
    // choice.
    processor->selectSpeakerLayout(5);
    Scene placed(672, 441);
    // The view needs the processor's room as well: drawn in the default room, positions expanded
    // to other walls would land in the wrong place.
    placed.view.room = processor->getRoomDescription();
    placed.view.showSpeakers(processor->getSpeakerLayout());
    hlvtest::writeSnapshot(hlvtest::renderComponent(placed.view, 2.0f), "room-top-view-916-in-room@2x");
}
} // namespace
