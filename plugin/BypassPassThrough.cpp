/*
 * Rearranges a bypassed block in place so that inputs come out on matching output channels. The
 * entry point chooses by channel counts: sixteen input buses are reordered frame by frame, mono is
 * doubled into stereo, and otherwise samples stay where they are while outputs without an input
 * are silenced.
 */
#include "plugin/BypassPassThrough.h"
#include "plugin/BusLayouts.h"
#include "plugin/InputGathering.h"

#include <array>

namespace hlv::host
{
namespace
{
    void reorderSixteenBuses(const juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer, int inputs)
    {
        constexpr int outputs = 16;
        std::array<int, outputs> sourceOf;
        // -1 marks an output that no bus feeds; the frame loop writes silence there.
        sourceOf.fill(-1);

        const auto* outputBus = processor.getBus(false, 0);
        const auto& outputLayout = outputBus->getCurrentLayout();
        const bool discreteOutput = isDiscreteSet(outputLayout);

        // Counts enabled buses only, because a disabled bus has no channel in the buffer: with
        // buses 0 and 2 enabled, bus 2 reads channel 1.
        int channel = 0;
        for (int bus = 0; bus < 16 && channel < inputs; ++bus)
        {
            const auto* inputBus = processor.getBus(true, bus);
            if (inputBus == nullptr || inputBus->getCurrentLayout().size() == 0)
                continue;
            // A discrete output takes the bus number as its channel; a named one needs the stem
            // order translated, and -1 drops the input.
            const int target = discreteOutput ? bus : mainStemChannelIndex(outputLayout, bus);
            if (target >= 0 && target < outputs)
                sourceOf[(size_t) target] = channel;
            ++channel;
        }

        const int samples = buffer.getNumSamples();
        if (samples <= 0)
            return;

        std::array<float*, outputs> channels;
        for (int o = 0; o < outputs; ++o)
            channels[(size_t) o] = buffer.getWritePointer(o);

        // Inputs and outputs share memory, so the whole frame is copied out before any output
        // overwrites a channel still to be read.
        std::array<float, outputs> frame {};
        for (int k = 0; k < samples; ++k)
        {
            for (int c = 0; c < inputs; ++c)
                frame[(size_t) c] = channels[(size_t) c][k];
            for (int o = 0; o < outputs; ++o)
            {
                const int source = sourceOf[(size_t) o];
                channels[(size_t) o][k] = source >= 0 ? frame[(size_t) source] : 0.0f;
            }
        }
    }
} // namespace

void applyBypassPassThrough(const juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer) noexcept
{
    const int bufferChannels = buffer.getNumChannels();
    const int totalInputs = processor.getTotalNumInputChannels();
    const int inputs = std::min(bufferChannels, totalInputs);
    const int outputs = std::min(bufferChannels, processor.getTotalNumOutputChannels());
    const int samples = buffer.getNumSamples();

    // outputs is capped by the buffer, so 16 here guarantees the sixteen write pointers taken in
    // the reordering.
    if (processor.getBusCount(true) == 16 && outputs == 16)
    {
        reorderSixteenBuses(processor, buffer, std::min(inputs, 16));
        return;
    }

    if (inputs == 1 && outputs == 2)
    {
        if (samples >= 1 && ! buffer.hasBeenCleared())
            buffer.copyFrom(1, 0, buffer, 0, 0, samples);
        return;
    }

    if (totalInputs < outputs && ! buffer.hasBeenCleared())
        for (int c = inputs; c < outputs; ++c)
            buffer.clear(c, 0, samples);
}
} // namespace hlv::host
