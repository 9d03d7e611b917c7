#pragma once

#include "engine/binaural/HeadphoneEq.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace hlv
{
// The end of the audio callback: headphone EQ, output gain, silencing of every
// output other than the binaural pair, and the output meters. Audio thread.
class OutputStage
{
public:
    struct Meters
    {
        std::atomic<float>& left;
        std::atomic<float>& right;
    };

    // buffer: the host buffer, whose first outputBusChannels channels are the
    // main output bus; leftIndex and rightIndex are valid, distinct channels of it.
    static void process(HeadphoneEq& headphoneEq, juce::AudioBuffer<float>& buffer, int outputBusChannels,
                        int leftIndex, int rightIndex, float outputGain, Meters meters) noexcept;
};
} // namespace hlv
