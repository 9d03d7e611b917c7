// The editor's 16 ms refresh: file-name shortening, status texts, the update
// notice, meters, room-size fields, the view limits, the head marker and the
// room-mode graph's throttling on a fake clock.

#include "EditorTestSupport.h"
#include "ui/RefreshText.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using Access = HalvoraEditorTestAccess;
using Page = HalvoraAudioProcessorEditor::Page;

// Takes the value in the parameter's own units and converts it to the 0 to 1 range that hosts use.
// A failed ASSERT returns only from this helper, so the calling test carries on after an unknown
// id.
void setParameter(HalvoraAudioProcessor& p, const char* id, float value)
{
    auto* param = p.parameterState.getParameter(id);
    ASSERT_NE(param, nullptr) << id;
    param->setValueNotifyingHost(param->convertTo0to1(value));
}

// Decodes the piece as UTF-8 first, so that a two-byte character counts once for each repetition.
juce::String repeated(const char* piece, int times) { return juce::String::repeatedString(juce::String::fromUTF8(piece), times); }

//==============================================================================
struct TextCase
{
    juce::String input, expected;
};

// Each parameterised suite needs a fixture class of its own, even though both take the same kind
// of case.
class CompactFileName : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(CompactFileName, ShortensStemsLongerThanFortyCharacters)
{
    EXPECT_EQ(hlv::ui::compactFileName(GetParam().input), GetParam().expected) << GetParam().input;
}

// The stem ends at the last dot and may hold 40 characters. With 41 it is cut to 40 and followed
// by "..." and the extension, hence four dots in a row. A leading dot starts no extension, so that
// name is all stem and its dot counts among the 40. In the ".tar.gz" case the stem is 45 + 4 = 49
// characters, and only ".gz" survives the cut. The accented cases show that characters are
// counted, not bytes.
INSTANTIATE_TEST_SUITE_P(
    Names, CompactFileName,
    ::testing::Values(TextCase { repeated("a", 40) + ".sofa", repeated("a", 40) + ".sofa" },
                      TextCase { repeated("a", 41) + ".sofa", repeated("a", 40) + "....sofa" },
                      TextCase { repeated("b", 50), repeated("b", 40) + "..." },
                      TextCase { "." + repeated("c", 49), "." + repeated("c", 39) + "..." },
                      TextCase { repeated("d", 45) + ".tar.gz", repeated("d", 40) + "....gz" },
                      TextCase { "short.name.sofa", "short.name.sofa" },
                      TextCase { repeated("\xc3\xa9", 40) + ".txt", repeated("\xc3\xa9", 40) + ".txt" },
                      TextCase { repeated("\xc3\xa9", 41) + ".txt", repeated("\xc3\xa9", 40) + "....txt" },
                      TextCase { "", "" }));

class HrtfStatusText : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(HrtfStatusText, ShortensTheFileNameInReadyAndLoading)
{
    EXPECT_EQ(hlv::ui::hrtfStatusText(GetParam().input), GetParam().expected) << GetParam().input;
}

// Only the name between the known prefix and suffix is shortened. For "Loading " the closing "..."
// is set aside first and put back afterwards, and without it the text is left alone, as are errors
// and other messages however long they are. An empty name passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HrtfStatusText,
    ::testing::Values(TextCase { "Ready: " + repeated("k", 41) + ".sofa", "Ready: " + repeated("k", 40) + "....sofa" },
                      TextCase { "Ready: ", "Ready: " },
                      TextCase { "Ready: built-in HRTF3", "Ready: built-in HRTF3" },
                      TextCase { "Loading " + repeated("k", 45) + ".sofa...", "Loading " + repeated("k", 40) + "....sofa..." },
                      TextCase { "Loading " + repeated("k", 45) + ".sofa", "Loading " + repeated("k", 45) + ".sofa" },
                      TextCase { "Loading ...", "Loading ..." },
                      TextCase { "SOFA error: " + repeated("x", 60), "SOFA error: " + repeated("x", 60) },
                      TextCase { "HRTF selected; waiting for audio preparation",
                                 "HRTF selected; waiting for audio preparation" }));

TEST(RefreshText, HeadphoneTargetsAndStatus)
{
    using hlv::ui::headphoneTargetText;
    EXPECT_EQ(headphoneTargetText(1, false), "In-Ear, 711&Gras");
    EXPECT_EQ(headphoneTargetText(2, false), "Over-Ear, 711&Gras");
    EXPECT_EQ(headphoneTargetText(3, false), "In-Ear, B&K 5128");
    EXPECT_EQ(headphoneTargetText(4, false), "Over-Ear, B&K 5128");
    // An id outside 1 to 4, here 0, falls back to the first target.
    EXPECT_EQ(headphoneTargetText(0, false), "In-Ear, 711&Gras");
    // The custom flag wins over the id.
    EXPECT_EQ(headphoneTargetText(4, true), "Custom");

    // Without a file name the target text is ignored and the hint is shown instead.
    EXPECT_EQ(hlv::ui::headphoneStatusText("", "Custom"), "Click to load a headphone EQ calibration file.");
    EXPECT_EQ(hlv::ui::headphoneStatusText("hd650.txt", "Custom"), "hd650.txt (Custom)");
}

TEST(RefreshText, TrackingTextWithFixedDecimals)
{
    // The angles are stored in radians and shown in degrees: 0.5 * 57.296 = 28.648 becomes 28.6,
    // and -0.25 becomes -14.3. Positions keep three decimals, the confidence two and the rates and
    // durations one, so 0.0123 reads 0.012 and 4.26 reads 4.3.
    hlv::TrackingSnapshot s;
    s.yaw = 0.5f;
    s.pitch = -0.25f;
    s.roll = 0.0f;
    s.x = 0.0123f;
    s.y = -0.5f;
    s.z = 1.0f;
    s.confidence = 0.876f;
    s.visionFps = 29.97f;
    s.visionMilliseconds = 4.26f;
    // The largest unsigned 64-bit value, which would come out negative or rounded if it were
    // formatted as a signed integer or a double.
    s.capturedFrames = 18446744073709551615ull;
    s.droppedFrames = 3;
    s.missedFrames = 0;
    hlv::HeadPoseStatistics stats;
    stats.updateRateHz = 59.94f;
    stats.applyMilliseconds = 1.04f;
    stats.poseAgeMilliseconds = 12.0f;

    EXPECT_EQ(hlv::ui::trackingStatusText("Tracking", s, stats),
              "Tracking\nYaw / Pitch / Roll: 28.6 / -14.3 / 0.0 deg\nRelative X / Y / Z: 0.012 / -0.500 / 1.000 m"
              "\nConfidence: 0.88  Vision: 30.0 fps / 4.3 ms"
              "\nCaptured: 18446744073709551615  Dropped: 3  Misses: 0"
              "\nHRTF: 59.9 Hz / 1.0 ms build / 12.0 ms pose age");
}

//==============================================================================
TEST(EditorRefresh, ProcessorStateReachesTheLabelsAndButtons)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    auto& eq = f.processor->getHeadphoneEq();

    // The spaces at both ends are there to show that the label trims the name.
    f.processor->setCurrentPresetName("  Mix Room A ");
    a.tick();
    EXPECT_EQ(a.presetNameLabel().getText(), "Mix Room A");
    EXPECT_EQ(a.loadHpeqButton().getButtonText(), "Load HPEQ");
    EXPECT_EQ(a.hpeqStatusLabel().getText(), "Click to load a headphone EQ calibration file.");
    EXPECT_EQ(a.loadSofaButton().getButtonText(), "Load SOFA");

    // A configuration with a source name is enough to count as loaded: the button turns to
    // unloading, and the 44-character stem is cut to 40 before the target is added in brackets.
    morvel::EqConfig config;
    config.sourceFileName = repeated("h", 44) + ".txt";
    eq.setConfiguration(config, morvel::CurvePreset::overEar5128);
    a.tick();
    EXPECT_EQ(a.loadHpeqButton().getButtonText(), "Unload HPEQ");
    EXPECT_EQ(a.hpeqStatusLabel().getText(), repeated("h", 40) + "....txt (Over-Ear, B&K 5128)");
    {
        // The flag is changed under the equaliser's lock, and the inner scope releases it before
        // the refresh runs.
        const juce::ScopedLock lock(eq.lock);
        eq.custom = true;
    }
    a.tick();
    EXPECT_TRUE(a.hpeqStatusLabel().getText().endsWith("(Custom)"));

    // A SOFA request switches the file button; the status shows the processor's text.
    const auto sofa = juce::File::createTempFile(".sofa");
    // The content is no valid SOFA data, so the button can only be following the request, not a
    // successful load.
    sofa.replaceWithText("not a real set");
    f.processor->queueHrtfLoad(sofa, true, 0);
    a.tick();
    EXPECT_EQ(a.loadSofaButton().getButtonText(), "Unload SOFA");
    // The expected text is built from the processor's own status, because the temporary file's
    // name differs from run to run.
    EXPECT_EQ(a.hrtfStatusLabel().getText(), hlv::ui::hrtfStatusText(f.processor->getHrtfStatus()));
    sofa.deleteFile();
}

TEST(EditorRefresh, CustomMaterialsShowCustomAndTheSurfaceMaterials)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    // Preset 2 is the third entry. The material boxes show the material's number plus one, since a
    // combo box keeps id 0 for "nothing selected", so material 2 appears as id 3.
    setParameter(*f.processor, "roomPreset", 2.0f);
    a.tick();
    EXPECT_FALSE(a.customMaterialsToggle().getToggleState());
    EXPECT_EQ(a.roomPresetBox().getText(), "Concrete Room");
    for (auto& box : a.surfaceMaterialBoxes())
        EXPECT_EQ(box.getSelectedId(), 3) << "Concrete";

    setParameter(*f.processor, "customRoomMaterialsEnabled", 1.0f);
    setParameter(*f.processor, "leftWallMaterial", 3.0f);  // absorber
    setParameter(*f.processor, "floorMaterial", 1.0f);     // timber floor, shown as wood
    setParameter(*f.processor, "ceilingMaterial", 2.0f);   // concrete
    a.tick();
    EXPECT_TRUE(a.customMaterialsToggle().getToggleState());
    EXPECT_EQ(a.roomPresetBox().getText(), "Custom");
    // The left wall comes first and the ceiling last: material 3 gives id 4 and material 2 gives
    // id 3. The floor is the exception to the plus-one rule: its material 1 shows as id 1. The
    // surfaces not set here also show id 1.
    const int expected[] = { 4, 1, 1, 1, 1, 3 };
    for (size_t s = 0; s < 6; ++s)
        EXPECT_EQ(a.surfaceMaterialBoxes()[s].getSelectedId(), expected[s]) << s;
    // Only the start is compared, because the figures after it depend on the acoustic calculation.
    EXPECT_TRUE(a.roomMaterialSummaryLabel().getText().startsWith("Custom Materials | RT60 125 Hz "));

    // Back to the preset rows without a preset change: the box shows the preset again.
    setParameter(*f.processor, "customRoomMaterialsEnabled", 0.0f);
    a.tick();
    EXPECT_EQ(a.roomPresetBox().getText(), "Concrete Room");
    // The index is checked besides the text because a combo box can show text that belongs to no
    // item, in which case the index is -1.
    EXPECT_EQ(a.roomPresetBox().getSelectedItemIndex(), 2);
}

//==============================================================================
TEST(EditorRefresh, UpdateNoticeOnlyForANewerRelease)
{
    struct Row
    {
        std::optional<hlv::ReleaseVersion> announced;
        bool visible;
    };
    // 1.10.0 counts as newer although it would sort before 1.2.0 as text, so the parts must be
    // compared as numbers. 1.2.0 itself is not newer, and 1.1.99 shows that a high last part does
    // not outweigh a lower middle one.
    const Row rows[] = { { hlv::ReleaseVersion { 1, 10, 0 }, true },
                         { hlv::ReleaseVersion { 1, 2, 0 }, false },
                         { hlv::ReleaseVersion { 1, 1, 99 }, false },
                         { hlv::ReleaseVersion { 2, 0, 0 }, true },
                         { std::nullopt, false } };
    hlvtest::EditorFixture f;
    auto a = f.access();
    double now = 1000.0;
    a.setClock([&now] { return now; });

    for (const auto& row : rows)
    {
        hlvtest::ScopedAnnouncedRelease announced(row.announced);
        // Below the pulse's lowest value of 0.65, so any write to the alpha while the notice is
        // hidden would show.
        a.updateNotice().setAlpha(0.3f);
        a.tick();
        EXPECT_EQ(a.updateNotice().isVisible(), row.visible);
        if (row.visible)
        {
            // The sine is mapped to 0 to 1, so the alpha swings between 0.65 and 1.0 about every
            // 3.1 seconds of the millisecond clock. At 1000 ms, sin(2) is about 0.909, which gives
            // roughly 0.984. The tolerance is one step of the 8 bits in which a component stores
            // its alpha.
            const float expected = 0.65f + 0.35f * (float) (0.5 + 0.5 * std::sin(0.002 * now));
            EXPECT_NEAR(a.updateNotice().getAlpha(), expected, 1.0f / 255.0f);
        }
        else
            EXPECT_NEAR(a.updateNotice().getAlpha(), 0.3f, 1.0f / 255.0f) << "alpha untouched while hidden";
        // Moves the pulse on, so that the two visible rows test different alphas: about 0.984 at
        // 1000 ms and 0.890 at 3331 ms.
        now += 777.0;
    }
}

TEST(EditorRefresh, NoticeAppearsOnTheNextTickAfterACheckCompletes)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    EXPECT_FALSE(a.updateNotice().isVisible());
    // Announced after the editor was built, so the result has to be picked up by the refresh and
    // not just once at construction.
    hlvtest::ScopedAnnouncedRelease later(hlv::ReleaseVersion { 1, 3, 0 });
    a.tick();
    EXPECT_TRUE(a.updateNotice().isVisible());
}

TEST(EditorRefresh, MetersFollowThePublishedPeaksAndTheHoldOnlyRises)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    f.processor->prepareToPlay(48000.0, 256);
    juce::MidiBuffer midi;

    // Plays one block whose only non-zero samples are the two peaks, then refreshes at once. The
    // right peak is negative and half as large, so it is found only if the magnitude is taken, and
    // it reads 6.02 dB below the left one.
    auto block = [&](float level) {
        juce::AudioBuffer<float> buffer(2, 256);
        buffer.clear();
        buffer.setSample(0, 10, level);
        buffer.setSample(1, 20, -level * 0.5f);
        f.processor->processBlock(buffer, midi);
        a.tick();
    };

    block(0.5f);
    EXPECT_NEAR(a.inputMeter().leftDb, -6.0206f, 1.0e-3);
    EXPECT_NEAR(a.inputMeter().rightDb, -12.0412f, 1.0e-3);
    EXPECT_NEAR(a.inputMeter().peakHoldDb, -6.0206f, 1.0e-3);

    block(0.0f);
    // Silence shows as -100, since the logarithm of zero has no finite value.
    EXPECT_EQ(a.inputMeter().leftDb, -100.0f);
    EXPECT_EQ(a.inputMeter().rightDb, -100.0f);
    EXPECT_NEAR(a.inputMeter().peakHoldDb, -6.0206f, 1.0e-3) << "the refresh never lowers the hold";
    EXPECT_EQ(a.outputMeter().leftDb, -100.0f);

    // About -12 dB, above the last reading but below the hold, which therefore stays where it is.
    block(0.25f);
    EXPECT_NEAR(a.inputMeter().peakHoldDb, -6.0206f, 1.0e-3);
    block(0.000001f);
    EXPECT_EQ(a.inputMeter().leftDb, -100.0f) << "a peak of exactly 0.000001 is the floor";
    // The -100 reading replaces peaks up to and including the threshold and is not a lower limit
    // for the rest: just above it the true value appears, 20 * log10(0.0000011) = -119.17, which
    // is lower than -100.
    block(0.0000011f);
    EXPECT_NEAR(a.inputMeter().leftDb, -119.172f, 1.0e-2);
    // Full scale is 0 dB and above the held -6.02, so this time the hold moves.
    block(1.0f);
    EXPECT_NEAR(a.inputMeter().peakHoldDb, 0.0f, 1.0e-3);
    f.processor->releaseResources();
}

TEST(EditorRefresh, RoomSizeFieldsShowTwoDecimalsAndAreLeftAloneWhileOneHasFocus)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    // A component can take the keyboard focus only while it is showing in a window.
    hlvtest::TestWindow window(*f.editor);

    setParameter(*f.processor, "roomWidthMetres", 6.25f);
    setParameter(*f.processor, "roomLengthMetres", 8.0f);
    setParameter(*f.processor, "roomHeightMetres", 3.0f);
    a.tick();
    EXPECT_EQ(a.roomWidthEditor().getText(), "6.25");
    EXPECT_EQ(a.roomLengthEditor().getText(), "8.00");
    EXPECT_EQ(a.roomHeightEditor().getText(), "3.00");

    a.roomLengthEditor().grabKeyboardFocus();
    ASSERT_TRUE(a.roomLengthEditor().hasKeyboardFocus(true));
    // Stands for a half-typed entry: with false the text changes without telling any listener, so
    // nothing is committed.
    a.roomLengthEditor().setText("12", false);
    setParameter(*f.processor, "roomWidthMetres", 9.0f); // host automation meanwhile
    a.tick();
    // The width field has no focus itself, yet it keeps its old text: focus in one field holds
    // back all three.
    EXPECT_EQ(a.roomWidthEditor().getText(), "6.25");
    EXPECT_EQ(a.roomLengthEditor().getText(), "12");
    EXPECT_EQ(a.roomHeightEditor().getText(), "3.00");

    // Once the focus is gone, the next refresh catches up with the value set in the meantime.
    a.roomLengthEditor().giveAwayKeyboardFocus();
    a.tick();
    EXPECT_EQ(a.roomWidthEditor().getText(), "9.00");
}

//==============================================================================
// The layout is edited in place on the message thread, as the editor's own
// actions do; nothing runs audio here.
hlv::SpeakerLayout& layoutOf(HalvoraAudioProcessor& p) { return const_cast<hlv::SpeakerLayout&>(p.getSpeakerLayout()); }

TEST(EditorRefresh, CoordinatesShowSixteenAndTheTopViewSixtyFourLoudspeakers)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    auto& layout = layoutOf(*f.processor);
    // Kept so that the processor's own layout, which is edited directly below, can be put back at
    // the end.
    const auto original = layout;
    layout.name = "Big";
    // More than either view can hold, so both limits are reached in one pass.
    layout.speakers.resize(70);
    for (int i = 0; i < 70; ++i)
    {
        auto& s = layout.speakers[(size_t) i];
        s.label = "S" + std::to_string(i + 1);
        s.position = { 0.01f * (float) i, 1.0f, 1.2f };
        // Three loudspeakers get one special property each: index 3 a negative channel, index 4
        // the LFE flag and index 5 the disabled state.
        s.inputChannel = i == 3 ? -5 : i;
        s.isLfe = i == 4;
        s.enabled = i != 5;
    }
    a.tick();

    auto& coordinates = a.speakerCoordinatesView();
    EXPECT_EQ(coordinates.entryCount, 16);
    EXPECT_EQ(coordinates.layoutName, "Big");
    EXPECT_EQ(coordinates.speakerLabels[15], "S16");
    EXPECT_FLOAT_EQ(coordinates.speakerPositions[15].x, 0.15f);

    auto& top = a.roomTopView();
    EXPECT_EQ(top.markerCount, 64);
    // A marker's label is the input channel counted from one, followed by the loudspeaker's own
    // label.
    EXPECT_EQ(top.markers[0].label, "1 S1");
    EXPECT_EQ(top.markers[3].label, "1 S4") << "a negative input channel counts as input 1";
    EXPECT_EQ(top.markers[63].label, "64 S64");
    EXPECT_TRUE(top.markers[4].isLfe);
    // A disabled loudspeaker keeps its place among the 64 markers and is only hidden, so marker
    // and layout indices stay equal.
    EXPECT_FALSE(top.markers[5].visible);

    // The row being edited and the marker being dragged keep their own positions.
    coordinates.editingIndex = 2;
    top.dragIndex = 7;
    coordinates.speakerPositions[2] = { 9.0f, 9.0f, 9.0f };
    top.markers[7].position = { -1.0f, -1.0f, 1.0f };
    layout.speakers[2].position.x = 0.5f;
    layout.speakers[7].position.x = 0.5f;
    a.tick();
    EXPECT_FLOAT_EQ(coordinates.speakerPositions[2].x, 9.0f);
    EXPECT_FLOAT_EQ(top.markers[7].position.x, -1.0f);
    // Loudspeaker 2 is held only in the coordinates view, so the top view still follows the layout
    // for it.
    EXPECT_FLOAT_EQ(top.markers[2].position.x, 0.5f);

    layout = original;
}

TEST(EditorRefresh, RoomAndHeadMarkerWithoutACameraSitOnTheListener)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    setParameter(*f.processor, "roomWidthMetres", 4.0f);
    setParameter(*f.processor, "roomLengthMetres", 6.0f);
    setParameter(*f.processor, "roomHeightMetres", 2.5f);
    a.tick();

    const auto& top = a.roomTopView();
    // The room is centred on the origin across and along, so width 4 gives -2 to 2 and length 6
    // ends at y = 3. The height is not halved: the top lies at the full 2.5.
    EXPECT_FLOAT_EQ(top.room.minimum.x, -2.0f);
    EXPECT_FLOAT_EQ(top.room.maximum.y, 3.0f);
    EXPECT_FLOAT_EQ(top.room.maximum.z, 2.5f);
    const auto listener = f.processor->getListenerPose().position;
    EXPECT_FLOAT_EQ(top.listenerPosition.y, listener.y);
    // With no tracking running, the head is drawn at the listener's position and faces straight
    // ahead.
    EXPECT_FLOAT_EQ(top.headPosition.x, listener.x);
    EXPECT_FLOAT_EQ(top.headPosition.y, listener.y);
    EXPECT_EQ(top.headYaw, 0.0f);
    EXPECT_FALSE(top.trackingActive);
    EXPECT_FALSE(a.cameraPreview().cameraActive);
    EXPECT_TRUE(a.trackingStatusLabel().getText().startsWith("Tracking Off\nYaw / Pitch / Roll: 0.0 / 0.0 / 0.0 deg"));
}

// Counts the repaints the window asks for: every repaint of a widget passes
// the editor on its way to the window. Counting the requests rather than the
// paints leaves the X server out: it acknowledges each paint at its own pace,
// and a late one would be counted against a later tick. The window shows
// nothing meanwhile.
struct RepaintRequests : juce::CachedComponentImage
{
    int count = 0;
    // Draws nothing, because only the requests matter here.
    void paint(juce::Graphics&) override {}
    // The comparison counts and returns true in one step. True tells the framework to pass the
    // request on towards the window; false would end it here.
    bool invalidateAll() override { return ++count > 0; }
    bool invalidate(const juce::Rectangle<int>&) override { return ++count > 0; }
    void releaseResources() override {}
};

// The refresh reads the fake clock: time moves only when the test moves it.
struct IdleWindowFixture : hlvtest::EditorFixture
{
    // The body runs after all member initialisers, so the window is already open and the repaints
    // of its opening are not counted.
    IdleWindowFixture()
    {
        a.setClock([this] { return now; });
        editor->setCachedComponentImage(repaints); // the editor owns it
    }

    // The refresh timer may tick meanwhile: on the stopped clock those ticks
    // are idle too.
    void deliverPosted() { hlvtest::deliverPostedMessages(); }

    // Idle: well past the periodic recomputation of the room graph.
    void idleTick()
    {
        // Twice the 500 ms period of the room graph, so on the Virtual Room page each idle tick
        // does recompute it, and the unchanged result must still cause no repaint.
        now += 1000.0;
        a.tick();
        deliverPosted();
    }

    HalvoraEditorTestAccess a = access();
    hlvtest::TestWindow window { *editor };
    // Handed to the editor in the constructor and never deleted here; the pointer may be read only
    // while the editor lives.
    RepaintRequests* repaints = new RepaintRequests;
    // Starts 100 seconds ahead of the real counter, so that it is later than any time the editor
    // took from the real clock before the fake one was set.
    double now = juce::Time::getMillisecondCounterHiRes() + 100000.0;
};

TEST(EditorRefresh, AnIdleTickRepaintsNothing)
{
    IdleWindowFixture f;
    auto& a = f.a;

    for (auto page : { Page::main, Page::routing, Page::virtualRoom, Page::tracking })
    {
        const int before = f.repaints->count;
        f.editor->setActivePage(page);
        // The first tick applies what the page change left to do, the posted messages then run,
        // and the second tick takes up what those changed. Only after that is the page at rest.
        a.tick();
        f.deliverPosted();
        a.tick();
        const int settled = f.repaints->count;
        // Guards the equality below, which would also hold if the counter were never reached.
        EXPECT_GT(settled, before) << "showing page " << (int) page;
        f.idleTick();
        f.idleTick();
        EXPECT_EQ(f.repaints->count, settled) << "page " << (int) page;
    }

    // A changed meter value repaints. (Last: a preparation starts background
    // work of the processor whose results the refresh shows when they come.)
    f.editor->setActivePage(Page::main);
    a.tick();
    f.deliverPosted();
    // Taken anew after returning to the Main page, because the page change alone raises the count.
    const int settled = f.repaints->count;
    f.processor->prepareToPlay(48000.0, 64);
    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    buffer.setSample(0, 0, 0.1f);
    juce::MidiBuffer midi;
    f.processor->processBlock(buffer, midi);
    f.processor->releaseResources();
    a.tick();
    EXPECT_GT(f.repaints->count, settled);
}

// The same with the HRTF settings popup open over the Main page.
TEST(EditorRefresh, AnIdleTickWithTheHrtfPopupOpenRepaintsNothing)
{
    IdleWindowFixture f;
    auto& a = f.a;
    // Calls the button's handler directly, so no pressed or hovered state of the button can add
    // repaints of its own.
    a.hrtfGearButton().onClick();
    ASSERT_NE(a.hrtfPopup(), nullptr);

    a.tick();
    f.deliverPosted();
    a.tick();
    const int settled = f.repaints->count;
    f.idleTick();
    f.idleTick();
    EXPECT_EQ(f.repaints->count, settled);
    // If the popup had closed, the equal counts would say nothing about it.
    ASSERT_NE(a.hrtfPopup(), nullptr) << "the popup stayed open";
}

//==============================================================================
TEST(EditorRefresh, RoomModeGraphThrottledOnAFakeClock)
{
    hlvtest::EditorFixture f;
    auto a = f.access();
    // Ahead of the real counter, so that graph times recorded before the clock was replaced lie in
    // the past and cannot hold back the first change.
    double now = juce::Time::getMillisecondCounterHiRes() + 100000.0;
    a.setClock([&now] { return now; });

    // A change on another page: computed at once, then at most every 1/60 s.
    a.roomModesSlider().setValue(50.0, juce::sendNotificationSync);
    // The clock counts milliseconds while the graph's time is kept in seconds.
    EXPECT_DOUBLE_EQ(a.lastGraphSeconds(), now / 1000.0);
    EXPECT_FLOAT_EQ(a.graphKey()[0], 50.0f);

    // The limit is 1/60 s, about 16.67 ms. The request at 5 ms and the tick at 15 ms come too
    // early; the tick at 17 ms is the first to recompute, and it uses the pending value 60.
    now += 5.0;
    a.roomModesSlider().setValue(60.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ(a.graphKey()[0], 50.0f) << "too soon: the request stays pending";
    EXPECT_TRUE(a.graphDirty());
    now += 10.0;
    a.tick();
    EXPECT_FLOAT_EQ(a.graphKey()[0], 50.0f);
    now += 2.0;
    a.tick();
    EXPECT_FLOAT_EQ(a.graphKey()[0], 60.0f) << "retried on the first tick 1/60 s after the last";
    EXPECT_FALSE(a.graphDirty());

    // No periodic recomputation away from its page.
    const double last = a.lastGraphSeconds();
    // Four times the periodic interval, so the unchanged time can only mean that the period does
    // not apply on this page.
    now += 2000.0;
    a.tick();
    EXPECT_DOUBLE_EQ(a.lastGraphSeconds(), last);

    // A room-size change on another page reaches the graph on the next tick.
    setParameter(*f.processor, "roomWidthMetres", 7.5f);
    // The parameter is set without touching any control of the editor, so the refresh has to
    // notice the new width itself. The 2 seconds just passed keep the 1/60 s limit out of the way.
    a.tick();
    EXPECT_FLOAT_EQ(a.graphKey()[3], 7.5f);

    // On the Virtual Room page: showing it recomputes, then every 0.5 s, but
    // only the refresh's own call is periodic.
    now += 100.0;
    f.editor->setActivePage(Page::virtualRoom);
    EXPECT_DOUBLE_EQ(a.lastGraphSeconds(), now / 1000.0);
    const double shown = now;
    now = shown + 499.0;
    a.tick();
    EXPECT_DOUBLE_EQ(a.lastGraphSeconds(), shown / 1000.0);
    // Exactly 500 ms is enough, but the direct call with nothing changed leaves the graph alone.
    // The tick at the same instant recomputes it, so the period belongs to the refresh and not to
    // the method.
    now = shown + 500.0;
    f.editor->refreshRoomModeResponse(false);
    EXPECT_DOUBLE_EQ(a.lastGraphSeconds(), shown / 1000.0);
    a.tick();
    EXPECT_DOUBLE_EQ(a.lastGraphSeconds(), now / 1000.0);
}
} // namespace
