/*
 * Drives the processor through its host interface and checks input order, output samples, peak
 * meters and heap allocations. Apart from the two gathering tests and the unprepared one, each
 * test prepares the processor and waits for the HRTF load to report its outcome before it first
 * measures. Level tests start from preparedWithoutBank, where the loads fail and the output is a
 * simple downmix; the others wait for a ready bank. Random input comes from fixed seeds, so every
 * run gets the same signal.
 */
#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"
#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"
#include "StateTestSupport.h"
#include "plugin/InputGathering.h"

#include <chrono>
#include <cmath>
#include <thread>

using Set = juce::AudioChannelSet;
using W = juce::AudioProcessor::WrapperType;
using namespace hlv::test;

namespace
{
// Takes the value in the parameter's own unit, so -6 for a gain means -6 dB, and converts it to
// the 0 to 1 scale that the notifying setter expects. The id must exist, as the pointer is used
// unchecked.
void setParameter(HalvoraAudioProcessor& processor, const char* id, float rawValue)
{
    auto* parameter = processor.parameterState.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(rawValue));
}

// A stereo processor with no HRTF bank (every set fails to load) and a flat
// room calibration in force, so that nothing changes its levels later.
std::unique_ptr<HalvoraAudioProcessor> preparedWithoutBank(double rate, int block)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    // Both set-up calls come before prepareToPlay, because preparation itself queues an HRTF load.
    hlv::test::failEveryHrtfLoad(*processor);
    hlv::test::restoreFlatRoomCalibration(*processor);
    processor->prepareToPlay(rate, block);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a pointer.
    EXPECT_TRUE(waitForStatus(*processor, hlv::test::statusIs(hlv::test::noHrtfStatus)));
    return processor;
}
} // namespace

TEST(ProcessorInputs, NamedBusIsGatheredInStemOrder)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    const auto layout = Set::create7point1point4();
    ASSERT_TRUE(processor->setBusesLayout({ { layout }, { layout } }));
    juce::AudioBuffer<float> buffer(12, 4);
    const auto gathered = hlv::gatherInputs(hlv::findBusFacts(*processor), buffer);
    // Stops here on a wrong count, so that the loop below does not look at entries that were not
    // filled.
    ASSERT_EQ(gathered.count, 12);
    const Set::ChannelType expected[] = { Set::left, Set::right, Set::centre, Set::LFE,
                                          Set::leftSurroundSide, Set::rightSurroundSide,
                                          Set::leftSurroundRear, Set::rightSurroundRear,
                                          Set::topFrontLeft, Set::topFrontRight, Set::topRearLeft, Set::topRearRight };
    // Compares addresses, not samples: entry i must point at the host buffer's own channel for
    // that speaker, wherever the bus layout places it.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(gathered.channels[(size_t) i], buffer.getReadPointer(layout.getChannelIndexForType(expected[i]))) << i;
}

TEST(ProcessorInputs, SixteenMonoBusesSkipDisabledOnes)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_Standalone);
    juce::AudioProcessor::BusesLayout layout;
    for (int i = 0; i < 16; ++i)
        layout.inputBuses.add(i == 2 || i == 6 ? Set::disabled() : Set::mono());
    layout.outputBuses.add(Set::create9point1point6());
    ASSERT_TRUE(processor->setBusesLayout(layout));
    // Sized by the 16 channels of the 9.1.6 output, as only 14 input buses are enabled.
    juce::AudioBuffer<float> buffer(16, 4);
    const auto gathered = hlv::gatherInputs(hlv::findBusFacts(*processor), buffer);
    // 16 buses less the disabled 2 and 6. Buses 0, 1, 3, 4 and 5 take columns 0 to 4, which leaves
    // column 5 for bus 7.
    ASSERT_EQ(gathered.count, 14);
    // The eighth bus is the sixth enabled one: routing column 5.
    EXPECT_EQ(gathered.channels[5], buffer.getReadPointer(processor->getChannelIndexInProcessBlockBuffer(true, 7, 0)));
}

TEST(ProcessorAudioPath, SilentBeforePreparationAndWithoutLeftRight)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    juce::AudioBuffer<float> buffer(2, 64);
    // Starts from a non-zero signal, so the silence checked below can only come from processBlock
    // clearing the buffer.
    for (int k = 0; k < 64; ++k)
        buffer.setSample(0, k, 1.0f);
    juce::MidiBuffer midi;
    processor->processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 64), 0.0f);
    EXPECT_EQ(processor->getOutputPeakLeft(), 0.0f);
}

TEST(ProcessorAudioPath, DebugDownmixRampsToHalfTheFeedSumAndBackToSilence)
{
    auto processor = preparedWithoutBank(48000.0, 480);
    setParameter(*processor, "distanceDrrAmount", 0.0f);
    // The direct signal alone: no wet bus in the mix.
    setParameter(*processor, "reflectionMixAmount", 0.0f);
    // The room-mode peaks would colour the downmix as they colour the render:
    // off, and faded out.
    setParameter(*processor, "roomModesAmount", 0.0f);
    // The fade advances only while blocks are processed. The limit of 500 turns a fade that never
    // ends into a failed assertion instead of a hang.
    for (int i = 0; i < 500 && processor->getModalResonatorBank().peakAmount != 0.0f; ++i)
        processSilence(*processor);
    ASSERT_EQ(processor->getModalResonatorBank().peakAmount, 0.0f);
    ASSERT_FALSE(processor->hasActiveHrtfBank());

    juce::MidiBuffer midi;
    std::vector<float> left;
    // Feeds constant levels, so each output sample shows the downmix gain at that moment. Both
    // ears must match exactly because they carry the same mono sum. A failed ASSERT in here leaves
    // only the lambda, not the test.
    auto run = [&](int blocks) {
        for (int b = 0; b < blocks; ++b)
        {
            juce::AudioBuffer<float> buffer(2, 480);
            for (int k = 0; k < 480; ++k)
            {
                buffer.setSample(0, k, 0.2f);
                buffer.setSample(1, k, 0.4f);
            }
            processor->processBlock(buffer, midi);
            for (int k = 0; k < 480; ++k)
            {
                ASSERT_EQ(buffer.getSample(0, k), buffer.getSample(1, k));
                left.push_back(buffer.getSample(0, k));
            }
        }
    };
    // 0.5 x the sum of the feeds (0.2 + 0.4); the gain ramped up while the
    // failed load ran.
    run(4);
    // Four blocks of 480 make 1920 samples, so this is the last one.
    EXPECT_NEAR(left[1919], 0.3f, 1.0e-5f);

    // Off: a linear 20 ms (960-sample) ramp to silence, which then stays.
    setParameter(*processor, "debugDownmixEnabled", 0.0f);
    left.clear();
    run(4);
    // The ramp takes its first step on the first sample, so sample k has 959 - k of 960 steps
    // left: 480 at sample 479, which is half of 0.3, and none at sample 959.
    EXPECT_NEAR(left[0], 0.3f * 959.0f / 960.0f, 1.0e-5f);
    EXPECT_NEAR(left[479], 0.15f, 1.0e-5f);
    EXPECT_EQ(left[959], 0.0f);
    EXPECT_EQ(left[1919], 0.0f);

    // On again: the ramp up from 0.
    setParameter(*processor, "debugDownmixEnabled", 1.0f);
    left.clear();
    run(2);
    // One step up is 0.3 / 960, about 0.00031; sample 959 is step 960 and reaches the full level.
    EXPECT_NEAR(left[0], 0.3f / 960.0f, 1.0e-6f);
    EXPECT_NEAR(left[959], 0.3f, 1.0e-5f);
}

TEST(ProcessorAudioPath, LongBlockEqualsSubBlocks)
{
    // Three blocks reach past the arrival of the loudspeakers' sound at the
    // listener (about 3 m away in the default room).
    constexpr int block = 256;
    // Both instances are prepared for blocks of 256, but this one later gets 768 samples in one
    // call, so the processor has to cope with more than it was prepared for.
    auto whole = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    auto split = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    for (auto* p : { whole.get(), split.get() })
    {
        setParameter(*p, "distanceDrrAmount", 0.0f);
        setParameter(*p, "inputGainDb", -3.0f);
        p->prepareToPlay(48000.0, block);
        ASSERT_TRUE(waitForStatus(*p, isReady));
        ASSERT_TRUE(p->hasActiveHrtfBank());
        // Each instance's room calibration and room-model pass land in their
        // own time: a second of blocks lets every smoothed value settle.
        ASSERT_TRUE(RoomSideTestAccess(*p).waitForCalibrationToSettle());
        // 200 blocks of 256 are 51200 samples, about 1.07 s. Both instances get the same number,
        // so they enter the comparison with equal histories.
        for (int i = 0; i < 200; ++i)
            processSilence(*p, 2, block);
    }

    juce::Random random(3);
    // 768 samples last 16 ms. Sound needs about 9 ms for 3 m, some 420 samples, so the direct
    // sound arrives during the second block.
    juce::AudioBuffer<float> input(2, 3 * block);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 3 * block; ++k)
            input.setSample(c, k, random.nextFloat() - 0.5f);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> wholeBuffer(input);
    whole->processBlock(wholeBuffer, midi);

    juce::AudioBuffer<float> splitResult(2, 3 * block);
    for (int b = 0; b < 3; ++b)
    {
        juce::AudioBuffer<float> part(2, block);
        for (int c = 0; c < 2; ++c)
            part.copyFrom(c, 0, input, c, b * block, block);
        split->processBlock(part, midi);
        for (int c = 0; c < 2; ++c)
            splitResult.copyFrom(c, b * block, part, c, 0, block);
    }
    // Two silent outputs would also agree with each other; the summed magnitude proves that there
    // was sound to compare.
    float energy = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 3 * block; ++k)
        {
            ASSERT_NEAR(wholeBuffer.getSample(c, k), splitResult.getSample(c, k), 1.0e-6f) << c << ":" << k;
            energy += std::abs(wholeBuffer.getSample(c, k));
        }
    EXPECT_GT(energy, 1.0f);
}

TEST(ProcessorAudioPath, NoAllocationUnderAutomationOfEveryParameter)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    const auto layout = Set::create7point1point4();
    ASSERT_TRUE(processor->setBusesLayout({ { layout }, { layout } }));
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(waitForStatus(*processor, isReady, 12));

    juce::Random random(11);
    juce::AudioBuffer<float> buffer(12, 256);
    juce::MidiBuffer midi;
    int allocations = 0;
    for (int block = 0; block < 200; ++block)
    {
        // Moves every parameter before every block, switches and choices included, to random
        // points of the 0 to 1 scale.
        for (auto* parameter : processor->getParameters())
            parameter->setValueNotifyingHost(random.nextFloat());
        for (int c = 0; c < 12; ++c)
            for (int k = 0; k < 256; ++k)
                buffer.setSample(c, k, random.nextFloat() - 0.5f);
        // Created after the automation and the noise, so that only allocations made by
        // processBlock are added to the total.
        const hlv::test::AllocationCounter counter;
        processor->processBlock(buffer, midi);
        allocations += counter.count();
        // NaN or infinity in the output would mean that some parameter combination upset the
        // processing.
        ASSERT_TRUE(std::isfinite(buffer.getMagnitude(0, 256)));
    }
    EXPECT_EQ(allocations, 0);
}

TEST(ProcessorAudioPath, InputMetersFollowGainAndMirrorASingleInput)
{
    auto processor = preparedWithoutBank(48000.0, 256);
    setParameter(*processor, "inputGainDb", -6.0f);
    juce::AudioBuffer<float> buffer(2, 256);
    buffer.clear();
    // One peak per channel, at different positions and with one negative, so the meter must search
    // the whole block and use absolute values.
    buffer.setSample(0, 3, 0.5f);
    buffer.setSample(1, 9, -0.8f);
    juce::MidiBuffer midi;
    processor->processBlock(buffer, midi);
    // -6 dB is about 0.501, so the meters should read about 0.251 and 0.401.
    const float gain = std::pow(10.0f, -6.0f / 20.0f);
    EXPECT_NEAR(processor->getInputPeakLeft(), 0.5f * gain, 1.0e-6f);
    EXPECT_NEAR(processor->getInputPeakRight(), 0.8f * gain, 1.0e-6f);

    // With a mono input, the second buffer channel exists only for the stereo output. It is
    // cleared below, so a right meter above zero can only mirror the left one.
    ASSERT_TRUE(processor->setBusesLayout({ { Set::mono() }, { Set::stereo() } }));
    processor->prepareToPlay(48000.0, 256);
    buffer.clear();
    buffer.setSample(0, 3, 0.5f);
    processor->processBlock(buffer, midi);
    // A tolerance of 0 demands exactly equal meters.
    EXPECT_NEAR(processor->getInputPeakRight(), processor->getInputPeakLeft(), 0.0f);
    EXPECT_NEAR(processor->getInputPeakLeft(), 0.5f * gain, 1.0e-6f);
}

// Ten seconds at 48 kHz through the whole processor with automation: the
// continuous parameters move every block, the choices (layout, room preset,
// materials, switches) about once a second with the message thread applying
// them between blocks. The audio callback allocates nothing, whatever the buses.
namespace
{
// One row of the parameterised test: a bus layout, the wrapper type the processor is made for, and
// the name used in reports.
struct AutomatedBuses
{
    const char* name;
    W wrapper;
    juce::AudioProcessor::BusesLayout buses;
};

juce::AudioProcessor::BusesLayout sixteenMonoIntoNinePointOneSix()
{
    juce::AudioProcessor::BusesLayout buses;
    for (int i = 0; i < 16; ++i)
        buses.inputBuses.add(Set::mono());
    buses.outputBuses.add(Set::create9point1point6());
    return buses;
}

// googletest finds this through the argument's namespace, so it must stay beside AutomatedBuses.
// Failures then show the row's name instead of its raw bytes.
void PrintTo(const AutomatedBuses& row, std::ostream* out) { *out << row.name; }

class TenSecondsOfAutomation : public testing::TestWithParam<AutomatedBuses>
{
};
} // namespace

TEST_P(TenSecondsOfAutomation, AllocateNothing)
{
    const auto& row = GetParam();
    constexpr int block = 512;
    // Integer division gives 93, not 93.75, so the loop runs 930 blocks, about 9.9 s of audio.
    constexpr int blocksPerSecond = 48000 / block;
    auto processor = hlv::test::makeProcessorFor(row.wrapper);
    ASSERT_TRUE(processor->setBusesLayout(row.buses));
    processor->prepareToPlay(48000.0, block);
    // The buffer is processed in place and must hold whichever side has more channels.
    const int channels = std::max(processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels());
    ASSERT_TRUE(waitForStatus(*processor, isReady, channels));

    juce::Random random(5);
    juce::AudioBuffer<float> buffer(channels, block);
    juce::MidiBuffer midi;
    int allocations = 0;
    bool finite = true;
    for (int b = 0; b < 10 * blocksPerSecond; ++b)
    {
        // True for block 46 of each group of 93, so the choices move ten times in the run, first
        // about half a second in.
        const bool moveChoices = b % blocksPerSecond == blocksPerSecond / 2;
        for (auto* parameter : processor->getParameters())
        {
            const bool isChoice = dynamic_cast<juce::AudioParameterChoice*>(parameter) != nullptr
                                  || dynamic_cast<juce::AudioParameterBool*>(parameter) != nullptr;
            if (! isChoice || moveChoices)
                parameter->setValueNotifyingHost(random.nextFloat());
        }
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < block; ++k)
                buffer.setSample(c, k, 0.25f * (random.nextFloat() - 0.5f));
        {
            // The inner scope ends the counter before the message loop runs, where allocating is
            // allowed.
            const hlv::test::AllocationCounter counter;
            processor->processBlock(buffer, midi);
            allocations += counter.count();
        }
        // Collected over the run and checked at the end, so one bad block does not cut short the
        // allocation count.
        finite = finite && std::isfinite(buffer.getMagnitude(0, block));
        // Gives the message thread a turn after every eighth block, about every 85 ms of audio, to
        // apply changed choices.
        if (b % 8 == 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(finite);
}

// The last argument names each case after its row. googletest requires these names to be unique
// and made of letters, digits or underscores, which rules out a name such as "7.1.4".
INSTANTIATE_TEST_SUITE_P(
    ProcessorAudioPath, TenSecondsOfAutomation,
    testing::Values(
        AutomatedBuses { "Stereo", W::wrapperType_VST3, { { Set::stereo() }, { Set::stereo() } } },
        AutomatedBuses { "SevenOneFour", W::wrapperType_VST3, { { Set::create7point1point4() }, { Set::create7point1point4() } } },
        AutomatedBuses { "NineOneSix", W::wrapperType_VST3, { { Set::create9point1point6() }, { Set::create9point1point6() } } },
        AutomatedBuses { "SixteenMono", W::wrapperType_Standalone, sixteenMonoIntoNinePointOneSix() }),
    [](const testing::TestParamInfo<AutomatedBuses>& info) { return std::string(info.param.name); });
