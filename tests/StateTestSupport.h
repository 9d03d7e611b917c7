#pragma once

#include "plugin/PluginProcessor.h"
#include "tests/support/HostileStateForms.h"
#include "tests/support/TestData.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

namespace hlv::test
{
using hlvtest::blobFromText;

inline juce::MemoryBlock saveState(HalvoraAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

inline void restoreState(HalvoraAudioProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation(block.getData(), (int) block.getSize());
}

inline std::unique_ptr<juce::XmlElement> blobXml(const juce::MemoryBlock& block)
{
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), (int) block.getSize());
}

inline juce::ValueTree blobTree(const juce::MemoryBlock& block)
{
    const auto xml = blobXml(block);
    return xml != nullptr ? juce::ValueTree::fromXml(*xml) : juce::ValueTree();
}

inline juce::MemoryBlock blobFromTree(const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    if (auto xml = tree.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, block);
    return block;
}

// Restores a room calibration of 0 dB in every band for the first `speakers`
// loudspeakers: the direct path is heard as it is, and no calibration is
// asked for, which would otherwise come into force on the room-model thread
// whenever it is done and change the levels a test measures.
inline void restoreFlatRoomCalibration(HalvoraAudioProcessor& processor, int speakers = 2)
{
    auto tree = blobTree(saveState(processor));
    auto calibration = tree.getChildWithName("ROOM_CALIBRATION");
    calibration.removeAllChildren(nullptr);
    calibration.setProperty("version", 1, nullptr);
    juce::ValueTree reference("REFERENCE");
    reference.setProperty("x", 5.3, nullptr);
    calibration.appendChild(reference, nullptr);
    for (int index = 0; index < speakers; ++index)
    {
        juce::ValueTree source("SOURCE");
        source.setProperty("index", index, nullptr);
        for (int band = 0; band < 16; ++band)
            source.setProperty("g" + juce::String(band), 0.0, nullptr);
        calibration.appendChild(source, nullptr);
    }
    restoreState(processor, blobFromTree(tree));
}

// One second of noise at 48 kHz through the processor; true when every
// output sample is finite.
inline bool renderOneSecondFinite(HalvoraAudioProcessor& processor)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    juce::MidiBuffer midi;
    const int channels = std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(channels, 512);
    bool finite = true;
    for (int done = 0; done < 48000; done += 512)
    {
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < 512; ++k)
                buffer.setSample(c, k, uniform(random));
        processor.processBlock(buffer, midi);
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < 512; ++k)
                finite = finite && std::isfinite(buffer.getSample(c, k));
    }
    return finite;
}

inline bool sameBytes(const juce::MemoryBlock& a, const juce::MemoryBlock& b)
{
    return a.getSize() == b.getSize() && std::memcmp(a.getData(), b.getData(), a.getSize()) == 0;
}

inline juce::ValueTree childOfType(const juce::ValueTree& tree, const char* type)
{
    return tree.getChildWithName(type);
}
} // namespace hlv::test
