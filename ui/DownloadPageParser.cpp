/*
 * Scans the page with bounded text searches instead of an HTML parser. scanPage looks for div
 * tags, has findBlockEnd delimit each block of the wanted class, counts its product headings and,
 * where there is exactly one, reads the version paragraph. A helper that meets something out of
 * order throws MalformedPage, which the public function turns into an empty result. A version is
 * returned only after the scan has reached the end of the page.
 */
#include "ui/DownloadPageParser.h"

#include <algorithm>
#include <string>

namespace hlv
{
namespace
{
constexpr std::size_t maxPageBytes = 1048576;
constexpr std::size_t maxTagBytes = 2048;
constexpr std::size_t maxHeadingBytes = 255;
constexpr std::size_t maxParagraphBytes = 128;
constexpr int maxDivDepth = 64;

constexpr std::string_view productName = "Halvora";
constexpr std::string_view blockClass = "release-downloads";
constexpr std::string_view headingClass = "release-version";
constexpr std::string_view paragraphClass = "release-number";
constexpr std::string_view versionPrefix = "Latest version ";

constexpr auto npos = std::string_view::npos;

// Thrown inside the scan only; the page then yields no version.
struct MalformedPage
{
};

struct Tag
{
    std::size_t begin = 0; // the '<'
    std::size_t end = 0;   // the '>'

    // Includes the '<' but not the '>', which is why the tag comparisons in findBlockEnd have no
    // closing bracket.
    std::string_view textIn(std::string_view html) const { return html.substr(begin, end - begin); }
};

// The tag starting at the '<' at `begin` runs to the first '>' after it. No
// '>', or one further away than the tag limit, makes the page malformed; the
// search never looks past the limit.
Tag tagAt(std::string_view html, std::size_t begin, std::size_t limit = npos)
{
    // The '>' may stand at most 2048 bytes after the '<'. A limit makes a tag that starts inside a
    // block but ends beyond it malformed.
    const auto searchEnd = std::min({ html.size(), limit, begin + maxTagBytes + 1 });
    const auto window = html.substr(0, searchEnd);
    const auto end = window.find('>', begin + 1);
    if (end == npos)
        throw MalformedPage {};
    return { begin, end };
}

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text)
{
    while (! text.empty() && isAsciiSpace(text.front()))
        text.remove_prefix(1);
    while (! text.empty() && isAsciiSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// class="NAME" or class='NAME' anywhere in the tag; one class only, no spaces
// around the '='.
bool hasClass(std::string_view tagText, std::string_view name)
{
    for (const char quote : { '"', '\'' })
    {
        // The closing quote is part of the searched text, so a longer class name that merely
        // begins with the wanted one does not match.
        std::string attribute = "class=";
        attribute += quote;
        attribute.append(name.data(), name.size());
        attribute += quote;
        if (tagText.find(attribute) != npos)
            return true;
    }
    return false;
}

struct Block
{
    std::size_t contentBegin = 0;
    std::size_t contentEnd = 0; // the '<' of the closing </div>
    std::size_t resumeAt = 0;   // after the closing </div>'s '>'
};

// Follows div nesting from just after the block's opening tag to the </div>
// that closes it.
Block findBlockEnd(std::string_view html, std::size_t contentBegin)
{
    // Counts the block's own div as 1. With one div nested inside, depth runs 1, 2, 1, 0, and the
    // second closing tag ends the block.
    int depth = 1;
    auto position = contentBegin;

    for (;;)
    {
        const auto lt = html.find('<', position);
        if (lt == npos)
            throw MalformedPage {}; // the block never closes

        const auto tag = tagAt(html, lt);
        const auto text = tag.textIn(html);

        if (text == "</div")
        {
            if (--depth == 0)
                return { contentBegin, lt, tag.end + 1 };
        }
        else if (text == "<div" || text.substr(0, 5) == "<div ")
        {
            if (depth >= maxDivDepth)
                throw MalformedPage {};
            ++depth;
        }

        position = tag.end + 1;
    }
}

// Number of h2 headings of class release-version that read the product name.
int countProductHeadings(std::string_view html, const Block& block)
{
    // Cut at the block's end but not at its start, so that offsets found in content are valid in
    // html too.
    const auto content = html.substr(0, block.contentEnd);
    int count = 0;
    auto position = block.contentBegin;

    for (;;)
    {
        const auto h2 = content.find("<h2", position);
        if (h2 == npos)
            return count;

        const auto tag = tagAt(html, h2, block.contentEnd);
        const auto close = content.find("</h2>", tag.end + 1);
        if (close == npos)
            throw MalformedPage {};

        const auto headingText = html.substr(tag.end + 1, close - tag.end - 1);
        // Measured before trimming, so surrounding white space counts towards the limit.
        if (headingText.size() > maxHeadingBytes)
            throw MalformedPage {};

        if (trimmed(headingText) == productName && hasClass(tag.textIn(html), headingClass))
            ++count;

        position = close + 5;
    }
}

// The one release-number paragraph of the product block.
ReleaseVersion readReleaseNumber(std::string_view html, const Block& block)
{
    const auto content = html.substr(0, block.contentEnd);
    std::optional<ReleaseVersion> version;
    auto position = block.contentBegin;

    for (;;)
    {
        const auto p = content.find("<p", position);
        if (p == npos)
            break;

        const auto tag = tagAt(html, p, block.contentEnd);
        if (! hasClass(tag.textIn(html), paragraphClass))
        {
            // The search also finds other tags whose names start with p. Without the class they
            // are stepped over, and what they contain is still searched.
            position = p + 2;
            continue;
        }

        // A second release-number paragraph rejects the page, even if both give the same version.
        if (version.has_value())
            throw MalformedPage {};

        const auto close = content.find("</p>", tag.end + 1);
        if (close == npos)
            throw MalformedPage {};

        const auto paragraph = html.substr(tag.end + 1, close - tag.end - 1);
        if (paragraph.size() > maxParagraphBytes)
            throw MalformedPage {};

        const auto text = trimmed(paragraph);
        // substr shortens its length to what is there, so a text shorter than the prefix compares
        // unequal.
        if (text.substr(0, versionPrefix.size()) != versionPrefix)
            throw MalformedPage {};

        // For "Latest version 1.4.2" the prefix takes 15 characters and parseVersion receives
        // "1.4.2".
        version = parseVersion(trimmed(text.substr(versionPrefix.size())));
        if (! version)
            throw MalformedPage {};

        position = close + 4;
    }

    if (! version)
        throw MalformedPage {};
    return *version;
}

std::optional<ReleaseVersion> scanPage(std::string_view html)
{
    std::optional<ReleaseVersion> found;
    std::size_t position = 0;

    for (;;)
    {
        const auto div = html.find("<div", position);
        if (div == npos)
            return found;

        const auto tag = tagAt(html, div);
        position = tag.end + 1;

        if (! hasClass(tag.textIn(html), blockClass))
            continue;

        const auto block = findBlockEnd(html, tag.end + 1);
        // Resumes after the whole block, so a div nested in it is not examined as a block of its
        // own.
        position = block.resumeAt;

        const auto headings = countProductHeadings(html, block);
        if (headings == 0)
            continue;
        // The scan goes on after a match in order to notice a second block for the product, which
        // makes the page ambiguous.
        if (headings > 1 || found.has_value())
            throw MalformedPage {};

        found = readReleaseNumber(html, block);
    }
}
} // namespace

std::optional<ReleaseVersion> parseHlvDownloadVersion(std::string_view html)
{
    if (html.empty() || html.size() > maxPageBytes)
        return std::nullopt;

    try
    {
        return scanPage(html);
    }
    catch (const MalformedPage&)
    {
        return std::nullopt;
    }
}
} // namespace hlv
