#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "tests/support/SofaFixtures.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

using W = juce::AudioProcessor::WrapperType;
using namespace hlv::test;

namespace
{
juce::File corruptSofaFile()
{
    auto file = juce::File(HLV_TEST_BINARY_DIR).getChildFile("corrupt-queue.sofa");
    file.replaceWithText("not a SOFA file at all");
    return file;
}

// An impulse on the left loudspeaker (-30 degrees) only: summed RMS levels of
// the left and right ear over four blocks of 512 (2 m of propagation delay
// takes more than one block at 96 kHz).
std::pair<float, float> earLevelsOfLeftImpulse(HalvoraAudioProcessor& processor)
{
    float left = 0.0f, right = 0.0f;
    juce::MidiBuffer midi;
    for (int block = 0; block < 4; ++block)
    {
        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        if (block == 0)
            buffer.setSample(0, 10, 1.0f);
        processor.processBlock(buffer, midi);
        left += buffer.getRMSLevel(0, 0, 512);
        right += buffer.getRMSLevel(1, 0, 512);
    }
    return { left, right };
}

void expectChoice(const HalvoraAudioProcessor::HrtfChoice& choice, const juce::File& file, int builtinId,
                  bool diffuseFieldEqualization)
{
    EXPECT_EQ(choice.file, file);
    EXPECT_EQ(choice.builtinId, builtinId);
    EXPECT_EQ(choice.diffuseFieldEqualization, diffuseFieldEqualization);
}

// Lets seams held on a WaitableEvent go before the processor is destroyed.
struct ReleaseOnExit
{
    std::vector<juce::WaitableEvent*> events;
    ~ReleaseOnExit()
    {
        for (auto* event : events)
            event->signal();
    }
};
} // namespace

TEST(HrtfLoadQueue, RequestBeforePreparationWaitsThenLoads)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->queueHrtfLoad(kemarFile(), false, 0);
    EXPECT_EQ(processor->getHrtfStatus(), juce::String("HRTF selected; waiting for audio preparation"));
    processor->prepareToPlay(48000.0, 256);
    EXPECT_TRUE(processor->getHrtfStatus() == "Loading MIT_KEMAR_normal_pinna.sofa..."
                || processor->getHrtfStatus().startsWith("Ready"));
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: MIT_KEMAR_normal_pinna.sofa")));
    EXPECT_EQ(processor->getActiveHrtf().file, kemarFile());
    EXPECT_EQ(processor->getCurrentHrtfDataset()->measurements.size(), 710u);
}

TEST(HrtfLoadQueue, IgnoredRequests)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    const auto before = processor->getHrtfStatus();
    processor->queueHrtfLoad(juce::File("/no/such/file.sofa"), true, 0);
    processor->queueHrtfLoad(juce::File("/tmp"), true, 0);
    processor->queueHrtfLoad({}, true, 9);
    processor->selectBuiltInHrtf(0);
    EXPECT_EQ(processor->getHrtfStatus(), before);
    EXPECT_EQ(processor->getRequestedHrtf().builtinId, 1);

    // Index 0 keeps the recorded built-in set.
    processor->selectBuiltInHrtf(3);
    processor->queueHrtfLoad({}, false, 0);
    EXPECT_EQ(processor->getRequestedHrtf().builtinId, 3);
}

TEST(HrtfLoadQueue, SecondQuickRequestWins)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    processor->queueHrtfLoad(kemarFile(), false, 0);
    processor->selectBuiltInHrtf(1);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1")));
    // One loader thread: the first request's job ended before the second's
    // began. More blocks would take any bank it wrongly left behind.
    for (int block = 0; block < 20; ++block)
        processSilence(*processor);
    EXPECT_EQ(processor->getHrtfStatus(), juce::String("Ready: built-in HRTF1"));
    EXPECT_TRUE(processor->getActiveHrtf().file.getFullPathName().isEmpty());
    EXPECT_EQ(processor->getCurrentHrtfDataset()->sampleRate, 48000.0);
}

TEST(HrtfLoadQueue, FailureFallsBackToTheSetInUse)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(44100.0, 256);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1")));
    const auto dataset = processor->getCurrentHrtfDataset();
    EXPECT_EQ(dataset->sampleRate, 44100.0); // set 1 parsed at 48 kHz, then resampled

    processor->queueHrtfLoad(corruptSofaFile(), true, 0);
    ASSERT_TRUE(waitForStatus(*processor, statusStartsWith("SOFA error: ")));
    const auto requested = processor->getRequestedHrtf();
    EXPECT_TRUE(requested.file.getFullPathName().isEmpty());
    EXPECT_EQ(requested.builtinId, 1);
    EXPECT_EQ(processor->getCurrentHrtfDataset(), dataset);
}

TEST(HrtfLoadQueue, ExceptionInsideTheJobIsReported)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->beforeHrtfParse = [] { throw std::runtime_error("injected failure"); };
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("SOFA error: injected failure")));
    EXPECT_EQ(processor->getCurrentHrtfDataset(), nullptr);
}

TEST(HrtfLoadQueue, NewPreparationMakesARunningJobStale)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    std::atomic<int> parses { 0 };
    juce::WaitableEvent firstParsing;
    // The first parse lasts until the new preparation tells its job to end.
    processor->beforeHrtfParse = [&] {
        if (parses.fetch_add(1) != 0)
            return;
        firstParsing.signal();
        const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
        while (! hlv::JobThread::currentJobShouldExit() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep(1);
    };
    processor->queueHrtfLoad(kemarFile(), false, 0);
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(firstParsing.wait(hlv::test::hangBoundMilliseconds));
    processor->prepareToPlay(44100.0, 256); // the first job is still parsing
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: MIT_KEMAR_normal_pinna.sofa")));
    EXPECT_EQ(processor->getCurrentHrtfDataset()->sampleRate, 44100.0);
}

TEST(HrtfLoadQueue, WaitsForTheAudioSideBeforeReady)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    // No audio runs: the first set is taken at once, the second stays pending
    // until the audio side has faded it in, so the third waits.
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1"), 2, false));
    // The head-pose thread builds the preparation's layout once more, and
    // again after the first audio block (room preset taken, directional field
    // on). Only it and the loader make banks, and only audio blocks ask it
    // for more: once it has nothing left to apply after a block and the
    // audio side has taken every bank, none comes while no audio runs.
    bool audioRan = false;
    ASSERT_TRUE(waitForStatus(*processor, [&](const juce::String&) {
        const bool settled = audioRan && processor->getHeadPoseController().isIdle() && ! processor->hasPendingHrtfBank();
        audioRan = true;
        return settled;
    }));
    processor->queueHrtfLoad(kemarFile(), false, 0);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: MIT_KEMAR_normal_pinna.sofa"), 2, false));
    processor->selectBuiltInHrtf(1);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("HRTF loaded; waiting for audio processing"), 2, false)) << processor->getHrtfStatus();
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1")));
}

TEST(HrtfLoadQueue, FreshInstanceRendersBinaurallyWithTheFirstBuiltInSet)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
        processor->prepareToPlay(rate, 512);
        ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1"))) << rate << ": " << processor->getHrtfStatus();
        for (int i = 0; i < 50; ++i)
            processSilence(*processor);

        const auto [left, right] = earLevelsOfLeftImpulse(*processor);
        EXPECT_GT(left, 1.5f * right) << rate;
        EXPECT_GT(right, 0.0f) << rate;
    }
}

TEST(HrtfLoadQueue, EveryBuiltInSetLoads)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    for (int set = 1; set <= 8; ++set)
    {
        processor->selectBuiltInHrtf(set);
        const auto expected = "Ready: built-in HRTF" + juce::String(set);
        ASSERT_TRUE(waitForStatus(*processor, [&](const juce::String& s) { return s == expected; }))
            << set << ": " << processor->getHrtfStatus();
        EXPECT_EQ(processor->getCurrentHrtfDataset()->sampleRate, 48000.0);
    }
}

// Inputs that crash or hang libmysofa, chosen as the user's file: the parser
// helper takes the fall, the status says so, and the set in use keeps playing.
TEST(HrtfLoadQueue, FilesThatCrashOrHangTheParserAreRefused)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 512);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1")));
    const auto dataset = processor->getCurrentHrtfDataset();

    const auto inputs = juce::File(HLV_TEST_DATA_DIR "/libmysofa-fuzz").findChildFiles(juce::File::findFiles, false, "*.sofa");
    ASSERT_FALSE(inputs.isEmpty());
    for (const auto& input : inputs)
    {
        SCOPED_TRACE(input.getFileName());
        processor->queueHrtfLoad(input, false, 0);
        ASSERT_TRUE(waitForStatus(*processor, statusStartsWith("SOFA error: the file could not be parsed safely: ")))
            << processor->getHrtfStatus();
        const auto requested = processor->getRequestedHrtf();
        EXPECT_TRUE(requested.file.getFullPathName().isEmpty());
        EXPECT_EQ(requested.builtinId, 1);
        EXPECT_EQ(processor->getCurrentHrtfDataset(), dataset);

        // The set in use keeps playing: the left loudspeaker is louder at the left ear.
        const auto [left, right] = earLevelsOfLeftImpulse(*processor);
        EXPECT_GT(left, 1.5f * right);
        EXPECT_GT(right, 0.0f);
    }
}

// The fallback differs from the failed request in every field.
TEST(HrtfLoadQueue, FailureRestoresEveryFieldOfTheSetInUse)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    processor->queueHrtfLoad({}, false, 2);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF2")));
    const auto inUse = processor->getCurrentHrtfDataset();

    processor->queueHrtfLoad(corruptSofaFile(), true, 5);
    ASSERT_TRUE(waitForStatus(*processor, statusStartsWith("SOFA error: ")));
    expectChoice(processor->getRequestedHrtf(), {}, 2, false);
    expectChoice(processor->getActiveHrtf(), {}, 2, false);
    EXPECT_EQ(processor->getCurrentHrtfDataset(), inUse);
}

TEST(HrtfLoadQueue, ExceptionAfterParsingTakesTheFailurePath)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1")));
    const auto inUse = processor->getCurrentHrtfDataset();

    processor->beforeRendererConfiguration = [] { throw std::runtime_error("injected configuration failure"); };
    processor->queueHrtfLoad({}, false, 2);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("SOFA error: injected configuration failure")))
        << processor->getHrtfStatus();
    expectChoice(processor->getRequestedHrtf(), {}, 1, true);
    expectChoice(processor->getActiveHrtf(), {}, 1, true);
    EXPECT_EQ(processor->getCurrentHrtfDataset(), inUse);
}

// An older job that finishes after a newer request stores nothing: neither
// its set, nor its choice, nor a status.
TEST(HrtfLoadQueue, StaleJobStoresNothing)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1")));
    const auto inUse = processor->getCurrentHrtfDataset();

    juce::WaitableEvent olderHeld, releaseOlder, newerHeld, releaseNewer;
    const ReleaseOnExit release { { &releaseOlder, &releaseNewer } };
    std::atomic<int> parses { 0 };
    processor->beforeHrtfParse = [&] {
        if (parses.fetch_add(1) == 0)
        {
            olderHeld.signal();
            releaseOlder.wait();
        }
        else
        {
            newerHeld.signal();
            releaseNewer.wait();
        }
    };

    processor->queueHrtfLoad(kemarFile(), false, 0);
    ASSERT_TRUE(olderHeld.wait(hlv::test::hangBoundMilliseconds));
    processor->queueHrtfLoad({}, false, 2);
    releaseOlder.signal();
    // One worker: the newer job reaches the seam once the older one is done.
    ASSERT_TRUE(newerHeld.wait(hlv::test::hangBoundMilliseconds));

    EXPECT_EQ(processor->getCurrentHrtfDataset(), inUse);
    expectChoice(processor->getActiveHrtf(), {}, 1, true);
    expectChoice(processor->getRequestedHrtf(), {}, 2, false);
    EXPECT_EQ(processor->getHrtfStatus(), juce::String("Loading built-in HRTF2..."));

    releaseNewer.signal();
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF2")));
    expectChoice(processor->getActiveHrtf(), {}, 2, false);
}

// A file whose parser blocks (the stand-in helper sleeps for ten minutes),
// under a deadline far beyond the hang bound: only a newer choice making the
// load stale can end it. That choice plays, and the blocked helper is gone.
TEST(HrtfLoadQueue, NewChoiceEndsAHelperBlockedOnTheOlderOne)
{
    auto limits = patientSofaHelperLimits();
    limits.timeout = std::chrono::milliseconds(10 * hlv::test::hangBoundMilliseconds);
    const auto makeProcessor = [&] {
        auto& wrapper = juce::PluginHostType::jucePlugInClientCurrentWrapperType;
        const auto previous = wrapper;
        wrapper = W::wrapperType_VST3;
        auto processor = std::make_unique<HalvoraAudioProcessor>(limits, HLV_FAKE_SOFA_PARSER);
        wrapper = previous;
        return processor;
    };

    for (const bool fromSession : { false, true })
    {
        SCOPED_TRACE(fromSession ? "fresh instance whose session names the file" : "set 1 playing");
        // The stand-in reads how to behave from the file's name.
        const auto folder = juce::File(HLV_TEST_BINARY_DIR).getChildFile(fromSession ? "blocked-session" : "blocked-choice");
        ASSERT_TRUE(folder.createDirectory());
        const auto blocking = folder.getChildFile("sleep");
        const auto pidFile = folder.getChildFile("sleep.pid");
        ASSERT_TRUE(blocking.replaceWithText("blocks the parser"));
        pidFile.deleteFile();

        std::unique_ptr<HalvoraAudioProcessor> processor;
        if (fromSession)
        {
            juce::MemoryBlock session;
            {
                auto saved = makeProcessor();
                saved->queueHrtfLoad(blocking, false, 0); // unprepared: only recorded
                saved->getStateInformation(session);
            }
            processor = makeProcessor();
            processor->setStateInformation(session.getData(), (int) session.getSize());
            processor->prepareToPlay(48000.0, 256);
        }
        else
        {
            processor = makeProcessor();
            processor->prepareToPlay(48000.0, 256);
            ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1")));
            processor->queueHrtfLoad(blocking, false, 0);
        }

        pid_t helper = 0;
        ASSERT_TRUE(waitForStatus(*processor, [&](const juce::String&) {
            std::ifstream(pidFile.getFullPathName().toStdString()) >> helper;
            return helper > 0;
        })) << "the helper started";
        EXPECT_EQ(processor->getHrtfStatus(), juce::String("Loading sleep..."));

        processor->selectBuiltInHrtf(2);
        ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF2")));
        const auto active = processor->getActiveHrtf();
        EXPECT_EQ(active.builtinId, 2);
        EXPECT_TRUE(active.file.getFullPathName().isEmpty());
        // Killed and reaped: the number no longer names a process of ours.
        EXPECT_NE(::kill(helper, 0), 0);
        EXPECT_EQ(errno, ESRCH);
    }
}

// A damaged file while nothing plays yet: the built-in set recorded with the
// request plays, the error stays the status, and the state names that set.
TEST(HrtfLoadQueue, DamagedFileWithNothingPlayingFallsBackToTheRecordedBuiltInSet)
{
    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    processor->queueHrtfLoad({}, false, 3);
    processor->queueHrtfLoad(corruptSofaFile(), true, 0);
    processor->prepareToPlay(48000.0, 256);

    ASSERT_TRUE(waitForStatus(*processor, [&](const juce::String&) {
        return processor->getCurrentHrtfDataset() != nullptr && processor->hasActiveHrtfBank();
    })) << processor->getHrtfStatus();
    expectChoice(processor->getActiveHrtf(), {}, 3, false);
    expectChoice(processor->getRequestedHrtf(), {}, 3, false);

    // The status ends on the error, not on "Ready".
    ASSERT_TRUE(waitForStatus(*processor, [](const juce::String& s) { return ! s.startsWith("HRTF loaded"); }));
    const auto status = processor->getHrtfStatus();
    EXPECT_TRUE(status.startsWith("SOFA error: ")) << status;
    for (int i = 0; i < 20; ++i)
        processSilence(*processor);
    EXPECT_EQ(processor->getHrtfStatus(), status);
}

// At 384 kHz each equalised response grows by 4095 samples: 8193 one-sample
// directions are a set the reader takes but whose equalised copy would
// outgrow the limit. The load is refused before the stage runs and the set
// in use stays; the same file without equalisation loads.
TEST(HrtfLoadQueue, SetTooLargeToEqualiseIsRefusedAndTheSetInUseStays)
{
    std::vector<std::array<double, 3>> positions;
    for (int i = 0; i < 8193; ++i)
        positions.push_back({ (i % 128) * 360.0 / 128.0, -80.0 + (i / 128) * 160.0 / 64.0, 1.5 });
    auto description = hlv::testing::positionsOnly(positions, 1);
    description.sampleRates = { 384000.0 };
    const juce::File file(hlv::testing::writeFixture("too-large-to-equalise.sofa", description));

    auto processor = hlv::test::makeProcessorFor(W::wrapperType_VST3);
    std::atomic<int> stageChecks { 0 };
    processor->duringDiffuseFieldEqualization = [&] { stageChecks.fetch_add(1); };
    processor->prepareToPlay(384000.0, 256);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: built-in HRTF1"), 2, true, 120));
    const auto inUse = processor->getCurrentHrtfDataset();
    stageChecks = 0;

    processor->queueHrtfLoad(file, true, 0);
    ASSERT_TRUE(waitForStatus(*processor, statusStartsWith("SOFA error: "), 2, true, 120));
    EXPECT_EQ(processor->getHrtfStatus(),
              juce::String("SOFA error: HRTF EQ preparation failed: HRTF set too large to equalise"));
    EXPECT_EQ(stageChecks.load(), 0);
    EXPECT_EQ(processor->getCurrentHrtfDataset(), inUse);
    expectChoice(processor->getRequestedHrtf(), {}, 1, true);

    processor->queueHrtfLoad(file, false, 0);
    ASSERT_TRUE(waitForStatus(*processor, statusIs("Ready: too-large-to-equalise.sofa"), 2, true, 120));
    EXPECT_EQ(processor->getCurrentHrtfDataset()->measurements.size(), 8193u);
}
