// libFuzzer target for HalvoraAudioProcessor::setStateInformation: any bytes
// must restore or be refused without a crash, and the audio after them must
// stay finite.
#include "plugin/PluginProcessor.h"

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
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& p = processor();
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
