#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace hlv
{
// Two vertical bars of thirteen segments (left and right level) under a
// peak-hold readout. Shows what it is given; a click clears the hold.
class StereoLevelMeterComponent : public juce::Component
{
public:
    static constexpr int segmentCount = 13;
    static constexpr float silentDb = -100.0f;

    StereoLevelMeterComponent();
    ~StereoLevelMeterComponent() override;

    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;

    // One refresh: the two published linear peaks as levels, the hold
    // raised (never lowered), then a repaint.
    void showPeaks(float linearPeakLeft, float linearPeakRight);

    // 20 log10 |peak|, or silentDb when the peak is not above 0.000001.
    static float levelDbFor(float linearPeak) noexcept;
    // Segments lit for a level: -60 dB and below none, 0 dB and above all.
    static int litSegments(float levelDb) noexcept;
    // "-inf" at -99.5 dB and below, else one decimal and " dB".
    static juce::String readoutText(float peakHoldDb);

    struct Bars
    {
        juce::Rectangle<int> left, right;
    };
    static Bars barsFor(int width, int height) noexcept;
    // Segment i (0 at the bottom) of a bar.
    static juce::Rectangle<int> segmentBounds(juce::Rectangle<int> bar, int segment) noexcept;

    float leftDb = silentDb;
    float rightDb = silentDb;
    float peakHoldDb = silentDb;

private:
    void paintBar(juce::Graphics&, juce::Rectangle<int> bar, float levelDb) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(StereoLevelMeterComponent)
};
} // namespace hlv
