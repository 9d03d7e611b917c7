#pragma once

// State texts a hostile host or project file may carry, each about `bytes`
// long: the framework's XML reader reads the first four in time quadratic in
// their length; the fifth holds more elements than any state.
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
