/*
 * Draws up to three level curves over a logarithmic frequency axis that starts at 20 Hz, with
 * grid, legend and status line. setResponse stores a record and asks for a repaint only when it
 * differs; paint then works from that stored record alone. plotFor gives the plot area,
 * axisMaximumFrequency supplies a usable upper limit to grid, curves and status text, and
 * curvePath turns one row of levels into a path cut at the plot's edges. Grid and curves use the
 * same logarithmic mapping, so a change to one must be made to the other.
 */
#include "ui/RoomModeResponseComponent.h"

#include "ui/HdrRenderState.h"
#include "ui/HlvPalette.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
constexpr int rowCount = 3;
const char* const rowLetters[rowCount] = { "L", "C", "R" };

juce::Colour rowColour(int row)
{
    return row == CoherentFrequencyResponse::left ? ui::orange : row == CoherentFrequencyResponse::centre ? ui::cyan : ui::purple;
}

juce::PathStrokeType curveStroke(float width)
{
    // Butt caps end a stroke at the path's own end, so the wide glow strokes are not lengthened
    // past the point where a curve was cut.
    return { width, juce::PathStrokeType::mitered, juce::PathStrokeType::butt };
}

// One stroke of a curve. The passes run in array order over the same path, so widths must fall
// from entry to entry, or a later stroke would cover the earlier ones.
struct CurvePass
{
    float width;
    bool highlight;
    juce::uint8 glowTag;
};

// Outer, middle and inner glow, the line, then its highlight.
constexpr CurvePass curvePasses[] { { 4.25f, false, hdr::tag::outerGlow }, { 3.25f, false, hdr::tag::middleGlow },
                                    { 2.25f, false, hdr::tag::innerGlow }, { 1.25f, false, hdr::tag::core },
                                    { 0.48f, true, hdr::tag::highlight } };
} // namespace

RoomModeResponseComponent::RoomModeResponseComponent()
{
    response.maximumFrequencyHz = fallbackMaximumFrequencyHz;
}

RoomModeResponseComponent::~RoomModeResponseComponent() = default;

// A new field that paint uses must join this comparison, or a change in it alone would not show.
// NaN never equals itself, so a record with a NaN level always counts as changed.
void RoomModeResponseComponent::setResponse(const CoherentFrequencyResponse& newResponse)
{
    // The refresh hands the graph a new record periodically: an unchanged one
    // is no reason to paint.
    const bool same = newResponse.magnitudeDb == response.magnitudeDb && newResponse.hasChannel == response.hasChannel
                      && newResponse.reflectionLevel == response.reflectionLevel
                      && newResponse.maximumFrequencyHz == response.maximumFrequencyHz
                      && newResponse.pathCount == response.pathCount;
    if (same)
        return;
    response = newResponse;
    repaint();
}

RoomModeResponseComponent::Plot RoomModeResponseComponent::plotFor(int w, int h) noexcept
{
    // Margins come off first, then up to 5 and 4 pixels more, without going below zero. A 400 x
    // 240 component gives 338 - 5 = 333 by 200 - 4 = 196; at 64 pixels wide, a is 2 and the width
    // 0.
    const int a = std::max(w - 62, 0);
    const int b = std::max(h - 40, 0);
    Plot plot;
    plot.width = (float) (a - std::min(a, 5));
    plot.height = (float) (b - std::min(b, 4));
    return plot;
}

float RoomModeResponseComponent::axisMaximumFrequency(float recordMaximumHz) noexcept
{
    // Rejects NaN, infinity and anything up to 20 Hz. At exactly 20 the logarithmic span, which
    // the x positions are divided by, would be zero.
    return std::isfinite(recordMaximumHz) && recordMaximumHz > 20.0f ? recordMaximumHz : fallbackMaximumFrequencyHz;
}

double RoomModeResponseComponent::gridFrequency(int k, float maximumHz) noexcept
{
    // Equal steps in k are equal frequency ratios. With a maximum of 320 Hz the ratio is 16 and
    // each step doubles: 20, 40, 80, 160, 320.
    return 20.0 * std::pow((double) axisMaximumFrequency(maximumHz) / 20.0, (double) k / 4.0);
}

juce::String RoomModeResponseComponent::frequencyLabel(int k, float maximumHz)
{
    return k == 0 ? juce::String("20") : juce::String(juce::roundToInt(gridFrequency(k, maximumHz)));
}

juce::String RoomModeResponseComponent::levelLabel(int db)
{
    return db > 0 ? "+" + juce::String(db) : juce::String(db);
}

juce::String RoomModeResponseComponent::statusText(const CoherentFrequencyResponse& r)
{
    // Tested before any number is formatted, so a reflection level this close to zero shows
    // neither path count nor maximum.
    if (r.reflectionLevel <= 0.00001f)
        return "Bypassed";
    // Two decimals rounded half up (printing alone rounds exact halves to even).
    const double amount = std::floor((double) r.reflectionLevel * 100.0 + 0.5) / 100.0;
    // A level of 0.125 has become floor(12.5 + 0.5) / 100 = 0.13 by now.
    return juce::String(r.pathCount) + " paths  |  " + juce::String(amount, 2) + "x  |  max "
         + juce::String(axisMaximumFrequency(r.maximumFrequencyHz)) + " Hz";
}

// Walks the points in pairs: two inside give a line, one inside gives a line cut at the edge, and
// two outside give nothing. lineSegments counts the lines, because a lone inside point starts a
// subpath that has nothing to stroke.
juce::Path RoomModeResponseComponent::curvePath(const std::array<float, CoherentFrequencyResponse::pointCount>& levels,
                                                const Plot& plot, float maximumHz, int& lineSegments)
{
    lineSegments = 0;
    juce::Path path;

    // The band one pixel inside the plot at each end; NaN is outside.
    const float pixelDb = 24.0f / std::max(plot.height, 1.0f);
    // The axis spans 24 dB, so a plot 240 pixels high has 0.1 dB per pixel and a band from -11.9
    // to 11.9.
    const float lo = -12.0f + pixelDb, hi = 12.0f - pixelDb;
    const auto inside = [lo, hi](float v) { return v >= lo && v <= hi; };

    const double maxHz = axisMaximumFrequency(maximumHz);
    const double logSpan = std::log(maxHz / 20.0);
    const auto xOf = [&](int p) {
        // The levels carry no frequencies: point p is taken to lie at this logarithmically spaced
        // one. The logarithm below undoes the power, so points are evenly spaced across the plot,
        // from x0 to x0 plus its width.
        const double f = 20.0 * std::pow(maxHz / 20.0, (double) p / (double) (CoherentFrequencyResponse::pointCount - 1));
        return plot.x0 + (float) ((double) plot.width * std::log(f / 20.0) / logSpan);
    };

    float previous = levels[0];
    float previousX = xOf(0);
    bool previousInside = inside(previous);
    // A JUCE path that gets a lineTo while empty starts at (0, 0), so an inside first point must
    // open the subpath itself.
    if (previousInside)
        path.startNewSubPath(previousX, plot.yForLevel(previous));

    for (int p = 1; p < CoherentFrequencyResponse::pointCount; ++p)
    {
        const float value = levels[(size_t) p];
        const float x = xOf(p);
        const bool isInside = inside(value);

        if (previousInside && isInside)
        {
            path.lineTo(x, plot.yForLevel(value));
            ++lineSegments;
        }
        else if (previousInside != isInside)
        {
            // A NaN would pass through the clamp below and put NaN coordinates into the path.
            if (std::isnan(value) || std::isnan(previous))
            {
                // No edge to cut at: the curve just stops, or restarts at the point.
                if (isInside)
                    path.startNewSubPath(x, plot.yForLevel(value));
            }
            else
            {
                // Exactly one of the two points is inside here, so the lower one being under lo
                // settles which edge was crossed. It also means the two differ, and the division
                // below is not by zero.
                const bool lowEdge = std::min(previous, value) < lo;
                const float edge = lowEdge ? lo : hi;
                // From 10 to 14 dB with hi at 11.9, t is 1.9 / 4 = 0.475, so the cut lies just
                // short of halfway between the two points.
                const float t = std::clamp((edge - previous) / (value - previous), 0.0f, 1.0f);
                const juce::Point<float> crossing(previousX + t * (x - previousX),
                                                  lowEdge ? plot.bottom() - 1.0f : plot.y0 + 1.0f);
                if (previousInside)
                {
                    path.lineTo(crossing);
                }
                else
                {
                    // Coming back into the band needs a new subpath, or the line would join on to
                    // where the curve last left it.
                    path.startNewSubPath(crossing);
                    path.lineTo(x, plot.yForLevel(value));
                }
                ++lineSegments;
            }
        }

        // The original point is carried on, not the crossing, so the next pair is interpolated
        // from real levels.
        previous = value;
        previousX = x;
        previousInside = isInside;
    }
    return path;
}

void RoomModeResponseComponent::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    // Read once, so the title and all curve strokes of one paint use the same mode.
    const bool edr = hdr::edrDrawingActive();

    g.setColour(ui::panelRaised.darker(0.035f));
    g.fillRoundedRectangle(0.0f, 0.0f, (float) w, (float) h, 10.0f);
    g.setColour(ui::outline.withAlpha((juce::uint8) 0x57));
    // The half-pixel inset puts the one-pixel outline on pixel centres, which keeps its straight
    // sides sharp.
    g.drawRoundedRectangle(0.5f, 0.5f, (float) std::max(w - 1, 0), (float) std::max(h - 1, 0), 10.0f, 1.0f);

    g.setFont(juce::Font(11.5f, juce::Font::bold));
    g.setColour(hdr::tagged(ui::text, hdr::tag::title, edr));
    g.drawText("L / C / R Room Response", juce::Rectangle<int>(6, 0, std::max(w - 12, 0), std::min(h, 18)),
               juce::Justification::centredLeft, true);

    const auto plot = plotFor(w, h);
    // Without a usable plot only the panel and its title appear; grid, legend, curves and status
    // are all left out.
    if (! plot.drawable())
        return;

    g.setFont(juce::Font(9.0f));
    for (const int db : { -12, -6, 0, 6, 12 })
    {
        const float y = plot.yForLevel((float) db);
        g.setColour(db == 0 ? ui::outline : ui::grid);
        // Only the line is rounded to a whole pixel, to keep it sharp; its label stays centred on
        // the exact position.
        g.fillRect(juce::Rectangle<float>(plot.x0, std::round(y), plot.width, 1.0f));
        g.setColour(ui::textMuted);
        g.drawText(levelLabel(db), juce::Rectangle<float>(1.0f, y - 6.0f, 27.0f, 12.0f),
                   juce::Justification::centredRight, false);
    }

    const double maxHz = axisMaximumFrequency(response.maximumFrequencyHz);
    const double logSpan = std::log(maxHz / 20.0);
    for (int k = 0; k <= 4; ++k)
    {
        // maxHz has already been through axisMaximumFrequency, so passing it again changes
        // nothing. The five lines fall at quarters of the plot width.
        const float x = plot.x0 + (float) ((double) plot.width * std::log(gridFrequency(k, (float) maxHz) / 20.0) / logSpan);
        g.setColour(ui::grid);
        g.fillRect(juce::Rectangle<float>(std::round(x), plot.y0, 1.0f, plot.height));
        g.setColour(ui::textMuted);
        g.drawText(frequencyLabel(k, (float) maxHz), juce::Rectangle<float>(x - 17.0f, plot.bottom(), 34.0f, 13.0f),
                   juce::Justification::centred, false);
    }

    const int stripSpan = std::min(w, 126);
    const juce::Rectangle<int> strip(w - stripSpan + 3, 0, std::max(stripSpan - 6, 0), std::min(h, 18));
    int cellX = strip.getX();
    for (int row = 0; row < rowCount; ++row)
    {
        // An absent channel does not advance cellX, so the remaining legend entries close up.
        if (! response.hasChannel[(size_t) row])
            continue;
        // Cells shrink to the space left: a component 80 pixels wide has a 74-pixel strip, which
        // gives 28, 28 and 18.
        const int cellWidth = std::min(28, strip.getRight() - cellX);
        g.setColour(rowColour(row));
        g.drawLine((float) cellX, 9.0f, (float) cellX + 8.0f, 9.0f, 2.0f);
        g.setColour(ui::textMuted);
        g.drawText(rowLetters[row], juce::Rectangle<int>(cellX, strip.getY(), std::max(cellWidth, 0), strip.getHeight()),
                   juce::Justification::centred, false);
        cellX += std::max(cellWidth, 0);
    }

    for (int row = 0; row < rowCount; ++row)
    {
        if (! response.hasChannel[(size_t) row])
            continue;
        int segments = 0;
        const auto path = curvePath(response.magnitudeDb[(size_t) row], plot, (float) maxHz, segments);
        if (segments == 0)
            continue;

        const auto colour = rowColour(row);
        for (const auto& pass : curvePasses)
        {
            // With nothing left to draw into, the remaining strokes would only cost time.
            if (g.isClipEmpty())
                break;
            const auto base = pass.highlight ? colour.brighter(0.12f) : colour;
            g.setColour(hdr::tagged(base, pass.glowTag, edr));
            g.strokePath(path, curveStroke(pass.width));
        }
    }

    g.setFont(juce::Font(9.5f));
    g.setColour(ui::textMuted);
    // The text gets at most 150 pixels at the lower right, less on a narrower component, and is
    // shortened with an ellipsis if it does not fit.
    const int statusSpan = std::min(w, 150);
    g.drawText(statusText(response),
               juce::Rectangle<int>(w - statusSpan + 4, h - std::min(h, 16), std::max(statusSpan - 8, 0), std::min(h, 16)),
               juce::Justification::centredRight, true);
}
} // namespace hlv
