// The editor's construction, destruction, the press rule that closes popups
// and the About panel.
#include "ui/PluginEditor.h"

#include "plugin/PluginProcessor.h"
#include "ui/BrowserLaunch.h"
#include "ui/EditorFonts.h"
#include "ui/HlvPalette.h"
#include "ui/RefreshText.h"

namespace
{
constexpr int tabRadioGroup = 9001;
constexpr int refreshPeriodMs = 16;

const juce::Identifier roomModeGraphControl { "hlvRoomModeGraphControl" };
const juce::Identifier roomDimensionEditor { "hlvRoomDimensionEditor" };
const juce::Identifier alignSpeakerLevelsButton { "hlvAlignSpeakerLevelsButton" };
const juce::Identifier hrtfFileToggle { "hlvHrtfFileToggle" };
const juce::Identifier hpeqFileToggle { "hlvHpeqFileToggle" };

// True for the container itself and for a child at any depth; a null component is inside nothing.
bool isInside(const juce::Component* c, const juce::Component& container)
{
    return c != nullptr && (c == &container || container.isParentOf(c));
}

bool isInsideTextEditor(const juce::Component* c)
{
    // A press can land on a child inside the text editor rather than on the editor itself, so the
    // walk goes up through the parents.
    for (; c != nullptr; c = c->getParentComponent())
        if (dynamic_cast<const juce::TextEditor*>(c) != nullptr)
            return true;
    return false;
}
} // namespace

void setAccent(juce::Component& component, juce::Colour colour)
{
    // Stored as int64 because an opaque ARGB value is too large for a signed 32-bit int:
    // 0xff000000 is 4278190080.
    component.getProperties().set(hlv::uiProperty::accent, (juce::int64) colour.getARGB());
}

// The order of the steps matters. Combo boxes need their items before they are bound, since the
// attachment turns a parameter value into an item index. The timer starts last, when the widgets,
// the callbacks and the first page are in place.
HalvoraAudioProcessorEditor::HalvoraAudioProcessorEditor(HalvoraAudioProcessor& p)
    : juce::AudioProcessorEditor(p), audioProcessor(p), routingGrid(p)
{
    using namespace hlv::ui;

    // 1. The theme.
    editorLookAndFeel.refreshThemeColours();
    setLookAndFeel(&editorLookAndFeel);

    // 2. The scaled content, whose presses all pass through mouseDown.
    addAndMakeVisible(contentComponent);
    // The true adds presses on nested children, so mouseDown sees a press on a knob or a popup row
    // as well as on bare background. The destructor has to take the listener off again.
    contentComponent.addMouseListener(this, true);

    // 3. Header and page tabs.
    titleLabel.setText(juce::String(HlvClickableLabel::titleLead) + HlvClickableLabel::titleAccent
                           + HlvClickableLabel::titleTail,
                       juce::dontSendNotification);
    titleLabel.setFont(makeModernDisplayFont(32.0f));
    titleLabel.setJustificationType(juce::Justification::centredLeft);
    titleLabel.setColour(juce::Label::textColourId, text);
    titleLabel.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    titleLabel.getProperties().set(hlv::uiProperty::aboutTitle, true);
    contentComponent.addAndMakeVisible(titleLabel);

    aboutGearButton.setComponentID("hlvAboutGear");
    contentComponent.addAndMakeVisible(aboutGearButton);

    updateNotice.setText("New version available", juce::dontSendNotification);
    updateNotice.setFont(juce::Font(10.0f));
    updateNotice.setColour(juce::Label::textColourId, cyan);
    updateNotice.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    // Added without being made visible, unlike the widgets around it, so the notice stays hidden
    // until something shows it.
    contentComponent.addChildComponent(updateNotice);

    hrtfGearButton.setComponentID("hlvHrtfGear");
    contentComponent.addAndMakeVisible(hrtfGearButton);

    makerLabel.setText(juce::String("by ") + JucePlugin_Manufacturer, juce::dontSendNotification);
    makerLabel.setFont(juce::Font(12.0f));
    makerLabel.setJustificationType(juce::Justification::centredLeft);
    makerLabel.setColour(juce::Label::textColourId, textMuted);
    contentComponent.addAndMakeVisible(makerLabel);

    presetNameLabel.setFont(juce::Font(12.0f, juce::Font::bold));
    presetNameLabel.setJustificationType(juce::Justification::centredRight);
    presetNameLabel.setColour(juce::Label::textColourId, textMuted);
    contentComponent.addAndMakeVisible(presetNameLabel);

    setAccent(savePresetButton, cyan);
    savePresetButton.getProperties().set(hlv::uiProperty::presetIcon, "save");
    contentComponent.addAndMakeVisible(savePresetButton);
    setAccent(loadPresetButton, cyan);
    loadPresetButton.getProperties().set(hlv::uiProperty::presetIcon, "load");
    contentComponent.addAndMakeVisible(loadPresetButton);

    const char* const tabTexts[] = { "Main", "Routing", "Virtual Room", "Tracking" };
    // The button's index is also its page: the click handler set later casts i to Page, so
    // tabTexts must follow the enum's order. The shared radio group turns the previous tab off
    // when another is clicked.
    for (size_t i = 0; i < pageTabButtons.size(); ++i)
    {
        auto& tab = pageTabButtons[i];
        tab.setButtonText(tabTexts[i]);
        tab.setClickingTogglesState(true);
        tab.setRadioGroupId(tabRadioGroup);
        tab.getProperties().set(hlv::uiProperty::folderTab, true);
        contentComponent.addAndMakeVisible(tab);
    }
    pageTabButtons[0].setToggleState(true, juce::dontSendNotification);

    // 4. Fonts, justification and knob label texts.
    trackingStatusLabel.setFont(juce::Font(13.5f));
    trackingStatusLabel.setJustificationType(juce::Justification::topLeft);
    for (auto* label : { &hrtfStatusLabel, &hpeqStatusLabel, &roomMaterialSummaryLabel })
    {
        label->setFont(juce::Font(12.5f));
        label->setJustificationType(juce::Justification::centredLeft);
    }
    const std::pair<juce::Label*, const char*> knobLabels[] = {
        { &inputGainLabel, "Input gain" },       { &outputGainLabel, "Output gain" },
        { &roomModesLabel, "Room Modes" },       { &modeMaxFrequencyLabel, "Mode Max Freq" },
        { &modalDampingLabel, "Modal Damping" }, { &earlyReflectionsLabel, "Early Reflections" },
        { &ambienceLabel, "Ambience" },          { &mixLabel, "Mix" },
        { &roomInfluenceLabel, "Room Influence" }, { &reverbLabel, "Reverb" },
        { &lowCutLabel, "Low Cut" },             { &highCutLabel, "High Cut" },
        { &distanceLabel, "Distance" },          { &directionalReverbLabel, "Directional Reverb" },
    };
    for (const auto& [label, caption] : knobLabels)
    {
        label->setText(caption, juce::dontSendNotification);
        label->setFont(juce::Font(11.0f, juce::Font::bold));
    }
    speakerLayoutLabel.setText("Speaker Layout", juce::dontSendNotification);
    roomPresetLabel.setText("Room Preset", juce::dontSendNotification);

    // 5. Knobs and accents.
    const std::pair<juce::Slider*, const char*> knobs[] = {
        { &inputGainSlider, " dB" },      { &outputGainSlider, " dB" },       { &roomModesSlider, " %" },
        { &modeMaxFrequencySlider, " Hz" }, { &modalDampingSlider, " %" },   { &earlyReflectionsSlider, " %" },
        { &ambienceSlider, " %" },        { &mixSlider, " %" },              { &roomInfluenceSlider, " Hz" },
        { &reverbSlider, " %" },          { &lowCutSlider, " Hz" },          { &highCutSlider, " Hz" },
        { &distanceSlider, " %" },        { &directionalReverbSlider, " %" },
    };
    for (const auto& [knob, suffix] : knobs)
    {
        knob->setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        // JUCE measures these angles clockwise from the top, so 1.25 pi is 225 degrees, at the
        // lower left, and 2.75 pi is 495, or 135 after a full turn, at the lower right. The knob
        // sweeps 270 degrees and stops at both ends.
        knob->setRotaryParameters(juce::MathConstants<float>::pi * 1.25f, juce::MathConstants<float>::pi * 2.75f, true);
        knob->setTextBoxStyle(juce::Slider::TextBoxBelow, false, 72, 20);
        knob->setTextValueSuffix(suffix);
    }
    const std::pair<juce::Component*, juce::Colour> accents[] = {
        { &inputGainSlider, red },         { &outputGainSlider, red },        { &roomModesSlider, cyan },
        { &modeMaxFrequencySlider, cyan }, { &modalDampingSlider, cyan },     { &earlyReflectionsSlider, yellow },
        { &ambienceSlider, cyan },         { &mixSlider, green },             { &roomInfluenceSlider, yellow },
        { &reverbSlider, purple },         { &lowCutSlider, purple },         { &highCutSlider, purple },
        { &distanceSlider, brandBlue },    { &directionalReverbSlider, orange }, { &trackingToggle, green },
        { &trackingPageToggle, green },    { &customMaterialsToggle, yellow }, { &alignLevelsButton, orange },
    };
    for (const auto& [component, colour] : accents)
        setAccent(*component, colour);

    // 6. Align Levels and the room size fields.
    alignLevelsButton.getProperties().set(alignSpeakerLevelsButton, true);
    const std::pair<juce::Label*, juce::TextEditor*> roomSize[] = {
        { &roomWidthLabel, &roomWidthEditor }, { &roomLengthLabel, &roomLengthEditor }, { &roomHeightLabel, &roomHeightEditor }
    };
    const char* const axisNames[] = { "X", "Y", "Z" };
    for (size_t axis = 0; axis < 3; ++axis)
    {
        auto& [label, field] = roomSize[axis];
        label->setText(axisNames[axis], juce::dontSendNotification);
        label->setFont(juce::Font(11.5f, juce::Font::bold));
        label->setJustificationType(juce::Justification::centredRight);
        field->setJustification(juce::Justification::centred);
        // This filters characters, not numbers: 12.75 fits, a minus sign is refused and 1.2.3 gets
        // through, so the field's text is not yet a checked number.
        field->setInputRestrictions(5, "0123456789.");
        field->setSelectAllWhenFocused(true);
        field->setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
        field->getProperties().set(roomDimensionEditor, true);
    }

    // 7. The layout-distance slider.
    overallDistanceSlider.getProperties().set(hlv::uiProperty::overallDistanceSlider, true);
    overallDistanceSlider.setRange(0.0, 1.0, 0.001);
    // The slider is a relative control: it rests at the middle, 0.5, and the drag-end handler puts
    // it back there, so its position between drags carries no distance.
    overallDistanceSlider.setValue(0.5, juce::dontSendNotification);
    overallDistanceSlider.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    setAccent(overallDistanceSlider, cyan);

    // 8. Combo-box items.
    speakerLayoutBox.addItemList({ "2.0", "5.1", "7.1", "7.1.4", "9.1.4", "9.1.6" }, 1);
    // The binding goes by item position, so the items must keep the order of the parameter's
    // choices. With the six layouts above, a normalised value of 0.4 gives 0.4 * 5 = 2, the third
    // item, 7.1.
    roomPresetBox.addItemList({ "Nice Studio", "Cabin Studio", "Concrete Room", "Heavy Polyester Treatment" }, 1);
    const char* const surfaceNames[] = { "Left wall", "Right wall", "Front wall", "Back wall", "Floor", "Ceiling" };
    for (size_t s = 0; s < surfaceMaterialBoxes.size(); ++s)
    {
        surfaceMaterialLabels[s].setText(surfaceNames[s], juce::dontSendNotification);
        // Ids 3, 1 and 4 do not follow the positions 0, 1 and 2, so code that reads or sets a
        // surface's material cannot swap the id for the index.
        surfaceMaterialBoxes[s].addItem("Concrete", 3);
        surfaceMaterialBoxes[s].addItem("Wood", 1);
        surfaceMaterialBoxes[s].addItem("Absorber", 4);
    }

    // 9. Cameras.
    cameraDevices = hlv::CameraDeviceEnumerator::enumerate();
    // Ids start at 1 because JUCE uses 0 for no selection; cameraDevices[i] is therefore the item
    // with id i + 1.
    for (size_t i = 0; i < cameraDevices.size(); ++i)
        cameraBox.addItem(cameraItemText(cameraDevices[i]), (int) i + 1);
    if (cameraDevices.empty())
    {
        // The placeholder takes id 1 as well, so the selection below works with or without a
        // camera.
        cameraBox.addItem("No camera detected", 1);
        cameraBox.setEnabled(false);
        trackingPageToggle.setEnabled(false);
    }
    cameraBox.setSelectedId(1, juce::dontSendNotification);

    // 10. Routing page.
    routingHintLabel.setText("Routing Matrix  |  click: toggle  |  wheel: 0.5 dB  |  Shift+wheel: 0.1 dB",
                             juce::dontSendNotification);
    // The false leaves ownership with the editor, which holds routingGrid as a member; a viewport
    // that owned it would delete it.
    routingViewport.setViewedComponent(&routingGrid, false);
    routingViewport.setScrollBarsShown(true, true, true, true);
    routingViewport.setScrollBarThickness(10);

    // 11. Everything else into the content; setActivePage decides what shows.
    for (auto* widget : allPageWidgets())
        contentComponent.addAndMakeVisible(widget);
    contentComponent.addAndMakeVisible(hpeqGearButton);

    // 12. Bindings, in table order; each shows its parameter's value at once.
    auto& state = audioProcessor.parameterState;
    using hlv::ui::bindComboBox;
    using hlv::ui::bindSlider;
    // An id missing from the tree makes the bind function throw, which ends the editor's
    // construction.
    attachments = { bindSlider(state, "inputGainDb", inputGainSlider),
                    bindSlider(state, "debugOutputGainDb", outputGainSlider),
                    bindComboBox(state, "speakerLayout", speakerLayoutBox),
                    bindSlider(state, "roomModesAmount", roomModesSlider),
                    bindSlider(state, "roomModesMaximumFrequency", modeMaxFrequencySlider),
                    bindSlider(state, "modalDamping", modalDampingSlider),
                    bindSlider(state, "earlyReflectionsAmount", earlyReflectionsSlider),
                    bindComboBox(state, "roomPreset", roomPresetBox),
                    bindSlider(state, "ambientAmount", ambienceSlider),
                    bindSlider(state, "reflectionMixAmount", mixSlider),
                    bindSlider(state, "roomInfluenceFrequencyHz", roomInfluenceSlider),
                    bindSlider(state, "virtualReverbAmount", reverbSlider),
                    bindSlider(state, "reverbLowCutHz", lowCutSlider),
                    bindSlider(state, "reverbHighCutHz", highCutSlider),
                    bindSlider(state, "distanceDrrAmount", distanceSlider),
                    bindSlider(state, "directionalReverbAmount", directionalReverbSlider) };

    // 13. Callbacks, only now: the values the bindings pushed fired nothing.
    roomModesSlider.getProperties().set(roomModeGraphControl, "amount");
    modeMaxFrequencySlider.getProperties().set(roomModeGraphControl, "maximumFrequency");
    ambienceSlider.getProperties().set(roomModeGraphControl, "ambient");
    // These also run for host changes, because setSliderValue notifies synchronously, so
    // automation marks the response dirty just as a drag does.
    for (auto* graphControl : { &roomModesSlider, &modeMaxFrequencySlider, &ambienceSlider })
        graphControl->onValueChange = [this] {
            roomModeResponseDirty = true;
            refreshRoomModeResponse(false);
        };

    titleLabel.onClick = [this] { toggleAboutPanel(); };
    aboutGearButton.onClick = [this] { toggleAboutPanel(); };
    updateNotice.onClick = [] { hlv::openDownloadPage(); };
    hrtfGearButton.onClick = [this] { toggleHrtfSettings(); };
    for (size_t i = 0; i < pageTabButtons.size(); ++i)
        pageTabButtons[i].onClick = [this, i] { setActivePage((Page) i); };
    for (auto* field : { &roomWidthEditor, &roomLengthEditor, &roomHeightEditor })
    {
        field->onReturnKey = [this, field] {
            // Selecting everything after the commit lets the next typed digit replace the whole
            // value.
            commitRoomDimensions();
            field->selectAll();
        };
        // This is also how a press elsewhere commits: mouseDown takes the focus away, and the loss
        // arrives here.
        field->onFocusLost = [this] { commitRoomDimensions(); };
    }
    overallDistanceSlider.onDragStart = [this] { captureOverallDistanceBaseline(); };
    // The baseline is empty and the slider centred before timerCallback runs, so the refresh works
    // from the finished state, and it does not wait for the next tick.
    overallDistanceSlider.onDragEnd = [this] {
        overallDistanceBaseline.clear();
        overallDistanceSlider.setValue(0.5, juce::dontSendNotification);
        timerCallback();
    };
    installDefaultDialogs();
    installActionHandlers();

    // 14. The headphone-EQ gear and file button.
    hpeqGearButton.setComponentID("hlvHpeqGear");
    hpeqGearButton.setVisible(true);
    hpeqGearButton.onClick = [this] {
        // A popup that exists but is hidden counts as closed, so the click shows the settings
        // instead of only deleting it. mouseDown leaves the popup alone for a press on this gear;
        // otherwise it would be gone by the time of the click, and the click would reopen it.
        if (hpeqSettingsPopup != nullptr && hpeqSettingsPopup->isVisible())
            hpeqSettingsPopup.reset();
        else
            showHpeqSettings();
    };
    loadHpeqButton.setVisible(true);
    hpeqStatusLabel.setVisible(true);
    loadHpeqButton.getProperties().set(hpeqFileToggle, true);
    loadSofaButton.getProperties().set(hrtfFileToggle, true);

    // 15. The window.
    setResizable(true, true);
    setResizeLimits(960, 660, 3400, 2336);
    if (auto* constrainer = getConstrainer())
        constrainer->setFixedAspectRatio((double) designWidth / (double) designHeight);
    setSize(designWidth, designHeight);
    sendLookAndFeelChange();
    setActivePage(Page::main);
    // Run once by hand so the first refresh does not wait for the timer.
    timerCallback();
    startTimer(refreshPeriodMs);
}

// Takes the editor apart while its members are still alive. The panels go while the look and feel
// is still in place, the timer stops so that no tick reaches a half-destroyed editor, and two
// callbacks that lead back here are cut before the children are destroyed.
HalvoraAudioProcessorEditor::~HalvoraAudioProcessorEditor()
{
    hrtfSettingsPopup.reset();
    hpeqSettingsPopup.reset();
    stopTimer();
    aboutPanel.reset();
    speakerCoordinatesView.onCoordinatesCommitted = nullptr;
    titleLabel.onClick = nullptr;
    contentComponent.removeMouseListener(this);
    // editorLookAndFeel is a member and is destroyed before the base component, which must not
    // still point at it.
    setLookAndFeel(nullptr);
}

// Decides what a press closes before the pressed widget's click arrives. The two settings popups
// are checked separately, so a press on the HRTF gear closes the HPEQ popup but spares the HRTF
// one. After that come the About panel and then the keyboard focus, and the About step can end the
// method early.
void HalvoraAudioProcessorEditor::mouseDown(const juce::MouseEvent& event)
{
    const auto* pressed = event.originalComponent;

    if (hpeqSettingsPopup != nullptr && pressed != &hpeqGearButton && ! isInside(pressed, *hpeqSettingsPopup))
        hpeqSettingsPopup.reset();

    if (hrtfSettingsPopup != nullptr && pressed != &hrtfGearButton && ! isInside(pressed, *hrtfSettingsPopup))
        hrtfSettingsPopup.reset();

    if (aboutPanel != nullptr)
    {
        if (isInside(pressed, *aboutPanel))
            return;
        // The title and the About gear are left to toggleAboutPanel; closing the panel here would
        // make their click open it again. Another press outside the panel closes it and ends
        // there, before the focus step.
        if (pressed != &titleLabel && pressed != &aboutGearButton)
        {
            aboutPanel.reset();
            return;
        }
    }

    if (isInside(pressed, speakerCoordinatesView))
        return;

    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == nullptr || isInsideTextEditor(pressed))
        return;
    // Only these owners lose the focus through a press on something else; for a room field the
    // loss commits the typed size through onFocusLost. Other focused components are not touched
    // here.
    for (const auto* owner : std::initializer_list<const juce::Component*> { &roomWidthEditor, &roomLengthEditor,
                                                                            &roomHeightEditor, &speakerCoordinatesView })
        if (isInside(focused, *owner))
        {
            focused->giveAwayKeyboardFocus();
            return;
        }
}

void HalvoraAudioProcessorEditor::toggleAboutPanel()
{
    // Done before the panel is opened or closed, so opening About does not leave a settings popup
    // beside it.
    closeSettingsPopups();
    if (aboutPanel != nullptr)
        aboutPanel.reset();
    else
        aboutPanel = hlv::ui::openAboutPanel(contentComponent);
}

void HalvoraAudioProcessorEditor::closeSettingsPopups()
{
    hrtfSettingsPopup.reset();
    hpeqSettingsPopup.reset();
}

void HalvoraAudioProcessorEditor::captureOverallDistanceBaseline()
{
    // Emptied first, so the baseline holds exactly one position for each speaker, in layout order,
    // as they stood when the drag began.
    overallDistanceBaseline.clear();
    for (const auto& speaker : audioProcessor.getSpeakerLayout().speakers)
        overallDistanceBaseline.push_back(speaker.position);
}
