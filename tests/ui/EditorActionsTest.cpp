// The editor's actions on the loudspeaker scene, the room-size fields, the
// routing grid and head tracking, driven through the widgets' handlers.

#include "EditorTestSupport.h"
#include "tests/support/CameraBridgeRig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using Access = HalvoraEditorTestAccess;
using hlv::Vec3;

Vec3 operator+(Vec3 a, Vec3 b) { return { a.x + b.x, a.y + b.y, a.z + b.z }; }
Vec3 operator-(Vec3 a, Vec3 b) { return { a.x - b.x, a.y - b.y, a.z - b.z }; }
Vec3 operator*(Vec3 a, float s) { return { a.x * s, a.y * s, a.z * s }; }
float norm(Vec3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

struct ActionFixture : hlvtest::EditorFixture
{
    Access a = access();
    // Bound after the base fixture has been constructed, so the processor already exists here.
    HalvoraAudioProcessor& p = *processor;

    Vec3 listener() const { return p.getListenerPose().position; }
    const std::vector<hlv::VirtualSpeaker>& speakers() const { return p.getSpeakerLayout().speakers; }
    // As a finished drag on the top view reports it.
    void moveSpeaker(int index, Vec3 position) { a.roomTopView().onSpeakerMoved(index, position); }
    // Measured from the positions, not read from the speaker's stored distance, so that tests can
    // check the stored field against it.
    float distanceOf(int index) const { return norm(speakers()[(size_t) index].position - listener()); }
};

void pumpMessages() { hlvtest::deliverPostedMessages(); }

void setParameter(HalvoraAudioProcessor& p, const char* id, float value)
{
    // The value is in the parameter's own units, such as metres or a choice index, and is
    // converted to the 0 to 1 range a host sends. A failed ASSERT leaves just this helper; the
    // calling test goes on.
    auto* parameter = p.parameterState.getParameter(id);
    ASSERT_NE(parameter, nullptr) << id;
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

bool routed(const hlv::RoutingMatrix& m, int speaker, int input)
{
    // Looks at the routed bit alone. A cell's gain, delay and polarity play no part, so a cell
    // with 0 dB but no flag counts as not routed.
    return (m.cells[(size_t) speaker][(size_t) input].flags.load() & hlv::RoutingCell::routedFlag) != 0;
}

// Gives the value in the parameter's own units, not 0 to 1. The id must name an existing
// parameter, since the pointer is used directly.
float rawValue(HalvoraAudioProcessor& p, const char* id) { return p.parameterState.getRawParameterValue(id)->load(); }

// Counts what reaches the host from the three room-size parameters.
struct HostTraffic : juce::AudioProcessorParameter::Listener
{
    explicit HostTraffic(HalvoraAudioProcessor& processor,
                         std::vector<const char*> watched = { "roomWidthMetres", "roomLengthMetres", "roomHeightMetres" })
        : p(processor), ids(std::move(watched))
    {
        // The parameters keep a plain pointer to this object, so the destructor has to take it off
        // again while the processor is still alive. Tests therefore declare it after the fixture,
        // and after their own setup writes, which would otherwise be counted.
        for (auto* id : ids)
            p.parameterState.getParameter(id)->addListener(this);
    }
    ~HostTraffic() override
    {
        for (auto* id : ids)
            p.parameterState.getParameter(id)->removeListener(this);
    }
    void parameterValueChanged(int index, float) override
    {
        // Both maps start a missing index at 0. A value that arrives between a gesture's start and
        // end finds a count of 1; one that arrives with a count of 0 was written outside a
        // gesture.
        ++values[index];
        if (openGestures[index] == 0)
            ++valuesOutsideGestures;
    }
    void parameterGestureChanged(int index, bool starting) override { openGestures[index] += starting ? 1 : -1; }
    int valueChanges() const
    {
        int total = 0;
        for (const auto& [index, count] : values)
            total += count;
        return total;
    }
    int changesOf(const char* id) const
    {
        // Uses find because a const method cannot insert; a parameter that never changed has no
        // entry and reads as 0.
        const auto it = values.find(p.parameterState.getParameter(id)->getParameterIndex());
        return it == values.end() ? 0 : it->second;
    }

    HalvoraAudioProcessor& p;
    std::vector<const char*> ids;
    // Both are keyed by the parameter's index in the processor, the number the listener callbacks
    // receive.
    std::map<int, int> values, openGestures;
    int valuesOutsideGestures = 0;
};

//==============================================================================
struct AlignCase
{
    float nearMetres, farMetres, nearGain, farGain;
};

TEST(EditorActions, AlignLevelsSetsGainsByDistanceAndDelaysNearerSpeakersToTheFarthest)
{
    // The expected gains are half the distance in metres: 1 m gives 0.5 and 3 m gives 1.5. In the
    // second case 0.3 m would give 0.15, but 0.25 is expected, so a near speaker's gain has a
    // floor.
    const AlignCase cases[] = { { 1.0f, 3.0f, 0.5f, 1.5f }, { 0.3f, 2.0f, 0.25f, 1.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nearMetres << " m and " << c.farMetres << " m");
        ActionFixture f;
        const auto P = f.listener();
        // Speaker 0 goes along +x and speaker 1 along -y. Azimuth runs from +y towards +x, so they
        // are expected at 90 and 180 degrees.
        f.moveSpeaker(0, P + Vec3 { c.nearMetres, 0.0f, 0.0f });
        f.moveSpeaker(1, P + Vec3 { 0.0f, -c.farMetres, 0.0f });

        f.a.alignLevelsButton().onClick();

        const auto& s = f.speakers();
        EXPECT_NEAR(s[0].gain, c.nearGain, 1e-5f);
        EXPECT_NEAR(s[1].gain, c.farGain, 1e-5f);
        EXPECT_NEAR(s[0].distance, c.nearMetres, 1e-4f);
        EXPECT_NEAR(s[0].calibrationDistance, std::max(c.nearMetres, 0.1f), 1e-4f);
        EXPECT_NEAR(s[1].calibrationDistance, c.farMetres, 1e-4f);
        // Sound travels at 343 m/s, so the nearer speaker waits for the difference in path: (3 -
        // 1) / 343 is about 5.8 ms, and (2 - 0.3) / 343 about 5.0 ms.
        EXPECT_NEAR(s[0].alignmentDelay, (c.farMetres - c.nearMetres) / 343.0f, 1e-6f);
        EXPECT_EQ(s[1].alignmentDelay, 0.0f) << "the farthest speaker plays at once";
        EXPECT_NEAR(s[0].azimuth, juce::MathConstants<float>::halfPi, 1e-4f);
        // Straight behind the listener the angle may come out as plus or minus pi; both mean the
        // same direction, hence the absolute value.
        EXPECT_NEAR(std::abs(s[1].azimuth), juce::MathConstants<float>::pi, 1e-4f);

        auto& matrix = f.p.getRoutingMatrix();
        EXPECT_NEAR(matrix.speakerDelay[0].load(), s[0].alignmentDelay, 1e-7f) << "the delays reach the routing";
        EXPECT_EQ(matrix.speakerDelay[1].load(), 0.0f);
        // The fixture starts with two speakers, so the entries from 2 on belong to none and must
        // hold no delay.
        for (size_t i = 2; i < matrix.speakerDelay.size(); ++i)
            EXPECT_EQ(matrix.speakerDelay[i].load(), 0.0f);
    }
}

//==============================================================================
// Six speakers around the listener at known distances, level with the ears.
std::vector<Vec3> placeSixSpeakers(ActionFixture& f, const float (&distances)[6])
{
    // Layout 1 has six speakers, which the indices below depend on.
    f.p.selectSpeakerLayout(1);
    EXPECT_EQ(f.speakers().size(), 6u);
    const float azimuthsDeg[] = { 0.0f, 60.0f, -60.0f, 180.0f, 120.0f, -120.0f };
    std::vector<Vec3> placed;
    for (int i = 0; i < 6; ++i)
    {
        const float az = juce::degreesToRadians(azimuthsDeg[i]);
        // The unit direction is scaled by the distance: 60 degrees at 2 m lands at about (1.73,
        // 1.0, 0) from the listener.
        const auto position = f.listener() + Vec3 { std::sin(az), std::cos(az), 0.0f } * distances[i];
        f.moveSpeaker(i, position);
        // Reads the position back from the layout instead of keeping the requested one, so callers
        // compare with what the processor really stored.
        placed.push_back(f.speakers()[(size_t) i].position);
    }
    return placed;
}

// Where the ray from the listener through the point leaves the room.
float distanceToBoundary(const hlv::RoomDescription& room, Vec3 from, Vec3 through)
{
    // For each axis this finds how far the ray runs to the wall it heads for, and the smallest of
    // these is the exit. From x = 2 in a room from 0 to 6, a ray along +x gives 4. The start must
    // lie inside the room and differ from the second point, or the direction has no length to
    // divide by.
    const auto d = through - from;
    const auto u = d * (1.0f / norm(d));
    float best = 1.0e9f;
    const float o[] = { from.x, from.y, from.z }, dir[] = { u.x, u.y, u.z };
    const float lo[] = { room.minimum.x, room.minimum.y, room.minimum.z };
    const float hi[] = { room.maximum.x, room.maximum.y, room.maximum.z };
    // An axis the ray hardly moves along is left out: it would divide by nearly zero, and its
    // walls are not the ones reached first.
    for (int k = 0; k < 3; ++k)
        if (std::abs(dir[k]) > 1e-6f)
            best = std::min(best, ((dir[k] > 0 ? hi[k] : lo[k]) - o[k]) / dir[k]);
    return best;
}

// One drag of the layout-distance slider from 0.5 to v and back.
void dragOverallDistance(ActionFixture& f, double v)
{
    // The three steps must come in this order. The start handler records the layout as the
    // baseline, the synchronous setValue rescales from it before returning, and the end handler
    // puts the slider back to 0.5 and drops the baseline, as the two checks confirm.
    auto& slider = f.a.overallDistanceSlider();
    slider.onDragStart();
    slider.setValue(v, juce::sendNotificationSync);
    slider.onDragEnd();
    EXPECT_EQ(slider.getValue(), 0.5);
    EXPECT_TRUE(f.a.overallDistanceBaseline().empty());
}

TEST(EditorActions, OverallDistanceTable)
{
    // The nearest is speaker 0 at 1.5 m and the farthest speaker 2 at 2.5 m.
    const float spread[6] = { 1.5f, 2.0f, 2.5f, 1.8f, 2.2f, 1.6f };
    struct Case
    {
        double value;
        std::function<float(float before, float wall)> expected;
    };
    // The lower half pulls the speakers onto a common radius, the upper half moves each one
    // towards the wall behind it: at 0.75 a speaker at 2 m with its wall at 3 m goes to 2.5 m. The
    // middle case is a hair off 0.5, because setting a slider to the value it already has sends no
    // callback.
    const Case cases[] = {
        { 0.0, [](float, float) { return 1.0f; } },
        { 0.25, [](float, float) { return 1.5f; } }, // the nearest speaker's distance
        { 0.5 + 5e-6, [](float before, float) { return before; } },
        { 0.75, [](float before, float wall) { return before + (wall - before) * 0.5f; } },
        { 1.0, [](float, float wall) { return wall; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "slider at " << c.value);
        ActionFixture f;
        f.a.alignLevelsButton().onClick();
        const auto placed = placeSixSpeakers(f, spread);
        // Aligning after the placement gives the nearer speakers a delay, about 2.9 ms for the one
        // at 1.5 m, so the zero delays checked further down must come from the drag.
        f.a.alignLevelsButton().onClick();
        const auto room = f.p.getRoomDescription();
        const auto P = f.listener();

        dragOverallDistance(f, c.value);

        for (int i = 0; i < 6; ++i)
        {
            const auto& speaker = f.speakers()[(size_t) i];
            const float before = norm(placed[(size_t) i] - P);
            const float wall = distanceToBoundary(room, P, placed[(size_t) i]);
            EXPECT_NEAR(f.distanceOf(i), std::max(c.expected(before, wall), 1.0f), 2e-4f) << "speaker " << i;
            // Along the same ray from the listener.
            const auto was = (placed[(size_t) i] - P) * (1.0f / before);
            const auto now = (speaker.position - P) * (1.0f / f.distanceOf(i));
            // The dot product of two unit vectors is 1 when they point the same way, so the drag
            // changed the distance and not the direction.
            EXPECT_NEAR(was.x * now.x + was.y * now.y + was.z * now.z, 1.0f, 1e-5f);
            // The case beside the centre expects no rescale, so the cleared delay and the updated
            // distance and axis are checked just where the layout moved.
            if (c.value != 0.5 + 5e-6)
            {
                EXPECT_EQ(speaker.alignmentDelay, 0.0f);
                EXPECT_NEAR(speaker.distance, f.distanceOf(i), 1e-4f);
                EXPECT_NEAR(speaker.axis.x * now.x + speaker.axis.y * now.y + speaker.axis.z * now.z, -1.0f, 1e-5f)
                    << "the speaker faces the listener";
            }
        }
    }
}

TEST(EditorActions, OverallDistanceKeepsASpeakerAtTheListenerAndPushesNearOnesOutToOneMetre)
{
    // Speaker 4 starts at 0.5 m. At 0.6 a fifth of the way to the wall is added, so with a wall at
    // 2.5 m it would reach 0.9 m and still needs the 1 m floor.
    const float mixed[6] = { 1.5f, 2.0f, 2.5f, 1.8f, 0.5f, 1.6f };
    const double values[] = { 0.0, 0.25, 0.6, 1.0 };
    for (const double v : values)
    {
        SCOPED_TRACE(testing::Message() << "slider at " << v);
        ActionFixture f;
        placeSixSpeakers(f, mixed);
        const auto P = f.listener();
        // On the listener's own position a speaker has no direction to move along, and dividing by
        // its distance would be a division by zero. It also makes the nearest distance 0 for the
        // whole layout.
        f.moveSpeaker(3, P);
        ASSERT_LT(f.distanceOf(3), 1e-6f);

        dragOverallDistance(f, v);

        EXPECT_LT(f.distanceOf(3), 1e-6f) << "a speaker at the listener stays there";
        EXPECT_GE(f.distanceOf(4), 1.0f - 1e-4f) << "a speaker nearer than 1 m goes out to 1 m";
        if (v <= 0.25)
            for (const int i : { 0, 1, 2, 4, 5 })
                EXPECT_NEAR(f.distanceOf(i), 1.0f, 1e-4f) << "with the nearest at 0 m, 1 m is the floor";
    }
}

TEST(EditorActions, SuccessiveDragsScaleFromTheRescaledLayout)
{
    const float spread[6] = { 1.5f, 2.0f, 2.5f, 1.8f, 2.2f, 1.6f };
    ActionFixture f;
    placeSixSpeakers(f, spread);
    auto& slider = f.a.overallDistanceSlider();

    // Back and forth within one drag is not cumulative.
    slider.onDragStart();
    // Every step scales from the layout recorded at the drag's start. Speaker 2 began at 2.5 m and
    // ends at 1.5 m, the nearest distance in that layout; scaled from the result of 0.1, it would
    // miss that value.
    slider.setValue(0.1, juce::sendNotificationSync);
    slider.setValue(0.5, juce::sendNotificationSync);
    slider.setValue(0.25, juce::sendNotificationSync);
    EXPECT_NEAR(f.distanceOf(2), 1.5f, 1e-4f);
    slider.onDragEnd();

    // The next drag starts from 1.5 m everywhere.
    dragOverallDistance(f, 0.0);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(f.distanceOf(i), 1.0f, 1e-4f);
}

//==============================================================================
TEST(EditorActions, RoomSizeFieldsClampKeepAndShowTwoDecimals)
{
    struct Case
    {
        const char* text;
        float expected; // < 0: the size stays
        const char* shown;
    };
    // Widths are held between 2 and 20 m, and text without a number keeps the old size. For those
    // rows -1 and nullptr stand for the 6 m set below, shown as "6.00".
    const Case cases[] = {
        { "25", 20.0f, "20.00" }, { "", -1.0f, nullptr }, { "1.5", 2.0f, "2.00" }, { ".", -1.0f, nullptr },
        { "7.25", 7.25f, "7.25" }, { "..", -1.0f, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
        ActionFixture f;
        // A known start of 6 m differs from every accepted width in the table, so an accepted
        // entry must show up as exactly one change.
        setParameter(f.p, "roomWidthMetres", 6.0f);
        const float lengthBefore = rawValue(f.p, "roomLengthMetres");
        f.a.roomWidthEditor().setText(c.text, juce::dontSendNotification);
        f.a.roomLengthEditor().setText("", juce::dontSendNotification);
        f.a.roomHeightEditor().setText("", juce::dontSendNotification);
        HostTraffic traffic(f.p);

        // Return in the width field commits the other two fields as well: the blank length field
        // is checked below for getting its old size back as text.
        f.a.roomWidthEditor().onReturnKey();

        const float expected = c.expected < 0.0f ? 6.0f : c.expected;
        EXPECT_NEAR(rawValue(f.p, "roomWidthMetres"), expected, 1e-4f);
        EXPECT_EQ(f.a.roomWidthEditor().getText(), c.shown != nullptr ? c.shown : "6.00");
        EXPECT_EQ(rawValue(f.p, "roomLengthMetres"), lengthBefore) << "an empty field keeps its size";
        EXPECT_EQ(f.a.roomLengthEditor().getText(), juce::String(lengthBefore, 2));
        EXPECT_EQ(traffic.changesOf("roomWidthMetres"), c.expected < 0.0f ? 0 : 1);
        EXPECT_EQ(traffic.changesOf("roomLengthMetres") + traffic.changesOf("roomHeightMetres"), 0)
            << "sizes that did not change are not written";
        EXPECT_EQ(traffic.valuesOutsideGestures, 0) << "every write inside a change gesture";
    }
}

TEST(EditorActions, FocusLossCommitsOnlyWhatChanged)
{
    ActionFixture f;
    f.a.roomWidthEditor().setText("8", juce::dontSendNotification);
    f.a.roomLengthEditor().setText("9", juce::dontSendNotification);
    f.a.roomHeightEditor().setText("3", juce::dontSendNotification);
    HostTraffic traffic(f.p);
    // Leaving one field commits all three, hence three changes from a single call.
    f.a.roomHeightEditor().onFocusLost();
    EXPECT_EQ(traffic.valueChanges(), 3);
    EXPECT_NEAR(rawValue(f.p, "roomLengthMetres"), 9.0f, 1e-4f);

    // Focus passing from field to field commits the same sizes again: nothing reaches the host.
    f.a.roomWidthEditor().onFocusLost();
    f.a.roomLengthEditor().onFocusLost();
    EXPECT_EQ(traffic.valueChanges(), 3);
    EXPECT_EQ(f.a.roomWidthEditor().getText(), "8.00");
}

//==============================================================================

struct MenuEntry
{
    int id;
    juce::String text;
    bool enabled, ticked;
};

std::vector<MenuEntry> entriesOf(const juce::PopupMenu& menu)
{
    // The entries are copies because callers pass a temporary menu, which is gone once the call's
    // statement ends. Items inside submenus are not visited.
    std::vector<MenuEntry> entries;
    juce::PopupMenu::MenuItemIterator it(menu);
    while (it.next())
    {
        const auto& item = it.getItem();
        entries.push_back({ item.itemID, item.text, item.isEnabled, item.isTicked });
    }
    return entries;
}

TEST(EditorActions, LabelMenuReroutesASpeakerToOneInput)
{
    ActionFixture f;
    auto& m = f.p.getRoutingMatrix();
    ASSERT_EQ(m.inputCount.load(), 16);
    // The arguments are gain in dB, delay and flags. Speaker 0 gets two inputs with unusual
    // settings, so the reroute has to remove both and must not carry their gain, delay or polarity
    // over.
    m.cells[0][0].store(-3.0f, 0.01f, hlv::RoutingCell::routedFlag | hlv::RoutingCell::polarityInvertedFlag);
    m.cells[0][4].store(-6.0f, 0.02f, hlv::RoutingCell::routedFlag);

    auto entries = entriesOf(f.a.speakerInputMenu(0));
    ASSERT_EQ(entries.size(), 16u);
    for (int i = 0; i < 16; ++i)
    {
        // Item ids start at 1 because a JUCE menu uses 0 for "nothing chosen". Id 3, chosen below,
        // is therefore input index 2.
        EXPECT_EQ(entries[(size_t) i].id, i + 1);
        EXPECT_EQ(entries[(size_t) i].text, "Input " + juce::String(i + 1));
        EXPECT_TRUE(entries[(size_t) i].enabled);
        EXPECT_EQ(entries[(size_t) i].ticked, i == 0) << "the lowest routed input is ticked";
    }

    f.a.chooseSpeakerInput(0, 3);
    for (int j = 0; j < 64; ++j)
        EXPECT_EQ(routed(m, 0, j), j == 2) << "input " << j + 1;
    EXPECT_EQ(m.cells[0][2].gainDb.load(), 0.0f);
    EXPECT_EQ(m.cells[0][2].delay.load(), 0.0f);
    EXPECT_EQ(m.cells[0][2].flags.load(), hlv::RoutingCell::routedFlag) << "normal polarity";
    // The input given up is reset too: its -3 dB is gone, not just its routed flag.
    EXPECT_EQ(m.cells[0][0].gainDb.load(), 0.0f);
    EXPECT_EQ(f.speakers()[0].inputChannel, 2);
    EXPECT_TRUE(routed(m, 1, 1)) << "other speakers keep their routing";
    EXPECT_TRUE(entriesOf(f.a.speakerInputMenu(0))[2].ticked);

    // The input count shrank while the menu was open: the last input.
    m.inputCount.store(4);
    // Id 10 no longer exists with four inputs, so the choice falls back to id 4, which is index 3.
    f.a.chooseSpeakerInput(1, 10);
    EXPECT_TRUE(routed(m, 1, 3));
    EXPECT_EQ(f.speakers()[1].inputChannel, 3);

    // Out of range: nothing changes.
    f.a.chooseSpeakerInput(7, 1);

    m.inputCount.store(0);
    EXPECT_TRUE(entriesOf(f.a.speakerInputMenu(0)).empty()) << "no inputs, no items";
}

TEST(EditorActions, AutoMapClearAndResetWithSixteenInputsOnFivePointOne)
{
    for (const auto* button : { "Auto Map", "Reset", "Clear" })
    {
        SCOPED_TRACE(button);
        ActionFixture f;
        f.p.selectSpeakerLayout(1);
        ASSERT_EQ(f.p.getTotalNumInputChannels(), 16);
        auto& m = f.p.getRoutingMatrix();
        // Puts the matrix into a state that none of the buttons should leave alone: a stray route
        // with gain and delay, a missing diagonal route, solo and mute flags, and counts that do
        // not fit the layout.
        m.cells[3][10].store(-4.0f, 0.1f, hlv::RoutingCell::routedFlag);
        m.cells[5][5].store(0.0f, 0.0f, 0);
        m.speakerFlags[0].store(hlv::RoutingMatrix::soloFlag);
        m.speakerFlags[2].store(hlv::RoutingMatrix::muteFlag);
        m.inputCount.store(3);
        m.speakerCount.store(2);

        const juce::String name(button);
        if (name == "Auto Map")
            f.a.autoMapButton().onClick();
        else if (name == "Reset")
            f.a.resetRoutingButton().onClick();
        else
            f.a.clearRoutingButton().onClick();

        if (name == "Clear")
        {
            // Clear removes routes and leaves the counts as they were, while the other two buttons
            // set them again from the 16 inputs and six speakers.
            EXPECT_EQ(m.inputCount.load(), 3);
            EXPECT_EQ(m.speakerCount.load(), 2);
        }
        else
        {
            EXPECT_EQ(m.inputCount.load(), 16);
            EXPECT_EQ(m.speakerCount.load(), 6);
        }
        for (int s = 0; s < 64; ++s)
            for (int i = 0; i < 64; ++i)
            {
                // Auto Map and Reset route input n to speaker n for the six speakers; after Clear
                // no cell is routed.
                const bool expected = name != "Clear" && s == i && s < 6;
                // ASSERT stops at the first wrong cell; otherwise one fault could print up to 64 x
                // 64 = 4096 failures.
                ASSERT_EQ(routed(m, s, i), expected) << "speaker " << s << " input " << i;
                ASSERT_EQ(m.cells[(size_t) s][(size_t) i].gainDb.load(), 0.0f);
                ASSERT_EQ(m.cells[(size_t) s][(size_t) i].delay.load(), 0.0f);
            }
        // Solo and mute tell Auto Map and Reset apart: Reset is the one that clears them.
        const bool flagsKept = name != "Reset";
        EXPECT_EQ(m.speakerFlags[0].load(), flagsKept ? hlv::RoutingMatrix::soloFlag : 0);
        EXPECT_EQ(m.speakerFlags[2].load(), flagsKept ? hlv::RoutingMatrix::muteFlag : 0);
    }
}

//==============================================================================
TEST(EditorActions, CombosIgnoreHostChangesWithoutUserFocusAndActOnUserChoices)
{
    ActionFixture f;
    // The boxes must be showing in a window, since JUCE gives keyboard focus to no component that
    // is not on screen.
    hlvtest::TestWindow window(*f.editor);
    setParameter(f.p, "customRoomMaterialsEnabled", 1.0f);

    // Host automation moves the boxes, and their handlers run; no action does.
    int handlerCalls = 0;
    for (auto* box : { &f.a.roomPresetBox(), &f.a.speakerLayoutBox() })
        box->onChange = [&handlerCalls, handler = box->onChange] {
            ++handlerCalls;
            handler();
        };
    setParameter(f.p, "roomPreset", 2.0f);
    setParameter(f.p, "speakerLayout", 1.0f);
    pumpMessages();
    // Shows that the handlers really ran. Without it, the unchanged state below could simply mean
    // that nothing had called them.
    EXPECT_GE(handlerCalls, 2);
    EXPECT_EQ(f.a.speakerLayoutBox().getSelectedItemIndex(), 1);
    EXPECT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 1.0f) << "choosing a room preset would switch custom off";
    EXPECT_EQ(f.speakers().size(), 2u) << "choosing a layout would rebuild it";

    // The same boxes worked by the user (the box has the focus).
    f.a.speakerLayoutBox().grabKeyboardFocus();
    // Focus is what marks a change as the user's, so without it the checks that follow would say
    // nothing about user choices.
    ASSERT_TRUE(f.a.speakerLayoutBox().hasKeyboardFocus(true));
    f.a.speakerLayoutBox().setSelectedItemIndex(2, juce::sendNotificationSync);
    EXPECT_EQ(f.speakers().size(), 8u);
    EXPECT_NEAR(rawValue(f.p, "speakerLayout"), 2.0f, 1e-6f);

    f.a.roomPresetBox().grabKeyboardFocus();
    f.a.roomPresetBox().setSelectedItemIndex(3, juce::sendNotificationSync);
    EXPECT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 0.0f);
    EXPECT_NEAR(rawValue(f.p, "roomPreset"), 3.0f, 1e-6f);

    // Again with custom materials already off: only what changes is written,
    // each inside a gesture.
    {
        HostTraffic traffic(f.p, { "roomPreset", "customRoomMaterialsEnabled" });
        f.a.roomPresetBox().setSelectedItemIndex(1, juce::sendNotificationSync);
        EXPECT_EQ(traffic.changesOf("customRoomMaterialsEnabled"), 0);
        EXPECT_EQ(traffic.changesOf("roomPreset"), 1) << "the box's binding writes it once";
        EXPECT_EQ(traffic.valuesOutsideGestures, 0);
    }

    // A surface material switches custom materials on; Timber (id 1) stores 0.
    f.editor->setActivePage(HalvoraAudioProcessorEditor::Page::virtualRoom);
    // Entry 4 is the floor, as the parameter it changes shows. Its page was made active first,
    // because a box on a hidden page cannot take the focus.
    auto& floorBox = f.a.surfaceMaterialBoxes()[4];
    floorBox.grabKeyboardFocus();
    ASSERT_TRUE(floorBox.hasKeyboardFocus(true));
    // The parameter stores the id less one, so id 4 is expected as 3.
    floorBox.setSelectedId(4, juce::sendNotificationSync);
    EXPECT_EQ(rawValue(f.p, "floorMaterial"), 3.0f);
    EXPECT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 1.0f);
    floorBox.setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(rawValue(f.p, "floorMaterial"), 0.0f);
}

TEST(EditorActions, ALayoutTheProcessorAlreadyFollowedIsNotAppliedAgain)
{
    ActionFixture f;
    hlvtest::TestWindow window(*f.editor);
    // The processor followed the host's "speakerLayout" first (as it does
    // from the audio thread), then a speaker was moved by hand.
    f.p.selectSpeakerLayout(2);
    // This position and the extra route to input 5 serve as markers: applying the layout again
    // would overwrite both.
    const auto moved = f.listener() + Vec3 { 1.0f, 1.0f, 0.0f };
    f.moveSpeaker(0, moved);
    auto& m = f.p.getRoutingMatrix();
    m.cells[0][5].store(0.0f, 0.0f, hlv::RoutingCell::routedFlag);

    // The box's own notification for the same choice arrives afterwards.
    f.a.speakerLayoutBox().grabKeyboardFocus();
    // The box has the focus, so the change counts as the user's; what must hold back the rebuild
    // is that the processor already has layout 2.
    f.a.speakerLayoutBox().setSelectedItemIndex(2, juce::sendNotificationSync);

    EXPECT_NEAR(norm(f.speakers()[0].position - moved), 0.0f, 1e-5f) << "no second rebuild";
    EXPECT_TRUE(routed(m, 0, 5)) << "no second routing reset";
}

TEST(EditorActions, CustomMaterialsToggleWritesTheParameterInAGesture)
{
    ActionFixture f;
    auto& toggle = f.a.customMaterialsToggle();
    // Copies what a click does: the new state is in place before the handler runs. Without a
    // notification here, the explicit onClick is the single handler call.
    toggle.setToggleState(true, juce::dontSendNotification);
    toggle.onClick();
    EXPECT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 1.0f);
    toggle.setToggleState(false, juce::dontSendNotification);
    toggle.onClick();
    EXPECT_EQ(rawValue(f.p, "customRoomMaterialsEnabled"), 0.0f);
    EXPECT_TRUE(f.a.graphDirty());
}

TEST(EditorActions, ResetSpeakersRebuildsThePresetAroundTheListenerAndKeepsTheRouting)
{
    ActionFixture f;
    const auto P = f.listener();
    const auto original = f.speakers()[0].position;
    // About 0.71 m from the listener. The check for more than 1 m after the reset therefore fails
    // if the speaker stays where it was put.
    f.moveSpeaker(0, P + Vec3 { 0.5f, 0.5f, 0.0f });
    auto& m = f.p.getRoutingMatrix();
    // Input 7 is not part of the starting one-to-one routing, so this route would vanish if the
    // reset also rebuilt the grid.
    m.cells[0][7].store(-2.0f, 0.0f, hlv::RoutingCell::routedFlag);

    f.a.resetSpeakersButton().onClick();

    EXPECT_EQ(f.speakers().size(), 2u);
    EXPECT_GT(norm(f.speakers()[0].position - P), 1.0f);
    EXPECT_TRUE(routed(m, 0, 7)) << "the routing grid is not touched";
    (void) original;
}

//==============================================================================
TEST(EditorActions, RecenterAndTrackingSwitchesReachTheCameraBridgeClient)
{
    ActionFixture f;
    hlv::test::CameraBridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    rig.bridgeStartsOnLaunch();
    // The rig has to be in place before tracking is switched on, so that the launch and the shared
    // block go through it and not through the real platform.
    f.p.getCameraBridgeClient().usePlatform(rig.platform());

    // Not mapped yet: Recenter only counts.
    f.a.recenterButton().onClick();
    hlv::camera_bridge::ClientBlock block;
    EXPECT_FALSE(rig.clientBlock(block));

    // Camera changes while tracking is off wait for the next switch-on.
    f.a.cameraBox().onChange();
    // Calling the camera box's handler must not switch tracking on by itself.
    EXPECT_FALSE(f.p.getTrackingSnapshot().trackingEnabled);

    auto& toggle = f.a.trackingToggle();
    toggle.setToggleState(true, juce::dontSendNotification);
    toggle.onClick();
    EXPECT_TRUE(f.p.getTrackingSnapshot().trackingEnabled);
    EXPECT_TRUE(f.a.trackingPageToggle().getToggleState()) << "the Main switch sets the Tracking page's";
    ASSERT_TRUE(rig.clientBlock(block));
    // Later counts are compared with this one, not with a fixed number, because the click made
    // before the block existed may already be included.
    const auto count = block.recenterCount;

    f.a.recenterButton().onClick();
    ASSERT_TRUE(rig.clientBlock(block));
    EXPECT_EQ(block.recenterCount, count + 1);
    f.a.trackingRecenterButton().onClick();
    ASSERT_TRUE(rig.clientBlock(block));
    EXPECT_EQ(block.recenterCount, count + 2);
    EXPECT_TRUE(block.trackingEnabled);

    // The Tracking page's switch turns it off; it leaves the Main switch to the refresh.
    auto& pageToggle = f.a.trackingPageToggle();
    pageToggle.setToggleState(false, juce::dontSendNotification);
    pageToggle.onClick();
    EXPECT_FALSE(f.p.getTrackingSnapshot().trackingEnabled);
    // The page's switch does not touch the Main one directly, so for a moment the two disagree;
    // the tick below copies the tracking state back to it.
    EXPECT_TRUE(toggle.getToggleState());
    f.a.tick();
    EXPECT_FALSE(toggle.getToggleState());
}
} // namespace
