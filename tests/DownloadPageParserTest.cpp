/*
 * Runs the download page parser and the strict version parser over tables of inputs, and checks
 * how two releases compare. The pages come from fixture files, most of them changed by one
 * replacement, insertion or padding, so that a refusal can be traced to a single difference. Each
 * page is stored as a function and built inside the test body, which makes a missing fixture or a
 * stale search text fail the case that uses it.
 */
#include "ui/DownloadPageParser.h"
#include "ui/ReleaseVersion.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace
{
using hlv::ReleaseVersion;

std::string readFixture(const std::string& name)
{
    // Binary mode keeps the line endings and the byte count as stored, which the replacements
    // containing a newline and the size limits rely on. A file that cannot be opened records a
    // failure and yields an empty string.
    std::ifstream in(std::string(HLV_TEST_DATA_DIR) + "/download-page/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Only the first occurrence is replaced. If the text is absent the page comes back unchanged
    // with a failure recorded, so a case expecting no version cannot pass merely because the
    // fixture has changed.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture lacks: " << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// These constants are searched for literally, so they have to match releases.html byte for byte,
// including quotes and spacing.
constexpr const char* halvoraHeading = "<h2 id=\"halvora\" class=\"release-version\">";
constexpr const char* halvoraNotes = "<div class=\"notes\">";
constexpr const char* halvoraParagraph = "<p class=\"release-number\">Latest version 1.3.0</p>";

// The Halvora block of releases.html with `extra` placed just before its notes.
std::string withInHalvoraBlock(const std::string& extra)
{
    return replaced(readFixture("releases.html"), halvoraNotes, extra + halvoraNotes);
}

std::string tagOfLength(std::size_t bytesBeforeClosingBracket)
{
    // The count runs from the opening bracket up to, but not including, the closing one. For 2048
    // the opening takes 10 bytes and the quote 1, leaving 2037 filler characters. The argument
    // must be at least 11, because the subtraction is unsigned and would wrap.
    const std::string opening = "<a title=\"";
    const std::string closing = "\"";
    return opening + std::string(bytesBeforeClosingBracket - opening.size() - closing.size(), 'x') + closing + ">";
}

// Divs nested inside the Halvora block, so that the deepest level counts the
// block itself.
std::string nestedDivs(int totalDepth)
{
    std::string divs;
    // Starting at 1 leaves room for the enclosing block: a depth of 64 opens 63 divs. They
    // alternate between having and lacking an attribute, so both forms have to be counted.
    for (int level = 1; level < totalDepth; ++level)
        divs += (level % 2 == 0) ? "<div>" : "<div class=\"level\">";
    for (int level = 1; level < totalDepth; ++level)
        divs += "</div>";
    return divs;
}

std::string paddedTo(std::size_t size)
{
    auto page = readFixture("releases.html");
    const std::string commentStart = "<!--", commentEnd = "-->";
    // The filler is a comment after the end of the page, so only the size changes and not what
    // there is to find. The size must be at least the page length plus the 7 bytes of comment
    // marks.
    page += commentStart + std::string(size - page.size() - commentStart.size() - commentEnd.size(), ' ') + commentEnd;
    EXPECT_EQ(page.size(), size);
    return page;
}

// The name becomes part of the test name, so it must be unique and consist of letters and digits.
// An empty expected value means that the parser has to refuse the page.
struct PageCase
{
    const char* name;
    std::function<std::string()> page;
    std::optional<ReleaseVersion> expected;
};

// GoogleTest prints the parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const PageCase& c) { return out << c.name; }

const ReleaseVersion v130 { 1, 3, 0 };

class DownloadPageScan : public ::testing::TestWithParam<PageCase>
{
};

TEST_P(DownloadPageScan, FindsTheAnnouncedReleaseOrNothing)
{
    const auto& c = GetParam();
    const auto found = hlv::parseHlvDownloadVersion(c.page());

    // Presence is compared first and fatally, so found is dereferenced only when it holds a value.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (c.expected)
        EXPECT_EQ(*found, *c.expected);
}

const auto fixture = [](const char* name) { return [name] { return readFixture(name); }; };
// The strings are captured by copy, since the returned function runs long after the arguments of
// this call are gone.
const auto variant = [](std::string from, std::string to) {
    return [from, to] { return replaced(readFixture("releases.html"), from, to); };
};

// Limits are tested in pairs, the last accepted value next to the first refused one: 6 and 7
// digits, 2048 and 2049 bytes in a tag, 64 and 65 levels, 1048576 and 1048577 bytes. A second
// matching block or number makes the page ambiguous and gives nothing, rather than the first
// match. White space around the version text is tolerated, a different letter case is not.
INSTANTIATE_TEST_SUITE_P(
    Pages, DownloadPageScan,
    ::testing::Values(
        PageCase { "DoubleQuotes", fixture("releases.html"), v130 },
        PageCase { "SameAsThisBuild", variant("Latest version 1.3.0", "Latest version 1.2.0"), ReleaseVersion { 1, 2, 0 } },
        PageCase { "SingleQuotes", fixture("releases-single-quotes.html"), v130 },
        PageCase { "ExtraClassOnHeading", variant(halvoraHeading, "<h2 id=\"halvora\" class=\"release-version featured\">"), std::nullopt },
        PageCase { "HeadingWithoutClass", variant(halvoraHeading, "<h2 id=\"halvora\">"), std::nullopt },
        PageCase { "HeadingWithFurtherWord", variant("      Halvora\n", "      Halvora Pro\n"), std::nullopt },
        PageCase { "TwoProductBlocks", variant(">Tessary</h2>", ">Halvora</h2>"), std::nullopt },
        PageCase { "NoReleaseNumber", variant(halvoraParagraph, "<p class=\"release-note\">Latest version 1.3.0</p>"), std::nullopt },
        PageCase { "TwoReleaseNumbers", variant(halvoraParagraph, std::string(halvoraParagraph) + halvoraParagraph), std::nullopt },
        PageCase { "LatestVersionWrongCase", variant("Latest version 1.3.0", "Latest Version 1.3.0"), std::nullopt },
        PageCase { "TwoPartVersion", variant("Latest version 1.3.0", "Latest version 1.3"), std::nullopt },
        PageCase { "FourPartVersion", variant("Latest version 1.3.0", "Latest version 1.3.0.1"), std::nullopt },
        PageCase { "SevenDigitPart", variant("Latest version 1.3.0", "Latest version 1234567.3.0"), std::nullopt },
        PageCase { "SixDigitPart", variant("Latest version 1.3.0", "Latest version 123456.3.0"), ReleaseVersion { 123456, 3, 0 } },
        PageCase { "LetterBeforeNumber", variant("Latest version 1.3.0", "Latest version v1.3.0"), std::nullopt },
        PageCase { "WhiteSpaceAroundVersion", variant("Latest version 1.3.0", "\n  Latest version  1.3.0 \t\n"), v130 },
        PageCase { "DivWithoutClosingBracket", variant("</html>\n", "</html>\n<div class=\"footer\"\n"), std::nullopt },
        PageCase { "Tag2048Bytes", [] { return withInHalvoraBlock(tagOfLength(2048)); }, v130 },
        PageCase { "Tag2049Bytes", [] { return withInHalvoraBlock(tagOfLength(2049)); }, std::nullopt },
        PageCase { "Nesting64Levels", [] { return withInHalvoraBlock(nestedDivs(64)); }, v130 },
        PageCase { "Nesting65Levels", [] { return withInHalvoraBlock(nestedDivs(65)); }, std::nullopt },
        PageCase { "Empty", [] { return std::string(); }, std::nullopt },
        PageCase { "Exactly1MiB", [] { return paddedTo(1048576); }, v130 },
        PageCase { "Over1MiB", [] { return paddedTo(1048577); }, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase
{
    const char* text;
    std::optional<ReleaseVersion> expected;
};

class StrictVersion : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(StrictVersion, ParsesOnlyThreeShortDigitParts)
{
    const auto& c = GetParam();
    const auto parsed = hlv::parseVersion(c.text);

    // The quotes around the text make leading and trailing spaces visible in a failure message.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (c.expected)
        EXPECT_EQ(*parsed, *c.expected);
}

// The limit applies to digits, not to the value: "000003" has six digits and reads as 3, while
// "1000000" has seven and is refused. Unlike the page text, a bare version may have no space
// around it.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrictVersion,
    ::testing::Values(VersionCase { "1.2.0", ReleaseVersion { 1, 2, 0 } },
                      VersionCase { "01.002.000003", ReleaseVersion { 1, 2, 3 } },
                      VersionCase { "999999.999999.999999", ReleaseVersion { 999999, 999999, 999999 } },
                      VersionCase { "1000000.0.0", std::nullopt },
                      VersionCase { "1.2", std::nullopt },
                      VersionCase { "1.2.0.1", std::nullopt },
                      VersionCase { "1.2.", std::nullopt },
                      VersionCase { "1..0", std::nullopt },
                      VersionCase { ".1.2", std::nullopt },
                      VersionCase { " 1.2.0", std::nullopt },
                      VersionCase { "1.2.0 ", std::nullopt },
                      VersionCase { "+1.2.0", std::nullopt },
                      VersionCase { "-1.2.0", std::nullopt },
                      VersionCase { "1.2.0-beta", std::nullopt },
                      VersionCase { "1.2.x", std::nullopt },
                      VersionCase { "", std::nullopt }));

TEST(ReleaseVersionOrder, MajorThenMinorThenPatch)
{
    const ReleaseVersion own { 1, 2, 0 };

    EXPECT_TRUE(hlv::isNewerRelease(ReleaseVersion { 1, 3, 0 }, own));
    EXPECT_TRUE(hlv::isNewerRelease(ReleaseVersion { 1, 2, 1 }, own));
    EXPECT_TRUE(hlv::isNewerRelease(ReleaseVersion { 2, 0, 0 }, own));
    EXPECT_FALSE(hlv::isNewerRelease(ReleaseVersion { 1, 2, 0 }, own));
    // An earlier part outweighs whatever follows it: 1.1.999999 is older than 1.2.0 because 1 is
    // below 2 in the second part.
    EXPECT_FALSE(hlv::isNewerRelease(ReleaseVersion { 1, 1, 999999 }, own));
    EXPECT_FALSE(hlv::isNewerRelease(ReleaseVersion { 0, 999999, 999999 }, own));
    // No version found counts as not newer, so a failed parse cannot announce an update.
    EXPECT_FALSE(hlv::isNewerRelease(std::nullopt, own));
}
} // namespace
