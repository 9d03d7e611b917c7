/*
 * Converts a headphone-EQ configuration to base-64 text and back. Decoding runs from cheap checks
 * to costly ones: text length, announced byte count, base-64 decoding, a dry walk over the bytes,
 * and only then the framework's tree reader. The walk builds nothing; it moves a single position
 * forward through the bytes, and the first failed step ends it.
 */
#include "plugin/EqConfigData.h"
#include "plugin/FrameworkBase64.h"

namespace hlv::state
{
namespace
{
    // Mirrors the framework's binary tree and variant forms, reading nothing
    // past the end and refusing counts the remaining bytes cannot hold.
    class BinaryTreeScanner
    {
    public:
        // The scanner borrows the bytes, so they must outlive it.
        BinaryTreeScanner(const void* data, std::size_t size)
            : bytes(static_cast<const uint8_t*>(data)), length(size)
        {
        }

        // Walks type name, property count, name and value pairs, child count and children, in that
        // order. The root has depth 0, so a limit of 4 allows five levels.
        bool scanTree(int depth)
        {
            if (depth > maximumConfigTreeDepth)
                return false;
            std::size_t typeLength = 0;
            if (! skipString(typeLength) || typeLength == 0)
                return false;

            int properties = 0;
            // The compressed form can carry a sign, so negative counts have to be refused as well
            // as large ones.
            if (! readCompressedInt(properties) || properties < 0 || properties > maximumConfigTreeProperties)
                return false;
            for (int i = 0; i < properties; ++i)
            {
                std::size_t nameLength = 0;
                if (! skipString(nameLength) || nameLength == 0 || ! scanVariant(depth))
                    return false;
            }

            int children = 0;
            if (! readCompressedInt(children) || children < 0 || children > maximumConfigTreeChildren)
                return false;
            for (int i = 0; i < children; ++i)
                if (! scanTree(depth + 1))
                    return false;
            return true;
        }

        // No step moves position past length, so this subtraction cannot wrap.
        std::size_t remaining() const noexcept { return length - position; }

    private:
        const uint8_t* bytes;
        std::size_t length;
        std::size_t position = 0;

        bool skip(std::size_t n)
        {
            // Comparing against what remains avoids computing position + n, which could wrap for a
            // huge n.
            if (n > remaining())
                return false;
            position += n;
            return true;
        }

        // Reports the length without the terminating zero but moves past that zero; text with no
        // terminator fails and leaves the position alone.
        bool skipString(std::size_t& stringLength)
        {
            for (std::size_t i = position; i < length; ++i)
                if (bytes[i] == 0)
                {
                    stringLength = i - position;
                    position = i + 1;
                    return true;
                }
            return false;
        }

        // The first byte holds the sign in its top bit and the byte count in the rest; the
        // magnitude follows, lowest byte first. Bytes 02 2C 01 give 300, and 81 05 gives -5.
        bool readCompressedInt(int& value)
        {
            if (remaining() < 1)
                return false;
            const uint8_t sizeByte = bytes[position++];
            const int n = sizeByte & 0x7f;
            if (n > 4 || remaining() < (std::size_t) n)
                return false;
            uint32_t magnitude = 0;
            for (int i = 0; i < n; ++i)
                magnitude |= (uint32_t) bytes[position++] << (8 * i);
            // Keeps the conversion to int and the negation below within range.
            if (magnitude > 0x7fffffffu)
                return false;
            value = (sizeByte & 0x80) != 0 ? -(int) magnitude : (int) magnitude;
            return true;
        }

        bool scanVariant(int depth)
        {
            int size = 0;
            if (! readCompressedInt(size))
                return false;
            // An empty value has no marker byte, so nothing more is consumed.
            if (size <= 0)
                return true;
            if (remaining() < 1)
                return false;
            const uint8_t marker = bytes[position++];
            // The size includes the marker just read; it is at least 1 here, so the subtraction
            // cannot wrap.
            const auto payload = (std::size_t) size - 1;
            switch (marker)
            {
                // Fixed-width values advance by their own width whatever size was announced, as
                // the framework's reader does.
                case 1: return skip(4);                      // int
                case 2: case 3: return true;                 // bool
                case 4: case 6: return skip(8);              // double, int64
                case 7:                                      // array
                {
                    int elements = 0;
                    // Each element takes at least one byte, so a count above the remaining bytes
                    // cannot be real. Nested arrays use up the same depth allowance as nested
                    // trees.
                    if (depth + 1 > maximumConfigTreeDepth || ! readCompressedInt(elements) || elements < 0
                        || (std::size_t) elements > remaining())
                        return false;
                    for (int i = 0; i < elements; ++i)
                        if (! scanVariant(depth + 1))
                            return false;
                    return true;
                }
                default: return skip(payload);               // string, binary, anything else
            }
        }
    };
} // namespace

juce::String encodeEqConfigData(const morvel::EqConfig& config)
{
    juce::MemoryOutputStream stream;
    morvel::configToValueTree(config).writeToStream(stream);
    return stream.getMemoryBlock().toBase64Encoding();
}

bool binaryTreeWithinBounds(const void* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return false;
    BinaryTreeScanner scanner(data, size);
    return scanner.scanTree(0);
}

std::optional<morvel::EqConfig> decodeEqConfigData(const juce::String& data)
{
    if (data.length() > maximumDataCharacters)
        return std::nullopt;
    if (! boundedBase64ByteCount(data, (std::size_t) maximumDataCharacters))
        return std::nullopt;

    juce::MemoryBlock bytes;
    if (! bytes.fromBase64Encoding(data) || bytes.getSize() == 0)
        return std::nullopt;
    if (! binaryTreeWithinBounds(bytes.getData(), bytes.getSize()))
        return std::nullopt;

    // The stream reads the block without copying it, so bytes must stay alive until the tree is
    // read.
    juce::MemoryInputStream stream(bytes, false);
    return morvel::configFromValueTree(juce::ValueTree::readFromStream(stream));
}
} // namespace hlv::state
