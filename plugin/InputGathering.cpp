#include "plugin/InputGathering.h"
#include "plugin/BusLayouts.h"

namespace hlv
{
GatheredInputs gatherInputs(const juce::AudioProcessor& processor, const juce::AudioBuffer<float>& buffer) noexcept
{
    GatheredInputs gathered;
    const int limit = juce::jlimit(0, 64, processor.getTotalNumInputChannels());
    const int busCount = processor.getBusCount(true);
    int firstChannel = 0;

    auto append = [&](int channel) {
        if (gathered.count < limit)
            gathered.channels[(size_t) gathered.count++] =
                channel < buffer.getNumChannels() ? buffer.getReadPointer(channel) : nullptr;
    };

    for (int b = 0; b < busCount && gathered.count < limit; ++b)
    {
        const auto* bus = processor.getBus(true, b);
        const auto& layout = bus->getCurrentLayout();
        const int channels = layout.size();
        if (channels == 1)
            append(firstChannel);
        else if (channels > 1 && busCount == 1)
        {
            if (layout.isDiscreteLayout())
                for (int k = 0; k < channels; ++k)
                    append(firstChannel + k);
            else
                for (int k = 0; k < channels; ++k)
                {
                    const int index = host::mainStemChannelIndex(layout, k);
                    if (index >= 0)
                        append(firstChannel + index);
                }
        }
        firstChannel += channels;
    }
    return gathered;
}
} // namespace hlv
