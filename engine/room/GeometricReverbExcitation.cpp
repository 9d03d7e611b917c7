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
    delayLength = (int) std::ceil(0.5 * sampleRate) + 2;
    delayMemory.assign((size_t) slotCount * (size_t) delayLength, 0.0f);
    crossfadeSamples = std::max((int) (0.05 * sampleRate), 1);
    sendSmoothing = (float) (1.0 - std::exp(-1.0 / (0.02 * sampleRate)));
    for (size_t k = 0; k < splitCoefficients.size(); ++k)
        splitCoefficients[k] = (float) (1.0 - std::exp(-2.0 * pi * splitFrequenciesHz[k] / sampleRate));
    reset();
}

void GeometricReverbExcitation::reset() noexcept
{
    writeIndex = 0;
    resetSlotStates();
}

void GeometricReverbExcitation::resetSlotStates() noexcept
{
    slots.fill(SlotState {});
}

float GeometricReverbExcitation::unclampedArrivalSeconds(const RoomDescription& room, Vec3 source, Vec3 listener) noexcept
{
    if (! room.isValid())
        return std::numeric_limits<float>::quiet_NaN();

    const float w = room.maximum.x - room.minimum.x;
    const float l = room.maximum.y - room.minimum.y;
    const float h = room.maximum.z - room.minimum.z;
    const float meanFreePath = 4.0f * w * l * h / (2.0f * (l * h + w * l + w * h));

    source = clampIntoRoom(source, room);
    listener = clampIntoRoom(listener, room);

    float inverseSum = 0.0f, inverseSquareSum = 0.0f;
    for (int surface = 0; surface < roomSurfaceCount; ++surface)
    {
        const int axis = surface / 2;
        const float plane = component(surface % 2 == 0 ? room.minimum : room.maximum, axis);
        Vec3 image = source;
        component(image, axis) = 2.0f * plane - component(source, axis);
        const float dx = image.x - listener.x, dy = image.y - listener.y, dz = image.z - listener.z;
        const float d = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), 0.1f);
        inverseSum += 1.0f / d;
        inverseSquareSum += 1.0f / (d * d);
    }
    return (meanFreePath + inverseSum / inverseSquareSum) / speedOfSound;
}

float GeometricReverbExcitation::arrivalSeconds(const RoomDescription& room, Vec3 source, Vec3 listener) noexcept
{
    const float r = unclampedArrivalSeconds(room, source, listener);
    if (! std::isfinite(r))
        return shortestNetworkDelaySeconds;
    return std::clamp(r, shortestNetworkDelaySeconds, 0.5f);
}

void GeometricReverbExcitation::setSlotArrival(int slot, float arrival) noexcept
{
    if (slot < 0 || slot >= slotCount)
        return;
    delaySeconds[(size_t) slot].store(arrival - shortestNetworkDelaySeconds, std::memory_order_relaxed);
    const float distance = std::max(speedOfSound * arrival, 0.0f);
    for (size_t b = 0; b < (size_t) bandCount; ++b)
        bandGains[(size_t) slot][b].store(std::pow(10.0f, -airDecibelsPerMetre[b] * distance / 20.0f),
                                          std::memory_order_relaxed);
}

void GeometricReverbExcitation::setScene(const RoomDescription& room, const SpeakerLayout& layout, Vec3 listener) noexcept
{
    for (int i = 0; i < slotCount; ++i)
    {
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
    const int sources = numSources < 0 ? 0 : std::min({ feeds.getNumChannels(), numSources, slotCount });

    out.clear(0, 0, n);
    float* destination = out.getWritePointer(0);

    const float maximumDelay = (float) (delayLength - 2);
    const float smoothing = sendSmoothing;
    const float c180 = splitCoefficients[0], c710 = splitCoefficients[1], c2800 = splitCoefficients[2];

    for (int i = 0; i < sources; ++i)
    {
        auto& slot = slots[(size_t) i];
        const float delay = std::clamp(delaySeconds[(size_t) i].load(std::memory_order_relaxed) * (float) sampleRate,
                                       0.0f, maximumDelay);
        const float send = sends[(size_t) i] < 0.0f ? 0.0f : std::min(sends[(size_t) i], maximumCalibratedReverbSourceSend);
        std::array<float, bandCount> gainTargets {};
        for (size_t b = 0; b < (size_t) bandCount; ++b)
            gainTargets[b] = bandGains[(size_t) i][b].load(std::memory_order_relaxed);

        if (! slot.initialised)
        {
            slot.currentDelay = slot.targetDelay = delay;
            slot.bandGains = gainTargets;
            slot.currentSend = send;
            slot.initialised = true;
        }
        if (slot.crossfadeLeft <= 0 && std::abs(delay - slot.currentDelay) > 0.1f)
        {
            slot.targetDelay = delay;
            slot.crossfadeLeft = crossfadeSamples;
        }

        const float* feed = feeds.getReadPointer(i);
        float* line = delayMemory.data() + (size_t) i * (size_t) delayLength;
        const int length = delayLength;
        int position = writeIndex;

        // Linear interpolation between whole delays; taps older than the
        // history the line holds read 0.
        auto tap = [&](float d) {
            const int whole = (int) d;
            const float fraction = d - (float) whole;
            const auto at = [&](int k) {
                if (k >= slot.filled)
                    return 0.0f;
                const int index = position - k;
                return line[index < 0 ? index + length : index];
            };
            const float a = at(whole);
            return a + fraction * (at(whole + 1) - a);
        };

        for (int t = 0; t < n; ++t)
        {
            line[position] = feed[t];
            slot.filled = std::min(slot.filled + 1, length);

            float y = tap(slot.currentDelay);
            if (slot.crossfadeLeft > 0)
            {
                const float target = tap(slot.targetDelay);
                y += (1.0f - (float) slot.crossfadeLeft / (float) crossfadeSamples) * (target - y);
                if (--slot.crossfadeLeft == 0)
                    slot.currentDelay = slot.targetDelay;
            }

            slot.low180 += c180 * (y - slot.low180);
            slot.low710 += c710 * (y - slot.low710);
            slot.low2800 += c2800 * (y - slot.low2800);
            const float band0 = slot.low180;
            const float band1 = slot.low710 - slot.low180;
            const float band2 = slot.low2800 - slot.low710;
            const float band3 = y - slot.low2800;

            for (size_t b = 0; b < (size_t) bandCount; ++b)
                slot.bandGains[b] += smoothing * (gainTargets[b] - slot.bandGains[b]);
            slot.currentSend += smoothing * (send - slot.currentSend);

            destination[t] += (band0 * slot.bandGains[0] + band1 * slot.bandGains[1] + band2 * slot.bandGains[2]
                               + band3 * slot.bandGains[3])
                              * slot.currentSend * 0.70710677f;

            if (++position == length)
                position = 0;
        }

        // A non-finite feed sample must not silence the slot for good.
        if (! std::isfinite(slot.low180 + slot.low710 + slot.low2800))
            slot.low180 = slot.low710 = slot.low2800 = 0.0f;
    }

    for (int i = sources; i < slotCount; ++i)
        slots[(size_t) i] = SlotState {};

    writeIndex = (int) (((int64_t) writeIndex + n) % delayLength);
}
} // namespace hlv
