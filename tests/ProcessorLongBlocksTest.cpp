#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"
#include "engine/SampleRateLimits.h"

#include <chrono>
#include <cmath>
#include <thread>

// The whole processor with host blocks up to 65536 samples: 9.1.6 with the
// room on, from the lowest rate it renders at. Run by the address-sanitizer
// build, these find any stage whose delay lines or buffers a long block
// outruns.
using W = juce::AudioProcessor::WrapperType;
using Set = juce::AudioChannelSet;

namespace
{
struct RateAndBlock
{
    double rate;
    int block;
};

void PrintTo(const RateAndBlock& row, std::ostream* out) { *out << row.rate << " Hz, " << row.block; }

constexpr int ninePointOneSixPreset = 5;
constexpr int channels = 16;
// Blocks the host may pass shorter than the prepared size, while the HRTF
// set, the scene and the room come up.
constexpr int warmUpBlock = 256;

class ProcessorLongBlocks : public testing::TestWithParam<RateAndBlock>
{
};

// Every engine of the room side has something to play: the HRTF set in
// use, the 9.1.6 scene, the early reflections' paths and cluster bank.
bool roomIsRunning(HalvoraAudioProcessor& processor)
{
    auto& early = RoomSideTestAccess(processor).earlyReflections();
    return processor.getSpeakerLayout().name == "9.1.6" && hlv::test::isReady(processor.getHrtfStatus())
           && ! processor.hasPendingHrtfBank() && processor.hasActiveHrtfBank()
           && early.activePathCount.load() >= 1 && early.renderer.activeBank.load() >= 0
           && early.renderer.pendingBank.load() < 0;
}
} // namespace

TEST_P(ProcessorLongBlocks, NineOneSixWithTheRoomStaysInBounds)
{
    const auto row = GetParam();
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    ASSERT_TRUE(processor->setBusesLayout({ { Set::create9point1point6() }, { Set::create9point1point6() } }));
    auto* layout = processor->parameterState.getParameter("speakerLayout");
    layout->setValueNotifyingHost(layout->convertTo0to1((float) ninePointOneSixPreset));
    processor->prepareToPlay(row.rate, row.block);
    ASSERT_EQ(processor->getPreparedSampleRate(), row.rate);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> warmUp(channels, warmUpBlock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (! roomIsRunning(*processor) && std::chrono::steady_clock::now() < deadline)
    {
        warmUp.clear();
        processor->processBlock(warmUp, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    }
    ASSERT_TRUE(roomIsRunning(*processor)) << processor->getHrtfStatus() << ", layout "
                                           << processor->getSpeakerLayout().name;

    // Whole blocks of noise on every input: the early reflections' lines
    // (0.5 s), the late networks and every other stage see blocks longer than
    // their lines at the low rates.
    juce::Random random(23);
    juce::AudioBuffer<float> buffer(channels, row.block);
    double energy = 0.0;
    for (int block = 0; block < 3; ++block)
    {
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < row.block; ++k)
                buffer.setSample(c, k, 0.25f * (random.nextFloat() - 0.5f));
        processor->processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
        {
            const float* out = buffer.getReadPointer(c);
            for (int k = 0; k < row.block; ++k)
            {
                ASSERT_TRUE(std::isfinite(out[k])) << "block " << block << ", channel " << c << ", sample " << k;
                energy += (double) out[k] * out[k];
            }
        }
    }
    EXPECT_GT(energy, 1.0);
    RoomSideTestAccess room(*processor);
    EXPECT_GE(room.earlyReflections().activePathCount.load(), 1);
    EXPECT_GT(room.earlyReflections().highBandLevel, 0.0f) << "the early reflections are heard";
    EXPECT_GT(room.lateReverb().lateLevel, 0.0f) << "the late reverb is heard";
}

INSTANTIATE_TEST_SUITE_P(
    Processor, ProcessorLongBlocks,
    testing::Values(RateAndBlock { hlv::minimumSampleRate, 4096 }, RateAndBlock { hlv::minimumSampleRate, 32768 },
                    RateAndBlock { hlv::minimumSampleRate, 65536 }, RateAndBlock { 16000.0, 4096 },
                    RateAndBlock { 16000.0, 32768 }, RateAndBlock { 16000.0, 65536 }, RateAndBlock { 44100.0, 4096 },
                    RateAndBlock { 44100.0, 32768 }, RateAndBlock { 44100.0, 65536 }, RateAndBlock { 48000.0, 4096 },
                    RateAndBlock { 48000.0, 32768 }, RateAndBlock { 48000.0, 65536 }, RateAndBlock { 96000.0, 4096 },
                    RateAndBlock { 96000.0, 32768 }, RateAndBlock { 96000.0, 65536 }),
    [](const testing::TestParamInfo<RateAndBlock>& info) {
        return std::to_string((int) info.param.rate) + "Hz_" + std::to_string(info.param.block);
    });

// Below the lowest rendering rate no HRTF set loads, but the room stages
// still run; at the highest rate the lines are longest. Neither is outrun.
TEST(ProcessorLongBlocks, RatesAtAndBeyondTheRenderingRangeStayInBounds)
{
    constexpr int block = 65536;
    for (const double rate : { 1000.0, hlv::maximumSampleRate })
    {
        SCOPED_TRACE(rate);
        auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
        ASSERT_TRUE(processor->setBusesLayout({ { Set::create9point1point6() }, { Set::create9point1point6() } }));
        processor->prepareToPlay(rate, block);
        ASSERT_EQ(processor->getPreparedSampleRate(), rate);
        juce::Random random(29);
        juce::AudioBuffer<float> buffer(channels, block);
        juce::MidiBuffer midi;
        for (int b = 0; b < 2; ++b)
        {
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < block; ++k)
                    buffer.setSample(c, k, 0.25f * (random.nextFloat() - 0.5f));
            processor->processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                ASSERT_TRUE(std::isfinite(buffer.getMagnitude(c, 0, block))) << "block " << b;
        }
    }
}
