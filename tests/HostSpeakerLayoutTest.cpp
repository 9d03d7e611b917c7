#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"
#include "StateTestSupport.h"

using W = juce::AudioProcessor::WrapperType;
using namespace hlv::test;

namespace
{
void setSpeakerLayoutParameter(HalvoraAudioProcessor& processor, int preset)
{
    auto* parameter = processor.parameterState.getParameter("speakerLayout");
    parameter->setValueNotifyingHost(parameter->convertTo0to1((float) preset));
}

// Runs the message thread until everything posted so far has been delivered.
void deliverPostedMessages()
{
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([delivered] { delivered->store(true); });
    while (! delivered->load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
}

// Blocks as the host's audio thread runs them, and the message thread in
// between, until the layout has the given name; without a name, until the
// room-model thread has gone round several times and the message thread has
// handled whatever each round posted.
bool runHostAndMessageThread(HalvoraAudioProcessor& processor, const juce::String& expectedName = {})
{
    if (expectedName.isEmpty())
    {
        RoomSideTestAccess access(processor);
        for (int round = 0; round < 5; ++round)
        {
            processSilence(processor);
            if (! access.waitForLoops(1))
                return false;
            deliverPostedMessages();
        }
        return true;
    }
    const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        processSilence(processor);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
        if (processor.getSpeakerLayout().name == expectedName.toStdString())
            return true;
    }
    return false;
}

bool isRouted(HalvoraAudioProcessor& processor, int speaker, int input)
{
    const auto flags = processor.getRoutingMatrix().cells[(size_t) speaker][(size_t) input].flags.load();
    return (flags & hlv::RoutingCell::routedFlag) != 0;
}

juce::ValueTree makeChild(const char* type, std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    juce::ValueTree child(type);
    for (const auto& [name, value] : properties)
        child.setProperty(name, value, nullptr);
    return child;
}
} // namespace

TEST(HostSpeakerLayout, HostChangeRebuildsTheSceneOnTheMessageThread)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    setSpeakerLayoutParameter(*processor, 5);
    ASSERT_TRUE(runHostAndMessageThread(*processor, "9.1.6")) << processor->getSpeakerLayout().name;
    EXPECT_EQ(processor->getSpeakerLayout().speakers.size(), 16u);
    EXPECT_EQ(processor->getRoutingMatrix().speakerCount.load(), 16);
    EXPECT_TRUE(isRouted(*processor, 1, 1)); // one to one for the host's stereo inputs
}

// A restore applies its own value once: its hand-placed loudspeakers and its
// routing survive the blocks after it, until the host really changes the value.
TEST(HostSpeakerLayout, RestoredLayoutIsKeptUntilTheValueChanges)
{
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 256);
    auto tree = blobTree(saveState(*processor));
    for (auto child : tree)
        if (child.hasType("PARAM") && child["id"].toString() == "speakerLayout")
            child.setProperty("value", 1, nullptr);
    auto positions = tree.getChildWithName("SPEAKER_POSITIONS");
    positions.removeAllChildren(nullptr);
    positions.appendChild(makeChild("SPEAKER", { { "id", 0 }, { "x", 1.0 }, { "y", 2.0 }, { "z", 1.2 } }), nullptr);
    auto routing = tree.getChildWithName("ROUTING_MATRIX");
    routing.removeAllChildren(nullptr);
    routing.appendChild(makeChild("ROUTE", { { "input", 0 }, { "speaker", 3 } }), nullptr);

    restoreState(*processor, blobFromTree(tree));
    ASSERT_TRUE(runHostAndMessageThread(*processor));
    ASSERT_EQ(processor->getSpeakerLayout().name, "5.1");
    EXPECT_NEAR(processor->getSpeakerLayout().speakers[0].position.x, 1.0f, 1.0e-4f);
    EXPECT_NEAR(processor->getSpeakerLayout().speakers[0].position.y, 2.0f, 1.0e-4f);
    EXPECT_TRUE(isRouted(*processor, 3, 0));
    EXPECT_FALSE(isRouted(*processor, 0, 0));

    setSpeakerLayoutParameter(*processor, 2);
    ASSERT_TRUE(runHostAndMessageThread(*processor, "7.1")) << processor->getSpeakerLayout().name;
    EXPECT_EQ(processor->getSpeakerLayout().speakers.size(), 8u);
    EXPECT_GT(std::abs(processor->getSpeakerLayout().speakers[0].position.x - 1.0f), 0.1f);
    EXPECT_TRUE(isRouted(*processor, 0, 0));
    EXPECT_FALSE(isRouted(*processor, 3, 0));
}

namespace
{
// Output energy on the binaural pair while only host input `input` carries
// noise, after a silence long enough for the previous input's paths to end.
double renderedEnergyOfInput(HalvoraAudioProcessor& processor, int input)
{
    constexpr int block = 512;
    const int channels = processor.getTotalNumInputChannels();
    juce::AudioBuffer<float> buffer(channels, block);
    juce::MidiBuffer midi;
    juce::Random random(input + 1);
    double energy = 0.0;
    for (int k = 0; k < 32; ++k)
    {
        buffer.clear();
        const bool noise = k >= 16;
        if (noise)
            for (int i = 0; i < block; ++i)
                buffer.setSample(input, i, random.nextFloat() - 0.5f);
        processor.processBlock(buffer, midi);
        if (k >= 24)
            for (int c : { 0, 1 })
                for (int i = 0; i < block; ++i)
                    energy += (double) buffer.getSample(c, i) * buffer.getSample(c, i);
    }
    return energy;
}
} // namespace

// A host that saves right after setting the value, before the message thread
// has followed it, gets a state that restores to the layout it asked for:
// every input of that layout renders in a new instance.
TEST(HostSpeakerLayout, SaveBeforeTheMessageThreadFollowsRestoresTheRequestedLayout)
{
    using Set = juce::AudioChannelSet;
    const juce::AudioProcessor::BusesLayout sixteen { { Set::create9point1point6() }, { Set::create9point1point6() } };
    auto processor = makeProcessorFor(W::wrapperType_VST3);
    ASSERT_TRUE(processor->setBusesLayout(sixteen));
    processor->prepareToPlay(48000.0, 512);
    setSpeakerLayoutParameter(*processor, 5);
    // 0.2 s of audio and no message loop: the change waits for the message thread.
    for (int k = 0; k < 19; ++k)
        processSilence(*processor, 16);
    const auto saved = saveState(*processor);

    auto restored = makeProcessorFor(W::wrapperType_VST3);
    ASSERT_TRUE(restored->setBusesLayout(sixteen));
    restored->prepareToPlay(48000.0, 512);
    restoreState(*restored, saved);
    ASSERT_EQ(restored->getSpeakerLayout().name, "9.1.6");
    EXPECT_EQ(restored->getRoutingMatrix().speakerCount.load(), 16);
    // The direct path alone, so a silent input cannot borrow another's tail.
    auto* ambience = restored->parameterState.getParameter("ambientAmount");
    ambience->setValueNotifyingHost(0.0f);
    for (int input = 0; input < 16; ++input)
    {
        EXPECT_TRUE(isRouted(*restored, input, input)) << input;
        EXPECT_GT(renderedEnergyOfInput(*restored, input), 1.0) << "input " << input;
    }
}
