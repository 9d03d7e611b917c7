/*
 * Builds the host's parameters from parameterTable and binds the cache to their live values.
 * createLayout passes each row to makeParameter, which picks the JUCE class by kind. The state
 * built from that layout must exist before attach can look up the cached IDs in it.
 */
#include "plugin/Parameters.h"

namespace hlv::parameters
{
namespace
{
    juce::StringArray toStringArray(const char* const* names, size_t count)
    {
        juce::StringArray result;
        for (size_t i = 0; i < count; ++i)
            result.add(names[i]);
        return result;
    }

    juce::StringArray choiceNames(Choices choices)
    {
        switch (choices)
        {
            case Choices::speakerLayouts: return toStringArray(speakerLayoutNames.data(), speakerLayoutNames.size());
            case Choices::roomPresets: return toStringArray(roomPresetNames.data(), roomPresetNames.size());
            case Choices::materials: return toStringArray(materialNames.data(), materialNames.size());
            case Choices::none: break;
        }
        return {};
    }

    std::unique_ptr<juce::RangedAudioParameter> makeParameter(const ParameterInfo& info)
    {
        // The 1 is JUCE's version hint for the parameter.
        const juce::ParameterID id { info.id, 1 };
        switch (info.kind)
        {
            case Kind::toggle: return std::make_unique<juce::AudioParameterBool>(id, info.name, info.defaultValue >= 0.5f);
            case Kind::choice:
                return std::make_unique<juce::AudioParameterChoice>(id, info.name, choiceNames(info.choices),
                                                                    (int) info.defaultValue);
            // Numbers leave the switch and are built below, which also gives the function a return
            // on every path.
            case Kind::number: break;
        }
        return std::make_unique<juce::AudioParameterFloat>(
            id, info.name, juce::NormalisableRange<float>(info.start, info.end, info.step, info.skew),
            info.defaultValue, info.label);
    }
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& info : parameterTable)
        layout.add(makeParameter(info));
    return layout;
}

void CachedValues::attach(juce::AudioProcessorValueTreeState& state)
{
    // An ID the state does not know gives a null pointer, which getRaw turns into NaN and get into
    // the default.
    for (size_t i = 0; i < pointers.size(); ++i)
        pointers[i] = state.getRawParameterValue(cachedIds[i]);
}
} // namespace hlv::parameters
