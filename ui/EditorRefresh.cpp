// The 16 ms refresh: everything the window shows besides the bound controls
// is pulled from the processor here and pushed into the widgets without
// notification, so no widget callback or binding fires because of it. Views
// repaint only when what they show changed.
#include "ui/PluginEditor.h"

#include "plugin/PluginProcessor.h"
#include "plugin/SpeakerPositionsState.h"
#include "ui/BuildSettings.h"
#include "ui/MacHdr.h"
#include "ui/RefreshText.h"

#include <cmath>
#include <cstring>

namespace
{
// Against a 16 ms tick this lets the check run on roughly every sixteenth call.
constexpr double edrCheckIntervalMs = 250.0;
constexpr double periodicGraphSeconds = 0.5;
// Slightly longer than a 16 ms tick: if ticks were exact, a graph drawn at 0 ms would be held back
// at 16 ms and could be drawn again at 32 ms.
constexpr double shortestGraphIntervalSeconds = 1.0 / 60.0;
// Head-pose statistics: how often a read retries while the writer is inside.
constexpr int statisticsReadAttempts = 64;

// Exact comparison is enough, since the question is whether a stored value was replaced. Keep it
// above assignIfChanged(): the template finds this operator where it is defined, because a lookup
// through the argument type searches only the hlv namespace and not this one. A NaN component
// never compares equal and so counts as a change each time.
bool operator==(const hlv::Vec3& a, const hlv::Vec3& b) noexcept
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
bool operator!=(const hlv::Vec3& a, const hlv::Vec3& b) noexcept { return ! (a == b); }

bool sameRoom(const hlv::RoomDescription& a, const hlv::RoomDescription& b) noexcept
{
    return a.minimum == b.minimum && a.maximum == b.maximum;
}

// Stores the value only if it differs and reports whether it did. Callers collect the results of
// several fields and then repaint once.
template <typename Value>
bool assignIfChanged(Value& target, const Value& value)
{
    if (target == value)
        return false;
    target = value;
    return true;
}

// Puts the origin at the centre of the floor. A room 6 wide, 4 long and 2.5 high spans from (-3,
// -2, 0) to (3, 2, 2.5).
hlv::RoomDescription roomBox(const hlv::state::RoomExtent& size)
{
    return { { -0.5f * size.width, -0.5f * size.length, 0.0f }, { 0.5f * size.width, 0.5f * size.length, size.height } };
}

// The bridge's frame as an image the preview can draw (same ARGB layout).
juce::Image previewImageOf(const hlv::CameraPreviewFrame& frame)
{
    // A frame without a size, or with fewer pixels than its size claims, gives a null image, so
    // the copy below cannot read past the buffer. The factors are widened before multiplying to
    // avoid an int overflow.
    if (frame.width <= 0 || frame.height <= 0 || frame.pixels.size() < (size_t) frame.width * (size_t) frame.height)
        return {};
    // The image is created uncleared, since the loop below writes every row in full.
    juce::Image image(juce::Image::ARGB, frame.width, frame.height, false);
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
    // Copied row by row because an image line may take up more bytes than width times four, while
    // the frame's rows follow each other directly.
    for (int y = 0; y < frame.height; ++y)
        std::memcpy(pixels.getLinePointer(y), frame.pixels.data() + (size_t) y * (size_t) frame.width,
                    (size_t) frame.width * sizeof(uint32_t));
    return image;
}

// Limits each axis on its own, so a point outside moves to the nearest point of the room and one
// inside stays put. With a wall at x = 3, an x of 3.4 becomes 3.
hlv::Vec3 clampInto(const hlv::Vec3& p, const hlv::RoomDescription& room)
{
    return { juce::jlimit(room.minimum.x, room.maximum.x, p.x), juce::jlimit(room.minimum.y, room.maximum.y, p.y),
             juce::jlimit(room.minimum.z, room.maximum.z, p.z) };
}

void setButtonText(juce::Button& button, const juce::String& text)
{
    // Runs on each tick, so an unchanged text must not cost a repaint.
    if (button.getButtonText() != text)
    {
        button.setButtonText(text);
        button.repaint();
    }
}
} // namespace

// Returns the parameter in its own units, not normalised to 0..1. An unknown id yields the
// fallback given by the caller. Relaxed order is enough because each value is used by itself and
// guards no other data.
float HalvoraAudioProcessorEditor::rawParameter(const char* id, float valueWhenMissing) const
{
    if (auto* value = audioProcessor.parameterState.getRawParameterValue(id))
        return value->load(std::memory_order_relaxed);
    return valueWhenMissing;
}

bool HalvoraAudioProcessorEditor::customMaterialsOn() const
{
    // A switch is stored as a float, so half way is the dividing line; a missing parameter counts
    // as off.
    return rawParameter("customRoomMaterialsEnabled", 0.0f) >= 0.5f;
}

// One pass over everything that is pulled from the processor. The parts without tracking data come
// first, then a single tracking snapshot feeds the rest.
void HalvoraAudioProcessorEditor::timerCallback()
{
    refreshExtendedRange();
    refreshRoutingGridSize();
    refreshFileStatus();
    refreshUpdateNotice();
    refreshRoomMaterials();
    refreshRoomModeResponse(true);
    refreshMeters();

    // Taken once and handed on, so the toggles, the top view, the preview and the text of one tick
    // describe the same moment.
    const auto snapshot = audioProcessor.getTrackingSnapshot();
    trackingPageToggle.setToggleState(snapshot.trackingEnabled, juce::dontSendNotification);
    trackingToggle.setToggleState(snapshot.trackingEnabled, juce::dontSendNotification);
    refreshScene(snapshot);
    refreshCameraPreview(snapshot);
    refreshTrackingText(snapshot);
}

// Checks a few times a second whether the native view and its display offer extended range.
// Without a peer both answers are false, so closing the window counts as a loss of range.
void HalvoraAudioProcessorEditor::refreshExtendedRange()
{
    const double now = millisecondClock();
    if (now < edrCheckDueMs)
        return;
    // Counted from now and not from the previous due time, so a delayed timer does not cause a
    // burst of checks.
    edrCheckDueMs = now + edrCheckIntervalMs;

    bool viewActive = false, displayCapable = false;
    if (auto* peer = getPeer())
    {
        viewActive = hlv::macHdr::configureNativeView(peer->getNativeHandle());
        // The display is asked only once the view has been set up.
        displayCapable = viewActive && hlv::macHdr::isDisplayEdrCapable(peer->getNativeHandle());
    }
    if (viewActive != edrViewActive || displayCapable != edrDisplayCapable)
    {
        edrViewActive = viewActive;
        edrDisplayCapable = displayCapable;
        // paint() asks for the range state while it draws, so a change shows only after the whole
        // window is repainted.
        repaint();
    }
}

void HalvoraAudioProcessorEditor::refreshRoutingGridSize()
{
    // Skipping this on other pages loses nothing: layoutRoutingPage() makes the same check when
    // the page is opened.
    if (activePage != Page::routing)
        return;
    auto& matrix = audioProcessor.getRoutingMatrix();
    const auto wanted = hlv::RoutingMatrixComponent::boundsFor(matrix.inputCount.load(std::memory_order_acquire),
                                                            matrix.speakerCount.load(std::memory_order_acquire));
    if (routingGrid.getWidth() != wanted.getWidth() || routingGrid.getHeight() != wanted.getHeight())
        routingGrid.setSize(wanted.getWidth(), wanted.getHeight());
}

// Pulls the preset name and the headphone and HRTF state into the labels, the buttons and any open
// popup. The locks cover only copying; the widgets are updated afterwards, so the lock is not held
// during interface work. A change arriving between two copies is picked up in full by the next
// tick.
void HalvoraAudioProcessorEditor::refreshFileStatus()
{
    presetNameLabel.setText(audioProcessor.getCurrentPresetName(), juce::dontSendNotification);

    // Headphone EQ: each value copied under the lock on its own.
    auto& eq = audioProcessor.getHeadphoneEq();
    juce::String eqFile;
    int curvePreset = 1;
    bool custom = false;
    {
        const juce::ScopedLock lock(eq.lock);
        // Without a configuration eqFile stays empty, and the button below takes an empty name to
        // mean that nothing is loaded.
        if (eq.config.has_value())
            eqFile = eq.config->sourceFileName;
    }
    {
        const juce::ScopedLock lock(eq.lock);
        curvePreset = (int) eq.curvePreset;
    }
    {
        const juce::ScopedLock lock(eq.lock);
        custom = eq.custom;
    }
    setButtonText(loadHpeqButton, eqFile.isNotEmpty() ? "Unload HPEQ" : "Load HPEQ");
    hpeqStatusLabel.setText(hlv::ui::headphoneStatusText(eqFile, hlv::ui::headphoneTargetText(curvePreset, custom)),
                            juce::dontSendNotification);

    const auto hrtf = audioProcessor.getRequestedHrtf();
    // Judged by the file that was requested, while the label further down shows the separately
    // reported status. The button can therefore change before the status does.
    const bool sofaActive = hrtf.file.getFullPathName().isNotEmpty();
    setButtonText(loadSofaButton, sofaActive ? "Unload SOFA" : "Load SOFA");
    const auto hrtfStatus = audioProcessor.getHrtfStatus();

    // The popups exist only while open, so each one is tested before its selection is brought up
    // to date.
    if (hpeqSettingsPopup != nullptr)
        hpeqSettingsPopup->setSelection((morvel::CurvePreset) curvePreset, custom);
    if (hrtfSettingsPopup != nullptr)
    {
        hrtfSettingsPopup->setDiffuseSelection(hrtf.diffuseFieldEqualization);
        hrtfSettingsPopup->setBuiltinSelection(hrtf.builtinId, sofaActive);
    }

    hrtfStatusLabel.setText(hlv::ui::hrtfStatusText(hrtfStatus), juce::dontSendNotification);
}

void HalvoraAudioProcessorEditor::refreshUpdateNotice()
{
    const bool newer = hlv::isNewerRelease(hlv::UpdateCheckService::latestRelease(), hlv::build::pluginVersion);
    // Decided afresh on each tick, so the notice appears as soon as a newer release becomes known.
    updateNotice.setVisible(newer);
    if (newer)
    {
        const double t = millisecondClock();
        // The sine is moved into 0..1 and gives an alpha between 0.65 and 1. At 0.002 per
        // millisecond one pulse takes about 3.1 seconds.
        const double wave = 0.5 + 0.5 * std::sin(0.002 * t);
        updateNotice.setAlpha(0.65f + 0.35f * (float) wave);
    }
}

void HalvoraAudioProcessorEditor::refreshRoomMaterials()
{
    roomMaterialSummaryLabel.setText(roomMaterialSummary(), juce::dontSendNotification);

    const bool custom = customMaterialsOn();
    customMaterialsToggle.setToggleState(custom, juce::dontSendNotification);

    // A box holding a pick from its list keeps showing it until its change
    // handler has acted on it.
    const auto preset = audioProcessor.getEffectiveRoomPreset();
    if (! roomPresetBox.hasPendingListPick())
    {
        // Setting a text that matches no list item leaves the selected id at 0. The branch below
        // uses that as the sign that the box still has to return to a preset.
        if (custom)
            roomPresetBox.setText("Custom", juce::dontSendNotification);
        else if (roomPresetBox.getSelectedId() == 0)
        {
            // Back from custom materials without a preset change: the binding
            // only follows changes, so show the parameter's preset again.
            const auto index = juce::roundToInt(rawParameter("roomPreset", 0.0f));
            // The parameter holds an index as a float; it is rounded and then limited to the list,
            // so an index beyond the end selects the last item.
            roomPresetBox.setSelectedItemIndex(juce::jlimit(0, roomPresetBox.getNumItems() - 1, index),
                                               juce::dontSendNotification);
        }
    }

    for (size_t s = 0; s < surfaceMaterialBoxes.size(); ++s)
    {
        // Only the box with a pending pick is skipped; the other surfaces still follow the preset.
        if (surfaceMaterialBoxes[s].hasPendingListPick())
            continue;
        const int material = preset.surfaceMaterials[s];
        // Material 2 is shown by id 3 and material 3 by id 4; any other value falls back to id 1.
        surfaceMaterialBoxes[s].setSelectedId(material == 2 ? 3 : (material == 3 ? 4 : 1), juce::dontSendNotification);
    }
}

void HalvoraAudioProcessorEditor::refreshMeters()
{
    using Meter = hlv::StereoLevelMeterComponent;
    // Compares in decibels, as the meter stores its levels, so peaks that map to the shown level
    // cause no call. The third test lets a level above the held peak through even if both bars
    // stay as they are.
    auto update = [](Meter& meter, float leftPeak, float rightPeak) {
        const float left = Meter::levelDbFor(leftPeak), right = Meter::levelDbFor(rightPeak);
        if (left != meter.leftDb || right != meter.rightDb || juce::jmax(left, right) > meter.peakHoldDb)
            meter.showPeaks(leftPeak, rightPeak);
    };
    update(inputMeter, audioProcessor.getInputPeakLeft(), audioProcessor.getInputPeakRight());
    update(outputMeter, audioProcessor.getOutputPeakLeft(), audioProcessor.getOutputPeakRight());
}

// Brings the coordinates view, the size fields and the top view in line with the processor.
// Whatever the user is editing, typing or dragging at the moment is exempt, since the next tick
// would otherwise overwrite it.
void HalvoraAudioProcessorEditor::refreshScene(const hlv::TrackingSnapshot& snapshot)
{
    // A missing parameter is passed on as NAN, which cannot be mistaken for a real size.
    const auto size = hlv::state::makeRoomExtent(rawParameter("roomWidthMetres", NAN), rawParameter("roomLengthMetres", NAN),
                                                 rawParameter("roomHeightMetres", NAN));
    auto room = roomBox(size);
    // The top view and the head clamp then work with the fixed room, while the size fields still
    // show the extent computed above.
    if (! room.isValid())
        room = hlv::fixedRoomDescription;

    const auto listener = audioProcessor.getListenerPose().position;
    const auto& layout = audioProcessor.getSpeakerLayout();

    // Coordinates view: the row being edited keeps its position.
    auto& coordinates = speakerCoordinatesView;
    // Capped at what the view can hold, so the indices below stay within its arrays; further
    // speakers are not listed.
    const int entries = juce::jmin((int) layout.speakers.size(), hlv::SpeakerLayoutInfoComponent::maxEntries);
    bool coordinatesChanged = coordinates.listenerPosition != listener || coordinates.entryCount != entries
                           || coordinates.layoutName != juce::String(layout.name);
    // Stops at the first difference, because showLayout() passes on the whole layout anyway.
    for (int i = 0; i < entries && ! coordinatesChanged; ++i)
    {
        const auto& speaker = layout.speakers[(size_t) i];
        // A new label counts even in the row being edited; only that row's position is left out of
        // the comparison.
        coordinatesChanged = coordinates.speakerLabels[(size_t) i] != juce::String(speaker.label)
                          || (i != coordinates.editingIndex && coordinates.speakerPositions[(size_t) i] != speaker.position);
    }
    if (coordinatesChanged)
        coordinates.showLayout(layout, listener);

    // Room size fields, left alone while the user types in one of them.
    const bool typing = roomWidthEditor.hasKeyboardFocus(true) || roomLengthEditor.hasKeyboardFocus(true)
                     || roomHeightEditor.hasKeyboardFocus(true);
    // Focus in one field holds back all three, so the other two do not change while a size is
    // being entered. The false argument keeps setText() from sending a change message.
    if (! typing)
    {
        roomWidthEditor.setText(juce::String(size.width, 2), false);
        roomLengthEditor.setText(juce::String(size.length, 2), false);
        roomHeightEditor.setText(juce::String(size.height, 2), false);
    }

    // Top view.
    hlv::Vec3 head = listener;
    float yaw = 0.0f;
    // The snapshot's position is an offset from the listener, and the sum is kept inside the room.
    // Without an active camera the head rests on the listener with a yaw of 0.
    if (snapshot.cameraActive)
    {
        head = clampInto({ listener.x + snapshot.x, listener.y + snapshot.y, listener.z + snapshot.z }, room);
        yaw = snapshot.yaw;
    }

    // Must be compared before the next line stores the new room, or it would never report a
    // change.
    bool topViewChanged = ! sameRoom(roomTopView.room, room);
    roomTopView.room = room;
    // The |= operator always evaluates its right side, so each field is stored even after an
    // earlier one has changed. With || the later assignments would be skipped.
    topViewChanged |= assignIfChanged(roomTopView.listenerPosition, listener);
    const int markers = juce::jmin((int) layout.speakers.size(), hlv::RoomTopViewComponent::maxMarkers);
    topViewChanged |= assignIfChanged(roomTopView.markerCount, markers);
    for (int i = 0; i < markers; ++i)
    {
        const auto& speaker = layout.speakers[(size_t) i];
        auto& marker = roomTopView.markers[(size_t) i];
        // The dragged marker keeps the position the drag gave it, while its label and flags are
        // still refreshed.
        if (i != roomTopView.dragIndex)
            topViewChanged |= assignIfChanged(marker.position, speaker.position);
        topViewChanged |= assignIfChanged(marker.label, hlv::RoomTopViewComponent::markerLabel(speaker));
        topViewChanged |= assignIfChanged(marker.isLfe, speaker.isLfe);
        topViewChanged |= assignIfChanged(marker.visible, speaker.enabled);
    }
    topViewChanged |= assignIfChanged(roomTopView.headPosition, head);
    topViewChanged |= assignIfChanged(roomTopView.headYaw, yaw);
    topViewChanged |= assignIfChanged(roomTopView.trackingActive, snapshot.cameraActive);
    if (topViewChanged)
        roomTopView.repaint();
}

void HalvoraAudioProcessorEditor::refreshCameraPreview(const hlv::TrackingSnapshot& snapshot)
{
    bool changed = false;
    auto frame = audioProcessor.getCameraBridgeClient().getPreviewImage();
    // Compares the frame pointers and not the pixels, so the conversion runs once per delivered
    // frame. A null frame clears the picture, and a frame that cannot be converted is recorded
    // too, so it is not tried again on each tick.
    if (frame != shownPreviewFrame)
    {
        // A new frame arrives at the camera's rate, not every tick. The frame
        // shown before is released once the new one is in.
        auto image = frame != nullptr ? previewImageOf(*frame) : juce::Image();
        std::swap(cameraPreview.previewImage, image);
        std::swap(shownPreviewFrame, frame);
        changed = true;
    }
    // Checked apart from the frame, because the overlay and the flags can change while the picture
    // stays the same.
    changed |= assignIfChanged(cameraPreview.faceOverlay, snapshot.faceOverlay);
    changed |= assignIfChanged(cameraPreview.faceValid, snapshot.faceValid);
    changed |= assignIfChanged(cameraPreview.cameraActive, snapshot.cameraActive);
    if (changed)
        cameraPreview.repaint();
}

void HalvoraAudioProcessorEditor::refreshTrackingText(const hlv::TrackingSnapshot& snapshot)
{
    // A writer stopped between its two counter steps must not stall the
    // window: after a bounded number of tries the last values stay.
    hlv::HeadPoseStatistics statistics;
    // Read into a local first, so a failed attempt leaves the stored statistics as they were.
    if (audioProcessor.getHeadPoseController().tryGetStatistics(statistics, statisticsReadAttempts))
        headPoseStatistics = statistics;

    trackingStatusLabel.setText(hlv::ui::trackingStatusText(audioProcessor.getCameraBridgeClient().getStatus(), snapshot,
                                                            headPoseStatistics),
                                juce::dontSendNotification);
}

// Redraws the mode graph for one of three reasons: an input in the key changed, the graph was
// marked outdated, or the periodic redraw is due. force only permits the periodic one; it does not
// override the minimum interval. Away from the virtual room page the first two still apply.
void HalvoraAudioProcessorEditor::refreshRoomModeResponse(bool force)
{
    const auto size = hlv::state::makeRoomExtent(rawParameter("roomWidthMetres", NAN), rawParameter("roomLengthMetres", NAN),
                                                 rawParameter("roomHeightMetres", NAN));
    // The order matters further down: entry 0 is the mode amount, 1 the highest frequency, 2 the
    // ambience, and the last three are the room size.
    const std::array<float, 6> key { (float) roomModesSlider.getValue(), (float) modeMaxFrequencySlider.getValue(),
                                     (float) ambienceSlider.getValue(), size.width, size.length, size.height };
    const bool changed = key != roomModeResponseKey;
    const bool onPage = activePage == Page::virtualRoom;

    if (! onPage && ! changed && ! roomModeResponseDirty)
        return;

    const double now = millisecondClock() / 1000.0;
    // Speaker and listener positions are not part of the key, so this redraw every half second is
    // what makes the graph follow them while the page is open.
    const bool periodic = force && onPage && now - lastRoomModeResponseSeconds >= periodicGraphSeconds;
    const bool pending = changed || roomModeResponseDirty;
    if (! pending && ! periodic)
        return;
    // Limits how often a moving slider redraws the graph. Neither the key nor the flag has been
    // updated yet, so the change stays pending for a later tick. A last time of 0 means nothing
    // was drawn so far and skips the limit.
    if (pending && lastRoomModeResponseSeconds > 0.0 && now - lastRoomModeResponseSeconds < shortestGraphIntervalSeconds)
        return;

    // The layout constrained to the room, on a copy.
    const auto room = roomBox(size);
    // The copy matters: the speakers are moved below, and that must not reach the processor's own
    // layout.
    auto layout = audioProcessor.getSpeakerLayout();
    const auto listener = audioProcessor.getListenerPose();
    for (auto& speaker : layout.speakers)
    {
        // The direction and distance are worked out again from the limited position, since the
        // stored values may belong to a point outside the room.
        speaker.position = clampInto(speaker.position, room);
        const hlv::Vec3 d { speaker.position.x - listener.position.x, speaker.position.y - listener.position.y,
                            speaker.position.z - listener.position.z };
        const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // The floor of 0.05 avoids a division by zero below. A speaker exactly at the listener
        // gets distance 0.05 and both angles 0.
        speaker.distance = juce::jmax(length, 0.05f);
        // The angle is 0 along +y and grows towards +x: an offset of (1, 1, 0) gives a quarter of
        // pi, or 45 degrees.
        speaker.azimuth = std::atan2(d.x, d.y);
        // Limited because rounding could push the ratio just past 1, where asin() returns NaN.
        speaker.elevation = std::asin(juce::jlimit(-1.0f, 1.0f, d.z / speaker.distance));
        speaker.axis = hlv::axisTowards(speaker.position, listener.position);
    }

    // The mode amount and the ambience multiply, so either one at 0 silences the modes. Values of
    // 50 and 100 give 50 * 0.03 * 100 * 0.01 = 1.5, and 100 with 100 reaches the limit of 3.
    const float amount = juce::jlimit(0.0f, 3.0f, key[0] * 0.03f * key[2] * 0.01f);
    // While a preparation holds the renderer, nothing is recorded as done:
    // the next refresh tries again.
    hlv::CoherentFrequencyResponse response;
    if (! audioProcessor.tryCreateRoomModeResponse(room, layout, listener, amount, key[1], response))
        return;
    roomModeResponseView.setResponse(response);

    // Recorded only after the view has the new response. Storing the key before the attempt would
    // make a refused one look finished, and the change would not count as pending any more.
    roomModeResponseDirty = false;
    roomModeResponseKey = key;
    lastRoomModeResponseSeconds = now;
}

//==============================================================================
juce::String HalvoraAudioProcessorEditor::roomMaterialSummary() const
{
    return audioProcessor.getRoomMaterialSummary();
}
