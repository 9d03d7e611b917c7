/*
 * Declares the editor that stands between the audio processor and its controls, with most widgets
 * held as direct members. The action methods carry what the user does; the refresh methods carry
 * state back to the screen, and three of them take the tracking snapshot as an argument, so a
 * single tick can hand them the same one. Members are destroyed in reverse order of declaration,
 * so their order here matters: the look-and-feel near the top outlives the widgets, and the
 * parameter bindings near the end go before the controls. Dialogs and the clock are replaceable
 * function members.
 */
#pragma once

#include "engine/room/EarlyReflectionRenderer.h"
#include "engine/tracking/CameraBridgeClient.h"
#include "engine/tracking/CameraDevices.h"
#include "engine/tracking/HrtfPoseUpdateController.h"
#include "ui/AboutHalvoraComponent.h"
#include "ui/CameraPreviewComponent.h"
#include "ui/GearButton.h"
#include "ui/HlvClickableLabel.h"
#include "ui/HlvLookAndFeel.h"
#include "ui/HlvSwitchOnlyToggleButton.h"
#include "ui/HpeqSettingsPopup.h"
#include "ui/HrtfSettingsPopup.h"
#include "ui/ListPickComboBox.h"
#include "ui/ParameterBindings.h"
#include "ui/RoomModeResponseComponent.h"
#include "ui/RoomTopViewComponent.h"
#include "ui/RoutingMatrixComponent.h"
#include "ui/SpeakerLayoutInfoComponent.h"
#include "ui/StereoLevelMeterComponent.h"
#include "ui/UpdateCheckService.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A forward declaration is enough because this header only uses references to the processor.
// Source files that call it need its full header.
class HalvoraAudioProcessor;

// The plug-in's window: four pages of controls and views in a fixed
// 1240 x 852 design space, scaled uniformly into the window. Sixteen
// controls are bound to host parameters; everything else the window shows is
// pulled from the processor by a 16 ms refresh.
class HalvoraAudioProcessorEditor : public juce::AudioProcessorEditor,
                                    private juce::Timer
{
public:
    // The values run from 0 to 3 without a gap, so a page cast to int is a valid index into
    // pageTabButtons. A fifth page needs a larger array there.
    enum class Page
    {
        main = 0,
        routing = 1,
        virtualRoom = 2,
        tracking = 3
    };

    // Holds only values and no component pointers, so entries of the sections vector can be copied
    // or dropped without touching a widget.
    struct UiSection
    {
        juce::Rectangle<float> bounds;
        juce::String title;
        juce::Colour accent;
    };

    static constexpr int designWidth = 1240;
    static constexpr int designHeight = 852;

    explicit HalvoraAudioProcessorEditor(HalvoraAudioProcessor&);
    ~HalvoraAudioProcessorEditor() override;

    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    void resized() override;

    void setActivePage(Page);
    void refreshRoomModeResponse(bool force);
    void toggleAboutPanel();
    void showHpeqSettings();
    void commitRoomDimensions();
    void captureOverallDistanceBaseline();

    // File and preset actions on a chosen file; the buttons reach them through
    // their choosers, tests call them directly.
    void loadSofaFile(const juce::File&);
    void loadHeadphoneEqFile(const juce::File&);
    void savePresetFile(const juce::File&);
    void loadPresetFile(const juce::File&);

    // Shows an error (warning icon, one button); replaceable in tests.
    std::function<void(const juce::String& title, const juce::String& message)> showAlert;
    // Asks whether an existing file may be replaced and answers through the
    // callback (true: replace); replaceable in tests.
    std::function<void(const juce::File&, std::function<void(bool)>)> confirmReplace;

    // Design space to window: uniform scale, centred, bars where the
    // window's proportions differ.
    static juce::AffineTransform designTransform(int windowWidth, int windowHeight);

private:
    // Lets a test struct reach the private members, so renaming or removing one can break test
    // code even if nothing in this class uses it.
    friend struct HalvoraEditorTestAccess;

    // JUCE runs this on the message thread, the same one that delivers paint and mouse calls. Slow
    // work here stalls the whole interface, while members shared with those handlers need no lock.
    void timerCallback() override;

    void layoutKnob(juce::Rectangle<int> area, juce::Label& label, juce::Slider& knob);
    void layoutMainPage();
    void layoutRoutingPage();
    void layoutVirtualRoomPage();
    void layoutTrackingPage();
    // The pointers refer to widgets the editor owns: callers must not delete them or keep them
    // beyond the editor's life.
    std::vector<juce::Component*> pageWidgets(Page);
    std::vector<juce::Component*> allPageWidgets();

    void toggleHrtfSettings();
    void closeSettingsPopups();

    // Actions (ui/EditorActions.cpp, ui/FileActions.cpp).
    void installActionHandlers();
    // showAlert and confirmReplace start out empty, and calling an empty std::function throws
    // std::bad_function_call, so both need a target before a file action can use them.
    void installDefaultDialogs();
    // An optional keeps "no choice to act on" apart from every item id.
    std::optional<int> userChosenItemId(hlv::ListPickComboBox& box) const;
    void publishRoomModes();
    void publishDistanceStage();
    void requestCalibration();
    void alignSpeakerLevels();
    void resetSpeakers();
    void applyOverallDistance();
    void moveSpeaker(int index, hlv::Vec3 position);
    juce::PopupMenu speakerInputMenu(int index);
    void showSpeakerLabelMenu(int index);
    // JUCE menus report 0 when they are dismissed without a choice, so 0 cannot stand for an input
    // here and real menu items need other ids.
    void routeSpeakerToInput(int index, int menuResult);
    void autoMapRouting();
    void clearRouting();
    void resetRouting();
    void recenter();
    void switchTracking(bool on);
    void changeCamera();
    int chosenCameraIndex() const;
    void toggleCustomMaterials();
    void sofaButtonClicked();
    void hpeqButtonClicked();
    void savePresetClicked();
    void loadPresetClicked();
    void writePresetFile(const juce::File&);

    // Refresh steps, in tick order.
    void refreshExtendedRange();
    void refreshRoutingGridSize();
    void refreshFileStatus();
    void refreshUpdateNotice();
    void refreshRoomMaterials();
    void refreshMeters();
    void refreshScene(const hlv::TrackingSnapshot&);
    void refreshCameraPreview(const hlv::TrackingSnapshot&);
    void refreshTrackingText(const hlv::TrackingSnapshot&);

    // The room material summary, which the processor does not offer yet.
    juce::String roomMaterialSummary() const;

    // The caller supplies the result for an id without a parameter, so each call site decides what
    // a missing value means.
    float rawParameter(const char* id, float valueWhenMissing) const;
    bool customMaterialsOn() const;

    // Held by reference, so the processor must outlive the editor. JUCE requires the same: an
    // editor is deleted before its processor.
    HalvoraAudioProcessor& audioProcessor;
    // JUCE components do not own their look-and-feel. Keep this above the widgets, so that it is
    // destroyed after them.
    hlv::HlvLookAndFeel editorLookAndFeel;
    juce::Component contentComponent;
    Page activePage = Page::main;
    bool edrViewActive = false, edrDisplayCapable = false;
    double edrCheckDueMs = 0.0;
    HlvClickableLabel titleLabel;
    hlv::GearButton aboutGearButton { "About HLV" };
    hlv::GearButton hrtfGearButton { "HRTF Settings" };
    HlvClickableLabel updateNotice;
    // All holders in the process share one service object, which is created for the first and
    // deleted with the last. Several open plug-in windows therefore use the same one.
    juce::SharedResourcePointer<hlv::UpdateCheckService> updateCheckService;
    // Like the other popup and panel pointers, this starts null and must be tested before use.
    std::unique_ptr<hlv::HrtfSettingsPopup> hrtfSettingsPopup;
    hlv::GearButton hpeqGearButton { "HPEQ Settings" };
    std::unique_ptr<hlv::HpeqSettingsPopup> hpeqSettingsPopup;
    std::unique_ptr<AboutHalvoraComponent> aboutPanel;
    juce::Label makerLabel;
    juce::Label presetNameLabel;
    juce::TextButton savePresetButton { "Save" };
    juce::TextButton loadPresetButton { "Load" };
    // One button per Page value, indexed from 0 to 3.
    std::array<juce::TextButton, 4> pageTabButtons;
    std::vector<juce::Rectangle<float>> controlTiles;
    std::vector<UiSection> sections;
    juce::Label inputGainLabel, outputGainLabel;
    juce::Label speakerLayoutLabel;
    juce::Label hrtfStatusLabel;
    hlv::SpeakerLayoutInfoComponent speakerCoordinatesView;
    hlv::ListPickComboBox speakerLayoutBox;
    juce::TextButton recenterButton { "Recenter" };
    juce::TextButton resetSpeakersButton { "Reset Speakers" };
    HlvSwitchOnlyToggleButton trackingToggle { "Tracking On" };
    juce::Slider inputGainSlider, outputGainSlider;
    hlv::StereoLevelMeterComponent inputMeter, outputMeter;
    juce::TextButton loadSofaButton { "Load SOFA" };
    juce::TextButton loadHpeqButton { "Load HPEQ" };
    juce::Label hpeqStatusLabel;
    // An asynchronous JUCE chooser must stay alive until its callback has run, so it is held in a
    // member and not in a local variable. The same goes for the SOFA and preset choosers.
    std::unique_ptr<juce::FileChooser> hpeqFileChooser;
    juce::Label routingHintLabel;
    juce::TextButton autoMapButton { "Auto Map" };
    juce::TextButton clearRoutingButton { "Clear" };
    juce::TextButton resetRoutingButton { "Reset" };
    hlv::RoutingMatrixComponent routingGrid;
    // The grid is a member, so the viewport must be given it without ownership; setViewedComponent
    // would otherwise delete it by default.
    juce::Viewport routingViewport;
    HlvSwitchOnlyToggleButton trackingPageToggle { "Tracking On" };
    juce::ComboBox cameraBox;
    juce::TextButton trackingRecenterButton { "Recenter" };
    juce::Label trackingStatusLabel;
    hlv::CameraPreviewComponent cameraPreview;
    std::vector<hlv::CameraDeviceInfo> cameraDevices;
    juce::Label roomModesLabel, modeMaxFrequencyLabel, modalDampingLabel, earlyReflectionsLabel, roomPresetLabel,
        ambienceLabel, mixLabel, roomInfluenceLabel, reverbLabel, lowCutLabel, highCutLabel, distanceLabel,
        directionalReverbLabel;
    juce::Slider roomModesSlider, modeMaxFrequencySlider, modalDampingSlider, earlyReflectionsSlider, ambienceSlider,
        mixSlider, roomInfluenceSlider, reverbSlider, lowCutSlider, highCutSlider, distanceSlider,
        directionalReverbSlider;
    hlv::ListPickComboBox roomPresetBox;
    hlv::RoomModeResponseComponent roomModeResponseView;
    // Starts true, so the response counts as out of date before anything has been computed.
    bool roomModeResponseDirty = true;
    double lastRoomModeResponseSeconds = 0.0;
    // Starts at -1 in all six slots, so a first key made of non-negative values differs from it.
    std::array<float, 6> roomModeResponseKey { -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f };
    hlv::RoomTopViewComponent roomTopView;
    juce::Label roomWidthLabel, roomLengthLabel, roomHeightLabel;
    juce::TextEditor roomWidthEditor, roomLengthEditor, roomHeightEditor;
    juce::Slider overallDistanceSlider;
    // Starts empty; code that indexes it by speaker must check its size first.
    std::vector<hlv::Vec3> overallDistanceBaseline;
    juce::TextButton alignLevelsButton { "Align Levels" };
    HlvSwitchOnlyToggleButton customMaterialsToggle { "Use custom surface materials" };
    std::array<juce::Label, 6> surfaceMaterialLabels;
    // Has six entries like surfaceMaterialLabels, so one index serves both arrays; change their
    // sizes together.
    std::array<hlv::ListPickComboBox, 6> surfaceMaterialBoxes;
    juce::Label roomMaterialSummaryLabel;
    // Declared after the controls, so each binding is destroyed while its control still exists.
    // Moving this above them would reverse that.
    std::array<std::unique_ptr<hlv::ui::ParameterBinding>, 16> attachments;
    std::unique_ptr<juce::FileChooser> sofaFileChooser;
    std::unique_ptr<juce::FileChooser> presetFileChooser;

    // The refresh's clock (high-resolution milliseconds); tests replace it.
    std::function<double()> millisecondClock { [] { return juce::Time::getMillisecondCounterHiRes(); } };
    // Head-pose statistics last read consistently.
    hlv::HeadPoseStatistics headPoseStatistics;
    // The camera frame the preview shows, as the bridge client handed it over.
    hlv::CameraPreviewImage shownPreviewFrame;


    // Copying is ruled out because JUCE parents, listeners and callbacks hold component addresses.
    // Debug builds also report editors that were never deleted.
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HalvoraAudioProcessorEditor)
};

// Sets "hlvAccent" to the colour's ARGB value.
void setAccent(juce::Component&, juce::Colour);
