/*
 * Turns a mono excitation into late reverberation and adds it to a stereo bus. process() settles
 * which network is to be heard, runs the networks into their own stereo and directional buffers,
 * and mixes them either as plain stereo or blended with a binaural render of the directional
 * field. Both mixes read the same fade position, which advances only after mixing, so the stereo
 * and directional parts of a block follow the same stretch of the curve. prepare() has to come
 * first, since process() refuses blocks longer than the size stored there.
 */
#include "engine/room/LateReverbRenderer.h"

#include "engine/tracking/HeadRelativeLayout.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr double pi = 3.14159265358979323846;
    constexpr float halfPi = 1.5707964f;
    constexpr float degreesToRadians = 0.017453292f;
    constexpr float directionalRadius = 2.0f;
} // namespace

void LateReverbRenderer::prepare(double sampleRate, int newBlockSize)
{
    blockSize = std::max(newBlockSize, 1);
    for (size_t i = 0; i < (size_t) networkCount; ++i)
    {
        auto& network = networks[i];
        network.prepare(sampleRate, blockSize);
        // The clamp keeps the index inside the preset table when there are more networks than
        // rows.
        network.configure(ReverbEstimator::estimate(room, presets[std::min(i, presets.size() - 1)]));
        network.outputLevel = 0.0f;
        network.reset();
        networkOutputs[i].setSize(2, blockSize, false, false, false);
        networkDirectionalOutputs[i].setSize(directionCount, blockSize, false, false, false);
    }
    directionalMix.setSize(directionCount, blockSize, false, false, false);
    renderOutput.setSize(2, blockSize, false, false, false);
    renderer.prepare(sampleRate, blockSize);
    // One-pole coefficient with a time constant of 20 ms, applied once per sample in
    // mixDirectional(). At 48 kHz it is 1 - exp(-1/960), about 0.00104, so a step covers some 63
    // percent of its way in 960 samples.
    directionalSmoothing = (float) (1.0 - std::exp(-1.0 / (0.02 * std::max(sampleRate, 1.0))));

    // Equal-power curves of 250 ms: fadeIn^2 + fadeOut^2 = 1.
    const int n = (int) std::round(sampleRate / 4.0);
    // At 48 kHz the curves hold 12000 points. At least one point is kept, so the last index used
    // by the mixes cannot be negative.
    const int length = std::max(n, 1);
    fadeIn.resize((size_t) length);
    fadeOut.resize((size_t) length);
    for (int i = 0; i < length; ++i)
    {
        // The angle includes both ends, 0 and pi/2, hence the n - 1. With a single point that
        // would divide by zero, so the angle is pi/2 at once: fadeIn 1 and fadeOut 0, an immediate
        // switch.
        const double angle = n < 2 ? pi / 2.0 : ((double) i / (double) (n - 1)) * (pi / 2.0);
        fadeIn[(size_t) i] = (float) std::sin(angle);
        fadeOut[(size_t) i] = (float) std::cos(angle);
    }

    // New buffers hold whatever the allocator gave; clear() must not skip them.
    for (auto* buffer : { &directionalMix, &renderOutput })
        buffer->setNotClear();
    for (size_t i = 0; i < (size_t) networkCount; ++i)
    {
        networkOutputs[i].setNotClear();
        networkDirectionalOutputs[i].setNotClear();
    }
    // Comes last, because it clears the buffers sized above and relies on their flags having been
    // set to not clear.
    reset();
}

void LateReverbRenderer::reset()
{
    for (auto& network : networks)
        network.reset();
    for (size_t i = 0; i < (size_t) networkCount; ++i)
    {
        networkOutputs[i].clear();
        networkDirectionalOutputs[i].clear();
    }
    directionalMix.clear();
    renderOutput.clear();
    renderer.reset();
    // The level starts at its target instead of gliding there, as no earlier sound has to be
    // joined.
    directionalLevelCurrent = directionalAmount.load(std::memory_order_relaxed);
    // -1 lies outside the 0 to 1 range of the blend, so the first mixed sample sees a changed
    // level and computes both weights afresh.
    mixAngleLevel = -1.0f;
    currentNetwork = readRequestedNetwork();
    activeNetwork.store(currentNetwork, std::memory_order_release);
    // -1 stands for no fade running; selectNetwork() and both mixes test for it.
    fadingNetwork = -1;
    fadePosition = 0;
}

SpeakerLayout LateReverbRenderer::createDirectionalLayout()
{
    SpeakerLayout layout;
    layout.name = std::string(directionalLayoutName);
    const Vec3 centre = coordinates::referenceListeningPosition;
    for (int i = 0; i < directionCount; ++i)
    {
        const auto& direction = directions[(size_t) i];
        VirtualSpeaker speaker;
        speaker.id = i;
        speaker.label = std::string(direction.name);
        speaker.azimuth = direction.azimuthDegrees * degreesToRadians;
        speaker.elevation = direction.elevationDegrees * degreesToRadians;
        const float az = speaker.azimuth, el = speaker.elevation;
        // Azimuth 0 points along +y, 90 degrees along +x, and elevation raises z. For azimuth -45
        // and elevation 35 degrees the offset from the centre is about (-1.16, 1.16, 1.15).
        speaker.position = { directionalRadius * std::cos(el) * std::sin(az) + centre.x,
                             directionalRadius * std::cos(el) * std::cos(az) + centre.y,
                             directionalRadius * std::sin(el) + centre.z };
        speaker.axis = { 0.0f, 0.0f, 0.0f };
        speaker.role = 0;
        speaker.inputChannel = 0;
        speaker.distance = directionalRadius;
        speaker.gain = 1.0f;
        speaker.isLfe = false;
        speaker.enabled = true;
        speaker.alignmentDelay = 0.0f;
        speaker.radiatorSize = 0.12f;
        speaker.calibrationDistance = 2.0f;
        // Speakers are added in table order, which keeps speaker i in step with channel i of the
        // directional mix.
        layout.speakers.push_back(std::move(speaker));
    }
    return layout;
}

bool LateReverbRenderer::configureDirectionalHrtf(const HrtfDataset& dataset, const ListenerPose& pose)
{
    // The negated comparison makes a NaN amount count as off too.
    if (! (directionalAmount.load(std::memory_order_relaxed) > 0.0f))
        return true;
    // The layout is fixed in the world, so it is converted for this pose. After a head movement
    // the call has to be repeated, or the field would turn with the head.
    const auto headRelative = tracking::makeHeadRelativeLayout(createDirectionalLayout(), pose);
    return renderer.configure(dataset, headRelative, HrtfInterpolationMode::weightedNeighbours, false, directionCount);
}

void LateReverbRenderer::setLevel(float level) noexcept
{
    // A copy is kept here because runNetworks() uses it to cut the excitation and process() uses
    // it to decide whether it can idle.
    lateLevel = level;
    for (auto& network : networks)
        network.outputLevel = level;
}

void LateReverbRenderer::setModalControls(float amount, float damping, float maximumFrequencyHz) noexcept
{
    for (auto& network : networks)
    {
        network.modalAmount.store(amount, std::memory_order_relaxed);
        network.modalDamping.store(damping, std::memory_order_relaxed);
        network.modalMaximumFrequencyHz.store(maximumFrequencyHz, std::memory_order_relaxed);
    }
}

void LateReverbRenderer::setFrequencyLimits(float lowCutHz, float highCutHz) noexcept
{
    for (auto& network : networks)
        network.setFrequencyLimits(lowCutHz, highCutHz);
}

int LateReverbRenderer::readRequestedNetwork() const noexcept
{
    // Anything outside the five networks would index past them.
    return std::clamp(requestedNetwork.load(std::memory_order_acquire), 0, networkCount - 1);
}

void LateReverbRenderer::selectNetwork() noexcept
{
    const int requested = readRequestedNetwork();
    const int length = (int) fadeIn.size();
    // A fade holds only two networks, so a request that changes midway must drop one. With 12000
    // points, a change at position 7000 fades on from the incoming network, while one at 3000
    // still fades from the old current network. Either way the curve restarts at 0.
    if (fadingNetwork >= 0 && requested != fadingNetwork)
    {
        // A fade at least half done leaves its incoming network as the outgoing one.
        if (fadePosition >= length / 2)
            currentNetwork = fadingNetwork;
        fadingNetwork = requested;
        fadePosition = 0;
    }
    else if (fadingNetwork < 0 && requested != currentNetwork)
    {
        fadingNetwork = requested;
        fadePosition = 0;
    }
}

void LateReverbRenderer::warmUpPendingBank(int numSamples) noexcept
{
    // A new directional bank warms up and takes over even while its output is not heard.
    if (renderer.pendingBank.load(std::memory_order_acquire) < 0)
        return;
    // Silence is enough to drive the renderer; what it writes to renderOutput is not added to the
    // bus.
    directionalMix.clear(0, numSamples);
    renderer.process(directionalMix, directionCount, renderOutput, 0, numSamples);
}

void LateReverbRenderer::runNetworks(const float* excitation, int numSamples, bool directional) noexcept
{
    // At level 0 the networks lose their input but still run, so their tails can ring out.
    const float* input = lateLevel > 0.0f ? excitation : nullptr;
    for (int k = 0; k < networkCount; ++k)
    {
        auto& output = networkOutputs[(size_t) k];
        auto& directionalOutput = networkDirectionalOutputs[(size_t) k];
        output.clear(0, numSamples);
        if (directional)
            directionalOutput.clear(0, numSamples);
        auto* field = directional ? &directionalOutput : nullptr;

        auto& network = networks[(size_t) k];
        // The built-in networks run even when unheard, so a fade towards one finds a tail already
        // built up. The custom network gets input only while it is current or fading in; otherwise
        // it runs without input until it stops ringing.
        const bool heard = k != customNetwork || currentNetwork == customNetwork || fadingNetwork == customNetwork;
        if (heard)
            network.processMono(input, output, numSamples, field);
        else if (network.ringing)
            network.processMono(nullptr, output, numSamples, field);
    }
}

void LateReverbRenderer::mixDirectional(juce::AudioBuffer<float>& wetBus, int numSamples) noexcept
{
    const bool fading = fadingNetwork >= 0 && ! fadeIn.empty();
    const int last = (int) fadeIn.size() - 1;
    // Past the end of the curve the last point is held. With 12000 points, a block starting at
    // position 11900 reaches index 11999 after 99 samples and stays there, with the incoming
    // network at full weight.
    const auto fadeIndex = [&](int t) { return (size_t) std::min(fadePosition + t, last); };

    directionalMix.clear(0, numSamples);
    for (int c = 0; c < directionCount; ++c)
    {
        float* mix = directionalMix.getWritePointer(c);
        const float* current = networkDirectionalOutputs[(size_t) currentNetwork].getReadPointer(c);
        if (fading)
        {
            const float* incoming = networkDirectionalOutputs[(size_t) fadingNetwork].getReadPointer(c);
            for (int t = 0; t < numSamples; ++t)
                mix[t] = fadeOut[fadeIndex(t)] * current[t] + fadeIn[fadeIndex(t)] * incoming[t];
        }
        else
            std::copy(current, current + numSamples, mix);
    }

    // The networks are cross-faded before this call, so one binaural render serves both.
    renderer.process(directionalMix, directionCount, renderOutput, 0, numSamples);

    const float amount = directionalAmount.load(std::memory_order_relaxed);
    // Without a fade both columns point at the current network, which keeps the pointers valid;
    // the second is then not read.
    const int incoming = fading ? fadingNetwork : currentNetwork;
    const float* net[2][2] = {
        { networkOutputs[(size_t) currentNetwork].getReadPointer(0), networkOutputs[(size_t) incoming].getReadPointer(0) },
        { networkOutputs[(size_t) currentNetwork].getReadPointer(1), networkOutputs[(size_t) incoming].getReadPointer(1) },
    };
    const float* field[2] = { renderOutput.getReadPointer(0), renderOutput.getReadPointer(1) };
    float* wet[2] = { wetBus.getWritePointer(0), wetBus.getWritePointer(1) };

    for (int t = 0; t < numSamples; ++t)
    {
        directionalLevelCurrent += directionalSmoothing * (amount - directionalLevelCurrent);
        if (directionalLevelCurrent != mixAngleLevel)
        {
            mixAngleLevel = directionalLevelCurrent;
            // Equal-power blend: level 0 gives stereo alone, 1 the directional field alone, and
            // 0.5 gives each a weight of about 0.707. Levels beyond the range are held at its
            // ends.
            const float theta = mixAngleLevel < 0.0f ? 0.0f : (mixAngleLevel > 1.0f ? halfPi : mixAngleLevel * halfPi);
            mixStereoWeight = std::cos(theta);
            mixDirectionalWeight = std::sin(theta);
        }
        for (int e = 0; e < 2; ++e)
        {
            float stereo = net[e][0][t];
            if (fading)
                stereo = fadeOut[fadeIndex(t)] * stereo + fadeIn[fadeIndex(t)] * net[e][1][t];
            wet[e][t] += wetGain * (mixStereoWeight * stereo + mixDirectionalWeight * field[e][t]);
        }
    }
}

void LateReverbRenderer::mixStereo(juce::AudioBuffer<float>& wetBus, int numSamples) noexcept
{
    const auto& current = networkOutputs[(size_t) currentNetwork];
    if (fadingNetwork >= 0 && ! fadeIn.empty())
    {
        const int last = (int) fadeIn.size() - 1;
        const auto& incoming = networkOutputs[(size_t) fadingNetwork];
        for (int e = 0; e < 2; ++e)
        {
            float* wet = wetBus.getWritePointer(e);
            const float* out = current.getReadPointer(e);
            const float* in = incoming.getReadPointer(e);
            for (int t = 0; t < numSamples; ++t)
            {
                const auto q = (size_t) std::min(fadePosition + t, last);
                wet[t] += wetGain * (fadeOut[q] * out[t] + fadeIn[q] * in[t]);
            }
        }
    }
    else if (! current.hasBeenCleared())
    {
        // A buffer still flagged as cleared holds only silence, so it is skipped; otherwise the
        // current network is added at full weight.
        for (int e = 0; e < 2; ++e)
            wetBus.addFrom(e, 0, current, e, 0, numSamples, wetGain);
    }
}

void LateReverbRenderer::process(const float* excitation, juce::AudioBuffer<float>& wetBus, int numSamples) noexcept
{
    // A longer block would run past the buffers sized in prepare(). A refused block leaves the
    // bus, the fade and the networks as they were.
    if (numSamples < 1 || numSamples > blockSize || wetBus.getNumChannels() < 2 || wetBus.getNumSamples() < numSamples)
        return;

    const bool anyRinging = std::any_of(networks.begin(), networks.end(), [](const auto& n) { return n.ringing; });
    if (lateLevel <= 0.0f && ! anyRinging)
    {
        // Nothing is sounding, so the request is adopted at once without a fade, and the networks
        // need not run.
        currentNetwork = readRequestedNetwork();
        activeNetwork.store(currentNetwork, std::memory_order_release);
        fadingNetwork = -1;
        fadePosition = 0;
        warmUpPendingBank(numSamples);
        return;
    }

    selectNetwork();

    const float amount = directionalAmount.load(std::memory_order_relaxed);
    // The field needs an active bank. It keeps running after the amount drops to 0 until the
    // smoothed level has sunk to 1e-5, so it fades out instead of being cut off.
    const bool directional = renderer.activeBank.load(std::memory_order_acquire) >= 0
                             && (amount > 0.0f || directionalLevelCurrent > 1e-5f);
    runNetworks(excitation, numSamples, directional);

    if (directional || directionalLevelCurrent > 1e-5f)
        mixDirectional(wetBus, numSamples);
    else
    {
        // Drops what is left of the glide, so the next rise starts from exactly 0. Only this
        // branch needs the warm-up call, because mixDirectional() runs the renderer itself.
        directionalLevelCurrent = 0.0f;
        warmUpPendingBank(numSamples);
        mixStereo(wetBus, numSamples);
    }

    if (fadingNetwork >= 0)
    {
        // Advanced once per block, after the mixes have read it. With 12000 points and blocks of
        // 256 samples the fade completes in the 47th block.
        fadePosition += numSamples;
        if (fadePosition >= (int) fadeIn.size())
        {
            currentNetwork = fadingNetwork;
            activeNetwork.store(currentNetwork, std::memory_order_release);
            fadingNetwork = -1;
            fadePosition = 0;
        }
    }
}
} // namespace hlv
