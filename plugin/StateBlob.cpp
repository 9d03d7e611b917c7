#include "plugin/StateBlob.h"
#include "plugin/FrameworkBase64.h"
#include "plugin/XmlReaderWalk.h"

#include <cstring>

namespace hlv::state
{
namespace
{
    constexpr uint32_t blobMagic = 0x21324356;

    // The framework turns attributes named "base64:..." into binary data with
    // an allocation of whatever size the text claims.
    bool base64AttributesBounded(const juce::XmlElement& element)
    {
        for (int i = 0; i < element.getNumAttributes(); ++i)
            if (element.getAttributeName(i).startsWith("base64:")
                && ! boundedBase64ByteCount(element.getAttributeValue(i), (std::size_t) maximumBlobBytes))
                return false;
        for (auto* child : element.getChildIterator())
            if (! base64AttributesBounded(*child))
                return false;
        return true;
    }
} // namespace

bool isWellFormedUtf8(const char* text, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    std::size_t i = 0;
    while (i < length && bytes[i] != 0)
    {
        // Eight ASCII bytes without a zero at a time: most of any state text.
        if (i + 8 <= length)
        {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            const bool ascii = (word & 0x8080808080808080ull) == 0;
            const bool hasZero = ((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) != 0;
            if (ascii && ! hasZero)
            {
                i += 8;
                continue;
            }
        }
        const uint8_t lead = bytes[i];
        const int extra = lead < 0x80 ? 0 : (lead & 0xe0) == 0xc0 ? 1 : (lead & 0xf0) == 0xe0 ? 2 : (lead & 0xf8) == 0xf0 ? 3 : -1;
        if (extra < 0 || (extra == 1 && lead < 0xc2) || (extra == 3 && lead > 0xf4) || i + (std::size_t) extra >= length)
            return false;
        for (int k = 1; k <= extra; ++k)
            if ((bytes[i + (std::size_t) k] & 0xc0) != 0x80)
                return false;
        i += (std::size_t) extra + 1;
    }
    return true;
}

juce::ValueTree readStateBlob(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || sizeInBytes > maximumBlobBytes)
        return {};
    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != blobMagic)
        return {};
    const uint32_t declared = juce::ByteOrder::littleEndianInt(bytes + 4);
    if (declared == 0 || declared >= 0x80000000u)
        return {};
    const auto textLength = std::min((std::size_t) declared, (std::size_t) sizeInBytes - 8);
    if (! isWellFormedUtf8(bytes + 8, textLength))
        return {};

    // The text exactly as getXmlFromBinary hands it to the reader (up to the
    // first zero byte), walked first: the reader recurses once per level and
    // builds every element. The walk reads it in place where it ends in a
    // zero, so that a refusal costs about the part read, not a copy of all.
    const auto* textStart = bytes + 8;
    const bool endsInZero = std::memchr(textStart, 0, textLength) != nullptr;
    juce::HeapBlock<char> terminated;
    if (! endsInZero)
    {
        terminated.malloc(textLength + 1);
        std::memcpy(terminated.get(), textStart, textLength);
        terminated[textLength] = 0;
    }
    const juce::CharPointer_UTF8 walked(endsInZero ? textStart : terminated.get());
    if (walkXmlRead(walked, stateXmlReadBounds).refused)
        return {};

    const auto text = juce::String::fromUTF8(textStart, (int) textLength);

    const auto xml = juce::parseXML(text);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase(stateType.toString()))
        return {};
    if (! base64AttributesBounded(*xml))
        return {};

    const auto parsed = juce::ValueTree::fromXml(*xml);
    if (! parsed.isValid())
        return {};
    juce::ValueTree tree(stateType);
    tree.copyPropertiesAndChildrenFrom(parsed, nullptr);
    return tree;
}

void writeStateBlob(const juce::ValueTree& state, juce::MemoryBlock& destination)
{
    destination.reset();
    if (const auto xml = state.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, destination);
}
} // namespace hlv::state
