// libFuzzer target for HalvoraAudioProcessor::setStateInformation: any bytes
// must restore or be refused without a crash, and the audio after them must
// stay finite. Where the framework's XML reader builds a tree from a text the
// walk in front of it let through, the walk's depth and element count must be
// the tree's own.
#include "plugin/PluginProcessor.h"
#include "plugin/StateBlob.h"
#include "plugin/XmlReaderWalk.h"
#include "tests/support/XmlTreeShape.h"

#include <cmath>
#include <cstdlib>

namespace
{
HalvoraAudioProcessor& processor()
{
    // Both live until the process ends: tearing the framework down in the
    // exit handlers while the processor still exists would be a fault of
    // this harness, not of the code under test.
    static auto* init = new juce::ScopedJuceInitialiser_GUI();
    static auto* instance = [] {
        auto* p = new HalvoraAudioProcessor();
        p->prepareToPlay(48000.0, 256);
        return p;
    }();
    juce::ignoreUnused(init);
    return *instance;
}

// The blob's text as the restore reads it, through the same gates.
void checkWalkAgainstReader(const uint8_t* data, size_t size)
{
    if (size <= 8 || size > (size_t) hlv::state::maximumBlobBytes)
        return;
    const auto declared = juce::ByteOrder::littleEndianInt(data + 4);
    if (declared == 0 || declared >= 0x80000000u)
        return;
    const auto length = std::min((size_t) declared, size - 8);
    const auto* text = reinterpret_cast<const char*>(data + 8);
    if (! hlv::state::isWellFormedUtf8(text, length))
        return;
    const auto string = juce::String::fromUTF8(text, (int) length);
    const auto walk = hlv::state::walkXmlRead(string, hlv::state::stateXmlReadBounds);
    if (walk.refused)
        return;
    if (const auto xml = juce::parseXML(string))
    {
        const auto shape = hlvtest::shapeOf(*xml);
        if (shape.deepestLevel != walk.deepestLevel || shape.elements != walk.tagElements
            || shape.attributes != walk.attributes)
            std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& p = processor();
    checkWalkAgainstReader(data, size);
    p.setStateInformation(data, (int) std::min(size, (size_t) 0x7fffffff));

    juce::AudioBuffer<float> buffer(std::max(p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), 256);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int k = 0; k < 256; ++k)
            buffer.setSample(c, k, std::sin(0.01f * (float) (k + c)));
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int k = 0; k < 256; ++k)
            if (! std::isfinite(buffer.getSample(c, k)))
                std::abort();

    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    return 0;
}
