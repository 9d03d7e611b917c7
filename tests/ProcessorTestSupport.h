#pragma once

#include "plugin/PluginProcessor.h"

#include <memory>

namespace hlv::test
{
// Builds a processor as a given wrapper would: the wrapper type decides the
// default buses.
inline std::unique_ptr<HalvoraAudioProcessor> makeProcessorFor(juce::AudioProcessor::WrapperType wrapper)
{
    auto& current = juce::PluginHostType::jucePlugInClientCurrentWrapperType;
    const auto previous = current;
    current = wrapper;
    auto processor = std::make_unique<HalvoraAudioProcessor>();
    current = previous;
    return processor;
}
} // namespace hlv::test
