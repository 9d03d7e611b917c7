/*
 * Gives a test a live editor, a route to its inner state and a fixed answer from the update check.
 * The fixture first pins the process-wide update cache, then creates the processor and the editor
 * on it, and takes them down in reverse. Its access() hands out a thin wrapper around a reference
 * to that editor, so calls on the wrapper act on the live object: a test changes something, runs a
 * timer pass with tick() and reads the result.
 */
#pragma once

// The real editor over a real processor for the window tests, and a way in
// to the editor's private widgets.

#include "UiTestSupport.h"
#include "plugin/PluginProcessor.h"
#include "ui/PluginEditor.h"
#include "ui/UpdateCheckService.h"

#include <memory>
#include <optional>

// Private members are reachable only because the editor names this struct as a friend, so renaming
// it or moving it into a namespace breaks that link. It stays an aggregate so that it can be built
// as { editor }.
struct HalvoraEditorTestAccess
{
    using Editor = HalvoraAudioProcessorEditor;
    using Page = Editor::Page;

    // Not owned. A wrapper kept after the editor is destroyed dangles.
    Editor& e;

    juce::Component& content() { return e.contentComponent; }
    Page activePage() const { return e.activePage; }
    const std::vector<Editor::UiSection>& sections() const { return e.sections; }
    const std::vector<juce::Rectangle<float>>& controlTiles() const { return e.controlTiles; }
    // Runs one pass of the periodic refresh at once, on the calling thread, without waiting for
    // the timer interval.
    void tick() { e.timerCallback(); }
    bool timerRunning() const { return e.isTimerRunning(); }
    int timerInterval() const { return e.getTimerInterval(); }
    // Replaces the editor's source of time, in milliseconds, so that a test can move time forward
    // without sleeping.
    void setClock(std::function<double()> clock) { e.millisecondClock = std::move(clock); }
    // Returned as a reference so that a test can set or clear the flag as well as read it.
    bool& graphDirty() { return e.roomModeResponseDirty; }
    double lastGraphSeconds() const { return e.lastRoomModeResponseSeconds; }
    const std::array<float, 6>& graphKey() const { return e.roomModeResponseKey; }
    // This accessor and the next two return the owning pointer itself, so a test can tell a closed
    // popup (null) from an open one and can also reset it.
    std::unique_ptr<hlv::HrtfSettingsPopup>& hrtfPopup() { return e.hrtfSettingsPopup; }
    std::unique_ptr<hlv::HpeqSettingsPopup>& hpeqPopup() { return e.hpeqSettingsPopup; }
    std::unique_ptr<AboutHalvoraComponent>& aboutPanel() { return e.aboutPanel; }
    juce::SharedResourcePointer<hlv::UpdateCheckService>& updateService() { return e.updateCheckService; }
    std::vector<juce::Component*> pageWidgets(Page page) { return e.pageWidgets(page); }
    const std::vector<hlv::CameraDeviceInfo>& cameraDevices() const { return e.cameraDevices; }
    juce::PopupMenu speakerInputMenu(int index) { return e.speakerInputMenu(index); }
    // Takes the result code of a menu choice directly, so the routing that follows a choice can be
    // tested without showing the menu from speakerInputMenu().
    void chooseSpeakerInput(int index, int menuResult) { e.routeSpeakerToInput(index, menuResult); }
    const std::vector<hlv::Vec3>& overallDistanceBaseline() const { return e.overallDistanceBaseline; }

// Defines an accessor with the same name as the editor's member, returning it by reference. The
// type is deduced, so single widgets and arrays of widgets, such as pageTabButtons, go through the
// same macro. A member renamed in the editor stops the build here.
#define HLV_EDITOR_MEMBER(name) auto& name() { return e.name; }
    HLV_EDITOR_MEMBER(titleLabel)
    HLV_EDITOR_MEMBER(aboutGearButton)
    HLV_EDITOR_MEMBER(hrtfGearButton)
    HLV_EDITOR_MEMBER(updateNotice)
    HLV_EDITOR_MEMBER(hpeqGearButton)
    HLV_EDITOR_MEMBER(makerLabel)
    HLV_EDITOR_MEMBER(presetNameLabel)
    HLV_EDITOR_MEMBER(savePresetButton)
    HLV_EDITOR_MEMBER(loadPresetButton)
    HLV_EDITOR_MEMBER(pageTabButtons)
    HLV_EDITOR_MEMBER(inputGainLabel)
    HLV_EDITOR_MEMBER(outputGainLabel)
    HLV_EDITOR_MEMBER(speakerLayoutLabel)
    HLV_EDITOR_MEMBER(hrtfStatusLabel)
    HLV_EDITOR_MEMBER(speakerCoordinatesView)
    HLV_EDITOR_MEMBER(speakerLayoutBox)
    HLV_EDITOR_MEMBER(recenterButton)
    HLV_EDITOR_MEMBER(resetSpeakersButton)
    HLV_EDITOR_MEMBER(trackingToggle)
    HLV_EDITOR_MEMBER(inputGainSlider)
    HLV_EDITOR_MEMBER(outputGainSlider)
    HLV_EDITOR_MEMBER(inputMeter)
    HLV_EDITOR_MEMBER(outputMeter)
    HLV_EDITOR_MEMBER(loadSofaButton)
    HLV_EDITOR_MEMBER(loadHpeqButton)
    HLV_EDITOR_MEMBER(hpeqStatusLabel)
    HLV_EDITOR_MEMBER(routingHintLabel)
    HLV_EDITOR_MEMBER(autoMapButton)
    HLV_EDITOR_MEMBER(clearRoutingButton)
    HLV_EDITOR_MEMBER(resetRoutingButton)
    HLV_EDITOR_MEMBER(routingGrid)
    HLV_EDITOR_MEMBER(routingViewport)
    HLV_EDITOR_MEMBER(trackingPageToggle)
    HLV_EDITOR_MEMBER(cameraBox)
    HLV_EDITOR_MEMBER(trackingRecenterButton)
    HLV_EDITOR_MEMBER(trackingStatusLabel)
    HLV_EDITOR_MEMBER(cameraPreview)
    HLV_EDITOR_MEMBER(roomModesLabel)
    HLV_EDITOR_MEMBER(modeMaxFrequencyLabel)
    HLV_EDITOR_MEMBER(modalDampingLabel)
    HLV_EDITOR_MEMBER(earlyReflectionsLabel)
    HLV_EDITOR_MEMBER(roomPresetLabel)
    HLV_EDITOR_MEMBER(ambienceLabel)
    HLV_EDITOR_MEMBER(mixLabel)
    HLV_EDITOR_MEMBER(roomInfluenceLabel)
    HLV_EDITOR_MEMBER(reverbLabel)
    HLV_EDITOR_MEMBER(lowCutLabel)
    HLV_EDITOR_MEMBER(highCutLabel)
    HLV_EDITOR_MEMBER(distanceLabel)
    HLV_EDITOR_MEMBER(directionalReverbLabel)
    HLV_EDITOR_MEMBER(roomModesSlider)
    HLV_EDITOR_MEMBER(modeMaxFrequencySlider)
    HLV_EDITOR_MEMBER(modalDampingSlider)
    HLV_EDITOR_MEMBER(earlyReflectionsSlider)
    HLV_EDITOR_MEMBER(ambienceSlider)
    HLV_EDITOR_MEMBER(mixSlider)
    HLV_EDITOR_MEMBER(roomInfluenceSlider)
    HLV_EDITOR_MEMBER(reverbSlider)
    HLV_EDITOR_MEMBER(lowCutSlider)
    HLV_EDITOR_MEMBER(highCutSlider)
    HLV_EDITOR_MEMBER(distanceSlider)
    HLV_EDITOR_MEMBER(directionalReverbSlider)
    HLV_EDITOR_MEMBER(roomPresetBox)
    HLV_EDITOR_MEMBER(roomModeResponseView)
    HLV_EDITOR_MEMBER(roomTopView)
    HLV_EDITOR_MEMBER(roomWidthLabel)
    HLV_EDITOR_MEMBER(roomLengthLabel)
    HLV_EDITOR_MEMBER(roomHeightLabel)
    HLV_EDITOR_MEMBER(roomWidthEditor)
    HLV_EDITOR_MEMBER(roomLengthEditor)
    HLV_EDITOR_MEMBER(roomHeightEditor)
    HLV_EDITOR_MEMBER(overallDistanceSlider)
    HLV_EDITOR_MEMBER(alignLevelsButton)
    HLV_EDITOR_MEMBER(customMaterialsToggle)
    HLV_EDITOR_MEMBER(surfaceMaterialLabels)
    HLV_EDITOR_MEMBER(surfaceMaterialBoxes)
    HLV_EDITOR_MEMBER(roomMaterialSummaryLabel)
#undef HLV_EDITOR_MEMBER
};

namespace hlvtest
{
// The release the update check found, as the refresh sees it. Marks the
// process's check as done so that no editor of the tests starts one.
class ScopedAnnouncedRelease
{
public:
    // Has to run before the editor is constructed if that editor is to find the check already
    // done. Passing nullopt means that no release was found.
    explicit ScopedAnnouncedRelease(std::optional<hlv::ReleaseVersion> version);
    ~ScopedAnnouncedRelease();

private:
    // The version cached before this scope. Nested scopes work because they end in reverse order,
    // each putting back what it found.
    std::optional<hlv::ReleaseVersion> previous;
};

// A processor and its editor, the way a host opens the window; no check of
// the download page runs.
struct EditorFixture
{
    EditorFixture();
    ~EditorFixture();

    // Declared first because members are initialised in this order: the cache is pinned before the
    // editor exists and released after both the editor and the processor are gone.
    ScopedAnnouncedRelease noRelease { std::nullopt };
    std::unique_ptr<HalvoraAudioProcessor> processor;
    std::unique_ptr<HalvoraAudioProcessorEditor> editor;
    HalvoraEditorTestAccess access() { return { *editor }; }
};
} // namespace hlvtest
