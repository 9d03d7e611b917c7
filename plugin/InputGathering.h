#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>

namespace hlv
{
// True when every channel of the set is a discrete one. Unlike the framework's
// own query (which builds an array on the heap) it allocates nothing.
bool isDiscreteSet(const juce::AudioChannelSet& set) noexcept;

// What the audio callback needs to know about the buses, worked out when the
// layout is set (at preparation) rather than per block.
struct BusFacts
{
    // The layout these facts belong to.
    int totalInputChannels = 0;
    int totalOutputChannels = 0;
    int inputBusCount = 0;
    int outputBusCount = 0;

    // Host channel of each routing column: the sixteen mono buses in bus
    // order, or one named bus in stem order.
    std::array<int, 64> inputChannels {};
    int inputCount = 0;

    // The main output bus: its size and where the binaural pair goes (-1
    // when the bus has no such channel).
    int outputChannels = 0;
    int leftIndex = -1;
    int rightIndex = -1;

    // False once the processor's buses no longer match.
    bool describes(const juce::AudioProcessor& processor) const noexcept;
};

// Allocates nothing, so the audio thread may also call it when the buses
// changed without a new preparation.
BusFacts findBusFacts(const juce::AudioProcessor& processor) noexcept;

// The host input channels in the order the routing matrix's columns read them.
struct GatheredInputs
{
    std::array<const float*, 64> channels {};
    int count = 0;
};

GatheredInputs gatherInputs(const BusFacts& facts, const juce::AudioBuffer<float>& buffer) noexcept;
} // namespace hlv
