// Restoring the processor from a state blob. The blob comes from outside
// (host chunk or preset file): it is bounded and parsed before anything
// changes, and every number in it is read through one clamping reader.
#include "plugin/PluginProcessor.h"

#include "plugin/HeadphoneEqState.h"
#include "plugin/HrtfFileCheck.h"
#include "plugin/RoutingState.h"
#include "plugin/SpeakerPositionsState.h"
#include "plugin/StateBlob.h"
#include "plugin/StateMigrations.h"
#include "plugin/StateValues.h"

void HalvoraAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // The VST3 wrapper catches nothing: no exception may leave this function.
    try
    {
        // Held over the whole restore. JUCE's lock is re-entrant, so getStateInformation and
        // restoreRoomCalibrationFromState can take it again on this thread.
        const juce::ScopedLock preparation(preparationLock);
        auto state = hlv::state::readStateBlob(data, sizeInBytes);
        if (! state.isValid())
            return;
        hlv::state::migrateLegacyRootAttributes(state);
        hlv::state::sanitiseParameterValues(state, parameterState);

        juce::MemoryBlock previous;
        // Taken before the first change, as the way back. If this save fails it leaves an empty
        // block, which reads as an invalid tree, and the rollback below is skipped.
        getStateInformation(previous);
        try
        {
            applyRestoredState(state);
        }
        catch (...)
        {
            // Half a restore is worse than none: put back what was in force.
            auto before = hlv::state::readStateBlob(previous.getData(), (int) previous.getSize());
            if (before.isValid())
                applyRestoredState(before);
        }
    }
    catch (...)
    {
    }
}

void HalvoraAudioProcessor::applyRestoredState(juce::ValueTree state)
{
    // ValueTree handles share their data and replaceState makes this tree the live one, so routing
    // and positions are copied out first; later steps cannot alter the copies.
    const auto routing = state.getChildWithName("ROUTING_MATRIX").createCopy();
    const auto positions = state.getChildWithName("SPEAKER_POSITIONS").createCopy();
    const auto presetName = state.getProperty("presetName", "default").toString();

    parameterState.replaceState(state);

    hlv::state::restoreHeadphoneEq(headphoneEq, state.getChildWithName("HPEQ"));

    // Comes after replaceState, so it overrides whatever value the state holds.
    if (auto* output = parameterState.getParameter("hrtfOutputEnabled"))
        output->setValueNotifyingHost(1.0f);

    setCurrentPresetName(presetName);
    // The scene is rebuilt from the restored parameters first; saved positions and routing, where
    // present, are then laid over it.
    rebuildSceneAfterRestore();

    if (positions.isValid())
        restoreSpeakerPositionsFromState(positions);
    if (routing.isValid())
        hlv::state::restoreRoutingFromTree(routingMatrix, routing);

    // The audio thread re-synchronises the room geometry; the room-model
    // thread recomputes the room.
    appliedRoomSizeSignature.store(-1, std::memory_order_release);
    // Counted up before the signal, so that a thread woken by it finds the new number.
    roomModelGeneration.fetch_add(1);
    roomModelWakeEvent.signal();

    restoreRoomCalibrationFromState(state);
    restoreHrtfChoiceFromState(state);
}

void HalvoraAudioProcessor::rebuildSceneAfterRestore()
{
    synchroniseSpatialStateFromParameters();
    updateSceneForRoomDimensions();
}

void HalvoraAudioProcessor::restoreSpeakerPositionsFromState(const juce::ValueTree& positions)
{
    speakerLayoutFollowsPreset = false;

    hlv::Vec3 listener;
    {
        const juce::ScopedLock poseLock(listenerPoseLock);
        listener = listenerPose.position;
    }
    // A missing parameter gives NaN, which makeRoomExtent replaces with the default for that side,
    // such as 5.3 m for the width.
    auto raw = [this](const char* id) {
        const auto* value = parameterState.getRawParameterValue(id);
        return value != nullptr ? value->load() : std::numeric_limits<float>::quiet_NaN();
    };
    const auto room = hlv::state::makeRoomExtent(raw("roomWidthMetres"), raw("roomLengthMetres"), raw("roomHeightMetres"));
    hlv::state::restoreSpeakerPositions(speakerLayoutManager.layout, positions, listener, room);

    publishLayoutToRoomEngines(listener);
    updatePendingHrtfLayout();
}

void HalvoraAudioProcessor::restoreRoomCalibrationFromState(const juce::ValueTree& state)
{
    const juce::ScopedLock preparation(preparationLock);
    const auto saved = state.getChildWithName("ROOM_CALIBRATION");
    roomCalibration.restoreState(saved);
    // A run is asked for when fewer than two children are there after the restore, or when the
    // save set "rerun" because its correction was due to be replaced. Two children without "rerun"
    // ask for none.
    calibrationRequested.store(roomCalibration.createState().getNumChildren() < 2
                                   || hlv::state::readSwitch(saved, "rerun", false),
                               std::memory_order_release);
}

void HalvoraAudioProcessor::restoreHrtfChoiceFromState(const juce::ValueTree& state)
{
    using hlv::state::readSwitch;
    const auto path = state.getProperty("hrtfFilePath").toString();
    const bool usable = hlv::state::isUsableHrtfFile(path, hlv::SofaLoader::maximumFileSize);

    const juce::ScopedLock lock(hrtfLock);
    // The clamp matters because id - 1 serves as an index below: a stored 12 becomes 8 and selects
    // entry 7.
    const int id = hlv::state::readInteger(state, "hrtfBuiltinId", 1, 1, 8);
    for (size_t k = 0; k < builtinDiffuseFieldEqualization.size(); ++k)
        builtinDiffuseFieldEqualization[k] = readSwitch(state, "hrtfBuiltinDf" + juce::String((int) k + 1), true);

    // The saved "hrtfDiffuseFieldEqualization" belongs to the set in use at the save. It goes with
    // a usable file; if the file cannot be used, the built-in set that steps in takes its own
    // switch instead; with no path it applies to the built-in set and defaults to on.
    if (usable)
        queueHrtfLoad(juce::File(path), readSwitch(state, "hrtfDiffuseFieldEqualization", false), id);
    else if (path.isNotEmpty())
        queueHrtfLoad({}, builtinDiffuseFieldEqualization[(size_t) (id - 1)], id);
    else
        queueHrtfLoad({}, readSwitch(state, "hrtfDiffuseFieldEqualization", true), id);
}
