/*
 * Measures the room on a background thread and turns the resulting gains into equaliser designs
 * for the loudspeaker feeds. schedule stores a scene with a generation number; run copies both,
 * measures without holding calibrationLock, and calls apply if that number is still the newest. A
 * later schedule, prepare or invalidate raises the counter, which cancels the measurement through
 * its callback and voids its result. process takes no lock: it filters the feeds into workBuffer
 * through the channels, which receive their designs from publishStoredDesigns.
 */
#include "engine/room/RoomCalibration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace hlv
{
namespace
{
    bool usableRate(double rate) { return std::isfinite(rate) && rate > 0.0; }
} // namespace

RoomCalibration::RoomCalibration()
    : juce::Thread("HLV room calibration"),
      correctionChannels(std::make_unique<std::array<ResponseEqChannel, maxSpeakers>>())
{
    startThread(juce::Thread::Priority::low);
}

RoomCalibration::~RoomCalibration()
{
    // The exit flag goes up before notify, so a thread woken from its wait sees it and leaves the
    // loop. A running measurement ends when it next polls its callback.
    signalThreadShouldExit();
    generation.fetch_add(1);
    notify();
    stopThread(-1);
}

void RoomCalibration::schedule(const RoomCalibrationScene& scene)
{
    {
        const juce::ScopedLock lock(calibrationLock);
        pendingScene = scene;
        // fetch_add returns the old value, so a counter at 4 gives request 5. Storing it under the
        // same lock as the scene keeps run from pairing one scene with another's number.
        requestedGeneration = generation.fetch_add(1) + 1;
        status = "Calibrating room response...";
    }
    notify();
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

void RoomCalibration::run()
{
    uint64_t copied = 0;
    while (! threadShouldExit())
    {
        std::optional<RoomCalibrationScene> scene;
        uint64_t request = 0;
        {
            const juce::ScopedLock lock(calibrationLock);
            // Both numbers start at 0, so nothing runs before the first schedule. Scenes scheduled
            // during a measurement overwrite each other, and just the last one is picked up here.
            if (requestedGeneration != copied)
            {
                scene = pendingScene;
                request = copied = requestedGeneration;
            }
        }

        // After a prepare or invalidate the counter is ahead of the request, so the request counts
        // as copied but is dropped.
        if (scene && generation.load() == request)
        {
            auto result = measureRoomCalibration(
                *scene, [this, request] { return threadShouldExit() || generation.load() != request; });
            // The lock was free during the measurement, so the generation is tested again.
            // schedule, prepare and invalidate raise it under this lock and so cannot slip in
            // between the test and apply.
            const juce::ScopedLock lock(calibrationLock);
            // A stale result changes nothing, not even the status.
            if (generation.load() == request)
                apply(*scene, std::move(result));
        }

        wait(50);
    }
}

void RoomCalibration::apply(const RoomCalibrationScene& scene, RoomCalibrationResult result)
{
    if (! result.success)
    {
        status = result.message;
        return;
    }
    // A loudspeaker that was silent or disabled keeps its earlier correction.
    const size_t kept = std::min(storedGains.size(), result.gainsDb.size());
    // The new list replaces the old one, length included: going from 8 slots to 6 drops the last
    // two, and a silent slot beyond the old length stays at 0 dB.
    for (size_t j = 0; j < kept; ++j)
        if (! result.valid[j])
            result.gainsDb[j] = storedGains[j];
    storedGains = result.gainsDb;
    reference = buildReference(scene, result);
    publishStoredDesigns();
    status = calibratedStatus(result);
}

juce::String RoomCalibration::calibratedStatus(const RoomCalibrationResult& result)
{
    return "Room calibrated (" + juce::String(result.fitErrorDb, 2) + " dB fit error)"
         + (result.tailTruncated ? "; tail measurement truncated" : "");
}

void RoomCalibration::publishStoredDesigns()
{
    // A design at a rate that is not positive would be NaN and silence the feed.
    const bool rateUsable = usableRate(sampleRate);
    // Slots beyond the stored list are published too, so that a shorter list puts them back to the
    // identity.
    for (int i = 0; i < maxSpeakers; ++i)
    {
        auto& channel = (*correctionChannels)[(size_t) i];
        channel.publish(rateUsable && (size_t) i < storedGains.size() ? ResponseEq::make(sampleRate, storedGains[(size_t) i])
                                                                       : ResponseEq::identity());
    }
}

void RoomCalibration::prepare(double newSampleRate, int blockSize)
{
    const juce::ScopedLock lock(calibrationLock);
    generation.fetch_add(1);
    sampleRate = newSampleRate;
    const int samples = std::max(1, blockSize);
    if (workBuffer.getNumChannels() != maxSpeakers || workBuffer.getNumSamples() != samples)
        workBuffer.setSize(maxSpeakers, samples, false, true, false);
    workBuffer.clear();
    for (auto& channel : *correctionChannels)
        channel.prepare(newSampleRate);
    publishStoredDesigns();
}

void RoomCalibration::invalidate()
{
    // Only a restore ever clears a stored calibration.
    const juce::ScopedLock lock(calibrationLock);
    generation.fetch_add(1);
    if (status.startsWith("Calibrating"))
        status = "Calibration cancelled; previous response retained";
}

int RoomCalibration::storedCorrectionCount() const
{
    const juce::ScopedLock lock(calibrationLock);
    return (int) storedGains.size();
}

void RoomCalibration::storeCorrection(int slot, const ResponseEq::Gains& gainsDb)
{
    if (slot < 0 || slot >= maxSpeakers)
        return;
    const juce::ScopedLock lock(calibrationLock);
    // Storing slot 5 in an empty list makes six entries, the first five at 0 dB. The channel keeps
    // its present design until publishStoredDesigns runs.
    if (storedGains.size() <= (size_t) slot)
        storedGains.resize((size_t) slot + 1, ResponseEq::Gains {});
    storedGains[(size_t) slot] = gainsDb;
}

std::vector<ResponseEq::Gains> RoomCalibration::getStoredGains() const
{
    const juce::ScopedLock lock(calibrationLock);
    return storedGains;
}

juce::ValueTree RoomCalibration::getReference() const
{
    const juce::ScopedLock lock(calibrationLock);
    // A ValueTree is a shared handle, so a plain copy would let the caller reach the same node
    // outside the lock.
    return reference.createCopy();
}

juce::String RoomCalibration::getStatus() const
{
    const juce::ScopedLock lock(calibrationLock);
    return status;
}

double RoomCalibration::getSampleRate() const
{
    const juce::ScopedLock lock(calibrationLock);
    return sampleRate;
}

bool RoomCalibration::process(const juce::AudioBuffer<float>& feeds, int speakers, int n) noexcept
{
    if (n > workBuffer.getNumSamples() || n < 1)
        return false;
    // The smallest of the three counts wins, and the pointer arrays are filled just up to it;
    // entries beyond stay uninitialised, so the same count must go to processChannels.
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
