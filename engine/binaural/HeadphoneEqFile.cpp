/*
 * Turns a headphone-EQ text file into a configuration and gives it to a HeadphoneEq. load checks
 * and reads the file, parse picks the encoding by its byte-order mark, and parseUtf8 evens out the
 * line ends, splits the text and matches each line with a LineScanner. Parsing is all or nothing:
 * the first mismatch returns an empty optional through every level, and load turns that into a
 * message. The holder is touched only in the last step, once everything has been accepted.
 */
#include "engine/binaural/HeadphoneEqFile.h"

#include "engine/binaural/HeadphoneEq.h"
#include "engine/io/BoundedFileRead.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <locale.h>

namespace hlv::HeadphoneEqFile
{
namespace
{
// Number conversion in the C locale whatever the process locale is, so that
// the decimal point is always '.'.
locale_t cLocale()
{
    // Created once on first use and kept for the whole process, so conversions share it.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Converts the whole text or nothing. strtod_l needs a terminating NUL, which a view into a line
// does not have, hence the copy. An out-of-range value sets ERANGE, and errno has to be cleared
// first because a successful call leaves an old value in place.
std::optional<double> toDouble(std::string_view text)
{
    const std::string terminated(text);
    errno = 0;
    char* end = nullptr;
    const double value = strtod_l(terminated.c_str(), &end, cLocale());
    if (errno == ERANGE || end != terminated.c_str() + terminated.size())
        return std::nullopt;
    return value;
}

// Expects digits only, as LineScanner::digits returns them; leading zeros are harmless, so "007"
// gives 7.
std::optional<std::uint64_t> toUnsigned(std::string_view digits)
{
    std::uint64_t value = 0;
    constexpr auto limit = std::numeric_limits<std::uint64_t>::max();
    for (const char ch : digits)
    {
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // Tests for overflow before it can happen: value * 10 + digit fits exactly when value <=
        // (limit - digit) / 10. With value 1844674407370955161 a digit 5 just reaches the 64-bit
        // maximum, while a digit 6 is refused.
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool isDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

// Matches one line left to right. Every field is followed by a space or the
// line end, so a greedy scan accepts exactly what the line patterns accept.
class LineScanner
{
public:
    // Holds a view, so the text behind the line must outlive the scanner and the views it returns.
    explicit LineScanner(std::string_view lineText) : line(lineText) {}

    // Advances only on a match. position never passes the line's size, so substr cannot throw, and
    // a remainder that is too short simply compares unequal.
    bool literal(std::string_view text)
    {
        if (line.substr(position, text.size()) != text)
            return false;
        position += text.size();
        return true;
    }

    // Needs at least one space and takes the whole run; a tab does not count.
    bool spaces()
    {
        const auto start = position;
        while (position < line.size() && line[position] == ' ')
            ++position;
        return position > start;
    }

    // One of the alternatives, tried in order; none is a prefix of a later one
    // that could also be followed by a space.
    std::optional<std::string_view> oneOf(std::initializer_list<std::string_view> words)
    {
        for (const auto word : words)
            if (literal(word))
                return word;
        return std::nullopt;
    }

    std::optional<std::string_view> digits()
    {
        const auto start = position;
        while (position < line.size() && isDigit(line[position]))
            ++position;
        if (position == start)
            return std::nullopt;
        return line.substr(start, position - start);
    }

    // [+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)
    std::optional<std::string_view> number()
    {
        // Accepts "5", "5.", ".5" and "-3.25", but not "." or "+", and puts position back on
        // failure. There is no exponent: "1e3" yields "1", and the caller then fails on the "e"
        // where it wants a space.
        const auto start = position;
        if (position < line.size() && (line[position] == '+' || line[position] == '-'))
            ++position;

        const auto integerStart = position;
        while (position < line.size() && isDigit(line[position]))
            ++position;
        const bool hasInteger = position > integerStart;

        if (position < line.size() && line[position] == '.')
        {
            ++position;
            const auto fractionStart = position;
            while (position < line.size() && isDigit(line[position]))
                ++position;
            if (! hasInteger && position == fractionStart)
            {
                position = start;
                return std::nullopt;
            }
        }
        else if (! hasInteger)
        {
            position = start;
            return std::nullopt;
        }
        return line.substr(start, position - start);
    }

    // Line parsers finish with this, so trailing text, even a single space, rejects the line.
    bool atEnd() const { return position == line.size(); }

private:
    std::string_view line;
    std::size_t position = 0;
};

// Matches "Preamp: <number> dB", for example "Preamp: -6.5 dB", with one or more spaces at each
// gap.
std::optional<double> parsePreampLine(std::string_view line)
{
    LineScanner scan(line);
    if (! scan.literal("Preamp:") || ! scan.spaces())
        return std::nullopt;
    const auto number = scan.number();
    if (! number || ! scan.spaces() || ! scan.literal("dB") || ! scan.atEnd())
        return std::nullopt;

    const auto value = toDouble(*number);
    if (! value || ! std::isfinite(*value))
        return std::nullopt;
    return value;
}

// Matches a line such as "Filter 1: ON PK Fc 1000 Hz Gain -3.5 dB Q 1.41". The text is matched to
// its end before any number is converted. expectedNumber is the line's place in the file, so gaps,
// repeats and reordered filters are all refused.
std::optional<morvel::EqFilter> parseFilterLine(std::string_view line, std::uint64_t expectedNumber)
{
    LineScanner scan(line);
    if (! scan.literal("Filter") || ! scan.spaces())
        return std::nullopt;
    const auto filterNumber = scan.digits();
    if (! filterNumber || ! scan.literal(":") || ! scan.spaces())
        return std::nullopt;
    const auto state = scan.oneOf({ "ON", "OFF" });
    if (! state || ! scan.spaces())
        return std::nullopt;
    const auto type = scan.oneOf({ "LSC", "PK", "HSC" });
    if (! type || ! scan.spaces() || ! scan.literal("Fc") || ! scan.spaces())
        return std::nullopt;
    const auto frequency = scan.number();
    if (! frequency || ! scan.spaces() || ! scan.literal("Hz") || ! scan.spaces() || ! scan.literal("Gain")
        || ! scan.spaces())
        return std::nullopt;
    const auto gain = scan.number();
    if (! gain || ! scan.spaces() || ! scan.literal("dB") || ! scan.spaces() || ! scan.literal("Q")
        || ! scan.spaces())
        return std::nullopt;
    const auto q = scan.number();
    if (! q || ! scan.atEnd())
        return std::nullopt;

    const auto number = toUnsigned(*filterNumber);
    const auto frequencyHz = toDouble(*frequency);
    const auto gainDb = toDouble(*gain);
    const auto quality = toDouble(*q);
    if (! number || ! frequencyHz || ! gainDb || ! quality || *number != expectedNumber)
        return std::nullopt;
    // The scanner lets a sign through, so zero and negative frequencies and Q values are caught
    // here; gain may have either sign.
    if (! std::isfinite(*frequencyHz) || ! std::isfinite(*gainDb) || ! std::isfinite(*quality)
        || *frequencyHz <= 0.0 || *quality <= 0.0)
        return std::nullopt;

    morvel::EqFilter filter;
    // An OFF filter is still returned and takes up its slot and number; it is just marked as
    // disabled.
    filter.enabled = *state == "ON";
    filter.type = *type == "LSC"  ? morvel::EqFilterType::lowShelf
                  : *type == "PK" ? morvel::EqFilterType::peaking
                                  : morvel::EqFilterType::highShelf;
    filter.frequencyHz = *frequencyHz;
    filter.gainDb = *gainDb;
    filter.q = *quality;
    return filter;
}

// Makes "\r\n" and a lone "\r" into one "\n" each, so the splitter has a single separator to look
// for. "a\r\nb\rc" becomes "a\nb\nc".
std::string normaliseLineEnds(const char* data, std::size_t size)
{
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i)
    {
        if (data[i] == '\r')
        {
            text.push_back('\n');
            if (i + 1 < size && data[i + 1] == '\n')
                ++i;
        }
        else
        {
            text.push_back(data[i]);
        }
    }
    return text;
}
// Encodes one code point in one to four bytes: a lead byte holding the length and the top bits,
// then six bits per following byte. 0xE9 gives 0xC3 0xA9. The caller has already removed
// surrogates and NUL.
void appendUtf8(std::string& text, std::uint32_t codePoint)
{
    if (codePoint < 0x80)
    {
        text.push_back(static_cast<char>(codePoint));
    }
    else if (codePoint < 0x800)
    {
        text.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
    else if (codePoint < 0x10000)
    {
        text.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        text.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
    else
    {
        text.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        text.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// Windows editors save these files as UTF-16 with a byte-order mark. The
// text after the mark as UTF-8; none for an odd byte count, a lone surrogate
// or a NUL (which would cut the text short where a reader stops at it).
std::optional<std::string> utf16AfterMarkAsUtf8(const unsigned char* bytes, std::size_t size, bool bigEndian)
{
    if (size % 2 != 0)
        return std::nullopt;
    // i is a byte offset; reading i + 1 stays in range because the size is even.
    const auto unitAt = [&](std::size_t i) -> std::uint32_t {
        return bigEndian ? (std::uint32_t(bytes[i]) << 8) | bytes[i + 1] : bytes[i] | (std::uint32_t(bytes[i + 1]) << 8);
    };
    std::string text;
    text.reserve(size / 2);
    // Starts at 2 to step over the byte-order mark.
    for (std::size_t i = 2; i < size; i += 2)
    {
        std::uint32_t unit = unitAt(i);
        // A low surrogate is valid only after a high one, and the branch below consumes those, so
        // one met here is alone.
        if (unit == 0 || (unit >= 0xDC00 && unit < 0xE000))
            return std::nullopt;
        if (unit >= 0xD800 && unit < 0xDC00)
        {
            if (i + 2 >= size)
                return std::nullopt;
            const auto low = unitAt(i + 2);
            if (low < 0xDC00 || low >= 0xE000)
                return std::nullopt;
            // Each half carries ten bits above 0x10000: 0xD83D 0xDE00 gives 0x10000 + 0xF400 +
            // 0x200 = 0x1F600. The extra step in i then skips the low half.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        appendUtf8(text, unit);
    }
    return text;
}

std::optional<morvel::EqConfig> parseUtf8(const char* data, std::size_t size, const juce::String& sourceFileName)
{
    // The mark has to go because the first line must begin with "Preamp:" exactly.
    if (size >= 3 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB
        && static_cast<unsigned char>(data[2]) == 0xBF)
    {
        data += 3;
        size -= 3;
    }

    auto text = normaliseLineEnds(data, size);
    // Removes a single final line end. A further blank line stays as an empty line and fails as a
    // filter.
    if (! text.empty() && text.back() == '\n')
        text.pop_back();

    // These views point into text, which must not change from here on.
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    for (;;)
    {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        // One preamp line plus the filter maximum. Checking inside the loop stops a file of many
        // short lines early and keeps the index into config.filters below in range.
        if (lines.size() > morvel::maxEqFilters + 1)
            return std::nullopt;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    // A preamp alone is not enough; at least one filter has to follow.
    if (lines.size() < 2)
        return std::nullopt;

    morvel::EqConfig config;
    const auto preamp = parsePreampLine(lines.front());
    if (! preamp)
        return std::nullopt;
    config.preampDb = *preamp;

    for (std::size_t k = 1; k < lines.size(); ++k)
    {
        const auto filter = parseFilterLine(lines[k], k);
        if (! filter)
            return std::nullopt;
        config.filters[k - 1] = *filter;
    }
    config.filterCount = lines.size() - 1;
    config.sourceFileName = sourceFileName;
    return config;
}
} // namespace

std::optional<morvel::EqConfig> parse(const char* data, std::size_t size, const juce::String& sourceFileName)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // The size test comes first so that empty or one-byte input is never indexed; such input goes
    // on to the UTF-8 path and fails there.
    const bool littleEndianMark = size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    const bool bigEndianMark = size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
    if (littleEndianMark || bigEndianMark)
    {
        const auto decoded = utf16AfterMarkAsUtf8(bytes, size, bigEndianMark);
        if (! decoded)
            return std::nullopt;
        return parseUtf8(decoded->data(), decoded->size(), sourceFileName);
    }
    return parseUtf8(data, size, sourceFileName);
}

bool load(const juce::File& file, HeadphoneEq& holder, juce::String& error)
{
    error.clear();

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
    {
        error = sizeMessage;
        return false;
    }
    const auto size = file.getSize();
    if (size < 1 || size > maxFileBytes)
    {
        error = sizeMessage;
        return false;
    }

    // The file may have changed since its size was taken, so the read is given the same limit
    // again. An unreadable file reports the format message, any other failure the size message.
    auto read = io::readRegularFile(file, maxFileBytes);
    if (read.status == io::BoundedReadStatus::unreadable)
    {
        error = formatMessage;
        return false;
    }
    if (read.status != io::BoundedReadStatus::ok)
    {
        error = sizeMessage;
        return false;
    }
    const auto& bytes = read.bytes;

    auto parsed = parse(static_cast<const char*>(bytes.getData()), bytes.getSize(), file.getFileName());
    if (! parsed)
    {
        error = formatMessage;
        return false;
    }

    // Held from reading the preset until the new configuration is stored, so another thread cannot
    // change the preset in between. setConfiguration takes the same lock again, which works
    // because juce::CriticalSection is re-entrant.
    const juce::ScopedLock scopedLock(holder.lock);
    const auto preset = holder.curvePreset;
    // Passes the result through its value-tree form and back; what that conversion refuses is
    // reported as a format error, with the holder still unchanged.
    auto normalised = morvel::configFromValueTree(morvel::configToValueTree(*parsed));
    if (! normalised)
    {
        error = formatMessage;
        return false;
    }
    holder.setConfiguration(std::move(normalised), preset);
    return true;
}
} // namespace hlv::HeadphoneEqFile

