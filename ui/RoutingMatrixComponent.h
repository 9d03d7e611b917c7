#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class HalvoraAudioProcessor;

namespace hlv
{
struct SpeakerLayout;

// The Routing page's grid: one row per loudspeaker with solo and mute, one
// column per host input, one cell per crossing. Reads and writes the
// processor's routing matrix directly (message thread, no lock); the audio
// thread picks an edit up at its next block.
class RoutingMatrixComponent : public juce::Component
{
public:
    static constexpr int headerHeight = 28;
    static constexpr int rowHeight = 28;
    static constexpr int labelColumnWidth = 132;
    static constexpr int columnWidth = 62;

    explicit RoutingMatrixComponent(HalvoraAudioProcessor&);
    ~RoutingMatrixComponent() override;

    void mouseDown(const juce::MouseEvent&) override;
    void mouseDoubleClick(const juce::MouseEvent&) override;
    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint(juce::Graphics&) override;

    // The view's size for the matrix's counts (at least one row and column).
    static juce::Rectangle<int> boundsFor(int inputCount, int speakerCount) noexcept;

    // A row's label: the layout's loudspeaker label, or "S" and the row
    // number counted from 1 for rows the layout does not have.
    static juce::String rowLabel(const SpeakerLayout&, int row);

private:
    HalvoraAudioProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RoutingMatrixComponent)
};
} // namespace hlv
