#pragma once

#include "engine/room/EarlyReflectionRenderer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace hlv
{
// The small graph of how the virtual room colours the low end at the
// listener: left, centre and right level curves over a logarithmic axis from
// 20 Hz to the room-mode maximum, -12..+12 dB, with a one-line summary.
// Draws the record it is given; computes nothing acoustic.
class RoomModeResponseComponent : public juce::Component
{
public:
    static constexpr float fallbackMaximumFrequencyHz = 320.0f;

    RoomModeResponseComponent();
    ~RoomModeResponseComponent() override;

    void paint(juce::Graphics&) override;

    // Copies the whole record and repaints, unless it equals the one shown.
    void setResponse(const CoherentFrequencyResponse&);
    const CoherentFrequencyResponse& getResponse() const noexcept { return response; }

    // The plot rectangle in view coordinates: x0 = 31, y0 = 20.
    struct Plot
    {
        float x0 = 31.0f, y0 = 20.0f, width = 0.0f, height = 0.0f;
        float right() const noexcept { return x0 + width; }
        float bottom() const noexcept { return y0 + height; }
        bool drawable() const noexcept { return width > 1.0f && height > 1.0f; }
        float yForLevel(float db) const noexcept { return bottom() - height * (db + 12.0f) / 24.0f; }
    };
    static Plot plotFor(int width, int height) noexcept;

    // The axis needs a maximum above 20 Hz: anything else is drawn with 320 Hz.
    static float axisMaximumFrequency(float recordMaximumHz) noexcept;
    // Frequency of grid line k (0..4) and its label ("20", then rounded Hz).
    static double gridFrequency(int k, float maximumHz) noexcept;
    static juce::String frequencyLabel(int k, float maximumHz);
    // "+12", "+6", "0", "-6", "-12".
    static juce::String levelLabel(int db);
    static juce::String statusText(const CoherentFrequencyResponse&);

    // One row's curve, cut where it leaves the band one pixel inside the plot
    // and resumed where it comes back. lineSegments counts the lines drawn.
    static juce::Path curvePath(const std::array<float, CoherentFrequencyResponse::pointCount>& levelsDb,
                                const Plot&, float maximumHz, int& lineSegments);

private:
    CoherentFrequencyResponse response;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RoomModeResponseComponent)
};
} // namespace hlv
