// The editor's room and loudspeaker operations (message thread): they change
// host parameters or the layout and let the room synchronisation bring the
// engines up to date.
#include "plugin/PluginProcessor.h"

#include "plugin/SpeakerLayoutFitting.h"

namespace
{
// Sets a parameter through its normalised form and tells the host, inside a
// change gesture and only when the value changes (an unchanged write would
// still mark the host's project as edited); a parameter that is not there is
// skipped.
void setHostParameter(juce::AudioProcessorValueTreeState& state, const char* id, float value)
{
    auto* parameter = state.getParameter(id);
    if (parameter == nullptr)
        return;
    const float normalised = parameter->convertTo0to1(value);
    if (parameter->convertFrom0to1(normalised) == parameter->convertFrom0to1(parameter->getValue()))
        return;
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(normalised);
    parameter->endChangeGesture();
}
} // namespace

void HalvoraAudioProcessor::selectRoomPreset(int index)
{
    setHostParameter(parameterState, "roomPreset", (float) juce::jlimit(0, 3, index));
    setHostParameter(parameterState, "customRoomMaterialsEnabled", 0.0f);
    appliedRoomPresetIndex.store(-1, std::memory_order_release);
    appliedMaterialSignature.store(-1, std::memory_order_release);
}

void HalvoraAudioProcessor::setRoomSurfaceMaterial(int surface, int material)
{
    if (surface < 0 || surface >= (int) hlv::parameters::roomSurfaceMaterials.size())
        return;
    // Custom surfaces use timber panel, bare concrete or the treatment only.
    const int stored = (material == 2 || material == 3) ? material : 0;
    setHostParameter(parameterState, hlv::parameters::roomSurfaceMaterials[(size_t) surface], (float) stored);
    setHostParameter(parameterState, "customRoomMaterialsEnabled", 1.0f);
    appliedMaterialSignature.store(-1, std::memory_order_release);
}

void HalvoraAudioProcessor::selectSpeakerLayout(int preset)
{
    const juce::ScopedLock preparation(preparationLock);
    resetLayoutToPreset(preset);
    routingMatrix.resetToDiagonal(getTotalNumInputChannels(), (int) speakerLayoutManager.layout.speakers.size(), true);
    publishLayoutToRoomEngines(currentListenerPose().position);
    updatePendingHrtfLayout();
    // Last: a save that finds the host's value followed finds the whole scene
    // (routing and the positions it writes) already rebuilt.
    speakerLayoutInForce.store(speakerLayoutManager.presetIndex, std::memory_order_release);
    calibrationRequested.store(true, std::memory_order_release);
    wakeRoomModelThread();
}

void HalvoraAudioProcessor::setSpeakerPosition(int index, hlv::Vec3 position)
{
    const juce::ScopedLock preparation(preparationLock);
    auto& speakers = speakerLayoutManager.layout.speakers;
    if (index < 0 || index >= (int) speakers.size())
        return;
    if (! (std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z)))
        return;

    // From now on a room-size change moves this layout with the listener.
    speakerLayoutFollowsPreset = false;
    for (auto& speaker : speakers)
        speaker.alignmentDelay = 0.0f;

    const auto room = getRoomDescription();
    const auto listener = currentListenerPose().position;
    auto& speaker = speakers[(size_t) index];
    speaker.position = { juce::jlimit(room.minimum.x, room.maximum.x, position.x),
                         juce::jlimit(room.minimum.y, room.maximum.y, position.y),
                         juce::jlimit(0.0f, room.maximum.z, position.z) };
    // Level and calibration distance stay as the user left them.
    const float gain = speaker.gain, calibrationDistance = speaker.calibrationDistance;
    hlv::host::refreshSpeakerGeometry(speaker, listener);
    speaker.gain = gain;
    speaker.calibrationDistance = calibrationDistance;

    publishLayoutToRoomEngines(listener);
    updatePendingHrtfLayout();
    // The correction in force was fitted for the old position.
    calibrationRequested.store(true, std::memory_order_release);
    wakeRoomModelThread();
}
