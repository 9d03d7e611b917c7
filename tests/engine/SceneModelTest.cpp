/*
 * Checks how loudspeaker presets are placed around a listener and how a placed layout is turned
 * back into the listener's own frame. createSpeakerLayoutPreset takes angles and distances,
 * rotates them by the normalised pose and adds the listener's position; makeHeadRelativeLayout
 * reverses this. Running one after the other with the same pose must therefore return the preset's
 * angles whatever that pose is. Most expected positions belong to one reference pose that the
 * helpers here share, with x to the right, y to the front and z up.
 */
#include <gtest/gtest.h>

#include "engine/binaural/SceneModel.h"
#include "engine/tracking/HeadRelativeLayout.h"

#include <cmath>
#include <map>

namespace
{
constexpr float positionTolerance = 1e-4f;

// Leaves the orientation at its default, which acts as looking along +y. The position is (0, 0.9,
// 1.2), the origin of the numbers in the position table.
hlv::ListenerPose basePose()
{
    hlv::ListenerPose pose;
    pose.position = hlv::coordinates::referenceListeningPosition;
    return pose;
}

void expectNear(const hlv::Vec3& actual, const hlv::Vec3& expected, float tolerance, const std::string& what)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

// Positions around the reference listener for every label a preset uses.
const std::map<std::string, hlv::Vec3>& referencePositions()
{
    // Ear-level positions lie on a 2 m circle. L at 30 degrees left is x = -2 * sin 30 = -1 and y
    // = 0.9 + 2 * cos 30 = 2.6321. Height positions keep 2 m of horizontal distance and sit 2 m
    // higher, at z = 3.2. C and LFE share one place. Being static, the map outlives the returned
    // reference.
    static const std::map<std::string, hlv::Vec3> positions {
        { "L", { -1.0f, 2.6321f, 1.2f } },       { "R", { 1.0f, 2.6321f, 1.2f } },
        { "C", { 0.0f, 2.9f, 1.2f } },           { "LFE", { 0.0f, 2.9f, 1.2f } },
        { "Lss", { -1.8794f, 0.216f, 1.2f } },   { "Rss", { 1.8794f, 0.216f, 1.2f } },
        { "Lrs", { -1.0f, -0.8321f, 1.2f } },    { "Rrs", { 1.0f, -0.8321f, 1.2f } },
        { "Lw", { -1.7321f, 1.9f, 1.2f } },      { "Rw", { 1.7321f, 1.9f, 1.2f } },
        { "Ltf", { -1.4142f, 2.3142f, 3.2f } },  { "Rtf", { 1.4142f, 2.3142f, 3.2f } },
        { "Ltm", { -2.0f, 0.9f, 3.2f } },        { "Rtm", { 2.0f, 0.9f, 3.2f } },
        { "Ltr", { -1.4142f, -0.5142f, 3.2f } }, { "Rtr", { 1.4142f, -0.5142f, 3.2f } },
    };
    return positions;
}

// The labels stand in loudspeaker order, which is also the expected order of ids and input
// channels.
struct PresetCase
{
    int preset;
    const char* name;
    std::vector<std::string> labels;
};

// The first six entries are the 5.1 set, so moving an entry changes the input channel a
// loudspeaker listens to.
const std::vector<std::string> labels71 { "L", "R", "C", "LFE", "Lss", "Rss", "Lrs", "Rrs" };

// Takes the base by value, so appending leaves the shared labels71 untouched.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}
} // namespace

TEST(SceneModel, PresetTable)
{
    const std::vector<std::string> labels916 =
        with(labels71, { "Lw", "Rw", "Ltf", "Rtf", "Ltm", "Rtm", "Ltr", "Rtr" });
    // An index outside 0..5 is clamped to the nearest preset: -1 gives 2.0, while 6 and 1000 give
    // 9.1.6.
    const std::vector<PresetCase> cases {
        { -1, "2.0", { "L", "R" } },
        { 0, "2.0", { "L", "R" } },
        { 1, "5.1", { "L", "R", "C", "LFE", "Lss", "Rss" } },
        { 2, "7.1", labels71 },
        { 3, "7.1.4", with(labels71, { "Ltf", "Rtf", "Ltr", "Rtr" }) },
        { 4, "9.1.4", with(labels71, { "Lw", "Rw", "Ltf", "Rtf", "Ltr", "Rtr" }) },
        { 5, "9.1.6", labels916 },
        { 6, "9.1.6", labels916 },
        { 1000, "9.1.6", labels916 },
    };

    const hlv::ListenerPose pose = basePose();
    for (const PresetCase& c : cases)
    {
        SCOPED_TRACE("preset " + std::to_string(c.preset));
        const hlv::SpeakerLayout layout = hlv::createSpeakerLayoutPreset(c.preset, pose);
        EXPECT_EQ(layout.name, c.name);
        // Has to stop the test on a mismatch, because the loop below indexes the expected labels
        // by loudspeaker number.
        ASSERT_EQ(layout.speakers.size(), c.labels.size());

        for (size_t i = 0; i < layout.speakers.size(); ++i)
        {
            const hlv::VirtualSpeaker& s = layout.speakers[i];
            SCOPED_TRACE(s.label);
            EXPECT_EQ(s.label, c.labels[i]);
            // Label and role are stored separately, so they could drift apart; this ties them
            // together.
            EXPECT_EQ(s.label, hlv::roleLabel(s.role));
            EXPECT_EQ(s.id, static_cast<int>(i));
            EXPECT_EQ(s.inputChannel, static_cast<int>(i));
            EXPECT_EQ(s.isLfe, s.label == "LFE");
            expectNear(s.position, referencePositions().at(s.label), positionTolerance, "position");

            // Picks out labels such as Ltf and Rtm. LFE and Lss also have three letters, but no t
            // in the middle.
            const bool isHeight = s.label.size() == 3 && s.label[1] == 't';
            // 2 m out and 2 m up make an elevation of 45 degrees, 0.785398 rad, and a distance of
            // 2 * sqrt(2) = 2.828427 m.
            EXPECT_NEAR(s.elevation, isHeight ? 0.785398f : 0.0f, 1e-6f);
            EXPECT_NEAR(s.distance, isHeight ? 2.828427f : 2.0f, 1e-6f);

            // Faces the listener.
            const hlv::Vec3 expectedAxis = hlv::axisTowards(s.position, pose.position);
            expectNear(s.axis, expectedAxis, 1e-6f, "axis");
            // The comparison above uses the same function that may have built the axis, so the
            // unit length is checked separately; a zero vector would fail here.
            EXPECT_NEAR(std::hypot(s.axis.x, s.axis.y, s.axis.z), 1.0f, 1e-5f);

            EXPECT_EQ(s.gain, 1.0f);
            EXPECT_TRUE(s.enabled);
            EXPECT_EQ(s.alignmentDelay, 0.0f);
            EXPECT_EQ(s.radiatorSize, 0.12f);
            // Stays at 2 m for height loudspeakers too, although they are 2.83 m away.
            EXPECT_EQ(s.calibrationDistance, 2.0f);
        }
    }
}

// Roles run from 0 to 16, and a value on either side gives a question mark, so the result can be
// printed without a range check.
TEST(SceneModel, RoleLabels)
{
    EXPECT_STREQ(hlv::roleLabel(0), "M");
    EXPECT_STREQ(hlv::roleLabel(4), "LFE");
    EXPECT_STREQ(hlv::roleLabel(16), "Rtr");
    EXPECT_STREQ(hlv::roleLabel(-1), "?");
    EXPECT_STREQ(hlv::roleLabel(17), "?");
}

TEST(SceneModel, ZeroQuaternionActsAsIdentity)
{
    hlv::ListenerPose zero = basePose();
    // With x, y and z at 0 as well, the quaternion has no length to divide by, and identity has to
    // take its place.
    zero.w = 0.0f;

    const hlv::UnitQuaternion q = hlv::normalisedOrientation(zero);
    EXPECT_EQ(q.w, 1.0f);
    EXPECT_EQ(q.x, 0.0f);

    const auto expected = hlv::createSpeakerLayoutPreset(5, basePose());
    const auto actual = hlv::createSpeakerLayoutPreset(5, zero);
    ASSERT_EQ(actual.speakers.size(), expected.speakers.size());
    // Tolerance 0: the fallback must give exactly the positions of the default pose, not merely
    // close ones.
    for (size_t i = 0; i < actual.speakers.size(); ++i)
        expectNear(actual.speakers[i].position, expected.speakers[i].position, 0.0f, actual.speakers[i].label);

    // A scaled quaternion is normalised before use; NaN falls back to identity.
    const hlv::UnitQuaternion scaled = hlv::makeUnitQuaternion(2.0f, 0.0f, 0.0f, 2.0f);
    // (2, 0, 0, 2) has length sqrt(8), so w and z both become 2 / 2.8284 = 0.7071.
    EXPECT_NEAR(scaled.w, std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(scaled.z, std::sqrt(0.5f), 1e-6f);
    EXPECT_EQ(hlv::makeUnitQuaternion(NAN, 0.0f, 0.0f, 0.0f).w, 1.0f);
}

TEST(SceneModel, YawMovesPositionsButNotPresetAngles)
{
    hlv::ListenerPose turned = basePose();
    // A quaternion holds half the turning angle, hence 45 degrees here for a turn of 90.
    turned.w = std::cos(0.25f * 3.14159265f); // 90 degrees about z, counter-clockwise from above
    turned.z = std::sin(0.25f * 3.14159265f);

    const auto straight = hlv::createSpeakerLayoutPreset(2, basePose());
    const auto layout = hlv::createSpeakerLayoutPreset(2, turned);

    // Front now points to -x: C at 2 m to the left, L at (-1.7321, -0.1).
    expectNear(layout.speakers[2].position, { -2.0f, 0.9f, 1.2f }, positionTolerance, "C");
    // The offset (-1, 1.7321) turned by 90 degrees becomes (-1.7321, -1), and adding the
    // listener's y of 0.9 gives -0.1.
    expectNear(layout.speakers[0].position, { -1.7321f, -0.1f, 1.2f }, positionTolerance, "L");

    for (size_t i = 0; i < layout.speakers.size(); ++i)
    {
        // Azimuth and elevation are relative to the head, so turning the listener must leave them
        // exactly equal while the positions and axes move.
        EXPECT_EQ(layout.speakers[i].azimuth, straight.speakers[i].azimuth);
        EXPECT_EQ(layout.speakers[i].elevation, straight.speakers[i].elevation);
        expectNear(layout.speakers[i].axis, hlv::axisTowards(layout.speakers[i].position, turned.position), 1e-6f, "axis");
    }
}

TEST(SceneModel, AxisVanishesAtTheListener)
{
    const hlv::Vec3 p { 0.0f, 0.9f, 1.2f };
    expectNear(hlv::axisTowards(p, p), { 0.0f, 0.0f, 0.0f }, 0.0f, "same point");
    // Below 1e-8 m there is no meaningful direction, so the result is a zero vector and not a
    // division by almost nothing. Code using the axis has to accept a length of 0.
    expectNear(hlv::axisTowards({ 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 5e-9f }), { 0.0f, 0.0f, 0.0f }, 0.0f, "within 1e-8");
    expectNear(hlv::axisTowards({ 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 3.0f }), { 0.0f, 0.0f, 1.0f }, 0.0f, "unit");
}

TEST(SceneModel, LayoutCopies)
{
    hlv::SpeakerLayout layout = hlv::createSpeakerLayoutPreset(3, basePose());
    const hlv::SpeakerLayout before = layout;
    // Assigning through a reference to the same object makes this a self-assignment, which must
    // not lose the name or the loudspeakers.
    const hlv::SpeakerLayout& alias = layout;
    layout = alias;
    EXPECT_EQ(layout.name, before.name);
    ASSERT_EQ(layout.speakers.size(), before.speakers.size());
    // Index 11 is the last of the twelve loudspeakers in 7.1.4, so the tail of the list has
    // survived too.
    EXPECT_EQ(layout.speakers[11].label, "Rtr");

    hlv::SpeakerLayout longName;
    // 703 characters, with a distinct ending that would reveal a shortened name. The empty list of
    // longName must also replace the twelve loudspeakers held before.
    longName.name = std::string(700, 'x') + "end";
    layout = longName;
    EXPECT_EQ(layout.name, longName.name);
    EXPECT_TRUE(layout.speakers.empty());
}

TEST(SceneModel, ManagerRebuildsFromItsPresetIndex)
{
    hlv::SpeakerLayoutManager manager;
    EXPECT_EQ(manager.presetIndex, 0);

    manager.resetSpeakers(basePose());
    EXPECT_EQ(manager.layout.name, "2.0");

    // Setting the index does not touch the layout; resetSpeakers has to follow. The list is
    // emptied first to show that the rebuild needs nothing from the old loudspeakers.
    manager.presetIndex = 4;
    manager.layout.speakers.clear();
    manager.resetSpeakers(basePose());
    EXPECT_EQ(manager.layout.name, "9.1.4");
    EXPECT_EQ(manager.layout.speakers.size(), 14u);
}

TEST(HeadRelativeLayout, ReferenceSpeakerSeenFromTheListener)
{
    hlv::SpeakerLayout layout;
    layout.name = "one";
    hlv::VirtualSpeaker speaker;
    speaker.label = "L";
    // Azimuth, elevation and distance are left unset on purpose of the check: the conversion has
    // to derive them from this position.
    speaker.position = { -1.0f, 2.6321f, 1.2f };
    speaker.axis = { 0.5f, -0.866f, 0.0f };
    speaker.gain = 0.5f;
    speaker.inputChannel = 7;
    layout.speakers.push_back(speaker);

    const auto relative = hlv::tracking::makeHeadRelativeLayout(layout, basePose());
    ASSERT_EQ(relative.speakers.size(), 1u);
    const auto& s = relative.speakers[0];
    EXPECT_EQ(relative.name, "one");
    // Subtracting the listener at (0, 0.9, 1.2) gives (-1, 1.7321, 0). That is 2 m away at
    // atan2(-1, 1.7321) = -0.5236 rad, or 30 degrees to the left, so left is negative.
    expectNear(s.position, { -1.0f, 1.7321f, 0.0f }, positionTolerance, "position");
    expectNear(s.axis, speaker.axis, 1e-6f, "axis is a direction and does not move");
    EXPECT_NEAR(s.azimuth, -0.5236f, 1e-4f);
    EXPECT_NEAR(s.elevation, 0.0f, 1e-6f);
    EXPECT_NEAR(s.distance, 2.0f, 1e-4f);
    // Settings that do not depend on the pose are carried over unchanged.
    EXPECT_EQ(s.gain, 0.5f);
    EXPECT_EQ(s.inputChannel, 7);
}

TEST(HeadRelativeLayout, UndoesThePoseAPresetWasPlacedWith)
{
    hlv::ListenerPose pose;
    pose.position = { 1.5f, -0.7f, 1.1f };
    // Yaw, pitch and roll together, deliberately not normalised.
    pose.w = 1.6f;
    // The length of (1.6, 0.3, -0.4, 0.9) is about 1.9. Placing and undoing must both normalise
    // it, or the distances would come out scaled.
    pose.x = 0.3f;
    pose.y = -0.4f;
    pose.z = 0.9f;

    const auto placed = hlv::createSpeakerLayoutPreset(5, pose);
    const auto relative = hlv::tracking::makeHeadRelativeLayout(placed, pose);
    // The same preset sent through the same conversion from the plain pose. Once the pose is
    // undone, both must agree in position and axis.
    const auto reference = hlv::tracking::makeHeadRelativeLayout(hlv::createSpeakerLayoutPreset(5, basePose()), basePose());

    ASSERT_EQ(relative.speakers.size(), 16u);
    for (size_t i = 0; i < relative.speakers.size(); ++i)
    {
        const auto& s = relative.speakers[i];
        SCOPED_TRACE(s.label);
        // Compared with the angles stored at placement, which shows that the angles recomputed
        // from world positions are again those of the preset.
        EXPECT_NEAR(s.azimuth, placed.speakers[i].azimuth, 1e-4f);
        EXPECT_NEAR(s.elevation, placed.speakers[i].elevation, 1e-4f);
        EXPECT_NEAR(s.distance, placed.speakers[i].distance, 1e-4f);
        expectNear(s.position, reference.speakers[i].position, positionTolerance, "position");
        expectNear(s.axis, reference.speakers[i].axis, 1e-4f, "axis");
    }
}
