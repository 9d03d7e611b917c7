// The processor's state blob: host chunk and ".hlvpreset" file alike.
#include "plugin/PluginProcessor.h"

#include "plugin/HeadphoneEqState.h"
#include "plugin/PresetName.h"
#include "plugin/RoutingState.h"
#include "plugin/SpeakerLayoutFitting.h"
#include "plugin/SpeakerPositionsState.h"
#include "plugin/StateBlob.h"
#include "plugin/StateMigrations.h"

namespace
{
void replaceFirstChild(juce::ValueTree& state, juce::ValueTree child)
{
    const auto existing = state.getChildWithName(child.getType());
    if (existing.isValid())
        state.removeChild(existing, nullptr);
    state.appendChild(child, nullptr);
}
} // namespace

void HalvoraAudioProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    // The VST3 wrapper catches nothing; a save that cannot be built (out of
    // memory) leaves an empty block, which a restore ignores.
    try
    {
        auto state = parameterState.copyState();
        // The scene saved goes with the value saved, whenever the host moves it.
        const int unfollowedLayout = unfollowedHostSpeakerLayout(state);

        replaceFirstChild(state, hlv::state::headphoneEqToTree(headphoneEq));

        state.setProperty("earlyReflectionRangeVersion", hlv::state::currentEarlyReflectionRangeVersion, nullptr);
        state.setProperty("roomPresetOrderVersion", hlv::state::currentRoomPresetOrderVersion, nullptr);
        state.setProperty("presetName", getCurrentPresetName(), nullptr);

        {
            const juce::ScopedLock lock(hrtfLock);
            state.setProperty("hrtfFilePath", hrtfFile.getFullPathName(), nullptr);
            state.setProperty("hrtfDiffuseFieldEqualization", hrtfDiffuseFieldEqualization, nullptr);
            state.setProperty("hrtfBuiltinId", hrtfBuiltinId, nullptr);
            for (size_t k = 0; k < builtinDiffuseFieldEqualization.size(); ++k)
                state.setProperty("hrtfBuiltinDf" + juce::String((int) k + 1), builtinDiffuseFieldEqualization[k], nullptr);
        }

        // A host may save right after setting "speakerLayout", before the
        // message thread has followed it. The save then holds the scene that
        // value will give, built on its own copies (a save may run on any
        // thread and leaves the live scene alone), so that a restore agrees
        // with the saved value.
        hlv::SpeakerLayout layout;
        juce::ValueTree routing;
        if (unfollowedLayout >= 0)
        {
            layout = hlv::host::presetLayoutInRoom(unfollowedLayout, getRoomDescription(), currentListenerPose());
            auto oneToOne = std::make_unique<hlv::RoutingMatrix>();
            oneToOne->resetToDiagonal(getTotalNumInputChannels(), (int) layout.speakers.size(), true);
            routing = hlv::state::routingMatrixToTree(*oneToOne);
        }
        else
        {
            routing = hlv::state::routingMatrixToTree(routingMatrix);
            const juce::ScopedLock preparation(preparationLock);
            const int64_t fitted = sceneRoomSizeSignature.load();
            if (fitted != -1 && fitted != currentRoomSizeSignature())
            {
                // Likewise a room size the message thread has not fitted the
                // scene to yet: the save holds the layout that fitting gives.
                // A scene never fitted is saved as it stands.
                const auto room = getRoomDescription();
                auto pose = currentListenerPose();
                const auto previous = pose.position;
                pose.position = hlv::host::listenerPositionForRoom(room);
                layout = speakerLayoutManager.layout;
                hlv::host::fitLayoutToResizedRoom(layout, speakerLayoutManager.presetIndex, speakerLayoutFollowsPreset,
                                                  room, previous, pose);
            }
            else
            {
                const juce::ScopedLock lock(hrtfLock);
                layout = hrtfLayout;
            }
        }
        replaceFirstChild(state, routing);

        // A run asked for, under way, cancelled by a release, or still to be
        // asked for by a layout or room fitting replaces the correction in
        // force; a restore of a stored correction asks for no run, so such a
        // save says it wants one. Read before the correction: a run that ends
        // in between only costs one more.
        bool calibrationFollows = unfollowedLayout >= 0;
        {
            const juce::ScopedLock preparation(preparationLock);
            const auto status = roomCalibration.getStatus();
            calibrationFollows = calibrationFollows || calibrationRequested.load(std::memory_order_acquire)
                                 || status.startsWith("Calibrating") || status.startsWith("Calibration cancelled")
                                 || sceneRoomSizeSignature.load() != currentRoomSizeSignature();
        }
        auto calibration = roomCalibration.createState();
        if (calibrationFollows && calibration.getNumChildren() >= 2)
            calibration.setProperty("rerun", true, nullptr);
        replaceFirstChild(state, calibration);
        replaceFirstChild(state, hlv::state::speakerPositionsToTree(layout));

        hlv::state::writeStateBlob(state, destination);
    }
    catch (...)
    {
        destination.reset();
    }
}

void HalvoraAudioProcessor::setCurrentPresetName(juce::String name)
{
    const auto cleaned = hlv::state::sanitisePresetName(name);
    const juce::ScopedLock lock(presetNameLock);
    currentPresetName = cleaned;
}
