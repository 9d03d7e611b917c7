#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"

using W = juce::AudioProcessor::WrapperType;

namespace
{
void setParameter(HalvoraAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameterState.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

struct RoomSettings
{
    float ambience, distance, roomModes, modesMaximumHz, early;
};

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
    const float modalAmount = std::min(settings.roomModes * 0.03f * ambient, 3.0f);
    EXPECT_FLOAT_EQ(room.roomController().ambience, ambient);
    EXPECT_NEAR(room.earlyReflections().highBandLevel, settings.early * 0.03f * ambient * 0.15f, 1e-6f);
    EXPECT_NEAR(room.modalBank().peakAmountTarget, modalAmount, 1e-6f);
    EXPECT_FLOAT_EQ(room.modalBank().peakMaximumFrequencyTarget, settings.modesMaximumHz);
    for (const auto& network : room.lateReverb().networks)
    {
        EXPECT_NEAR(network.modalAmount.load(), modalAmount, 1e-6f);
        EXPECT_FLOAT_EQ(network.modalMaximumFrequencyHz.load(), settings.modesMaximumHz);
    }
    EXPECT_FLOAT_EQ(room.distanceStage().getAmount(), distance);
    EXPECT_FLOAT_EQ(room.directRenderer().nearFieldAmount, distance);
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

    const RoomSettings before { 100.0f, 0.0f, 50.0f, 200.0f, 30.0f };
    const RoomSettings after { 20.0f, 80.0f, 10.0f, 400.0f, 60.0f };
    apply(*processor, before);
    for (int block = 0; block < 3; ++block)
        hlv::test::processSilence(*processor);
    {
        SCOPED_TRACE("settled");
        expectStagesFollow(room, before);
    }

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
    room.afterBlockParametersRead() = nullptr;
}
