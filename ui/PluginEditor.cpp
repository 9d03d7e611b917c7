#include "ui/PluginEditor.h"
#include "plugin/PluginProcessor.h"

HalvoraAudioProcessorEditor::HalvoraAudioProcessorEditor(HalvoraAudioProcessor& p)
    : juce::AudioProcessorEditor(p), processor(p)
{
    setSize(960, 640);
}

HalvoraAudioProcessorEditor::~HalvoraAudioProcessorEditor() = default;

void HalvoraAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff15171c));
    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(18.0f));
    g.drawText("Halvora HLV", getLocalBounds(), juce::Justification::centred);
}

void HalvoraAudioProcessorEditor::resized() {}
void HalvoraAudioProcessorEditor::timerCallback() {}
