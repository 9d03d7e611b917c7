// The room-model thread ("HLV room-model updates"): schedules the room
// calibrations that were asked for and, after every room-model change,
// recomputes the late-reverb excitation, the modal bank and the modal
// coupling off the audio and message threads; the message thread then fits
// the scene to the room. It also passes the host's layout changes on.
#include "plugin/PluginProcessor.h"

using hlv::parameters::Cached;

void HalvoraAudioProcessor::run()
{
    uint64_t lastGeneration = 0;
    while (! threadShouldExit())
    {
        forwardHostSpeakerLayoutRequest();

        const uint64_t generation = roomModelGeneration.load(std::memory_order_acquire);
        const double sampleRate = getPreparedSampleRate();
        const int blockSize = getPreparedBlockSize();
        const bool prepared = sampleRate > 0.0 && blockSize >= 1;

        if (prepared && calibrationRequested.load(std::memory_order_acquire))
            scheduleRequestedCalibration();

        if (generation == lastGeneration || ! prepared)
        {
            roomModelWaitCount.fetch_add(1, std::memory_order_release);
            roomModelWakeEvent.wait(1000);
            continue;
        }

        recomputeRoomModel(sampleRate, blockSize);
        triggerAsyncUpdate();
        roomModelPassCount.fetch_add(1, std::memory_order_release);

        // A change that arrived during the pass gets its own pass at once.
        lastGeneration = generation;
        if (roomModelGeneration.load(std::memory_order_acquire) != generation)
            continue;
        roomModelWaitCount.fetch_add(1, std::memory_order_release);
        roomModelWakeEvent.wait(1000);
    }
}

void HalvoraAudioProcessor::handleAsyncUpdate()
{
    updateSceneForRoomDimensions();
    followHostSpeakerLayout();
}

void HalvoraAudioProcessor::scheduleRequestedCalibration()
{
    // Under preparationLock no preparation or release is half done; the
    // request is taken only once the rate is known, so one made while
    // unprepared waits for a prepared pass.
    const juce::ScopedLock preparation(preparationLock);
    const double sampleRate = getPreparedSampleRate();
    if (! (sampleRate > 0.0) || getPreparedBlockSize() < 1)
        return;
    if (! calibrationRequested.exchange(false, std::memory_order_acq_rel))
        return;

    hlv::RoomCalibrationScene scene;
    {
        const juce::ScopedLock lock(hrtfLock);
        scene.layout = hrtfLayout;
    }
    scene.listener = currentListenerPose().position;
    scene.room = getRoomDescription();
    scene.preset = getEffectiveRoomPreset();
    scene.sampleRate = sampleRate;

    const auto raw = [this](Cached which) { return cachedParameters.getRaw(which); };
    const float ambient = raw(Cached::ambientAmount) * 0.01f;
    scene.distance = raw(Cached::distanceDrrAmount) * 0.01f;
    scene.early = ambient * ((raw(Cached::earlyReflectionsAmount) * 0.03f) * 0.15f);
    scene.late = ambient * (raw(Cached::virtualReverbAmount) * 0.01f);
    scene.mix = raw(Cached::reflectionMixAmount) * 0.01f;
    scene.directional = raw(Cached::directionalReverbAmount) * 0.01f;
    scene.lowCut = raw(Cached::reverbLowCutHz);
    scene.highCut = raw(Cached::reverbHighCutHz);
    scene.influence = raw(Cached::roomInfluenceFrequencyHz);

    roomCalibration.schedule(scene);
    calibrationSchedulingCount.fetch_add(1, std::memory_order_release);
}

void HalvoraAudioProcessor::recomputeRoomModel(double sampleRate, int blockSize)
{
    if (duringRoomModelPass)
        duringRoomModelPass();

    hlv::SpeakerLayout layout;
    {
        const juce::ScopedLock lock(hrtfLock);
        layout = hrtfLayout;
    }

    if (! layout.speakers.empty())
    {
        const auto listener = currentListenerPose().position;
        geometricReverbExcitation.setScene(getRoomDescription(), layout, listener);
        // Destruction waits for this pass without a time-out: end it between
        // its long steps once asked to.
        if (threadShouldExit())
            return;

        const juce::ScopedLock roomModel(roomModelLock);
        const juce::ScopedLock modal(modalLock);
        modalResonatorBank.prepare(sampleRate, blockSize, getRoomDescription(), layout);
        modalResonatorBank.setListenerPosition(listener);
        modalResonatorBank.updateListenerCouplings();
    }

    if (threadShouldExit())
        return;
    updateLateReverbModalCoupling();
}
