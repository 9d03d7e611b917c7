#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>
#include <vector>

namespace hlv::host
{
using ChannelType = juce::AudioChannelSet::ChannelType;

// The order in which the channels of a named input bus are read.
extern const std::array<ChannelType, 35> stemOrder;

// Index within `set` of its n-th channel counted in stem order; -1 when the
// set holds n or fewer channels of stem types. Does not allocate.
int mainStemChannelIndex(const juce::AudioChannelSet& set, int n) noexcept;

bool isNamedMainInputLayoutSupported(const juce::AudioProcessor::BusesLayout& layout);
bool isAudioUnitLayoutSupported(const juce::AudioProcessor::BusesLayout& layout);
bool isSixteenBusLayoutSupported(const juce::AudioProcessor::BusesLayout& layout);

// The hosts whose default buses differ; everything else is `other`.
enum class HostKind
{
    other,
    logicPro,
    reaper,
    cubaseOrNuendo
};

HostKind classifyHost(juce::PluginHostType::HostType type);

// A Cubase or Nuendo plug-in scanner: "vstscanner" or "vstscannermaster" below
// a folder whose name starts with Cubase or Nuendo (up to four levels up).
bool isSteinbergScanner(const juce::File& hostExecutable);

enum class DefaultBuses
{
    stereo,
    surround916,
    sixteenMonoInputs
};

DefaultBuses chooseDefaultBuses(juce::AudioProcessor::WrapperType wrapper, HostKind host,
                                const juce::File& hostExecutable);

struct BusDescription
{
    juce::String name;
    juce::AudioChannelSet layout;
};

struct BusesDescription
{
    std::vector<BusDescription> inputs;
    BusDescription output;
};

BusesDescription describeBuses(DefaultBuses buses);

// What the framework's current wrapper and host ask for.
DefaultBuses defaultBusesForCurrentHost();

bool isLayoutSupported(juce::AudioProcessor::WrapperType wrapper, int currentInputBusCount,
                       const juce::AudioProcessor::BusesLayout& layout);
} // namespace hlv::host
