#pragma once

// State texts a hostile host or project file may carry, each about `bytes`
// long: the framework's XML reader reads the first four in time quadratic in
// their length; the fifth holds more elements than any state; the sixth more
// element names (the framework's name pool is quadratic in them); the seventh
// long names.
#include <juce_core/juce_core.h>

namespace hlvtest
{
// A state blob around arbitrary text, as the processor writes one: magic,
// length, the text, a zero byte.
inline juce::MemoryBlock blobFromText(const juce::String& text)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.writeInt(0x21324356);
    out.writeInt((int) text.getNumBytesAsUTF8());
    out.write(text.toRawUTF8(), text.getNumBytesAsUTF8());
    out.writeByte(0);
    out.flush();
    return block;
}

// The text of such a blob.
inline juce::String textOfBlob(const juce::MemoryBlock& blob)
{
    const auto length = (int) juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(blob.getData(), 4));
    return juce::String::fromUTF8(static_cast<const char*>(blob.getData()) + 8, length);
}

inline juce::String unendedAmpersands(int bytes)
{
    return "<HLV_STATE>" + juce::String::repeatedString("&", std::max(1, bytes - 23)) + "</HLV_STATE>";
}

inline juce::String unendedInstructionsInTag(int bytes)
{
    return "<HLV_STATE " + juce::String::repeatedString("<?a=\"", std::max(1, (bytes - 11) / 5));
}

inline juce::String unendedCommentsInTag(int bytes)
{
    return "<HLV_STATE " + juce::String::repeatedString("<!--a=\"", std::max(1, (bytes - 11) / 7));
}

// a0="" a1="" ...: every name new.
inline juce::String distinctAttributes(int bytes)
{
    juce::MemoryOutputStream text;
    text << "<HLV_STATE";
    for (int i = 0; (int) text.getDataSize() < bytes - 16; ++i)
        text << " a" << i << "=\"\"";
    text << "/>";
    return text.toUTF8();
}

inline juce::String manyEmptyElements(int bytes)
{
    return "<HLV_STATE>" + juce::String::repeatedString("<x/>", std::max(1, (bytes - 23) / 4)) + "</HLV_STATE>";
}

// <ezzzzzzzz/> ... <eaaaaaaaa/>: empty elements, every name new, in descending
// order (each goes to the front of the framework's sorted name pool).
inline juce::String distinctElementNames(int bytes)
{
    const int count = std::max(1, (bytes - 23) / 12);
    juce::MemoryOutputStream text;
    text << "<HLV_STATE>";
    for (int i = count - 1; i >= 0; --i)
    {
        char name[9] = {};
        for (int k = 7, rest = i; k >= 0; --k, rest /= 26)
            name[k] = (char) ('a' + rest % 26);
        text << "<e" << name << "/>";
    }
    text << "</HLV_STATE>";
    return text.toUTF8();
}

// A state text with empty elements added before its root's closing tag, about
// `bytes` long in all: 919 names of 255 bytes that differ only in their last
// four, so each lookup in the framework's sorted name pool compares 251 bytes
// again and again.
inline juce::String longElementNames(const juce::String& stateText, int bytes)
{
    const auto closing = stateText.substring(stateText.lastIndexOf("</"));
    const auto prefix = juce::String::repeatedString("n", 251);
    juce::MemoryOutputStream text;
    text << stateText.dropLastCharacters(closing.length());
    for (int i = 0; (int) (text.getDataSize() + 258 + closing.getNumBytesAsUTF8()) <= bytes; ++i)
        text << "<" << prefix << juce::String(i % 919).paddedLeft('0', 4) << "/>";
    text << closing;
    return text.toUTF8();
}

// The framework's VST3 wrapper appends its private data to a chunk and ends
// it with the data's size and an identifier; only that end is written here,
// with any size.
inline juce::MemoryBlock withPrivateDataTrailer(const juce::MemoryBlock& chunk, juce::uint64 privateDataSize)
{
    juce::MemoryBlock result(chunk);
    juce::MemoryOutputStream out(result, true);
    out.writeInt64((juce::int64) privateDataSize);
    out << "JUCEPrivateData";
    out.flush();
    return result;
}

// Private-data sizes that put the data 2^40 bytes before the chunk, or after
// its end (the wrapper then hands on a size larger than the chunk).
inline juce::uint64 trailerSizeBeforeTheChunk(size_t chunkBytes) { return (juce::uint64) chunkBytes + (1ull << 40); }
inline juce::uint64 trailerSizeAfterTheChunk() { return ~(juce::uint64) 0 - 86; }
// The framework's private data whose size fits inside the chunk: a zero
// 64-bit word, the data (a binary value tree), its size and the identifier.
inline juce::MemoryBlock withPrivateData(const juce::MemoryBlock& chunk, const juce::MemoryBlock& privateData)
{
    juce::MemoryBlock result(chunk);
    juce::MemoryOutputStream out(result, true);
    out.writeInt64(0);
    out << privateData;
    out.flush();
    return withPrivateDataTrailer(result, privateData.getSize());
}

// Binary value trees that claim more than their bytes hold, or nest without
// end. The counts and sizes are 2^30.
inline juce::MemoryBlock treeClaimingChildren()
{
    const unsigned char bytes[] = { 'a', 0, 0, 4, 0, 0, 0, 0x40 };
    return { bytes, sizeof(bytes) };
}

inline juce::MemoryBlock treeClaimingProperties()
{
    const unsigned char bytes[] = { 'a', 0, 4, 0, 0, 0, 0x40 };
    return { bytes, sizeof(bytes) };
}

inline juce::MemoryBlock treeClaimingALargeValue()
{
    // One property whose binary value claims 2^30 bytes.
    const unsigned char bytes[] = { 'a', 0, 1, 1, 'p', 0, 4, 0, 0, 0, 0x40, 8, 0 };
    return { bytes, sizeof(bytes) };
}

// The wrapper's own private-data tree with Bypass on, followed by `count`
// properties without value (p0, p1, ...) or empty child trees (c0, c1, ...),
// every name new; fewer when the data would pass `maximumBytes`.
inline juce::MemoryBlock privateDataWithDistinctNames(bool asChildren, int count, int maximumBytes = 1 << 30)
{
    juce::MemoryOutputStream entries;
    int written = 0;
    for (; written < count && (int) entries.getDataSize() < maximumBytes - 64; ++written)
    {
        entries.writeString((asChildren ? "c" : "p") + juce::String(written));
        entries.writeCompressedInt(0); // no value, or no properties
        if (asChildren)
            entries.writeCompressedInt(0); // no children
    }
    juce::MemoryOutputStream out;
    out.writeString("JUCEPrivateData");
    out.writeCompressedInt(asChildren ? 1 : written + 1);
    out.writeString("Bypass");
    juce::var(true).writeToStream(out);
    if (asChildren)
        out.writeCompressedInt(written);
    out << entries.getMemoryBlock();
    if (! asChildren)
        out.writeCompressedInt(0);
    return out.getMemoryBlock();
}

inline juce::MemoryBlock treeNested(int levels)
{
    juce::MemoryOutputStream out;
    for (int i = 0; i < levels; ++i)
    {
        const unsigned char level[] = { 'a', 0, 0, 1, 1 };
        out.write(level, sizeof(level));
    }
    const unsigned char leaf[] = { 'a', 0, 0, 0 };
    out.write(leaf, sizeof(leaf));
    return out.getMemoryBlock();
}
} // namespace hlvtest
