/*
 * Converts two linear peaks to decibels and draws them as segmented bars under the highest level
 * since the last click. showPeaks stores the levels, raises the hold and requests a repaint; paint
 * derives the geometry from the current size and lights segments from the bottom up. Nothing
 * decays by itself: the bars stay until the next showPeaks, and a click resets only the hold.
 */
#include "ui/StereoLevelMeterComponent.h"

#include "ui/HdrRenderState.h"
#include "ui/HlvPalette.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
StereoLevelMeterComponent::StereoLevelMeterComponent() = default;
StereoLevelMeterComponent::~StereoLevelMeterComponent() = default;

float StereoLevelMeterComponent::levelDbFor(float linearPeak) noexcept
{
    const float magnitude = std::abs(linearPeak);
    // The threshold keeps zero away from the logarithm. NaN fails the comparison and becomes
    // silentDb, so the hold never turns into NaN. A peak of 0.5 gives about -6.0 dB.
    return magnitude > 0.000001f ? 20.0f * std::log10(magnitude) : silentDb;
}

int StereoLevelMeterComponent::litSegments(float levelDb) noexcept
{
    // clamp would pass NaN through, and converting that to int is undefined.
    if (std::isnan(levelDb))
        return 0;
    // Halves round to even: -30 dB (6.5 segments) lights six.
    const float fraction = std::clamp((levelDb + 60.0f) / 60.0f, 0.0f, 1.0f);
    return (int) std::nearbyint(fraction * (float) segmentCount);
}

juce::String StereoLevelMeterComponent::readoutText(float holdDb)
{
    if (holdDb <= -99.5f)
        return "-inf";
    return juce::String(holdDb, 1) + " dB";
}

// A size of 40 by 200 gives bars 179 high at y = 18: the left 13 wide at x = 5, a gap of 3, the
// right 14 wide at x = 21. An odd pixel goes to the right bar.
StereoLevelMeterComponent::Bars StereoLevelMeterComponent::barsFor(int w, int h) noexcept
{
    const int iw = std::max(w - 10, 0);
    const int ih = std::max(h - 6, 0);
    const int band = std::min(ih, 15);
    const int barHeight = ih - band;
    const int y = band + 3;
    // Below 13 px of width the halves would turn negative.
    const int leftWidth = std::max(0, std::min(iw, (iw - 3) / 2));
    const int gap = std::min(iw - leftWidth, 3);
    return { { 5, y, leftWidth, barHeight }, { 5 + leftWidth + gap, y, iw - leftWidth - gap, barHeight } };
}

juce::Rectangle<int> StereoLevelMeterComponent::segmentBounds(juce::Rectangle<int> bar, int segment) noexcept
{
    // The 24 is twelve gaps of 2 px. A bar of 179 gives (179 - 24) / 13 = 11 px per segment, and
    // segment 0 ends on the bar's bottom edge.
    const int sh = std::max(1, (bar.getHeight() - 24) / segmentCount);
    return { bar.getX() + 1, bar.getY() + bar.getHeight() - sh - segment * (sh + 2), std::max(bar.getWidth(), 3) - 2, sh };
}

void StereoLevelMeterComponent::showPeaks(float linearPeakLeft, float linearPeakRight)
{
    leftDb = levelDbFor(linearPeakLeft);
    rightDb = levelDbFor(linearPeakRight);
    peakHoldDb = std::max({ peakHoldDb, leftDb, rightDb });
    repaint();
}

void StereoLevelMeterComponent::mouseDown(const juce::MouseEvent&)
{
    peakHoldDb = silentDb;
    repaint();
}

void StereoLevelMeterComponent::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();

    g.setColour(ui::panelRaised.darker(0.06f));
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 4.0f);
    g.setColour(ui::outline.withAlpha((juce::uint8) 0x85));
    g.drawRoundedRectangle(0.5f, 0.5f, (float) std::max(w - 1, 0), (float) std::max(h - 1, 0), 4.0f, 0.7f);

    g.setColour(ui::textMuted);
    g.setFont(juce::Font(9.5f, juce::Font::bold));
    g.drawText(readoutText(peakHoldDb), juce::Rectangle<int>(0, 0, w, std::min(h, 15)), juce::Justification::centred,
               false);

    const auto bars = barsFor(w, h);
    paintBar(g, bars.left, leftDb);
    paintBar(g, bars.right, rightDb);
}

void StereoLevelMeterComponent::paintBar(juce::Graphics& g, juce::Rectangle<int> bar, float levelDb) const
{
    g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0x85));
    g.fillRoundedRectangle(bar.toFloat(), 2.0f);

    const bool edr = hdr::edrDrawingActive();
    const int lit = litSegments(levelDb);
    for (int i = 0; i < segmentCount; ++i)
    {
        // Segments 0 to 8 are green, 9 and 10 yellow, 11 and 12 red. Red first lights at about
        // -6.9 dB, where rounding reaches twelve segments.
        const bool hot = i >= 11;
        const auto colour = i <= 8 ? ui::green : hot ? ui::red : ui::yellow;
        if (i < lit)
            g.setColour(hdr::tagged(colour, hot ? hdr::tag::solidHot : hdr::tag::solid, edr));
        else
            g.setColour(colour.withAlpha((juce::uint8) 0x1A));
        g.fillRoundedRectangle(segmentBounds(bar, i).toFloat(), 1.0f);
    }
}
} // namespace hlv
