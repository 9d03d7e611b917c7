/*
 * Plays silence through the processor and changes parameters from a hook inside the block, to
 * prove that a block works from the values it read at its start. Both tests first let the
 * processor settle, then install the hook and run two more blocks: the first must still show the
 * values read before the hook ran, the second the later ones. What the stages received is read
 * through RoomSideTestAccess and compared with expected figures.
 */
#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"

using W = juce::AudioProcessor::WrapperType;

namespace
{
// Takes the value in the parameter's own units, such as metres or hertz, and converts it because
// the host-facing setter expects 0 to 1. The id must name an existing parameter, since the pointer
// is used without a check.
void setParameter(HalvoraAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameterState.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

struct RoomSettings
{
    // Percentages, except modesMaximumHz, which reaches the stages unscaled.
    float ambience, distance, roomModes, modesMaximumHz, early;
};

// Makes five separate writes, so a stage that read its parameter after the block's own read could
// end up with a mixture of old and new.
void apply(HalvoraAudioProcessor& processor, const RoomSettings& settings)
{
    setParameter(processor, "ambientAmount", settings.ambience);
    setParameter(processor, "distanceDrrAmount", settings.distance);
    setParameter(processor, "roomModesAmount", settings.roomModes);
    setParameter(processor, "roomModesMaximumFrequency", settings.modesMaximumHz);
    setParameter(processor, "earlyReflectionsAmount", settings.early);
}

// What every stage of the room side was given in the last block agrees with
// one set of parameter values.
void expectStagesFollow(RoomSideTestAccess& room, const RoomSettings& settings)
{
    const float ambient = settings.ambience * 0.01f;
    const float distance = settings.distance * 0.01f;
    // Room modes scale with ambience and are capped at 3. Settings of 50 and 100 give 50 * 0.03 *
    // 1.0 = 1.5; settings of 10 and 20 give 10 * 0.03 * 0.2 = 0.06.
    const float modalAmount = std::min(settings.roomModes * 0.03f * ambient, 3.0f);
    EXPECT_FLOAT_EQ(room.roomController().ambience, ambient);
    EXPECT_NEAR(room.earlyReflections().highBandLevel, settings.early * 0.03f * ambient * 0.15f, 1e-6f);
    EXPECT_NEAR(room.modalBank().peakAmountTarget, modalAmount, 1e-6f);
    EXPECT_FLOAT_EQ(room.modalBank().peakMaximumFrequencyTarget, settings.modesMaximumHz);
    // Each network is checked, whichever one is sounding, so one left with old values cannot go
    // unnoticed.
    for (const auto& network : room.lateReverb().networks)
    {
        EXPECT_NEAR(network.modalAmount.load(), modalAmount, 1e-6f);
        EXPECT_FLOAT_EQ(network.modalMaximumFrequencyHz.load(), settings.modesMaximumHz);
    }
    EXPECT_FLOAT_EQ(room.distanceStage().getAmount(), distance);
    EXPECT_FLOAT_EQ(room.directRenderer().nearFieldAmount, distance);
    // The distance stage counts as active above a tiny threshold rather than above exact zero: an
    // amount of 0 leaves it off, 80 percent turns it on.
    EXPECT_EQ(room.distanceStageActive(), distance > 1e-5f);
    EXPECT_EQ(room.earlyReflections().speakerGainsChanged.load(), distance > 1e-5f);
}
} // namespace

// A host change that lands while a block is under way (here: right after the
// block read its parameters) reaches every stage in the next block, never
// part of them in this one.
TEST(BlockParameters, HostChangeDuringABlockReachesEveryStageInTheNextBlock)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    RoomSideTestAccess room(*processor);
    processor->prepareToPlay(48000.0, 256);

    // Every field differs between the two sets, so a stage that picks up a value too early fails
    // its check. The high band level, for example, goes from 30 * 0.03 * 1.0 * 0.15 = 0.135 to 60
    // * 0.03 * 0.2 * 0.15 = 0.054.
    const RoomSettings before { 100.0f, 0.0f, 50.0f, 200.0f, 30.0f };
    const RoomSettings after { 20.0f, 80.0f, 10.0f, 400.0f, 60.0f };
    apply(*processor, before);
    for (int block = 0; block < 3; ++block)
        hlv::test::processSilence(*processor);
    {
        SCOPED_TRACE("settled");
        expectStagesFollow(room, before);
    }

    // The counter lets the change happen once; the hook stays installed for the following block
    // but then does nothing.
    int blocks = 0;
    room.afterBlockParametersRead() = [&] {
        if (blocks++ == 0)
            apply(*processor, after);
    };
    hlv::test::processSilence(*processor);
    {
        SCOPED_TRACE("block with the change");
        expectStagesFollow(room, before);
    }
    hlv::test::processSilence(*processor);
    {
        SCOPED_TRACE("next block");
        expectStagesFollow(room, after);
    }
    // The hook holds references to locals of this test, so it is removed before they go out of
    // scope.
    room.afterBlockParametersRead() = nullptr;
}

// The same for the room's materials and size: a block that finds them changed
// pushes its own values into the engines, even when the host moves them again
// (or switches custom materials on) right after the block read them.
TEST(BlockParameters, RoomMaterialsAndSizeFollowTheBlocksValues)
{
    struct Row
    {
        const char* name;
        // The first function runs before the block, so that the block finds something changed and
        // has a reason to push values; the second runs from the hook, after the block has read its
        // parameters.
        std::function<void(HalvoraAudioProcessor&)> beforeTheBlock, duringTheBlock;
        std::function<void(RoomSideTestAccess&)> expectBlockValues, expectLaterValues;
    };
    const Row rows[] = {
        { "custom materials switched on",
          [](auto& p) { setParameter(p, "leftWallMaterial", 2.0f); },
          [](auto& p) { setParameter(p, "customRoomMaterialsEnabled", 1.0f); },
          [](auto& room) {
              // The switch was flipped after the read, so the block still requests network 1,
              // which goes with the room preset of 1 chosen below.
              EXPECT_FALSE(room.earlyReflections().customMaterials.load());
              EXPECT_EQ(room.lateReverb().requestedNetwork.load(), 1);
          },
          [](auto& room) {
              EXPECT_TRUE(room.earlyReflections().customMaterials.load());
              // The wall material was written a block earlier, while custom materials were off,
              // and must still arrive once they are on.
              EXPECT_EQ(room.earlyReflections().surfaceMaterials[0].load(), 2);
              EXPECT_EQ(room.lateReverb().requestedNetwork.load(), hlv::LateReverbRenderer::customNetwork);
          } },
        { "room size",
          [](auto& p) { setParameter(p, "roomWidthMetres", 8.0f); },
          [](auto& p) { setParameter(p, "roomWidthMetres", 12.0f); },
          [](auto& room) {
              EXPECT_FLOAT_EQ(room.earlyReflections().roomWidth.load(), 8.0f);
              // The late reverb keeps the room as two corners, so its width is the distance
              // between them along x.
              EXPECT_FLOAT_EQ(room.lateReverb().room.maximum.x - room.lateReverb().room.minimum.x, 8.0f);
          },
          [](auto& room) {
              EXPECT_FLOAT_EQ(room.earlyReflections().roomWidth.load(), 12.0f);
              EXPECT_FLOAT_EQ(room.lateReverb().room.maximum.x - room.lateReverb().room.minimum.x, 12.0f);
          } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A fresh processor for each row keeps one row's materials or size from leaking into the
        // next.
        auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
        RoomSideTestAccess room(*processor);
        processor->prepareToPlay(48000.0, 256);
        setParameter(*processor, "roomPreset", 1.0f);
        for (int block = 0; block < 3; ++block)
            hlv::test::processSilence(*processor);

        row.beforeTheBlock(*processor);
        int blocks = 0;
        room.afterBlockParametersRead() = [&] {
            if (blocks++ == 0)
                row.duringTheBlock(*processor);
        };
        hlv::test::processSilence(*processor);
        {
            SCOPED_TRACE("block with the change");
            row.expectBlockValues(room);
        }
        hlv::test::processSilence(*processor);
        {
            SCOPED_TRACE("next block");
            row.expectLaterValues(room);
        }
        room.afterBlockParametersRead() = nullptr;
    }
}
