/*
 * Constructs the processor once and checks the name it reports.
 */
#include <gtest/gtest.h>
#include "plugin/PluginProcessor.h"

TEST(ProcessorSmoke, ConstructsAndNamesItself)
{
    HalvoraAudioProcessor processor;
    EXPECT_EQ(processor.getName(), juce::String("Halvora (HLV)"));
}
