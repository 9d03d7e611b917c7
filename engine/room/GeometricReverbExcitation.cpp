/*
 * Mixes many loudspeaker feeds into one mono signal, with each feed delayed, split into four
 * bands, weighted and summed. setScene derives an arrival time per slot from the room geometry,
 * and setSlotArrival stores it as a delay and four gains in atomics that process reads once per
 * block. For each active slot, process runs delaySlotChunk and then splitAndWeighChunk on chunks
 * of up to 256 samples, with chunkDelayed carrying the samples between them. prepare must run
 * first, since process returns at once while delayLength is 0. One writeIndex serves every slot's
 * line.
 */
#include "engine/room/GeometricReverbExcitation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace hlv
{
namespace
{
    constexpr double pi = 3.14159265358979323846;
    constexpr std::array<double, 3> splitFrequenciesHz { 180.0, 710.0, 2800.0 };

    float& component(Vec3& v, int axis) noexcept { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }
    float component(const Vec3& v, int axis) noexcept { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

    // std::clamp requires minimum <= maximum on each axis; the caller gets here only after its
    // room.isValid() check.
    Vec3 clampIntoRoom(Vec3 p, const RoomDescription& room) noexcept
    {
        for (int axis = 0; axis < 3; ++axis)
            component(p, axis) = std::clamp(component(p, axis), component(room.minimum, axis), component(room.maximum, axis));
        return p;
    }
} // namespace

void GeometricReverbExcitation::prepare(double newSampleRate)
{
    sampleRate = std::max(newSampleRate, 1.0);
    // The two extra samples hold the one just written and the second interpolation tap: at 48 kHz
    // the longest delay is 24000 samples, its further tap is 24001 back, and the line holds 24002.
    delayLength = (int) std::ceil(0.5 * sampleRate) + 2;
    delayMemory.assign((size_t) slotCount * (size_t) delayLength, 0.0f);
    crossfadeSamples = std::max((int) (0.05 * sampleRate), 1);
    // One-pole step with a 20 ms time constant, about 0.00104 per sample at 48 kHz.
    sendSmoothing = (float) (1.0 - std::exp(-1.0 / (0.02 * sampleRate)));
    // One-pole low-pass coefficients, 1 - exp(-2 pi f / rate): 180 Hz at 48 kHz gives about
    // 0.0233.
    for (size_t k = 0; k < splitCoefficients.size(); ++k)
        splitCoefficients[k] = (float) (1.0 - std::exp(-2.0 * pi * splitFrequenciesHz[k] / sampleRate));
    // All work rows get their size here, so that process never has to allocate.
    for (auto* row : { &chunkDelayed, &chunkNearer, &chunkFurther, &chunkTarget, &smoothingRamp })
        row->assign((size_t) chunkCapacity, 0.0f);
    // Entry t is the share of a gap to the target that is left after t + 1 smoothing steps. At 48
    // kHz about 0.77 remains after a full chunk of 256.
    for (int t = 0; t < chunkCapacity; ++t)
        smoothingRamp[(size_t) t] = (float) std::pow(1.0 - (double) sendSmoothing, t + 1);
    reset();
}

void GeometricReverbExcitation::reset() noexcept
{
    writeIndex = 0;
    resetSlotStates();
}

void GeometricReverbExcitation::resetSlotStates() noexcept
{
    // The sample memory is not wiped: filled returns to 0, and delaySlotChunk reads taps older
    // than filled as silence, so old samples stay unheard.
    slots.fill(SlotState {});
}

float GeometricReverbExcitation::unclampedArrivalSeconds(const RoomDescription& room, Vec3 source, Vec3 listener) noexcept
{
    if (! room.isValid())
        return std::numeric_limits<float>::quiet_NaN();

    const float w = room.maximum.x - room.minimum.x;
    const float l = room.maximum.y - room.minimum.y;
    const float h = room.maximum.z - room.minimum.z;
    // Mean free path 4V / S. A 6 x 5 x 3 m room has V = 90 and S = 126, which gives about 2.86 m.
    const float meanFreePath = 4.0f * w * l * h / (2.0f * (l * h + w * l + w * h));

    source = clampIntoRoom(source, room);
    listener = clampIntoRoom(listener, room);

    float inverseSum = 0.0f, inverseSquareSum = 0.0f;
    for (int surface = 0; surface < roomSurfaceCount; ++surface)
    {
        // Surfaces 0 to 5 run in pairs along x, y and z, the even one on the minimum plane and the
        // odd one on the maximum: surface 3 is the maximum y plane.
        const int axis = surface / 2;
        const float plane = component(surface % 2 == 0 ? room.minimum : room.maximum, axis);
        Vec3 image = source;
        // Reflects the source in the plane: x = 1 with the plane at 0 gives an image at x = -1.
        component(image, axis) = 2.0f * plane - component(source, axis);
        const float dx = image.x - listener.x, dy = image.y - listener.y, dz = image.z - listener.z;
        // The 0.1 m floor keeps the reciprocals below finite when the listener sits on an image,
        // as it can with both points on the same wall.
        const float d = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), 0.1f);
        inverseSum += 1.0f / d;
        inverseSquareSum += 1.0f / (d * d);
    }
    // Averaging d with weights 1 / d^2 reduces to sum(1 / d) / sum(1 / d^2), so near images
    // dominate.
    return (meanFreePath + inverseSum / inverseSquareSum) / speedOfSound;
}

float GeometricReverbExcitation::arrivalSeconds(const RoomDescription& room, Vec3 source, Vec3 listener) noexcept
{
    const float r = unclampedArrivalSeconds(room, source, listener);
    // This test has to precede the clamp, because NaN fails both of its comparisons and would come
    // out unchanged.
    if (! std::isfinite(r))
        return shortestNetworkDelaySeconds;
    return std::clamp(r, shortestNetworkDelaySeconds, 0.5f);
}

void GeometricReverbExcitation::setSlotArrival(int slot, float arrival) noexcept
{
    if (slot < 0 || slot >= slotCount)
        return;
    // Only the excess over the shortest network delay is stored. An arrival below that gives a
    // negative value, which process clamps to 0.
    delaySeconds[(size_t) slot].store(arrival - shortestNetworkDelaySeconds, std::memory_order_relaxed);
    // Absorption covers the whole travel distance, not just the excess delay. An arrival of 0.0297
    // s is about 10.2 m, which costs the top band about 0.69 dB, a gain near 0.924.
    const float distance = std::max(speedOfSound * arrival, 0.0f);
    for (size_t b = 0; b < (size_t) bandCount; ++b)
        bandGains[(size_t) slot][b].store(std::pow(10.0f, -airDecibelsPerMetre[b] * distance / 20.0f),
                                          std::memory_order_relaxed);
}

void GeometricReverbExcitation::setScene(const RoomDescription& room, const SpeakerLayout& layout, Vec3 listener) noexcept
{
    for (int i = 0; i < slotCount; ++i)
    {
        // Speakers past slotCount are ignored, and slots without a speaker get a delay of 0.
        const bool present = i < (int) layout.speakers.size();
        setSlotArrival(i, present ? arrivalSeconds(room, layout.speakers[(size_t) i].position, listener)
                                  : shortestNetworkDelaySeconds);
    }
}

void GeometricReverbExcitation::process(const juce::AudioBuffer<float>& feeds, int numSources,
                                        juce::AudioBuffer<float>& out, int numSamples,
                                        const std::array<float, slotCount>& sends) noexcept
{
    if (delayLength == 0 || out.getNumChannels() < 1)
        return;
    const int n = std::min({ feeds.getNumSamples(), out.getNumSamples(), numSamples });
    if (n <= 0)
        return;
    // A negative count has to become 0, because the loop that clears the unused slots starts
    // indexing at this value.
    const int sources = numSources < 0 ? 0 : std::min({ feeds.getNumChannels(), numSources, slotCount });

    // The slots add into the output, so it has to start at zero. Only channel 0 and the first n
    // samples are touched.
    out.clear(0, 0, n);
    float* destination = out.getWritePointer(0);
    const float maximumDelay = (float) (delayLength - 2);

    for (int i = 0; i < sources; ++i)
    {
        auto& slot = slots[(size_t) i];
        const float delay = std::clamp(delaySeconds[(size_t) i].load(std::memory_order_relaxed) * (float) sampleRate,
                                       0.0f, maximumDelay);
        const float send = sends[(size_t) i] < 0.0f ? 0.0f : std::min(sends[(size_t) i], maximumCalibratedReverbSourceSend);
        std::array<float, bandCount> gainTargets {};
        for (size_t b = 0; b < (size_t) bandCount; ++b)
            gainTargets[b] = bandGains[(size_t) i][b].load(std::memory_order_relaxed);

        // A fresh slot adopts its delay, gains and send directly; without this it would fade and
        // glide in from the zeros of SlotState.
        if (! slot.initialised)
        {
            slot.currentDelay = slot.targetDelay = delay;
            slot.bandGains = gainTargets;
            slot.currentSend = send;
            slot.initialised = true;
        }
        // A running fade is never redirected: a delay that changes meanwhile is picked up by the
        // first block that starts after the fade has ended. Differences of up to 0.1 sample are
        // left alone.
        if (slot.crossfadeLeft <= 0 && std::abs(delay - slot.currentDelay) > 0.1f)
        {
            slot.targetDelay = delay;
            slot.crossfadeLeft = crossfadeSamples;
        }

        const float* feed = feeds.getReadPointer(i);
        for (int done = 0; done < n;)
        {
            const int m = std::min(n - done, chunkCapacity);
            // Order matters: this call fills chunkDelayed, which the next one consumes while
            // reusing the other three work rows.
            delaySlotChunk(i, feed + done, (writeIndex + done) % delayLength, m);
            splitAndWeighChunk(slot, gainTargets, send, destination + done, m);
            done += m;
        }

        // A non-finite feed sample must not silence the slot for good.
        if (! std::isfinite(slot.low180 + slot.low710 + slot.low2800))
            slot.low180 = slot.low710 = slot.low2800 = 0.0f;
    }

    // Slots without a feed in this block lose their history, so a returning feed starts fresh
    // instead of replaying samples from before the gap.
    for (int i = sources; i < slotCount; ++i)
        slots[(size_t) i] = SlotState {};

    // The sum is formed in 64 bits so that a large block cannot overflow int before the modulo.
    writeIndex = (int) (((int64_t) writeIndex + n) % delayLength);
}

namespace
{
    // m samples of a ring starting at `start` (any integer, taken modulo length).
    void readRing(const float* ring, int length, int start, int m, float* destination) noexcept
    {
        // The remainder keeps the sign of start, hence the correction: -3 in a ring of 10 becomes
        // 7. m must not exceed length.
        start %= length;
        if (start < 0)
            start += length;
        // A read past the end continues at index 0: start 8, m 5 and length 10 copy two samples
        // from 8 and three from 0.
        const int first = std::min(m, length - start);
        std::copy_n(ring + start, first, destination);
        std::copy_n(ring, m - first, destination + first);
    }

    // Unlike readRing this does not wrap start, which must already lie in 0..length - 1.
    void writeRing(float* ring, int length, int start, int m, const float* source) noexcept
    {
        const int first = std::min(m, length - start);
        std::copy_n(source, first, ring + start);
        std::copy_n(source + first, m - first, ring);
    }

    // Linear interpolation between the whole delays `whole` and `whole + 1`.
    void interpolate(const float* __restrict nearer, const float* __restrict further, float fraction,
                     float* __restrict y, int m) noexcept
    {
        for (int t = 0; t < m; ++t)
            y[t] = nearer[t] + fraction * (further[t] - nearer[t]);
    }
} // namespace

// Works in runs that are short enough to be written whole before any tap is read. Once the line
// holds enough history a run is read in blocks; until then each sample checks how far back it may
// look.
void GeometricReverbExcitation::delaySlotChunk(int slotIndex, const float* feed, int position, int m) noexcept
{
    auto& slot = slots[(size_t) slotIndex];
    float* line = delayMemory.data() + (size_t) slotIndex * (size_t) delayLength;
    const int length = delayLength;
    float* y = chunkDelayed.data();
    float* nearer = chunkNearer.data();
    float* further = chunkFurther.data();

    for (int t = 0; t < m;)
    {
        const bool fading = slot.crossfadeLeft > 0;
        const float longest = fading ? std::max(slot.currentDelay, slot.targetDelay) : slot.currentDelay;
        // Interpolation also needs the sample one beyond the whole delay, so this is the furthest
        // look-back of the run.
        const int oldestTap = (int) longest + 1;
        // Writing a run before reading it is exact while no sample of the run
        // overwrites a tap of the run; a fade ends at a run's end.
        int run = std::min(m - t, std::max(1, length - oldestTap));
        // With length 10 and oldestTap 7 a run may be 3: writing indices 0 to 2 leaves index 3,
        // the first sample's oldest tap, intact.
        if (fading)
            run = std::min(run, slot.crossfadeLeft);

        const int start = position + t;
        writeRing(line, length, start % length, run, feed + t);
        // The count from before this run decides the branch below, since the run's first sample
        // has only that much history behind it.
        const int filledBefore = slot.filled;
        slot.filled = std::min(slot.filled + run, length);

        if (filledBefore >= oldestTap)
        {
            // Every tap of the run lies within the line's history.
            const auto tap = [&](float delay, float* into) {
                const int whole = (int) delay;
                readRing(line, length, start - whole, run, nearer);
                readRing(line, length, start - whole - 1, run, further);
                interpolate(nearer, further, delay - (float) whole, into, run);
            };
            tap(slot.currentDelay, y + t);
            if (fading)
            {
                float* target = chunkTarget.data();
                tap(slot.targetDelay, target);
                // The new delay's weight climbs linearly from 0 on the first fade sample to 1 - 1
                // / total on the last; the sample after that uses the new delay alone.
                const float total = (float) crossfadeSamples;
                const int left = slot.crossfadeLeft;
                for (int j = 0; j < run; ++j)
                    y[t + j] += (1.0f - (float) (left - j) / total) * (target[j] - y[t + j]);
            }
        }
        else
        {
            // Near the start of a slot's history: taps older than it read 0.
            for (int j = 0; j < run; ++j)
            {
                // The whole run is already in the line, so only samples up to the current one are
                // counted.
                const int filled = std::min(filledBefore + j + 1, length);
                const int now = start + j;
                const auto at = [&](int k) {
                    if (k >= filled)
                        return 0.0f;
                    int index = (now - k) % length;
                    return line[index < 0 ? index + length : index];
                };
                const auto tap = [&](float delay) {
                    const int whole = (int) delay;
                    const float a = at(whole);
                    return a + (delay - (float) whole) * (at(whole + 1) - a);
                };
                float value = tap(slot.currentDelay);
                if (fading)
                    value += (1.0f - (float) (slot.crossfadeLeft - j) / (float) crossfadeSamples)
                             * (tap(slot.targetDelay) - value);
                y[t + j] = value;
            }
        }

        if (fading)
        {
            slot.crossfadeLeft -= run;
            // From here the next run, even within this chunk, reads a single delay.
            if (slot.crossfadeLeft == 0)
                slot.currentDelay = slot.targetDelay;
        }
        t += run;
    }
}

void GeometricReverbExcitation::splitAndWeighChunk(SlotState& slot, const std::array<float, bandCount>& gainTargets,
                                                   float send, float* destination, int m) noexcept
{
    // delaySlotChunk is done with these three rows, so they now hold the low-pass outputs.
    const float* y = chunkDelayed.data();
    float* low180 = chunkNearer.data();
    float* low710 = chunkFurther.data();
    float* low2800 = chunkTarget.data();

    // The three one-poles, sample by sample.
    const float c180 = splitCoefficients[0], c710 = splitCoefficients[1], c2800 = splitCoefficients[2];
    // The filter states carry over between chunks and blocks; restarting them would cause a step
    // at each boundary.
    float s180 = slot.low180, s710 = slot.low710, s2800 = slot.low2800;
    for (int t = 0; t < m; ++t)
    {
        s180 += c180 * (y[t] - s180);
        s710 += c710 * (y[t] - s710);
        s2800 += c2800 * (y[t] - s2800);
        low180[t] = s180;
        low710[t] = s710;
        low2800[t] = s2800;
    }
    slot.low180 = s180;
    slot.low710 = s710;
    slot.low2800 = s2800;

    // Band gains and send glide towards their targets (one-pole smoothing in
    // closed form), then the weighted bands are summed.
    const float* ramp = smoothingRamp.data();
    const float t0 = gainTargets[0], t1 = gainTargets[1], t2 = gainTargets[2], t3 = gainTargets[3];
    // Each gap shrinks by ramp[t], so a value at sample t is target + gap * ramp[t], with no
    // dependence on the previous sample.
    const float d0 = slot.bandGains[0] - t0, d1 = slot.bandGains[1] - t1, d2 = slot.bandGains[2] - t2,
                d3 = slot.bandGains[3] - t3, ds = slot.currentSend - send;
    for (int t = 0; t < m; ++t)
    {
        const float r = ramp[t];
        // The bands are differences of neighbouring low-passes and add up to y[t] again, so four
        // equal gains leave the spectrum unchanged.
        const float band0 = low180[t], band1 = low710[t] - low180[t], band2 = low2800[t] - low710[t],
                    band3 = y[t] - low2800[t];
        destination[t] += (band0 * (t0 + d0 * r) + band1 * (t1 + d1 * r) + band2 * (t2 + d2 * r) + band3 * (t3 + d3 * r))
                          * (send + ds * r) * 0.70710677f;
    }
    // Keeping the values reached at the last sample lets the next chunk continue the same curve,
    // whatever the chunk lengths. m is at least 1 here.
    const float r = ramp[(size_t) (m - 1)];
    slot.bandGains = { t0 + d0 * r, t1 + d1 * r, t2 + d2 * r, t3 + d3 * r };
    slot.currentSend = send + ds * r;
}
} // namespace hlv
