// The processor's head-tracking side: the tracking switch, the editor's
// snapshot and the pose callback of the head-pose thread.
#include "plugin/PluginProcessor.h"

#include "engine/tracking/HeadRelativeLayout.h"
#include "plugin/SpeakerPositionsState.h"

void HalvoraAudioProcessor::setTrackingEnabled(bool enabled, int cameraIndex)
{
    if (enabled)
        cameraBridgeClient.start(cameraIndex);
    else
    {
        cameraBridgeClient.stop();
        moveModalListener(currentListenerPose().position);
    }
    forceHeadPoseUpdate();
}

hlv::TrackingSnapshot HalvoraAudioProcessor::getTrackingSnapshot() const
{
    return cameraBridgeClient.snapshot();
}

void HalvoraAudioProcessor::forceHeadPoseUpdate() noexcept
{
    hrtfPoseUpdateController.forceUpdate();
}

hlv::ListenerPose HalvoraAudioProcessor::currentListenerPose() const
{
    const juce::ScopedLock lock(listenerPoseLock);
    return listenerPose;
}

bool HalvoraAudioProcessor::applyHeadPose(const hlv::HeadPoseAngles& angles)
{
    const double sampleRate = preparedSampleRate.load(std::memory_order_acquire);
    if (! (sampleRate > 0.0) || configuringRenderers.load(std::memory_order_acquire))
        return false;
    if (! hlv::tracking::isFinitePose(angles))
        return false;

    using P = hlv::parameters::Cached;
    const auto room = hlv::state::makeRoomExtent(cachedParameters.get(P::roomWidthMetres),
                                                 cachedParameters.get(P::roomLengthMetres),
                                                 cachedParameters.get(P::roomHeightMetres));
    const auto pose = hlv::tracking::listenerPoseForHead(angles, currentListenerPose().position, room.width,
                                                         room.length, room.height);

    if (renderersBusy())
        return false;

    std::shared_ptr<const hlv::HrtfDataset> dataset;
    hlv::SpeakerLayout layout;
    {
        const juce::ScopedLock lock(hrtfLock);
        dataset = currentHrtfDataset;
        layout = hrtfLayout;
    }
    // After a change of rate the set in hand is the old rate's until its
    // reload arrives; built into a bank it would play at the wrong speed.
    if (dataset == nullptr || layout.speakers.empty() || ! (std::abs(dataset->sampleRate - sampleRate) < 1.0))
        return false;

    // The loudspeakers stay where they are in the room; only the head moves.
    const auto headRelative = hlv::tracking::makeHeadRelativeLayout(layout, pose);

    bool allAccepted = false;
    {
        const juce::ScopedLock lock(rendererLock);
        if (renderersBusy())
            return false;
        const bool direct = directRenderer.configure(*dataset, headRelative,
                                                     hlv::HrtfInterpolationMode::weightedNeighbours, true, 2);
        const bool roomRenderers = configureRoomRenderersForPose(*dataset, layout, pose);
        allAccepted = direct && roomRenderers;
    }
    if (! allAccepted)
        return false;

    moveRoomListener(layout, pose.position);
    return true;
}

bool HalvoraAudioProcessor::renderersBusy() const noexcept
{
    const juce::ScopedLock lock(rendererLock);
    return directRenderer.pendingBank.load(std::memory_order_acquire) >= 0 || roomRenderersBusy();
}

// The room engine's side of a head pose. The early-reflection and late-reverb
// renderers and the modal bank and reverb excitation join here.

bool HalvoraAudioProcessor::roomRenderersBusy() const noexcept
{
    return earlyReflectionRenderer.renderer.pendingBank.load(std::memory_order_acquire) >= 0
           || (lateReverbRenderer.directionalAmount.load(std::memory_order_relaxed) > 0.0f
               && lateReverbRenderer.renderer.pendingBank.load(std::memory_order_acquire) >= 0);
}

bool HalvoraAudioProcessor::configureRoomRenderersForPose(const hlv::HrtfDataset& dataset,
                                                          const hlv::SpeakerLayout& roomLayout,
                                                          const hlv::ListenerPose& pose)
{
    // Within 50 ms of its last configuration the early reflections refuse,
    // so the controller retries and the last pose of a movement arrives.
    const bool early = earlyReflectionRenderer.configure(dataset, roomLayout, pose, false, false);
    const bool late = lateReverbRenderer.configureDirectionalHrtf(dataset, pose);
    return early && late;
}

void HalvoraAudioProcessor::moveRoomListener(const hlv::SpeakerLayout& layout, const hlv::Vec3& position)
{
    moveModalListener(position);
    distanceDrrProcessor.setScene(layout, position);
    geometricReverbExcitation.setScene(getRoomDescription(), layout, position);
}

void HalvoraAudioProcessor::moveModalListener(const hlv::Vec3& position)
{
    // Under modalLock: the room-model thread rebuilds the bank (its rate and
    // loudspeakers, which the delays are made from) under the same lock.
    const juce::ScopedLock modal(modalLock);
    modalResonatorBank.setListenerPosition(position);
    // The listener's couplings follow where the listener is now.
    modalResonatorBank.updateListenerCouplings();
}
