#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace hlv::ui
{
// Keeps a widget and a host parameter in step: a parameter change moves the
// widget, a user edit reaches the host inside a begin/end change gesture.
class ParameterBinding
{
public:
    virtual ~ParameterBinding() = default;
};

// A slider over the parameter's range, step and skew. Drags, text entry, the
// wheel and double clicks come with the slider's own drag notifications; a
// change without one (arrow keys) is sent as a gesture of its own.
class SliderParameterBinding : public ParameterBinding,
                               private juce::Slider::Listener
{
public:
    SliderParameterBinding(juce::RangedAudioParameter&, juce::Slider&);
    ~SliderParameterBinding() override;

private:
    void setSliderValue(float denormalisedValue);
    void sliderValueChanged(juce::Slider*) override;
    void sliderDragStarted(juce::Slider*) override;
    void sliderDragEnded(juce::Slider*) override;

    juce::Slider& slider;
    juce::ParameterAttachment attachment;
    int openDrags = 0;
    bool ignoreCallbacks = false;
};

// A combo box whose item index is the parameter's choice index; the
// framework's attachment already sends every change as a complete gesture.
class ComboBoxParameterBinding : public ParameterBinding
{
public:
    ComboBoxParameterBinding(juce::RangedAudioParameter&, juce::ComboBox&);

private:
    juce::ComboBoxParameterAttachment attachment;
};

// The binding for the parameter with this ID; throws std::invalid_argument
// when the tree has no such parameter.
std::unique_ptr<ParameterBinding> bindSlider(juce::AudioProcessorValueTreeState&, const juce::String& parameterId,
                                             juce::Slider&);
std::unique_ptr<ParameterBinding> bindComboBox(juce::AudioProcessorValueTreeState&, const juce::String& parameterId,
                                               juce::ComboBox&);
} // namespace hlv::ui
