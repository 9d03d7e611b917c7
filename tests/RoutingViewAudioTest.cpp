// Edits made through the routing grid reach the processor's output: the grid
// gets the mouse events a window would deliver, the processor runs blocks.
// Without an HRTF bank the output is the debug downmix, half the sum of the
// loudspeaker feeds, so every edit has an exact expected level.

#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "StateTestSupport.h"
#include "ui/RoutingMatrixComponent.h"

#include <cmath>

using namespace hlv::test;

namespace
{
constexpr int block = 480;
constexpr float leftInput = 0.2f;
constexpr float rightInput = 0.4f;

struct Rig
{
    Rig()
    {
        // No set ever loads and no calibration comes in later: the output
        // stays the plain debug downmix however long the test takes.
        failEveryHrtfLoad(*processor);
        restoreFlatRoomCalibration(*processor);
        processor->prepareToPlay(48000.0, block);
        EXPECT_TRUE(waitForStatus(*processor, statusIs(noHrtfStatus)));
        // The direct signal alone: no distance stage, no wet bus in the mix,
        // no room-mode peaks (faded out).
        for (const char* id : { "distanceDrrAmount", "reflectionMixAmount", "roomModesAmount" })
        {
            auto* parameter = processor->parameterState.getParameter(id);
            parameter->setValueNotifyingHost(parameter->convertTo0to1(0.0f));
        }
        for (int i = 0; i < 500 && processor->getModalResonatorBank().peakAmount != 0.0f; ++i)
            processSilence(*processor);
        EXPECT_EQ(processor->getModalResonatorBank().peakAmount, 0.0f);
        view = std::make_unique<hlv::RoutingMatrixComponent>(*processor);
    }

    // The settled output level: constant inputs, long enough for every ramp.
    float settledOutput()
    {
        juce::MidiBuffer midi;
        float last = 0.0f;
        for (int b = 0; b < 6; ++b)
        {
            juce::AudioBuffer<float> buffer(2, block);
            for (int k = 0; k < block; ++k)
            {
                buffer.setSample(0, k, leftInput);
                buffer.setSample(1, k, rightInput);
            }
            processor->processBlock(buffer, midi);
            EXPECT_EQ(buffer.getSample(0, block - 1), buffer.getSample(1, block - 1));
            last = buffer.getSample(0, block - 1);
        }
        return last;
    }

    juce::MouseEvent eventAt(juce::Point<int> position, juce::ModifierKeys mods, int clicks = 1)
    {
        const auto now = juce::Time::getCurrentTime();
        return { juce::Desktop::getInstance().getMainMouseSource(), position.toFloat(), mods,
                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                 juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                 juce::MouseInputSource::defaultTiltY, view.get(), view.get(), now, position.toFloat(), now, clicks,
                 false };
    }

    void click(juce::Point<int> position, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        view->mouseDown(eventAt(position, mods));
    }

    void wheel(juce::Point<int> position, float deltaY)
    {
        juce::MouseWheelDetails details {};
        details.deltaY = deltaY;
        view->mouseWheelMove(eventAt(position, {}), details);
    }

    static juce::Point<int> cell(int speaker, int input) { return { 132 + 62 * input + 31, 28 + 28 * speaker + 14 }; }
    static juce::Point<int> muteButton(int speaker) { return { 110, 28 + 28 * speaker + 14 }; }
    static juce::Point<int> soloButton(int speaker) { return { 80, 28 + 28 * speaker + 14 }; }

    std::unique_ptr<HalvoraAudioProcessor> processor = makeProcessorFor(juce::AudioProcessor::wrapperType_VST3);
    std::unique_ptr<hlv::RoutingMatrixComponent> view;
};
} // namespace

TEST(RoutingViewAudio, GridEditsAreHeard)
{
    Rig rig;
    ASSERT_EQ(rig.processor->getRoutingMatrix().inputCount.load(), 2);
    ASSERT_EQ(rig.processor->getRoutingMatrix().speakerCount.load(), 2);
    ASSERT_FALSE(rig.processor->hasActiveHrtfBank());

    // Diagonal: half of 0.2 + 0.4.
    EXPECT_NEAR(rig.settledOutput(), 0.3f, 1.0e-5f);

    // Input 2 also feeds the left loudspeaker.
    rig.click(Rig::cell(0, 1));
    EXPECT_NEAR(rig.settledOutput(), 0.5f * (0.2f + 0.4f + 0.4f), 1.0e-5f);

    // A popup click changes nothing.
    rig.click(Rig::cell(0, 1), juce::ModifierKeys::rightButtonModifier);
    EXPECT_NEAR(rig.settledOutput(), 0.5f, 1.0e-5f);

    // Twelve wheel notches down: that cell at -6 dB.
    for (int i = 0; i < 12; ++i)
        rig.wheel(Rig::cell(0, 1), -1.0f);
    const float minus6 = std::pow(10.0f, -6.0f / 20.0f);
    EXPECT_NEAR(rig.settledOutput(), 0.5f * (0.2f + 0.4f * minus6 + 0.4f), 1.0e-5f);

    // Mute the right loudspeaker, then solo it (mute wins).
    rig.click(Rig::muteButton(1));
    EXPECT_NEAR(rig.settledOutput(), 0.5f * (0.2f + 0.4f * minus6), 1.0e-5f);
    rig.click(Rig::soloButton(1));
    EXPECT_NEAR(rig.settledOutput(), 0.0f, 1.0e-6f);

    // Unmuted and soloed: only the right loudspeaker sounds.
    rig.click(Rig::muteButton(1));
    EXPECT_NEAR(rig.settledOutput(), 0.5f * 0.4f, 1.0e-5f);

    // Solo off, and the left diagonal cell cleared.
    rig.click(Rig::soloButton(1));
    rig.click(Rig::cell(0, 0));
    EXPECT_NEAR(rig.settledOutput(), 0.5f * (0.4f * minus6 + 0.4f), 1.0e-5f);

    // A double click (two toggles, then the double click itself) leaves the
    // cell routed at 0 dB.
    rig.click(Rig::cell(0, 1));
    rig.click(Rig::cell(0, 1));
    rig.view->mouseDoubleClick(rig.eventAt(Rig::cell(0, 1), juce::ModifierKeys::leftButtonModifier, 2));
    EXPECT_NEAR(rig.settledOutput(), 0.5f * (0.4f + 0.4f), 1.0e-5f);
}
