#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <cstddef>
#include <optional>

namespace morvel
{
enum class EqFilterType : int
{
    lowShelf = 0,
    peaking = 1,
    highShelf = 2
};

struct EqFilter
{
    bool enabled = false;
    EqFilterType type = EqFilterType::peaking;
    double frequencyHz = 1000.0;
    double gainDb = 0.0;
    double q = 0.707;
};

constexpr std::size_t maxEqFilters = 32;

struct EqConfig
{
    double preampDb = 0.0;
    std::array<EqFilter, maxEqFilters> filters {};
    std::size_t filterCount = 0;
    juce::String sourceFileName;
};

// "LSC", "PK" or "HSC"; an unknown type gives an empty string.
juce::String filterTypeText(EqFilterType type);

juce::ValueTree configToValueTree(const EqConfig& config);

// Strict: any missing, mistyped or out-of-range item rejects the whole tree.
std::optional<EqConfig> configFromValueTree(const juce::ValueTree& tree);
} // namespace morvel
