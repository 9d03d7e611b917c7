/*
 * Chooses the plugin's default buses from the wrapper and host, and judges the bus layouts a host
 * proposes. defaultBusesForCurrentHost() gathers the host facts and passes them to
 * chooseDefaultBuses(), whose result describeBuses() turns into named buses. isLayoutSupported()
 * sends a proposal to one of three rule sets, for a named main input, an Audio Unit main input or
 * sixteen mono inputs. The functions keep no state between calls.
 */
#include "plugin/BusLayouts.h"

namespace hlv::host
{
using Set = juce::AudioChannelSet;

// The order here defines the channel numbering of mainStemChannelIndex(), independent of a set's
// own order, so moving an entry renumbers channels.
const std::array<ChannelType, 35> stemOrder { {
    Set::left, Set::right, Set::centre, Set::LFE,
    Set::leftSurround, Set::rightSurround, Set::leftSurroundSide, Set::rightSurroundSide,
    Set::leftSurroundRear, Set::rightSurroundRear, Set::wideLeft, Set::wideRight,
    Set::leftCentre, Set::rightCentre, Set::centreSurround,
    Set::topFrontLeft, Set::topFrontRight, Set::topFrontCentre,
    Set::topSideLeft, Set::topSideRight, Set::topMiddle,
    Set::topRearLeft, Set::topRearRight, Set::topRearCentre, Set::LFE2,
    Set::bottomFrontLeft, Set::bottomFrontRight, Set::bottomFrontCentre,
    Set::bottomSideLeft, Set::bottomSideRight,
    Set::bottomRearLeft, Set::bottomRearRight, Set::bottomRearCentre,
    Set::proximityLeft, Set::proximityRight,
} };

// Counts the table's types that are present in the set and returns the set's own index for the
// n-th, from 0. In a quadraphonic set, n = 2 skips the absent centre and LFE and gives left
// surround. A negative or too large n gives -1.
int mainStemChannelIndex(const juce::AudioChannelSet& set, int n) noexcept
{
    if (n < 0)
        return -1;
    int seen = 0;
    for (auto type : stemOrder)
    {
        const int index = set.getChannelIndexForType(type);
        if (index < 0)
            continue;
        if (seen == n)
            return index;
        ++seen;
    }
    return -1;
}

namespace
{
    bool isMono(const Set& set) { return set == Set::mono(); }
    bool containsLeftAndRight(const Set& set)
    {
        return set.getChannelIndexForType(Set::left) >= 0 && set.getChannelIndexForType(Set::right) >= 0;
    }
    // Finding the last of n channels proves that all n are in stemOrder, since a table entry
    // matches at most one channel. Left, right and one discrete channel match two entries, so n -
    // 1 = 2 finds nothing.
    bool allStemTypes(const Set& set)
    {
        const int n = set.size();
        return n > 0 && mainStemChannelIndex(set, n - 1) != -1;
    }
    bool isDiscreteFor(const Set& set) { return set == Set::discreteChannels(set.size()); }
} // namespace

// Mono must go to stereo; otherwise the output must equal the input and contain left and right, so
// 5.1 to 5.1 passes and 5.1 to stereo fails.
bool isNamedMainInputLayoutSupported(const juce::AudioProcessor::BusesLayout& layout)
{
    if (layout.inputBuses.size() != 1 || layout.outputBuses.size() != 1)
        return false;
    const auto& in = layout.inputBuses.getReference(0);
    const auto& out = layout.outputBuses.getReference(0);
    if (in.size() < 1 || in.size() > 64 || ! allStemTypes(in))
        return false;
    if (isMono(in))
        return out == Set::stereo();
    return out == in && containsLeftAndRight(in);
}

// Unlike the named rules, this also takes discrete sets, whose channels have no speaker names. A
// single channel of either kind must go to stereo.
bool isAudioUnitLayoutSupported(const juce::AudioProcessor::BusesLayout& layout)
{
    if (layout.inputBuses.size() != 1 || layout.outputBuses.size() != 1)
        return false;
    const auto& in = layout.inputBuses.getReference(0);
    const auto& out = layout.outputBuses.getReference(0);
    if (in.size() < 1 || in.size() > 64)
        return false;
    if (! isDiscreteFor(in) && ! allStemTypes(in))
        return false;
    if (in.size() == 1)
        return out == Set::stereo();
    if (out.size() <= 1 || out.size() != in.size())
        return false;
    // The sizes are equal here. Differing sets pass only as a two-channel mix of stereo and
    // discrete, so discrete 6 to 5.1 is refused.
    if (in != out)
    {
        if (in.size() != 2)
            return false;
        if (in != Set::stereo() && ! isDiscreteFor(in))
            return false;
        if (out != Set::stereo() && out != Set::discreteChannels(2))
            return false;
    }
    if (isDiscreteFor(out))
        return true;
    return allStemTypes(out) && containsLeftAndRight(out);
}

// Disabled inputs are skipped, but at least one must be enabled and those enabled must be mono.
// With 5 enabled, the output may be discrete 5, discrete 16 or 9.1.6; with 1 enabled it may be
// discrete 2, stereo, discrete 16 or 9.1.6.
bool isSixteenBusLayoutSupported(const juce::AudioProcessor::BusesLayout& layout)
{
    if (layout.inputBuses.size() != 16 || layout.outputBuses.size() != 1)
        return false;
    int enabled = 0;
    for (const auto& bus : layout.inputBuses)
    {
        if (bus.isDisabled())
            continue;
        if (! isMono(bus))
            return false;
        ++enabled;
    }
    if (enabled == 0)
        return false;
    const auto& out = layout.outputBuses.getReference(0);
    return out == Set::discreteChannels(std::max(enabled, 2)) || out == Set::discreteChannels(16)
           || out == Set::create9point1point6() || (enabled <= 2 && out == Set::stereo());
}

HostKind classifyHost(juce::PluginHostType::HostType type)
{
    using H = juce::PluginHostType;
    static constexpr H::HostType steinberg[] = {
        H::SteinbergCubase4,    H::SteinbergCubase5,   H::SteinbergCubase5Bridged, H::SteinbergCubase6,
        H::SteinbergCubase7,    H::SteinbergCubase8,   H::SteinbergCubase8_5,      H::SteinbergCubase9,
        H::SteinbergCubase9_5,  H::SteinbergCubase10,  H::SteinbergCubase10_5,     H::SteinbergCubaseGeneric,
        H::SteinbergNuendo3,    H::SteinbergNuendo4,   H::SteinbergNuendo5,        H::SteinbergNuendoGeneric,
    };
    if (type == H::AppleLogic)
        return HostKind::logicPro;
    if (type == H::Reaper)
        return HostKind::reaper;
    if (std::find(std::begin(steinberg), std::end(steinberg), type) != std::end(steinberg))
        return HostKind::cubaseOrNuendo;
    return HostKind::other;
}

// Looks at the executable's folder and up to three above it, so "Cubase 12/a/b/c/vstscanner.exe"
// matches but one level deeper does not.
bool isSteinbergScanner(const juce::File& hostExecutable)
{
    const auto name = hostExecutable.getFileNameWithoutExtension();
    if (! name.equalsIgnoreCase("vstscanner") && ! name.equalsIgnoreCase("vstscannermaster"))
        return false;
    auto folder = hostExecutable.getParentDirectory();
    for (int level = 0; level < 4; ++level)
    {
        const auto folderName = folder.getFileName();
        if (folderName.startsWithIgnoreCase("Cubase") || folderName.startsWithIgnoreCase("Nuendo"))
            return true;
        const auto parent = folder.getParentDirectory();
        // The root is its own parent, so the climb ends there.
        if (parent == folder)
            break;
        folder = parent;
    }
    return false;
}

DefaultBuses chooseDefaultBuses(juce::AudioProcessor::WrapperType wrapper, HostKind host,
                                const juce::File& hostExecutable)
{
    using W = juce::AudioProcessor::WrapperType;
    if (wrapper == W::wrapperType_AudioUnit && host == HostKind::logicPro)
        return DefaultBuses::stereo;
    // This has to come before the stereo rule below, which would also catch VST3 in Cubase or
    // Nuendo. What reaches the last return is VST3 in Logic or Reaper, Audio Unit in Reaper, and
    // wrappers other than VST3, Audio Unit and AAX.
    if (wrapper == W::wrapperType_VST3
        && (host == HostKind::cubaseOrNuendo || isSteinbergScanner(hostExecutable)))
        return DefaultBuses::surround916;
    if ((wrapper == W::wrapperType_VST3 || wrapper == W::wrapperType_AudioUnit)
        && host != HostKind::logicPro && host != HostKind::reaper)
        return DefaultBuses::stereo;
    if (wrapper == W::wrapperType_AAX)
        return DefaultBuses::stereo;
    return DefaultBuses::sixteenMonoInputs;
}

BusesDescription describeBuses(DefaultBuses buses)
{
    switch (buses)
    {
        case DefaultBuses::stereo:
            return { { { "Main Input", Set::stereo() } }, { "Output", Set::stereo() } };
        case DefaultBuses::surround916:
            return { { { "Main Input", Set::create9point1point6() } }, { "Output", Set::create9point1point6() } };
        case DefaultBuses::sixteenMonoInputs:
            break;
    }
    // The sixteen inputs match the sixteen channels of 9.1.6, and this layout passes
    // isSixteenBusLayoutSupported().
    BusesDescription description { {}, { "Output", Set::create9point1point6() } };
    for (int i = 1; i <= 16; ++i)
        description.inputs.push_back({ "Input " + juce::String(i), Set::mono() });
    return description;
}

DefaultBuses defaultBusesForCurrentHost()
{
    const juce::PluginHostType hostType;
    const auto executable = juce::File::getSpecialLocation(juce::File::hostApplicationPath);
    return chooseDefaultBuses(juce::PluginHostType::jucePlugInClientCurrentWrapperType,
                              classifyHost(hostType.type), executable);
}

// currentInputBusCount describes the processor as it is now, while layout is the proposal. A VST3
// or Audio Unit with one input bus therefore refuses a sixteen-bus proposal, because its rules
// demand one input.
bool isLayoutSupported(juce::AudioProcessor::WrapperType wrapper, int currentInputBusCount,
                       const juce::AudioProcessor::BusesLayout& layout)
{
    using W = juce::AudioProcessor::WrapperType;
    if (wrapper == W::wrapperType_VST3 && currentInputBusCount == 1)
        return isNamedMainInputLayoutSupported(layout);
    if (wrapper == W::wrapperType_AudioUnit && currentInputBusCount == 1)
        return isAudioUnitLayoutSupported(layout);
    if (layout.inputBuses.size() == 1)
        return isNamedMainInputLayoutSupported(layout);
    if (layout.inputBuses.size() == 16 && layout.outputBuses.size() == 1)
        return isSixteenBusLayoutSupported(layout);
    return false;
}
} // namespace hlv::host
