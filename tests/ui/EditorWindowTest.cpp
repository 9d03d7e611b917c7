// The editor window over a real processor: opening state, parameter
// bindings, page geometry and visibility, scaling, the background's cards
// and tile strips, and the routing grid's size.

#include "EditorTestSupport.h"
#include "ui/HlvPalette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace
{
using Access = HalvoraEditorTestAccess;
using Page = HalvoraAudioProcessorEditor::Page;
using juce::Rectangle;

// The id has to exist in parameterState: the result is dereferenced, and the check only adds the
// id to the failure message.
juce::RangedAudioParameter& parameter(HalvoraAudioProcessor& p, const char* id)
{
    auto* parameter = p.parameterState.getParameter(id);
    EXPECT_NE(parameter, nullptr) << id;
    return *parameter;
}

// Takes the value in the parameter's own units and converts it, since the host interface works in
// 0 to 1. It opens no gesture, so the change looks like host automation and a GestureLog would
// record it as V.
void setParameter(HalvoraAudioProcessor& p, const char* id, float value)
{
    auto& param = parameter(p, id);
    param.setValueNotifyingHost(param.convertTo0to1(value));
}

// Ties a parameter id to the slider that shows it. The lambda captures nothing and so converts to
// a plain function pointer, which lets one static table serve the editor of whichever test is
// running.
struct SliderBinding
{
    const char* id;
    juce::Slider& (*widget)(Access&);
    float otherValue; // a legal value away from the default
};

// Shared by the opening, host change and keyboard tests. The keyboard test presses the up key
// starting from otherValue, so that value also needs room above it in the slider's range.
const SliderBinding sliderBindings[] = {
    { "inputGainDb", [](Access& a) -> juce::Slider& { return a.inputGainSlider(); }, -6.5f },
    { "debugOutputGainDb", [](Access& a) -> juce::Slider& { return a.outputGainSlider(); }, 3.2f },
    { "roomModesAmount", [](Access& a) -> juce::Slider& { return a.roomModesSlider(); }, 71.3f },
    { "roomModesMaximumFrequency", [](Access& a) -> juce::Slider& { return a.modeMaxFrequencySlider(); }, 144.0f },
    { "modalDamping", [](Access& a) -> juce::Slider& { return a.modalDampingSlider(); }, 12.5f },
    { "earlyReflectionsAmount", [](Access& a) -> juce::Slider& { return a.earlyReflectionsSlider(); }, 64.0f },
    { "ambientAmount", [](Access& a) -> juce::Slider& { return a.ambienceSlider(); }, 42.0f },
    { "reflectionMixAmount", [](Access& a) -> juce::Slider& { return a.mixSlider(); }, 55.5f },
    { "roomInfluenceFrequencyHz", [](Access& a) -> juce::Slider& { return a.roomInfluenceSlider(); }, 1200.0f },
    { "virtualReverbAmount", [](Access& a) -> juce::Slider& { return a.reverbSlider(); }, 20.0f },
    { "reverbLowCutHz", [](Access& a) -> juce::Slider& { return a.lowCutSlider(); }, 150.0f },
    { "reverbHighCutHz", [](Access& a) -> juce::Slider& { return a.highCutSlider(); }, 9000.0f },
    { "distanceDrrAmount", [](Access& a) -> juce::Slider& { return a.distanceSlider(); }, 33.0f },
    { "directionalReverbAmount", [](Access& a) -> juce::Slider& { return a.directionalReverbSlider(); }, 77.0f },
};

struct ComboBinding
{
    const char* id;
    juce::ComboBox& (*widget)(Access&);
    // Both the zero-based item index and the parameter's plain value: setting speakerLayout to 3.0
    // has to select item 3.
    int otherIndex;
};

const ComboBinding comboBindings[] = {
    { "speakerLayout", [](Access& a) -> juce::ComboBox& { return a.speakerLayoutBox(); }, 3 },
    { "roomPreset", [](Access& a) -> juce::ComboBox& { return a.roomPresetBox(); }, 2 },
};

// Begin, value and end notifications of one parameter, in order.
struct GestureLog : juce::AudioProcessorParameter::Listener
{
    // The log listens from here until it is destroyed, so the parameter has to outlive it, and
    // changes made before this point are not recorded.
    explicit GestureLog(juce::AudioProcessorParameter& p) : parameter(p) { parameter.addListener(this); }
    ~GestureLog() override { parameter.removeListener(this); }

    // A lower-case v is a change inside a gesture, an upper-case V one outside.
    void parameterValueChanged(int, float) override { events += inGesture ? "v" : "V"; }
    void parameterGestureChanged(int, bool starting) override
    {
        inGesture = starting;
        events += starting ? "[" : "]";
    }

    // Every value change happened inside a gesture, and every gesture closed.
    bool allChangesInsideGestures() const
    {
        // "[v]" and "[v][v]" pass. An empty log, a gesture without a change "[]" and a bare "V"
        // fail.
        return events.isNotEmpty() && ! events.containsChar('V') && events.startsWithChar('[') && events.endsWithChar(']')
            && events.containsChar('v');
    }

    juce::AudioProcessorParameter& parameter;
    juce::String events;
    bool inGesture = false;
};

// A plain copy of the routing matrix and the speaker layout, taken before and after an action to
// show that the action left them alone. The matrix holds atomics, which cannot be copied or
// compared as a whole, so the values are loaded one by one.
struct RoutingAndLayout
{
    // Flags, gain in dB and delay of the cells, row after row.
    std::vector<std::tuple<uint8_t, float, float>> cells;
    std::vector<uint8_t> speakerFlags;
    // Five numbers for each speaker in turn: x, y, z, gain and alignment delay.
    std::vector<float> positions;
    int inputs = 0, speakers = 0;

    static RoutingAndLayout of(HalvoraAudioProcessor& p)
    {
        RoutingAndLayout r;
        auto& m = p.getRoutingMatrix();
        // Walks the whole stored matrix rather than stopping at the input and speaker counts, so a
        // write outside the part in use is noticed too.
        for (auto& row : m.cells)
            for (auto& cell : row)
                r.cells.emplace_back(cell.flags.load(), cell.gainDb.load(), cell.delay.load());
        for (auto& flag : m.speakerFlags)
            r.speakerFlags.push_back(flag.load());
        for (const auto& s : p.getSpeakerLayout().speakers)
            r.positions.insert(r.positions.end(), { s.position.x, s.position.y, s.position.z, s.gain, s.alignmentDelay });
        r.inputs = m.inputCount.load();
        r.speakers = m.speakerCount.load();
        return r;
    }

    // Floats are compared exactly on purpose: the values are expected to be untouched, not
    // recomputed to something close.
    bool operator==(const RoutingAndLayout& o) const
    {
        return cells == o.cells && speakerFlags == o.speakerFlags && positions == o.positions && inputs == o.inputs
            && speakers == o.speakers;
    }
};

//==============================================================================
TEST(EditorOpening, DesignSizeMainPageNoticeHiddenEveryBoundWidgetAtItsValueAndNothingFired)
{
    // Built by hand instead of with EditorFixture, because the parameters have to be set before
    // the editor exists. The order of these locals matters: the editor is destroyed first, then
    // the processor, and the cache is restored last.
    hlvtest::ScopedAnnouncedRelease none(std::nullopt);
    auto processor = std::make_unique<HalvoraAudioProcessor>();
    for (const auto& b : sliderBindings)
        setParameter(*processor, b.id, b.otherValue);
    for (const auto& b : comboBindings)
        setParameter(*processor, b.id, (float) b.otherIndex);
    // Taken after the parameters are set, so whatever those changes do to the layout is not blamed
    // on opening the window.
    const auto before = RoutingAndLayout::of(*processor);

    HalvoraAudioProcessorEditor editor(*processor);
    Access a { editor };

    EXPECT_EQ(editor.getWidth(), 1240);
    EXPECT_EQ(editor.getHeight(), 852);
    EXPECT_EQ(a.activePage(), Page::main);
    EXPECT_TRUE(a.pageTabButtons()[0].getToggleState());
    for (size_t i = 1; i < 4; ++i)
        EXPECT_FALSE(a.pageTabButtons()[i].getToggleState());
    EXPECT_FALSE(a.updateNotice().isVisible());
    EXPECT_TRUE(a.timerRunning());
    // In milliseconds, which makes about 60 refreshes a second.
    EXPECT_EQ(a.timerInterval(), 16);

    for (const auto& b : sliderBindings)
    {
        auto& param = parameter(*processor, b.id);
        // Slider and parameter have to agree closely. The next check, against the table, is loose
        // so that the parameter's range may round the value to its own step.
        EXPECT_NEAR(b.widget(a).getValue(), param.convertFrom0to1(param.getValue()), 1.0e-4) << b.id;
        EXPECT_NEAR(b.widget(a).getValue(), b.otherValue, 0.5) << b.id;
    }
    for (const auto& b : comboBindings)
        EXPECT_EQ(b.widget(a).getSelectedItemIndex(), b.otherIndex) << b.id;

    EXPECT_TRUE(RoutingAndLayout::of(*processor) == before) << "opening the window changed the routing or the layout";

    auto* constrainer = editor.getConstrainer();
    // Fatal, because the pointer is dereferenced below.
    ASSERT_NE(constrainer, nullptr);
    EXPECT_EQ(constrainer->getMinimumWidth(), 960);
    EXPECT_EQ(constrainer->getMinimumHeight(), 660);
    EXPECT_EQ(constrainer->getMaximumWidth(), 3400);
    EXPECT_EQ(constrainer->getMaximumHeight(), 2336);
    // The size limits follow the same ratio rounded to whole pixels: 960 * 852 / 1240 is 659.6,
    // giving 660, and 3400 * 852 / 1240 is 2336.1, giving 2336.
    EXPECT_DOUBLE_EQ(constrainer->getFixedAspectRatio(), 1240.0 / 852.0);
    EXPECT_TRUE(editor.isResizable());
}

TEST(EditorBindings, HostChangesMoveTheWidgetsWithoutFiringTheirActions)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    const auto before = RoutingAndLayout::of(*f.processor);

    for (const auto& b : sliderBindings)
    {
        // The widget is read straight after the change with no tick in between, so it has to
        // follow within the call and not at the next refresh.
        setParameter(*f.processor, b.id, b.otherValue);
        EXPECT_NEAR(b.widget(a).getValue(), b.otherValue, 0.5) << b.id;
    }
    for (const auto& b : comboBindings)
    {
        setParameter(*f.processor, b.id, (float) b.otherIndex);
        EXPECT_EQ(b.widget(a).getSelectedItemIndex(), b.otherIndex) << b.id;
    }
    // Runs a refresh before comparing, so that work put off to the timer callback would show up as
    // well. This matters most for speakerLayout, whose widget must not act as if the user had
    // picked a layout.
    a.tick();
    EXPECT_TRUE(RoutingAndLayout::of(*f.processor) == before);
}

TEST(EditorBindings, KeyboardEditsReachTheHostInsideAGesture)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    for (const auto& b : sliderBindings)
    {
        // Moves the slider to a known value with room above it. The log is created afterwards so
        // that this change, made outside a gesture, does not appear in it.
        setParameter(*f.processor, b.id, b.otherValue);
        GestureLog log(parameter(*f.processor, b.id));
        auto& slider = b.widget(a);
        const double before = slider.getValue();
        // Handed straight to the slider, so neither a window nor keyboard focus is needed. The
        // return value says that the key was used.
        EXPECT_TRUE(slider.keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
        EXPECT_GT(slider.getValue(), before) << b.id;
        EXPECT_TRUE(log.allChangesInsideGestures()) << b.id << ": " << log.events;
        auto& param = parameter(*f.processor, b.id);
        EXPECT_NEAR(param.convertFrom0to1(param.getValue()), slider.getValue(), 1.0e-3) << b.id;
    }
}

TEST(EditorBindings, ComboChoicesReachTheHostInsideAGesture)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    for (const auto& b : comboBindings)
    {
        GestureLog log(parameter(*f.processor, b.id));
        // The synchronous notification makes the listeners run before the call returns, so the log
        // can be read on the next line. otherIndex has to differ from the item selected at
        // opening, or there would be no change to report.
        b.widget(a).setSelectedItemIndex(b.otherIndex, juce::sendNotificationSync);
        // Stricter than allChangesInsideGestures(): one choice is exactly one gesture holding one
        // value change.
        EXPECT_EQ(log.events, "[v]") << b.id;
        auto& param = parameter(*f.processor, b.id);
        EXPECT_EQ(juce::roundToInt(param.convertFrom0to1(param.getValue())), b.otherIndex) << b.id;
    }
}

TEST(EditorBindings, AMouseDragOnAKnobIsOneGesture)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    hlvtest::TestWindow window(*f.editor);
    GestureLog log(parameter(*f.processor, "inputGainDb"));

    auto& knob = a.inputGainSlider();
    // TestWindow takes positions in the editor's coordinates, so the centre of the knob is
    // converted from its own.
    const auto centre = f.editor->getLocalPoint(&knob, knob.getLocalBounds().getCentre());
    // y grows downwards, so -40 drags up, which raises the value.
    window.drag(centre, centre.translated(0, -40));

    EXPECT_GT(knob.getValue(), 0.0);
    EXPECT_TRUE(log.allChangesInsideGestures()) << log.events;
    // A drag may report many values, as in "[vvv]", so only the opening brackets are counted. A
    // gesture for each mouse move would give "[v][v][v]" and fail here.
    EXPECT_EQ(log.events.retainCharacters("[").length(), 1) << log.events;
}

//==============================================================================
// Where every widget of a page sits, in design pixels.
struct Placement
{
    const char* name;
    // A function rather than a pointer to the widget, since the table is built before an editor
    // exists.
    juce::Component& (*widget)(Access&);
    Rectangle<int> bounds;
};

// Makes the name in failure messages and the accessor call from the same token, so the two cannot
// drift apart.
#define HLV_AT(member, x, y, w, h) \
    Placement { #member, [](Access& a) -> juce::Component& { return a.member(); }, { x, y, w, h } }

// Some widgets are shared between pages and move with the page: roomPresetBox sits at 281, 196 on
// the main page and at 116, 379 on the virtual room page. An entry therefore holds only after
// setActivePage() has laid out that page. Positions are relative to the widget's parent, before
// the window's scaling.
const std::map<Page, std::vector<Placement>> placements {
    { Page::main,
      { HLV_AT(speakerLayoutLabel, 30, 173, 239, 18), HLV_AT(speakerLayoutBox, 30, 196, 239, 26),
        HLV_AT(roomPresetLabel, 281, 173, 239, 18), HLV_AT(roomPresetBox, 281, 196, 239, 26),
        HLV_AT(recenterButton, 30, 229, 158, 28), HLV_AT(resetSpeakersButton, 196, 229, 158, 28),
        HLV_AT(trackingToggle, 362, 229, 158, 28), HLV_AT(inputMeter, 227, 310, 46, 98),
        HLV_AT(outputMeter, 472, 310, 46, 98), HLV_AT(loadSofaButton, 20, 741, 94, 36),
        HLV_AT(hrtfGearButton, 119, 746, 26, 26), HLV_AT(hrtfStatusLabel, 154, 741, 376, 36),
        HLV_AT(loadHpeqButton, 20, 785, 94, 36), HLV_AT(hpeqGearButton, 119, 790, 26, 26),
        HLV_AT(hpeqStatusLabel, 154, 785, 376, 36), HLV_AT(alignLevelsButton, 1084, 614, 126, 24),
        HLV_AT(roomWidthLabel, 558, 614, 24, 34), HLV_AT(roomWidthEditor, 582, 614, 139, 24),
        HLV_AT(roomLengthLabel, 733, 614, 24, 34), HLV_AT(roomLengthEditor, 757, 614, 139, 24),
        HLV_AT(roomHeightLabel, 908, 614, 24, 34), HLV_AT(roomHeightEditor, 932, 614, 139, 24),
        HLV_AT(overallDistanceSlider, 558, 682, 652, 18), HLV_AT(roomTopView, 548, 147, 672, 441),
        HLV_AT(speakerCoordinatesView, 548, 714, 672, 118),
        // Knob groups (x, y, w, h): label (x+7, y+5, w-14, 21), knob (x+10, y+26, w-20, h-31).
        HLV_AT(inputGainLabel, 37, 314, 181, 21), HLV_AT(inputGainSlider, 40, 335, 175, 69),
        HLV_AT(outputGainLabel, 282, 314, 181, 21), HLV_AT(outputGainSlider, 285, 335, 175, 69),
        HLV_AT(ambienceLabel, 49, 460, 102, 21), HLV_AT(ambienceSlider, 52, 481, 96, 69),
        HLV_AT(distanceSlider, 169, 481, 96, 69), HLV_AT(roomInfluenceSlider, 286, 481, 96, 69),
        HLV_AT(mixLabel, 400, 460, 102, 21), HLV_AT(mixSlider, 403, 481, 96, 69),
        HLV_AT(lowCutLabel, 38, 606, 83, 21), HLV_AT(lowCutSlider, 41, 627, 77, 91),
        HLV_AT(highCutSlider, 139, 627, 77, 91), HLV_AT(directionalReverbSlider, 237, 627, 77, 91),
        HLV_AT(earlyReflectionsSlider, 335, 627, 77, 91), HLV_AT(reverbLabel, 430, 606, 83, 21),
        HLV_AT(reverbSlider, 433, 627, 77, 91) } },
    { Page::routing,
      { HLV_AT(routingHintLabel, 20, 147, 930, 32), HLV_AT(autoMapButton, 950, 147, 86, 32),
        HLV_AT(clearRoutingButton, 1040, 147, 80, 32), HLV_AT(resetRoutingButton, 1124, 147, 86, 32),
        HLV_AT(routingViewport, 20, 185, 1200, 647) } },
    { Page::virtualRoom,
      { HLV_AT(roomModeResponseView, 20, 147, 1200, 196), HLV_AT(roomPresetLabel, 30, 379, 86, 28),
        HLV_AT(roomPresetBox, 116, 379, 178, 28), HLV_AT(roomModesLabel, 78, 420, 118, 21),
        HLV_AT(roomModesSlider, 81, 441, 112, 77), HLV_AT(modeMaxFrequencySlider, 214, 441, 112, 77),
        HLV_AT(modalDampingLabel, 344, 420, 118, 21), HLV_AT(modalDampingSlider, 347, 441, 112, 77),
        HLV_AT(customMaterialsToggle, 544, 379, 240, 24), HLV_AT(roomMaterialSummaryLabel, 544, 598, 240, 38),
        HLV_AT(alignLevelsButton, 418, 570, 92, 22), HLV_AT(roomWidthLabel, 30, 570, 20, 30),
        HLV_AT(roomWidthEditor, 50, 570, 101, 22), HLV_AT(roomLengthLabel, 159, 570, 20, 30),
        HLV_AT(roomLengthEditor, 179, 570, 101, 22), HLV_AT(roomHeightLabel, 288, 570, 20, 30),
        HLV_AT(roomHeightEditor, 308, 570, 101, 22), HLV_AT(overallDistanceSlider, 30, 647, 480, 14),
        HLV_AT(speakerCoordinatesView, 20, 687, 500, 145), HLV_AT(roomTopView, 808, 353, 412, 479) } },
    { Page::tracking,
      { HLV_AT(cameraPreview, 20, 147, 696, 685), HLV_AT(trackingPageToggle, 732, 147, 105, 28),
        HLV_AT(cameraBox, 843, 147, 281, 28), HLV_AT(trackingRecenterButton, 1130, 147, 90, 28),
        HLV_AT(trackingStatusLabel, 732, 183, 488, 118), HLV_AT(roomTopView, 732, 309, 488, 523) } },
};
#undef HLV_AT

// Runs once for each page, with a fresh editor each time, so nothing carries over from the page
// tested before.
class EditorPage : public ::testing::TestWithParam<Page>
{
};

TEST_P(EditorPage, PlacesEveryWidgetAndShowsOnlyThePagesOwn)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    const auto page = GetParam();
    f.editor->setActivePage(page);
    EXPECT_EQ(a.activePage(), page);

    for (const auto& p : placements.at(page))
        EXPECT_EQ(p.widget(a).getBounds(), p.bounds) << p.name;

    // The six surface rows are arrays of widgets and do not fit the table. They lie 30 apart, from
    // y 410 to 560, so the last label ends at 590, above the summary label at 598.
    if (page == Page::virtualRoom)
        for (int i = 0; i < 6; ++i)
        {
            EXPECT_EQ(a.surfaceMaterialLabels()[(size_t) i].getBounds(), Rectangle<int>(544, 410 + 30 * i, 104, 30));
            EXPECT_EQ(a.surfaceMaterialBoxes()[(size_t) i].getBounds(), Rectangle<int>(648, 410 + 30 * i, 136, 23));
        }

    // Header on every page.
    const std::pair<const char*, Rectangle<int>> header[] = {
        { "presetNameLabel", { 910, 82, 202, 39 } }, { "savePresetButton", { 1122, 79, 42, 42 } },
        { "loadPresetButton", { 1176, 79, 42, 42 } }, { "titleLabel", { 20, 13, 1200, 34 } },
        { "makerLabel", { 20, 52, 1200, 16 } },
    };
    const std::map<juce::String, juce::Component*> headerWidgets {
        { "presetNameLabel", &a.presetNameLabel() }, { "savePresetButton", &a.savePresetButton() },
        { "loadPresetButton", &a.loadPresetButton() }, { "titleLabel", &a.titleLabel() }, { "makerLabel", &a.makerLabel() },
    };
    for (const auto& [name, bounds] : header)
    {
        // Looked up with at(), so a name missing from the map throws instead of yielding a null
        // widget.
        EXPECT_EQ(headerWidgets.at(name)->getBounds(), bounds) << name;
        EXPECT_TRUE(headerWidgets.at(name)->isVisible()) << name;
    }
    for (int i = 0; i < 4; ++i)
    {
        // The tabs touch each other: they start at 20, 176, 332 and 488, and the last ends at 644.
        EXPECT_EQ(a.pageTabButtons()[(size_t) i].getBounds(), Rectangle<int>(20 + 156 * i, 84, 156, 45));
        EXPECT_TRUE(a.pageTabButtons()[(size_t) i].isVisible());
        // Relies on the values of Page counting from 0 in the order of the tabs.
        EXPECT_EQ(a.pageTabButtons()[(size_t) i].getToggleState(), i == (int) page);
    }
    const auto& title = a.titleLabel();
    // The gear follows the end of the title text, whose width depends on the font, so the position
    // is computed here: left edge 20, text width rounded up, gap 12. A text 200.3 wide would give
    // 20 + 201 + 12 = 233.
    const int gx = 20 + (int) std::ceil(title.getFont().getStringWidthFloat(title.getText())) + 12;
    EXPECT_EQ(a.aboutGearButton().getBounds(), Rectangle<int>(gx, 21, 26, 26));
    // Shares its left edge with the gear and ends at y 19, just above the gear's top at 21.
    EXPECT_EQ(a.updateNotice().getBounds(), Rectangle<int>(gx, 4, 132, 15));
    EXPECT_TRUE(a.aboutGearButton().isVisible());

    // Exactly the page's own widgets are showing.
    const auto own = a.pageWidgets(page);
    // Goes through the lists of all four pages, not just the active one, so widgets left visible
    // by another page are caught.
    for (auto other : { Page::main, Page::routing, Page::virtualRoom, Page::tracking })
        for (auto* widget : a.pageWidgets(other))
        {
            // A widget shared with the active page also turns up in another page's list. Looking
            // it up in the active page's list keeps it expected as visible there.
            const bool mine = std::find(own.begin(), own.end(), widget) != own.end();
            EXPECT_EQ(widget->isVisible(), mine) << widget->getName() << " on page " << (int) page;
        }

    // One room view serves several pages. On the tracking page it is shown for viewing only, and
    // its label menu belongs to the main page alone.
    EXPECT_EQ(a.roomTopView().editable, page == Page::main || page == Page::virtualRoom);
    EXPECT_EQ(a.roomTopView().labelMenuEnabled, page == Page::main);
}

std::string pageName(const ::testing::TestParamInfo<Page>& info)
{
    // Indexed by the value of Page, so the names have to stay in the order of the enum.
    static const char* const names[] = { "Main", "Routing", "VirtualRoom", "Tracking" };
    return names[(int) info.param];
}

INSTANTIATE_TEST_SUITE_P(AllPages, EditorPage,
                         ::testing::Values(Page::main, Page::routing, Page::virtualRoom, Page::tracking), pageName);

TEST(EditorPages, TabClicksSwitchPagesAndTilesFollowTheLayout)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    hlvtest::TestWindow window(*f.editor);

    // Starts away from the main page, which is active at opening, so the first click is a real
    // switch too, and ends on it because the checks below expect the main page's tiles.
    const Page order[] = { Page::virtualRoom, Page::tracking, Page::routing, Page::main };
    for (auto page : order)
    {
        auto& tab = a.pageTabButtons()[(size_t) page];
        window.click(f.editor->getLocalPoint(&tab, tab.getLocalBounds().getCentre()));
        EXPECT_EQ(a.activePage(), page);
    }

    // These are the knob groups behind the placements. The first tile, 30, 309, 195, 100, gives
    // the input gain label 30 + 7, 309 + 5, 195 - 14, 21, which is 37, 314, 181, 21, and the knob
    // 40, 335, 175, 69. Moving a tile means updating both tables.
    const std::vector<Rectangle<float>> mainTiles {
        { 30, 309, 195, 100 }, { 275, 309, 195, 100 }, { 42, 455, 116, 100 }, { 159, 455, 116, 100 },
        { 276, 455, 116, 100 }, { 393, 455, 116, 100 }, { 31, 601, 97, 122 }, { 129, 601, 97, 122 },
        { 227, 601, 97, 122 }, { 325, 601, 97, 122 }, { 423, 601, 97, 122 },
    };
    EXPECT_EQ(a.controlTiles(), mainTiles);
    // Fatal, because the next line indexes the fifth section.
    ASSERT_EQ(a.sections().size(), 6u);
    EXPECT_EQ(a.sections()[4].title, "ROOM SIZE  |  metres  |  2.00 - 20.00");

    f.editor->setActivePage(Page::virtualRoom);
    const std::vector<Rectangle<float>> roomTiles { { 71, 415, 132, 108 }, { 204, 415, 132, 108 }, { 337, 415, 132, 108 } };
    // Compares the whole list, so tiles left over from the main page would fail the test.
    EXPECT_EQ(a.controlTiles(), roomTiles);
    std::vector<juce::String> titles;
    for (const auto& s : a.sections())
        titles.push_back(s.title);
    EXPECT_EQ(titles, (std::vector<juce::String> { "ROOM MODES", "SURFACE MATERIALS",
                                                    "ROOM SIZE  |  metres  |  2.00 - 20.00", "LAYOUT DISTANCE" }));
}

//==============================================================================
struct ScaleCase
{
    // A window size and what it should lead to: the scale is the smaller of width / 1240 and
    // height / 852, and tx and ty are the bars left over on one side.
    int width, height;
    float scale, tx, ty;
};

class EditorScaling : public ::testing::TestWithParam<ScaleCase>
{
};

TEST_P(EditorScaling, ContentScaledUniformlyAndCentredWithEqualBars)
{
    const auto c = GetParam();
    hlvtest::EditorFixture f;
    auto a = f.access();
    // setSize() does not go through the constrainer, so sizes outside the fixed aspect ratio can
    // be tested.
    f.editor->setSize(c.width, c.height);

    // The content keeps its design size in a window of another size. Scaling is done by a
    // transform, which getBounds() leaves out.
    EXPECT_EQ(a.content().getBounds(), Rectangle<int>(0, 0, 1240, 852));
    // getLocalPoint() applies the transform, so the mapped corners show where the content really
    // lands in the window.
    const auto topLeft = f.editor->getLocalPoint(&a.content(), juce::Point<float>(0.0f, 0.0f));
    const auto bottomRight = f.editor->getLocalPoint(&a.content(), juce::Point<float>(1240.0f, 852.0f));
    EXPECT_NEAR(topLeft.x, c.tx, 1.0e-3);
    EXPECT_NEAR(topLeft.y, c.ty, 1.0e-3);
    EXPECT_NEAR(bottomRight.x - topLeft.x, 1240.0f * c.scale, 1.0e-3);
    EXPECT_NEAR(bottomRight.y - topLeft.y, 852.0f * c.scale, 1.0e-3);
    EXPECT_NEAR(c.width - bottomRight.x, topLeft.x, 1.0e-3) << "bars of equal width";

    // Black bars where the design space does not reach; the header beyond them.
    const auto image = hlvtest::renderComponent(*f.editor);
    // Only a window with side bars is sampled here, and a bar at least 2 wide keeps the pixel at x
    // = 1 inside it.
    if (c.tx >= 2.0f)
    {
        EXPECT_EQ(image.getPixelAt(1, c.height / 2), juce::Colours::black);
        EXPECT_EQ(image.getPixelAt(c.width - 2, c.height / 2), juce::Colours::black);
    }
    // Design point 600, 6 lies in the header above the title label, which starts at y 13, so no
    // title text can cover the sampled pixel.
    const auto inside = image.getPixelAt(juce::roundToInt(c.tx + 600.0f * c.scale), juce::roundToInt(c.ty + 6.0f * c.scale));
    EXPECT_EQ(inside, hlv::ui::header);
}

// At 2000 by 852 the height limits the scale to 1 and leaves (2000 - 1240) / 2 = 380 on each side.
// At 1240 by 1000 the width limits it and leaves (1000 - 852) / 2 = 74 above and below.
INSTANTIATE_TEST_SUITE_P(Windows, EditorScaling,
                         ::testing::Values(ScaleCase { 1240, 852, 1.0f, 0.0f, 0.0f },
                                           ScaleCase { 2480, 1704, 2.0f, 0.0f, 0.0f },
                                           ScaleCase { 2000, 852, 1.0f, 380.0f, 0.0f },
                                           ScaleCase { 1240, 1000, 1.0f, 0.0f, 74.0f }),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

//==============================================================================
// The dividers the background draws: gradients with the five divider stops.
std::vector<Rectangle<float>> dividersIn(const std::vector<hlvtest::DrawOperation>& operations)
{
    std::vector<Rectangle<float>> dividers;
    // A divider is recognised by its look, five stops with alpha 0x57 on the middle one, which
    // leaves out other gradients in the drawing. If that look changes, this condition has to
    // change with it.
    for (const auto& op : operations)
        if (op.fill.isGradient() && op.fill.gradient->getNumColours() == 5
            && op.fill.gradient->getColour(2).getAlpha() == 0x57)
            dividers.push_back(op.bounds);
    return dividers;
}

TEST(EditorBackground, MainPageStripsHaveOneThreeAndFourDividers)
{
    hlvtest::EditorFixture f;
    // Calls the editor's own paint() only, so child widgets add nothing to the recording. The
    // window opens at scale 1, so the recorded positions are design pixels.
    const auto operations = hlvtest::recordDrawing(1240, 852, [&](juce::Graphics& g) { f.editor->paint(g); });
    std::map<float, std::vector<float>> dividersByRow;
    // Grouped by top edge, one entry for each strip, with the centres kept in drawing order. The
    // expected lists therefore also fix that order as left to right.
    for (const auto& d : dividersIn(operations))
        dividersByRow[d.getY()].push_back(d.getCentreX());

    // Checked before the rows are read, because operator[] would add a missing row and change the
    // count.
    ASSERT_EQ(dividersByRow.size(), 3u);
    // Dividers start 7 below the top of their tiles and stand midway between neighbours: the gain
    // tiles end at 225 and begin again at 275, giving 250. In the row below, tiles meet at 158 and
    // 159, giving 158.5.
    EXPECT_EQ(dividersByRow[309.0f + 7.0f], (std::vector<float> { 250.0f }));
    EXPECT_EQ(dividersByRow[455.0f + 7.0f], (std::vector<float> { 158.5f, 275.5f, 392.5f }));
    EXPECT_EQ(dividersByRow[601.0f + 7.0f], (std::vector<float> { 128.5f, 226.5f, 324.5f, 422.5f }));
}

TEST(EditorBackground, RoutingAndTrackingPagesDrawNoCardsAndNoStrips)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    for (auto page : { Page::routing, Page::tracking })
    {
        f.editor->setActivePage(page);
        EXPECT_TRUE(a.sections().empty());
        EXPECT_TRUE(a.controlTiles().empty());
        const auto operations = hlvtest::recordDrawing(1240, 852, [&](juce::Graphics& g) { f.editor->paint(g); });
        EXPECT_TRUE(dividersIn(operations).empty());
        // Cards would add more fills in the panel colour, so a count of one shows that only the
        // large background panel was drawn.
        int panelFills = 0;
        for (const auto& op : operations)
            if (op.fill.isColour() && op.fill.colour == hlv::ui::panel)
                ++panelFills;
        EXPECT_EQ(panelFills, 1) << "only the main panel";
    }
}

TEST(EditorBackground, CardTitlesAndIndicatorsUseOrdinaryAlphasOutsideExtendedRange)
{
    hlvtest::EditorFixture f;
    // Forces extended range off whatever the display supports, so the result is the same on
    // different machines.
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    const auto operations = hlvtest::recordDrawing(1240, 852, [&](juce::Graphics& g) { f.editor->paint(g); });
    for (auto alpha : hlvtest::alphasOf(operations))
        EXPECT_FALSE(hlv::hdr::isGlowTag(alpha)) << (int) alpha;

    // Takes over from the guard above for the rest of the test. Being declared later, it is undone
    // first, which brings the states back in the right order.
    hlvtest::ScopedRenderState on(hlvtest::ScopedRenderState::edrOn());
    // The same painting with extended range on has to contain each of the three tags at least
    // once. This also shows that the check above looked at drawing that does carry tags when
    // allowed to.
    const auto tagged = hlvtest::alphasOf(hlvtest::recordDrawing(1240, 852, [&](juce::Graphics& g) { f.editor->paint(g); }));
    for (auto tag : { hlv::hdr::tag::solid, hlv::hdr::tag::title, hlv::hdr::tag::middleGlow })
        EXPECT_NE(std::find(tagged.begin(), tagged.end(), tag), tagged.end()) << (int) tag;
}

//==============================================================================
TEST(EditorRoutingGrid, SizeFollowsTheMatrixCountsOnTheRoutingPage)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    auto& matrix = f.processor->getRoutingMatrix();

    // Changes the counts behind the editor's back, so the grid can learn of them only by reading
    // the matrix again.
    matrix.resetToDiagonal(16, 9, true);
    a.tick();
    const auto sizeBefore = a.routingGrid().getBounds();
    // Still two rows of 28 plus 28 more, the size from opening, although the matrix now has other
    // counts and a refresh has run.
    EXPECT_EQ(sizeBefore.getHeight(), 2 * 28 + 28) << "not resized while another page shows";

    f.editor->setActivePage(Page::routing);
    // No tick is needed: switching to the page resizes the grid by itself. The width is 132 + 16 *
    // 62 = 1124 and the height 28 + 9 * 28 = 280.
    EXPECT_EQ(a.routingGrid().getWidth(), 1124);
    EXPECT_EQ(a.routingGrid().getHeight(), 280);

    matrix.resetToDiagonal(0, 0, true);
    // With the routing page showing, the refresh alone has to pick up new counts.
    a.tick();
    // Counts of zero are laid out as one column and one row, so the grid does not collapse: 132 +
    // 62 = 194 wide and 28 + 28 = 56 high.
    EXPECT_EQ(a.routingGrid().getWidth(), 194);
    EXPECT_EQ(a.routingGrid().getHeight(), 56);
    // A viewport scrolls by moving the component it shows, so a position of 0, 0 means that the
    // shrunken grid is not left scrolled out of view.
    EXPECT_EQ(a.routingGrid().getPosition(), juce::Point<int>());
    EXPECT_EQ(a.routingViewport().getViewedComponent(), &a.routingGrid());
}
} // namespace
