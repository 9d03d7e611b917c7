#include "engine/room/DistanceDrrProcessor.h"

#include "engine/room/AirAbsorption.h"
#include "engine/room/ResponseEq.h"
#include "engine/room/SpeakerRadiation.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr double twoPi = 6.283185307179586476925;
    constexpr float silentAmount = 1e-5f;
    constexpr int designIntervalMs = 20;
    constexpr float redesignThresholdMetres = 0.002f;
    constexpr std::array<double, 3> crossoverFrequenciesHz { 180.0, 710.0, 2800.0 };

    // 1 - exp(-x) for a rate-dependent exponent; 1 (follow at once) without a usable rate.
    float onePoleCoefficient(double exponent)
    {
        const double c = 1.0 - std::exp(-exponent);
        return std::isfinite(c) && c > 0.0 ? (float) c : 1.0f;
    }
} // namespace

DistanceDrrProcessor::DistanceDrrProcessor()
    : juce::Thread("HLV direct air design"),
      airChannels(std::make_unique<std::array<ResponseEqChannel, maxSpeakers>>())
{
    for (int i = 0; i < maxSpeakers; ++i)
    {
        listenerDistance[(size_t) i].store(0.0f);
        reverbWeight[(size_t) i].store(0.0f);
        diffuseGain[(size_t) i].store(0.0f);
        level[(size_t) i].store(0.0f);
        for (auto& g : directivityGains[(size_t) i])
            g.store(0.0f);
    }
}

DistanceDrrProcessor::~DistanceDrrProcessor()
{
    stopDesignThread();
}

void DistanceDrrProcessor::stopDesignThread()
{
    signalThreadShouldExit();
    notify();
    stopThread(-1);
}

void DistanceDrrProcessor::setNeutralSlot(int slot)
{
    reverbWeight[(size_t) slot].store(0.0f, std::memory_order_release);
    diffuseGain[(size_t) slot].store(1.0f, std::memory_order_release);
    level[(size_t) slot].store(1.0f, std::memory_order_release);
    for (auto& g : directivityGains[(size_t) slot])
        g.store(1.0f, std::memory_order_release);
}

void DistanceDrrProcessor::prepare(double newSampleRate, int newBlockSize, const SpeakerLayout& layout, Vec3 listener)
{
    stopDesignThread();

    sampleRate = newSampleRate;
    blockSize = std::max(0, newBlockSize);
    if (workBuffer.getNumChannels() != maxSpeakers || workBuffer.getNumSamples() != blockSize)
        workBuffer.setSize(maxSpeakers, blockSize);
    amountPerSample.resize((size_t) blockSize);

    smoothingCoefficient = onePoleCoefficient(1.0 / (0.02 * sampleRate));
    for (size_t k = 0; k < crossoverCoefficients.size(); ++k)
        crossoverCoefficients[k] = onePoleCoefficient(twoPi * crossoverFrequenciesHz[k] / sampleRate);

    for (int i = 0; i < maxSpeakers; ++i)
        setNeutralSlot(i);

    reset();

    for (auto& channel : *airChannels)
        channel.prepare(sampleRate);

    startThread(juce::Thread::Priority::low);
    setScene(layout, listener);
}

void DistanceDrrProcessor::setScene(const SpeakerLayout& layout, Vec3 listener)
{
    const int count = (int) std::min(layout.speakers.size(), (size_t) maxSpeakers);

    for (int i = 0; i < count; ++i)
    {
        const auto& speaker = layout.speakers[(size_t) i];
        const float dx = speaker.position.x - listener.x;
        const float dy = speaker.position.y - listener.y;
        const float dz = speaker.position.z - listener.z;
        const float distance = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), 0.1f);

        reverbWeight[(size_t) i].store(std::min(1.0f, distance / (distance + 1.2f)), std::memory_order_release);
        diffuseGain[(size_t) i].store(diffuseSpeakerRadiationGain(speaker), std::memory_order_release);
        level[(size_t) i].store(std::clamp(speaker.gain, 0.0f, 4.0f), std::memory_order_release);

        const auto gains = speakerDirectivityGains(speaker, listener);
        for (int b = 0; b < numDirectivityBands; ++b)
            directivityGains[(size_t) i][(size_t) b].store(gains[(size_t) b], std::memory_order_release);

        // The LFE never gets an air correction.
        listenerDistance[(size_t) i].store(speaker.isLfe ? 1.0f : distance, std::memory_order_release);
    }

    for (int i = count; i < maxSpeakers; ++i)
        setNeutralSlot(i);
}

void DistanceDrrProcessor::reset()
{
    if (!workBuffer.hasBeenCleared())
        workBuffer.clear();

    for (auto& gains : smoothedDirectivity)
        gains.fill(1.0f);
    for (auto& state : crossoverState)
        state.fill(0.0f);

    smoothedAmount = amount.load(std::memory_order_acquire);
    silent = smoothedAmount <= silentAmount;
    primed = false;
}

void DistanceDrrProcessor::setAmount(float newAmount)
{
    amount.store(newAmount, std::memory_order_release);
}

void DistanceDrrProcessor::goSilent()
{
    smoothedAmount = 0.0f;
    silent = true;
    primed = false;
}

bool DistanceDrrProcessor::process(const juce::AudioBuffer<float>& feeds, int numSamples, int activeSpeakers)
{
    const float target = amount.load(std::memory_order_acquire);
    if (target <= 0.0f && smoothedAmount <= silentAmount)
    {
        goSilent();
        return false;
    }

    const int active = std::min({ activeSpeakers, feeds.getNumChannels(), maxSpeakers });
    if (numSamples < 1 || numSamples > blockSize || numSamples > feeds.getNumSamples() || active < 1)
        return false;

    if (!primed)
    {
        for (int i = 0; i < active; ++i)
        {
            for (int b = 0; b < numDirectivityBands; ++b)
                smoothedDirectivity[(size_t) i][(size_t) b] = directivityGains[(size_t) i][(size_t) b].load(std::memory_order_acquire);
            crossoverState[(size_t) i].fill(feeds.getReadPointer(i)[0]);
        }
        silent = false;
        primed = true;
    }

    // The smoothed amount is shared by every loudspeaker: run it once per block.
    float smoothed = smoothedAmount;
    for (int s = 0; s < numSamples; ++s)
    {
        smoothed += (target - smoothed) * smoothingCoefficient;
        amountPerSample[(size_t) s] = smoothed;
    }
    smoothedAmount = smoothed;

    const float c0 = crossoverCoefficients[0], c1 = crossoverCoefficients[1], c2 = crossoverCoefficients[2];
    const float k = smoothingCoefficient;

    for (int i = 0; i < active; ++i)
    {
        auto& channel = (*airChannels)[(size_t) i];
        channel.beginBlock();

        std::array<float, numDirectivityBands> targets;
        for (int b = 0; b < numDirectivityBands; ++b)
            targets[(size_t) b] = directivityGains[(size_t) i][(size_t) b].load(std::memory_order_acquire);

        auto& g = smoothedDirectivity[(size_t) i];
        auto& l = crossoverState[(size_t) i];
        float g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
        float l0 = l[0], l1 = l[1], l2 = l[2];

        const float* in = feeds.getReadPointer(i);
        float* out = workBuffer.getWritePointer(i);

        for (int s = 0; s < numSamples; ++s)
        {
            const float x = in[s];
            l0 += (x - l0) * c0;
            l1 += (x - l1) * c1;
            l2 += (x - l2) * c2;
            g0 += (targets[0] - g0) * k;
            g1 += (targets[1] - g1) * k;
            g2 += (targets[2] - g2) * k;
            g3 += (targets[3] - g3) * k;
            const float shaped = g0 * l0 + g1 * (l1 - l0) + g2 * (l2 - l1) + g3 * (x - l2);
            out[s] = x + (shaped - x) * amountPerSample[(size_t) s];
        }

        g = { g0, g1, g2, g3 };
        // A non-finite input sample would stay in the crossovers for good:
        // start them again, as the other stages recover.
        if (std::isfinite(l0) && std::isfinite(l1) && std::isfinite(l2))
            l = { l0, l1, l2 };
        else
            l = { 0.0f, 0.0f, 0.0f };

        channel.process(out, out, numSamples);
    }

    if (target <= 0.0f && smoothedAmount <= silentAmount)
        goSilent();

    return true;
}

void DistanceDrrProcessor::run()
{
    std::array<float, maxSpeakers> lastExcess;
    lastExcess.fill(-1.0f);

    while (!threadShouldExit())
    {
        const float currentAmount = amount.load(std::memory_order_acquire);
        const bool rateUsable = std::isfinite(sampleRate) && sampleRate > 0.0;

        for (int i = 0; i < maxSpeakers && rateUsable; ++i)
        {
            if (threadShouldExit())
                break;

            const float excess = std::max(listenerDistance[(size_t) i].load(std::memory_order_acquire) - 1.0f, 0.0f) * currentAmount;
            if (std::abs(lastExcess[(size_t) i] - excess) < redesignThresholdMetres)
                continue;

            ResponseEq::Gains gains {};
            if (excess != 0.0f
                && !ResponseEq::fit(sampleRate, [excess](double f) { return air::absorptionTargetDb(excess, f); }, gains))
                continue;

            (*airChannels)[(size_t) i].publish(ResponseEq::make(sampleRate, gains));
            lastExcess[(size_t) i] = excess;
        }

        wait(designIntervalMs);
    }
}
} // namespace hlv
