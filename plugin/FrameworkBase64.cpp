/*
 * Reads and bounds the byte count in front of base-64 text.
 */
#include "plugin/FrameworkBase64.h"

namespace hlv::state
{
std::optional<std::size_t> boundedBase64ByteCount(const juce::String& text, std::size_t maximumBytes)
{
    const int dot = text.indexOfChar('.');
    // At most ten digits, so the sum below cannot overflow 64 bits.
    if (dot < 1 || dot > 10)
        return std::nullopt;

    std::size_t count = 0;
    for (int i = 0; i < dot; ++i)
    {
        const auto c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        count = count * 10 + (std::size_t) (c - '0');
    }
    const auto characters = (std::size_t) (text.length() - dot - 1);
    // Four characters allow 4 * 6 + 6 = 30 bits: three bytes pass, four do not.
    if (count < 1 || count > maximumBytes || count * 8 > characters * 6 + 6)
        return std::nullopt;
    return count;
}
} // namespace hlv::state
