// The room-mode response graph: plot geometry, axis labels, curves cut at
// the band edges, legend, status line and tags; renders room-mode-graph*.png.

#include "UiTestSupport.h"
#include "ui/HlvPalette.h"
#include "ui/RoomModeResponseComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace
{
using Graph = hlv::RoomModeResponseComponent;
using hlv::CoherentFrequencyResponse;
using hlvtest::DrawOperation;
using Levels = std::array<float, CoherentFrequencyResponse::pointCount>;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Peaks and dips of a small room over a gentle tilt, in dB.
Levels roomCurve(float maximumHz, float shift, float depth)
{
    Levels levels {};
    for (int p = 0; p < CoherentFrequencyResponse::pointCount; ++p)
    {
        // Points are spaced logarithmically: p = 0 gives 20 Hz and p = 191, the last point, gives
        // maximumHz.
        const double f = 20.0 * std::pow(maximumHz / 20.0, p / 191.0);
        // A tilt of 0.8 dB per octave that passes through -1.5 dB at 60 Hz.
        double db = -1.5 + 2.0 * std::log2(f / 60.0) * 0.4;
        for (const double mode : { 34.0, 46.0, 68.0, 92.0, 115.0, 141.0, 172.0, 230.0 })
        {
            // The shift is relative, so it moves each mode in proportion: 0.06 takes 34 Hz to
            // 36.04 Hz. This keeps the three curves from lying on top of each other.
            const double m = mode * (1.0 + shift);
            const double detune = (f - m) / (0.08 * m);
            // A resonance shape that has its full height at the mode and half of it 8 % away.
            // Modes below 100 Hz are peaks and the others are dips of 0.6 times the depth, so a
            // depth of 7 gives +7 dB and -4.2 dB.
            db += depth * (mode < 100.0 ? 1.0 : -0.6) / (1.0 + detune * detune);
        }
        levels[(size_t) p] = (float) db;
    }
    return levels;
}

CoherentFrequencyResponse threeCurves(float maximumHz = 320.0f)
{
    CoherentFrequencyResponse r;
    r.maximumFrequencyHz = maximumHz;
    r.reflectionLevel = 1.0f;
    r.pathCount = 37;
    r.magnitudeDb[0] = roomCurve(maximumHz, 0.0f, 7.0f);
    r.magnitudeDb[1] = roomCurve(maximumHz, 0.06f, 5.0f);
    r.magnitudeDb[2] = roomCurve(maximumHz, -0.04f, 14.0f); // rises out of the band at the first mode
    r.hasChannel = { true, true, true };
    return r;
}

// Splits a path into one point list per sub-path, so that a gap in a curve shows up as a further
// list. Curve and close elements are ignored, and a line is added to the newest list, so a
// sub-path must have been started before it.
std::vector<std::vector<juce::Point<float>>> subPathsOf(const juce::Path& path)
{
    std::vector<std::vector<juce::Point<float>>> result;
    juce::Path::Iterator it(path);
    while (it.next())
    {
        if (it.elementType == juce::Path::Iterator::startNewSubPath)
            result.push_back({ { it.x1, it.y1 } });
        else if (it.elementType == juce::Path::Iterator::lineTo)
            result.back().push_back({ it.x1, it.y1 });
    }
    return result;
}

// Collects the alphas with which one colour was painted, sorted and without repeats, so tests
// compare which layers exist and not how often they are drawn. The colour passed in must be
// opaque, because each fill is made opaque before the comparison. Gradient and image fills are
// skipped.
std::vector<juce::uint8> alphasOfColour(const std::vector<DrawOperation>& ops, juce::Colour rgb)
{
    std::vector<juce::uint8> alphas;
    for (const auto& op : ops)
        if (op.fill.isColour() && op.fill.colour.withAlpha((juce::uint8) 0xFF) == rgb)
            alphas.push_back(op.fill.colour.getAlpha());
    std::sort(alphas.begin(), alphas.end());
    alphas.erase(std::unique(alphas.begin(), alphas.end()), alphas.end());
    return alphas;
}

TEST(RoomModeGraph, PlotGeometry)
{
    // The plot is the view less 67 px across (31 left, 36 right) and 44 px down (20 above, 24
    // below).
    const auto plot = Graph::plotFor(1200, 196);
    EXPECT_EQ(plot.x0, 31.0f);
    EXPECT_EQ(plot.y0, 20.0f);
    EXPECT_EQ(plot.width, 1133.0f);
    EXPECT_EQ(plot.height, 152.0f);
    // The 24 dB from -12 to +12 cover 152 px, about 6.33 px per dB, with louder levels higher up.
    // 0 dB falls in the middle, at 20 + 76 = 96.
    EXPECT_EQ(plot.yForLevel(12.0f), 20.0f);
    EXPECT_EQ(plot.yForLevel(-12.0f), 172.0f);
    EXPECT_EQ(plot.yForLevel(0.0f), 96.0f);

    // With the margins above, a width of 68 or a height of 45 leaves a plot 1 px across, which is
    // refused. 69 by 46 leaves 2 by 2 px, the smallest that is drawn.
    EXPECT_FALSE(Graph::plotFor(68, 300).drawable());
    EXPECT_FALSE(Graph::plotFor(300, 45).drawable());
    EXPECT_TRUE(Graph::plotFor(69, 46).drawable());
}

TEST(RoomModeGraph, NothingPastTheTitleWhenTooSmall)
{
    // The sizes fail on both limits, on width alone, on height alone, and down to an empty view,
    // so each limit is shown to be enough by itself.
    for (const auto size : { juce::Point<int>(68, 45), juce::Point<int>(68, 200), juce::Point<int>(400, 45),
                             juce::Point<int>(10, 10), juce::Point<int>(0, 0) })
    {
        Graph graph;
        graph.setResponse(threeCurves());
        graph.setSize(size.x, size.y);
        const auto ops = hlvtest::recordPaint(graph);
        const auto paths = std::count_if(ops.begin(), ops.end(), [](const DrawOperation& op) { return op.kind == DrawOperation::Kind::path; });
        const auto rectangles = std::count_if(ops.begin(), ops.end(), [](const DrawOperation& op) { return op.kind == DrawOperation::Kind::rectangle; });
        EXPECT_LE(paths, 2) << size.toString(); // the card and its border
        EXPECT_EQ(rectangles, 0) << size.toString();
        EXPECT_TRUE(alphasOfColour(ops, hlv::ui::orange).empty()) << size.toString();
        EXPECT_TRUE(alphasOfColour(ops, hlv::ui::textMuted).empty()) << size.toString();
    }

    Graph graph;
    // At the smallest drawable size the grid appears even though no response has been set.
    graph.setSize(69, 46);
    const auto ops = hlvtest::recordPaint(graph);
    EXPECT_FALSE(alphasOfColour(ops, hlv::ui::grid).empty());
}

TEST(RoomModeGraph, AxisLabels)
{
    struct Case
    {
        float maximumHz;
        // Labels stand at equal frequency ratios: 20 * (maximum / 20)^(k / 4), rounded to whole
        // hertz. For 180 Hz the ratio is 9^(1/4) = 1.732, which gives 20, 34.6, 60, 103.9 and 180.
        std::array<const char*, 5> labels;
    };
    // A maximum that is not finite or not above 20 Hz falls back to 320. Exactly 20 is refused as
    // well, since the ratio would be 1 and all five labels would read 20.
    const Case cases[] {
        { 320.0f, { "20", "40", "80", "160", "320" } },
        { 180.0f, { "20", "35", "60", "104", "180" } },
        { 500.0f, { "20", "45", "100", "224", "500" } },
        // The axis needs a maximum above 20 Hz.
        { 0.0f, { "20", "40", "80", "160", "320" } },
        { -50.0f, { "20", "40", "80", "160", "320" } },
        { nan, { "20", "40", "80", "160", "320" } },
        { std::numeric_limits<float>::infinity(), { "20", "40", "80", "160", "320" } },
        { 20.0f, { "20", "40", "80", "160", "320" } },
    };
    for (const auto& c : cases)
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(Graph::frequencyLabel(k, c.maximumHz), c.labels[(size_t) k]) << c.maximumHz << " Hz, k = " << k;

    EXPECT_EQ(Graph::levelLabel(12), "+12");
    EXPECT_EQ(Graph::levelLabel(6), "+6");
    EXPECT_EQ(Graph::levelLabel(0), "0");
    EXPECT_EQ(Graph::levelLabel(-6), "-6");
    EXPECT_EQ(Graph::levelLabel(-12), "-12");
}

TEST(RoomModeGraph, StatusLine)
{
    CoherentFrequencyResponse r;
    r.maximumFrequencyHz = 180.0f;
    r.pathCount = 37;
    struct Case
    {
        float amount;
        const char* text;
    };
    // The bypass limit lies between 0.00001 and 0.00002, well below what two decimals can show, so
    // a tiny amount still prints the full line with 0.00x. 1.125 is exact in binary and therefore
    // a true tie, which pins rounding upwards.
    const Case cases[] { { 0.0f, "Bypassed" },
                         { 0.00001f, "Bypassed" },
                         { 0.00002f, "37 paths  |  0.00x  |  max 180 Hz" },
                         { 1.125f, "37 paths  |  1.13x  |  max 180 Hz" },
                         { 3.0f, "37 paths  |  3.00x  |  max 180 Hz" } };
    for (const auto& c : cases)
    {
        r.reflectionLevel = c.amount;
        EXPECT_EQ(Graph::statusText(r), c.text) << c.amount;
    }
    r.reflectionLevel = 1.0f;
    // A fractional maximum keeps its decimal, while the whole numbers above print without one.
    r.maximumFrequencyHz = 212.5f;
    EXPECT_EQ(Graph::statusText(r), "37 paths  |  1.00x  |  max 212.5 Hz");
    // An unusable maximum is reported as 320 Hz, the same fallback as the axis labels, so text and
    // axis agree.
    r.maximumFrequencyHz = 0.0f;
    EXPECT_EQ(Graph::statusText(r), "37 paths  |  1.00x  |  max 320 Hz");

    // A new view has the empty record at 320 Hz.
    Graph graph;
    EXPECT_EQ(Graph::statusText(graph.getResponse()), "Bypassed");
    EXPECT_EQ(graph.getResponse().maximumFrequencyHz, 320.0f);
}

TEST(RoomModeGraph, CurveIsCutAtTheCrossingPoints)
{
    const auto plot = Graph::plotFor(1200, 196); // band 0.158 dB inside each edge
    // The highest level that is drawn, one pixel row below the plot's top edge: 12 - 24 / 152 =
    // 11.842 dB, which is y = 21. Curves are cut here, not at +12 dB.
    const float hi = 12.0f - 24.0f / plot.height;
    Levels levels {};
    levels[100] = 20.0f; // up out of the band and back between 99 and 101

    int segments = 0;
    const auto subPaths = subPathsOf(Graph::curvePath(levels, plot, 320.0f, segments));
    ASSERT_EQ(subPaths.size(), 2u);
    // 99 whole intervals before point 99, one piece up to the cut, one piece down from it, and 90
    // whole intervals after point 101 make 191.
    EXPECT_EQ(segments, 191); // one line per interval: into the crossing, or out of it

    // Points are evenly spaced in x, because both their frequencies and the axis are logarithmic.
    const float x99 = plot.x0 + plot.width * 99.0f / 191.0f, x100 = plot.x0 + plot.width * 100.0f / 191.0f,
                x101 = plot.x0 + plot.width * 101.0f / 191.0f;
    const auto end = subPaths[0].back();
    // The cut is interpolated between 0 dB at point 99 and 20 dB at point 100: 11.842 / 20 = 0.592
    // of the way along the interval.
    EXPECT_NEAR(end.x, x99 + (hi / 20.0f) * (x100 - x99), 1.0e-3f);
    EXPECT_EQ(end.y, 21.0f);
    const auto restart = subPaths[1].front();
    // On the way down from 20 to 0 dB the same level is reached after (11.842 - 20) / -20 = 0.408
    // of the interval.
    EXPECT_NEAR(restart.x, x100 + ((hi - 20.0f) / (0.0f - 20.0f)) * (x101 - x100), 1.0e-3f);
    EXPECT_EQ(restart.y, 21.0f);
    EXPECT_NEAR(subPaths[1][1].x, x101, 1.0e-3f);
    EXPECT_EQ(subPaths[1][1].y, plot.yForLevel(0.0f));

    // Below the band: cut on the row one pixel above the bottom.
    levels[100] = -30.0f;
    const auto below = subPathsOf(Graph::curvePath(levels, plot, 320.0f, segments));
    ASSERT_EQ(below.size(), 2u);
    EXPECT_EQ(below[0].back().y, plot.bottom() - 1.0f);

    // From below straight to above: nothing between the two points.
    levels.fill(0.0f);
    levels[100] = -30.0f;
    levels[101] = 30.0f;
    const auto jump = subPathsOf(Graph::curvePath(levels, plot, 320.0f, segments));
    // The single interval from point 100 to 101 spans the whole band, yet the curve ends at the
    // bottom and starts again at the top instead of drawing a vertical line.
    ASSERT_EQ(jump.size(), 2u);
    EXPECT_EQ(jump[0].back().y, plot.bottom() - 1.0f);
    EXPECT_EQ(jump[1].front().y, 21.0f);

    // Entirely outside: no line at all.
    levels.fill(15.0f);
    const auto none = Graph::curvePath(levels, plot, 320.0f, segments);
    EXPECT_EQ(segments, 0);
    EXPECT_TRUE(subPathsOf(none).empty());
}

TEST(RoomModeGraph, NotANumberCountsAsOutside)
{
    const auto plot = Graph::plotFor(600, 196);
    Levels levels {};
    levels[50] = nan;
    levels[120] = nan;
    levels[121] = nan;
    levels[0] = nan;

    int segments = 0;
    const auto path = Graph::curvePath(levels, plot, 320.0f, segments);
    const auto subPaths = subPathsOf(path);
    // The NaNs leave three runs of points: 1 to 49, 51 to 119 and 122 to 191.
    ASSERT_EQ(subPaths.size(), 3u);
    // Point 0 spoils one interval, point 50 spoils two, and the pair 120 and 121 spoils three,
    // which makes six.
    EXPECT_EQ(segments, 191 - 6); // every interval touching a NaN draws nothing
    for (const auto& sub : subPaths)
        for (const auto& p : sub)
        {
            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
            EXPECT_EQ(p.y, plot.yForLevel(0.0f)); // no spike to an edge
        }
    // The run restarts exactly on point 51: nothing is interpolated towards a NaN, since that
    // would give NaN coordinates.
    EXPECT_NEAR(subPaths[1].front().x, plot.x0 + plot.width * 51.0f / 191.0f, 1.0e-3f);

    // A whole row of NaN draws nothing.
    levels.fill(nan);
    Graph::curvePath(levels, plot, 320.0f, segments);
    // The counter still held 185 from the call above, so zero also shows that each call starts its
    // count afresh.
    EXPECT_EQ(segments, 0);
}

TEST(RoomModeGraph, LegendClosesUpOverAbsentRows)
{
    Graph graph;
    graph.setSize(600, 160);
    auto stereo = threeCurves();
    // Index 1 is the centre channel, drawn in cyan; indices 0 and 2 are orange and purple.
    stereo.hasChannel = { true, false, true };
    graph.setResponse(stereo);

    const auto ops = hlvtest::recordPaint(graph);
    // Finds the left end of a legend line by its exact opaque colour and its flat shape between y
    // = 7 and 11. The plot starts lower down, so curves of the same colour cannot match. Returns
    // -1 when there is no such line.
    auto legendLineX = [&ops](juce::Colour colour) {
        for (const auto& op : ops)
            if (op.kind == DrawOperation::Kind::path && op.fill.isColour() && op.fill.colour == colour
                && op.bounds.getHeight() <= 2.5f && op.bounds.getY() >= 7.0f && op.bounds.getBottom() <= 11.0f)
                return op.bounds.getX();
        return -1.0f;
    };
    const float strip = 600 - 126 + 3;
    EXPECT_NEAR(legendLineX(hlv::ui::orange), strip, 0.01f);
    // Purple sits one 28 px step after orange, in the slot left free by the missing centre row.
    EXPECT_NEAR(legendLineX(hlv::ui::purple), strip + 28.0f, 0.01f);
    EXPECT_LT(legendLineX(hlv::ui::cyan), 0.0f);
    // The absent centre row is not drawn at all.
    EXPECT_TRUE(alphasOfColour(ops, hlv::ui::cyan).empty());
}

TEST(RoomModeGraph, BypassedStillDrawsTheCurves)
{
    Graph graph;
    graph.setSize(600, 160);
    auto r = threeCurves();
    r.reflectionLevel = 0.0f;
    graph.setResponse(r);
    EXPECT_EQ(Graph::statusText(graph.getResponse()), "Bypassed");
    // The state is fixed before painting, so the expected alphas are the ordinary ones: three
    // faint glow layers and the opaque lines.
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    EXPECT_EQ(alphasOfColour(hlvtest::recordPaint(graph), hlv::ui::orange),
              std::vector<juce::uint8>({ 0x09, 0x1A, 0x33, 0xFF }));
}

TEST(RoomModeGraph, OnlyTitleAndCurvesCarryTags)
{
    Graph graph;
    graph.setSize(600, 160);
    graph.setResponse(threeCurves());
    for (const bool edr : { false, true })
    {
        hlvtest::ScopedRenderState state(edr ? hlvtest::ScopedRenderState::edrOn() : hlvtest::ScopedRenderState::edrOff());
        const auto ops = hlvtest::recordPaint(graph);
        // With tags on, the curve's core is 0xF9 and stays apart from the untagged legend line.
        // With tags off, 0xF9 becomes 0xFF and merges with it, so five alphas turn into four.
        const auto expected = edr ? std::vector<juce::uint8>({ 0xF9, 0xFA, 0xFB, 0xFC, 0xFF })
                                  : std::vector<juce::uint8>({ 0x09, 0x1A, 0x33, 0xFF });
        EXPECT_EQ(alphasOfColour(ops, hlv::ui::purple), expected) << edr; // 0xFF: the legend line
        EXPECT_EQ(alphasOfColour(ops, hlv::ui::purple.brighter(0.12f)),
                  std::vector<juce::uint8>({ (juce::uint8) (edr ? 0xFD : 0xD1) }));
        EXPECT_EQ(alphasOfColour(ops, hlv::ui::text), std::vector<juce::uint8>({ (juce::uint8) (edr ? 0xF8 : 0xFF) }));
        // Grid lines stay at plain 0xFF in both modes, so they do not glow.
        EXPECT_EQ(alphasOfColour(ops, hlv::ui::grid), std::vector<juce::uint8>({ 0xFF }));
    }
}

TEST(RoomModeGraph, Snapshots)
{
    // Both scopes are declared before the graph and so outlive it; the graph is destroyed while
    // they are still in force.
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    hlvtest::ScopedWindowLookAndFeel lookAndFeel;

    Graph graph;
    graph.setSize(1200, 196); // the Virtual Room page's size
    graph.setResponse(threeCurves());
    const auto image = hlvtest::renderComponent(graph);
    ASSERT_TRUE(hlvtest::writeSnapshot(image, "room-mode-graph").existsAsFile());
    hlvtest::writeSnapshot(hlvtest::renderComponent(graph, 2.0f), "room-mode-graph@2x");

    // The card's colour, a grid line, and the curves' colours in the plot.
    EXPECT_EQ(image.getPixelAt(600, 190), juce::Colour(0xFF323439));
    const auto plot = Graph::plotFor(1200, 196);
    // Counting inside the plot alone keeps the legend lines, which have the same colours, from
    // making up the number.
    const juce::Rectangle<int> plotArea((int) plot.x0, (int) plot.y0, (int) plot.width, (int) plot.height);
    // The tolerance of 40 lets antialiased edge pixels count, and the minimum is loose, so small
    // changes in drawing do not break the test.
    EXPECT_GT(hlvtest::countPixelsNear(image, plotArea, hlv::ui::orange, 40), 300);
    EXPECT_GT(hlvtest::countPixelsNear(image, plotArea, hlv::ui::cyan, 40), 300);
    EXPECT_GT(hlvtest::countPixelsNear(image, plotArea, hlv::ui::purple, 40), 300);

    auto stereo = threeCurves(180.0f);
    stereo.hasChannel = { true, false, true };
    stereo.reflectionLevel = 0.0f;
    graph.setSize(600, 160);
    graph.setResponse(stereo);
    hlvtest::writeSnapshot(hlvtest::renderComponent(graph, 2.0f), "room-mode-graph-stereo-bypassed@2x");

    // No response is set, so this image shows the view as it stands before any data arrives.
    Graph empty;
    empty.setSize(600, 160);
    hlvtest::writeSnapshot(hlvtest::renderComponent(empty), "room-mode-graph-empty");
}

// The record as the early-reflection renderer makes it for a 5.1 layout in
// the default room, drawn as the Virtual Room page would.
TEST(RoomModeGraph, SnapshotOfTheRenderersResponse)
{
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    hlvtest::ScopedWindowLookAndFeel lookAndFeel;

    hlv::ListenerPose pose;
    pose.position = hlv::coordinates::referenceListeningPosition;
    auto renderer = std::make_unique<hlv::EarlyReflectionRenderer>();
    // The renderer is prepared with a sample rate and block size before it is asked for a
    // response.
    renderer->prepare(48000.0, 512);
    const auto response = renderer->createCoherentFrequencyResponse(hlv::roomDescriptionFromSize(5.3f, 7.5f, 3.5f),
                                                                    hlv::presets[1], hlv::createSpeakerLayoutPreset(1, pose),
                                                                    pose, 1.0f, 250.0f);
    // Stops here if a channel is missing, so that a renderer problem is not mistaken for a drawing
    // problem by the pixel count below.
    ASSERT_TRUE(response.hasChannel[0] && response.hasChannel[1] && response.hasChannel[2]);
    ASSERT_GT(response.pathCount, 0);

    Graph graph;
    graph.setSize(1200, 196);
    graph.setResponse(response);
    const auto image = hlvtest::renderComponent(graph);
    ASSERT_TRUE(hlvtest::writeSnapshot(image, "room-mode-graph-renderer").existsAsFile());
    const auto plot = Graph::plotFor(1200, 196);
    const juce::Rectangle<int> plotArea((int) plot.x0, (int) plot.y0, (int) plot.width, (int) plot.height);
    // Purple belongs to channel 2, whose presence was asserted above.
    EXPECT_GT(hlvtest::countPixelsNear(image, plotArea, hlv::ui::purple, 40), 300);
}
} // namespace
