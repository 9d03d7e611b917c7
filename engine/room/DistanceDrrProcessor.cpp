/*
 * Colours the loudspeaker feeds on the audio thread while a low-priority thread designs the air
 * filters. setScene publishes distances, gains and weights through atomics. process smooths the
 * directivity gains into a four-band shaping, writes the result to workBuffer and runs the air
 * cascades in place on it. The run loop follows listenerDistance and amount and publishes a new
 * cascade when their product has moved far enough. prepare has to stop that thread before it
 * changes the rate or the channels they share.
 */
#include "engine/room/DistanceDrrProcessor.h"
#include "engine/TargetClones.h"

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
    // An exponential fade takes very long to reach exactly 0, so from this level down the stage
    // counts as off.
    constexpr float silentAmount = 1e-5f;
    constexpr int designIntervalMs = 20;
    // Compared with the excess distance times the amount: at an amount of 0.5 a loudspeaker has to
    // move 4 mm further away before its filter is designed again.
    constexpr float redesignThresholdMetres = 0.002f;
    constexpr std::array<double, 3> crossoverFrequenciesHz { 180.0, 710.0, 2800.0 };

    struct ShapeCoefficients
    {
        float c0, c1, c2, smoothing;
    };

    // Three one-pole crossovers split each feed into four bands, each weighted
    // by its smoothed directivity gain, blended with the dry feed by the
    // smoothed amount. Feed l of the group runs in lane l; each lane does one
    // feed's operations in their order.
    template <int lanes>
    inline __attribute__((always_inline)) void shapeFeedLanes(
        const float* const* inputs, float* const* outputs, const std::array<float, 4>* targets,
        std::array<float, 4>* gains, std::array<float, 3>* crossovers, const float* amountPerSample,
        ShapeCoefficients k, int numSamples)
    {
        // The state lives in local arrays during the loop, so the compiler need not assume that a
        // write to an output changes it, and can keep it in vector registers.
        float g0[lanes], g1[lanes], g2[lanes], g3[lanes], l0[lanes], l1[lanes], l2[lanes];
        float t0[lanes], t1[lanes], t2[lanes], t3[lanes], x[lanes], y[lanes];

        for (int l = 0; l < lanes; ++l)
        {
            g0[l] = gains[l][0];
            g1[l] = gains[l][1];
            g2[l] = gains[l][2];
            g3[l] = gains[l][3];
            l0[l] = crossovers[l][0];
            l1[l] = crossovers[l][1];
            l2[l] = crossovers[l][2];
            t0[l] = targets[l][0];
            t1[l] = targets[l][1];
            t2[l] = targets[l][2];
            t3[l] = targets[l][3];
        }

        for (int s = 0; s < numSamples; ++s)
        {
            const float amount = amountPerSample[s];

            for (int l = 0; l < lanes; ++l)
                x[l] = inputs[l][s];

            for (int l = 0; l < lanes; ++l)
            {
                l0[l] += (x[l] - l0[l]) * k.c0;
                l1[l] += (x[l] - l1[l]) * k.c1;
                l2[l] += (x[l] - l2[l]) * k.c2;
                g0[l] += (t0[l] - g0[l]) * k.smoothing;
                g1[l] += (t1[l] - g1[l]) * k.smoothing;
                g2[l] += (t2[l] - g2[l]) * k.smoothing;
                g3[l] += (t3[l] - g3[l]) * k.smoothing;
                // The bands are differences of neighbouring low-passes, so they add up to the
                // input: with four equal gains g the terms cancel to g times x, and with unit
                // gains the shaping leaves the feed as it was, apart from rounding.
                const float shaped = g0[l] * l0[l] + g1[l] * (l1[l] - l0[l]) + g2[l] * (l2[l] - l1[l]) + g3[l] * (x[l] - l2[l]);
                y[l] = x[l] + (shaped - x[l]) * amount;
            }

            for (int l = 0; l < lanes; ++l)
                outputs[l][s] = y[l];
        }

        for (int l = 0; l < lanes; ++l)
        {
            // The gains glide towards published targets and do not depend on the input, so they
            // are kept even when the crossovers below have to start again.
            gains[l] = { g0[l], g1[l], g2[l], g3[l] };
            // A non-finite input sample would stay in the crossovers for
            // good: start them again, as the other stages recover.
            if (std::isfinite(l0[l]) && std::isfinite(l1[l]) && std::isfinite(l2[l]))
                crossovers[l] = { l0[l], l1[l], l2[l] };
            else
                crossovers[l] = { 0.0f, 0.0f, 0.0f };
        }
    }

    HLV_AVX2_CLONES
    void shapeFeedGroup(int lanes, const float* const* inputs, float* const* outputs, const std::array<float, 4>* targets,
                        std::array<float, 4>* gains, std::array<float, 3>* crossovers, const float* amountPerSample,
                        ShapeCoefficients k, int numSamples)
    {
        // Turns the lane count into a compile-time constant, which gives the inner loops a fixed
        // width. A count other than 8 or 4 runs a single lane, so the caller must split its feeds
        // into exactly these sizes.
        if (lanes == 8)
            shapeFeedLanes<8>(inputs, outputs, targets, gains, crossovers, amountPerSample, k, numSamples);
        else if (lanes == 4)
            shapeFeedLanes<4>(inputs, outputs, targets, gains, crossovers, amountPerSample, k, numSamples);
        else
            shapeFeedLanes<1>(inputs, outputs, targets, gains, crossovers, amountPerSample, k, numSamples);
    }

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
    // The thread uses the members of this class, so it has to end here, before they are destroyed;
    // the base class destructor would run too late.
    stopDesignThread();
}

void DistanceDrrProcessor::stopDesignThread()
{
    // The notification ends the pause in run at once. The time-out of -1 waits as long as needed,
    // so the thread is not killed halfway through publishing a filter.
    signalThreadShouldExit();
    notify();
    stopThread(-1);
}

void DistanceDrrProcessor::setNeutralSlot(int slot)
{
    // Unit gains leave a feed unshaped, and a reverb weight of 0 marks a slot without a
    // loudspeaker.
    reverbWeight[(size_t) slot].store(0.0f, std::memory_order_release);
    diffuseGain[(size_t) slot].store(1.0f, std::memory_order_release);
    level[(size_t) slot].store(1.0f, std::memory_order_release);
    for (auto& g : directivityGains[(size_t) slot])
        g.store(1.0f, std::memory_order_release);
}

void DistanceDrrProcessor::prepare(double newSampleRate, int newBlockSize, const SpeakerLayout& layout, Vec3 listener)
{
    // The design thread reads sampleRate and publishes into airChannels without a lock, so it must
    // have ended before either is changed below.
    stopDesignThread();

    sampleRate = newSampleRate;
    // With a block size of 0, process turns down every block.
    blockSize = std::max(0, newBlockSize);
    if (workBuffer.getNumChannels() != maxSpeakers || workBuffer.getNumSamples() != blockSize)
        workBuffer.setSize(maxSpeakers, blockSize);
    amountPerSample.resize((size_t) blockSize);

    // A time constant of 20 ms: at 48 kHz the exponent is 1/960 and the coefficient about 0.00104
    // per sample.
    smoothingCoefficient = onePoleCoefficient(1.0 / (0.02 * sampleRate));
    for (size_t k = 0; k < crossoverCoefficients.size(); ++k)
        crossoverCoefficients[k] = onePoleCoefficient(twoPi * crossoverFrequenciesHz[k] / sampleRate);

    for (int i = 0; i < maxSpeakers; ++i)
        setNeutralSlot(i);

    reset();

    for (auto& channel : *airChannels)
        channel.prepare(sampleRate);

    // The scene may follow the start of the thread: its values are atomics, and the loop looks at
    // them again after at most about 20 ms.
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
        // The lower limit keeps a loudspeaker placed on the listener at a small but usable
        // distance.
        const float distance = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), 0.1f);

        // The weight grows with distance: 0.5 at 1.2 m, 0.8 at 4.8 m, and it approaches 1 far
        // away.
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

    // Takes over the current amount without a ramp. The gains and crossovers set above are
    // placeholders, since clearing primed makes process seed them from the next block.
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
    // Starting from 0 lets the effect fade in when the amount rises again, and clearing primed
    // discards filter state that is stale by then.
    smoothedAmount = 0.0f;
    silent = true;
    primed = false;
}

bool DistanceDrrProcessor::process(const juce::AudioBuffer<float>& feeds, int numSamples, int activeSpeakers)
{
    const float target = amount.load(std::memory_order_acquire);
    // The target alone is not enough: after the amount is set to 0 the stage keeps running until
    // the smoothed value has faded too, which avoids a step in the sound.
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
        // The gains start at their targets and the crossovers at the first sample. Starting them
        // from 0 would make the low-passes swing up to the signal and add a transient of their
        // own.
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

    std::array<ResponseEqChannel*, maxSpeakers> cascades;
    std::array<float*, maxSpeakers> outputs;
    std::array<const float*, maxSpeakers> inputs;
    std::array<std::array<float, numDirectivityBands>, maxSpeakers> targets;

    for (int i = 0; i < active; ++i)
    {
        auto& channel = (*airChannels)[(size_t) i];
        channel.beginBlock();

        // Read once per block, so all samples of the block glide towards the same values even if
        // setScene publishes meanwhile.
        for (int b = 0; b < numDirectivityBands; ++b)
            targets[(size_t) i][(size_t) b] = directivityGains[(size_t) i][(size_t) b].load(std::memory_order_acquire);

        cascades[(size_t) i] = &channel;
        inputs[(size_t) i] = feeds.getReadPointer(i);
        outputs[(size_t) i] = workBuffer.getWritePointer(i);
    }

    // The directivity shaping of several feeds at once, a feed per SIMD lane.
    const ShapeCoefficients coefficients { crossoverCoefficients[0], crossoverCoefficients[1], crossoverCoefficients[2],
                                           smoothingCoefficient };
    const auto shape = [&](int lanes, int first)
    {
        shapeFeedGroup(lanes, inputs.data() + first, outputs.data() + first, &targets[(size_t) first],
                       &smoothedDirectivity[(size_t) first], &crossoverState[(size_t) first], amountPerSample.data(),
                       coefficients, numSamples);
    };
    // Widest groups first: 13 feeds run as one group of 8, one of 4 and a single one. first
    // carries on from loop to loop, so no feed is shaped twice.
    int first = 0;
    for (; first + 8 <= active; first += 8)
        shape(8, first);
    for (; first + 4 <= active; first += 4)
        shape(4, first);
    for (; first < active; ++first)
        shape(1, first);

    // The air cascades of all feeds together: they vectorise across feeds.
    ResponseEqChannel::processChannels(cascades.data(), outputs.data(), outputs.data(), active, numSamples);

    // The fade ended within this block. The block still counts as rendered, and the next one
    // leaves at the top.
    if (target <= 0.0f && smoothedAmount <= silentAmount)
        goSilent();

    return true;
}

void DistanceDrrProcessor::run()
{
    std::array<float, maxSpeakers> lastExcess;
    // No distance and amount from 0 to 1 give a negative excess, so this start value differs by at
    // least 1 from the real one and each slot gets a filter on the first pass.
    lastExcess.fill(-1.0f);

    while (!threadShouldExit())
    {
        const float currentAmount = amount.load(std::memory_order_acquire);
        const bool rateUsable = std::isfinite(sampleRate) && sampleRate > 0.0;

        for (int i = 0; i < maxSpeakers && rateUsable; ++i)
        {
            if (threadShouldExit())
                break;

            // The first metre needs no correction: at 3.5 m and an amount of 0.4 the excess is
            // (3.5 - 1) x 0.4 = 1 m.
            const float excess = std::max(listenerDistance[(size_t) i].load(std::memory_order_acquire) - 1.0f, 0.0f) * currentAmount;
            // The comparison is with the last published design and not with the last pass, so a
            // slow drift adds up until it crosses the threshold.
            if (std::abs(lastExcess[(size_t) i] - excess) < redesignThresholdMetres)
                continue;

            // Without excess the zero-initialised gains are published with no fit. If a fit fails,
            // lastExcess stays as it was, so the old filter remains in use and the next pass tries
            // again.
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
