// The processor's early-reflection and room-mode side: preparation, the
// per-block settings, the sounding loudspeakers and the room-mode coupling of
// the peaking filters and the late reverb.
#include "plugin/EarlyReflectionsAndModes.h"

#include "plugin/PluginProcessor.h"

namespace hlv::host
{
// Turns percentages into linear gains, with the ambient amount scaling both the reflections and
// the modes. At 50 % reflections and 50 % ambient, earlyGain is 1.5 * 0.5 = 0.75 and the high band
// gets 0.75 * 0.15 = 0.1125.
EarlyAndModalBlockValues earlyAndModalBlockValues(const parameters::BlockValues& parameters,
                                                  float modalDampingExponent) noexcept
{
    using P = parameters::Cached;
    EarlyAndModalBlockValues values;
    values.ambient = juce::jlimit(0.0f, 1.0f, parameters.get(P::ambientAmount) * 0.01f);
    values.earlyGain = juce::jlimit(0.0f, 3.0f, parameters.get(P::earlyReflectionsAmount) * 0.03f) * values.ambient;
    values.modalAmount =
        juce::jlimit(0.0f, 3.0f, juce::jlimit(0.0f, 3.0f, parameters.get(P::roomModesAmount) * 0.03f) * values.ambient);
    values.modalMaximumFrequencyHz = juce::jlimit(20.0f, 500.0f, parameters.get(P::roomModesMaximumFrequency));
    const float damping = juce::jlimit(0.0f, 1.0f, parameters.get(P::modalDamping) * 0.01f);
    // The exponent bends the damping curve but keeps its ends for positive exponents: 50 % with
    // exponent 2 gives 0.25, while 0 and 100 % stay 0 and 1.
    values.modalDamping = juce::jlimit(0.0f, 1.0f, std::pow(damping, modalDampingExponent));
    values.earlyHighBandLevel = juce::jlimit(0.0f, 3.0f, values.earlyGain * 0.15f);
    return values;
}
} // namespace hlv::host

// Rebuilds the bank for a new rate or block size. Couplings come last because they depend on both
// the rebuilt modes and the listener position.
void HalvoraAudioProcessor::prepareModalBank(double sampleRate, int preparedBlock)
{
    // Read before the two locks below, so the listener-pose lock is never nested inside them here.
    const auto listener = currentListenerPose().position;
    const juce::ScopedLock roomModel(roomModelLock);
    const juce::ScopedLock modal(modalLock);
    modalResonatorBank.prepare(sampleRate, preparedBlock, getRoomDescription(), speakerLayoutManager.layout);
    modalResonatorBank.setListenerPosition(listener);
    modalResonatorBank.updateListenerCouplings();
}

void HalvoraAudioProcessor::prepareEarlyReflections(double sampleRate, int preparedBlock)
{
    modalResonatorBank.resetPeakingFilters(sampleRate);
    earlyReflectionRenderer.prepare(sampleRate, preparedBlock);
}

void HalvoraAudioProcessor::releaseEarlyReflections() noexcept
{
    earlyReflectionRenderer.reset();
}

// Hands one block's parameters to the modal bank and the early reflections. The bank's own amount,
// damping and frequency limit change only when modalLocked is true and otherwise keep their
// previous values; the peaking filters' targets are set either way.
void HalvoraAudioProcessor::applyEarlyAndModalBlockControl(const hlv::parameters::BlockValues& parameters,
                                                           bool modalLocked) noexcept
{
    using P = hlv::parameters::Cached;

    const auto values = hlv::host::earlyAndModalBlockValues(
        parameters, unifiedRoomController.modalDampingExponent.load(std::memory_order_acquire));
    if (modalLocked)
    {
        modalResonatorBank.maximumFrequencyHz = values.modalMaximumFrequencyHz;
        modalResonatorBank.damping = values.modalDamping;
        modalResonatorBank.amount = values.modalAmount;
    }

    // Reflections of loudspeakers moved away by the distance stage get louder.
    const float distance = parameters.get(P::distanceDrrAmount) * 0.01f;
    // Amounts up to 0.001 % count as off, so rounding residue does not keep the distance stage
    // active.
    if (distance > 1e-5f)
    {
        const float amount = juce::jlimit(0.0f, 1.0f, distance);
        std::array<float, hlv::EarlyReflectionRenderer::speakerSlots> gains {};
        // Unity plus a weighted boost: amount 0.5 and reverb weight 0.4 give a gain of 1.2.
        for (size_t i = 0; i < gains.size(); ++i)
            gains[i] = 1.0f + amount * distanceDrrProcessor.getReverbWeight((int) i);
        earlyReflectionRenderer.setSpeakerGainTargets(gains);
    }
    else if (distanceStageActive)
    {
        // Reached only in the first block after the distance stage goes off; later blocks skip it
        // because the flag below is already false.
        earlyReflectionRenderer.restoreUnitSpeakerGains();
    }
    distanceStageActive = distance > 1e-5f;

    earlyReflectionRenderer.highBandLevel = values.earlyHighBandLevel;
    earlyReflectionRenderer.lowBandLevel = 0.0f;
    modalResonatorBank.peakAmountTarget = values.modalAmount;
    modalResonatorBank.peakMaximumFrequencyTarget = values.modalMaximumFrequencyHz;
}

// When the renderer reports a change, a forced pose update leads the head-pose callback to
// configure the renderers again.
void HalvoraAudioProcessor::publishSoundingSpeakers(const juce::AudioBuffer<float>& feeds, int speakers,
                                                    int n) noexcept
{
    if (earlyReflectionRenderer.publishSoundingSpeakers(feeds, speakers, n))
        forceHeadPoseUpdate();
}

// One computed response feeds both the peaking filters' gains and the reverb networks' band
// levels, so the two describe the same room, layout and pose.
void HalvoraAudioProcessor::updateLateReverbModalCoupling()
{
    // The room-model thread and the message thread both get here; each
    // computation publishes as a whole.
    const juce::ScopedLock coupling(modalCouplingLock);
    hlv::SpeakerLayout layout;
    {
        // The layout is copied and this lock released before the renderer lock is taken, so the
        // two are not nested here.
        const juce::ScopedLock lock(hrtfLock);
        layout = hrtfLayout;
    }
    const auto pose = currentListenerPose();
    hlv::CoherentFrequencyResponse response;
    {
        // A preparation rewrites the renderer's rate under this lock.
        const juce::ScopedLock renderers(rendererLock);
        // Reflection level 3 and 500 Hz equal the upper limits to which the block values clamp the
        // modal amount and frequency.
        response = earlyReflectionRenderer.createCoherentFrequencyResponse(getRoomDescription(), getEffectiveRoomPreset(),
                                                                           layout, pose, 3.0f, 500.0f);
    }

    // The filters' fixed centres, not the audio side's copy, which a
    // preparation rewrites meanwhile.
    for (size_t k = 0; k < modalResonatorBank.peakGainDb.size(); ++k)
        modalResonatorBank.peakGainDb[k].store(
            hlv::roomModePeakGainDb(response, hlv::ModalResonatorBank::peakFrequencyFor((int) k)),
            std::memory_order_relaxed);

    // Negative band levels are raised to zero before publishing, so the coupling never hands a
    // network a negative level.
    auto levels = hlv::lateReverbModalBandLevels(response);
    for (auto& level : levels)
        level = std::max(level, 0.0f);
    for (auto& network : lateReverbRenderer.networks)
        network.publishModalBandLevels(levels);
}

// Computes a response for the given scene without touching the one in use. On false, response is
// left as the caller passed it, so the caller can keep showing its previous result.
bool HalvoraAudioProcessor::tryCreateRoomModeResponse(const hlv::RoomDescription& room,
                                                      const hlv::SpeakerLayout& layout,
                                                      const hlv::ListenerPose& listener, float reflectionLevel,
                                                      float maximumFrequencyHz,
                                                      hlv::CoherentFrequencyResponse& response) const
{
    const auto preset = getEffectiveRoomPreset();
    // A preparation can hold the lock for a long time; the window never waits.
    const juce::GenericScopedTryLock<juce::CriticalSection> renderers(rendererLock);
    if (! renderers.isLocked())
        return false;
    response = earlyReflectionRenderer.createCoherentFrequencyResponse(room, preset, layout, listener, reflectionLevel,
                                                                       maximumFrequencyHz);
    return true;
}
