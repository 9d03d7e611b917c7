#include "engine/room/RoomCalibration.h"

#include <cmath>

namespace hlv
{
namespace
{
    const juce::Identifier stateType { "ROOM_CALIBRATION" }, referenceType { "REFERENCE" }, sourceType { "SOURCE" },
        versionName { "version" }, indexName { "index" };
    constexpr int stateVersion = 1;

    juce::Identifier gainName(int band) { return juce::Identifier("g" + juce::String(band)); }

    // Missing gains read as 0 dB; a gain that is not a finite number drops the source.
    bool readFiniteGains(const juce::ValueTree& source, ResponseEq::Gains& gains)
    {
        for (int band = 0; band < ResponseEq::numBands; ++band)
        {
            const double gain = source.getProperty(gainName(band), 0.0);
            if (! std::isfinite(gain))
                return false;
            gains[(size_t) band] = gain;
        }
        return true;
    }

    bool readIndex(const juce::ValueTree& source, int& index)
    {
        const double number = source.getProperty(indexName, -1.0);
        if (! (number >= 0.0 && number < RoomCalibration::maxSpeakers))
            return false;
        index = (int) number;
        return true;
    }
} // namespace

juce::ValueTree RoomCalibration::createState() const
{
    const juce::ScopedLock lock(calibrationLock);
    juce::ValueTree state(stateType);
    state.setProperty(versionName, stateVersion, nullptr);
    if (reference.isValid())
        state.appendChild(reference.createCopy(), nullptr);
    for (int slot = 0; slot < maxSpeakers; ++slot)
    {
        const auto& stored = storedGains[(size_t) slot];
        if (! stored)
            continue;
        juce::ValueTree source(sourceType);
        source.setProperty(indexName, slot, nullptr);
        for (int band = 0; band < ResponseEq::numBands; ++band)
            source.setProperty(gainName(band), (*stored)[(size_t) band], nullptr);
        state.appendChild(source, nullptr);
    }
    return state;
}

void RoomCalibration::restoreState(const juce::ValueTree& state)
{
    const juce::ScopedLock lock(calibrationLock);
    generation.fetch_add(1);
    for (auto& stored : storedGains)
        stored.reset();

    const bool usableRate = std::isfinite(sampleRate) && sampleRate > 0.0;
    const double designRate = usableRate ? sampleRate : 48000.0;
    if (state.isValid() && std::trunc((double) state.getProperty(versionName, 0.0)) == stateVersion)
    {
        for (const auto& child : state)
        {
            int index = -1;
            ResponseEq::Gains gains {};
            if (! child.hasType(sourceType) || ! readIndex(child, index) || ! readFiniteGains(child, gains)
                || ! ResponseEq::isStableAndFinite(ResponseEq::make(designRate, gains)))
                continue;
            for (int slot = 0; slot < index; ++slot)
                if (! storedGains[(size_t) slot])
                    storedGains[(size_t) slot] = ResponseEq::Gains {};
            storedGains[(size_t) index] = gains;
        }
    }

    const auto storedReference = state.getChildWithName(referenceType);
    reference = storedReference.isValid() ? storedReference.createCopy() : juce::ValueTree();

    if (! usableRate)
        return; // the preparation publishes the stored designs at its rate
    for (int i = 0; i < maxSpeakers; ++i)
    {
        const auto& stored = storedGains[(size_t) i];
        (*correctionChannels)[(size_t) i].publish(stored ? ResponseEq::make(sampleRate, *stored) : ResponseEq::identity());
    }
}
} // namespace hlv
