/*
 * Pins down the bus decisions with tables of cases: which default buses a wrapper and host get,
 * which layouts are accepted, and where each channel of a stem sits. The small builders assemble
 * layouts, and each row states the answer it expects. The named and sixteen-bus rules are called
 * directly and again through isLayoutSupported, whose bus count of 1 or 16 goes with the matching
 * rule, so the dispatcher and the rules cannot drift apart.
 */
#include <gtest/gtest.h>
#include "plugin/BusLayouts.h"

using namespace hlv::host;
using Set = juce::AudioChannelSet;
using Layout = juce::AudioProcessor::BusesLayout;
using W = juce::AudioProcessor::WrapperType;

namespace
{
Layout oneBus(const Set& in, const Set& out)
{
    Layout layout;
    layout.inputBuses.add(in);
    layout.outputBuses.add(out);
    return layout;
}

// The layout has sixteen input buses whatever is enabled, since a disabled bus still takes its
// place in the list. Indices in enabled must lie between 0 and 15.
Layout sixteenBuses(std::initializer_list<int> enabled, const Set& out, const Set& enabledLayout = Set::mono())
{
    Layout layout;
    for (int i = 0; i < 16; ++i)
        layout.inputBuses.add(Set::disabled());
    for (int i : enabled)
        layout.inputBuses.getReference(i) = enabledLayout;
    layout.outputBuses.add(out);
    return layout;
}

// Builds sets that have no ready-made factory. The order of the types does not matter, because a
// channel set keeps its own fixed order.
Set withTypes(std::initializer_list<Set::ChannelType> types)
{
    Set set;
    for (auto t : types)
        set.addChannel(t);
    return set;
}
} // namespace

TEST(BusLayouts, DefaultBusesPerWrapperAndHost)
{
    const juce::File noHost("/usr/bin/somehost");
    struct Row
    {
        W wrapper;
        HostKind host;
        const char* executable;
        DefaultBuses expected;
    };
    // When the host is not recognised, the executable's path can still give a VST3 scanner away.
    // Its name must begin with vstscanner in any case, and a folder not too far above must name
    // Cubase or Nuendo: three levels up is accepted, five is not, and another program in a Cubase
    // folder gets stereo. The wrapper matters as much as the host: Reaper gets sixteen mono inputs
    // as VST3 or Audio Unit but stereo as AAX.
    const Row rows[] = {
        { W::wrapperType_AudioUnit, HostKind::logicPro, "/usr/bin/somehost", DefaultBuses::stereo },
        { W::wrapperType_VST3, HostKind::cubaseOrNuendo, "/usr/bin/somehost", DefaultBuses::surround916 },
        { W::wrapperType_VST3, HostKind::other, "/opt/Steinberg/Cubase 13/Components/VSTScanner", DefaultBuses::surround916 },
        { W::wrapperType_VST3, HostKind::other, "/opt/Nuendo 12/a/b/vstscannermaster.exe", DefaultBuses::surround916 },
        { W::wrapperType_VST3, HostKind::other, "/Cubase/a/b/c/d/vstscanner", DefaultBuses::stereo },
        { W::wrapperType_VST3, HostKind::other, "/opt/Cubase 13/vsthost", DefaultBuses::stereo },
        { W::wrapperType_VST3, HostKind::other, "/usr/bin/somehost", DefaultBuses::stereo },
        { W::wrapperType_AudioUnit, HostKind::other, "/usr/bin/somehost", DefaultBuses::stereo },
        { W::wrapperType_AAX, HostKind::reaper, "/usr/bin/somehost", DefaultBuses::stereo },
        { W::wrapperType_VST3, HostKind::reaper, "/usr/bin/somehost", DefaultBuses::sixteenMonoInputs },
        { W::wrapperType_VST3, HostKind::logicPro, "/usr/bin/somehost", DefaultBuses::sixteenMonoInputs },
        { W::wrapperType_AudioUnit, HostKind::reaper, "/usr/bin/somehost", DefaultBuses::sixteenMonoInputs },
        { W::wrapperType_Standalone, HostKind::other, "/usr/bin/somehost", DefaultBuses::sixteenMonoInputs },
        { W::wrapperType_Undefined, HostKind::cubaseOrNuendo, "/usr/bin/somehost", DefaultBuses::sixteenMonoInputs },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.executable);
        EXPECT_EQ(chooseDefaultBuses(row.wrapper, row.host, juce::File(row.executable)), row.expected);
    }

    // Different Steinberg products fold into one kind, and a host without special treatment, here
    // Ardour, becomes other.
    EXPECT_EQ(classifyHost(juce::PluginHostType::SteinbergNuendo5), HostKind::cubaseOrNuendo);
    EXPECT_EQ(classifyHost(juce::PluginHostType::SteinbergCubase4), HostKind::cubaseOrNuendo);
    EXPECT_EQ(classifyHost(juce::PluginHostType::Reaper), HostKind::reaper);
    EXPECT_EQ(classifyHost(juce::PluginHostType::AppleLogic), HostKind::logicPro);
    EXPECT_EQ(classifyHost(juce::PluginHostType::Ardour), HostKind::other);

    const auto sixteen = describeBuses(DefaultBuses::sixteenMonoInputs);
    // Fatal, because the last input is read by index next. Bus names count from 1 while the list
    // counts from 0, so index 15 is "Input 16".
    ASSERT_EQ(sixteen.inputs.size(), 16u);
    EXPECT_EQ(sixteen.inputs[15].name, juce::String("Input 16"));
    EXPECT_EQ(sixteen.inputs[0].layout, Set::mono());
    EXPECT_EQ(sixteen.output.layout, Set::create9point1point6());
    EXPECT_EQ(describeBuses(DefaultBuses::stereo).inputs[0].name, juce::String("Main Input"));
}

TEST(BusLayouts, NamedMainInputRule)
{
    Set ambisonic = Set::ambisonic(1);
    // Contains the left and right pair, so its refusal must come from the ambisonic channel beside
    // it.
    Set leftRightAmbi = withTypes({ Set::left, Set::right, Set::ambisonicACN0 });
    struct Row
    {
        const char* what;
        Layout layout;
        bool accepted;
    };
    // Accepted rows have the same set on both sides, except that mono goes to stereo. The last
    // five rows also match on both sides, so they are refused for the set itself: mono output,
    // ambisonic channels, 65 channels, or no left and right pair.
    const Row rows[] = {
        { "7.1.4 / 7.1.4", oneBus(Set::create7point1point4(), Set::create7point1point4()), true },
        { "mono / stereo", oneBus(Set::mono(), Set::stereo()), true },
        { "stereo / stereo", oneBus(Set::stereo(), Set::stereo()), true },
        { "9.1.6 / 9.1.6", oneBus(Set::create9point1point6(), Set::create9point1point6()), true },
        { "7.1.4 / stereo", oneBus(Set::create7point1point4(), Set::stereo()), false },
        { "mono / mono", oneBus(Set::mono(), Set::mono()), false },
        { "ambisonic", oneBus(ambisonic, ambisonic), false },
        { "65 discrete", oneBus(Set::discreteChannels(65), Set::discreteChannels(65)), false },
        { "L R ambisonic", oneBus(leftRightAmbi, leftRightAmbi), false },
        { "LCR without pair", oneBus(withTypes({ Set::centre, Set::LFE }), withTypes({ Set::centre, Set::LFE })), false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(isNamedMainInputLayoutSupported(row.layout), row.accepted);
        // A VST3 instance with one input bus must get the same answer as the rule called directly.
        EXPECT_EQ(isLayoutSupported(W::wrapperType_VST3, 1, row.layout), row.accepted);
    }
}

TEST(BusLayouts, SixteenBusRule)
{
    struct Row
    {
        const char* what;
        Layout layout;
        bool accepted;
    };
    // The output needs at least one channel for each enabled input: three inputs fit discrete 3 or
    // the sixteen channels of 9.1.6 but not stereo. Enabled buses must be mono, and at least one
    // must be enabled. Using bus 4 alone shows that the first bus may stay off.
    const Row rows[] = {
        { "3 / discrete 3", sixteenBuses({ 0, 1, 2 }, Set::discreteChannels(3)), true },
        { "3 / discrete 16", sixteenBuses({ 0, 1, 2 }, Set::discreteChannels(16)), true },
        { "3 / 9.1.6", sixteenBuses({ 0, 1, 2 }, Set::create9point1point6()), true },
        { "3 / stereo", sixteenBuses({ 0, 1, 2 }, Set::stereo()), false },
        { "1 / stereo", sixteenBuses({ 4 }, Set::stereo()), true },
        { "1 / discrete 2", sixteenBuses({ 4 }, Set::discreteChannels(2)), true },
        { "one stereo bus", sixteenBuses({ 0 }, Set::create9point1point6(), Set::stereo()), false },
        { "none enabled", sixteenBuses({}, Set::create9point1point6()), false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(isSixteenBusLayoutSupported(row.layout), row.accepted);
        EXPECT_EQ(isLayoutSupported(W::wrapperType_Standalone, 16, row.layout), row.accepted);
    }
    // A VST3 instance whose buses are the sixteen mono inputs uses the same rule.
    EXPECT_TRUE(isLayoutSupported(W::wrapperType_VST3, 16, sixteenBuses({ 0 }, Set::stereo())));
}

TEST(BusLayouts, AudioUnitRule)
{
    // Audio Units may also use discrete channels, even discrete on one side and named on the
    // other, as long as the counts agree: 2 into stereo passes.
    EXPECT_TRUE(isAudioUnitLayoutSupported(oneBus(Set::discreteChannels(4), Set::discreteChannels(4))));
    EXPECT_TRUE(isAudioUnitLayoutSupported(oneBus(Set::discreteChannels(2), Set::stereo())));
    EXPECT_TRUE(isAudioUnitLayoutSupported(oneBus(Set::create7point1point4(), Set::create7point1point4())));
    EXPECT_TRUE(isAudioUnitLayoutSupported(oneBus(Set::mono(), Set::stereo())));
    // The counts differ here, 4 into 6 and then 6 into 2. Mono to mono has equal counts and is
    // still refused, as in the named rule.
    EXPECT_FALSE(isAudioUnitLayoutSupported(oneBus(Set::discreteChannels(4), Set::create5point1())));
    EXPECT_FALSE(isAudioUnitLayoutSupported(oneBus(Set::create5point1(), Set::discreteChannels(2))));
    EXPECT_FALSE(isAudioUnitLayoutSupported(oneBus(Set::mono(), Set::mono())));
}

TEST(BusLayouts, StemOrderIndex)
{
    const auto set = Set::create5point1();
    // Stem position n is expected to hold order[n]. The expected index is asked of the set itself,
    // so the test does not depend on how the framework numbers its channels.
    const Set::ChannelType order[] = { Set::left, Set::right, Set::centre, Set::LFE, Set::leftSurround, Set::rightSurround };
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(mainStemChannelIndex(set, n), set.getChannelIndexForType(order[n]));
    // Positions past the last channel or below zero give -1, which callers must check before using
    // the result as an index.
    EXPECT_EQ(mainStemChannelIndex(set, 6), -1);
    EXPECT_EQ(mainStemChannelIndex(set, -1), -1);

    // 7.1.4: the rear pair (side in the framework's naming) comes before the heights.
    const auto s714 = Set::create7point1point4();
    // The framework numbers the heights before the rear pair, so stem position and channel index
    // part ways here: position 6 is channel 10, and position 8 is channel 6. Using the position
    // directly as an index would swap rear and height signals.
    EXPECT_EQ(mainStemChannelIndex(s714, 6), s714.getChannelIndexForType(Set::leftSurroundRear));
    EXPECT_EQ(mainStemChannelIndex(s714, 8), s714.getChannelIndexForType(Set::topFrontLeft));
}
