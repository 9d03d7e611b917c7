/*
 * Restores saved plugin states that were edited by hand, then checks what the processor holds or
 * writes back. Most tests take a tree saved by a prepared processor, change a copy, turn it into a
 * blob and restore it into a processor constructed for that case, so cases share no processor
 * state. Results are read either from the live processor or from a second save, which also shows
 * the form a state takes after migration. The tables mix ordinary values with out-of-range
 * numbers, missing properties and text such as "nan" or "1e999", because a stored property can
 * hold any of these.
 */
#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "StateTestSupport.h"
#include "plugin/EqConfigData.h"

using namespace hlv::test;

namespace
{
// Starting point for the edits: the state a newly constructed, prepared processor saves. It
// carries the current version properties and child trees, so a test that needs an older or
// incomplete state has to remove them itself.
juce::ValueTree freshTree()
{
    HalvoraAudioProcessor source;
    source.prepareToPlay(48000.0, 512);
    auto tree = blobTree(saveState(source));
    source.releaseResources();
    return tree;
}

// Changes the value in place. A ValueTree is a handle to shared data, so writing through the
// loop's copy of the child still reaches the caller's tree. An id that matches no PARAM child
// changes nothing and reports nothing, so the id has to be spelled exactly.
void setParam(juce::ValueTree& tree, const char* id, const juce::var& value)
{
    for (auto child : tree)
        if (child.hasType("PARAM") && child["id"].toString() == id)
            child.setProperty("value", value, nullptr);
}

// The raw value is in the parameter's own units, not normalised to 0..1. JUCE returns a null
// pointer for an unknown id and it is dereferenced here, so the id must exist.
float rawParam(HalvoraAudioProcessor& processor, const char* id)
{
    return processor.parameterState.getRawParameterValue(id)->load();
}

// The caller supplies the processor so that it can still be inspected after the round trip, for
// example for raw parameters or status text.
juce::ValueTree restoreAndSave(const juce::ValueTree& tree, HalvoraAudioProcessor& processor)
{
    restoreState(processor, blobFromTree(tree));
    return blobTree(saveState(processor));
}

// Builds a child that has no parent yet, so it can be appended to one tree. A ValueTree node can
// have one parent only, which is why rows used as templates are copied before being appended.
juce::ValueTree makeChild(const char* type, std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    juce::ValueTree child(type);
    for (const auto& [name, value] : properties)
        child.setProperty(name, value, nullptr);
    return child;
}
} // namespace

// States without version 3 hold the amount on a scale three times as large: 90 becomes 90 / 3 =
// 30, and 450 becomes 150, which is limited to 100. A version that reads "nan" counts as old, so
// 60 gives 20. With version 3, 90 stays 90. Stored amounts that are not finite end at 30.
TEST(StateMigration, EarlyReflectionRange)
{
    struct Row
    {
        juce::var version; // void: missing
        juce::var stored;
        float expected;
    };
    const Row rows[] = {
        { {}, 90, 30.0f }, { {}, 450, 100.0f }, { {}, -3, 0.0f }, { 2, 90, 30.0f },
        { 3, 90, 90.0f },  { {}, "nan", 30.0f }, { {}, "1e999", 30.0f }, { "nan", 60, 20.0f },
    };
    const auto base = freshTree();
    for (const auto& row : rows)
    {
        auto tree = base.createCopy();
        // The base state was saved in the current format, so the version has to go before a row
        // with a void version can stand for an old state.
        tree.removeProperty("earlyReflectionRangeVersion", nullptr);
        if (! row.version.isVoid())
            tree.setProperty("earlyReflectionRangeVersion", row.version, nullptr);
        tree.setProperty("earlyReflectionsAmount", row.stored, nullptr);
        // A PARAM child and a property of the root share this id. Giving the parameter 42 shows
        // that migration rescales the root property and leaves the parameter alone.
        setParam(tree, "earlyReflectionsAmount", 42.0);

        HalvoraAudioProcessor processor;
        const auto saved = restoreAndSave(tree, processor);
        EXPECT_FLOAT_EQ((float) (double) saved["earlyReflectionsAmount"], row.expected) << row.stored.toString();
        EXPECT_EQ(saved["earlyReflectionRangeVersion"].toString(), "3");
        EXPECT_FLOAT_EQ(rawParam(processor, "earlyReflectionsAmount"), 42.0f);
    }
}

TEST(StateMigration, RoomPresetOrder)
{
    struct Row
    {
        juce::var version;
        juce::var stored;
        int expected;
    };
    const Row rows[] = {
        { {}, 0, 1 }, { {}, 1, 2 }, { {}, 2.4, 3 }, { {}, 7, 3 }, { {}, -1, 1 }, { {}, 2.5, 3 },
        { {}, 0.5, 1 }, { {}, "-1e999", 1 }, { {}, "nan", 1 }, { 2, 0, 0 },
    };
    const auto base = freshTree();
    for (const auto& row : rows)
    {
        auto tree = base.createCopy();
        tree.removeProperty("roomPresetOrderVersion", nullptr);
        if (! row.version.isVoid())
            tree.setProperty("roomPresetOrderVersion", row.version, nullptr);
        tree.setProperty("roomPreset", row.stored, nullptr);
        // The root property and the parameter again share an id. The parameter is set to 1 and
        // must still be 1 afterwards, so the index shift must not reach it.
        setParam(tree, "roomPreset", 1);

        HalvoraAudioProcessor processor;
        const auto saved = restoreAndSave(tree, processor);
        EXPECT_EQ((int) saved["roomPreset"], row.expected) << row.stored.toString();
        EXPECT_EQ(saved["roomPresetOrderVersion"].toString(), "2");
        EXPECT_FLOAT_EQ(rawParam(processor, "roomPreset"), 1.0f);
    }
}

TEST(StateRestore, ParameterValuesAreClampedAndOutputSwitchedOn)
{
    struct Row
    {
        const char* id;
        juce::var stored;
        float expected;
    };
    const Row rows[] = {
        { "inputGainDb", -12.5, -12.5f },    { "inputGainDb", 99, 6.0f },        { "inputGainDb", "nan", 0.0f },
        { "inputGainDb", "-inf", 0.0f },     { "roomWidthMetres", "1e999", 5.3f }, { "roomWidthMetres", 0.5, 2.0f },
        { "roomPreset", 7, 3.0f },           { "speakerLayout", -4, 0.0f },        { "reverbHighCutHz", "", 16000.0f },
        { "hrtfOutputEnabled", 0, 1.0f },
    };
    const auto base = freshTree();
    for (const auto& row : rows)
    {
        auto tree = base.createCopy();
        setParam(tree, row.id, row.stored);
        HalvoraAudioProcessor processor;
        restoreState(processor, blobFromTree(tree));
        EXPECT_FLOAT_EQ(rawParam(processor, row.id), row.expected) << row.id << " " << row.stored.toString();
    }
}

// Headphone type and rig are stored separately and combined into one preset. A missing type counts
// as in-ear and a missing rig as 711Gras. Type matching is case sensitive, so "OverEar" also ends
// as in-ear. A custom flag of "nan" reads as false.
TEST(StateRestore, HeadphoneEqAttributes)
{
    struct Row
    {
        juce::var custom, type, rig;
        morvel::CurvePreset expected;
        bool expectedCustom;
    };
    const Row rows[] = {
        { 0, "overEar", "5128", morvel::CurvePreset::overEar5128, false },
        { 1, "OverEar", "711Gras", morvel::CurvePreset::inEar711Gras, true },
        { {}, {}, "5128", morvel::CurvePreset::inEar5128, false },
        { "nan", "overEar", {}, morvel::CurvePreset::overEar711Gras, false },
    };
    const auto base = freshTree();
    for (const auto& row : rows)
    {
        auto tree = base.createCopy();
        auto hpeq = tree.getChildWithName("HPEQ");
        // Clears what the fresh state stored, so that a void entry in the row really means a
        // missing attribute. The handle refers to the child inside the tree, so these edits are
        // part of the blob.
        hpeq.removeAllProperties(nullptr);
        if (! row.custom.isVoid())
            hpeq.setProperty("custom", row.custom, nullptr);
        if (! row.type.isVoid())
            hpeq.setProperty("headphoneType", row.type, nullptr);
        if (! row.rig.isVoid())
            hpeq.setProperty("measurementRig", row.rig, nullptr);
        HalvoraAudioProcessor processor;
        restoreState(processor, blobFromTree(tree));
        EXPECT_EQ(processor.getHeadphoneEq().curvePreset, row.expected);
        EXPECT_EQ(processor.getHeadphoneEq().custom, row.expectedCustom);
    }

    auto tree = base.createCopy();
    tree.removeChild(tree.getChildWithName("HPEQ"), nullptr);
    HalvoraAudioProcessor processor;
    // Set beforehand so that the checks below prove a reset. Without it, a restore that ignored
    // the missing child would leave false in place and pass as well.
    processor.getHeadphoneEq().custom = true;
    restoreState(processor, blobFromTree(tree));
    EXPECT_EQ(processor.getHeadphoneEq().curvePreset, morvel::CurvePreset::inEar711Gras);
    EXPECT_FALSE(processor.getHeadphoneEq().custom);
    EXPECT_FALSE(processor.getHeadphoneEq().config.has_value());
}

TEST(StateRestore, HeadphoneEqDataLengthGate)
{
    // Any valid configuration will do, since only the length matters here. Its encoded form has to
    // be shorter than the limit, because the padding can only add characters.
    morvel::EqConfig config;
    config.filterCount = 1;
    config.filters[0].enabled = true;
    const auto encoded = hlv::state::encodeEqConfigData(config);
    // Characters past the encoded bytes are ignored by the decoder, so padding
    // reaches any length without changing the configuration.
    const auto padded = [&](int length) { return encoded + juce::String::repeatedString("A", length - encoded.length()); };

    // The limit is 1024 * 1024 = 1048576 characters and is inclusive: that length decodes, one
    // more is refused.
    EXPECT_TRUE(hlv::state::decodeEqConfigData(padded(1048576)).has_value());
    EXPECT_FALSE(hlv::state::decodeEqConfigData(padded(1048577)).has_value());

    // The same two lengths go through a whole restore, to show that text over the limit leaves the
    // processor without a configuration.
    const auto base = freshTree();
    for (const auto& [length, expected] : { std::pair { 1048576, true }, { 1048577, false } })
    {
        auto tree = base.createCopy();
        tree.getChildWithName("HPEQ").setProperty("data", padded(length), nullptr);
        HalvoraAudioProcessor processor;
        restoreState(processor, blobFromTree(tree));
        EXPECT_EQ(processor.getHeadphoneEq().config.has_value(), expected) << length;
    }
}

// A stored speaker is merged into the layout that the room and layout parameters rebuild.
// Positions are pulled to the nearest room surface, other numbers are limited, and missing or
// non-finite ones fall back to a default or to the rebuilt value.
TEST(StateRestore, SpeakerPositionsClampedAndPulledIntoTheRoom)
{
    struct Row
    {
        const char* what;
        juce::ValueTree speaker;
        hlv::Vec3 position;
        float gain, calibrationDistance, alignmentDelay;
        int inputChannel;
    };
    // Stores a position and nothing else, so the rows using it also check the fallbacks: gain 1,
    // delay 0 and input 0.
    const auto at = [](float x, float y, float z) {
        return makeChild("SPEAKER", { { "id", 0 }, { "x", x }, { "y", y }, { "z", z } });
    };
    // A calibration distance that is not stored keeps the value of the
    // rebuilt layout.
    constexpr float kept = -1.0f;
    const Row rows[] = {
        { "outside on x", at(10.0f, 0.9f, 1.2f), { 2.65f, 0.9f, 1.2f }, 1.0f, kept, 0.0f, 0 },
        { "on a wall", at(2.65f, 0.9f, 1.2f), { 2.65f, 0.9f, 1.2f }, 1.0f, kept, 0.0f, 0 },
        { "below the floor", at(0.0f, 0.9f, -3.6f), { 0.0f, 0.9f, 0.0f }, 1.0f, kept, 0.0f, 0 },
        { "values clamped",
          makeChild("SPEAKER", { { "id", 0 }, { "x", 1.0 }, { "y", 2.0 }, { "z", 1.2 }, { "gain", 10 },
                                 { "calibrationDistance", 0 }, { "alignmentDelay", 0.2 }, { "inputChannel", 70 } }),
          { 1.0f, 2.0f, 1.2f }, 8.0f, 0.1f, 0.12f, 63 },
        { "non-finite values",
          makeChild("SPEAKER", { { "id", 0 }, { "x", "nan" }, { "y", "inf" }, { "z", "-1e999" }, { "gain", "nan" },
                                 { "calibrationDistance", "inf" }, { "alignmentDelay", "nan" }, { "inputChannel", "1e999" } }),
          { -1.0f, 2.632f, 1.2f }, 1.0f, kept, 0.0f, 0 },
    };
    auto base = freshTree();
    // Fixes the room so that the expected walls are known. The x axis is centred on the room, so a
    // width of 5.3 puts the side walls at 2.65 from the middle, and x = 10 ends at 2.65. The floor
    // is at z = 0, which is where z = -3.6 ends.
    setParam(base, "roomWidthMetres", 5.3);
    setParam(base, "roomLengthMetres", 7.5);
    setParam(base, "roomHeightMetres", 3.5);
    // Found by restoring the same room without stored positions, so the expected distance comes
    // from the rebuilt layout and is not written into the table.
    float rebuiltCalibrationDistance = 0.0f;
    {
        auto withoutPositions = base.createCopy();
        withoutPositions.removeChild(withoutPositions.getChildWithName("SPEAKER_POSITIONS"), nullptr);
        HalvoraAudioProcessor processor;
        restoreState(processor, blobFromTree(withoutPositions));
        rebuiltCalibrationDistance = processor.getSpeakerLayout().speakers[0].calibrationDistance;
    }
    for (const auto& row : rows)
    {
        auto tree = base.createCopy();
        auto positions = tree.getChildWithName("SPEAKER_POSITIONS");
        positions.removeAllChildren(nullptr);
        positions.appendChild(row.speaker.createCopy(), nullptr);
        // The layout has two speakers, so id 5 must be ignored and must not enlarge the list.
        positions.appendChild(makeChild("SPEAKER", { { "id", 5 }, { "x", 0 } }), nullptr); // beyond the layout

        HalvoraAudioProcessor processor;
        restoreState(processor, blobFromTree(tree));
        const auto& layout = processor.getSpeakerLayout();
        // Stops the test when the count is wrong, because the lines below index the list.
        ASSERT_EQ(layout.speakers.size(), 2u) << row.what;
        const auto& speaker = layout.speakers[0];
        // For the non-finite row the position is not compared with the table. The check that
        // follows only asks that all three coordinates are finite.
        if (juce::String(row.what) != "non-finite values")
        {
            EXPECT_NEAR(speaker.position.x, row.position.x, 1.0e-4f) << row.what;
            EXPECT_NEAR(speaker.position.y, row.position.y, 1.0e-4f) << row.what;
            EXPECT_NEAR(speaker.position.z, row.position.z, 1.0e-4f) << row.what;
        }
        EXPECT_TRUE(std::isfinite(speaker.position.x) && std::isfinite(speaker.position.y)
                    && std::isfinite(speaker.position.z))
            << row.what;
        EXPECT_FLOAT_EQ(speaker.gain, row.gain) << row.what;
        // The exact comparison with the marker is sound because the row holds a copy of the same
        // constant. A real distance cannot match it, being at least 0.1 in the clamped row and
        // never negative.
        EXPECT_FLOAT_EQ(speaker.calibrationDistance,
                        row.calibrationDistance == kept ? rebuiltCalibrationDistance : row.calibrationDistance)
            << row.what;
        EXPECT_FLOAT_EQ(speaker.alignmentDelay, row.alignmentDelay) << row.what;
        EXPECT_EQ(speaker.inputChannel, row.inputChannel) << row.what;
        // The delay is held twice, in the layout and in the routing matrix, and a restore has to
        // bring both to the same limited value.
        EXPECT_FLOAT_EQ(processor.getRoutingMatrix().speakerDelay[0].load(), row.alignmentDelay) << row.what;
        EXPECT_GE(speaker.distance, 0.05f);
        EXPECT_TRUE(std::isfinite(speaker.azimuth) && std::isfinite(speaker.elevation));
    }
}

// Cells are indexed by speaker first and input second, so input 0 to speaker 1 is cells[1][0].
// Routes whose input is 64, missing or not finite are dropped, while a bad gain or delay only
// falls back to 0 and keeps the route. Gain is limited to -60..12 dB and delay to at most 0.5.
// When a pair occurs twice, the later entry wins.
TEST(StateRestore, RoutingTable)
{
    auto tree = freshTree();
    auto routing = tree.getChildWithName("ROUTING_MATRIX");
    routing.removeAllChildren(nullptr);
    for (auto child : { makeChild("ROUTE", { { "input", 64 }, { "speaker", 0 } }),
                        makeChild("ROUTE", { { "input", 0 }, { "speaker", 1 }, { "gainDb", 20 }, { "delay", 1 } }),
                        makeChild("ROUTE", { { "input", 1 }, { "speaker", 1 }, { "gainDb", -80 }, { "polarity", 1 } }),
                        makeChild("ROUTE", { { "input", 2 }, { "speaker", 2 }, { "gainDb", -3 } }),
                        makeChild("ROUTE", { { "input", 2 }, { "speaker", 2 }, { "gainDb", -9 } }),
                        makeChild("ROUTE", { { "input", 3 }, { "speaker", 3 }, { "gainDb", "nan" }, { "delay", "inf" } }),
                        makeChild("ROUTE", { { "input", "1e999" }, { "speaker", 3 } }),
                        makeChild("ROUTE", { { "speaker", 4 } }),
                        makeChild("SPEAKER_STATE", { { "speaker", 6 }, { "solo", 1 }, { "mute", 1 } }),
                        makeChild("SPEAKER_STATE", { { "speaker", 64 }, { "solo", 1 } }),
                        makeChild("SPEAKER_STATE", { { "speaker", 7 }, { "mute", 1 } }),
                        makeChild("UNKNOWN", { { "speaker", 8 } }) })
        routing.appendChild(child, nullptr);

    HalvoraAudioProcessor processor;
    restoreState(processor, blobFromTree(tree));
    const auto& matrix = processor.getRoutingMatrix();
    // Counting over the whole matrix also catches a dropped route that landed somewhere else. Four
    // remain: speaker 1 from inputs 0 and 1, speaker 2 from input 2, and speaker 3 from input 3.
    // Had "1e999" been read as input 0, there would be a fifth.
    int routed = 0;
    for (const auto& row : matrix.cells)
        for (const auto& cell : row)
            routed += (cell.flags.load() & hlv::RoutingCell::routedFlag) != 0;
    EXPECT_EQ(routed, 4);
    EXPECT_FLOAT_EQ(matrix.cells[1][0].gainDb.load(), 12.0f);
    EXPECT_FLOAT_EQ(matrix.cells[1][0].delay.load(), 0.5f);
    EXPECT_FLOAT_EQ(matrix.cells[1][1].gainDb.load(), -60.0f);
    EXPECT_EQ(matrix.cells[1][1].flags.load(), hlv::RoutingCell::routedFlag | hlv::RoutingCell::polarityInvertedFlag);
    EXPECT_FLOAT_EQ(matrix.cells[2][2].gainDb.load(), -9.0f);
    EXPECT_FLOAT_EQ(matrix.cells[3][3].gainDb.load(), 0.0f);
    EXPECT_FLOAT_EQ(matrix.cells[3][3].delay.load(), 0.0f);
    // The route from input 64 must not wrap or clamp to another input, and a stored table replaces
    // the preset diagonal, so this cell stays empty.
    EXPECT_EQ(matrix.cells[0][0].flags.load(), 0);
    EXPECT_EQ(matrix.speakerFlags[6].load(), hlv::RoutingMatrix::soloFlag | hlv::RoutingMatrix::muteFlag);
    EXPECT_EQ(matrix.speakerFlags[7].load(), hlv::RoutingMatrix::muteFlag);
    EXPECT_EQ(matrix.speakerFlags[8].load(), 0);
}

// With neither positions nor routes stored, the layout parameter alone decides the scene: six
// speakers, each fed by the input of the same number.
TEST(StateRestore, MissingChildrenGiveThePresetScene)
{
    auto tree = freshTree();
    tree.removeChild(tree.getChildWithName("ROUTING_MATRIX"), nullptr);
    tree.removeChild(tree.getChildWithName("SPEAKER_POSITIONS"), nullptr);
    setParam(tree, "speakerLayout", 1); // 5.1

    HalvoraAudioProcessor processor;
    // A mute left over from before the restore, which must be gone afterwards even though the
    // state has no routing child to overwrite it.
    processor.getRoutingMatrix().speakerFlags[0].store(hlv::RoutingMatrix::muteFlag);
    restoreState(processor, blobFromTree(tree));
    EXPECT_EQ(processor.getSpeakerLayout().speakers.size(), 6u);
    const auto& matrix = processor.getRoutingMatrix();
    EXPECT_EQ(matrix.speakerCount.load(), 6);
    EXPECT_EQ(matrix.speakerFlags[0].load(), 0);
    // The processor may have fewer inputs than the layout has speakers, so only the part of the
    // diagonal that has an input is checked.
    const int diagonal = std::min(6, processor.getTotalNumInputChannels());
    for (int i = 0; i < diagonal; ++i)
        EXPECT_EQ(matrix.cells[(size_t) i][(size_t) i].flags.load(), hlv::RoutingCell::routedFlag);
}

// The built-in id is limited to 1..8, so 0 gives 1 and 12 gives 8, and "nan" gives 1. A path to a
// file that does not exist is dropped and the built-in set is used. Without a stored flag,
// equalization is on for a built-in set and off for a file.
TEST(StateRestore, HrtfChoice)
{
    struct Row
    {
        juce::var builtinId;
        juce::String path;
        juce::var flag, rememberedForSet;
        int expectedId;
        juce::String expectedPath;
        bool expectedFlag;
    };
    const juce::String sofa = hlv::test::kemarPath();
    const Row rows[] = {
        { 0, "", {}, {}, 1, "", true },
        { 12, "", 0, {}, 8, "", false },
        { "nan", "", {}, {}, 1, "", true },
        { 3, "/no/such/file.sofa", 1, 0, 3, "", false },
        { 2, sofa, {}, {}, 2, sofa, false },
        { 2, sofa, 1, {}, 2, sofa, true },
    };
    const auto base = freshTree();
    for (const auto& row : rows)
    {
        auto tree = base.createCopy();
        tree.setProperty("hrtfBuiltinId", row.builtinId, nullptr);
        tree.setProperty("hrtfFilePath", row.path, nullptr);
        tree.removeProperty("hrtfDiffuseFieldEqualization", nullptr);
        if (! row.flag.isVoid())
            tree.setProperty("hrtfDiffuseFieldEqualization", row.flag, nullptr);
        // The key ends in the id that is in force after limiting, such as hrtfBuiltinDf3. In the
        // row with the missing file, the 0 remembered for set 3 wins over the general flag of 1.
        if (! row.rememberedForSet.isVoid())
            tree.setProperty("hrtfBuiltinDf" + juce::String(row.expectedId), row.rememberedForSet, nullptr);

        HalvoraAudioProcessor processor;
        const auto saved = restoreAndSave(tree, processor);
        EXPECT_EQ((int) saved["hrtfBuiltinId"], row.expectedId) << row.builtinId.toString();
        EXPECT_EQ(saved["hrtfFilePath"].toString(), row.expectedPath);
        EXPECT_EQ((bool) saved["hrtfDiffuseFieldEqualization"], row.expectedFlag) << row.path;
        // The processor was not prepared in this test, so the choice is recorded but has not been
        // loaded for audio yet.
        EXPECT_EQ(processor.getHrtfStatus(), "HRTF selected; waiting for audio preparation");
    }
}

// Sources are accepted with version 1 only, and a source with an index of 64 or an infinite gain
// is dropped whole. The version does not decide about the reference: in the version 2 row no
// source comes back, yet the reference child is still expected in the new save.
TEST(StateRestore, RoomCalibrationSources)
{
    // Band 7 carries the value that tells sources apart, and the other fifteen bands hold the same
    // 1.5.
    const auto source = [](juce::var index, double g7) {
        auto child = makeChild("SOURCE", { { "index", index } });
        for (int band = 0; band < 16; ++band)
            child.setProperty("g" + juce::String(band), band == 7 ? g7 : 1.5, nullptr);
        return child;
    };
    struct Row
    {
        const char* what;
        juce::var version;
        std::vector<juce::ValueTree> sources;
        bool withReference;
        std::vector<int> expectedIndices;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        { "one source at 3", 1, { source(3, 2.0) }, true, { 0, 1, 2, 3 } },
        { "index 64 and infinite gain dropped", 1, { source(64, 2.0), source(1, inf), source(0, -1.0) }, false, { 0 } },
        { "version 2 restores nothing", 2, { source(0, 2.0) }, true, {} },
        { "version missing", {}, { source(0, 2.0) }, false, {} },
        { "later source wins", 1, { source(0, 2.0), source(0, 5.0) }, false, { 0 } },
    };
    const auto base = freshTree();
    for (const auto& row : rows)
    {
        auto tree = base.createCopy();
        auto calibration = tree.getChildWithName("ROOM_CALIBRATION");
        calibration.removeAllChildren(nullptr);
        calibration.removeAllProperties(nullptr);
        if (! row.version.isVoid())
            calibration.setProperty("version", row.version, nullptr);
        if (row.withReference)
            calibration.appendChild(makeChild("REFERENCE", { { "x", 5.3 } }), nullptr);
        for (const auto& s : row.sources)
            calibration.appendChild(s.createCopy(), nullptr);

        HalvoraAudioProcessor processor;
        const auto saved = restoreAndSave(tree, processor).getChildWithName("ROOM_CALIBRATION");
        std::vector<int> indices;
        // Indices are collected in saved order, so the comparison covers order as well as content.
        // Saving fills gaps below the highest index: a single source at 3 is written as 0, 1, 2
        // and 3.
        for (const auto& child : saved)
            if (child.hasType("SOURCE"))
                indices.push_back((int) child["index"]);
        EXPECT_EQ(indices, row.expectedIndices) << row.what;
        EXPECT_EQ(saved.getChildWithName("REFERENCE").isValid(), row.withReference) << row.what;
        if (juce::String(row.what) == "later source wins")
            EXPECT_EQ((double) saved.getChild(0)["g7"], 5.0);
        if (juce::String(row.what) == "one source at 3")
        {
            // The reference is child 0 here, so source n is child n + 1. Source 0 was only filled
            // in and has zero gain, while source 3 keeps its 2.0.
            EXPECT_EQ((double) saved.getChild(1)["g7"], 0.0);
            EXPECT_EQ((double) saved.getChild(4)["g7"], 2.0);
        }
    }
}

// Preparation and release cancel calibration runs but keep what a restore
// stored: the sources are saved again and the correction is still heard.
TEST(StateRestore, CalibrationSurvivesPreparationAndRelease)
{
    auto withSource = freshTree();
    auto calibration = withSource.getChildWithName("ROOM_CALIBRATION");
    calibration.removeAllChildren(nullptr);
    calibration.setProperty("version", 1, nullptr);
    calibration.appendChild(makeChild("REFERENCE", { { "x", 5.3 } }), nullptr);
    auto source = makeChild("SOURCE", { { "index", 0 } });
    for (int band = 0; band < 16; ++band)
        source.setProperty("g" + juce::String(band), 6.0, nullptr);
    calibration.appendChild(source, nullptr);
    // The twin state differs only in the source, which is child 1 after the reference, so a
    // difference in energy comes from the correction.
    auto withoutSource = withSource.createCopy();
    withoutSource.getChildWithName("ROOM_CALIBRATION").removeChild(1, nullptr);

    // Energy at the ears of an impulse on the left input (the left loudspeaker).
    const auto leftLoudspeakerEnergy = [](HalvoraAudioProcessor& processor) {
        EXPECT_TRUE(waitForStatus(processor, isReady));
        // Silent blocks run first, so that output left from start-up does not count towards the
        // impulse.
        for (int i = 0; i < 50; ++i)
            processSilence(processor);
        double energy = 0.0;
        juce::MidiBuffer midi;
        // The impulse is in the first block only; the later ones collect its tail. Eight blocks of
        // 512 samples cover 4096 samples, about 85 ms at 48 kHz.
        for (int block = 0; block < 8; ++block)
        {
            juce::AudioBuffer<float> buffer(2, 512);
            buffer.clear();
            if (block == 0)
                buffer.setSample(0, 0, 1.0f);
            processor.processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 512; ++k)
                    energy += (double) buffer.getSample(c, k) * buffer.getSample(c, k);
        }
        return energy;
    };

    // The restore comes before any preparation, and a full release and second preparation follow,
    // so the stored gains must outlive both calls.
    HalvoraAudioProcessor corrected;
    restoreState(corrected, blobFromTree(withSource));
    corrected.prepareToPlay(48000.0, 512);
    corrected.releaseResources();
    corrected.prepareToPlay(48000.0, 512);
    const auto saved = blobTree(saveState(corrected)).getChildWithName("ROOM_CALIBRATION");
    ASSERT_EQ(saved.getNumChildren(), 2);
    EXPECT_EQ((int) saved.getChild(1)["index"], 0);
    EXPECT_EQ((double) saved.getChild(1)["g9"], 6.0);

    HalvoraAudioProcessor plain;
    restoreState(plain, blobFromTree(withoutSource));
    plain.prepareToPlay(48000.0, 512);
    EXPECT_GT(leftLoudspeakerEnergy(corrected), 4.0 * leftLoudspeakerEnergy(plain));
}

// A damaged preset cannot put more than the correction bound on a feed; the
// status says whether a calibration came back; the doubles survive unchanged.
TEST(StateRestore, RoomCalibrationBoundStatusAndRoundTrip)
{
    // The source is stored at index 1, so the new save must also hold a zero source at index 0.
    // That makes three children: reference, source 0 and source 1.
    auto tree = freshTree();
    auto calibration = tree.getChildWithName("ROOM_CALIBRATION");
    calibration.removeAllChildren(nullptr);
    calibration.setProperty("version", 1, nullptr);
    calibration.appendChild(makeChild("REFERENCE", { { "x", 5.3 }, { "fitErrorDb", 0.1 / 3.0 } }), nullptr);
    auto source = makeChild("SOURCE", { { "index", 1 } });
    // Two bands lie far outside the bound, one on each side. They are limited and the source is
    // kept, unlike one with an infinite gain. Sevenths have no exact short decimal form, so
    // rounding in the stored text would show up in the exact comparisons below.
    for (int band = 0; band < 16; ++band)
        source.setProperty("g" + juce::String(band), band == 3 ? 150.0 : (band == 4 ? -1e6 : 1.0 / 7.0 + band), nullptr);
    calibration.appendChild(source, nullptr);

    HalvoraAudioProcessor processor;
    const auto saved = restoreAndSave(tree, processor).getChildWithName("ROOM_CALIBRATION");
    EXPECT_EQ(processor.getRoomCalibrationStatus(), "Restored room calibration");
    ASSERT_EQ(saved.getNumChildren(), 3);
    EXPECT_EQ((double) saved.getChild(2)["g3"], hlv::maximumCorrectionGainDb);
    EXPECT_EQ((double) saved.getChild(2)["g4"], -hlv::maximumCorrectionGainDb);
    EXPECT_EQ((double) saved.getChild(2)["g5"], 1.0 / 7.0 + 5);
    EXPECT_EQ((double) saved.getChild(0)["fitErrorDb"], 0.1 / 3.0);
    EXPECT_EQ((double) saved.getChild(1)["g9"], 0.0);

    // Restoring what was just saved has to give the same tree and the same gains, so repeated
    // saving does not let the values drift.
    HalvoraAudioProcessor again;
    auto resaved = tree.createCopy();
    resaved.removeChild(resaved.getChildWithName("ROOM_CALIBRATION"), nullptr);
    resaved.appendChild(saved.createCopy(), nullptr);
    EXPECT_TRUE(restoreAndSave(resaved, again).getChildWithName("ROOM_CALIBRATION").isEquivalentTo(saved));
    EXPECT_EQ(again.getRoomCalibration().getStoredGains(), processor.getRoomCalibration().getStoredGains());

    // An absent child and an empty one both report zero children, so this check accepts either
    // form. The status text then shows that nothing was restored.
    auto without = tree.createCopy();
    without.removeChild(without.getChildWithName("ROOM_CALIBRATION"), nullptr);
    HalvoraAudioProcessor uncalibrated;
    EXPECT_EQ(restoreAndSave(without, uncalibrated).getChildWithName("ROOM_CALIBRATION").getNumChildren(), 0);
    EXPECT_EQ(uncalibrated.getRoomCalibrationStatus(), "Not calibrated");
}
