// The "speakerLayout" parameter set by the host (automation, its generic
// editor): the audio thread notices a value that differs from the layout in
// force, the room-model thread passes the request on to the message thread
// (posting a message may allocate, so the audio thread never does it), and
// the message thread applies it as the editor's layout choice does.
#include "plugin/PluginProcessor.h"

namespace
{
int requestedLayout(const hlv::parameters::CachedValues& parameters) noexcept
{
    return juce::jlimit(0, 5, parameters.getIndex(hlv::parameters::Cached::speakerLayout));
}
} // namespace

void HalvoraAudioProcessor::noticeHostSpeakerLayout() noexcept
{
    const int requested = requestedLayout(cachedParameters);
    if (requested == speakerLayoutInForce.load(std::memory_order_acquire))
    {
        lastAskedSpeakerLayout = -1;
        return;
    }
    // Once per value, not every block until the message thread has acted.
    if (requested == lastAskedSpeakerLayout)
        return;
    lastAskedSpeakerLayout = requested;
    hostSpeakerLayoutPending.store(true, std::memory_order_release);
    roomModelWakeEvent.signal();
}

void HalvoraAudioProcessor::forwardHostSpeakerLayoutRequest()
{
    if (hostSpeakerLayoutPending.exchange(false, std::memory_order_acq_rel))
        triggerAsyncUpdate();
}

void HalvoraAudioProcessor::followHostSpeakerLayout()
{
    // A restore or the editor may have applied the value meanwhile; a layout
    // moved by hand keeps its preset index and stays as it is.
    const juce::ScopedLock preparation(preparationLock);
    const int requested = requestedLayout(cachedParameters);
    if (requested == speakerLayoutManager.presetIndex)
    {
        speakerLayoutInForce.store(requested, std::memory_order_release);
        return;
    }
    selectSpeakerLayout(requested);
}

int HalvoraAudioProcessor::unfollowedHostSpeakerLayout(const juce::ValueTree& savedParameters) const
{
    using hlv::parameters::Cached;
    const auto saved = savedParameters.getChildWithProperty("id", hlv::parameters::cachedIds[Cached::speakerLayout]);
    const float value = hlv::parameters::usableValue(Cached::speakerLayout, (float) saved.getProperty("value", NAN));
    const int requested = juce::jlimit(0, 5, (int) std::lround(value));
    return requested == speakerLayoutInForce.load(std::memory_order_acquire) ? -1 : requested;
}
