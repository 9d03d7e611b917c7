// The processor's room side of the audio path: preparation and release of the
// late reverb, the wet bus and the room mix, their per-block control and the
// per-sub-block stages after the direct render and the room-mode peaks (early
// reflections, late reverb, high cut, mix).
#include "plugin/PluginProcessor.h"

#include "plugin/LateReverbStage.h"

using hlv::parameters::Cached;

// Puts the room side into a known starting state for this rate and block size. The mix gains are
// placed directly on the current parameter value, so playback does not open with a ramp, and the
// level matching restarts from unity.
void HalvoraAudioProcessor::prepareRoomStages(double sampleRate, int preparedBlock)
{
    lateReverbRenderer.prepare(sampleRate, preparedBlock);
    geometricReverbExcitation.prepare(sampleRate);
    unifiedRoomController.prepare(sampleRate, preparedBlock);

    excitationBuffer.setSize(1, preparedBlock, false, false, false);
    wetBus.setSize(2, preparedBlock, false, false, false);
    // JUCE's clear() does nothing on a buffer already flagged as cleared, so the flag is dropped
    // first to make sure the samples really are zeroed.
    excitationBuffer.setNotClear();
    excitationBuffer.clear();
    wetBus.setNotClear();
    wetBus.clear();

    const auto mix = hlv::equalPowerMixGains(cachedParameters.get(Cached::reflectionMixAmount) * 0.01f);
    // Mix changes ramp over 20 ms, 960 samples at 48 kHz.
    const int ramp = std::max(0, (int) std::floor(0.02 * sampleRate));
    for (auto* gain : { &dryMixGain, &wetMixGain })
        gain->reset(ramp);
    dryMixGain.setCurrentAndTargetValue(mix.dry);
    wetMixGain.setCurrentAndTargetValue(mix.wet);
    dryEnergy = wetEnergy = 0.0f;
    energyMatchGain = energyMatchTarget = 1.0f;

    synchroniseRoomGeometryState(false);
}

// Empties the signal state but keeps the buffer sizes. The matching returns to zero energies and
// unity gain, as after a preparation.
void HalvoraAudioProcessor::releaseRoomStages()
{
    lateReverbRenderer.reset();
    geometricReverbExcitation.reset();
    unifiedRoomController.reset();
    excitationBuffer.clear();
    wetBus.clear();
    dryEnergy = wetEnergy = 0.0f;
    energyMatchGain = energyMatchTarget = 1.0f;
}

// Brings the engines up to date with the block's parameters and returns the gains that the
// sub-blocks share. The applied preset and signatures are swapped atomically and compared with the
// new values; since these are not negative for the preset and the materials, a stored -1 forces
// them to be applied again on the next block.
HalvoraAudioProcessor::RoomBlock HalvoraAudioProcessor::controlRoomForBlock(const hlv::parameters::BlockValues& p,
                                                                           float distanceAmount) noexcept
{
    const float ambient = juce::jlimit(0.0f, 1.0f, p.get(Cached::ambientAmount) * 0.01f);
    unifiedRoomController.ambience = ambient;
    unifiedRoomController.setInfluenceFrequency(p.get(Cached::roomInfluenceFrequencyHz));

    // A new built-in preset retunes the modal damping and the renderers.
    const int preset = juce::jlimit(0, 3, (int) std::lround(p.get(Cached::roomPreset)));
    const bool customMaterials = p.getRaw(Cached::customRoomMaterialsEnabled) >= 0.5f;
    // The exchange comes first, so a new index is recorded even while custom materials are on.
    // Switching those off changes the material signature, which the check below picks up.
    if (appliedRoomPresetIndex.exchange(preset) != preset && ! customMaterials)
    {
        unifiedRoomController.modalDampingExponent.store(
            hlv::modalDampingExponentFor(unifiedRoomController.roomDescription, preset), std::memory_order_release);
        earlyReflectionRenderer.selectPresetMaterials(preset);
        forceHeadPoseUpdate();
    }
    // Materials and room size reach the engines when their signatures change.
    if (const int64_t materials = materialSignatureOf(p); appliedMaterialSignature.exchange(materials) != materials)
        synchroniseRoomMaterialState(p, true);
    if (const int64_t size = roomSizeSignatureOf(p); appliedRoomSizeSignature.exchange(size) != size)
        synchroniseRoomGeometryState(p, true);

    // Loaded after the updates above, so an exponent stored by the preset change already shapes
    // this block's damping.
    const float exponent = unifiedRoomController.modalDampingExponent.load(std::memory_order_acquire);
    const float modalMaximumFrequency = juce::jlimit(20.0f, 500.0f, p.get(Cached::roomModesMaximumFrequency));
    // The base is limited to 0..1 before the power, because a negative base with a fractional
    // exponent would give NaN.
    const float modalDampingValue = juce::jlimit(
        0.0f, 1.0f, std::pow(juce::jlimit(0.0f, 1.0f, p.get(Cached::modalDamping) * 0.01f), exponent));

    RoomBlock block;
    for (int i = 0; i < (int) block.reverbSend.size(); ++i)
    {
        // A distance amount of 0 leaves the factor at 1; an amount of 0.5 with a weight of 0.4
        // gives 1.2, which the diffuse gain and the level then scale.
        const float earlySpeakerGain = 1.0f + distanceAmount * distanceDrrProcessor.getReverbWeight(i);
        block.reverbSend[(size_t) i] = earlySpeakerGain * distanceDrrProcessor.getDiffuseGain(i)
                                       * distanceDrrProcessor.getLevel(i);
    }

    block.reverbGain = juce::jlimit(0.0f, 3.0f, p.get(Cached::virtualReverbAmount) * 0.01f) * ambient;
    // An amount of 50 gives 1.5, and an ambience of 0.5 brings that to 0.75; amounts above 100 are
    // held at 3 before the ambience applies.
    const float modalAmount = juce::jlimit(0.0f, 3.0f, juce::jlimit(0.0f, 3.0f, p.get(Cached::roomModesAmount) * 0.03f) * ambient);
    const float directionalAmount = juce::jlimit(0.0f, 1.0f, p.get(Cached::directionalReverbAmount) * 0.01f);

    hlv::applyLateReverbControls(lateReverbRenderer, { block.reverbGain, modalAmount, modalDampingValue,
                                                       modalMaximumFrequency, directionalAmount,
                                                       p.get(Cached::reverbLowCutHz), p.get(Cached::reverbHighCutHz) });

    // The head-pose thread builds the directional layout only while the field is on.
    if (directionalAmount > 0.0f)
    {
        // The exchange returns the previous state, so the pose update is forced only on the block
        // that turns the field on, not on each one while it stays on.
        if (! directionalFieldActive.exchange(true))
            forceHeadPoseUpdate();
    }
    else
        directionalFieldActive.store(false);

    // With custom materials on, the network request is left untouched here, so the preset index
    // does not replace it.
    if (! customMaterials)
        lateReverbRenderer.requestedNetwork.store(preset, std::memory_order_release);

    // This runs on every block; an unchanged mix leaves a ramp in progress to finish instead of
    // restarting it.
    const auto mix = hlv::equalPowerMixGains(p.get(Cached::reflectionMixAmount) * 0.01f);
    hlv::setTargetUnlessClose(dryMixGain, mix.dry);
    hlv::setTargetUnlessClose(wetMixGain, mix.wet);
    return block;
}

// Fills the wet bus and mixes it into the host's buffer. The order matters: the bus is silenced
// before the reflections and the late reverb use it, and the room controller processes it before
// the level matching measures its energy.
void HalvoraAudioProcessor::renderRoomSubBlock(juce::AudioBuffer<float>& hostStereo, int start, int n,
                                               const juce::AudioBuffer<float>& currentFeeds, int speakers,
                                               const RoomBlock& block) noexcept
{
    // A sub-block longer than the prepared wet bus leaves the direct signal as it is and does not
    // advance the mix ramps.
    if (n > wetBus.getNumSamples())
        return;

    // A bus still flagged as cleared needs no work; otherwise only the n samples mixed below are
    // zeroed.
    if (! wetBus.hasBeenCleared())
        for (int ch = 0; ch < 2; ++ch)
            wetBus.clear(ch, 0, n);

    earlyReflectionRenderer.process(currentFeeds, speakers, wetBus, n);

    const int sources = std::min(routingMatrix.feedBuffer.getNumChannels(), speakers);
    hlv::renderLateReverb(geometricReverbExcitation, lateReverbRenderer, currentFeeds, sources, excitationBuffer, wetBus,
                          n, block.reverbGain, block.reverbSend);

    unifiedRoomController.processWetBus(wetBus, n);

    // The energies are passed as references to members, so the followers and the matching gain
    // continue in the next sub-block.
    hlv::mixDirectAndWet(hostStereo, start, n, wetBus, dryMixGain, wetMixGain,
                         { dryEnergy, wetEnergy, energyMatchGain, energyMatchTarget },
                         preparedSampleRate.load(std::memory_order_relaxed));
}
