/*
 * Drives a whole audio processor through construction, preparation, processing, release and
 * destruction, and checks what it reports and outputs at each stage. Most cases set state first,
 * call prepareToPlay, perhaps run blocks, then read the engines' members directly, so the order of
 * those calls is what is being tested. Small helpers count the process's threads, look for
 * non-zero samples and record the output of a seeded noise run, which lets two preparations be
 * compared sample for sample.
 */
#include <gtest/gtest.h>
#include "ProcessorTestSupport.h"
#include "engine/SampleRateLimits.h"

#include <cmath>
#include <limits>
#include <dirent.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace
{
// Linux lists one directory per thread of the process under /proc/self/task. Entries starting with
// a dot are the directory's own links, not threads. The result is 0 if the directory cannot be
// opened.
int threadCount()
{
    int count = 0;
    if (auto* dir = opendir("/proc/self/task"))
    {
        while (auto* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// The framework's threads are detached: a stopped thread can still be
// listed for a moment while it unwinds, longer on a busy machine. Waits for
// the count to come back; only a thread that really stays fails this (a
// warm-up thread still unwinding when the baseline was read only raises it).
bool threadCountReturnsTo(int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hlv::test::hangBoundMilliseconds);
    // The comparison is one-sided, so a count that falls below the baseline also passes.
    while (threadCount() > expected)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool allZero(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int k = 0; k < buffer.getNumSamples(); ++k)
            if (buffer.getSample(c, k) != 0.0f)
                return false;
    return true;
}
} // namespace

TEST(ProcessorLifecycle, ConstructDestroyCyclesLeaveNoThreads)
{
    { HalvoraAudioProcessor warmUp; }
    // Read after one instance has come and gone, so threads that outlive a first instance belong
    // to the baseline instead of counting as a leak.
    const int before = threadCount();
    // Repetition makes a leak plain: one thread left behind per instance would end 100 above the
    // baseline.
    for (int i = 0; i < 100; ++i)
    {
        HalvoraAudioProcessor processor;
        EXPECT_EQ(processor.getPreparedSampleRate(), 0.0);
    }
    EXPECT_TRUE(threadCountReturnsTo(before)) << threadCount() << " threads, " << before << " before";
}

TEST(ProcessorLifecycle, FreshInstance)
{
    HalvoraAudioProcessor processor;
    EXPECT_EQ(processor.getName(), juce::String("Halvora (HLV)"));
    EXPECT_EQ(processor.getHrtfStatus(), juce::String("Waiting for audio preparation"));
    EXPECT_EQ(processor.getCurrentPresetName(), juce::String("default"));
    EXPECT_EQ(processor.getTailLengthSeconds(), 3.0);
    EXPECT_EQ(processor.getNumPrograms(), 1);
    // With a single program, selecting index 5 must leave program 0 current.
    processor.setCurrentProgram(5);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    EXPECT_EQ(processor.getProgramName(0), juce::String("Default"));
    EXPECT_TRUE(processor.getProgramName(-3).isEmpty());
    EXPECT_TRUE(processor.getProgramName(1).isEmpty());
    EXPECT_FALSE(processor.acceptsMidi() || processor.producesMidi() || processor.isMidiEffect());
    EXPECT_TRUE(processor.hasEditor());

    // Both editors are alive together, so different addresses prove two separate objects. They are
    // declared after the processor and therefore destroyed before it.
    std::unique_ptr<juce::AudioProcessorEditor> first(processor.createEditor());
    std::unique_ptr<juce::AudioProcessorEditor> second(processor.createEditor());
    EXPECT_NE(first.get(), second.get());
}

TEST(ProcessorLifecycle, PreparationValuesAndSilenceWhileUnprepared)
{
    HalvoraAudioProcessor processor;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, 64);
    // JUCE does not initialise the samples of a new buffer, so both channels are zeroed before
    // channel 0 gets its signal.
    buffer.applyGain(0.0f);
    for (int k = 0; k < 64; ++k)
        buffer.setSample(0, k, 0.5f);
    // Nothing is prepared yet, so the block must overwrite the 0.5 input with silence rather than
    // pass it through.
    processor.processBlock(buffer, midi);
    EXPECT_TRUE(allZero(buffer));

    // A block size of 0 is raised to 1, while the rate is taken as given.
    processor.prepareToPlay(44100.0, 0);
    EXPECT_EQ(processor.getPreparedSampleRate(), 44100.0);
    EXPECT_EQ(processor.getPreparedBlockSize(), 1);

    // A rate of 0 replaces the earlier 44100 but the block size is still recorded, so only the
    // rate tells that the processor is unprepared. Releasing, below, resets both.
    processor.prepareToPlay(0.0, 512);
    EXPECT_EQ(processor.getPreparedSampleRate(), 0.0);
    EXPECT_EQ(processor.getPreparedBlockSize(), 512);

    processor.prepareToPlay(48000.0, 512);
    processor.releaseResources();
    EXPECT_EQ(processor.getPreparedSampleRate(), 0.0);
    EXPECT_EQ(processor.getPreparedBlockSize(), 0);
}

TEST(ProcessorLifecycle, PreparationFallbacksAndRoutingValues)
{
    HalvoraAudioProcessor processor;
    processor.prepareToPlay(0.0, 512);
    EXPECT_EQ(processor.getPreparedSampleRate(), 0.0);
    // The reported rate stays 0 while the engines get a usable one, and the fallbacks differ:
    // 48000 for the routing, 44100 for the headphone equaliser.
    EXPECT_EQ(processor.getRoutingMatrix().sampleRate, 48000.0);
    EXPECT_EQ(processor.getHeadphoneEq().engine.sampleRate, 44100.0);
    EXPECT_EQ(processor.getHrtfStatus(), juce::String("HRTF selected; waiting for audio preparation"));
    juce::AudioBuffer<float> buffer(2, 512);
    for (int k = 0; k < 512; ++k)
        buffer.setSample(0, k, 0.5f);
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    EXPECT_TRUE(std::isfinite(buffer.getMagnitude(0, 512)));

    processor.prepareToPlay(48000.0, 512);
    // At 48000 Hz these are about 0.62 s of delay line and a 20 ms ramp (960 / 48000).
    EXPECT_EQ(processor.getRoutingMatrix().delayLength, 29763);
    EXPECT_EQ(processor.getRoutingMatrix().rampSamples, 960);
}

namespace
{
// Four blocks of noise through a fresh processor prepared at `rate`: its output.
std::vector<float> outputPreparedAt(double rate, HalvoraAudioProcessor& processor)
{
    // The caller owns the processor so that it can inspect it afterwards. It has to be fresh,
    // since state left from earlier blocks would change the output.
    processor.prepareToPlay(rate, 512);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, 512);
    // The fixed seed gives each call the same noise, so outputs differ only if the preparations
    // do.
    juce::Random random(7);
    std::vector<float> output;
    for (int block = 0; block < 4; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 512; ++k)
                buffer.setSample(c, k, random.nextFloat() - 0.5f);
        processor.processBlock(buffer, midi);
        // Appended channel after channel within each block, not interleaved: 4 blocks of 2 x 512
        // samples make 4096 values.
        for (int c = 0; c < 2; ++c)
            output.insert(output.end(), buffer.getReadPointer(c), buffer.getReadPointer(c) + 512);
    }
    return output;
}
} // namespace

TEST(ProcessorLifecycle, UnusableHostRatesPrepareAsRateZero)
{
    // Rates the engines cannot be sized for prepare exactly as a rate of 0
    // does: unprepared, the same fallbacks, the same output; a usable rate
    // afterwards prepares as usual.
    std::vector<float> rateZeroOutput;
    {
        HalvoraAudioProcessor reference;
        rateZeroOutput = outputPreparedAt(0.0, reference);
    }
    // NaN needs its own row because it compares false with any limit, so a plain range check can
    // let it through. The maximum plus 0.5 probes just above the upper limit.
    const double unusable[] { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), hlv::maximumSampleRate + 0.5, 1.0e10,
                              1.0e300, -1.0e300, -48000.0 };
    for (const double rate : unusable)
    {
        SCOPED_TRACE(rate);
        HalvoraAudioProcessor processor;
        const auto output = outputPreparedAt(rate, processor);
        EXPECT_EQ(processor.getPreparedSampleRate(), 0.0);
        EXPECT_EQ(processor.getPreparedBlockSize(), 512);
        EXPECT_EQ(processor.getRoutingMatrix().sampleRate, 48000.0);
        EXPECT_EQ(processor.getHeadphoneEq().engine.sampleRate, 44100.0);
        // Exact equality, which a NaN in either output would also break. Infinities compare equal
        // to each other, so the finite check that follows is still needed.
        EXPECT_TRUE(output == rateZeroOutput);
        EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float x) { return std::isfinite(x); }));
        EXPECT_EQ(processor.getHrtfStatus(), juce::String("HRTF selected; waiting for audio preparation"));

        if (std::isnan(rate))
        {
            // The limit itself is accepted. This recovery from an unusable rate is tried once, on
            // the NaN row, and ends with the HRTF loading at 48000 Hz.
            processor.prepareToPlay(hlv::maximumSampleRate, 512);
            EXPECT_EQ(processor.getPreparedSampleRate(), hlv::maximumSampleRate);
            processor.prepareToPlay(48000.0, 512);
            EXPECT_EQ(processor.getPreparedSampleRate(), 48000.0);
            EXPECT_EQ(processor.getRoutingMatrix().delayLength, 29763);
            EXPECT_TRUE(hlv::test::waitForStatus(processor, hlv::test::isReady));
        }
    }
}

TEST(ProcessorLifecycle, SoloedLoudspeakerAloneSoundsRightAfterPreparation)
{
    // The preparation snaps the routing ramps with the same rule as the audio
    // path: a loudspeaker that nobody soloed must not leak for one ramp.
    HalvoraAudioProcessor processor;
    // Set before the preparation, which has to read the flag when it snaps the gains.
    processor.getRoutingMatrix().speakerFlags[1].store(hlv::RoutingMatrix::soloFlag);
    processor.prepareToPlay(48000.0, 256);
    // No block has run since the preparation, so these are the snapped gains and not the end of a
    // ramp.
    const auto& runtime = processor.getRoutingMatrix().runtime;
    EXPECT_EQ(runtime[0][0].gain, 0.0f);
    EXPECT_EQ(runtime[1][1].gain, 1.0f);
}

TEST(ProcessorLifecycle, ReleaseThenPrepareStartsFromClearedState)
{
    HalvoraAudioProcessor processor;
    processor.prepareToPlay(48000.0, 256);
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    for (int k = 0; k < 256; ++k)
        buffer.setSample(0, k, 1.0f);
    processor.processBlock(buffer, midi);
    processor.releaseResources();
    EXPECT_FALSE(processor.hasActiveHrtfBank());
    const auto& memory = processor.getRoutingMatrix().delayMemory;
    // Holds for an empty container too, so the release may either zero the memory or free it.
    EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](float x) { return x == 0.0f; }));

    processor.prepareToPlay(48000.0, 256);
    // The buffer still holds the first block's output. With silent input, anything other than
    // exactly 0 would have to come from state that survived the release.
    buffer.clear();
    processor.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 256), 0.0f);
}

TEST(ProcessorLifecycle, SelectingALayoutRebuildsSceneAndRouting)
{
    HalvoraAudioProcessor processor;
    // Takes effect without any preparation. Index 5 is 9.1.6, whose 9 + 1 + 6 = 16 loudspeakers
    // must also reach the routing matrix.
    processor.selectSpeakerLayout(5);
    EXPECT_EQ(processor.getSpeakerLayout().name, "9.1.6");
    EXPECT_EQ(processor.getSpeakerLayout().speakers.size(), 16u);
    EXPECT_EQ(processor.getRoutingMatrix().speakerCount.load(), 16);
    // A negative index falls back to 2.0 instead of being ignored, which would have kept 9.1.6.
    processor.selectSpeakerLayout(-4);
    EXPECT_EQ(processor.getSpeakerLayout().name, "2.0");
}

// A parse that outlasts the destructor's 10 s wait for the loader must still
// end before the members it writes are destroyed.
TEST(ProcessorLifecycle, DestructionWaitsForAParseThatOutlastsTheLoaderWait)
{
    auto processor = hlv::test::makeProcessorFor(juce::AudioProcessor::wrapperType_VST3);
    juce::WaitableEvent parsing, release;
    // Runs on the loading side just before the parse, reports that it got there and holds the
    // parse until the test lets go.
    processor->beforeHrtfParse = [&] {
        parsing.signal();
        release.wait();
    };
    processor->prepareToPlay(48000.0, 256);
    // Destruction must not begin until the parse is really held, or there would be nothing for it
    // to wait for.
    ASSERT_TRUE(parsing.wait(hlv::test::hangBoundMilliseconds));

    // Beyond the destructor's own 10 s and the pool's 5 s of its destructor.
    std::atomic<bool> released { false };
    // A separate thread has to do the release because the test thread is blocked in the
    // destructor. Its 16 s exceed the 10 + 5 = 15 s of both waits.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(16000));
        // Stored before the signal, so the parse cannot continue while the flag is still false.
        released = true;
        release.signal();
    });
    processor.reset();
    // A false value here would mean that the destructor returned while the parse was still held.
    EXPECT_TRUE(released.load());
    // The thread uses locals of this test by reference, and destroying a std::thread that was not
    // joined ends the process.
    releaser.join();
}
