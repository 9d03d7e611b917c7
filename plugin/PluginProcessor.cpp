#include "plugin/PluginProcessor.h"
#include "ui/PluginEditor.h"

HalvoraAudioProcessor::HalvoraAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      juce::Thread("HLV room-model updates")
{
}

HalvoraAudioProcessor::~HalvoraAudioProcessor() = default;

void HalvoraAudioProcessor::prepareToPlay(double, int) {}
void HalvoraAudioProcessor::releaseResources() {}

void HalvoraAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();
}

juce::AudioProcessorEditor* HalvoraAudioProcessor::createEditor()
{
    return new HalvoraAudioProcessorEditor(*this);
}

void HalvoraAudioProcessor::getStateInformation(juce::MemoryBlock&) {}
void HalvoraAudioProcessor::setStateInformation(const void*, int) {}
void HalvoraAudioProcessor::run() {}
void HalvoraAudioProcessor::handleAsyncUpdate() {}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new HalvoraAudioProcessor();
}
