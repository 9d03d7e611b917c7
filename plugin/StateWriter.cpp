// The processor's state blob: host chunk and ".hlvpreset" file alike.
#include "plugin/PluginProcessor.h"

#include "plugin/HeadphoneEqState.h"
#include "plugin/PresetName.h"
#include "plugin/RoutingState.h"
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
        followHostSpeakerLayoutBeforeSave();
        auto state = parameterState.copyState();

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

        replaceFirstChild(state, hlv::state::routingMatrixToTree(routingMatrix));
        replaceFirstChild(state, roomCalibration.createState());

        hlv::SpeakerLayout layout;
        {
            const juce::ScopedLock lock(hrtfLock);
            layout = hrtfLayout;
        }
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
