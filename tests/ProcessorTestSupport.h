#pragma once

#include "plugin/PluginProcessor.h"
#include "tests/support/HangBound.h"
#include "tests/support/PatientSofaHelper.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace hlv::test
{
// Builds a processor as a given wrapper would: the wrapper type decides the
// default buses. Its SOFA parser helper only times out when it hangs.
inline std::unique_ptr<HalvoraAudioProcessor> makeProcessorFor(juce::AudioProcessor::WrapperType wrapper)
{
    auto& current = juce::PluginHostType::jucePlugInClientCurrentWrapperType;
    const auto previous = current;
    current = wrapper;
    auto processor = std::make_unique<HalvoraAudioProcessor>(patientSofaHelperLimits());
    current = previous;
    return processor;
}

inline juce::File kemarFile() { return juce::File(kemarPath()); }

// One silent block of the prepared size, as a host's audio thread would run.
inline void processSilence(HalvoraAudioProcessor& processor, int channels = 2, int samples = 0)
{
    juce::AudioBuffer<float> buffer(channels, samples > 0 ? samples : processor.getPreparedBlockSize());
    buffer.clear();
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
}

// Waits until the HRTF status satisfies `done`, running silent blocks
// meanwhile unless told not to (the audio side then never takes a new bank).
// A failure names the last status seen.
inline ::testing::AssertionResult waitForStatus(HalvoraAudioProcessor& processor,
                                                const std::function<bool(const juce::String&)>& done,
                                                int channels = 2, bool runAudio = true,
                                                int seconds = hangBoundSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;)
    {
        const auto status = processor.getHrtfStatus();
        if (done(status))
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure()
                   << "the HRTF status did not arrive within " << seconds << " s; last status: \""
                   << status.toStdString() << "\"";
        if (runAudio)
            processSilence(processor, channels);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Makes every HRTF load of the processor fail before parsing, so that no set
// ever plays and the direct path stays the debug downmix. A damaged file
// alone is not enough: its failure queues the built-in set in its place,
// which arrives a while after the error shows. Set before preparing.
constexpr const char* noHrtfStatus = "SOFA error: no HRTF set in this test";
inline void failEveryHrtfLoad(HalvoraAudioProcessor& processor)
{
    processor.beforeHrtfParse = [] { throw std::runtime_error("no HRTF set in this test"); };
}

inline auto statusIs(const char* text) { return [text](const juce::String& s) { return s == text; }; }
inline auto statusStartsWith(const char* text) { return [text](const juce::String& s) { return s.startsWith(text); }; }
inline bool isReady(const juce::String& status) { return status.startsWith("Ready: "); }
} // namespace hlv::test
