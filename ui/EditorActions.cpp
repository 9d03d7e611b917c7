// The editor's actions on the loudspeaker scene, the room, the routing grid
// and head tracking. Scene edits run under the processor's preparationLock,
// like the processor's own scene changes.
#include "ui/PluginEditor.h"

#include "plugin/PluginProcessor.h"

#include <cmath>

namespace
{
// Metres per second; turns a difference in distance into a delay in seconds.
constexpr float speedOfSound = 343.0f;

hlv::Vec3 minus(hlv::Vec3 a, hlv::Vec3 b) { return { a.x - b.x, a.y - b.y, a.z - b.z }; }
hlv::Vec3 plus(hlv::Vec3 a, hlv::Vec3 b) { return { a.x + b.x, a.y + b.y, a.z + b.z }; }
hlv::Vec3 scaled(hlv::Vec3 a, float s) { return { a.x * s, a.y * s, a.z * s }; }
float length(hlv::Vec3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

// Limits each axis on its own, so a point outside the room ends on the nearest wall, edge or
// corner, and its direction from the listener may change.
hlv::Vec3 clampedInto(hlv::Vec3 p, const hlv::RoomDescription& room)
{
    return { juce::jlimit(room.minimum.x, room.maximum.x, p.x), juce::jlimit(room.minimum.y, room.maximum.y, p.y),
             juce::jlimit(room.minimum.z, room.maximum.z, p.z) };
}

// Distance (at least 5 cm), azimuth and elevation as seen from the listener.
void aimFromListener(hlv::VirtualSpeaker& speaker, hlv::Vec3 listener)
{
    const auto d = minus(speaker.position, listener);
    speaker.distance = std::max(length(d), 0.05f);
    // In radians, zero along +y and growing towards +x: d = (1, 1, 0) gives pi / 4, about 0.785.
    speaker.azimuth = std::atan2(d.x, d.y);
    // Rounding could push the ratio just past 1, where asin gives NaN; the limit prevents that.
    speaker.elevation = std::asin(juce::jlimit(-1.0f, 1.0f, d.z / speaker.distance));
}

// Resets gain and delay whether the cell is switched on or off. The flags go last, with release
// order: a reader that loads them with acquire and sees this store also sees the gain and delay
// written before it.
void storeCell(hlv::RoutingCell& cell, bool routed)
{
    cell.gainDb.store(0.0f, std::memory_order_relaxed);
    cell.delay.store(0.0f, std::memory_order_relaxed);
    cell.flags.store(routed ? hlv::RoutingCell::routedFlag : 0, std::memory_order_release);
}

// Covers the whole matrix and not just the rows and columns in use, so raising a count later does
// not uncover an old route.
void clearAllCells(hlv::RoutingMatrix& matrix)
{
    for (auto& row : matrix.cells)
        for (auto& cell : row)
            storeCell(cell, false);
}
} // namespace

// Connects the controls to their actions. The layout, room preset and material boxes first ask
// userChosenItemId whether the user made the change; without that, a selection set by host
// automation or a restore would come back to the processor as a new edit.
void HalvoraAudioProcessorEditor::installActionHandlers()
{
    speakerLayoutBox.onChange = [this] {
        const auto chosenId = userChosenItemId(speakerLayoutBox);
        if (! chosenId)
            return;
        // The processor follows "speakerLayout" from the host itself; when it
        // already applied this choice, it is not applied a second time.
        const int chosen = speakerLayoutBox.indexOfItemId(*chosenId);
        if (chosen != audioProcessor.speakerLayoutManager.presetIndex)
            audioProcessor.selectSpeakerLayout(chosen);
        roomModeResponseDirty = true;
        // Runs the timer's work at once instead of leaving it to the next tick.
        timerCallback();
    };
    roomPresetBox.onChange = [this] {
        const auto chosenId = userChosenItemId(roomPresetBox);
        if (! chosenId)
            return;
        audioProcessor.selectRoomPreset(roomPresetBox.indexOfItemId(*chosenId));
        roomModeResponseDirty = true;
        timerCallback();
    };
    for (size_t i = 0; i < surfaceMaterialBoxes.size(); ++i)
        surfaceMaterialBoxes[i].onChange = [this, i] {
            const auto chosenId = userChosenItemId(surfaceMaterialBoxes[i]);
            if (! chosenId)
                return;
            // Item ids are one above the material numbers, since JUCE reserves id 0 for no
            // selection: id 3 stands for material 2.
            audioProcessor.setRoomSurfaceMaterial((int) i, *chosenId - 1);
            roomModeResponseDirty = true;
        };
    customMaterialsToggle.onClick = [this] { toggleCustomMaterials(); };

    roomTopView.onSpeakerMoved = [this](int index, hlv::Vec3 position) { moveSpeaker(index, position); };
    speakerCoordinatesView.onCoordinatesCommitted = [this](int index, hlv::Vec3 position) { moveSpeaker(index, position); };
    roomTopView.onSpeakerLabelMenu = [this](int index, juce::Point<int>) { showSpeakerLabelMenu(index); };

    recenterButton.onClick = [this] { recenter(); };
    trackingRecenterButton.onClick = [this] { recenter(); };
    trackingToggle.onClick = [this] {
        switchTracking(trackingToggle.getToggleState());
        // changeCamera looks at the page toggle, so it has to follow this one. Without
        // dontSendNotification its own handler would switch tracking a second time.
        trackingPageToggle.setToggleState(trackingToggle.getToggleState(), juce::dontSendNotification);
    };
    trackingPageToggle.onClick = [this] { switchTracking(trackingPageToggle.getToggleState()); };
    cameraBox.onChange = [this] { changeCamera(); };

    autoMapButton.onClick = [this] { autoMapRouting(); };
    clearRoutingButton.onClick = [this] { clearRouting(); };
    resetRoutingButton.onClick = [this] { resetRouting(); };

    alignLevelsButton.onClick = [this] { alignSpeakerLevels(); };
    resetSpeakersButton.onClick = [this] { resetSpeakers(); };
    overallDistanceSlider.onValueChange = [this] { applyOverallDistance(); };

    loadSofaButton.onClick = [this] { sofaButtonClicked(); };
    loadHpeqButton.onClick = [this] { hpeqButtonClicked(); };
    savePresetButton.onClick = [this] { savePresetClicked(); };
    loadPresetButton.onClick = [this] { loadPresetClicked(); };
}

// A change counts as the user's when it is an item picked from the box's own
// open list, or while the user works the box: it has the focus, or a mouse
// button is down. Host automation and restores select without any of these.
// The id is the one the user chose, even if the refresh has shown another
// value in the box since.
std::optional<int> HalvoraAudioProcessorEditor::userChosenItemId(hlv::ListPickComboBox& box) const
{
    if (const auto picked = box.takeListPick())
        return picked;
    // The argument true also accepts focus on a child of the box. The mouse is asked for its state
    // at this moment, not at the last event.
    if (box.hasKeyboardFocus(true) || juce::ModifierKeys::getCurrentModifiersRealtime().isAnyMouseButtonDown())
        return box.getSelectedId();
    // The callers return on an empty result and leave the processor untouched.
    return std::nullopt;
}

//==============================================================================
// Publishing a changed layout.
void HalvoraAudioProcessorEditor::publishRoomModes()
{
    // resetSpeakers and applyOverallDistance already hold preparationLock here. Keep that order,
    // because taking the two locks the other way round on another thread could deadlock.
    const juce::ScopedLock modal(audioProcessor.modalLock);
    audioProcessor.modalResonatorBank.setSpeakerLayout(audioProcessor.speakerLayoutManager.layout);
}

// Reads the shared layout, so call it after the positions are final and while still holding
// preparationLock.
void HalvoraAudioProcessorEditor::publishDistanceStage()
{
    audioProcessor.distanceDrrProcessor.setScene(audioProcessor.speakerLayoutManager.layout,
                                                 audioProcessor.currentListenerPose().position);
}

void HalvoraAudioProcessorEditor::requestCalibration()
{
    // Set before the wake: the other way round, the thread could wake, find no request and go back
    // to sleep.
    audioProcessor.calibrationRequested.store(true, std::memory_order_release);
    audioProcessor.wakeRoomModelThread();
}

//==============================================================================
void HalvoraAudioProcessorEditor::alignSpeakerLevels()
{
    {
        // Held for this inner block only, so it is released before timerCallback runs.
        const juce::ScopedLock preparation(audioProcessor.preparationLock);
        const auto listener = audioProcessor.currentListenerPose().position;
        auto& speakers = audioProcessor.speakerLayoutManager.layout.speakers;
        // The delays need the largest distance, which is known only after a full pass, hence the
        // two loops. With the farthest loudspeaker at 3.43 m, one at 1.715 m waits 1.715 / 343 =
        // 0.005 s.
        float farthest = 0.0f;
        for (auto& speaker : speakers)
        {
            aimFromListener(speaker, listener);
            // Half the distance in metres, limited to 0.25..4: 2 m gives 1, 3 m gives 1.5, and
            // from 8 m on it stays at 4.
            speaker.gain = juce::jlimit(0.25f, 4.0f, std::max(speaker.distance, 0.1f) / 2.0f);
            speaker.calibrationDistance = std::max(speaker.distance, 0.1f);
            farthest = std::max(farthest, std::max(speaker.distance, 0.0f));
        }
        // The farthest loudspeaker plays at once; every nearer one waits for it.
        for (auto& speaker : speakers)
            speaker.alignmentDelay = std::max(farthest - std::max(speaker.distance, 0.0f), 0.0f) / speedOfSound;

        // Handed on only when the gains and delays of all loudspeakers are set, so no half-changed
        // layout is published.
        publishDistanceStage();
        audioProcessor.updateRoutingSpeakerDelays();
        audioProcessor.updatePendingHrtfLayout();
        requestCalibration();
    }
    roomModeResponseDirty = true;
    timerCallback();
}

void HalvoraAudioProcessorEditor::resetSpeakers()
{
    {
        const juce::ScopedLock preparation(audioProcessor.preparationLock);
        // Undoes the false that applyOverallDistance stores when it moves loudspeakers.
        audioProcessor.speakerLayoutFollowsPreset = true;
        audioProcessor.speakerLayoutManager.resetSpeakers(audioProcessor.currentListenerPose());
        audioProcessor.expandDefaultSpeakerLayoutToRoom();
        // Comes after the expansion, so that the constraint applies to the expanded positions.
        audioProcessor.constrainCurrentSpeakerLayoutToRoom();
        publishRoomModes();
        publishDistanceStage();
        audioProcessor.updateRoutingSpeakerDelays();
        audioProcessor.updatePendingHrtfLayout();
        requestCalibration();
    }
    roomModeResponseDirty = true;
    timerCallback();
}

// A relative zoom of the loudspeaker distances about the listener: towards the
// walls above 0.5, towards the nearest loudspeaker and then 1 m below it.
void HalvoraAudioProcessorEditor::applyOverallDistance()
{
    // Each slider value is applied to this stored baseline and not to the current positions, so
    // dragging back and forth does not add up.
    if (overallDistanceBaseline.empty())
        captureOverallDistanceBaseline();
    // Still empty after the capture means there is nothing to move.
    if (overallDistanceBaseline.empty())
        return;

    const float v = (float) overallDistanceSlider.getValue();
    if (std::abs(v - 0.5f) <= 1.0e-5f)
        return;

    {
        const juce::ScopedLock preparation(audioProcessor.preparationLock);
        const auto listener = audioProcessor.currentListenerPose().position;
        const auto room = audioProcessor.getRoomDescription();
        // How far the slider is from its centre, whichever side it is on: 0.25 and 0.75 both give
        // 0.5, and either end of 0..1 gives 1.
        const float t = 2.0f * std::abs(v - 0.5f);

        float nearest = std::numeric_limits<float>::max();
        for (const auto& b : overallDistanceBaseline)
            nearest = std::min(nearest, length(minus(b, listener)));
        // The radius at which the inward zoom gathers the loudspeakers; 1 m if the nearest one is
        // closer than that.
        const float rNear = std::max(nearest, 1.0f);

        std::vector<hlv::Vec3> moved;
        moved.reserve(overallDistanceBaseline.size());
        for (const auto& b : overallDistanceBaseline)
        {
            const auto d = minus(b, listener);
            const float e = length(d);
            // A loudspeaker at the listener has no direction to move in, and target / e would
            // divide by about zero. It is still added, because moved[i] belongs to speakers[i].
            if (e <= 1.0e-5f)
            {
                moved.push_back(b);
                continue;
            }

            float target;
            if (v > 0.5f)
            {
                // The multiple of d at which the ray from the listener meets a wall, lowered axis
                // by axis to the nearest one. With the listener at the origin, d = (2, 1, 0) and
                // walls at x = 5 and y = 4, the axes give 2.5 and 4, so s ends at 2.5.
                float s = 1000.0f;
                const float offsets[] = { d.x, d.y, d.z };
                const float from[] = { listener.x, listener.y, listener.z };
                const float lows[] = { room.minimum.x, room.minimum.y, room.minimum.z };
                const float highs[] = { room.maximum.x, room.maximum.y, room.maximum.z };
                for (int axis = 0; axis < 3; ++axis)
                {
                    // A ray parallel to this pair of walls does not meet them, and the division
                    // below would blow up.
                    if (std::abs(offsets[axis]) <= 1.0e-7f)
                        continue;
                    const float boundary = offsets[axis] > 0.0f ? highs[axis] : lows[axis];
                    const float sAxis = (boundary - from[axis]) / offsets[axis];
                    // Negative when the listener is already beyond that wall; clampedInto then
                    // deals with the axis.
                    if (sAxis >= 0.0f)
                        s = std::min(s, sAxis);
                }
                const auto hit = clampedInto(plus(listener, scaled(d, s)), room);
                const float wall = length(minus(hit, listener));
                // Covers the share t of the way to the wall: e = 2, wall = 5 and t = 0.5 give 3.5.
                target = e + (wall - e) * t;
            }
            else if (t <= 0.5f)
            {
                // The first half of the inward travel takes each loudspeaker from its own distance
                // to rNear: e = 4, rNear = 2 and t = 0.25 give 4 - 2 * 2 * 0.25 = 3. One that is
                // already as near as rNear keeps its distance.
                target = e > rNear + 1.0e-5f ? e - (e - rNear) * 2.0f * t : e;
            }
            else
            {
                // In the second half the radius no longer depends on e and shrinks from rNear at t
                // = 0.5 to 1 m at t = 1: rNear = 2 and t = 0.75 give 2 - 1 * 0.5 = 1.5.
                target = rNear - (rNear - 1.0f) * (2.0f * t - 1.0f);
            }
            // This floor can reach past a wall that is closer than 1 m, so the positions are
            // clamped into the room again when they are stored.
            target = std::max(target, 1.0f);
            moved.push_back(plus(listener, scaled(d, target / e)));
        }

        auto& speakers = audioProcessor.speakerLayoutManager.layout.speakers;
        // Baseline and layout are separate lists; the smaller size keeps both indices valid.
        const size_t m = std::min(moved.size(), speakers.size());
        if (m > 0)
        {
            audioProcessor.speakerLayoutFollowsPreset = false;
            // Delays computed by alignSpeakerLevels belong to the old distances.
            for (auto& speaker : speakers)
                speaker.alignmentDelay = 0.0f;
            for (size_t i = 0; i < m; ++i)
            {
                auto& speaker = speakers[i];
                speaker.position = clampedInto(moved[i], room);
                // Has to follow the clamping, so that distance and angles describe the position
                // actually stored.
                aimFromListener(speaker, listener);
                const auto towardsListener = minus(listener, speaker.position);
                const float span = length(towardsListener);
                // A unit vector towards the listener. If the two coincide there is no direction to
                // normalise, and a default vector is stored.
                speaker.axis = span > 1.0e-8f ? scaled(towardsListener, 1.0f / span) : hlv::Vec3 {};
            }
            publishRoomModes();
            publishDistanceStage();
            audioProcessor.updateRoutingSpeakerDelays();
            audioProcessor.updatePendingHrtfLayout();
        }
    }
    roomModeResponseDirty = true;
}

void HalvoraAudioProcessorEditor::moveSpeaker(int index, hlv::Vec3 position)
{
    audioProcessor.setSpeakerPosition(index, position);
    roomModeResponseDirty = true;
    timerCallback();
}

//==============================================================================
// The room-size fields: empty (or no digit at all) keeps a size, anything
// else is clamped to 2..20 m; only sizes that changed reach the host.
void HalvoraAudioProcessorEditor::commitRoomDimensions()
{
    const auto room = audioProcessor.getRoomDescription();
    const float current[] = { room.maximum.x - room.minimum.x, room.maximum.y - room.minimum.y,
                              room.maximum.z - room.minimum.z };
    juce::TextEditor* const fields[] = { &roomWidthEditor, &roomLengthEditor, &roomHeightEditor };
    const char* const ids[] = { "roomWidthMetres", "roomLengthMetres", "roomHeightMetres" };

    // All three texts are read before the first parameter is written, so nothing that a write sets
    // off can alter the input still to be read.
    float values[3];
    for (int i = 0; i < 3; ++i)
    {
        const auto text = fields[i]->getText().trim();
        const bool holdsNumber = text.containsAnyOf("0123456789");
        const float value = holdsNumber ? (float) text.getDoubleValue() : current[i];
        // The limit applies to a kept size as well as to a typed one: 35 becomes 20 and 1.5
        // becomes 2.
        values[i] = juce::jlimit(2.0f, 20.0f, value);
    }

    for (int i = 0; i < 3; ++i)
    {
        auto* parameter = audioProcessor.parameterState.getParameter(ids[i]);
        if (parameter == nullptr)
            continue;
        // Compared as the parameter stores them, so a size it would snap to
        // its current value is no change.
        const float normalised = parameter->convertTo0to1(values[i]);
        if (parameter->convertFrom0to1(normalised) == parameter->convertFrom0to1(parameter->getValue()))
            continue;
        // The gesture calls bracket the write, so that the host can treat it as one complete user
        // edit.
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost(normalised);
        parameter->endChangeGesture();
    }

    audioProcessor.updateSceneForRoomDimensions();
    audioProcessor.appliedRoomSizeSignature.store(-1, std::memory_order_release);
    audioProcessor.requestRoomModelUpdate();

    // Shows the sizes as limited, with two decimals, so a typed 35 now reads 20.00. No
    // notification is sent, or the write could count as fresh typing.
    for (int i = 0; i < 3; ++i)
        fields[i]->setText(juce::String(values[i], 2), juce::dontSendNotification);
}

void HalvoraAudioProcessorEditor::toggleCustomMaterials()
{
    if (auto* parameter = audioProcessor.parameterState.getParameter("customRoomMaterialsEnabled"))
    {
        const float value = customMaterialsToggle.getToggleState() ? 1.0f : 0.0f;
        // Exact comparison works because 0 and 1 have exact float values. An unchanged toggle
        // sends no empty gesture to the host.
        if (parameter->getValue() != value)
        {
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost(value);
            parameter->endChangeGesture();
        }
    }
    audioProcessor.appliedMaterialSignature.store(-1, std::memory_order_release);
    roomModeResponseDirty = true;
}

//==============================================================================
// Routing.
juce::PopupMenu HalvoraAudioProcessorEditor::speakerInputMenu(int index)
{
    auto& matrix = audioProcessor.routingMatrix;
    const int inputs = matrix.inputCount.load(std::memory_order_acquire);
    const int speakerCount = matrix.speakerCount.load(std::memory_order_acquire);
    const auto& speakers = audioProcessor.speakerLayoutManager.layout.speakers;

    // The input it plays now: its lowest routed one, else its own channel.
    int current = -1;
    // The row is checked against the matrix's own count, and the loudspeaker list against its size
    // further down, as the two are stored separately.
    if (index >= 0 && index < speakerCount)
    {
        for (int i = 0; i < std::min(inputs, hlv::RoutingMatrix::maxChannels); ++i)
            if ((matrix.cells[(size_t) index][(size_t) i].flags.load(std::memory_order_acquire)
                 & hlv::RoutingCell::routedFlag) != 0)
            {
                current = i;
                break;
            }
        if (current < 0 && index < (int) speakers.size())
            current = speakers[(size_t) index].inputChannel;
    }

    juce::PopupMenu menu;
    menu.setLookAndFeel(&editorLookAndFeel);
    // Ids are the input index plus one, because a menu result of 0 means it was closed without a
    // choice. routeSpeakerToInput takes the one off again.
    for (int i = 0; i < inputs; ++i)
        menu.addItem(i + 1, "Input " + juce::String(i + 1), true, i == current);
    return menu;
}

void HalvoraAudioProcessorEditor::showSpeakerLabelMenu(int index)
{
    const auto mouse = juce::Desktop::getMousePosition();
    // The menu is asynchronous and can report after the editor has been deleted; the pointer is
    // then null and the choice is dropped.
    juce::Component::SafePointer<HalvoraAudioProcessorEditor> safe(this);
    speakerInputMenu(index).showMenuAsync(
        juce::PopupMenu::Options().withTargetComponent(&roomTopView).withTargetScreenArea({ mouse.x, mouse.y, 0, 0 }),
        [safe, index](int result) {
            if (result >= 1 && safe != nullptr)
                safe->routeSpeakerToInput(index, result);
        });
}

void HalvoraAudioProcessorEditor::routeSpeakerToInput(int index, int menuResult)
{
    {
        const juce::ScopedLock preparation(audioProcessor.preparationLock);
        auto& matrix = audioProcessor.routingMatrix;
        auto& speakers = audioProcessor.speakerLayoutManager.layout.speakers;
        const int inputs = matrix.inputCount.load(std::memory_order_acquire);
        if (index >= 0 && index < (int) speakers.size() && inputs >= 1)
        {
            // Clearing the row first makes the choice replace the loudspeaker's earlier inputs
            // instead of adding to them.
            for (auto& cell : matrix.cells[(size_t) index])
                storeCell(cell, false);
            // The input count may have dropped while the menu was open; the last input is used
            // then. A result of 6 with 4 inputs gives min(5, 3) = 3.
            const int input = std::min(menuResult - 1, inputs - 1);
            storeCell(matrix.cells[(size_t) index][(size_t) input], true);
            // speakerInputMenu falls back on this channel when the row has no route, so it is kept
            // equal to the routed input.
            speakers[(size_t) index].inputChannel = input;
            audioProcessor.updateRoutingSpeakerDelays();
            audioProcessor.updatePendingHrtfLayout();
        }
    }
    routingGrid.repaint();
    timerCallback();
}

void HalvoraAudioProcessorEditor::autoMapRouting()
{
    const juce::ScopedLock preparation(audioProcessor.preparationLock);
    auto& matrix = audioProcessor.routingMatrix;
    // The counts are stored first because the diagonal below is worked out from them.
    matrix.inputCount.store(juce::jlimit(0, 64, audioProcessor.getTotalNumInputChannels()), std::memory_order_release);
    matrix.speakerCount.store(juce::jlimit(0, 64, (int) audioProcessor.speakerLayoutManager.layout.speakers.size()),
                              std::memory_order_release);
    clearAllCells(matrix);
    // Only as many routes as both sides allow: 8 inputs and 12 loudspeakers give 8, and the last
    // four loudspeakers stay without an input.
    const int diagonal = std::min(matrix.speakerCount.load(std::memory_order_acquire),
                                  matrix.inputCount.load(std::memory_order_acquire));
    for (int i = 0; i < diagonal; ++i)
        storeCell(matrix.cells[(size_t) i][(size_t) i], true);
    routingGrid.repaint();
}

void HalvoraAudioProcessorEditor::clearRouting()
{
    const juce::ScopedLock preparation(audioProcessor.preparationLock);
    // Removes the routes together with their gains and delays; the input and loudspeaker counts
    // stay as they are.
    clearAllCells(audioProcessor.routingMatrix);
    routingGrid.repaint();
}

void HalvoraAudioProcessorEditor::resetRouting()
{
    const juce::ScopedLock preparation(audioProcessor.preparationLock);
    audioProcessor.routingMatrix.resetToDiagonal(audioProcessor.getTotalNumInputChannels(),
                                                 (int) audioProcessor.speakerLayoutManager.layout.speakers.size(), true);
    routingGrid.repaint();
}

//==============================================================================
// Head tracking.
void HalvoraAudioProcessorEditor::recenter()
{
    audioProcessor.cameraBridgeClient.requestRecenter();
}

int HalvoraAudioProcessorEditor::chosenCameraIndex() const
{
    // A position in the box is not a device number, so it is looked up in cameraDevices. With
    // nothing selected the position is -1, and camera 0 is used, as it is when the position lies
    // past the device list.
    const int item = cameraBox.getSelectedItemIndex();
    return item >= 0 && item < (int) cameraDevices.size() ? cameraDevices[(size_t) item].index : 0;
}

void HalvoraAudioProcessorEditor::switchTracking(bool on)
{
    audioProcessor.setTrackingEnabled(on, chosenCameraIndex());
}

void HalvoraAudioProcessorEditor::changeCamera()
{
    // While tracking is off there is nothing to restart; switchTracking reads the box when it is
    // next turned on.
    if (! trackingPageToggle.getToggleState())
        return;
    // Off and then on again, so that tracking is started anew with the chosen camera's index.
    audioProcessor.setTrackingEnabled(false, 0);
    audioProcessor.setTrackingEnabled(true, chosenCameraIndex());
}
