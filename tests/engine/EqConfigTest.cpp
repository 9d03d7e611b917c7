/*
 * Exercises configToValueTree and configFromValueTree, which turn an EqConfig into a
 * juce::ValueTree and back. Test data comes from sampleConfig, whose values depend only on the
 * filter index, so a test can rebuild or predict what the tree should hold. The tests check the
 * written names and value types, then exact round trips, and finally how strict the reader is when
 * a freshly written tree is altered. The reader reports rejection through an empty optional, so
 * has_value has to be checked before the result is used.
 */
#include <gtest/gtest.h>

#include "morvel/EqConfig.h"

#include <functional>
#include <limits>

namespace
{
// Fills entries 0 to filterCount - 1 with values that differ by index, so a dropped, swapped or
// repeated entry shows up in a comparison. The index is not checked against the capacity of
// config.filters; the largest count used here is 32.
morvel::EqConfig sampleConfig(std::size_t filterCount)
{
    morvel::EqConfig config;
    config.preampDb = -6.25;
    config.sourceFileName = "Studio Cans (measured).txt";
    for (std::size_t i = 0; i < filterCount; ++i)
    {
        auto& filter = config.filters[i];
        // Disables indices 1, 4, 7 and so on. Type follows the same i % 3 pattern, so the disabled
        // filters are the ones with type value 1, and a count of 1 has no disabled filter.
        filter.enabled = i % 3 != 1;
        filter.type = static_cast<morvel::EqFilterType>(i % 3);
        // Starts at 31.5 Hz and reaches 1008 Hz at index 31, so it stays positive; the reader
        // rejects a frequency of 0.
        filter.frequencyHz = 31.5 * static_cast<double>(i + 1);
        // Runs from -4.0 upwards and changes sign between index 5 (-0.25) and index 6 (0.5), which
        // covers cuts and boosts.
        filter.gainDb = -4.0 + 0.75 * static_cast<double>(i);
        // Most of these steps have no exact binary form, so a detour through float or shortened
        // text would break the exact comparison after a round trip.
        filter.q = 0.3 + 0.1 * static_cast<double>(i);
    }
    config.filterCount = filterCount;
    return config;
}

// Compares with exact equality, also for doubles, because storing a value and reading it back
// should not change it. Entries beyond filterCount are not compared.
void expectSameConfig(const morvel::EqConfig& a, const morvel::EqConfig& b)
{
    EXPECT_EQ(a.preampDb, b.preampDb);
    EXPECT_EQ(a.sourceFileName, b.sourceFileName);
    // A mismatch leaves this helper before the loop, but the calling test carries on, since ASSERT
    // returns only from the function it stands in.
    ASSERT_EQ(a.filterCount, b.filterCount);
    for (std::size_t i = 0; i < a.filterCount; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.filters[i].enabled, b.filters[i].enabled);
        EXPECT_EQ(a.filters[i].type, b.filters[i].type);
        EXPECT_EQ(a.filters[i].frequencyHz, b.filters[i].frequencyHz);
        EXPECT_EQ(a.filters[i].gainDb, b.filters[i].gainDb);
        EXPECT_EQ(a.filters[i].q, b.filters[i].q);
    }
}
} // namespace

TEST(EqConfigTree, WritesTheDocumentedLayout)
{
    // Three filters give one of each type, in the order low shelf, peaking, high shelf.
    const auto tree = morvel::configToValueTree(sampleConfig(3));
    EXPECT_EQ(tree.getType().toString(), "MORVEL_CONFIG");
    // Stops here on a wrong count, so the index lookups below stay in range; an additional
    // property fails the test too.
    ASSERT_EQ(tree.getNumProperties(), 3);
    EXPECT_EQ(tree.getPropertyName(0).toString(), "version");
    EXPECT_EQ(tree.getPropertyName(1).toString(), "preampDb");
    EXPECT_EQ(tree.getPropertyName(2).toString(), "sourceFileName");
    // Checks the stored type and not just the value: the reader refuses a version held as int64,
    // double or string.
    EXPECT_TRUE(tree["version"].isInt());
    EXPECT_TRUE(tree["preampDb"].isDouble());

    ASSERT_EQ(tree.getNumChildren(), 3);
    // Child 1 comes from the disabled filter at index 1, so this also shows that disabled filters
    // are written and keep their position.
    const auto filter = tree.getChild(1);
    EXPECT_EQ(filter.getType().toString(), "FILTER");
    const char* names[] = { "enabled", "type", "frequencyHz", "gainDb", "q" };
    ASSERT_EQ(filter.getNumProperties(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(filter.getPropertyName(i).toString(), names[i]);
    EXPECT_TRUE(filter["enabled"].isBool());
    EXPECT_EQ(filter["type"].toString(), "PK");
    EXPECT_EQ(tree.getChild(0)["type"].toString(), "LSC");
    EXPECT_EQ(tree.getChild(2)["type"].toString(), "HSC");
}

TEST(EqConfigTree, RoundTripsEveryFieldIncludingDisabledFilters)
{
    // 1 and 32 are the smallest and largest filter counts the reader accepts; 7 adds disabled
    // filters at indices 1 and 4. The braces give the list a single element type, std::size_t.
    for (const std::size_t count : { std::size_t { 1 }, std::size_t { 7 }, std::size_t { 32 } })
    {
        SCOPED_TRACE(count);
        const auto config = sampleConfig(count);
        const auto back = morvel::configFromValueTree(morvel::configToValueTree(config));
        ASSERT_TRUE(back.has_value());
        expectSameConfig(config, *back);
    }
}

TEST(EqConfigTree, UnknownTypeIsWrittenAsEmptyTextAndThenRejected)
{
    auto config = sampleConfig(1);
    // 5 lies outside the values 0 to 2 that have a type text. The writer has no way to report
    // this, so the error only surfaces when the tree is read.
    config.filters[0].type = static_cast<morvel::EqFilterType>(5);
    const auto tree = morvel::configToValueTree(config);
    EXPECT_EQ(tree.getChild(0)["type"].toString(), "");
    EXPECT_FALSE(morvel::configFromValueTree(tree).has_value());
}

TEST(EqConfigTree, StrictReaderTable)
{
    using Mutation = std::function<void(juce::ValueTree&)>;
    const auto inf = std::numeric_limits<double>::infinity();
    // Returns a ValueTree by value, yet changes made through it reach the tree under test, because
    // a ValueTree is a handle to a shared node.
    const auto child = [](juce::ValueTree& t) { return t.getChild(0); };

    struct Case
    {
        const char* name;
        // Takes the tree by reference so that a case can replace the whole handle, as "invalid
        // tree" and "other root type" do, and not only edit its properties.
        Mutation mutate;
        bool readable;
    };
    // The rows show two levels of strictness. The version must be an int, so 1.0, "1" and int64 1
    // fail although their value matches. Levels may be whole numbers, but strings, bools and
    // non-finite values are refused.
    const Case cases[] = {
        { "unchanged", [](juce::ValueTree&) {}, true },
        { "invalid tree", [](juce::ValueTree& t) { t = juce::ValueTree(); }, false },
        { "other root type",
          [](juce::ValueTree& t) {
              // A ValueTree's type is fixed when it is created, so the contents move to a new
              // root. As they stay the same, only the root type can cause the rejection.
              juce::ValueTree other { "CONFIG" };
              other.copyPropertiesAndChildrenFrom(t, nullptr);
              t = other;
          },
          false },
        { "version missing", [](juce::ValueTree& t) { t.removeProperty("version", nullptr); }, false },
        { "version double 1.0", [](juce::ValueTree& t) { t.setProperty("version", 1.0, nullptr); }, false },
        { "version string 1", [](juce::ValueTree& t) { t.setProperty("version", "1", nullptr); }, false },
        { "version int64 1", [](juce::ValueTree& t) { t.setProperty("version", juce::int64 { 1 }, nullptr); }, false },
        { "version 2", [](juce::ValueTree& t) { t.setProperty("version", 2, nullptr); }, false },
        { "preamp missing", [](juce::ValueTree& t) { t.removeProperty("preampDb", nullptr); }, false },
        { "preamp infinite", [inf](juce::ValueTree& t) { t.setProperty("preampDb", inf, nullptr); }, false },
        { "preamp string", [](juce::ValueTree& t) { t.setProperty("preampDb", "-3", nullptr); }, false },
        { "preamp bool", [](juce::ValueTree& t) { t.setProperty("preampDb", true, nullptr); }, false },
        { "preamp int", [](juce::ValueTree& t) { t.setProperty("preampDb", -3, nullptr); }, true },
        { "file name missing", [](juce::ValueTree& t) { t.removeProperty("sourceFileName", nullptr); }, false },
        { "file name int", [](juce::ValueTree& t) { t.setProperty("sourceFileName", 4, nullptr); }, false },
        { "no filter child", [](juce::ValueTree& t) { t.removeAllChildren(nullptr); }, false },
        { "33 filter children",
          [](juce::ValueTree& t) {
              // The tree starts with 2 children, so 31 copies are added. Each needs createCopy
              // because a node can have only one parent.
              while (t.getNumChildren() < 33)
                  t.appendChild(t.getChild(0).createCopy(), nullptr);
          },
          false },
        { "32 filter children",
          [](juce::ValueTree& t) {
              while (t.getNumChildren() < 32)
                  t.appendChild(t.getChild(0).createCopy(), nullptr);
          },
          true },
        { "child of other type",
          [](juce::ValueTree& t) { t.appendChild(juce::ValueTree { "NOTE" }, nullptr); },
          false },
        { "type lower case pk", [child](juce::ValueTree& t) { child(t).setProperty("type", "pk", nullptr); }, false },
        { "type missing", [child](juce::ValueTree& t) { child(t).removeProperty("type", nullptr); }, false },
        { "type int", [child](juce::ValueTree& t) { child(t).setProperty("type", 1, nullptr); }, false },
        { "enabled int 1", [child](juce::ValueTree& t) { child(t).setProperty("enabled", 1, nullptr); }, false },
        { "enabled missing", [child](juce::ValueTree& t) { child(t).removeProperty("enabled", nullptr); }, false },
        { "frequency 0", [child](juce::ValueTree& t) { child(t).setProperty("frequencyHz", 0.0, nullptr); }, false },
        { "frequency missing",
          [child](juce::ValueTree& t) { child(t).removeProperty("frequencyHz", nullptr); },
          false },
        { "q -1", [child](juce::ValueTree& t) { child(t).setProperty("q", -1.0, nullptr); }, false },
        { "q NaN",
          [child](juce::ValueTree& t) { child(t).setProperty("q", std::numeric_limits<double>::quiet_NaN(), nullptr); },
          false },
        { "gain infinite", [child, inf](juce::ValueTree& t) { child(t).setProperty("gainDb", -inf, nullptr); }, false },
        { "gain int 3", [child](juce::ValueTree& t) { child(t).setProperty("gainDb", 3, nullptr); }, true },
        { "gain int64", [child](juce::ValueTree& t) { child(t).setProperty("gainDb", juce::int64 { -2 }, nullptr); }, true },
        { "extra properties",
          [child](juce::ValueTree& t) {
              // Unknown properties are tolerated on the root and on a filter, unlike an unknown
              // child type such as NOTE above.
              t.setProperty("comment", "hello", nullptr);
              child(t).setProperty("colour", 7, nullptr);
          },
          true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps one mutation from affecting the next.
        auto tree = morvel::configToValueTree(sampleConfig(2));
        c.mutate(tree);
        EXPECT_EQ(morvel::configFromValueTree(tree).has_value(), c.readable);
    }
}

TEST(EqConfigTree, IntegerGainReadsAsDouble)
{
    auto tree = morvel::configToValueTree(sampleConfig(1));
    // Replaces the written gain of -4.0 with an int, so reading 3.0 below proves that the new
    // value was converted.
    tree.getChild(0).setProperty("gainDb", 3, nullptr);
    const auto config = morvel::configFromValueTree(tree);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->filters[0].gainDb, 3.0);
    EXPECT_EQ(config->filterCount, 1u);
    // Filters beyond the count keep their defaults.
    EXPECT_FALSE(config->filters[1].enabled);
    EXPECT_EQ(config->filters[1].frequencyHz, 1000.0);
}
