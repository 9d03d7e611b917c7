#include "engine/room/RoomCalibration.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace hlv
{
RoomCalibration::RoomCalibration()
    : correctionChannels(std::make_unique<std::array<ResponseEqChannel, maxSpeakers>>())
{
}

void RoomCalibration::prepare(double newSampleRate, int blockSize)
{
    const juce::ScopedLock lock(calibrationLock);
    generation.fetch_add(1);
    sampleRate = newSampleRate;
    workBuffer.setSize(maxSpeakers, std::max(1, blockSize), false, true, false);
    workBuffer.clear();
    // A design at a rate that is not positive would be NaN and silence the feed.
    const bool usableRate = std::isfinite(newSampleRate) && newSampleRate > 0.0;
    for (int i = 0; i < maxSpeakers; ++i)
    {
        auto& channel = (*correctionChannels)[(size_t) i];
        channel.prepare(newSampleRate);
        const auto& stored = storedGains[(size_t) i];
        channel.publish(stored && usableRate ? ResponseEq::make(newSampleRate, *stored) : ResponseEq::identity());
    }
}

void RoomCalibration::invalidate()
{
    // Only a restore ever clears a stored calibration.
    const juce::ScopedLock lock(calibrationLock);
    generation.fetch_add(1);
    if (status.startsWith("Calibrating"))
        status = "Calibration cancelled; previous response retained";
}

void RoomCalibration::schedule(const RoomCalibrationScene& scene)
{
    const juce::ScopedLock lock(calibrationLock);
    pendingScene = scene;
    requestedGeneration = generation.fetch_add(1) + 1;
    status = "Calibrating room response...";
}

RoomCalibrationScene RoomCalibration::getPendingScene() const
{
    const juce::ScopedLock lock(calibrationLock);
    return pendingScene;
}

uint64_t RoomCalibration::getRequestedGeneration() const
{
    const juce::ScopedLock lock(calibrationLock);
    return requestedGeneration;
}

juce::String RoomCalibration::getStatus() const
{
    const juce::ScopedLock lock(calibrationLock);
    return status;
}

int RoomCalibration::storedCorrectionCount() const
{
    const juce::ScopedLock lock(calibrationLock);
    int count = 0;
    for (const auto& stored : storedGains)
        count += stored.has_value() ? 1 : 0;
    return count;
}

void RoomCalibration::storeCorrection(int slot, const ResponseEq::Gains& gainsDb)
{
    if (slot < 0 || slot >= maxSpeakers)
        return;
    const juce::ScopedLock lock(calibrationLock);
    storedGains[(size_t) slot] = gainsDb;
}

bool RoomCalibration::process(const juce::AudioBuffer<float>& feeds, int speakers, int n) noexcept
{
    if (n > workBuffer.getNumSamples() || n < 1)
        return false;
    const int active = std::clamp(std::min({ feeds.getNumChannels(), speakers, workBuffer.getNumChannels() }), 0, maxSpeakers);
    std::array<ResponseEqChannel*, maxSpeakers> channels;
    std::array<const float*, maxSpeakers> inputs;
    std::array<float*, maxSpeakers> outputs;
    for (int s = 0; s < active; ++s)
    {
        auto& channel = (*correctionChannels)[(size_t) s];
        channel.beginBlock();
        channels[(size_t) s] = &channel;
        inputs[(size_t) s] = feeds.getReadPointer(s);
        outputs[(size_t) s] = workBuffer.getWritePointer(s);
    }
    ResponseEqChannel::processChannels(channels.data(), inputs.data(), outputs.data(), active, n);
    return true;
}
} // namespace hlv
