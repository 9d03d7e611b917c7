// The processor's room side: the room parameters pushed into the engines
// (room size, materials, the whole scene) and the scene fitted to the room.
#include "plugin/PluginProcessor.h"

#include "plugin/LateReverbStage.h"
#include "plugin/RoomSignatures.h"
#include "plugin/SpeakerLayoutFitting.h"

using hlv::parameters::Cached;

int64_t HalvoraAudioProcessor::currentRoomSizeSignature() const noexcept
{
    return roomSizeSignatureOf(cachedParameters.readBlock());
}

// Goes through materialSignatureOf with a fresh parameter block, so the result can be compared
// with the one stored in appliedMaterialSignature.
int64_t HalvoraAudioProcessor::currentMaterialSignature() const noexcept
{
    return materialSignatureOf(cachedParameters.readBlock());
}

int64_t HalvoraAudioProcessor::roomSizeSignatureOf(const hlv::parameters::BlockValues& parameters) noexcept
{
    return hlv::host::roomSizeSignature(getRoomDescription(parameters));
}

// Gathers the surface choices into an array and combines them with the custom materials switch, so
// that both feed one signature.
int64_t HalvoraAudioProcessor::materialSignatureOf(const hlv::parameters::BlockValues& parameters) noexcept
{
    std::array<float, hlv::roomSurfaceCount> choices {};
    // The Cached ids from leftWallMaterial onwards must stay contiguous, one per surface: k = 2
    // reads the id two places after leftWallMaterial. An id inserted among them would shift the
    // later surfaces.
    for (size_t k = 0; k < choices.size(); ++k)
        choices[k] = parameters.getRaw((Cached) (Cached::leftWallMaterial + (int) k));
    return hlv::host::materialSignature(parameters.getRaw(Cached::customRoomMaterialsEnabled), choices);
}

// Signals without moving the generation on, for callers that have raised another request such as
// calibrationRequested.
void HalvoraAudioProcessor::wakeRoomModelThread() noexcept
{
    roomModelWakeEvent.signal();
}

void HalvoraAudioProcessor::requestRoomModelUpdate() noexcept
{
    // The generation goes up before the signal, so a thread woken by it can already see the new
    // number.
    roomModelGeneration.fetch_add(1, std::memory_order_release);
    wakeRoomModelThread();
}

void HalvoraAudioProcessor::synchroniseRoomGeometryState(bool notify) noexcept
{
    synchroniseRoomGeometryState(cachedParameters.readBlock(), notify);
}

void HalvoraAudioProcessor::synchroniseRoomMaterialState(bool notify) noexcept
{
    synchroniseRoomMaterialState(cachedParameters.readBlock(), notify);
}

// A value that moves after `parameters` were read gives another signature,
// and the next block synchronises again.
void HalvoraAudioProcessor::synchroniseRoomGeometryState(const hlv::parameters::BlockValues& parameters,
                                                         bool notify) noexcept
{
    const auto room = getRoomDescription(parameters);

    // The material step called further down takes its room from here and from
    // lateReverbRenderer.room, not from the parameters. Both must be stored before that call, or
    // damping and the custom network would be computed for the old room.
    unifiedRoomController.roomDescription = room;
    // The renderer takes extents rather than corners: a room from x = -2 to x = 3 is passed as 5
    // wide.
    earlyReflectionRenderer.setRoomSize(room.maximum.x - room.minimum.x, room.maximum.y - room.minimum.y,
                                        room.maximum.z - room.minimum.z);
    lateReverbRenderer.room = room;
    // The four preset networks always hold the built-in presets in this room.
    for (size_t i = 0; i < hlv::presets.size(); ++i)
        lateReverbRenderer.networks[i].configure(hlv::ReverbEstimator::estimate(room, hlv::presets[i]));

    // Modal damping and the custom network depend on the room as well as the materials, so a size
    // change has to redo them. Passing false leaves the head pose update to the end of this
    // method, so it runs once at most.
    synchroniseRoomMaterialState(parameters, false);

    // Computed from the block that was applied, not from a new read, and stored only after the
    // engines have the new room. It replaces the -1 that synchroniseSpatialStateFromParameters may
    // have left.
    appliedRoomSizeSignature.store(roomSizeSignatureOf(parameters), std::memory_order_release);
    requestRoomModelUpdate();
    if (notify && getPreparedSampleRate() > 0.0)
        forceHeadPoseUpdate();
}

void HalvoraAudioProcessor::synchroniseRoomMaterialState(const hlv::parameters::BlockValues& parameters,
                                                         bool notify) noexcept
{
    // The room is the last one applied by the geometry step, so a change of material alone keeps
    // working in that room.
    const auto& room = unifiedRoomController.roomDescription;

    // Written as a negated comparison so that a NaN switch value falls to the preset branch.
    if (! (parameters.getRaw(Cached::customRoomMaterialsEnabled) >= 0.5f))
    {
        // The index is clamped before it is used on the preset array: 7 selects preset 3 and -1
        // selects preset 0.
        const int preset = juce::jlimit(0, 3, parameters.getIndex(Cached::roomPreset));
        unifiedRoomController.modalDampingExponent.store(hlv::modalDampingExponentFor(room, hlv::presets[(size_t) preset]),
                                                         std::memory_order_release);
        earlyReflectionRenderer.selectPresetMaterials(preset);
        // Only a switch is needed here, because the geometry step has already configured the
        // preset networks for this room.
        lateReverbRenderer.requestedNetwork.store(preset, std::memory_order_release);
    }
    else
    {
        const auto custom = getEffectiveRoomPreset(parameters);
        unifiedRoomController.modalDampingExponent.store(hlv::modalDampingExponentFor(room, custom),
                                                         std::memory_order_release);
        earlyReflectionRenderer.selectCustomMaterials(custom.surfaceMaterials);
        auto& network = lateReverbRenderer.networks[(size_t) hlv::LateReverbRenderer::customNetwork];
        // Configured before it is requested below, so a switch to this network finds the new
        // estimate.
        network.configure(hlv::ReverbEstimator::estimate(lateReverbRenderer.room, custom));
        lateReverbRenderer.requestedNetwork.store(hlv::LateReverbRenderer::customNetwork, std::memory_order_release);
    }

    appliedMaterialSignature.store(materialSignatureOf(parameters), std::memory_order_release);
    if (notify && getPreparedSampleRate() > 0.0)
        forceHeadPoseUpdate();
}

// The lock is taken again when synchroniseSpatialStateFromParameters calls in while holding it,
// which works because a JUCE critical section is re-entrant. The layout is only stored; the caller
// has to publish it to the engines.
void HalvoraAudioProcessor::resetLayoutToPreset(int preset)
{
    const juce::ScopedLock preparation(preparationLock);
    // From here on a room resize rebuilds the layout from the preset instead of moving the
    // existing loudspeakers.
    speakerLayoutFollowsPreset = true;
    speakerLayoutManager.presetIndex = juce::jlimit(0, 5, preset);
    speakerLayoutManager.layout =
        hlv::host::presetLayoutInRoom(speakerLayoutManager.presetIndex, getRoomDescription(), currentListenerPose());
}

void HalvoraAudioProcessor::publishLayoutToRoomEngines(const hlv::Vec3& listener)
{
    {
        // Held for the modal bank only and released before the other engines are updated.
        const juce::ScopedLock modal(modalLock);
        modalResonatorBank.setSpeakerLayout(speakerLayoutManager.layout);
    }
    distanceDrrProcessor.setScene(speakerLayoutManager.layout, listener);
    updateRoutingSpeakerDelays();
}

void HalvoraAudioProcessor::synchroniseSpatialStateFromParameters()
{
    const juce::ScopedLock preparation(preparationLock);
    resetLayoutToPreset(cachedParameters.getIndex(Cached::speakerLayout));
    // Must follow the layout reset, since the diagonal is sized by the loudspeaker count of the
    // new layout.
    routingMatrix.resetToDiagonal(getTotalNumInputChannels(), (int) speakerLayoutManager.layout.speakers.size(), true);
    publishLayoutToRoomEngines(currentListenerPose().position);

    const int preset = juce::jlimit(0, 3, cachedParameters.getIndex(Cached::roomPreset));
    // With a prepared sample rate nothing is applied here; the stored marks are invalidated
    // instead. The preset mark of -1 lies outside the 0 to 3 range used for real presets, so it
    // cannot match one.
    if (getPreparedSampleRate() > 0.0)
    {
        // The audio thread runs all three synchronisations on its next block.
        appliedRoomPresetIndex.store(-1, std::memory_order_release);
        appliedMaterialSignature.store(-1, std::memory_order_release);
        appliedRoomSizeSignature.store(-1, std::memory_order_release);
        requestRoomModelUpdate();
    }
    else
    {
        // Without a prepared sample rate the state is applied directly on this thread. Geometry
        // comes first because the damping below reads roomDescription.
        synchroniseRoomGeometryState(false);
        appliedRoomPresetIndex.store(preset, std::memory_order_release);
        unifiedRoomController.modalDampingExponent.store(
            hlv::modalDampingExponentFor(unifiedRoomController.roomDescription, hlv::presets[(size_t) preset]),
            std::memory_order_release);
        earlyReflectionRenderer.selectPresetMaterials(preset);
        lateReverbRenderer.requestedNetwork.store(preset, std::memory_order_release);
        // Runs last so that custom materials, when switched on, replace the preset selection made
        // just above.
        synchroniseRoomMaterialState(false);
    }

    updatePendingHrtfLayout();
    speakerLayoutInForce.store(speakerLayoutManager.presetIndex, std::memory_order_release);
    // Raised before the wake, so the woken thread can find the request.
    calibrationRequested.store(true, std::memory_order_release);
    wakeRoomModelThread();
}

void HalvoraAudioProcessor::expandDefaultSpeakerLayoutToRoom()
{
    const juce::ScopedLock preparation(preparationLock);
    hlv::host::expandLayoutToRoom(speakerLayoutManager.layout, getRoomDescription(), currentListenerPose().position);
}

// Besides moving loudspeakers, this refreshes their distances and angles, which the expansion
// above leaves alone.
void HalvoraAudioProcessor::constrainCurrentSpeakerLayoutToRoom(bool)
{
    const juce::ScopedLock preparation(preparationLock);
    hlv::host::constrainLayoutToRoom(speakerLayoutManager.layout, getRoomDescription(), currentListenerPose().position);
}

void HalvoraAudioProcessor::updateSceneForRoomDimensions()
{
    const juce::ScopedLock preparation(preparationLock);
    const int64_t signature = currentRoomSizeSignature();
    // The exchange records the new size and returns the old one in a single step. Without the
    // early return, each call would put the listener back at the room's default position even when
    // the size had not changed.
    if (sceneRoomSizeSignature.exchange(signature) == signature)
        return;

    const auto room = getRoomDescription();
    const auto listener = hlv::host::listenerPositionForRoom(room);
    hlv::ListenerPose pose;
    hlv::Vec3 previous;
    {
        // Only the position is replaced; the rest of the pose is kept. The old position is saved
        // because a layout moved by hand is shifted relative to it, and the copy in pose lets the
        // fitting run without this lock.
        const juce::ScopedLock poseLock(listenerPoseLock);
        previous = listenerPose.position;
        listenerPose.position = listener;
        pose = listenerPose;
    }

    hlv::host::fitLayoutToResizedRoom(speakerLayoutManager.layout, speakerLayoutManager.presetIndex,
                                      speakerLayoutFollowsPreset, room, previous, pose);

    {
        const juce::ScopedLock modal(modalLock);
        // The new position is set before the couplings are updated, both under one hold of the
        // lock, so no other holder sees one without the other.
        modalResonatorBank.setListenerPosition(listener);
        modalResonatorBank.updateListenerCouplings();
    }
    publishLayoutToRoomEngines(listener);
    updatePendingHrtfLayout();

    calibrationRequested.store(true, std::memory_order_release);
    wakeRoomModelThread();
    // Unlike the plain wake above, this also moves the room model generation on.
    requestRoomModelUpdate();
}
