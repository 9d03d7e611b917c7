/*
 * Checks how raw parameter values become a room: setRaw puts a value straight into a fresh
 * processor's parameter state, and the test then asks the processor for the derived room box or
 * effective preset. The last test compares the choice parameters' names with the tables their
 * indexes address.
 */
#include <gtest/gtest.h>

#include "plugin/PluginProcessor.h"

#include <limits>

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Writes the atomic directly and so skips the parameter's range, which lets NaN, infinity and
// out-of-range values reach the code that reads it.
void setRaw(HalvoraAudioProcessor& processor, const char* id, float value)
{
    processor.parameterState.getRawParameterValue(id)->store(value);
}
} // namespace

TEST(RoomParameters, RoomDescriptionFollowsTheSizeParameters)
{
    HalvoraAudioProcessor processor;

    // Parameter defaults: 5.3 x 7.0 x 3.8 m.
    auto room = processor.getRoomDescription();
    EXPECT_FLOAT_EQ(room.maximum.x - room.minimum.x, 5.3f);
    EXPECT_FLOAT_EQ(room.maximum.y - room.minimum.y, 7.0f);
    EXPECT_FLOAT_EQ(room.maximum.z - room.minimum.z, 3.8f);

    struct Case
    {
        float raw, width, length, height;
    };
    // Non-finite values fall back to 5.3 x 7.5 x 3.5 m, which differs from the parameter defaults
    // in length and height. Finite ones are limited to 2..20 m: 1 gives 2, 25 gives 20 and 6.5
    // passes unchanged.
    const Case cases[] = { { notANumber, 5.3f, 7.5f, 3.5f }, { infinity, 5.3f, 7.5f, 3.5f }, { -infinity, 5.3f, 7.5f, 3.5f },
                           { 1.0f, 2.0f, 2.0f, 2.0f }, { 25.0f, 20.0f, 20.0f, 20.0f }, { 6.5f, 6.5f, 6.5f, 6.5f } };
    for (const auto& c : cases)
    {
        setRaw(processor, "roomWidthMetres", c.raw);
        setRaw(processor, "roomLengthMetres", c.raw);
        setRaw(processor, "roomHeightMetres", c.raw);
        room = processor.getRoomDescription();
        EXPECT_TRUE(room.isValid());
        // The box is centred on x and y with its floor at z = 0: 6.5 m wide runs from -3.25 to
        // 3.25.
        EXPECT_EQ(room.minimum.x, -0.5f * c.width) << c.raw;
        EXPECT_EQ(room.maximum.x, 0.5f * c.width) << c.raw;
        EXPECT_EQ(room.minimum.y, -0.5f * c.length) << c.raw;
        EXPECT_EQ(room.maximum.y, 0.5f * c.length) << c.raw;
        EXPECT_EQ(room.minimum.z, 0.0f);
        EXPECT_EQ(room.maximum.z, c.height) << c.raw;
    }
}

TEST(RoomParameters, EffectivePresetFromPresetAndCustomMaterials)
{
    HalvoraAudioProcessor processor;
    EXPECT_EQ(processor.getEffectiveRoomPreset().name, "Nice Studio");

    setRaw(processor, "roomPreset", 2.0f);
    auto preset = processor.getEffectiveRoomPreset();
    EXPECT_EQ(preset.id, 2);
    EXPECT_EQ(preset.surfaceMaterials, hlv::presets[2].surfaceMaterials);

    // Each slot reads its own parameter; choice 1 maps to material 0.
    const std::array<float, 6> choices { 0.0f, 1.0f, 2.0f, 3.0f, 2.0f, 1.0f };
    for (size_t k = 0; k < 6; ++k)
        setRaw(processor, hlv::parameters::roomSurfaceMaterials[k], choices[k]);
    setRaw(processor, "customRoomMaterialsEnabled", 1.0f);
    preset = processor.getEffectiveRoomPreset();
    // Custom materials report id 1 although roomPreset still holds 2.
    EXPECT_EQ(preset.id, 1);
    EXPECT_EQ(preset.name, "Custom Materials");
    EXPECT_TRUE(preset.valid);
    EXPECT_EQ(preset.surfaceMaterials, (std::array<int, 6> { 0, 0, 2, 3, 2, 0 }));

    // A NaN switch reads as off, so the stored preset 2 applies again.
    setRaw(processor, "customRoomMaterialsEnabled", notANumber);
    EXPECT_EQ(processor.getEffectiveRoomPreset().id, 2);
}

TEST(RoomParameters, ChoiceNamesAreTheRoomTables)
{
    HalvoraAudioProcessor processor;
    auto* preset = dynamic_cast<juce::AudioParameterChoice*>(processor.parameterState.getParameter("roomPreset"));
    auto* floor = dynamic_cast<juce::AudioParameterChoice*>(processor.parameterState.getParameter("floorMaterial"));
    ASSERT_NE(preset, nullptr);
    ASSERT_NE(floor, nullptr);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(preset->choices[i].toStdString(), hlv::presets[(size_t) i].name);
        EXPECT_EQ(floor->choices[i].toStdString(), hlv::materials[(size_t) i].name);
    }
}
