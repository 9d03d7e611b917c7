#pragma once

#include "morvel/CorrectionProfiles.h"
#include "morvel/EqConfig.h"
#include "morvel/EqEngine.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>

namespace hlv
{
// The processor's headphone equaliser: keeps the configuration for the editor
// and the host state, and hands a compact specification to the audio thread
// through a spin lock that the audio thread only ever tries.
class HeadphoneEq
{
public:
    struct Specification
    {
        double preampDb = 0.0;
        std::array<morvel::EqFilter, morvel::maxEqFilters> filters {};
        std::size_t filterCount = 0;
        bool hasConfig = false;
        int curvePreset = 1; // 0 no correction curve, 1..4 a morvel::CurvePreset
    };

    // Message or state thread. An empty optional removes the headphone EQ.
    void setConfiguration(std::optional<morvel::EqConfig> newConfig, morvel::CurvePreset preset);

    // Audio side; called by the processor's preparation while audio is stopped.
    void prepare(double sampleRate);

    // Audio thread, once per host block: takes a pending specification while no
    // cross-fade runs, then equalises the two binaural channels in place.
    void process(float* const* channels, int numChannels, int numSamples) noexcept;

    juce::CriticalSection lock;
    std::optional<morvel::EqConfig> config;
    juce::SpinLock pendingLock;
    Specification pendingSpec;
    std::uint64_t pendingChangeCount = 0;
    std::uint64_t takenChangeCount = 0;
    morvel::EqEngine engine;
    morvel::CurvePreset curvePreset = morvel::CurvePreset::inEar711Gras;
    bool custom = false;

private:
    void takePendingSpecification() noexcept;
};
} // namespace hlv
