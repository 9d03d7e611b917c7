#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"

#include <chrono>
#include <cmath>
#include <thread>

using W = juce::AudioProcessor::WrapperType;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 480;

void setParameter(HalvoraAudioProcessor& processor, const char* id, float rawValue)
{
    auto* parameter = processor.parameterState.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(rawValue));
}

// A stereo processor whose HRTF cannot load, so the direct path is the debug
// downmix of the feeds and the late networks' stereo output is the wet signal.
std::unique_ptr<HalvoraAudioProcessor> preparedWithoutHrtf()
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    hlv::test::failEveryHrtfLoad(*processor);
    setParameter(*processor, "distanceDrrAmount", 0.0f);
    setParameter(*processor, "earlyReflectionsAmount", 0.0f);
    setParameter(*processor, "roomModesAmount", 0.0f);
    processor->prepareToPlay(rate, block);
    EXPECT_TRUE(hlv::test::waitForStatus(*processor, hlv::test::statusIs(hlv::test::noHrtfStatus), 2, false));
    return processor;
}

// Runs `blocks` blocks of noise (or silence) and returns the energy of each block's left output.
std::vector<double> run(HalvoraAudioProcessor& processor, int blocks, bool noise, int seed = 3)
{
    juce::Random random(seed);
    juce::MidiBuffer midi;
    std::vector<double> energies;
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> buffer(2, block);
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < block; ++k)
                buffer.setSample(ch, k, noise ? random.nextFloat() - 0.5f : 0.0f);
        processor.processBlock(buffer, midi);
        double energy = 0.0;
        for (int k = 0; k < block; ++k)
            energy += (double) buffer.getSample(0, k) * buffer.getSample(0, k);
        energies.push_back(energy);
    }
    return energies;
}
} // namespace

TEST(ProcessorRoomMix, LateReverbRingsOnAfterTheInputStops)
{
    std::vector<double> wetTail;
    for (const float mixPercent : { 50.0f, 0.0f })
    {
        auto processor = preparedWithoutHrtf();
        setParameter(*processor, "reflectionMixAmount", mixPercent);
        run(*processor, 10, false);
        // The room calibration's equalisers ring on in the direct path once
        // the calibration is in force; every run waits for it, so each hears
        // the same direct path.
        ASSERT_TRUE(RoomSideTestAccess(*processor).waitForCalibrationToSettle());
        run(*processor, 50, true);
        const auto tail = run(*processor, 100, false);

        if (mixPercent > 0.0f)
        {
            EXPECT_GT(tail[10], 1e-6) << "the reverb is heard after the input stops";
            EXPECT_LT(tail[90], tail[10]) << "and decays";
            wetTail = tail;
        }
        else
            // The direct path has all but died away after 50 ms; the reverb
            // heard at 50 % would be at least 60 dB louder.
            for (size_t b = 5; b < tail.size(); ++b)
                ASSERT_LE(tail[b], 1e-6 * wetTail[b]) << "a mix of 0 % leaves only the direct signal, block " << b;
    }
}

TEST(ProcessorRoomMix, PresetChangeCrossFadesTheHeardNetwork)
{
    auto processor = preparedWithoutHrtf();
    run(*processor, 20, true);
    const auto& late = processor->getLateReverbRenderer();
    EXPECT_EQ(late.currentNetwork, 0);

    setParameter(*processor, "roomPreset", 2.0f);
    run(*processor, 1, true);
    EXPECT_EQ(late.requestedNetwork.load(), 2);
    EXPECT_EQ(late.fadingNetwork, 2);
    EXPECT_EQ(late.currentNetwork, 0);
    run(*processor, 24, true);
    EXPECT_EQ(late.currentNetwork, 2);
    EXPECT_EQ(late.activeNetwork.load(), 2);
    EXPECT_EQ(late.fadingNetwork, -1);

    // With custom materials on, the custom network is heard and the preset
    // no longer picks one.
    setParameter(*processor, "customRoomMaterialsEnabled", 1.0f);
    setParameter(*processor, "roomPreset", 1.0f);
    run(*processor, 30, true);
    EXPECT_EQ(late.requestedNetwork.load(), hlv::LateReverbRenderer::customNetwork);
    EXPECT_EQ(late.currentNetwork, hlv::LateReverbRenderer::customNetwork);
}

TEST(ProcessorRoomMix, BlockControlsReachTheRoomEngines)
{
    auto processor = preparedWithoutHrtf();
    setParameter(*processor, "virtualReverbAmount", 50.0f);
    setParameter(*processor, "ambientAmount", 80.0f);
    setParameter(*processor, "reverbLowCutHz", 120.0f);
    setParameter(*processor, "reverbHighCutHz", 9000.0f);
    setParameter(*processor, "directionalReverbAmount", 40.0f);
    setParameter(*processor, "roomInfluenceFrequencyHz", 19000.0f);
    run(*processor, 2, false);

    const auto& late = processor->getLateReverbRenderer();
    EXPECT_FLOAT_EQ(late.lateLevel, 0.5f * 0.8f);
    EXPECT_FLOAT_EQ(late.directionalAmount.load(), 0.4f);
    for (const auto& network : late.networks)
    {
        EXPECT_FLOAT_EQ(network.outputLevel, 0.4f);
        EXPECT_NEAR(network.appliedLowCutHz, 120.0f, 0.01f);
        EXPECT_NEAR(network.appliedHighCutHz, 9000.0f, 0.01f);
    }
    const auto& controller = processor->getUnifiedRoomController();
    EXPECT_FLOAT_EQ(controller.ambience, 0.8f);
    EXPECT_NEAR(controller.highCutBlend.load(), 0.5f, 1e-6f);
}

TEST(ProcessorRoomMix, DirectionalFieldSwitchedOnForcesOneHeadPoseUpdate)
{
    auto processor = preparedWithoutHrtf();
    setParameter(*processor, "directionalReverbAmount", 0.0f);
    run(*processor, 3, false);
    const auto& count = processor->getHeadPoseController().forcedUpdateCount;

    struct Step
    {
        float amount;
        uint64_t forced;
    };
    for (const auto& step : { Step { 30.0f, 1 }, Step { 80.0f, 0 }, Step { 0.0f, 0 }, Step { 10.0f, 1 } })
    {
        const uint64_t before = count.load();
        setParameter(*processor, "directionalReverbAmount", step.amount);
        run(*processor, 2, false);
        EXPECT_EQ(count.load() - before, step.forced) << "amount " << step.amount;
    }
}
