#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class HalvoraAudioProcessor;

class HalvoraAudioProcessorEditor : public juce::AudioProcessorEditor,
                                    private juce::Timer
{
public:
    explicit HalvoraAudioProcessorEditor(HalvoraAudioProcessor&);
    ~HalvoraAudioProcessorEditor() override;

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    void timerCallback() override;

    HalvoraAudioProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HalvoraAudioProcessorEditor)
};
