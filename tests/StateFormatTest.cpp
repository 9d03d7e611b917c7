/*
 * Pins down what the processor saves and what comes back from it: the bytes around the XML, the
 * order of attributes and children, and the state after a restore. The tests save with saveState,
 * read the blob as a value tree with blobTree and compare by name or by index. Some hand the blob,
 * or a tree edited on the way, to a second processor and look at it or at its next save.
 * Processors are local to each test, so no test depends on another having run.
 */
#include <gtest/gtest.h>

#include "StateTestSupport.h"
#include "morvel/EqConfig.h"
#include "plugin/Parameters.h"

using namespace hlv::test;

namespace
{
// The two filters differ in type, numbers and enabled flag, so a restore that mixes them up or
// loses the flag shows. filterCount has to match the entries filled in here.
morvel::EqConfig sampleConfig()
{
    morvel::EqConfig config;
    config.preampDb = -4.5;
    config.filterCount = 2;
    config.filters[0] = { true, morvel::EqFilterType::lowShelf, 105.0, 3.5, 0.7 };
    config.filters[1] = { false, morvel::EqFilterType::peaking, 2500.0, -2.0, 1.4 };
    config.sourceFileName = "studio.txt";
    return config;
}
} // namespace

TEST(StateFormat, BlobLayout)
{
    HalvoraAudioProcessor processor;
    const auto block = saveState(processor);
    // Eight header bytes and one closing zero make 9. The size is unsigned, so for a shorter block
    // the subtractions below would wrap to a huge number; the assertion stops the test first.
    ASSERT_GT(block.getSize(), 9u);
    const auto* bytes = static_cast<const uint8_t*>(block.getData());
    EXPECT_EQ(bytes[0], 0x56);
    EXPECT_EQ(bytes[1], 0x43);
    EXPECT_EQ(bytes[2], 0x32);
    EXPECT_EQ(bytes[3], 0x21);
    // The length field counts the XML text alone, without the header and the closing zero: a block
    // of 109 bytes stores 100.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), (uint32_t) block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes + 8), (int) block.getSize() - 9);
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <HLV_STATE ")) << text.substring(0, 80);
    EXPECT_FALSE(text.containsChar('\n'));
    EXPECT_FALSE(text.containsChar('\r'));
}

TEST(StateFormat, FreshInstanceTree)
{
    HalvoraAudioProcessor processor;
    const auto tree = blobTree(saveState(processor));
    ASSERT_TRUE(tree.hasType("HLV_STATE"));

    // In the order they are written, because the loop compares by index: an attribute added,
    // renamed or moved fails here. The assertion on the count keeps the loop inside this array.
    const char* rootAttributes[] = { "earlyReflectionRangeVersion", "roomPresetOrderVersion", "presetName",
                                     "hrtfFilePath", "hrtfDiffuseFieldEqualization", "hrtfBuiltinId",
                                     "hrtfBuiltinDf1", "hrtfBuiltinDf2", "hrtfBuiltinDf3", "hrtfBuiltinDf4",
                                     "hrtfBuiltinDf5", "hrtfBuiltinDf6", "hrtfBuiltinDf7", "hrtfBuiltinDf8" };
    ASSERT_EQ(tree.getNumProperties(), (int) std::size(rootAttributes));
    for (int i = 0; i < tree.getNumProperties(); ++i)
        EXPECT_EQ(tree.getPropertyName(i).toString(), juce::String(rootAttributes[i]));
    EXPECT_EQ(tree["earlyReflectionRangeVersion"].toString(), "3");
    EXPECT_EQ(tree["roomPresetOrderVersion"].toString(), "2");
    EXPECT_EQ(tree["presetName"].toString(), "default");
    EXPECT_EQ(tree["hrtfFilePath"].toString(), "");
    EXPECT_EQ(tree["hrtfBuiltinId"].toString(), "1");
    EXPECT_EQ(tree["hrtfBuiltinDf8"].toString(), "1");

    // The PARAM children come first, then the four below. Their fixed indexes 28 to 31 hold only
    // while parameterCount is 28; a new parameter moves them all by one.
    ASSERT_EQ(tree.getNumChildren(), hlv::parameters::parameterCount + 4);
    bool sawOutputSwitch = false;
    for (int i = 0; i < hlv::parameters::parameterCount; ++i)
    {
        const auto child = tree.getChild(i);
        EXPECT_TRUE(child.hasType("PARAM"));
        EXPECT_TRUE(child.hasProperty("id") && child.hasProperty("value"));
        sawOutputSwitch = sawOutputSwitch || child["id"].toString() == "hrtfOutputEnabled";
    }
    EXPECT_TRUE(sawOutputSwitch);

    const auto hpeq = tree.getChild(28);
    EXPECT_TRUE(hpeq.hasType("HPEQ"));
    EXPECT_EQ(hpeq["custom"].toString(), "0");
    EXPECT_EQ(hpeq["headphoneType"].toString(), "inEar");
    EXPECT_EQ(hpeq["measurementRig"].toString(), "711Gras");
    // Without a configuration there is no data attribute at all, not an empty one.
    EXPECT_FALSE(hpeq.hasProperty("data"));

    const auto routing = tree.getChild(29);
    ASSERT_TRUE(routing.hasType("ROUTING_MATRIX"));
    EXPECT_EQ(routing["speakers"].toString(), "2");
    // The fresh matrix is a diagonal: loudspeaker 0 takes input 0 and loudspeaker 1 takes input 1,
    // both at 0 dB with the polarity as it is.
    ASSERT_EQ(routing.getNumChildren(), 2);
    for (int s = 0; s < 2; ++s)
    {
        const auto route = routing.getChild(s);
        EXPECT_TRUE(route.hasType("ROUTE"));
        EXPECT_EQ((int) route["input"], s);
        EXPECT_EQ((int) route["speaker"], s);
        EXPECT_EQ((double) route["gainDb"], 0.0);
        EXPECT_EQ(route["polarity"].toString(), "0");
    }

    const auto calibration = tree.getChild(30);
    ASSERT_TRUE(calibration.hasType("ROOM_CALIBRATION"));
    EXPECT_EQ(calibration["version"].toString(), "1");
    ASSERT_EQ(calibration.getNumChildren(), 1);
    EXPECT_TRUE(calibration.getChild(0).hasType("REFERENCE"));

    EXPECT_TRUE(tree.getChild(31).hasType("SPEAKER_POSITIONS"));
}

TEST(StateFormat, PreparedInstanceWritesItsLoudspeakers)
{
    HalvoraAudioProcessor processor;
    processor.prepareToPlay(48000.0, 512);
    const auto positions = blobTree(saveState(processor)).getChildWithName("SPEAKER_POSITIONS");
    ASSERT_EQ(positions.getNumChildren(), 2);
    const auto& layout = processor.getSpeakerLayout();
    for (int i = 0; i < 2; ++i)
    {
        const auto speaker = positions.getChild(i);
        EXPECT_TRUE(speaker.hasType("SPEAKER"));
        EXPECT_EQ((int) speaker["id"], i);
        // The attribute is read as a double and narrowed to float, since the layout holds floats;
        // the comparison allows for rounding in the last digits.
        EXPECT_FLOAT_EQ((float) (double) speaker["x"], layout.speakers[(size_t) i].position.x);
        EXPECT_FLOAT_EQ((float) (double) speaker["y"], layout.speakers[(size_t) i].position.y);
        for (const char* name : { "z", "gain", "calibrationDistance", "alignmentDelay", "inputChannel" })
            EXPECT_TRUE(speaker.hasProperty(name)) << name;
    }
    processor.releaseResources();
}

TEST(StateFormat, TwoSavesAreByteIdentical)
{
    HalvoraAudioProcessor processor;
    processor.getHeadphoneEq().setConfiguration(sampleConfig(), morvel::CurvePreset::overEar5128);
    // Each expectation compares two saves of the same state. The unprepared pair is not compared
    // with the prepared one.
    EXPECT_TRUE(sameBytes(saveState(processor), saveState(processor)));
    processor.prepareToPlay(44100.0, 256);
    EXPECT_TRUE(sameBytes(saveState(processor), saveState(processor)));
    processor.releaseResources();
}

TEST(StateFormat, RoutingChildrenSlotBySlot)
{
    HalvoraAudioProcessor processor;
    auto& matrix = processor.getRoutingMatrix();
    matrix.resetToDiagonal(2, 2, true);
    // Clears the routes of the diagonal, which would otherwise add ROUTE children of their own and
    // upset the count below.
    for (auto& row : matrix.cells)
        for (auto& cell : row)
            cell.store(0.0f, 0.0f, 0);
    matrix.speakerFlags[3].store(hlv::RoutingMatrix::soloFlag | hlv::RoutingMatrix::muteFlag);
    matrix.speakerFlags[5].store(hlv::RoutingMatrix::muteFlag);
    matrix.cells[3][1].store(-6.5f, 0.25f, hlv::RoutingCell::routedFlag | hlv::RoutingCell::polarityInvertedFlag);
    matrix.cells[40][63].store(2.0f, 0.0f, hlv::RoutingCell::routedFlag); // beyond both counts
    matrix.cells[7][7].store(5.0f, 0.1f, 0);                              // not routed: not written

    const auto routing = blobTree(saveState(processor)).getChildWithName("ROUTING_MATRIX");
    // Children go loudspeaker by loudspeaker, flags before routes: the state of 3, its route from
    // input 1, the state of 5, then the route of 40 from input 63. That makes four. A loudspeaker
    // with neither flag set gets no SPEAKER_STATE, and 40 is written although the matrix was reset
    // to two by two.
    ASSERT_EQ(routing.getNumChildren(), 4);
    const auto soloMute = routing.getChild(0);
    EXPECT_TRUE(soloMute.hasType("SPEAKER_STATE"));
    EXPECT_EQ((int) soloMute["speaker"], 3);
    EXPECT_EQ(soloMute["solo"].toString(), "1");
    EXPECT_EQ(soloMute["mute"].toString(), "1");
    const auto route = routing.getChild(1);
    EXPECT_TRUE(route.hasType("ROUTE"));
    EXPECT_EQ((int) route["speaker"], 3);
    EXPECT_EQ((int) route["input"], 1);
    EXPECT_FLOAT_EQ((float) (double) route["gainDb"], -6.5f);
    EXPECT_FLOAT_EQ((float) (double) route["delay"], 0.25f);
    EXPECT_EQ(route["polarity"].toString(), "1");
    EXPECT_TRUE(routing.getChild(2).hasType("SPEAKER_STATE"));
    EXPECT_EQ(routing.getChild(2)["solo"].toString(), "0");
    EXPECT_EQ((int) routing.getChild(3)["speaker"], 40);

    for (auto& bits : matrix.speakerFlags)
        bits.store(0);
    for (auto& row : matrix.cells)
        for (auto& cell : row)
            cell.store(0.0f, 0.0f, 0);
    // With no flag and no route left the element itself stays, with its two attributes and no
    // children.
    const auto empty = blobTree(saveState(processor)).getChildWithName("ROUTING_MATRIX");
    EXPECT_EQ(empty.getNumChildren(), 0);
    EXPECT_EQ(empty.getNumProperties(), 2);
}

TEST(StateFormat, HeadphoneEqCurvePresetsAndData)
{
    struct Row
    {
        morvel::CurvePreset preset;
        const char* type;
        const char* rig;
    };
    const Row rows[] = {
        { morvel::CurvePreset::inEar711Gras, "inEar", "711Gras" },
        { morvel::CurvePreset::overEar711Gras, "overEar", "711Gras" },
        { morvel::CurvePreset::inEar5128, "inEar", "5128" },
        { morvel::CurvePreset::overEar5128, "overEar", "5128" },
    };
    // Each preset is saved as two attributes, headphone type and rig, and has to come back from
    // the pair as the same enumerator. A new source and target per row keep one row's
    // configuration out of the next.
    for (const auto& row : rows)
    {
        HalvoraAudioProcessor source;
        source.getHeadphoneEq().setConfiguration(sampleConfig(), row.preset);
        const auto saved = saveState(source);
        const auto hpeq = blobTree(saved).getChildWithName("HPEQ");
        EXPECT_EQ(hpeq["headphoneType"].toString(), row.type);
        EXPECT_EQ(hpeq["measurementRig"].toString(), row.rig);
        ASSERT_TRUE(hpeq.hasProperty("data"));
        // The framework's own base-64: byte count, full stop, characters.
        EXPECT_TRUE(hpeq["data"].toString().upToFirstOccurrenceOf(".", false, false).containsOnly("0123456789"));

        HalvoraAudioProcessor target;
        restoreState(target, saved);
        auto& eq = target.getHeadphoneEq();
        EXPECT_EQ(eq.curvePreset, row.preset);
        // A fatal check, because the lines below dereference the optional.
        ASSERT_TRUE(eq.config.has_value());
        EXPECT_EQ(eq.config->filterCount, 2u);
        EXPECT_EQ(eq.config->preampDb, -4.5);
        EXPECT_EQ(eq.config->sourceFileName, "studio.txt");
        EXPECT_EQ(eq.config->filters[1].frequencyHz, 2500.0);
        EXPECT_FALSE(eq.config->filters[1].enabled);
    }
}

TEST(StateFormat, ForeignAttributesAndChildrenAreKept)
{
    HalvoraAudioProcessor source;
    auto tree = blobTree(saveState(source));
    tree.setProperty("futureSetting", "keep me", nullptr);
    juce::ValueTree foreign("FUTURE_CHILD");
    foreign.setProperty("a", 7, nullptr);
    foreign.appendChild(juce::ValueTree("INNER"), nullptr);
    // Index 5 lies among the PARAM children, so the check on the index below shows that a foreign
    // child keeps its place and is not just appended.
    tree.addChild(foreign, 5, nullptr);
    // An older blob: own children in another order.
    tree.getChildWithName("HPEQ").setProperty("custom", true, nullptr);
    tree.moveChild(tree.indexOf(tree.getChildWithName("HPEQ")), tree.getNumChildren() - 1, nullptr);

    HalvoraAudioProcessor target;
    restoreState(target, blobFromTree(tree));
    const auto saved = blobTree(saveState(target));
    EXPECT_EQ(saved["futureSetting"].toString(), "keep me");
    const auto kept = saved.getChildWithName("FUTURE_CHILD");
    ASSERT_TRUE(kept.isValid());
    EXPECT_EQ((int) kept["a"], 7);
    EXPECT_TRUE(kept.getChildWithName("INNER").isValid());
    EXPECT_EQ(saved.indexOf(kept), 5);

    // Counted from the end, since the foreign child shifts the fixed indexes by one. The plug-in's
    // own four are back in their usual order although HPEQ was last in the restored tree.
    const int n = saved.getNumChildren();
    EXPECT_TRUE(saved.getChild(n - 4).hasType("HPEQ"));
    EXPECT_EQ(saved.getChild(n - 4)["custom"].toString(), "1");
    EXPECT_TRUE(saved.getChild(n - 3).hasType("ROUTING_MATRIX"));
    EXPECT_TRUE(saved.getChild(n - 2).hasType("ROOM_CALIBRATION"));
    EXPECT_TRUE(saved.getChild(n - 1).hasType("SPEAKER_POSITIONS"));
    // Each match adds 1, so a stale copy left beside a newly written child would give more than 4.
    int own = 0;
    for (const auto& child : saved)
        own += child.hasType("HPEQ") || child.hasType("ROUTING_MATRIX") || child.hasType("ROOM_CALIBRATION")
               || child.hasType("SPEAKER_POSITIONS");
    EXPECT_EQ(own, 4);
}

TEST(StateFormat, SetCurrentPresetName)
{
    struct Row
    {
        juce::String given;
        juce::String stored;
    };
    // Slashes, backslashes and control characters are dropped, outer white space is trimmed, and
    // an empty result becomes "default". Dropping comes before the last trim: " / " loses its
    // slash, the two spaces left are trimmed away, and "default" is stored. Dots and letters
    // beyond ASCII stay, and 0x85 counts as a control character.
    const Row rows[] = {
        { "  Mix Room  ", "Mix Room" },
        { "", "default" },
        { " \t  ", "default" },
        { "../../etc/passwd", "....etcpasswd" },
        { "a\\b/c", "abc" },
        { juce::String("line\nbreak\r\x07") + juce::String::charToString(0x85), "linebreak" },
        { " / ", "default" },
        { juce::String::fromUTF8("Kl\xc3\xa4nge"), juce::String::fromUTF8("Kl\xc3\xa4nge") },
    };
    HalvoraAudioProcessor processor;
    for (const auto& row : rows)
    {
        processor.setCurrentPresetName(row.given);
        EXPECT_EQ(processor.getCurrentPresetName(), row.stored) << row.given;
        EXPECT_EQ(blobTree(saveState(processor))["presetName"].toString(), row.stored);
    }
}

TEST(StateFormat, RoundTripThroughAnotherInstanceIsByteIdentical)
{
    HalvoraAudioProcessor source;
    source.prepareToPlay(48000.0, 512);
    source.getHeadphoneEq().setConfiguration(sampleConfig(), morvel::CurvePreset::inEar5128);
    source.setCurrentPresetName("Round trip");
    // Only the first entry spells out std::pair; the list takes its element type from it. The
    // values are in the parameters' own units, so convertTo0to1 has to run before
    // setValueNotifyingHost, which takes 0 to 1.
    for (const auto& [id, value] : { std::pair { "inputGainDb", -7.3f }, { "roomWidthMetres", 6.1f },
                                     { "roomPreset", 2.0f }, { "reverbHighCutHz", 12345.0f } })
    {
        auto* parameter = source.parameterState.getParameter(id);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    }
    const auto first = saveState(source);

    HalvoraAudioProcessor target;
    // Prepared just like the source, because a prepared instance also writes its loudspeakers and
    // the two blobs are compared byte for byte.
    target.prepareToPlay(48000.0, 512);
    restoreState(target, first);
    const auto second = saveState(target);
    // A byte comparison says nothing about where the blobs differ, so both are left as XML files
    // to compare. ADD_FAILURE does not end the test, and the resources are still released.
    if (! sameBytes(first, second))
    {
        juce::File(HLV_TEST_BINARY_DIR "/roundtrip-first.xml").replaceWithText(blobXml(first)->toString());
        juce::File(HLV_TEST_BINARY_DIR "/roundtrip-second.xml").replaceWithText(blobXml(second)->toString());
        ADD_FAILURE() << "round trip changed the blob; see roundtrip-*.xml in the test binary folder";
    }
    source.releaseResources();
    target.releaseResources();
}
