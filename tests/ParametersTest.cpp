/*
 * Pins down the parameters the host sees and the values the audio code reads back from them. Two
 * tests compare a fresh processor with fixed ids, names, defaults, ranges and choice lists. The
 * other two attach CachedValues to the parameter state, store non-finite numbers directly in the
 * raw values and expect get() to answer with the default. Each test builds its own processor, so
 * stored values do not carry over.
 */
#include <gtest/gtest.h>
#include "plugin/PluginProcessor.h"

#include <cmath>
#include <limits>

namespace
{
struct Expected
{
    const char* id;
    const char* name;
    // In the parameter's own unit, not the host's 0 to 1 scale: metres for a room side, an index
    // for a choice, 0 or 1 for a switch.
    float defaultRaw;
};

// Row i is compared with the host's parameter i, so the order of the rows is part of the test. A
// parameter added, removed or moved in the processor needs the same change here.
const Expected expectedParameters[] = {
    { "debugDownmixEnabled", "Debug Downmix Fallback", 1 },
    { "hrtfOutputEnabled", "Enable HRTF Output", 1 },
    { "inputGainDb", "Input Gain", 0 },
    { "debugOutputGainDb", "Output Gain", 0 },
    { "speakerLayout", "Speaker Layout", 0 },
    { "roomModesAmount", "Room Modes Amount", 30 },
    { "roomPreset", "Room Preset", 0 },
    { "virtualReverbAmount", "Reverb", 100 },
    { "reverbLowCutHz", "Low Cut", 80 },
    { "reverbHighCutHz", "High Cut", 16000 },
    { "roomModesMaximumFrequency", "Room Modes Max Frequency", 300 },
    { "modalDamping", "Modal Damping", 0 },
    { "earlyReflectionsAmount", "Early Reflections Amount", 30 },
    { "distanceDrrAmount", "Distance", 100 },
    { "directionalReverbAmount", "Directional Reverb Amount", 100 },
    { "ambientAmount", "Ambience", 100 },
    { "reflectionMixAmount", "Reflection Mix", 30 },
    { "roomInfluenceFrequencyHz", "Room Influence Frequency", 20000 },
    { "roomWidthMetres", "Room X", 5.3f },
    { "roomLengthMetres", "Room Y", 7.0f },
    { "roomHeightMetres", "Room Z", 3.8f },
    { "customRoomMaterialsEnabled", "Use Custom Room Materials", 0 },
    { "leftWallMaterial", "Room Surface Material 1", 0 },
    { "rightWallMaterial", "Room Surface Material 2", 0 },
    { "frontWallMaterial", "Room Surface Material 3", 0 },
    { "backWallMaterial", "Room Surface Material 4", 0 },
    { "floorMaterial", "Room Surface Material 5", 0 },
    { "ceilingMaterial", "Room Surface Material 6", 0 },
};
} // namespace

TEST(Parameters, HostSeesTwentyEightInOrderWithNamesAndDefaults)
{
    HalvoraAudioProcessor processor;
    const auto& parameters = processor.getParameters();
    // Has to stop the test on failure, because the loop uses the processor's count to index the 28
    // rows of the table.
    ASSERT_EQ(parameters.size(), 28);
    for (int i = 0; i < parameters.size(); ++i)
    {
        SCOPED_TRACE(expectedParameters[i].id);
        // The host's list holds base-class pointers; the id is reachable only through the derived
        // type.
        auto* withId = dynamic_cast<juce::RangedAudioParameter*>(parameters[i]);
        ASSERT_NE(withId, nullptr);
        EXPECT_EQ(withId->getParameterID(), juce::String(expectedParameters[i].id));
        EXPECT_EQ(withId->getName(100), juce::String(expectedParameters[i].name));
        EXPECT_EQ(withId->getVersionHint(), 1);
        // Reads the live value of a new processor, which shows that it starts out at the default.
        EXPECT_FLOAT_EQ(processor.parameterState.getRawParameterValue(expectedParameters[i].id)->load(),
                        expectedParameters[i].defaultRaw);
    }
}

TEST(Parameters, RangesStepsAndSkews)
{
    HalvoraAudioProcessor processor;
    auto range = [&](const char* id) { return processor.parameterState.getParameterRange(id); };

    EXPECT_FLOAT_EQ(range("roomWidthMetres").interval, 0.01f);
    EXPECT_FLOAT_EQ(range("roomWidthMetres").start, 2.0f);
    EXPECT_FLOAT_EQ(range("roomWidthMetres").end, 20.0f);
    EXPECT_FLOAT_EQ(range("reverbHighCutHz").interval, 10.0f);
    EXPECT_FLOAT_EQ(range("reverbHighCutHz").start, 1000.0f);

    // Skewed ranges put their midpoint far below the arithmetic middle.
    EXPECT_LT(range("roomInfluenceFrequencyHz").convertFrom0to1(0.5f), 2000.0f);
    // The limits are 70 % of a middle value: 7350 Hz here and 182 Hz on the next line. An unskewed
    // range would return its middle at 0.5.
    EXPECT_LT(range("reverbHighCutHz").convertFrom0to1(0.5f), 10500.0f * 0.7f);
    EXPECT_LT(range("roomModesMaximumFrequency").convertFrom0to1(0.5f), 260.0f * 0.7f);

    auto* layout = dynamic_cast<juce::AudioParameterChoice*>(processor.parameterState.getParameter("speakerLayout"));
    ASSERT_NE(layout, nullptr);
    // A choice is stored as its index, so the order matters as much as the text: a raw value of 1
    // selects "5.1".
    EXPECT_EQ(layout->choices, juce::StringArray({ "2.0", "5.1", "7.1", "7.1.4", "9.1.4", "9.1.6" }));
    auto* material = dynamic_cast<juce::AudioParameterChoice*>(processor.parameterState.getParameter("floorMaterial"));
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->choices[3], juce::String("35 cm polyester treatment (estimated)"));
}

TEST(Parameters, NonFiniteRawValuesReadAsDefaults)
{
    HalvoraAudioProcessor processor;
    hlv::parameters::CachedValues cached;
    cached.attach(processor.parameterState);

    using C = hlv::parameters::Cached;
    // These point at the raw atomics. Storing through them skips the parameter's own conversion,
    // which is how a non-finite value can be put there.
    auto* width = processor.parameterState.getRawParameterValue("roomWidthMetres");
    auto* gain = processor.parameterState.getRawParameterValue("inputGainDb");
    // NaN fails every ordered comparison, so a range check can let it through; the infinities test
    // both ends.
    const float cases[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity() };
    for (float bad : cases)
    {
        width->store(bad);
        gain->store(bad);
        // The width shows that the fallback belongs to the parameter, as a general fallback of 0
        // would satisfy only the gain below.
        EXPECT_FLOAT_EQ(cached.get(C::roomWidthMetres), 5.3f);
        EXPECT_FLOAT_EQ(cached.get(C::inputGainDb), 0.0f);
    }
    // A finite value must be read again at once: the fallback is not remembered from the bad
    // reads.
    width->store(12.5f);
    EXPECT_FLOAT_EQ(cached.get(C::roomWidthMetres), 12.5f);
    EXPECT_TRUE(cached.getSwitch(C::debugDownmixEnabled));
}

// The cached fallback of every parameter is the default the host sees.
TEST(Parameters, CachedFallbacksAreTheHostDefaults)
{
    HalvoraAudioProcessor processor;
    hlv::parameters::CachedValues cached;
    cached.attach(processor.parameterState);

    for (int i = 0; i < hlv::parameters::cachedCount; ++i)
    {
        // One index serves both the enum and cachedIds, so the two must list the parameters in the
        // same order.
        const auto which = static_cast<hlv::parameters::Cached>(i);
        const char* id = hlv::parameters::cachedIds[(size_t) i];
        SCOPED_TRACE(id);
        auto* parameter = processor.parameterState.getParameter(id);
        ASSERT_NE(parameter, nullptr);
        // getDefaultValue() is on the 0 to 1 scale and has to be converted before it can be
        // compared. On a linear range from 2 to 20, for instance, 0.1833 stands for about 5.3.
        const float hostDefault = parameter->convertFrom0to1(parameter->getDefaultValue());
        // Without the NaN, get() would return the stored value, which already equals the default,
        // and a wrong fallback would go unnoticed.
        processor.parameterState.getRawParameterValue(id)->store(std::numeric_limits<float>::quiet_NaN());
        EXPECT_FLOAT_EQ(cached.get(which), hostDefault);
    }
}
