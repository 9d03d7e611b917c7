#include "plugin/Parameters.h"
#include "engine/binaural/SceneModel.h"

namespace hlv::parameters
{
const std::array<CachedInfo, cachedCount> cachedParameters { {
    { "debugDownmixEnabled", 1.0f },
    { "inputGainDb", 0.0f },
    { "debugOutputGainDb", 0.0f },
    { "speakerLayout", 0.0f },
    { "roomModesAmount", 30.0f },
    { "roomModesMaximumFrequency", 300.0f },
    { "modalDamping", 0.0f },
    { "earlyReflectionsAmount", 30.0f },
    { "roomPreset", 0.0f },
    { "virtualReverbAmount", 100.0f },
    { "reverbLowCutHz", 80.0f },
    { "reverbHighCutHz", 16000.0f },
    { "distanceDrrAmount", 100.0f },
    { "directionalReverbAmount", 100.0f },
    { "ambientAmount", 100.0f },
    { "reflectionMixAmount", 30.0f },
    { "roomInfluenceFrequencyHz", 20000.0f },
    { "roomWidthMetres", 5.3f },
    { "roomLengthMetres", 7.0f },
    { "roomHeightMetres", 3.8f },
    { "customRoomMaterialsEnabled", 0.0f },
    { "leftWallMaterial", 0.0f },
    { "rightWallMaterial", 0.0f },
    { "frontWallMaterial", 0.0f },
    { "backWallMaterial", 0.0f },
    { "floorMaterial", 0.0f },
    { "ceilingMaterial", 0.0f },
} };

namespace
{
    juce::StringArray toStringArray(const char* const* names, size_t count)
    {
        juce::StringArray result;
        for (size_t i = 0; i < count; ++i)
            result.add(names[i]);
        return result;
    }

    std::unique_ptr<juce::AudioParameterFloat> makeFloat(const char* id, const char* name,
                                                         float start, float end, float step, float skew,
                                                         float defaultValue, const char* label)
    {
        return std::make_unique<juce::AudioParameterFloat>(juce::ParameterID { id, 1 }, name,
                                                           juce::NormalisableRange<float>(start, end, step, skew),
                                                           defaultValue, label);
    }

    std::unique_ptr<juce::AudioParameterBool> makeSwitch(const char* id, const char* name, bool defaultValue)
    {
        return std::make_unique<juce::AudioParameterBool>(juce::ParameterID { id, 1 }, name, defaultValue);
    }

    std::unique_ptr<juce::AudioParameterChoice> makeChoice(const char* id, const juce::String& name,
                                                           const juce::StringArray& choices)
    {
        return std::make_unique<juce::AudioParameterChoice>(juce::ParameterID { id, 1 }, name, choices, 0);
    }
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
{
    const auto layouts = toStringArray(hlv::speakerLayoutNames.data(), hlv::speakerLayoutNames.size());
    const auto presets = toStringArray(roomPresetNames.data(), roomPresetNames.size());
    const auto materials = toStringArray(materialNames.data(), materialNames.size());

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(makeSwitch("debugDownmixEnabled", "Debug Downmix Fallback", true),
               makeSwitch("hrtfOutputEnabled", "Enable HRTF Output", true),
               makeFloat("inputGainDb", "Input Gain", -24.0f, 6.0f, 0.1f, 1.0f, 0.0f, "dB"),
               makeFloat("debugOutputGainDb", "Output Gain", -24.0f, 6.0f, 0.1f, 1.0f, 0.0f, "dB"),
               makeChoice("speakerLayout", "Speaker Layout", layouts),
               makeFloat("roomModesAmount", "Room Modes Amount", 0.0f, 100.0f, 0.1f, 1.0f, 30.0f, "%"),
               makeChoice("roomPreset", "Room Preset", presets),
               makeFloat("virtualReverbAmount", "Reverb", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%"),
               makeFloat("reverbLowCutHz", "Low Cut", 20.0f, 500.0f, 1.0f, 0.45f, 80.0f, "Hz"),
               makeFloat("reverbHighCutHz", "High Cut", 1000.0f, 20000.0f, 10.0f, 0.45f, 16000.0f, "Hz"),
               makeFloat("roomModesMaximumFrequency", "Room Modes Max Frequency", 20.0f, 500.0f, 1.0f, 0.45f, 300.0f, "Hz"),
               makeFloat("modalDamping", "Modal Damping", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f, "%"),
               makeFloat("earlyReflectionsAmount", "Early Reflections Amount", 0.0f, 100.0f, 0.1f, 1.0f, 30.0f, "%"),
               makeFloat("distanceDrrAmount", "Distance", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%"),
               makeFloat("directionalReverbAmount", "Directional Reverb Amount", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%"),
               makeFloat("ambientAmount", "Ambience", 0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%"),
               makeFloat("reflectionMixAmount", "Reflection Mix", 0.0f, 100.0f, 0.1f, 1.0f, 30.0f, "%"),
               makeFloat("roomInfluenceFrequencyHz", "Room Influence Frequency", 20.0f, 20000.0f, 1.0f, 0.25f, 20000.0f, "Hz"),
               makeFloat("roomWidthMetres", "Room X", 2.0f, 20.0f, 0.01f, 1.0f, 5.3f, "m"),
               makeFloat("roomLengthMetres", "Room Y", 2.0f, 20.0f, 0.01f, 1.0f, 7.0f, "m"),
               makeFloat("roomHeightMetres", "Room Z", 2.0f, 20.0f, 0.01f, 1.0f, 3.8f, "m"),
               makeSwitch("customRoomMaterialsEnabled", "Use Custom Room Materials", false));

    for (size_t i = 0; i < roomSurfaceMaterials.size(); ++i)
        layout.add(makeChoice(roomSurfaceMaterials[i], "Room Surface Material " + juce::String((int) i + 1), materials));

    return layout;
}

void CachedValues::attach(juce::AudioProcessorValueTreeState& state)
{
    for (size_t i = 0; i < pointers.size(); ++i)
        pointers[i] = state.getRawParameterValue(cachedParameters[i].id);
}
} // namespace hlv::parameters
