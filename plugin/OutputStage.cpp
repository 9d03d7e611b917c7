/*
 * Finishes a host buffer in place: the left and right channels go through the EQ and then the
 * gain, and the other bus channels are silenced before the peaks are stored.
 */
#include "plugin/OutputStage.h"

#include <algorithm>

namespace hlv
{
void OutputStage::process(HeadphoneEq& headphoneEq, juce::AudioBuffer<float>& buffer, int outputBusChannels,
                          int leftIndex, int rightIndex, float outputGain, Meters meters) noexcept
{
    const int numSamples = buffer.getNumSamples();
    // The buffer may hold more channels than the output bus; those beyond it are left as they are.
    const int busChannels = std::min(outputBusChannels, buffer.getNumChannels());
    // With an unusable pair nothing is touched: buffer and meters keep their earlier contents.
    if (leftIndex < 0 || rightIndex < 0 || leftIndex >= busChannels || rightIndex >= busChannels
        || leftIndex == rightIndex)
    {
        jassertfalse;
        return;
    }

    float* stereo[] = { buffer.getWritePointer(leftIndex), buffer.getWritePointer(rightIndex) };
    headphoneEq.process(stereo, 2, numSamples);

    if (numSamples > 0)
    {
        buffer.applyGain(leftIndex, 0, numSamples, outputGain);
        buffer.applyGain(rightIndex, 0, numSamples, outputGain);
    }

    for (int channel = 0; channel < busChannels; ++channel)
        if (channel != leftIndex && channel != rightIndex && numSamples > 0)
            buffer.clear(channel, 0, numSamples);

    // Measured after EQ and gain, so the meters follow the finished signal; an empty block stores
    // 0.
    const float peakLeft = numSamples > 0 ? buffer.getMagnitude(leftIndex, 0, numSamples) : 0.0f;
    const float peakRight = numSamples > 0 ? buffer.getMagnitude(rightIndex, 0, numSamples) : 0.0f;
    meters.left.store(peakLeft, std::memory_order_relaxed);
    meters.right.store(peakRight, std::memory_order_relaxed);
}
} // namespace hlv
