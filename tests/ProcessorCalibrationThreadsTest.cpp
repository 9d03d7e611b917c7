#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"

#include <atomic>
#include <functional>
#include <thread>

namespace
{
void setParameter(HalvoraAudioProcessor& processor, const char* id, float rawValue)
{
    auto* parameter = processor.parameterState.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(rawValue));
}

// Runs audio blocks and the message loop until `done` holds (at most a minute).
bool runUntil(HalvoraAudioProcessor& processor, const std::function<bool()>& done)
{
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    for (int round = 0; round < 3000; ++round)
    {
        if (done())
            return true;
        buffer.clear();
        processor.processBlock(buffer, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        juce::Thread::sleep(10);
    }
    return done();
}

bool calibrated(const HalvoraAudioProcessor& processor)
{
    return processor.getRoomCalibrationStatus().startsWith("Room calibrated (");
}
} // namespace

// A change of the room size schedules exactly one calibration; the status goes
// from "Calibrating room response..." to the calibrated text, and the next audio
// block starts ramping every corrected feed to its new design.
TEST(ProcessorCalibrationThreads, RoomSizeChangeRunsOneCalibration)
{
    HalvoraAudioProcessor processor;
    RoomSideTestAccess access(processor);
    processor.prepareToPlay(48000.0, 512);
    ASSERT_TRUE(runUntil(processor, [&] { return calibrated(processor) && ! access.calibrationRequested().load(); }))
        << processor.getRoomCalibrationStatus();
    ASSERT_TRUE(access.waitForLoops(2));
    const auto schedulingsBefore = access.schedulings();
    const auto gainsBefore = access.calibration().getStoredGains();

    // Every status the calibration shows from here on, in order.
    std::atomic<bool> watching { true };
    juce::StringArray statuses;
    const auto sample = [&] {
        const auto status = processor.getRoomCalibrationStatus();
        if (statuses.isEmpty() || statuses[statuses.size() - 1] != status)
            statuses.add(status);
    };
    std::thread watcher([&] {
        while (watching.load())
        {
            sample();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    setParameter(processor, "roomWidthMetres", 7.5f);
    setParameter(processor, "roomLengthMetres", 9.0f);
    const bool settled = runUntil(processor, [&] {
        return access.schedulings() > schedulingsBefore && calibrated(processor);
    });
    watching.store(false);
    watcher.join();
    // The watcher may have stopped before it saw the text the condition saw.
    sample();
    ASSERT_TRUE(settled) << processor.getRoomCalibrationStatus();
    ASSERT_TRUE(access.waitForLoops(3));
    EXPECT_EQ(access.schedulings(), schedulingsBefore + 1);

    ASSERT_GE(statuses.size(), 2) << statuses.joinIntoString(" | ");
    EXPECT_EQ(statuses[statuses.size() - 2], "Calibrating room response...") << statuses.joinIntoString(" | ");
    EXPECT_TRUE(statuses[statuses.size() - 1].endsWith(" dB fit error)")) << statuses.joinIntoString(" | ");

    const auto gains = access.calibration().getStoredGains();
    ASSERT_EQ(gains.size(), processor.getSpeakerLayout().speakers.size());
    EXPECT_NE(gains, gainsBefore);

    // The first block after the run picks the designs up and ramps over 50 ms.
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    buffer.clear();
    processor.processBlock(buffer, midi);
    for (size_t slot = 0; slot < gains.size(); ++slot)
    {
        const auto& channel = processor.getRoomCalibration().getCorrectionChannel((int) slot);
        EXPECT_EQ(channel.getTargetSections(), hlv::ResponseEq::make(48000.0, gains[slot])) << slot;
        EXPECT_EQ(channel.getRampLength(), 2400) << slot;
        EXPECT_EQ(channel.getRampRemaining(), 2400 - 512) << slot;
    }
}

namespace
{
juce::String stateText(const juce::MemoryBlock& block)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), (int) block.getSize());
    return xml != nullptr ? xml->toString() : juce::String();
}

// A host's autosave opened in a new instance, prepared and left until the
// room-model thread has taken any request and no calibration is asked for
// or running: what that instance saves then.
juce::MemoryBlock savedOnceSettled(const juce::MemoryBlock& autosave)
{
    HalvoraAudioProcessor reopened;
    RoomSideTestAccess access(reopened);
    reopened.setStateInformation(autosave.getData(), (int) autosave.getSize());
    reopened.prepareToPlay(48000.0, 512);
    // Two rounds after the preparation: the second starts prepared.
    EXPECT_TRUE(access.waitForLoops(2));
    EXPECT_TRUE(runUntil(reopened, [&] {
        return ! access.calibrationRequested().load() && ! reopened.getRoomCalibrationStatus().startsWith("Calibrating");
    })) << reopened.getRoomCalibrationStatus();
    juce::MemoryBlock saved;
    reopened.getStateInformation(saved);
    return saved;
}
} // namespace

// A host's autosave taken before the fitting or the calibration a change asks
// for has run, opened in a new instance: once both have settled, the new
// instance saves what the first one does.
TEST(ProcessorCalibrationThreads, SaveBeforeAFittingOrCalibrationRestoresToTheSettledState)
{
    struct Case
    {
        const char* what;
        std::function<void(HalvoraAudioProcessor&)> change;
        // Saved while the host has released the plug-in: the calibration is
        // asked for but cannot start until the next preparation.
        bool savedWhileReleased;
    };
    const Case cases[] = {
        { "room width changed, fitting not run yet",
          [](HalvoraAudioProcessor& p) { setParameter(p, "roomWidthMetres", 7.5f); }, false },
        { "loudspeaker moved while released",
          [](HalvoraAudioProcessor& p) { p.setSpeakerPosition(0, { -1.0f, 2.5f, 1.2f }); }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        HalvoraAudioProcessor original;
        RoomSideTestAccess access(original);
        original.prepareToPlay(48000.0, 512);
        ASSERT_TRUE(runUntil(original, [&] { return calibrated(original) && ! access.calibrationRequested().load(); }))
            << original.getRoomCalibrationStatus();
        const auto schedulingsBefore = access.schedulings();

        if (c.savedWhileReleased)
            original.releaseResources();
        c.change(original);
        juce::MemoryBlock autosave;
        original.getStateInformation(autosave);
        if (c.savedWhileReleased)
            original.prepareToPlay(48000.0, 512);
        ASSERT_TRUE(runUntil(original, [&] { return access.schedulings() > schedulingsBefore && calibrated(original); }))
            << original.getRoomCalibrationStatus();
        ASSERT_TRUE(access.waitForCalibrationToSettle());

        juce::MemoryBlock settled;
        original.getStateInformation(settled);
        const auto reopened = savedOnceSettled(autosave);
        EXPECT_EQ(stateText(reopened), stateText(settled));
        EXPECT_TRUE(reopened == settled);
    }
}
