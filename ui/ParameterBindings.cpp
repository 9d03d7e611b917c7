/*
 * Connects sliders and combo boxes to host parameters through JUCE's attachments. A parameter
 * change enters by setSliderValue, which blocks the echo with ignoreCallbacks; a user edit enters
 * by the slider listener methods, which open one gesture for an outermost drag or send a complete
 * gesture for a lone change. The bind functions look the parameter up by id, and the widget must
 * outlive the binding they return.
 */
#include "ui/ParameterBindings.h"

#include <stdexcept>

namespace hlv::ui
{
namespace
{
juce::RangedAudioParameter& parameterOf(juce::AudioProcessorValueTreeState& state, const juce::String& id)
{
    if (auto* parameter = state.getParameter(id))
        return *parameter;
    throw std::invalid_argument(("no parameter " + id).toStdString());
}

// The slider works in the parameter's own units, with its mapping.
juce::NormalisableRange<double> sliderRangeFor(juce::NormalisableRange<float> range)
{
    // Each lambda owns a copy of the float range and takes the ends it is given, so the
    // parameter's own mapping, custom functions included, also serves the slider's doubles.
    auto from0To1 = [range](double start, double end, double normalised) mutable {
        range.start = (float) start;
        range.end = (float) end;
        return (double) range.convertFrom0to1((float) normalised);
    };
    auto to0To1 = [range](double start, double end, double value) mutable {
        range.start = (float) start;
        range.end = (float) end;
        return (double) range.convertTo0to1((float) value);
    };
    auto snap = [range](double start, double end, double value) mutable {
        range.start = (float) start;
        range.end = (float) end;
        return (double) range.snapToLegalValue((float) value);
    };
    juce::NormalisableRange<double> result { (double) range.start, (double) range.end, std::move(from0To1),
                                             std::move(to0To1), std::move(snap) };
    // The lambdas do the mapping; JUCE does not use the skew while they are set, so it is not
    // applied twice.
    result.interval = range.interval;
    result.skew = range.skew;
    result.symmetricSkew = range.symmetricSkew;
    return result;
}
} // namespace

SliderParameterBinding::SliderParameterBinding(juce::RangedAudioParameter& parameter, juce::Slider& s)
    : slider(s), attachment(parameter, [this](float value) { setSliderValue(value); }, nullptr)
{
    // The slider keeps these functions after the binding is gone, so the parameter must outlive
    // the slider's use of them.
    slider.valueFromTextFunction = [&parameter](const juce::String& text) {
        return (double) parameter.convertFrom0to1(parameter.getValueForText(text));
    };
    slider.textFromValueFunction = [&parameter](double value) {
        return parameter.getText(parameter.convertTo0to1((float) value), 0);
    };
    slider.setDoubleClickReturnValue(true, parameter.convertFrom0to1(parameter.getDefaultValue()));
    slider.setNormalisableRange(sliderRangeFor(parameter.getNormalisableRange()));
    // Sent before the listener is added, so showing the current value does not write it back to
    // the host.
    attachment.sendInitialUpdate();
    slider.valueChanged();
    slider.addListener(this);
}

SliderParameterBinding::~SliderParameterBinding()
{
    slider.removeListener(this);
}

void SliderParameterBinding::setSliderValue(float value)
{
    const juce::ScopedValueSetter<bool> ignoring(ignoreCallbacks, true);
    // Has to be synchronous: a later notification would arrive after the flag is reset and be sent
    // to the host as an edit.
    slider.setValue(value, juce::sendNotificationSync);
}

void SliderParameterBinding::sliderValueChanged(juce::Slider*)
{
    if (ignoreCallbacks)
        return;
    if (openDrags > 0)
        attachment.setValueAsPartOfGesture((float) slider.getValue());
    else
        attachment.setValueAsCompleteGesture((float) slider.getValue());
}

void SliderParameterBinding::sliderDragStarted(juce::Slider*)
{
    // Nested drags share one gesture: the count goes 0, 1, 2, 1, 0, with begin at the first step
    // and end at the last.
    if (openDrags++ == 0)
        attachment.beginGesture();
}

void SliderParameterBinding::sliderDragEnded(juce::Slider*)
{
    if (openDrags > 0 && --openDrags == 0)
        attachment.endGesture();
}

ComboBoxParameterBinding::ComboBoxParameterBinding(juce::RangedAudioParameter& parameter, juce::ComboBox& box)
    : attachment(parameter, box, nullptr)
{
}

std::unique_ptr<ParameterBinding> bindSlider(juce::AudioProcessorValueTreeState& state, const juce::String& id,
                                             juce::Slider& slider)
{
    return std::make_unique<SliderParameterBinding>(parameterOf(state, id), slider);
}

std::unique_ptr<ParameterBinding> bindComboBox(juce::AudioProcessorValueTreeState& state, const juce::String& id,
                                               juce::ComboBox& box)
{
    return std::make_unique<ComboBoxParameterBinding>(parameterOf(state, id), box);
}
} // namespace hlv::ui
