/*
 * Feeds the state reader damaged, oversized and misleading input and checks that it is either
 * refused whole or restored to finite values within range. Helpers build blobs from raw bytes,
 * from text, or from a real saved tree with one part altered; a table then runs them through one
 * prepared processor, which returns to a known state before each row. The StateParsing tests call
 * the XML walk and the UTF-8 check directly, with small bounds that put accepted and refused texts
 * side by side, and compare the walk's figures with the tree JUCE builds. Another test saves and
 * restores while audio runs.
 */
#include <gtest/gtest.h>

#include "StateTestSupport.h"
#include "plugin/StateBlob.h"
#include "plugin/XmlReaderWalk.h"
#include "tests/support/HostileStateForms.h"
#include "tests/support/XmlTreeShape.h"

#include <functional>
#include <limits>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hlv::test;

namespace
{
// On Linux ru_maxrss is in kilobytes. It is a high-water mark for the whole process and does not
// fall when memory is freed, so the difference of two readings shows growth past the earlier peak
// only.
long peakResidentKilobytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Adds no header and no closing zero, so a row can be shorter than any real blob.
juce::MemoryBlock rawBytes(std::initializer_list<uint8_t> bytes)
{
    juce::MemoryBlock block;
    for (auto b : bytes)
        block.append(&b, 1);
    return block;
}

// Writes magic and length as given and does not compare the length with the text, so a row can
// claim more or less than it holds. writeInt is little-endian: 0x21324356 becomes the bytes 56 43
// 32 21 that a real save starts with.
juce::MemoryBlock withHeader(uint32_t magic, uint32_t length, const juce::String& text)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.writeInt((int) magic);
    out.writeInt((int) length);
    out.write(text.toRawUTF8(), text.getNumBytesAsUTF8());
    out.writeByte(0);
    // The stream lets the block grow ahead of what is written. flush trims it to the bytes
    // written, which has to happen before the block is returned.
    out.flush();
    return block;
}

// The root and count empty children.
juce::String manyEmptyElements(int count)
{
    // Each child takes 4 bytes, and the root counts as an element too: a count of 65,535 makes
    // 65,536 elements.
    return "<HLV_STATE presetName=\"many\">" + juce::String::repeatedString("<x/>", count) + "</HLV_STATE>";
}

juce::String base64Of(const juce::MemoryBlock& bytes) { return bytes.toBase64Encoding(); }

// Binary value-tree forms that the framework's reader would trust.
juce::MemoryBlock nestedTreeBytes(int depth)
{
    juce::MemoryOutputStream out;
    for (int i = 0; i < depth; ++i)
    {
        // One level is a type name, no properties and one child, and that child is the next pass
        // of the loop. A depth of 2 gives MORVEL_CONFIG inside MORVEL_CONFIG with a FILTER leaf
        // inside that. The bytes grow by the same small amount per level, so 100,000 levels still
        // make a short attribute.
        out.writeString("MORVEL_CONFIG");
        out.writeCompressedInt(0);
        out.writeCompressedInt(1);
    }
    out.writeString("FILTER");
    out.writeCompressedInt(0);
    out.writeCompressedInt(0);
    return out.getMemoryBlock();
}

// Announces children and then ends. A reader that reserved room by the count, or looped over it
// without looking for the end of the data, would be caught by a count of 2^30.
juce::MemoryBlock treeWithChildCount(int count)
{
    juce::MemoryOutputStream out;
    out.writeString("MORVEL_CONFIG");
    out.writeCompressedInt(0);
    out.writeCompressedInt(count);
    return out.getMemoryBlock();
}

// One property named x, whose value claims a size and, for marker 7, a number of array elements.
// Neither claim is backed by bytes: what follows is just the zero for the tree's own child count.
juce::MemoryBlock treeWithVariant(uint8_t marker, int size, int arrayCount)
{
    juce::MemoryOutputStream out;
    out.writeString("MORVEL_CONFIG");
    out.writeCompressedInt(1);
    out.writeString("x");
    out.writeCompressedInt(size);
    out.writeByte((char) marker);
    if (marker == 7)
        out.writeCompressedInt(arrayCount);
    out.writeCompressedInt(0);
    return out.getMemoryBlock();
}

// The state each row of the big table starts from. It comes from an unprepared processor and is
// then marked by a preset name, a stored calibration and an input gain of -6, so a refused blob
// has something to leave alone.
juce::ValueTree startingTree()
{
    HalvoraAudioProcessor source;
    auto tree = blobTree(saveState(source));
    tree.setProperty("presetName", "before", nullptr);
    // A stored calibration: no new run is asked for, so nothing changes the
    // state behind the rows' backs.
    auto calibration = tree.getChildWithName("ROOM_CALIBRATION");
    juce::ValueTree stored("SOURCE");
    stored.setProperty("index", 0, nullptr);
    for (int band = 0; band < 16; ++band)
        stored.setProperty("g" + juce::String(band), 0.5, nullptr);
    calibration.appendChild(stored, nullptr);
    // A ValueTree refers to shared data, so setting the property on the loop's copy changes the
    // tree itself.
    for (auto child : tree)
        if (child["id"].toString() == "inputGainDb")
            child.setProperty("value", -6.0, nullptr);
    return tree;
}

// The starting state under another preset name, followed by the framework's
// private-data trailer whose size points outside the bytes.
juce::MemoryBlock ownChunkWithTrailer(bool sizeBeforeTheChunk)
{
    auto tree = startingTree();
    tree.setProperty("presetName", "trailer", nullptr);
    const auto chunk = blobFromTree(tree);
    // The own chunk is the same in both cases; the flag picks only the size that the trailer
    // claims. The new preset name tells the row that the chunk in front was read.
    return hlvtest::withPrivateDataTrailer(chunk, sizeBeforeTheChunk ? hlvtest::trailerSizeBeforeTheChunk(chunk.getSize())
                                                                     : hlvtest::trailerSizeAfterTheChunk());
}

// The preset name stays "before", so the name cannot show that the blob was accepted. The
// headphone type does: a new processor has inEar, and overEar together with the saved rig 711Gras
// has to come back as overEar711Gras even when the data is dropped.
juce::MemoryBlock withHpeqData(const juce::String& data)
{
    auto tree = startingTree();
    tree.getChildWithName("HPEQ").setProperty("data", data, nullptr);
    tree.getChildWithName("HPEQ").setProperty("headphoneType", "overEar", nullptr);
    return blobFromTree(tree);
}

// Sets a built-in set along with the path. A new processor saves id 1, so finding 4 after the
// restore shows that the id came from the blob and was not just left at its default.
juce::MemoryBlock withHrtfPath(const juce::String& path)
{
    auto tree = startingTree();
    tree.setProperty("hrtfFilePath", path, nullptr);
    tree.setProperty("hrtfBuiltinId", 4, nullptr);
    tree.setProperty("presetName", "hrtf", nullptr);
    return blobFromTree(tree);
}

// Every attribute that holds a number, anywhere in the tree, replaced by the token.
juce::MemoryBlock withEveryNumber(const juce::String& token)
{
    auto tree = startingTree();
    // A std::function and not a plain auto lambda, because the lambda calls itself by name through
    // the reference capture.
    std::function<void(juce::ValueTree)> replace = [&](juce::ValueTree node) {
        for (int i = 0; i < node.getNumProperties(); ++i)
        {
            const auto name = node.getPropertyName(i);
            const auto text = node[name].toString();
            // An empty string passes containsOnly, hence the first test; without it an empty
            // hrtfFilePath would get the token as well. "-6.0" is replaced, "711Gras" and
            // "inputGainDb" are not. Version numbers, indexes and ids are plain digits and are
            // replaced too.
            if (text.isNotEmpty() && text.containsOnly("0123456789.-e"))
                node.setProperty(name, token, nullptr);
        }
        for (auto child : node)
            replace(child);
    };
    replace(tree);
    tree.setProperty("presetName", "numbers", nullptr);
    return blobFromTree(tree);
}

// Checks the values in force, not the saved text. The fatal assertion leaves this helper alone:
// the calling test goes on with its next step.
void expectSaneScene(HalvoraAudioProcessor& processor, const juce::String& what)
{
    for (auto* parameter : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
        ASSERT_NE(ranged, nullptr);
        // The raw value is in the parameter's own units, so it is compared with the range's start
        // and end and not with 0 and 1.
        const float value = processor.parameterState.getRawParameterValue(ranged->paramID)->load();
        const auto& range = ranged->getNormalisableRange();
        EXPECT_TRUE(std::isfinite(value) && value >= range.start && value <= range.end) << what << " " << ranged->paramID;
    }
    for (const auto& speaker : processor.getSpeakerLayout().speakers)
        EXPECT_TRUE(std::isfinite(speaker.position.x) && std::isfinite(speaker.position.y)
                    && std::isfinite(speaker.position.z) && std::isfinite(speaker.gain)
                    && std::isfinite(speaker.alignmentDelay) && std::isfinite(speaker.azimuth))
            << what;
    // Goes through every cell, routed or not, because a bad gain in an unrouted cell would be
    // heard as soon as the route is switched on.
    const auto& matrix = processor.getRoutingMatrix();
    for (const auto& row : matrix.cells)
        for (const auto& cell : row)
            EXPECT_TRUE(std::isfinite(cell.gainDb.load()) && std::isfinite(cell.delay.load())) << what;
    for (const auto& delay : matrix.speakerDelay)
        EXPECT_TRUE(std::isfinite(delay.load())) << what;
}

// Tells the table how to judge a row: unchanged compares whole saves byte for byte, restored
// compares the preset name and leaves the rest to the row's check.
enum class Outcome
{
    unchanged,     // refused whole: the state in force stays
    restored,      // accepted; the named preset is in force
};

// The blob is a function, so the large texts are built when their row comes up and freed after it,
// not all held at once. presetName matters for restored rows only. A row without a check holds an
// empty function, which tests false.
struct Row
{
    const char* what;
    std::function<juce::MemoryBlock()> blob;
    Outcome outcome;
    const char* presetName = "";
    std::function<void(HalvoraAudioProcessor&)> check = {};
};
} // namespace

TEST(StateHostileInput, EveryRowLeavesAWorkingProcessor)
{
    // createTempFile only picks an unused name, so the folder still has to be created.
    const juce::File folder = juce::File::createTempFile("hlv-state");
    ASSERT_TRUE(folder.createDirectory());
    const auto fifo = folder.getChildFile("hrtf.sofa");
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does so
    // here, so a reader that simply opened the path would hang the test. The .sofa ending means
    // the name alone gives no reason to turn it down.
    ASSERT_EQ(mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const auto noConfig = [](HalvoraAudioProcessor& p) {
        EXPECT_FALSE(p.getHeadphoneEq().config.has_value());
        EXPECT_EQ(p.getHeadphoneEq().curvePreset, morvel::CurvePreset::overEar711Gras);
    };
    const auto builtinSet = [](HalvoraAudioProcessor& p) {
        const auto saved = blobTree(saveState(p));
        EXPECT_EQ(saved["hrtfFilePath"].toString(), "");
        EXPECT_EQ((int) saved["hrtfBuiltinId"], 4);
    };

    // The header rows differ in one point each: a magic one off in its lowest byte, or a length of
    // 0, 2^31 or 2^32-1. 0x7fffffff is accepted although the text is far shorter, so the length is
    // an upper limit on what is read and not a promise. In the name with controls both slashes,
    // the byte 1, the tab and the outer spaces go, which leaves "..abc".
    const std::vector<Row> rows = {
        { "empty", [] { return juce::MemoryBlock(); }, Outcome::unchanged },
        { "eight bytes", [] { return rawBytes({ 0x56, 0x43, 0x32, 0x21, 1, 0, 0, 0 }); }, Outcome::unchanged },
        { "wrong magic", [] { return withHeader(0x21324357, 20, "<HLV_STATE presetName=\"x\"/>"); }, Outcome::unchanged },
        { "length zero", [] { return withHeader(0x21324356, 0, "<HLV_STATE presetName=\"x\"/>"); }, Outcome::unchanged },
        { "length 2^31", [] { return withHeader(0x21324356, 0x80000000u, "<HLV_STATE presetName=\"x\"/>"); }, Outcome::unchanged },
        { "length 2^32-1", [] { return withHeader(0x21324356, 0xffffffffu, "<HLV_STATE presetName=\"x\"/>"); }, Outcome::unchanged },
        { "huge length, short text", [] { return withHeader(0x21324356, 0x7fffffffu, "<HLV_STATE presetName=\"big\"/>"); },
          Outcome::restored, "big" },
        { "broken XML", [] { return blobFromText("<HLV_STATE presetName=\"x\"><PARAM id="); }, Outcome::unchanged },
        { "not XML", [] { return blobFromText("\xff\xfe garbage \x01"); }, Outcome::unchanged },
        { "wrong root", [] { return blobFromText("<OTHER_STATE presetName=\"x\"/>"); }, Outcome::unchanged },
        { "root in other letter case", [] { return blobFromText("<hlv_State presetName=\"lower\"/>"); },
          Outcome::restored, "lower" },
        { "deep XML", [] {
              // Closed properly, so there is no syntax error to refuse it for. What is wrong is
              // the 200,000 levels, which also go past the 65,536 elements allowed.
              return blobFromText("<HLV_STATE>" + juce::String::repeatedString("<a>", 200000)
                                  + juce::String::repeatedString("</a>", 200000) + "</HLV_STATE>");
          }, Outcome::unchanged },
        { "deep self-closing XML", [] {
              // The "/>" stands inside a quoted value and closes nothing, so these are 100,000
              // nested elements. Counting levels by looking for "/>" would take them for a flat
              // list.
              return blobFromText("<HLV_STATE>" + juce::String::repeatedString("<a x='/>'>", 100000) + "</HLV_STATE>");
          }, Outcome::unchanged },
        // Past the old nesting guard: a quote outside a value, a comment or a
        // processing instruction inside a tag.
        { "stray quote in a tag, then a million elements",
          [] { return blobFromText("<HLV_STATE><a '" + juce::String::repeatedString("<x>", 1000000)); }, Outcome::unchanged },
        { "comment with a quote in a tag, then a million elements",
          [] { return blobFromText("<HLV_STATE><a <!-- \" --> >" + juce::String::repeatedString("<x>", 1000000)); },
          Outcome::unchanged },
        { "processing instruction with a quote in a tag, then a million elements",
          [] { return blobFromText("<HLV_STATE><a <?p \" ?> >" + juce::String::repeatedString("<x>", 1000000)); },
          Outcome::unchanged },
        { "unknown entity read as deep elements",
          [] { return blobFromText("<HLV_STATE>&" + juce::String::repeatedString("<x>", 1000000) + ";</HLV_STATE>"); },
          Outcome::unchanged },
        { "16 MiB of empty elements",
          [] {
              // Four bytes per element fill the limit; the 64 bytes held back are for everything
              // else in the blob. The next line checks that they are enough, because a blob over
              // the limit would be refused without its elements being counted.
              auto blob = blobFromText(manyEmptyElements((hlv::state::maximumBlobBytes - 64) / 4));
              EXPECT_LE(blob.getSize(), (std::size_t) hlv::state::maximumBlobBytes) << "refused for its elements, not its size";
              return blob;
          },
          Outcome::unchanged },
        { "65,537 elements", [] { return blobFromText(manyEmptyElements(hlv::state::maximumXmlElements)); },
          Outcome::unchanged },
        { "65,536 elements", [] { return blobFromText(manyEmptyElements(hlv::state::maximumXmlElements - 1)); },
          Outcome::restored, "many" },
        // Texts the framework's reader reads in time quadratic in their length,
        // at sizes that took it seconds, and at the largest size.
        { "50,000 '&' without ';'", [] { return blobFromText(hlvtest::unendedAmpersands(50000)); }, Outcome::unchanged },
        { "20,000 unterminated instructions in a tag", [] { return blobFromText(hlvtest::unendedInstructionsInTag(100000)); },
          Outcome::unchanged },
        { "20,000 unterminated comments in a tag", [] { return blobFromText(hlvtest::unendedCommentsInTag(140000)); },
          Outcome::unchanged },
        { "40,000 attributes", [] { return blobFromText(hlvtest::distinctAttributes(400000)); }, Outcome::unchanged },
        { "16 MiB of '&'", [] { return blobFromText(hlvtest::unendedAmpersands(hlv::state::maximumBlobBytes - 64)); },
          Outcome::unchanged },
        { "16 MiB of unterminated instructions in a tag",
          [] { return blobFromText(hlvtest::unendedInstructionsInTag(hlv::state::maximumBlobBytes - 64)); }, Outcome::unchanged },
        { "16 MiB of unterminated comments in a tag",
          [] { return blobFromText(hlvtest::unendedCommentsInTag(hlv::state::maximumBlobBytes - 64)); }, Outcome::unchanged },
        { "16 MiB of attributes", [] { return blobFromText(hlvtest::distinctAttributes(hlv::state::maximumBlobBytes - 64)); },
          Outcome::unchanged },
        // Within the element bound; every name new.
        { "65,535 distinct element names", [] { return blobFromText(hlvtest::distinctElementNames(23 + 12 * 65535)); },
          Outcome::unchanged },
        // The plug-in's own state with about 65,000 empty elements under 919
        // names of 255 bytes: within every bound but the names' length.
        { "own state with 65,000 elements of long names",
          [] {
              const auto text = hlvtest::longElementNames(hlvtest::textOfBlob(blobFromTree(startingTree())),
                                                          hlv::state::maximumBlobBytes - 64);
              auto bounds = hlv::state::stateXmlReadBounds;
              // Lifts just the bound on name length and walks the text again. As that walk passes,
              // the refusal the row expects can come only from the long names.
              bounds.maximumNameLength = std::numeric_limits<int>::max();
              EXPECT_FALSE(hlv::state::walkXmlRead(text, bounds).refused) << "refused for its names' length alone";
              return blobFromText(text);
          },
          Outcome::unchanged },
        // The processor alone, without the host's wrapper: bytes after its own
        // blob (here the end of a trailer the wrapper would not use) are left
        // unread. The wrapper's handling is the host check's.
        { "own chunk followed by a trailer's end, size 2^40 before it", [] { return ownChunkWithTrailer(true); },
          Outcome::restored, "trailer" },
        { "own chunk followed by a trailer's end, size past it", [] { return ownChunkWithTrailer(false); },
          Outcome::restored, "trailer" },
        { "processing instruction followed by text", [] { return blobFromText("<HLV_STATE presetName=\"x\"><?p?>x</HLV_STATE>"); },
          Outcome::unchanged },
        { "character reference running into the end", [] { return blobFromText("<HLV_STATE presetName=\"x\">&#x"); },
          Outcome::unchanged },
        { "document type with entities", [] {
              // Expanded, the name would be 4 times 8, or 32 characters. The size is harmless, so
              // the row shows that a document type is refused whatever its entities amount to.
              return blobFromText("<!DOCTYPE HLV_STATE [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                                  "<HLV_STATE presetName=\"&b;\"/>");
          }, Outcome::unchanged },
        { "base64 attribute claiming 2 GB", [] { return blobFromText("<HLV_STATE base64:x=\"2000000000.AAAA\"/>"); },
          Outcome::unchanged },
        { "blob over 16 MiB", [] {
              // Well-formed apart from its size: one attribute of 17 MiB against a limit of 16.
              return blobFromText("<HLV_STATE presetName=\"" + juce::String::repeatedString("a", 17 * 1024 * 1024) + "\"/>");
          }, Outcome::unchanged },
        { "preset name with controls", [] { return blobFromText("<HLV_STATE presetName=\" ../a\x01/b\tc \"/>"); },
          Outcome::restored, "..abc" },
        { "nan everywhere", [] { return withEveryNumber("nan"); }, Outcome::restored, "numbers" },
        { "inf everywhere", [] { return withEveryNumber("inf"); }, Outcome::restored, "numbers" },
        { "-inf everywhere", [] { return withEveryNumber("-inf"); }, Outcome::restored, "numbers" },
        { "1e999 everywhere", [] { return withEveryNumber("1e999"); }, Outcome::restored, "numbers" },
        { "-1e999 everywhere", [] { return withEveryNumber("-1e999"); }, Outcome::restored, "numbers" },
        { "huge integers everywhere", [] { return withEveryNumber("99999999999999999999"); }, Outcome::restored, "numbers" },
        { "data -1.", [] { return withHpeqData("-1.AAAA"); }, Outcome::restored, "before", noConfig },
        { "data 2000000000.", [] { return withHpeqData("2000000000.AAAA"); }, Outcome::restored, "before", noConfig },
        { "data 4294967297.", [] { return withHpeqData("4294967297.AAAA"); }, Outcome::restored, "before", noConfig },
        { "data 0.", [] { return withHpeqData("0."); }, Outcome::restored, "before", noConfig },
        { "data without count", [] { return withHpeqData(".AAAA"); }, Outcome::restored, "before", noConfig },
        { "data not base-64", [] { return withHpeqData("hello"); }, Outcome::restored, "before", noConfig },
        { "data nested 100000 deep", [] { return withHpeqData(base64Of(nestedTreeBytes(100000))); },
          Outcome::restored, "before", noConfig },
        { "data with 2^30 children", [] { return withHpeqData(base64Of(treeWithChildCount(1 << 30))); },
          Outcome::restored, "before", noConfig },
        { "data with a 2^31 element array", [] { return withHpeqData(base64Of(treeWithVariant(7, 2, 0x7fffffff))); },
          Outcome::restored, "before", noConfig },
        { "data with a 2 GB binary value", [] { return withHpeqData(base64Of(treeWithVariant(8, 0x7fffffff, 0))); },
          Outcome::restored, "before", noConfig },
        { "HRTF path is a FIFO", [&] { return withHrtfPath(fifo.getFullPathName()); }, Outcome::restored, "hrtf", builtinSet },
        { "HRTF path is /dev/zero", [] { return withHrtfPath("/dev/zero"); }, Outcome::restored, "hrtf", builtinSet },
        { "HRTF path is a directory", [&] { return withHrtfPath(folder.getFullPathName()); }, Outcome::restored, "hrtf", builtinSet },
        { "HRTF path is relative", [] { return withHrtfPath("hrtf/subject.sofa"); }, Outcome::restored, "hrtf", builtinSet },
        { "HRTF path in the home folder", [] { return withHrtfPath("~/subject.sofa"); }, Outcome::restored, "hrtf", builtinSet },
        { "HRTF path is gone", [] { return withHrtfPath("/no/such/subject.sofa"); }, Outcome::restored, "hrtf", builtinSet },
    };

    // One processor serves all rows, so damage that a row leaves behind can also show up in the
    // rows after it.
    HalvoraAudioProcessor processor;
    processor.prepareToPlay(48000.0, 512);
    const auto starting = blobFromTree(startingTree());
    // Read after the processor is prepared and the starting blob is built, so that their memory is
    // not counted against the rows.
    const long peakBefore = peakResidentKilobytes();

    for (const auto& row : rows)
    {
        restoreState(processor, starting);
        // Makes sure that nothing of the previous row is left. Without it a row expecting "before"
        // could pass on a restore that did nothing.
        ASSERT_EQ(processor.getCurrentPresetName(), "before");
        // The processor's own save is the reference, not the starting blob: that one came from an
        // unprepared processor, and this one is prepared.
        const auto before = saveState(processor);

        const auto hostile = row.blob();
        processor.setStateInformation(hostile.getData(), (int) hostile.getSize());

        if (row.outcome == Outcome::unchanged)
            EXPECT_TRUE(sameBytes(before, saveState(processor))) << row.what;
        else
            EXPECT_EQ(processor.getCurrentPresetName(), juce::String(row.presetName)) << row.what;
        if (row.check)
            row.check(processor);
        // Done for refused rows as well: the scene has to be sound and the processor has to render
        // whatever became of the blob.
        expectSaneScene(processor, row.what);
        EXPECT_TRUE(renderOneSecondFinite(processor)) << row.what;
    }
    // The 16 MiB row's own text is counted in; nothing near what the hostile counts ask for.
    EXPECT_LT(peakResidentKilobytes() - peakBefore, 400L * 1024);

    processor.releaseResources();
    // Removes the FIFO with its folder, after the last row that names it.
    folder.deleteRecursively();
}

TEST(StateHostileInput, NullDataAndNegativeSize)
{
    HalvoraAudioProcessor processor;
    processor.setCurrentPresetName("kept");
    // Both calls have to be turned away before the data is looked at: the first has a size but no
    // bytes behind it, and in the second -5 would become a huge count if it were converted to an
    // unsigned size. The preset name shows that neither call reset the state.
    processor.setStateInformation(nullptr, 100);
    const char bytes[16] = {};
    processor.setStateInformation(bytes, -5);
    EXPECT_EQ(processor.getCurrentPresetName(), "kept");
}

TEST(StateHostileInput, RealSofaPathIsUsed)
{
    // The counterpart of the path rows in the big table: there an unusable path is saved back
    // empty, here an existing file keeps its path.
    const juce::String sofa = hlv::test::kemarPath();
    HalvoraAudioProcessor processor;
    restoreState(processor, withHrtfPath(sofa));
    EXPECT_EQ(blobTree(saveState(processor))["hrtfFilePath"].toString(), sofa);
}

TEST(StateParsing, XmlReadWalkTable)
{
    // depth and elements are the bounds given to the walk, not the figures the text is expected to
    // have.
    struct Row
    {
        juce::String text;
        int depth;
        int elements;
        bool refused;
    };
    const auto many = [](const char* unit, int n) { return juce::String::repeatedString(unit, n); };
    // The root is level 1, so the first text passes with a depth of 3 and is refused with 2. Pairs
    // like this put the edge between two rows: a root, one a and three x make 5 levels, which pass
    // at 5 and fail at 4; 99 children and the root make 100 elements, which pass, and one more
    // child is refused. A character reference of 12 decimal digits passes, one of 13 does not.
    // Where a refused text is shallow and short, the cause is its syntax.
    const Row rows[] = {
        { "<a><b><c/></b></a>", 3, 100, false },
        { "<a><b><c/></b></a>", 2, 100, true },
        { "<a><b/><b/><b/></a>", 2, 100, false },
        { "<a x=\"<b><c>\"><b/></a>", 2, 100, false },
        { "<a><!-- <b><c><d> --><b/></a>", 2, 100, false },
        { "<a><![CDATA[<b><c><d>]]></a>", 1, 100, false },
        { "<?xml version=\"1.0\"?><a/>", 1, 100, false },
        // The reader reads nothing after a stray closing tag where the root should be.
        { "</x></x></x><a><b><c/></b></a>", 2, 100, false },
        { "<!DOCTYPE a><a/>", 5, 100, true },
        { "<!ELEMENT a><a/>", 5, 100, true },
        { "<a><!ENTITY b><b/></a>", 5, 100, true },
        { "<a><b><c", 2, 100, true },
        // A quote opens a value only after '='; elsewhere in a tag the reader
        // records an error and reads on, one level per element.
        { "<HLV_STATE><a '" + many("<x>", 40), 32, 100, true },
        { "<HLV_STATE><a \"" + many("<x>", 40), 32, 100, true },
        { "<HLV_STATE><a <!-- \" --> >" + many("<x>", 40), 32, 100, true },
        { "<HLV_STATE><a <?p \" ?> >" + many("<x>", 40), 32, 100, true },
        { "<HLV_STATE><a b='x' c=\"'\" d = '\"'>" + many("<x>", 3), 5, 100, false },
        { "<HLV_STATE><a b='x' c=\"'\" d = '\"'>" + many("<x>", 3), 4, 100, true },
        // An unquoted value ends the element where it stands.
        { "<a b=c>" + many("<x>", 3), 1, 100, false },
        // Entities the reader does not know come back as their name; a name
        // that starts with '<' is read as elements.
        { "<a>&<b><c/></b>;</a>", 3, 100, true },
        { "<a>&#x", 5, 100, true },
        { "<a b='&#x", 5, 100, true },
        { "<a>&#x3c;b>&#60;b>&lt;b></a>", 1, 100, false },
        // The reader never leaves a processing instruction followed by text.
        { "<a><?p?>x</a>", 5, 100, true },
        { "<a> <?p?> x</a>", 5, 100, true },
        { "<a>&<b><?p?>x</b>;</a>", 5, 100, true },
        { "<a><?p?><b/>x</a>", 5, 100, false },
        { "<a><!-- c -->x<?p?></a>", 5, 100, false },
        { "<a>&#x<b/></a>", 1, 100, true },
        { "<a>&#xZ<b/></a>", 1, 100, true },
        // Only the five named entities and complete character references:
        // for anything else the reader searches the rest of the text for ';'.
        { "<a b='&amp;&QUOT;&apos;&lt;&gt;&#10;&#x1F3A7;&#123456789012;'>&amp;&#X3c;</a>", 1, 100, false },
        { "<a>&</a>", 5, 100, true },
        { "<a>&amp</a>", 5, 100, true },
        { "<a>&nbsp;</a>", 5, 100, true },
        { "<a>&#;</a>", 5, 100, true },
        { "<a>&#x;</a>", 5, 100, true },
        { "<a>&#12a;</a>", 5, 100, true },
        { "<a>&#1234567890123;</a>", 5, 100, true },
        { "<a>&#x123456789;</a>", 5, 100, true },
        { "<a b='&'/>", 5, 100, true },
        { "<a b='x&#10'/>", 5, 100, true },
        { "<a>" + many("&", 1000) + "</a>", 5, 100, true },
        // Unterminated comments, instructions and closing tags: the reader
        // searches the rest of the text again at each.
        { "<a " + many("<?a=\"", 1000), 5, 100, true },
        { "<a " + many("<!--a=\"", 1000), 5, 100, true },
        { "<a><b/><!-- x", 5, 100, true },
        { "<a>x<!-- x", 5, 100, true },
        { "<a><b>" + many("</b", 1000), 5, 100, true },
        { "<a <?p?> <!-- c --> b='1'><b/></a>", 5, 100, false },
        { "<a><b/>x<!-- c -->y</b></a>", 5, 100, false },
        // Every tag element and CDATA section counts, the root included.
        { "<a>" + many("<b/>", 99) + "</a>", 2, 100, false },
        { "<a>" + many("<b/>", 100) + "</a>", 2, 100, true },
        { "<a>" + many("<![CDATA[]]>", 99) + "</a>", 2, 100, false },
        { "<a>" + many("<![CDATA[]]>", 100) + "</a>", 2, 100, true },
        { "", 1, 1, false },
    };
    // Gives two bounds only; the others keep their defaults. The message cuts the text to 80
    // characters because some rows are thousands long.
    for (const auto& row : rows)
        EXPECT_EQ(hlv::state::walkXmlRead(row.text, { row.depth, row.elements }).refused, row.refused)
            << row.text.substring(0, 80) << " depth " << row.depth;
}

TEST(StateParsing, XmlReadWalkAttributeBounds)
{
    struct Row
    {
        juce::String text;
        // In order: levels, elements, attributes of one element, attributes in all, different
        // names, and length of a name. Rows that give five values leave the last one at its
        // default.
        hlv::state::XmlReadBounds bounds;
        bool refused;
    };
    // attributes(3, "n") gives n0, n1 and n2, so a count and a prefix decide both how many
    // attributes there are and how many names are new.
    const auto attributes = [](int n, const char* prefix) {
        juce::String text;
        for (int i = 0; i < n; ++i)
            text << " " << prefix << i << "='1'";
        return text;
    };
    // Three attributes each: with the root's four, two of these make 10, which the bound of 10
    // lets through, and three make 13.
    const juce::String pair = "<b" + attributes(3, "n") + "/>";
    // A value the reader rebuilds once per piece: 1 MiB of text, then pieces.
    const auto rebuilt = [](int pieces) {
        // If each piece copies the value read so far, 32 pieces copy some 32 MiB and 200 pieces
        // some 200 MiB. The first is accepted and the second refused, though the texts differ by
        // less than a kilobyte.
        return "<a b='" + juce::String::repeatedString("x", 1 << 20) + juce::String::repeatedString("&amp;", pieces) + "'/>";
    };
    // Bounds a row is not about are set wide, so that one figure decides. For names, a, x0 to x3,
    // b and n0 to n2 make 9, however often b is repeated; with y0 to y3 in place of n0 to n2 there
    // are 10, and the row is refused. In a row such as a with an attribute a, the shared name
    // counts once. For length, "abcdefgh" has 8 characters and passes a bound of 8; one more
    // letter fails.
    const Row rows[] = {
        { "<a" + attributes(4, "x") + "/>", { 5, 100, 4, 100, 100 }, false },
        { "<a" + attributes(5, "x") + "/>", { 5, 100, 4, 100, 100 }, true },
        // Every element counts its own; all of them count together.
        { "<a" + attributes(4, "x") + ">" + pair + pair + "</a>", { 5, 100, 4, 10, 100 }, false },
        { "<a" + attributes(4, "x") + ">" + pair + pair + pair + "</a>", { 5, 100, 4, 10, 100 }, true },
        // Names repeat across elements; new ones are counted once, element
        // and attribute names together (a, x0-x3, b, n0-n2).
        { "<a" + attributes(4, "x") + ">" + pair + pair + pair + "</a>", { 5, 100, 4, 100, 9 }, false },
        { "<a" + attributes(4, "x") + "><b" + attributes(4, "y") + "/></a>", { 5, 100, 4, 100, 9 }, true },
        { "<a><b/><c/><d/><b/></a>", { 5, 100, 4, 100, 4 }, false },
        { "<a><b/><c/><d/><e/></a>", { 5, 100, 4, 100, 4 }, true },
        { "<a a='1'><b b='1'/></a>", { 5, 100, 4, 100, 2 }, false },
        { "<a x='1'><b/></a>", { 5, 100, 4, 100, 2 }, true },
        // A value without a quote is no attribute for the reader (the one name
        // is the element's).
        { "<a x=1 y=2 z=3/>", { 5, 100, 0, 0, 1 }, false },
        { rebuilt(32), { 5, 100, 4, 100, 100 }, false },
        { rebuilt(200), { 5, 100, 4, 100, 100 }, true },
        // The same pieces in text are collected without copying.
        { "<a>" + juce::String::repeatedString("x", 1 << 20) + juce::String::repeatedString("&amp;", 200) + "</a>",
          { 5, 100, 4, 100, 100 }, false },
        // Names up to their length, element and attribute names alike,
        // wherever they stand; the reader keeps no closing tag's name.
        { "<abcdefgh/>", { 5, 100, 4, 100, 100, 8 }, false },
        { "<abcdefghi/>", { 5, 100, 4, 100, 100, 8 }, true },
        { "<a><b/>< bcdefghij/></a>", { 5, 100, 4, 100, 100, 8 }, true },
        { "<a bcdefghi='1'/>", { 5, 100, 4, 100, 100, 8 }, false },
        { "<a bcdefghij='1'/>", { 5, 100, 4, 100, 100, 8 }, true },
        { "<a><b x='1'/><b y='1' bcdefghij='1'/></a>", { 5, 100, 4, 100, 100, 8 }, true },
        { "<a><b></bcdefghijklmnopq></a>", { 5, 100, 4, 100, 100, 8 }, false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(hlv::state::walkXmlRead(row.text, row.bounds).refused, row.refused) << row.text.substring(0, 80);
}

// The largest state the plug-in writes: 64 loudspeakers, every route of the
// table set, every loudspeaker soloed and muted, a room calibration for each.
// It restores as saved, and passes the bounds with four times their margin;
// names, a fixed vocabulary that does not grow with the scene, with twice it.
TEST(StateParsing, LargestWrittenStateIsWellInsideTheBounds)
{
    HalvoraAudioProcessor source;
    auto& matrix = source.getRoutingMatrix();
    // Fills all 64 by 64 cells and sets both flags on each loudspeaker, so nothing that can be
    // written is skipped as unset.
    for (int s = 0; s < hlv::RoutingMatrix::maxChannels; ++s)
    {
        matrix.speakerFlags[(size_t) s].store(hlv::RoutingMatrix::soloFlag | hlv::RoutingMatrix::muteFlag);
        for (int i = 0; i < hlv::RoutingMatrix::maxChannels; ++i)
            matrix.cells[(size_t) s][(size_t) i].store(-3.25f - 0.01f * (float) i, 0.0005f * (float) s,
                                                       hlv::RoutingCell::routedFlag | hlv::RoutingCell::polarityInvertedFlag);
    }

    auto tree = blobTree(saveState(source));
    // 4,096 routes and 64 loudspeaker states, 4,160 children in all.
    ASSERT_EQ(tree.getChildWithName("ROUTING_MATRIX").getNumChildren(), 64 * 64 + 64);
    // These characters have a meaning of their own in XML, so both texts also test that names and
    // paths are escaped on the way out and read back whole.
    tree.setProperty("presetName", "largest " + juce::String::repeatedString("&<>\"'", 20), nullptr);
    tree.setProperty("hrtfFilePath", "/no/such/" + juce::String::repeatedString("&<>\"'", 40) + ".sofa", nullptr);

    // Positions as the plug-in writes them for a layout of 64.
    auto positions = tree.getChildWithName("SPEAKER_POSITIONS");
    positions.removeAllChildren(nullptr);
    for (int i = 0; i < hlv::RoutingMatrix::maxChannels; ++i)
    {
        juce::ValueTree speaker("SPEAKER");
        speaker.setProperty("id", i, nullptr);
        // Long fractions, so that the numbers take up many digits in the text.
        for (const char* name : { "x", "y", "z", "gain", "calibrationDistance", "alignmentDelay" })
            speaker.setProperty(name, 0.123456789 * (i + 1), nullptr);
        speaker.setProperty("inputChannel", i, nullptr);
        positions.appendChild(speaker, nullptr);
    }

    auto calibration = tree.getChildWithName("ROOM_CALIBRATION");
    juce::ValueTree reference("REFERENCE");
    for (const char* name : { "distance", "mix", "early", "late", "x", "y", "z", "listenerX", "listenerY", "listenerZ",
                              "directional", "lowCut", "highCut", "influence", "wetTrim", "fitErrorDb" })
        reference.setProperty(name, 0.25, nullptr);
    for (int m = 0; m < 6; ++m)
        reference.setProperty("material" + juce::String(m), m, nullptr);
    for (int i = 0; i < hlv::RoutingMatrix::maxChannels; ++i)
    {
        juce::ValueTree position("POSITION");
        position.setProperty("id", i, nullptr);
        for (const char* axis : { "x", "y", "z" })
            position.setProperty(axis, 0.5 + 0.01 * i, nullptr);
        reference.appendChild(position, nullptr);
    }
    calibration.appendChild(reference, nullptr);
    for (int i = 0; i < hlv::RoutingMatrix::maxChannels; ++i)
    {
        juce::ValueTree stored("SOURCE");
        stored.setProperty("index", i, nullptr);
        for (int band = 0; band < 16; ++band)
            stored.setProperty("g" + juce::String(band), 0.5, nullptr);
        calibration.appendChild(stored, nullptr);
    }
    const auto largest = blobFromTree(tree);

    // Starts after the 8 header bytes, since the walk takes the bare text.
    const auto text = juce::String::fromUTF8(static_cast<const char*>(largest.getData()) + 8, (int) largest.getSize() - 8);
    using namespace hlv::state;
    // Depth is passed as it is; elements, attributes and names are held to a quarter of their
    // bounds and the length of a name to half. A change that makes the saved state much larger
    // fails here long before real saves are refused.
    const auto walk = walkXmlRead(text, { maximumXmlDepth, maximumXmlElements / 4, maximumXmlAttributesPerElement / 4,
                                          maximumXmlAttributes / 4, maximumXmlNames / 4, maximumXmlNameLength / 2 });
    EXPECT_FALSE(walk.refused);
    // Shows that the walk went through the routes and did not stop early: 4,096 routes with input,
    // loudspeaker, gain, delay and polarity come to 20,480 attributes on their own.
    EXPECT_GT(walk.attributes, 20000);

    HalvoraAudioProcessor restored;
    restoreState(restored, largest);
    EXPECT_EQ(restored.getCurrentPresetName(), "largest " + juce::String::repeatedString("&<>\"'", 20));
    // The hand-built blob need not match the plug-in's own order and number format, so it is not
    // compared itself. The comparison starts with the first save after it, which a second
    // processor has to read and write back unchanged.
    const auto written = saveState(restored);
    HalvoraAudioProcessor again;
    restoreState(again, written);
    EXPECT_TRUE(sameBytes(saveState(again), written));
}

// Where the reader builds a tree, the walk's figures are the tree's own.
TEST(StateParsing, XmlReadWalkMatchesTheReader)
{
    // The first text, for example, has four elements on three levels and two attributes, and both
    // sides have to say so. The others add what could make the counts drift apart: comments,
    // instructions, CDATA, references, white space after '<', and a closing tag with the wrong
    // name.
    const char* const texts[] = {
        "<a><b><c/></b><b x='1' y=\"2\"/></a>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <!-- c --> <a><?p x?><b/>text<![CDATA[<z>]]><c></c></a>",
        "<a b='&#10;&#x9;&QUOT;'>&#60;&#x3E;<d/></a>",
        "<a >< b/><c/></a>",
        "<a b='&amp;&#x3C;&#60;&lt;'><c/></a>",
        "<a>\r\n<b>&apos;</b>\r<c/></a>",
        "<a><b></x><c/></a>",
        "<a><b/><c x='' y=\"\"><d/></c><e/></a>",
        "<a><?p?><b/>x<!-- c -->y<?q?></a>",
    };
    for (const auto* text : texts)
    {
        const auto walk = hlv::state::walkXmlRead(text, { 32, 1000 });
        // Fatal, because the figures of a refused text may cover only part of it and could not be
        // compared with a whole tree.
        ASSERT_FALSE(walk.refused) << text;
        const auto xml = juce::parseXML(text);
        ASSERT_NE(xml, nullptr) << text;
        const auto shape = hlvtest::shapeOf(*xml);
        EXPECT_EQ(walk.deepestLevel, shape.deepestLevel) << text;
        EXPECT_EQ(walk.tagElements, shape.elements) << text;
        EXPECT_EQ(walk.attributes, shape.attributes) << text;
    }
}

// Saves on one thread and restores on another while a third renders. What is saved or heard is not
// compared; the test is about getting through without a crash or a deadlock.
TEST(StateThreads, SaveAndRestoreWhileAudioRuns)
{
    HalvoraAudioProcessor processor;
    processor.prepareToPlay(48000.0, 256);
    // Taken before the threads start, so each restore gets the same complete blob.
    const auto blob = saveState(processor);
    std::atomic<bool> stop { false };
    std::thread audio([&] {
        // At least two channels, even when the processor reports fewer inputs, because
        // processBlock also writes its output into this buffer.
        juce::AudioBuffer<float> buffer(std::max(processor.getTotalNumInputChannels(), 2), 256);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            // The buffer still holds the last output, which would otherwise be fed back in as
            // input.
            buffer.clear();
            processor.processBlock(buffer, midi);
        }
    });
    std::thread saver([&] {
        for (int i = 0; i < 20; ++i)
            saveState(processor);
    });
    for (int i = 0; i < 10; ++i)
        restoreState(processor, blob);
    // The saver is joined while audio still runs, so its saves do overlap with rendering. Only
    // then is the audio thread told to stop and joined, because releaseResources must not run
    // alongside processBlock.
    saver.join();
    stop.store(true);
    audio.join();
    processor.releaseResources();
}

// The fuzz seed is a preset file as the editor writes it; inputs the fuzzer
// once crashed on would sit beside it.
TEST(StateHostileInput, FuzzFixturesRestoreSafely)
{
    const auto files = juce::File(HLV_TEST_DATA_DIR "/state-fuzz").findChildFiles(juce::File::findFiles, false);
    // Without this a missing or empty folder would pass with nothing tested.
    ASSERT_FALSE(files.isEmpty());
    HalvoraAudioProcessor processor;
    processor.prepareToPlay(48000.0, 512);
    // All files go through the same prepared processor one after another, so each restore also
    // starts from what the file before it left.
    for (const auto& file : files)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file.loadFileAsData(bytes));
        restoreState(processor, bytes);
        expectSaneScene(processor, file.getFileName());
        EXPECT_TRUE(renderOneSecondFinite(processor)) << file.getFileName();
        // Byte for byte on a processor that is not prepared: on a prepared one
        // a preset without a finished room calibration starts a run, which
        // may land in the save.
        if (file.hasFileExtension("hlvpreset"))
        {
            // A new one for each file, since a processor keeps attributes and children it does not
            // know and would write those of an earlier file into this save.
            HalvoraAudioProcessor unprepared;
            restoreState(unprepared, bytes);
            EXPECT_TRUE(sameBytes(saveState(unprepared), bytes)) << file.getFileName() << " saves back as it was read";
        }
    }
    processor.releaseResources();
}

TEST(StateParsing, Utf8Check)
{
    struct Row
    {
        // A std::string, because its length is stored apart from its bytes: rows with a zero
        // inside need that, and an explicit count.
        std::string bytes;
        bool valid;
    };
    // 0xe6 announces two more bytes, so it is refused at the end of the text and before another
    // lead byte. c0 af would be a slash in two bytes instead of one, and f5 would lead past the
    // last code point. Bytes behind a zero are not looked at: the ff in the 15-byte row does no
    // harm. In the last row the zero is the eighth byte, so reading eight at a time has to notice
    // it within the first group.
    const Row rows[] = {
        { "plain", true },
        { "Kl\xc3\xa4nge \xe2\x82\xac \xf0\x9f\x8e\xa7", true },
        { "cut \xe6", false },
        { "cut \xe6\xe6", false },
        { "lone \x80", false },
        { "overlong \xc0\xaf", false },
        { "beyond \xf5\x80\x80\x80", false },
        { std::string("stops at zero\0\xff", 15), true },
        // Past runs of eight ASCII bytes, read a word at a time.
        { "0123456789abcdefgh lone \x80", false },
        { "0123456789abcdef\xe6", false },
        { "0123456789abcdef\xe2\x82\xac" " 0123456789", true },
        { std::string("0123456\0\xff" "89abcdef", 17), true },
    };
    for (const auto& row : rows)
        EXPECT_EQ(hlv::state::isWellFormedUtf8(row.bytes.data(), row.bytes.size()), row.valid) << row.bytes;
}
