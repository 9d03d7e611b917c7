/*
 * Follows the room parameters from the host side to the sound engines, checking single stages
 * before the whole chain. Free functions come first (size and material signatures, listener
 * placement, fitting of loudspeakers), then the processor's scene, setters and summaries, and last
 * the audio callback and state restore. After writing parameters, tests call
 * updateSceneForRoomDimensions or process a block to carry them into the scene or the engines.
 * RoomSideTestAccess reaches the processor's inner state, where comparing an applied signature
 * with the current one tells whether the engines have caught up.
 */
#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"
#include "StateTestSupport.h"
#include "plugin/LateReverbStage.h"
#include "plugin/RoomSignatures.h"
#include "plugin/SpeakerLayoutFitting.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LockCounter.h"

#include <cmath>
#include <limits>

using W = juce::AudioProcessor::WrapperType;
using namespace hlv::test;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// Takes the host's route: the plain value is normalised to 0..1 and set with notification, so it
// passes through the parameter's range and listeners hear of it.
void setParameter(HalvoraAudioProcessor& processor, const char* id, float rawValue)
{
    auto* parameter = processor.parameterState.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(rawValue));
}

float rawValue(HalvoraAudioProcessor& processor, const char* id)
{
    // Reads back the denormalised value, so a choice parameter gives its index: 2.0f for the third
    // entry.
    return processor.parameterState.getRawParameterValue(id)->load();
}

void setRoomSize(HalvoraAudioProcessor& processor, float width, float length, float height)
{
    setParameter(processor, "roomWidthMetres", width);
    setParameter(processor, "roomLengthMetres", length);
    setParameter(processor, "roomHeightMetres", height);
}

// The floor is taken as z = 0, as the room description has it. The tolerance of 0.1 mm absorbs
// float rounding for points that were moved exactly onto a wall.
bool insideRoom(const hlv::Vec3& p, const hlv::RoomDescription& room, float tolerance = 1.0e-4f)
{
    return p.x >= room.minimum.x - tolerance && p.x <= room.maximum.x + tolerance && p.y >= room.minimum.y - tolerance
           && p.y <= room.maximum.y + tolerance && p.z >= -tolerance && p.z <= room.maximum.z + tolerance;
}

// Measures the distance to the six planes alone, so a point outside the room but level with the
// floor also counts. The tests therefore pair it with insideRoom.
bool onBoundary(const hlv::Vec3& p, const hlv::RoomDescription& room, float tolerance = 1.0e-4f)
{
    return std::abs(p.x - room.minimum.x) < tolerance || std::abs(p.x - room.maximum.x) < tolerance
           || std::abs(p.y - room.minimum.y) < tolerance || std::abs(p.y - room.maximum.y) < tolerance
           || std::abs(p.z) < tolerance || std::abs(p.z - room.maximum.z) < tolerance;
}

// Azimuth and elevation of a point seen from the listener.
std::pair<float, float> anglesFrom(const hlv::Vec3& listener, const hlv::Vec3& p)
{
    // Azimuth is 0 along +y and grows towards +x, hence atan2(dx, dy) with x first: an offset of
    // (3, 4, 0) gives atan2(3, 4), about 0.64 rad. Elevation is measured from the horizontal
    // plane.
    const float dx = p.x - listener.x, dy = p.y - listener.y, dz = p.z - listener.z;
    return { std::atan2(dx, dy), std::atan2(dz, std::sqrt(dx * dx + dy * dy)) };
}
} // namespace

// ---------------------------------------------------------------- signatures

TEST(RoomSignatures, RoomSizeInWholeCentimetres)
{
    struct Row
    {
        float width, length, height;
        int64_t widthField, lengthField, heightField;
    };
    // Sizes are rounded to the nearest centimetre, so 5.304 m keeps the signature of 5.30 m while
    // 5.306 m becomes 531. NaN takes the fallback size, and 1 m and 25 m are limited to 2 m and 20
    // m before they are encoded.
    const Row rows[] = {
        { 5.30f, 7.5f, 3.5f, 530, 750, 350 },
        { 5.304f, 7.5f, 3.5f, 530, 750, 350 },
        { 5.306f, 7.5f, 3.5f, 531, 750, 350 },
        { notANumber, notANumber, notANumber, 530, 750, 350 },
        { 1.0f, 1.0f, 1.0f, 200, 200, 200 },
        { 25.0f, 6.0f, 2.5f, 2000, 600, 250 },
    };
    for (const auto& row : rows)
    {
        const auto room = hlv::roomDescriptionFromSize(row.width, row.length, row.height);
        // Three fields of 16 bits each: width lowest, then length, then height. The largest field
        // is 2000, far below 65536, so fields can't run into each other. The height starts at bit
        // 32 and needs 64-bit arithmetic.
        EXPECT_EQ(hlv::host::roomSizeSignature(room),
                  row.widthField + 65536 * row.lengthField + (int64_t { 1 } << 32) * row.heightField)
            << row.width << " x " << row.length << " x " << row.height;
    }
}

TEST(RoomSignatures, MaterialCodesAndTheCustomBit)
{
    using Choices = std::array<float, hlv::roomSurfaceCount>;
    const Choices timber { 0, 0, 0, 0, 0, 0 };
    const Choices timberFloorOnLeft { 1, 0, 0, 0, 0, 0 };
    const Choices concreteOnLeft { 2, 0, 0, 0, 0, 0 };
    const Choices treatedCeiling { 0, 0, 0, 0, 0, 3 };

    // Choice 1 is stored as timber panel: the same signature as choice 0.
    EXPECT_EQ(hlv::host::materialSignature(0.0f, timber), hlv::host::materialSignature(0.0f, timberFloorOnLeft));
    EXPECT_EQ(hlv::host::materialSignature(0.0f, timber), 0);
    // Each surface has three bits, with slot 0 highest at bit 15 and slot 5 lowest at bit 0. The
    // codes enter the signature even while the custom switch is off; the switch itself is bit 18.
    EXPECT_EQ(hlv::host::materialSignature(0.0f, concreteOnLeft), int64_t { 2 } << 15);
    EXPECT_EQ(hlv::host::materialSignature(0.0f, treatedCeiling), 3);
    EXPECT_EQ(hlv::host::materialSignature(1.0f, timber), int64_t { 1 } << 18);
    EXPECT_EQ(hlv::host::materialSignature(0.49f, timber), 0);
    EXPECT_EQ(hlv::host::materialSignature(notANumber, timber), 0); // a missing switch reads as off
    // Fills all the fields at once, so a wrong shift or an overlap shows up: 262144 + 65536 +
    // 12288 + 1024 + 192 + 16 + 3 = 341203.
    const Choices everything { 2, 3, 2, 3, 2, 3 };
    EXPECT_EQ(hlv::host::materialSignature(1.0f, everything),
              (1 << 18) | (2 << 15) | (3 << 12) | (2 << 9) | (3 << 6) | (2 << 3) | 3);
}

// ------------------------------------------------------------------ geometry

TEST(RoomSceneGeometry, ListenerPlacementFollowsTheRoom)
{
    struct Row
    {
        float width, length, height;
        hlv::Vec3 listener;
    };
    // In a room longer than wide the listener sits at 62 % of the length from the back, which is
    // 0.12 times the length from the centre: 0.12 * 7.5 = 0.9 and 0.12 * 7.0 = 0.84. The ear
    // height stays 1.2 m even under a 2 m ceiling.
    const Row rows[] = {
        { 6.0f, 7.5f, 3.5f, { 0.0f, 0.9f, 1.2f } },
        { 5.3f, 7.0f, 3.8f, { 0.0f, 0.84f, 1.2f } }, // the default parameters
        { 6.0f, 6.0f, 3.0f, { 0.0f, 0.0f, 1.2f } },  // square: centred
        { 8.0f, 5.0f, 2.0f, { 0.0f, 0.0f, 1.2f } },  // wider than long: centred
    };
    for (const auto& row : rows)
    {
        const auto p = hlv::host::listenerPositionForRoom(hlv::roomDescriptionFromSize(row.width, row.length, row.height));
        EXPECT_NEAR(p.x, row.listener.x, 1.0e-5f) << row.width << " x " << row.length;
        EXPECT_NEAR(p.y, row.listener.y, 1.0e-5f) << row.width << " x " << row.length;
        EXPECT_NEAR(p.z, row.listener.z, 1.0e-5f) << row.width << " x " << row.length;
    }
}

// Every preset in rooms of several shapes: the expansion keeps the angles,
// puts every loudspeaker inside and at least one on a boundary.
TEST(RoomSceneGeometry, ExpansionTouchesTheNearestWallAndKeepsTheAngles)
{
    // A long room, a square one, one much wider than long and the smallest size the limits allow,
    // so that different surfaces can be the first that a loudspeaker meets.
    const std::array<std::array<float, 3>, 4> rooms { { { 5.3f, 7.5f, 3.5f }, { 6.0f, 6.0f, 2.4f },
                                                        { 12.0f, 4.0f, 3.0f }, { 2.0f, 2.0f, 2.0f } } };
    for (const auto& size : rooms)
        for (int preset = 0; preset < 6; ++preset)
        {
            const auto room = hlv::roomDescriptionFromSize(size[0], size[1], size[2]);
            hlv::ListenerPose pose;
            pose.position = hlv::host::listenerPositionForRoom(room);
            auto layout = hlv::createSpeakerLayoutPreset(preset, pose);
            // A copy, because expandLayoutToRoom changes the layout in place and the old positions
            // are needed for the comparison.
            const auto before = layout;
            hlv::host::expandLayoutToRoom(layout, room, pose.position);

            // Gathered over the whole layout: one loudspeaker on a boundary is enough, since the
            // others may stop short of it.
            bool touches = false;
            for (size_t i = 0; i < layout.speakers.size(); ++i)
            {
                const auto& p = layout.speakers[i].position;
                EXPECT_TRUE(insideRoom(p, room)) << preset << " speaker " << i;
                touches = touches || onBoundary(p, room);
                // Equal angles before and after mean that a loudspeaker has moved along its own
                // ray from the listener. Limiting x, y and z separately would bend that direction.
                const auto [azimuth, elevation] = anglesFrom(pose.position, p);
                const auto [azimuthBefore, elevationBefore] = anglesFrom(pose.position, before.speakers[i].position);
                EXPECT_NEAR(azimuth, azimuthBefore, 1.0e-4f) << preset << " speaker " << i;
                EXPECT_NEAR(elevation, elevationBefore, 1.0e-4f) << preset << " speaker " << i;
                EXPECT_EQ(layout.speakers[i].alignmentDelay, before.speakers[i].alignmentDelay);
                EXPECT_EQ(layout.speakers[i].gain, before.speakers[i].gain); // only positions change
            }
            EXPECT_TRUE(touches) << "preset " << preset << " in " << size[0] << " x " << size[1];
        }
}

TEST(RoomSceneGeometry, PullBackAlongTheRayOntoTheBoundary)
{
    const auto room = hlv::roomDescriptionFromSize(5.3f, 7.5f, 3.5f);
    const hlv::Vec3 listener { 0.0f, 0.9f, 1.2f };
    struct Row
    {
        hlv::Vec3 candidate, expected;
    };
    // The point moves back along the line from the listener until it meets the first plane. In the
    // last row the offset is (5.3, 5.4): x leaves at 2.65 / 5.3 = 0.5 of the way, y at 2.85 / 5.4
    // = 0.53. The smaller share applies to both axes, so y becomes 0.9 + 0.5 * 5.4 = 3.6.
    const Row rows[] = {
        { { 10.0f, 0.9f, 1.2f }, { 2.65f, 0.9f, 1.2f } },
        { { 2.65f, 0.9f, 1.2f }, { 2.65f, 0.9f, 1.2f } }, // on a wall: stays
        { { 1.0f, 2.0f, 1.2f }, { 1.0f, 2.0f, 1.2f } },   // inside: stays
        { { 0.0f, 0.9f, -3.6f }, { 0.0f, 0.9f, 0.0f } },
        { { 5.3f, 6.3f, 1.2f }, { 2.65f, 3.6f, 1.2f } }, // both x and y out: the nearer crossing wins
    };
    for (const auto& row : rows)
    {
        const auto p = hlv::host::pullBackIntoRoom(room, listener, row.candidate);
        EXPECT_NEAR(p.x, row.expected.x, 1.0e-4f);
        EXPECT_NEAR(p.y, row.expected.y, 1.0e-4f);
        EXPECT_NEAR(p.z, row.expected.z, 1.0e-4f);
    }
}

TEST(RoomSceneGeometry, GeometryRefreshFromTheListener)
{
    hlv::VirtualSpeaker speaker;
    // The offset from the listener is (3, 4, 0), a 3-4-5 triangle, so distance and calibration
    // distance are 5 m. The axis is the unit vector from the loudspeaker back to the listener:
    // (-3/5, -4/5, 0).
    speaker.position = { 3.0f, 4.9f, 1.2f };
    hlv::host::refreshSpeakerGeometry(speaker, { 0.0f, 0.9f, 1.2f });
    EXPECT_FLOAT_EQ(speaker.distance, 5.0f);
    EXPECT_FLOAT_EQ(speaker.azimuth, std::atan2(3.0f, 4.0f));
    EXPECT_FLOAT_EQ(speaker.elevation, 0.0f);
    EXPECT_FLOAT_EQ(speaker.gain, 2.5f);
    EXPECT_FLOAT_EQ(speaker.calibrationDistance, 5.0f);
    EXPECT_NEAR(speaker.axis.x, -0.6f, 1.0e-6f);
    EXPECT_NEAR(speaker.axis.y, -0.8f, 1.0e-6f);

    speaker.position = { 0.0f, 0.9f, 1.2f }; // at the listener
    hlv::host::refreshSpeakerGeometry(speaker, { 0.0f, 0.9f, 1.2f });
    // With a zero offset each quantity has its own lower limit: 0.05 m for the distance, 0.25 for
    // the gain and 0.1 m for the calibration distance. No direction exists here, so the axis stays
    // a zero vector instead of turning into NaN from a division by zero.
    EXPECT_FLOAT_EQ(speaker.distance, 0.05f);
    EXPECT_FLOAT_EQ(speaker.gain, 0.25f);
    EXPECT_FLOAT_EQ(speaker.calibrationDistance, 0.1f);
    EXPECT_EQ(speaker.axis.x, 0.0f);
    EXPECT_EQ(speaker.axis.y, 0.0f);
    EXPECT_EQ(speaker.axis.z, 0.0f);
}

// ------------------------------------------------------- the processor scene

TEST(RoomScene, RoomSizeChangeMovesTheListenerAndRebuildsThePreset)
{
    HalvoraAudioProcessor processor;
    // The layout is chosen before the size changes and still follows its preset, so the update can
    // build it anew around the new listener position.
    processor.selectSpeakerLayout(1);
    setRoomSize(processor, 6.0f, 7.5f, 3.5f);
    processor.updateSceneForRoomDimensions();

    const auto listener = processor.getListenerPose().position;
    EXPECT_NEAR(listener.x, 0.0f, 1.0e-5f);
    EXPECT_NEAR(listener.y, 0.9f, 1.0e-5f);
    EXPECT_NEAR(listener.z, 1.2f, 1.0e-5f);

    const auto room = processor.getRoomDescription();
    const auto& layout = processor.getSpeakerLayout();
    ASSERT_EQ(layout.name, "5.1");
    bool touches = false;
    for (const auto& speaker : layout.speakers)
    {
        EXPECT_TRUE(insideRoom(speaker.position, room));
        touches = touches || onBoundary(speaker.position, room);
        // The rebuilt layout carries no alignment delay, and its stored distances must match the
        // new positions. They are recomputed here from the listener, so values left over from the
        // old room would fail.
        EXPECT_EQ(speaker.alignmentDelay, 0.0f);
        const float d = std::hypot(speaker.position.x - listener.x, speaker.position.y - listener.y,
                                   speaker.position.z - listener.z);
        EXPECT_NEAR(speaker.distance, d, 1.0e-4f);
        EXPECT_NEAR(speaker.calibrationDistance, d, 1.0e-4f);
    }
    EXPECT_TRUE(touches);
    // The HRTF side and the modal bank follow the new scene.
    RoomSideTestAccess access(processor);
    EXPECT_EQ(access.hrtfLayout().speakers.size(), layout.speakers.size());
    EXPECT_NEAR(processor.getModalResonatorBank().getListenerPosition().y, 0.9f, 1.0e-5f);

    // Unchanged parameters: nothing happens the second time.
    const auto requests = access.roomModelGeneration().load();
    processor.updateSceneForRoomDimensions();
    EXPECT_EQ(access.roomModelGeneration().load(), requests);

    // A square room centres the listener.
    setRoomSize(processor, 6.0f, 6.0f, 3.5f);
    processor.updateSceneForRoomDimensions();
    EXPECT_NEAR(processor.getListenerPose().position.y, 0.0f, 1.0e-5f);
}

TEST(RoomScene, ShrinkingRoomPullsAMovedLayoutBack)
{
    HalvoraAudioProcessor processor;
    setRoomSize(processor, 8.0f, 10.0f, 3.5f);
    processor.updateSceneForRoomDimensions();
    processor.selectSpeakerLayout(0);
    // Copied by value, because the update below moves the listener and the old position is needed
    // as the origin of the old rays.
    const auto oldListener = processor.getListenerPose().position; // (0, 1.2, 1.2)
    // Moved after selectSpeakerLayout, since choosing a layout puts the preset positions back.
    // Moving a loudspeaker by hand also ends the link to the preset, so the next room change has
    // to fit these positions instead of building new ones.
    processor.setSpeakerPosition(0, { -3.5f, 4.5f, 1.2f });        // far out in the big room
    processor.setSpeakerPosition(1, { 0.5f, 1.7f, 1.2f });         // close to the listener
    RoomSideTestAccess access(processor);
    EXPECT_FALSE(access.speakerLayoutFollowsPreset());

    // The listener moves to y = 0.72 and the layout goes with it. Loudspeaker 0 has the offset
    // (-3.5, 3.3, 0). It would cross the left wall at 2.5 / 3.5 = 0.71 of the way and the front
    // wall at 2.28 / 3.3 = 0.69, so it stops at the front wall, near (-2.42, 3.0, 1.2).
    // Loudspeaker 1 lands at (0.5, 1.22, 1.2), still inside, and isn't pulled.
    setRoomSize(processor, 5.0f, 6.0f, 3.0f);
    processor.updateSceneForRoomDimensions();
    const auto listener = processor.getListenerPose().position; // (0, 0.72, 1.2)
    EXPECT_NEAR(listener.y, -3.0f + 0.62f * 6.0f, 1.0e-5f);
    const auto room = processor.getRoomDescription();
    const auto& speakers = processor.getSpeakerLayout().speakers;
    ASSERT_EQ(speakers.size(), 2u);

    // The far one: on the boundary, on its old ray from the listener.
    EXPECT_TRUE(insideRoom(speakers[0].position, room));
    EXPECT_TRUE(onBoundary(speakers[0].position, room));
    const auto [azimuth, elevation] = anglesFrom(listener, speakers[0].position);
    const auto [azimuthBefore, elevationBefore] = anglesFrom(oldListener, { -3.5f, 4.5f, 1.2f });
    EXPECT_NEAR(azimuth, azimuthBefore, 1.0e-4f);
    EXPECT_NEAR(elevation, elevationBefore, 1.0e-4f);

    // The near one keeps its offset from the listener.
    EXPECT_NEAR(speakers[1].position.x - listener.x, 0.5f - oldListener.x, 1.0e-4f);
    EXPECT_NEAR(speakers[1].position.y - listener.y, 1.7f - oldListener.y, 1.0e-4f);
    EXPECT_NEAR(speakers[1].position.z - listener.z, 0.0f, 1.0e-4f);
    EXPECT_EQ(processor.getSpeakerLayout().name, "2.0");
}

// ------------------------------------------------------------------- setters

TEST(RoomSetters, RoomPresetClampsAndSwitchesCustomMaterialsOff)
{
    HalvoraAudioProcessor processor;
    RoomSideTestAccess access(processor);
    // Switched on once before the loop: the first row shows that choosing a preset clears it, the
    // later rows that it stays off.
    setParameter(processor, "customRoomMaterialsEnabled", 1.0f);
    struct Row
    {
        int index, stored;
    };
    // Indexes outside the four presets go to the nearest end: 7 is stored as 3 and -2 as 0.
    for (const auto& row : { Row { 7, 3 }, Row { -2, 0 }, Row { 2, 2 } })
    {
        // Arbitrary values other than -1, so the checks below can see the reset. A real signature
        // is never negative, so -1 can't match one and marks the applied state as outdated.
        access.appliedRoomPresetIndex().store(5);
        access.appliedMaterialSignature().store(5);
        processor.selectRoomPreset(row.index);
        EXPECT_EQ(rawValue(processor, "roomPreset"), (float) row.stored) << row.index;
        EXPECT_EQ(rawValue(processor, "customRoomMaterialsEnabled"), 0.0f);
        EXPECT_EQ(access.appliedRoomPresetIndex().load(), -1);
        EXPECT_EQ(access.appliedMaterialSignature().load(), -1);
    }
    // The last row left preset 2 in force, and the text before the first separator is its name.
    EXPECT_EQ(processor.getRoomMaterialSummary().upToFirstOccurrenceOf(" |", false, false), "Concrete Room");
}

TEST(RoomSetters, SurfaceMaterialStoresOnlyTheCustomCodes)
{
    HalvoraAudioProcessor processor;
    RoomSideTestAccess access(processor);
    struct Row
    {
        int surface, material;
        const char* id;
        float stored;
    };
    // Codes 2 and 3 are stored as they are; 1, 9 and -4 all become 0. A code that is too large is
    // therefore not limited to 3, as a preset index would be. The rows also tie the surface
    // numbers to their parameters, for example 4 to the floor and 5 to the ceiling.
    const Row rows[] = { { 4, 1, "floorMaterial", 0.0f },
                         { 0, 2, "leftWallMaterial", 2.0f },
                         { 5, 3, "ceilingMaterial", 3.0f },
                         { 3, 9, "backWallMaterial", 0.0f },
                         { 1, -4, "rightWallMaterial", 0.0f } };
    for (const auto& row : rows)
    {
        // 3 - stored always differs from the stored code: 0 gives 3, 2 gives 1 and 3 gives 0.
        // Without it, a setter that wrote nothing could pass.
        setParameter(processor, row.id, 3.0f - row.stored); // something else first
        setParameter(processor, "customRoomMaterialsEnabled", 0.0f);
        access.appliedMaterialSignature().store(5);
        processor.setRoomSurfaceMaterial(row.surface, row.material);
        EXPECT_EQ(rawValue(processor, row.id), row.stored) << row.surface << " <- " << row.material;
        EXPECT_EQ(rawValue(processor, "customRoomMaterialsEnabled"), 1.0f);
        EXPECT_EQ(access.appliedMaterialSignature().load(), -1);
    }

    // A surface outside 0..5 changes nothing, not even the signature.
    const auto signature = access.materialSignature();
    // With the applied signature equal to the current one, both a changed parameter and a reset to
    // -1 would be noticed.
    access.appliedMaterialSignature().store(signature);
    for (int surface : { 6, -1 })
        processor.setRoomSurfaceMaterial(surface, 2);
    EXPECT_EQ(access.materialSignature(), signature);
    EXPECT_EQ(access.appliedMaterialSignature().load(), signature);
}

TEST(RoomSetters, SpeakerLayoutChoiceFollowsItsPresetInTheRoom)
{
    HalvoraAudioProcessor processor;
    RoomSideTestAccess access(processor);
    // Breaks the link to the preset first, so that the check for it below shows
    // selectSpeakerLayout restoring it. The calibration flag is cleared for the same reason: only
    // the call under test can raise it again.
    processor.setSpeakerPosition(0, { 1.0f, 2.0f, 1.0f });
    access.calibrationRequested().store(false);

    processor.selectSpeakerLayout(9); // clamped to 9.1.6
    const auto& layout = processor.getSpeakerLayout();
    ASSERT_EQ(layout.name, "9.1.6");
    EXPECT_TRUE(access.speakerLayoutFollowsPreset());
    EXPECT_TRUE(access.calibrationRequested().load());
    const auto room = processor.getRoomDescription();
    bool touches = false;
    for (const auto& speaker : layout.speakers)
    {
        EXPECT_TRUE(insideRoom(speaker.position, room));
        touches = touches || onBoundary(speaker.position, room);
    }
    EXPECT_TRUE(touches);
    // 9 + 1 + 6 = 16 loudspeakers; the routing has to take the new count together with the layout.
    EXPECT_EQ(processor.getRoutingMatrix().speakerCount.load(), 16);
    EXPECT_EQ(access.hrtfLayout().name, "9.1.6");
    // The host parameter is not written.
    EXPECT_EQ(rawValue(processor, "speakerLayout"), 0.0f);
}

TEST(RoomSetters, SpeakerPositionIsKeptInsideTheRoom)
{
    HalvoraAudioProcessor processor;
    RoomSideTestAccess access(processor);
    setRoomSize(processor, 5.3f, 7.5f, 3.5f);
    processor.updateSceneForRoomDimensions();
    processor.selectSpeakerLayout(0);
    const auto before = processor.getSpeakerLayout();
    access.calibrationRequested().store(false);

    // An index equal to the count changes nothing.
    processor.setSpeakerPosition(2, { 1.0f, 1.0f, 1.0f });
    EXPECT_TRUE(access.speakerLayoutFollowsPreset());
    EXPECT_FALSE(access.calibrationRequested().load());

    // Each axis is limited by itself here, which puts the loudspeaker into a corner. That differs
    // from pullBackIntoRoom, which keeps the direction from the listener.
    processor.setSpeakerPosition(1, { 10.0f, -9.0f, 7.0f });
    const auto& speaker = processor.getSpeakerLayout().speakers[1];
    EXPECT_FLOAT_EQ(speaker.position.x, 2.65f);
    EXPECT_FLOAT_EQ(speaker.position.y, -3.75f);
    EXPECT_FLOAT_EQ(speaker.position.z, 3.5f);
    const hlv::Vec3 listener = processor.getListenerPose().position;
    EXPECT_NEAR(speaker.distance,
                std::hypot(2.65f - listener.x, -3.75f - listener.y, 3.5f - listener.z), 1.0e-4f);
    // With the listener at (0, 0.9, 1.2) this is atan2(2.65, -4.65), about 2.62 rad: behind and to
    // the right. It is taken from the limited position, not from the requested one.
    EXPECT_FLOAT_EQ(speaker.azimuth, std::atan2(2.65f - listener.x, -3.75f - listener.y));
    // Level and calibration distance stay; the layout no longer follows its preset.
    EXPECT_EQ(speaker.gain, before.speakers[1].gain);
    EXPECT_EQ(speaker.calibrationDistance, before.speakers[1].calibrationDistance);
    EXPECT_FALSE(access.speakerLayoutFollowsPreset());
    // The correction in force was fitted for the old position.
    EXPECT_TRUE(access.calibrationRequested().load());
    EXPECT_FLOAT_EQ(access.hrtfLayout().speakers[1].position.x, 2.65f);
}

// ----------------------------------------------------------------- summaries

TEST(RoomSummaries, TextsAreExact)
{
    HalvoraAudioProcessor processor;
    RoomSideTestAccess access(processor);
    // The decay times in the text depend on the room's dimensions, so the exact figures hold for
    // this size.
    setRoomSize(processor, 5.3f, 7.5f, 3.5f);
    processor.selectRoomPreset(1);
    EXPECT_EQ(processor.getRoomMaterialSummary(), "Cabin Studio | RT60 125 Hz 0.50 s | 1 kHz 0.30 s");

    processor.setRoomSurfaceMaterial(2, 2);
    // Compares the beginning alone, which is enough to show that one custom surface replaces the
    // preset's name.
    EXPECT_TRUE(processor.getRoomMaterialSummary().startsWith("Custom Materials | RT60 125 Hz "))
        << processor.getRoomMaterialSummary();

    // The counters are set by hand, so the text can be checked without running audio. A negative
    // count is printed as it stands.
    access.earlyReflections().activePathCount.store(24);
    access.earlyReflections().candidateCount.store(312);
    EXPECT_EQ(processor.getEarlyReflectionsSummary(),
              "Early reflections: 24 active paths / 312 candidates / geometry 20 Hz");
    access.earlyReflections().activePathCount.store(-1);
    EXPECT_EQ(processor.getEarlyReflectionsSummary(),
              "Early reflections: -1 active paths / 312 candidates / geometry 20 Hz");

    auto& late = access.lateReverb();
    // The network index selects the name and the directional amount selects the ending: 0.4
    // reports the directional field, 0 reports it as bypassed.
    late.activeNetwork.store(0);
    late.directionalAmount.store(0.4f);
    EXPECT_EQ(processor.getLateReverbSummary(),
              "Late reverb: Nice Studio / 4 bands / 32 delay lines / directional field 8 world directions");
    late.activeNetwork.store(4);
    late.directionalAmount.store(0.0f);
    EXPECT_EQ(processor.getLateReverbSummary(),
              "Late reverb: Custom Materials / 4 bands / 32 delay lines / directional field CPU bypassed");
    // An index beyond the custom network 4 gives a preset's name, not the custom one, so it isn't
    // simply limited to 4.
    late.activeNetwork.store(9);
    EXPECT_EQ(processor.getLateReverbSummary(),
              "Late reverb: Heavy Polyester Treatment / 4 bands / 32 delay lines / directional field CPU bypassed");
}

// ---------------------------------------------------------- synchronisations

// Room size and materials reach the early reflections, the late-reverb
// networks and the modal damping through the audio callback.
TEST(RoomSynchronisation, SizeAndMaterialsReachTheEngines)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    // This block lets the initial state settle, so later changes in the counters come from the
    // steps below.
    processSilence(*processor);
    RoomSideTestAccess access(*processor);
    const auto& early = access.earlyReflections();
    auto& late = access.lateReverb();

    setRoomSize(*processor, 8.0f, 11.0f, 4.0f);
    // Read after the three parameter writes and before the block, so the + 1 below means that one
    // block turns all three into a single new room.
    const auto roomGeneration = early.roomGeneration.load();
    processSilence(*processor);
    EXPECT_FLOAT_EQ(early.roomWidth.load(), 8.0f);
    EXPECT_FLOAT_EQ(early.roomLength.load(), 11.0f);
    EXPECT_FLOAT_EQ(early.roomHeight.load(), 4.0f);
    EXPECT_EQ(early.roomGeneration.load(), roomGeneration + 1);
    EXPECT_FLOAT_EQ(late.room.maximum.y - late.room.minimum.y, 11.0f);
    // The maximum is half the width, because the room is centred on x: 8 / 2 = 4.
    EXPECT_FLOAT_EQ(access.roomController().roomDescription.maximum.x, 4.0f);
    EXPECT_EQ(access.appliedRoomSizeSignature().load(), access.roomSizeSignature());

    // A smaller room decays faster in every preset network.
    std::array<float, 4> bigRoomDecay {};
    for (size_t i = 0; i < bigRoomDecay.size(); ++i)
        bigRoomDecay[i] = late.networks[i].rt60Seconds[1].load();
    // By Sabine's formula, decay time follows volume over surface when absorption is equal. The
    // big room has 352 / 328 = 1.07, this one 30 / 59 = 0.51, or about 0.47 of it, which leaves a
    // wide margin below the limit of 0.8.
    setRoomSize(*processor, 3.0f, 4.0f, 2.5f);
    processSilence(*processor);
    for (size_t i = 0; i < bigRoomDecay.size(); ++i)
        EXPECT_LT(late.networks[i].rt60Seconds[1].load(), 0.8f * bigRoomDecay[i]) << "network " << i;

    // Custom materials: the reflections take the codes, network 4 is heard.
    processor->setRoomSurfaceMaterial(0, 2);
    processor->setRoomSurfaceMaterial(5, 3);
    processSilence(*processor);
    EXPECT_TRUE(early.customMaterials.load());
    EXPECT_EQ(early.surfaceMaterials[0].load(), 2);
    EXPECT_EQ(early.surfaceMaterials[5].load(), 3);
    // A surface that was not set keeps code 0, so the two changes didn't spill into other slots.
    EXPECT_EQ(early.surfaceMaterials[2].load(), 0);
    EXPECT_EQ(late.requestedNetwork.load(), hlv::LateReverbRenderer::customNetwork);
    EXPECT_TRUE(late.networks[4].configured.load());
    // Worked out again from the room the reverb now holds and the effective preset, so it has to
    // come after the block that delivers both.
    const float exponent = hlv::modalDampingExponentFor(late.room, processor->getEffectiveRoomPreset());
    EXPECT_FLOAT_EQ(access.roomController().modalDampingExponent.load(), exponent);
    EXPECT_EQ(access.appliedMaterialSignature().load(), access.materialSignature());

    // Back to a preset.
    processor->selectRoomPreset(3);
    processSilence(*processor);
    EXPECT_FALSE(early.customMaterials.load());
    EXPECT_EQ(early.presetIndex.load(), 3);
    EXPECT_EQ(late.requestedNetwork.load(), 3);
}

// On the audio thread the synchronisations allocate nothing and lock nothing
// but the two wake-ups the room side sends: the room-model thread's event and
// the head-pose thread's (each an event signal, one mutex for a flag store).
TEST(RoomSynchronisation, AudioThreadCallsAllocateNothingAndTakeNoLock)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    processSilence(*processor);
    processor->setRoomSurfaceMaterial(3, 3); // the custom network is configured too
    setRoomSize(*processor, 7.0f, 9.0f, 3.0f);

    // How many locks one event signal takes depends on the platform, so it is measured here with a
    // call that sends a single wake-up. If it were zero, the products below would all be zero and
    // tell nothing apart, hence the ASSERT.
    int oneWake = 0;
    {
        LockCounter locks;
        processor->forceHeadPoseUpdate();
        oneWake = locks.count();
    }
    ASSERT_GE(oneWake, 1);

    struct Row
    {
        const char* what;
        std::function<void()> call;
        int wakes;
    };
    // Passing true adds one wake-up in both functions; the geometry call sends another one
    // whatever the flag says. The std::function objects are built here, before any counter runs,
    // so their own allocations don't count.
    const Row rows[] = {
        { "material, notifying", [&] { processor->synchroniseRoomMaterialState(true); }, 1 },
        { "material, quiet", [&] { processor->synchroniseRoomMaterialState(false); }, 0 },
        { "geometry, notifying", [&] { processor->synchroniseRoomGeometryState(true); }, 2 },
        { "geometry, quiet", [&] { processor->synchroniseRoomGeometryState(false); }, 1 },
    };
    for (const auto& row : rows)
    {
        int allocations = 0, locks = 0;
        {
            AllocationCounter allocationCounter;
            LockCounter lockCounter;
            row.call();
            // Copied out while the counters are alive and checked after they are gone, because a
            // failing EXPECT may allocate memory for its message.
            allocations = allocationCounter.count();
            locks = lockCounter.count();
        }
        EXPECT_EQ(allocations, 0) << row.what;
        EXPECT_EQ(locks, row.wakes * oneWake) << row.what;
    }

    // A whole block that runs both synchronisations.
    setRoomSize(*processor, 4.0f, 5.0f, 2.5f);
    processor->setRoomSurfaceMaterial(1, 2);
    juce::AudioBuffer<float> buffer(2, 256);
    buffer.clear();
    juce::MidiBuffer midi;
    // Starts after the buffers exist, since creating them allocates. Allocations alone are counted
    // for the whole block.
    AllocationCounter allocations;
    processor->processBlock(buffer, midi);
    EXPECT_EQ(allocations.count(), 0);
}

// A restore rebuilds the scene from the restored parameters and fits it to
// the restored room; unprepared, the engines take the room at once.
TEST(RoomSynchronisation, RestoreRebuildsTheSceneForTheRestoredRoom)
{
    HalvoraAudioProcessor source;
    setRoomSize(source, 6.0f, 7.5f, 3.5f);
    setParameter(source, "speakerLayout", 2.0f);
    setParameter(source, "roomPreset", 2.0f);
    auto tree = blobTree(saveState(source));
    // Without the saved positions, the restore has to build the layout from the speakerLayout
    // parameter: choice 2 gives 7.1. If the positions stayed in the tree, they could hide a
    // rebuild that never happened.
    tree.removeChild(tree.getChildWithName("SPEAKER_POSITIONS"), nullptr);

    HalvoraAudioProcessor processor;
    RoomSideTestAccess access(processor);
    restoreState(processor, blobFromTree(tree));
    const auto listener = processor.getListenerPose().position;
    EXPECT_NEAR(listener.y, 0.9f, 1.0e-5f);
    const auto& layout = processor.getSpeakerLayout();
    ASSERT_EQ(layout.name, "7.1");
    EXPECT_TRUE(access.speakerLayoutFollowsPreset());
    const auto room = processor.getRoomDescription();
    bool touches = false;
    for (const auto& speaker : layout.speakers)
    {
        EXPECT_TRUE(insideRoom(speaker.position, room));
        touches = touches || onBoundary(speaker.position, room);
    }
    EXPECT_TRUE(touches);
    // No prepareToPlay and no block has run on this processor, so these values can only come from
    // the restore itself.
    EXPECT_FLOAT_EQ(access.earlyReflections().roomWidth.load(), 6.0f);
    EXPECT_EQ(access.earlyReflections().presetIndex.load(), 2);
    EXPECT_EQ(access.lateReverb().requestedNetwork.load(), 2);
    EXPECT_FLOAT_EQ(access.lateReverb().room.maximum.x, 3.0f);
    // 7 + 1 = 8 loudspeakers, so routing and HRTF layout have followed the restored choice as
    // well.
    EXPECT_EQ(processor.getRoutingMatrix().speakerCount.load(), 8);
    EXPECT_EQ(access.hrtfLayout().name, "7.1");
}
