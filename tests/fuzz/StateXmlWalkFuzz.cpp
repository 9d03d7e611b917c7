// libFuzzer target for the walk in front of the framework's XML reader, fast
// enough to explore the reader's tokenisation: the input is the blob's XML
// text. Whatever the walk lets through the reader must read without going
// deeper or building more than the walk said (ASan catches a reader that
// runs past the text); where it builds a tree, the walk's depth and element
// count must be the tree's own. Then the whole blob reader runs on it.
#include "plugin/StateBlob.h"
#include "plugin/XmlReaderWalk.h"
#include "tests/support/XmlTreeShape.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (size_t) hlv::state::maximumBlobBytes - 9)
        return 0;
    const auto* text = reinterpret_cast<const char*>(data);
    if (! hlv::state::isWellFormedUtf8(text, size))
        return 0;

    const auto string = juce::String::fromUTF8(text, (int) size);
    // Small bounds, so that inputs of a few hundred bytes reach them.
    const auto walk = hlv::state::walkXmlRead(string, { 8, 64, 16, 128, 32 });
    if (! walk.refused)
    {
        if (walk.deepestLevel > 8 || walk.tagElements + walk.cdataSections > 64 || walk.attributes > 128)
            std::abort();
        if (const auto xml = juce::parseXML(string))
        {
            const auto shape = hlvtest::shapeOf(*xml);
            if (shape.deepestLevel != walk.deepestLevel || shape.elements != walk.tagElements
            || shape.attributes != walk.attributes)
                std::abort();
        }
    }

    juce::MemoryBlock blob;
    juce::MemoryOutputStream out(blob, false);
    out.writeInt(0x21324356);
    out.writeInt((int) size);
    out.write(data, size);
    out.writeByte(0);
    out.flush();
    hlv::state::readStateBlob(blob.getData(), (int) blob.getSize());
    return 0;
}
