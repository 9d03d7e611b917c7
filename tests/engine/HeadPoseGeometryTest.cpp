/*
 * Checks how head angles and offsets become a listener pose, and how that pose changes the
 * direction of a loudspeaker. The first two tests go through listenerPoseForHead, and the first
 * also passes the pose to makeHeadRelativeLayout; the last one checks the quaternion from
 * headOrientation by itself. The cases fix the sign conventions: y points ahead, x to the right
 * and z up.
 */
#include <gtest/gtest.h>

#include "engine/tracking/HeadRelativeLayout.h"

#include <cmath>

namespace
{
constexpr float degrees = 3.14159265f / 180.0f;

hlv::SpeakerLayout oneSpeakerAt(hlv::Vec3 position)
{
    hlv::SpeakerLayout layout;
    hlv::VirtualSpeaker speaker;
    speaker.position = position;
    speaker.axis = { 0.0f, -1.0f, 0.0f };
    layout.speakers.push_back(speaker);
    return layout;
}
} // namespace

TEST(HeadPoseGeometry, TurningTheHeadMovesTheSceneTheOtherWay)
{
    // Listener at (0, 0.9, 1.2); loudspeakers 2 m away at ear height.
    const hlv::Vec3 base { 0.0f, 0.9f, 1.2f };
    struct Case
    {
        float yaw, pitch, roll;
        float speakerAzimuth, speakerElevation;
        float expectedAzimuth, expectedElevation;
    };
    const Case cases[] = {
        { 0.0f, 0.0f, 0.0f, -30.0f, 0.0f, -30.0f, 0.0f },
        { -30.0f, 0.0f, 0.0f, -30.0f, 0.0f, 0.0f, 0.0f },   // facing the front-left loudspeaker
        { -30.0f, 0.0f, 0.0f, 30.0f, 0.0f, 60.0f, 0.0f },   // the front-right one moves further right
        { 90.0f, 0.0f, 0.0f, 0.0f, 0.0f, -90.0f, 0.0f },    // head turned right: the front is on the left
        { 0.0f, 20.0f, 0.0f, 0.0f, 0.0f, 0.0f, -20.0f },    // nose up: the front drops
        { 0.0f, 0.0f, 15.0f, 90.0f, 0.0f, 90.0f, 15.0f },   // head tilted right: the right side rises
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch << " roll " << c.roll);
        // Azimuth is measured from +y towards +x. At -30 degrees and no elevation the offset is
        // (-1, 1.732, 0), which puts the loudspeaker at (-1, 2.632, 1.2).
        const float a = c.speakerAzimuth * degrees, e = c.speakerElevation * degrees;
        const hlv::Vec3 position { base.x + 2.0f * std::sin(a) * std::cos(e), base.y + 2.0f * std::cos(a) * std::cos(e),
                                   base.z + 2.0f * std::sin(e) };
        hlv::HeadPoseAngles head;
        head.yaw = c.yaw * degrees;
        head.pitch = c.pitch * degrees;
        head.roll = c.roll * degrees;
        // The room is larger than the base position needs, so no clamping interferes and only the
        // rotation is tested.
        const auto pose = hlv::tracking::listenerPoseForHead(head, base, 5.3f, 7.5f, 3.5f);
        const auto relative = hlv::tracking::makeHeadRelativeLayout(oneSpeakerAt(position), pose);
        const auto& speaker = relative.speakers.front();
        EXPECT_NEAR(speaker.azimuth, c.expectedAzimuth * degrees, 1e-4f);
        EXPECT_NEAR(speaker.elevation, c.expectedElevation * degrees, 1e-4f);
        // Rotating the head must not change how far away the loudspeaker is.
        EXPECT_NEAR(speaker.distance, 2.0f, 1e-4f);
    }
}

TEST(HeadPoseGeometry, HeadOffsetMovesTheListenerWithinTheRoom)
{
    const hlv::Vec3 base { 0.0f, 0.9f, 1.2f };
    struct Case
    {
        hlv::Vec3 offset;
        hlv::Vec3 expected;
    };
    // The room is centred on x and y with its floor at z = 0, so a 5 x 7 x 3 m room allows x
    // within 2.5, y within 3.5 and z from 0 to 3. The limit applies to base plus offset: 0.9 + 10
    // = 10.9 becomes 3.5.
    const Case cases[] = {
        { { 0.1f, -0.2f, 0.05f }, { 0.1f, 0.7f, 1.25f } },
        { { 10.0f, 0.0f, 0.0f }, { 2.5f, 0.9f, 1.2f } },     // 5 m wide room
        { { -10.0f, 10.0f, 0.0f }, { -2.5f, 3.5f, 1.2f } },  // 7 m long
        { { 0.0f, -10.0f, -5.0f }, { 0.0f, -3.5f, 0.0f } },
        { { 0.0f, 0.0f, 5.0f }, { 0.0f, 0.9f, 3.0f } },      // 3 m high
    };
    for (const auto& c : cases)
    {
        hlv::HeadPoseAngles head;
        head.x = c.offset.x;
        head.y = c.offset.y;
        head.z = c.offset.z;
        head.timestampSeconds = 12.5;
        head.confidence = 0.75f;
        head.tracking = true;
        const auto pose = hlv::tracking::listenerPoseForHead(head, base, 5.0f, 7.0f, 3.0f);
        EXPECT_NEAR(pose.position.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(pose.position.y, c.expected.y, 1e-6f);
        EXPECT_NEAR(pose.position.z, c.expected.z, 1e-6f);
        // With all angles zero the orientation must be exactly the identity.
        EXPECT_EQ(pose.w, 1.0f);
        EXPECT_EQ(pose.timestampSeconds, 12.5);
        EXPECT_EQ(pose.confidence, 0.75f);
        EXPECT_TRUE(pose.tracking);
    }
}

TEST(HeadPoseGeometry, OrientationIsTheProductOfYawPitchAndRoll)
{
    // Yaw enters negated because positive yaw turns right, against the positive sense of rotation
    // about an upward z axis. The sines and cosines below take half angles, and swapping two
    // neighbouring factors would flip the sign of the second term in w.
    const auto q = hlv::tracking::headOrientation(0.4f, -0.3f, 0.2f);
    // qz(-0.4) (x) qx(-0.3) (x) qy(0.2) by hand.
    const float cz = std::cos(-0.2f), sz = std::sin(-0.2f), cx = std::cos(-0.15f), sx = std::sin(-0.15f),
                cy = std::cos(0.1f), sy = std::sin(0.1f);
    EXPECT_NEAR(q.w, cz * cx * cy - sz * sx * sy, 1e-6f);
    EXPECT_NEAR(q.x, cz * sx * cy - sz * cx * sy, 1e-6f);
    EXPECT_NEAR(q.y, cz * cx * sy + sz * sx * cy, 1e-6f);
    EXPECT_NEAR(q.z, sz * cx * cy + cz * sx * sy, 1e-6f);
    EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0f, 1e-6f);
}
