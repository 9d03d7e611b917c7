/*
 * Turns a processor's bus layout into flat channel numbers, then into read pointers for one
 * buffer. findBusFacts walks the input buses to write the columns and looks up the pair in the
 * first output bus; gatherInputs follows those columns into a buffer. Comparing the stored counts
 * with describes tells a caller whether the facts still fit the processor.
 */
#include "plugin/InputGathering.h"
#include "plugin/BusLayouts.h"

namespace hlv
{
bool isDiscreteSet(const juce::AudioChannelSet& set) noexcept
{
    const int channels = set.size();
    for (int k = 0; k < channels; ++k)
        if (set.getTypeOfChannel(k) <= juce::AudioChannelSet::ambisonicACN35)
            return false;
    return true;
}

bool BusFacts::describes(const juce::AudioProcessor& processor) const noexcept
{
    return totalInputChannels == processor.getTotalNumInputChannels()
           && totalOutputChannels == processor.getTotalNumOutputChannels()
           && inputBusCount == processor.getBusCount(true) && outputBusCount == processor.getBusCount(false);
}

BusFacts findBusFacts(const juce::AudioProcessor& processor) noexcept
{
    BusFacts facts;
    facts.totalInputChannels = processor.getTotalNumInputChannels();
    facts.totalOutputChannels = processor.getTotalNumOutputChannels();
    facts.inputBusCount = processor.getBusCount(true);
    facts.outputBusCount = processor.getBusCount(false);

    // inputChannels has 64 slots, so a processor with 70 inputs fills at most 64 columns and
    // append drops the rest.
    const int limit = juce::jlimit(0, 64, facts.totalInputChannels);
    auto append = [&](int channel) {
        if (facts.inputCount < limit)
            facts.inputChannels[(size_t) facts.inputCount++] = channel;
    };

    int firstChannel = 0;
    for (int b = 0; b < facts.inputBusCount && facts.inputCount < limit; ++b)
    {
        const auto& layout = processor.getBus(true, b)->getCurrentLayout();
        const int channels = layout.size();
        // A mono bus gives one column; a wider bus gives columns only when it is the sole input
        // bus. Bus sizes 2 and 1 thus yield a single column, reading channel 2.
        if (channels == 1)
            append(firstChannel);
        else if (channels > 1 && facts.inputBusCount == 1)
        {
            if (isDiscreteSet(layout))
                for (int k = 0; k < channels; ++k)
                    append(firstChannel + k);
            else
                for (int k = 0; k < channels; ++k)
                {
                    // A negative index leaves this stem out and later stems close up, so
                    // inputCount can be below the bus size.
                    const int index = host::mainStemChannelIndex(layout, k);
                    if (index >= 0)
                        append(firstChannel + index);
                }
        }
        // Skipped buses still occupy host channels, so the offset moves past them too.
        firstChannel += channels;
    }

    if (const auto* output = processor.getBus(false, 0))
    {
        const auto& layout = output->getCurrentLayout();
        facts.outputChannels = layout.size();
        if (isDiscreteSet(layout))
        {
            // Set without regard to size: a one-channel bus also gets 1 as its right index, so
            // compare with outputChannels before use.
            facts.leftIndex = 0;
            facts.rightIndex = 1;
        }
        else
        {
            facts.leftIndex = layout.getChannelIndexForType(juce::AudioChannelSet::left);
            facts.rightIndex = layout.getChannelIndexForType(juce::AudioChannelSet::right);
        }
    }
    return facts;
}

GatheredInputs gatherInputs(const BusFacts& facts, const juce::AudioBuffer<float>& buffer) noexcept
{
    GatheredInputs gathered;
    gathered.count = facts.inputCount;
    for (int i = 0; i < facts.inputCount; ++i)
    {
        // A channel beyond the buffer keeps its column as a null pointer, so later columns do not
        // shift.
        const int channel = facts.inputChannels[(size_t) i];
        gathered.channels[(size_t) i] = channel < buffer.getNumChannels() ? buffer.getReadPointer(channel) : nullptr;
    }
    return gathered;
}
} // namespace hlv
