#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace hlv
{
// Two vertical level bars with a peak-hold readout. Placeholder drawing: the
// full meter view replaces this file.
class StereoLevelMeterComponent : public juce::Component
{
public:
    StereoLevelMeterComponent();
    ~StereoLevelMeterComponent() override;

    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;

    float leftDb = -100.0f;
    float rightDb = -100.0f;
    float peakHoldDb = -100.0f;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(StereoLevelMeterComponent)
};
} // namespace hlv
