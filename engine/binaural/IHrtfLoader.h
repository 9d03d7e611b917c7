/*
 * Lets callers load an HRTF file for a target sample rate through any implementation.
 */
#pragma once

#include "engine/binaural/HrtfLoadResult.h"

#include <juce_core/juce_core.h>

namespace hlv
{
class IHrtfLoader
{
public:
    virtual ~IHrtfLoader() = default;
    virtual HrtfLoadResult load(const juce::File& file, double targetSampleRate) const = 0;
};
} // namespace hlv
