/*
 * Passes equaliser settings from the control side to the audio side. setConfiguration stores the
 * configuration under one lock, then publishes a flat copy under a spin lock and raises a change
 * counter. Each process call, unless a cross-fade is running, looks for a new count, loads that
 * copy into the bank not being heard and starts a fade to it. Several changes between two blocks
 * collapse into the latest one.
 */
#include "engine/binaural/HeadphoneEq.h"

#include <algorithm>

namespace hlv
{
void HeadphoneEq::setConfiguration(std::optional<morvel::EqConfig> newConfig, morvel::CurvePreset preset)
{
    const juce::ScopedLock scopedLock(lock);

    config = std::move(newConfig);

    // A value outside 1..4, for example from a cast integer, falls back to inEar711Gras.
    const auto presetValue = static_cast<int>(preset);
    curvePreset = presetValue >= 1 && presetValue <= 4 ? preset : morvel::CurvePreset::inEar711Gras;

    Specification spec;
    if (config)
    {
        spec.preampDb = config->preampDb;
        spec.filters = config->filters;
        spec.filterCount = config->filterCount;
        spec.hasConfig = true;
    }
    spec.curvePreset = custom ? 0 : static_cast<int>(curvePreset);

    // Held just for the copy and the count, so the audio thread's try rarely fails.
    const juce::SpinLock::ScopedLockType pending(pendingLock);
    pendingSpec = spec;
    ++pendingChangeCount;
}

void HeadphoneEq::prepare(double sampleRate)
{
    engine.prepare(sampleRate);
}

void HeadphoneEq::takePendingSpecification() noexcept
{
    Specification spec;
    {
        // A failed try leaves takenChangeCount alone, so the change is picked up by a later block
        // instead of making this one wait.
        const juce::SpinLock::ScopedTryLockType pending(pendingLock);
        if (! pending.isLocked() || takenChangeCount == pendingChangeCount)
            return;
        spec = pendingSpec;
        takenChangeCount = pendingChangeCount;
    }

    // Banks are 0 and 1; the one not current can be rewritten without touching what is playing.
    const int idle = 1 - engine.currentBank;
    auto& bank = engine.banks[static_cast<std::size_t>(idle)];
    if (spec.hasConfig)
    {
        bank.preampDb = spec.preampDb;
        bank.filterCount = std::min(spec.filterCount, morvel::maxEqFilters);
        std::copy_n(spec.filters.begin(), bank.filterCount, bank.filters.begin());
        bank.configured = true;
        bank.reset();
        bank.curvePreset = spec.curvePreset >= 0 && spec.curvePreset <= 4 ? spec.curvePreset : 1;
    }
    else
    {
        bank.preampDb = 0.0;
        bank.filterCount = 0;
        bank.configured = false;
        bank.reset();
    }
    engine.startCrossfadeTo(idle);
}

void HeadphoneEq::process(float* const* channels, int numChannels, int numSamples) noexcept
{
    const juce::ScopedNoDenormals noDenormals;
    // During a fade both banks are in use, so a new specification has to stay pending.
    if (engine.nextBank < 0)
        takePendingSpecification();
    engine.process(channels, numChannels, numSamples);
}
} // namespace hlv
