#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class HalvoraAudioProcessor;

namespace hlv
{
// The routing grid: one row per loudspeaker, one column per host input.
// Placeholder drawing without editing: the full routing view replaces this
// file.
class RoutingMatrixComponent : public juce::Component
{
public:
    explicit RoutingMatrixComponent(HalvoraAudioProcessor&);
    ~RoutingMatrixComponent() override;

    void paint(juce::Graphics&) override;

    // Width and height for the matrix's counts (at least one row and column).
    static juce::Rectangle<int> sizeFor(int inputCount, int speakerCount);

private:
    HalvoraAudioProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RoutingMatrixComponent)
};
} // namespace hlv
