/*
 * Checks which equalizer text files the loader accepts, what it reports for the rest, and what it
 * stores in a HeadphoneEq. Most tests write bytes to a scratch file and go through loadInto, which
 * returns the result together with the error text; a few call parse directly on memory. A failed
 * load has two possible messages, one for a file that cannot be read within the size bounds and
 * one for its content. The tables pin which of them applies.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/binaural/HeadphoneEq.h"
#include "engine/binaural/HeadphoneEqFile.h"
#include "tests/support/HangBound.h"
#include "tests/support/ScratchFolder.h"

#include <clocale>
#include <string>

namespace
{
using hlv::HeadphoneEqFile::formatMessage;
using hlv::HeadphoneEqFile::sizeMessage;

const std::string validPreamp = "Preamp: -6.2 dB\n";
const std::string validFilter1 = "Filter 1: ON PK Fc 105 Hz Gain 4.5 dB Q 0.70\n";
const std::string validFilter2 = "Filter 2: OFF HSC Fc 9000 Hz Gain -3 dB Q .71\n";

juce::File scratchDirectory() { return hlv::test::processScratchFolder("headphone_eq_files"); }

// Calls that use the default name overwrite the same file, so cases whose files must exist side by
// side need names of their own. The bytes are written as they are, including NULs and line ends.
juce::File writeFile(const std::string& bytes, const juce::String& name = "eq.txt")
{
    auto file = scratchDirectory().getChildFile(name);
    file.replaceWithData(bytes.data(), bytes.size());
    return file;
}

// Numbers run from 1 without gaps, as the format demands, so the count is the only thing a case
// varies.
std::string filterLines(int count)
{
    std::string text;
    for (int k = 1; k <= count; ++k)
        text += "Filter " + std::to_string(k) + ": ON PK Fc " + std::to_string(100 * k) + " Hz Gain -1.5 dB Q 1.2\n";
    return text;
}

struct LoadResult
{
    bool ok;
    juce::String error;
};

LoadResult loadInto(hlv::HeadphoneEq& holder, const juce::File& file)
{
    // The text starts out non-empty, so an empty error after a successful load shows that load
    // cleared it.
    juce::String error = "stale";
    const bool ok = hlv::HeadphoneEqFile::load(file, holder, error);
    return { ok, error };
}

LoadResult loadText(const std::string& bytes)
{
    hlv::HeadphoneEq holder;
    return loadInto(holder, writeFile(bytes));
}
} // namespace

TEST(HeadphoneEqFile, FormatTable)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool valid;
    };
    const std::string p = validPreamp;
    const std::string f1 = validFilter1;
    // Several rows guard against a number parser that is too lenient. 18446744073709551617 is 2^64
    // + 1 and would wrap round to a valid filter number 1 in 64 bits, and 400 nines exceed the
    // range of a double. The NUL row would pass if lines were handled as C strings, because the
    // junk after the NUL would go unseen. A disabled filter is held to the same limits as an
    // enabled one.
    const Case cases[] = {
        { "example", p + f1 + validFilter2, true },
        { "no final line end", p + "Filter 1: ON PK Fc 105 Hz Gain 4.5 dB Q 0.70", true },
        { "two final line ends", p + f1 + "\n", false },
        { "preamp alone", p, false },
        { "32 filters", p + filterLines(32), true },
        { "33 filters", p + filterLines(33), false },
        { "first filter numbered 2", p + "Filter 2: ON PK Fc 105 Hz Gain 4.5 dB Q 0.70\n", false },
        { "numbered 1 and 3", p + f1 + "Filter 3: ON PK Fc 200 Hz Gain 1 dB Q 1\n", false },
        { "numbered 1 and 1", p + f1 + f1, false },
        { "leading zero", p + "Filter 01: ON PK Fc 105 Hz Gain 4.5 dB Q 0.70\n", true },
        { "filter number overflow", p + "Filter 18446744073709551617: ON PK Fc 105 Hz Gain 4.5 dB Q 0.70\n", false },
        { "lower-case preamp", "preamp: -6.2 dB\n" + f1, false },
        { "lower-case pk", p + "Filter 1: ON pk Fc 105 Hz Gain 4.5 dB Q 0.70\n", false },
        { "no space after colon", "Preamp:-6.2 dB\n" + f1, false },
        { "tab instead of space", p + "Filter 1: ON PK Fc\t105 Hz Gain 4.5 dB Q 0.70\n", false },
        { "exponent", p + "Filter 1: ON PK Fc 1e3 Hz Gain 4.5 dB Q 0.70\n", false },
        { "decimal comma", "Preamp: -6,2 dB\n" + f1, false },
        { "trailing space", p + "Filter 1: ON PK Fc 105 Hz Gain 4.5 dB Q 0.70 \n", false },
        { "leading space", " " + p + f1, false },
        { "space before colon", p + "Filter 1 : ON PK Fc 105 Hz Gain 4.5 dB Q 0.70\n", false },
        { "several spaces between fields", "Preamp:   -6.2  dB\nFilter   1:  ON  PK  Fc 105   Hz Gain 4 dB Q 1\n", true },
        { "Q of 0", p + "Filter 1: ON PK Fc 105 Hz Gain 4.5 dB Q 0\n", false },
        { "Fc of 0", p + "Filter 1: ON PK Fc 0.0 Hz Gain 4.5 dB Q 1\n", false },
        { "negative Fc", p + "Filter 1: ON PK Fc -50 Hz Gain 4.5 dB Q 1\n", false },
        { "gain of minus zero", p + "Filter 1: ON PK Fc 105 Hz Gain -0 dB Q 1\n", true },
        { "signed gain with bare point", p + "Filter 1: ON PK Fc 105 Hz Gain +12. dB Q 1\n", true },
        { "point without digits", p + "Filter 1: ON PK Fc 105 Hz Gain +. dB Q 1\n", false },
        { "fraction only", "Preamp: .5 dB\n" + f1, true },
        { "sign only", "Preamp: - dB\n" + f1, false },
        { "infinity word", "Preamp: inf dB\n" + f1, false },
        { "not-a-number word", p + "Filter 1: ON PK Fc 105 Hz Gain nan dB Q 1\n", false },
        { "hundreds of digits", "Preamp: " + std::string(400, '9') + " dB\n" + f1, false },
        { "disabled filter with Q 0", p + "Filter 1: OFF PK Fc 105 Hz Gain 4.5 dB Q 0\n", false },
        { "other filter type", p + "Filter 1: ON LP Fc 105 Hz Gain 4.5 dB Q 0.70\n", false },
        { "missing Gain field", p + "Filter 1: ON PK Fc 105 Hz Q 0.70\n", false },
        { "empty line between", p + "\n" + f1, false },
        { "comment line", "# headphone\n" + p + f1, false },
        { "NUL byte at the end of a line", p + f1.substr(0, f1.size() - 1) + std::string(1, '\0') + "junk\n", false },
        { "non-ASCII byte", p + "Filter 1: ON PK Fc 105 Hz Gain 4.5 dB Q 0.70\xC2\xA0\n", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = loadText(c.text);
        EXPECT_EQ(result.ok, c.valid);
        // Each rejected text gives the same message, whatever the reason, and success leaves the
        // error empty.
        EXPECT_EQ(result.error, c.valid ? juce::String() : juce::String(formatMessage));
    }
}

TEST(HeadphoneEqFile, SizeTable)
{
    const std::string oneMiBSpaces = "Preamp: -3 dB\nFilter";
    const std::string tail = "1: ON PK Fc 1000 Hz Gain 2 dB Q 1";
    const auto padded = [&](std::size_t total) {
        // The filler goes between "Filter" and its number, where repeated spaces are allowed, so
        // the text stays valid at the chosen size and only the size decides the result.
        return oneMiBSpaces + std::string(total - oneMiBSpaces.size() - tail.size(), ' ') + tail;
    };
    ASSERT_EQ(padded(1048576).size(), 1048576u);

    struct Case
    {
        const char* name;
        juce::File file;
        bool valid;
        const char* error;
    };
    auto directory = scratchDirectory().getChildFile("a_directory.txt");
    directory.createDirectory();
    // The bound is 1048576 bytes inclusive. The last two rows are exactly that long: 8 bytes of
    // "Preamp: " plus the sevens, and 12 + 7 bytes of fixed text plus the nines and the tail. They
    // therefore pass the size check and must fail on format.
    const Case cases[] = {
        { "empty path", juce::File(), false, sizeMessage },
        { "missing file", scratchDirectory().getChildFile("does_not_exist.txt"), false, sizeMessage },
        { "directory", directory, false, sizeMessage },
        { "empty file", writeFile(""), false, sizeMessage },
        { "exactly 1 MiB, one long filter line", writeFile(padded(1048576), "big.txt"), true, "" },
        { "one byte more", writeFile(padded(1048577), "bigger.txt"), false, sizeMessage },
        { "1 MiB on a single line", writeFile("Preamp: " + std::string(1048576 - 8, '7'), "line.txt"), false,
          formatMessage },
        { "1 MiB number that overflows",
          writeFile("Preamp: " + std::string(1048576 - 12 - tail.size() - 7, '9') + " dB\nFilter " + tail,
                    "digits.txt"),
          false, formatMessage },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new holder per case lets the change count start at zero, so one accepted load gives 1
        // and a rejected one leaves 0.
        hlv::HeadphoneEq holder;
        const auto result = loadInto(holder, c.file);
        EXPECT_EQ(result.ok, c.valid);
        EXPECT_EQ(result.error, juce::String(c.error));
        EXPECT_EQ(holder.pendingChangeCount, c.valid ? 1u : 0u);
    }
}

TEST(HeadphoneEqFile, LineEndsAndByteOrderMarkLoadAlike)
{
    const std::string lf = validPreamp + validFilter1 + validFilter2;
    const auto replaceAll = [](std::string text, const std::string& with) {
        std::string out;
        for (const char ch : text)
            out += ch == '\n' ? with : std::string(1, ch);
        return out;
    };
    // The third variant mixes CR LF, CR and LF in one text, so the line end cannot be decided once
    // for the whole file. The substr calls take off the LF that the constants end with.
    const std::string variants[] = {
        replaceAll(lf, "\r\n"),
        replaceAll(lf, "\r"),
        validPreamp.substr(0, validPreamp.size() - 1) + "\r\n" + validFilter1.substr(0, validFilter1.size() - 1) + "\r"
            + validFilter2,
        "\xEF\xBB\xBF" + lf,
        "\xEF\xBB\xBF" + replaceAll(lf, "\r\n"),
    };

    const auto reference = hlv::HeadphoneEqFile::parse(lf.data(), lf.size(), "x.txt");
    ASSERT_TRUE(reference.has_value());
    for (const auto& text : variants)
    {
        const auto parsed = hlv::HeadphoneEqFile::parse(text.data(), text.size(), "x.txt");
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->preampDb, reference->preampDb);
        ASSERT_EQ(parsed->filterCount, 2u);
        EXPECT_EQ(parsed->filters[1].q, reference->filters[1].q);
    }

    // CR CR LF is two line ends, so an empty line follows.
    const std::string doubled = validPreamp.substr(0, validPreamp.size() - 1) + "\r\r\n" + validFilter1;
    // Here the first CR ends the preamp line and the CR LF pair ends an empty one, which the
    // format rejects.
    EXPECT_FALSE(hlv::HeadphoneEqFile::parse(doubled.data(), doubled.size(), "x.txt").has_value());
}

// Windows editors save these files as UTF-16 with a byte-order mark.
std::string asUtf16(const std::string& ascii, bool bigEndian, bool mark = true)
{
    std::string bytes;
    if (mark)
        bytes += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // This holds for ASCII only, where the high byte is zero: 'P' (0x50) becomes 50 00 in
    // little-endian order and 00 50 in big-endian order.
    for (const char ch : ascii)
    {
        bytes += bigEndian ? '\0' : ch;
        bytes += bigEndian ? ch : '\0';
    }
    return bytes;
}

TEST(HeadphoneEqFile, Utf16WithAMarkLoadsLikeItsUtf8Twin)
{
    const auto source = juce::File(HLV_TEST_DATA_DIR "/headphone_eq/studio_over_ear.txt");
    const auto utf8 = source.loadFileAsString().toStdString();
    hlv::HeadphoneEq reference;
    ASSERT_TRUE(loadInto(reference, source).ok);

    for (const bool bigEndian : { false, true })
    {
        SCOPED_TRACE(bigEndian ? "UTF-16 BE" : "UTF-16 LE");
        const auto name = juce::String("studio_over_ear_utf16") + (bigEndian ? "be" : "le") + ".txt";
        hlv::HeadphoneEq holder;
        const auto result = loadInto(holder, writeFile(asUtf16(utf8, bigEndian), name));
        ASSERT_TRUE(result.ok) << result.error;
        ASSERT_TRUE(holder.config.has_value());
        // The stored file name differs by design, so it is replaced in a copy. Comparing the XML
        // then covers each field that configToValueTree writes, without listing them here.
        auto expected = *reference.config;
        expected.sourceFileName = name;
        EXPECT_EQ(morvel::configToValueTree(*holder.config).toXmlString(),
                  morvel::configToValueTree(expected).toXmlString());
    }
}

TEST(HeadphoneEqFile, Utf16Table)
{
    const std::string text = validPreamp + validFilter1 + validFilter2;
    // Together with the 300000 spaces added in the last row this makes about 600000 characters,
    // which is 1.2 million bytes in UTF-16: above the file bound, while the decoded text would be
    // under it. Trailing spaces are a format error too, so the size message also shows that size
    // is checked first.
    const std::string big = "Preamp: -3 dB\nFilter 1: ON PK Fc 1000 Hz Gain 2 dB Q 1" + std::string(300000, ' ');
    struct Case
    {
        const char* name;
        std::string bytes;
        bool valid;
        const char* error;
    };
    // Strings that contain a zero byte are built with an explicit length, since a plain literal
    // would be cut at the NUL. 00 D8 is the little-endian surrogate U+D800 without its partner,
    // and A0 00 is U+00A0. Pieces joined after the first one are encoded without a mark, as a
    // second mark in mid-text would be a character of its own.
    const Case cases[] = {
        { "LE with CR LF", asUtf16("Preamp: -6.2 dB\r\nFilter 1: ON PK Fc 105 Hz Gain 4.5 dB Q 0.70\r\n", false), true, "" },
        { "BE", asUtf16(text, true), true, "" },
        { "LE, then a UTF-8 mark's character", "\xFF\xFE\xFF\xFE" + asUtf16(text, false, false), true, "" },
        { "without a mark", asUtf16(text, false, false), false, formatMessage },
        { "NUL character", asUtf16(validPreamp + validFilter1.substr(0, 10) + std::string(1, '\0') + validFilter1.substr(10), false),
          false, formatMessage },
        { "odd byte count", asUtf16(text, false) + "x", false, formatMessage },
        { "lone surrogate", asUtf16(text, false) + std::string("\x00\xD8", 2), false, formatMessage },
        { "non-ASCII character", asUtf16(validPreamp, false) + std::string("\xA0\x00", 2) + asUtf16(validFilter1, false, false), false,
          formatMessage },
        // The bound is on the bytes of the file, not on the decoded text.
        { "over 1 MiB of UTF-16 bytes, under 1 MiB of text", asUtf16(big + std::string(300000, ' '), false), false, sizeMessage },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = loadText(c.bytes);
        EXPECT_EQ(result.ok, c.valid);
        EXPECT_EQ(result.error, juce::String(c.error));
    }
}

TEST(HeadphoneEqFile, MapsFieldsAndKeepsTheHolderCurvePreset)
{
    hlv::HeadphoneEq holder;
    holder.setConfiguration(std::nullopt, morvel::CurvePreset::overEar5128);
    // The count is taken after the preset is set, so the checks below see just the change made by
    // the load.
    const auto before = holder.pendingChangeCount;

    const auto file = writeFile(validPreamp + validFilter1 + "Filter 2: OFF HSC Fc 9000 Hz Gain -3 dB Q .71\n"
                                    + "Filter 3: ON LSC Fc 80 Hz Gain +12. dB Q 0.5\n",
                                "My Cans.eq.txt");
    const auto result = loadInto(holder, file);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_EQ(holder.pendingChangeCount, before + 1);
    EXPECT_EQ(holder.curvePreset, morvel::CurvePreset::overEar5128);
    // The pending spec holds the preset as a number, which is 4 for overEar5128. A load replaces
    // the configuration but has to carry the holder's preset along.
    EXPECT_EQ(holder.pendingSpec.curvePreset, 4);

    ASSERT_TRUE(holder.config.has_value());
    const auto& config = *holder.config;
    EXPECT_EQ(config.sourceFileName, "My Cans.eq.txt");
    EXPECT_DOUBLE_EQ(config.preampDb, -6.2);
    ASSERT_EQ(config.filterCount, 3u);
    EXPECT_TRUE(config.filters[0].enabled);
    EXPECT_EQ(config.filters[0].type, morvel::EqFilterType::peaking);
    EXPECT_DOUBLE_EQ(config.filters[0].frequencyHz, 105.0);
    EXPECT_DOUBLE_EQ(config.filters[0].gainDb, 4.5);
    EXPECT_DOUBLE_EQ(config.filters[0].q, 0.70);
    EXPECT_FALSE(config.filters[1].enabled);
    EXPECT_EQ(config.filters[1].type, morvel::EqFilterType::highShelf);
    // ".71" and "+12." are read as 0.71 and 12, so digits may be missing on one side of the point.
    EXPECT_DOUBLE_EQ(config.filters[1].q, 0.71);
    EXPECT_EQ(config.filters[2].type, morvel::EqFilterType::lowShelf);
    EXPECT_DOUBLE_EQ(config.filters[2].gainDb, 12.0);
    // Entries beyond filterCount stay disabled.
    EXPECT_FALSE(config.filters[3].enabled);

    // A failing load leaves everything as it was.
    const auto failed = loadInto(holder, writeFile(validPreamp, "bad.txt"));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(holder.pendingChangeCount, before + 1);
    // The old configuration must survive a failed load, not just the change count.
    EXPECT_EQ(holder.config->sourceFileName, "My Cans.eq.txt");
}

TEST(HeadphoneEqFile, PublishedCorrectionFiles)
{
    const juce::File data(HLV_TEST_DATA_DIR "/headphone_eq");

    hlv::HeadphoneEq plain;
    ASSERT_TRUE(loadInto(plain, data.getChildFile("studio_over_ear.txt")).ok);
    hlv::HeadphoneEq windows;
    ASSERT_TRUE(loadInto(windows, data.getChildFile("studio_over_ear_bom_crlf.txt")).ok);
    ASSERT_EQ(plain.config->filterCount, 10u);
    EXPECT_DOUBLE_EQ(plain.config->preampDb, -6.4);
    EXPECT_EQ(plain.config->filters[0].type, morvel::EqFilterType::lowShelf);
    EXPECT_EQ(plain.config->filters[9].type, morvel::EqFilterType::highShelf);
    EXPECT_DOUBLE_EQ(plain.config->filters[9].gainDb, -2.5);
    EXPECT_EQ(windows.config->sourceFileName, "studio_over_ear_bom_crlf.txt");
    // The twin file differs in its byte-order mark and line ends, so the numbers must match
    // exactly, without a tolerance.
    for (std::size_t i = 0; i < 10; ++i)
    {
        EXPECT_EQ(windows.config->filters[i].frequencyHz, plain.config->filters[i].frequencyHz);
        EXPECT_EQ(windows.config->filters[i].gainDb, plain.config->filters[i].gainDb);
        EXPECT_EQ(windows.config->filters[i].q, plain.config->filters[i].q);
    }

    hlv::HeadphoneEq inEar;
    const auto withNotes = loadInto(inEar, data.getChildFile("in_ear_with_notes.txt"));
    EXPECT_FALSE(withNotes.ok);
    EXPECT_EQ(withNotes.error, juce::String(formatMessage));
    EXPECT_FALSE(inEar.config.has_value());

    // The same holder is used again after the failed load, which shows that a rejection does not
    // block a later success.
    ASSERT_TRUE(loadInto(inEar, data.getChildFile("in_ear.txt")).ok);
    ASSERT_EQ(inEar.config->filterCount, 5u);
    EXPECT_FALSE(inEar.config->filters[3].enabled);
}

TEST(HeadphoneEqFile, NumbersIgnoreTheProcessLocale)
{
    // Build a locale with a decimal comma when none is installed.
    const auto localeDir = scratchDirectory().getChildFile("locales");
    const char* const names[] = { "de_DE.UTF-8", "fr_FR.UTF-8" };
    const char* chosen = nullptr;
    for (const auto* name : names)
        if (std::setlocale(LC_NUMERIC, name) != nullptr)
            chosen = name;
    if (chosen == nullptr && juce::File("/usr/bin/localedef").existsAsFile())
    {
        const auto target = localeDir.getChildFile("de_DE.UTF-8");
        // The compiled locale is kept in the scratch folder and built only if its directory is not
        // there yet.
        if (! target.isDirectory())
        {
            localeDir.createDirectory();
            juce::ChildProcess localedef;
            if (localedef.start(juce::StringArray { "/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8",
                                                    target.getFullPathName() }))
                localedef.waitForProcessToFinish(hlv::test::hangBoundMilliseconds);
        }
        // LOCPATH tells the C library where to look for compiled locales, so it has to be set
        // before setlocale is tried again.
        setenv("LOCPATH", localeDir.getFullPathName().toRawUTF8(), 1);
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr)
            chosen = "built";
    }
    if (chosen == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma available";

    // Makes sure the comma is really in force, since otherwise the test would pass without testing
    // anything.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    const std::string text = "Preamp: -6.25 dB\nFilter 1: ON PK Fc 105.5 Hz Gain 4.5 dB Q 0.70\n";
    const auto parsed = hlv::HeadphoneEqFile::parse(text.data(), text.size(), "x.txt");
    // The locale goes back to "C" before the next assertion, because a failing ASSERT leaves the
    // function at once and later tests in the process would run with a decimal comma.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    ASSERT_TRUE(parsed.has_value());
    // A parser that follows the locale would stop at the point and read -6. Both -6.25 and 105.5
    // are exact in binary, so plain equality is enough.
    EXPECT_EQ(parsed->preampDb, -6.25);
    EXPECT_EQ(parsed->filters[0].frequencyHz, 105.5);
}
