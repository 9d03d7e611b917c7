/*
 * Checks how values read from the camera bridge are screened, first through the two plain
 * predicates for face overlays and heartbeat age, then through a running client fed by a test rig.
 * The overlay table serves both levels, so predicate and client are held to the same verdicts. In
 * the client tests the status text doubles as the sign that a published block has been taken in,
 * so a snapshot is read only after its text has arrived.
 */
#include <gtest/gtest.h>

#include "engine/tracking/CameraBridgeClient.h"
#include "engine/tracking/CameraBridgeValues.h"
#include "tests/support/CameraBridgeRig.h"

#include <limits>

namespace cb = hlv::camera_bridge;

namespace
{
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// A face looking at the camera, as fractions of the frame.
constexpr hlv::FaceOverlay centredFace { 0.5f, 0.48f, 0.34f, 0.5f, 0.43f, 0.42f, 0.57f, 0.42f, 0.5f, 0.52f, 0.5f, 0.62f };

// One entry of centredFace is replaced at a time, so a rejection can be blamed on that entry
// alone.
struct OverlayCase
{
    const char* what;
    int index;
    float value;
    bool drawable;
};

// Both ends of the range count as inside, and -0.0 passes because it compares equal to 0. There is
// no tolerance: -1.0e-7 and 1.0001 are out.
const OverlayCase overlayCases[] = {
    { "valid face", 0, 0.5f, true },
    { "edge 0", 3, 0.0f, true },
    { "edge 1", 2, 1.0f, true },
    { "negative zero", 4, -0.0f, true },
    { "NaN centre", 0, nan, false },
    { "NaN mouth", 11, nan, false },
    { "infinite width", 2, inf, false },
    { "minus infinite eye", 5, -inf, false },
    { "huge width", 2, 1.0e10f, false },
    { "negative height", 3, -0.25f, false },
    { "tiny negative", 8, -1.0e-7f, false },
    { "just over 1", 9, 1.0001f, false },
};

hlv::FaceOverlay withValue(const OverlayCase& c)
{
    auto overlay = centredFace;
    overlay[(size_t) c.index] = c.value;
    return overlay;
}
} // namespace

TEST(CameraBridgeValues, FaceOverlayIsDrawableOnlyWhenFiniteAndInsideTheFrame)
{
    for (const auto& c : overlayCases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cb::isDrawableFaceOverlay(withValue(c)), c.drawable);
    }
    // The client falls back to this overlay when it rejects a face, so it must pass the same
    // check.
    EXPECT_TRUE(cb::isDrawableFaceOverlay(hlv::defaultFaceOverlay));
}

TEST(CameraBridgeValues, HeartbeatFreshnessNeverOverflows)
{
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    constexpr int64_t least = std::numeric_limits<int64_t>::min();
    struct Case
    {
        const char* what;
        int64_t heartbeat, now;
        bool fresh;
    };
    // With a time-out of 2000, a beat at 998'000 is exactly 2000 old at 1'000'000 and still fresh.
    // The extreme rows rule out plain arithmetic: now minus the smallest heartbeat, or the largest
    // heartbeat plus the time-out, does not fit int64_t, and signed overflow is undefined.
    const Case cases[] = {
        { "never written", 0, 1'000'000, false },
        { "just now", 1'000'000, 1'000'000, true },
        { "exactly the time-out old", 998'000, 1'000'000, true },
        { "one millisecond too old", 997'999, 1'000'000, false },
        { "ahead of the clock", 1'005'000, 1'000'000, true },
        { "near the largest value", most - 10, 1'000'000, true },
        { "largest value", most, 1'000'000, true },
        { "negative heartbeat", -5, 1'000'000, false },
        { "clock below the time-out", 500, 1'000, true },
        { "clock below the time-out, older beat", -1'500, 1'000, false },
        { "clock near the smallest value", least, least + 10, true },
        { "smallest heartbeat, clock now", least, 1'000'000, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cb::isHeartbeatFresh(c.heartbeat, c.now, 2000), c.fresh);
    }
}

TEST(CameraBridgeClientThreads, FaceOverlayOutsideTheFrameOrNotFiniteIsNeverPassedOn)
{
    hlv::test::CameraBridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    rig.bridgeStartsOnLaunch();
    hlv::MacCameraBridgeClient client(rig.platform());
    client.start(0);
    ASSERT_TRUE(client.isEnabled());

    // Keeps the texts of different rounds apart; with a repeated text the wait could end on an
    // older block.
    int round = 0;
    for (const auto& c : overlayCases)
    {
        SCOPED_TRACE(c.what);
        // A valid face first, so that a rejected one has something to replace.
        const std::string before = "before " + std::to_string(round);
        rig.bridge.publishFaceOverlay(centredFace, true, before);
        ASSERT_TRUE(hlv::test::waitUntil([&] { return client.getStatus() == juce::String(before); }));
        ASSERT_TRUE(client.snapshot().faceValid);

        const std::string taken = "case " + std::to_string(round++);
        rig.bridge.publishFaceOverlay(withValue(c), true, taken);
        ASSERT_TRUE(hlv::test::waitUntil([&] { return client.getStatus() == juce::String(taken); }));
        const auto snapshot = client.snapshot();
        // The text of a rejected face's block has arrived by now: only the face is dropped, not
        // the rest of the block.
        EXPECT_EQ(snapshot.faceValid, c.drawable);
        if (c.drawable)
            EXPECT_EQ(snapshot.faceOverlay, withValue(c));
        else
            EXPECT_EQ(snapshot.faceOverlay, hlv::defaultFaceOverlay);
    }
    EXPECT_TRUE(client.stop());
}

TEST(CameraBridgeClientThreads, HeartbeatNearTheLargestValueCountsAsAlive)
{
    hlv::test::CameraBridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    rig.bridgeStartsOnLaunch();
    hlv::MacCameraBridgeClient client(rig.platform());
    client.start(0);
    ASSERT_TRUE(client.isEnabled());
    rig.bridge.stop();

    // The status text is taken only from a block the client finds alive.
    rig.bridge.writeHeartbeat(std::numeric_limits<int64_t>::max() - 100, "far-future heartbeat");
    ASSERT_TRUE(hlv::test::waitUntil([&] { return client.getStatus() == "far-future heartbeat"; }))
        << client.getStatus();
    EXPECT_TRUE(client.stop());
}
