// Follows juce::XmlDocument (JUCE 7.0.5) step by step: the same character
// classes, the same skipping of comments and processing instructions, the same
// error paths that carry on. Anything that builds the tree is left out; what
// is kept moves the read position exactly as the reader moves it. Only the
// document type declaration is never read: it is refused.
#include "plugin/XmlReaderWalk.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

namespace hlv::state
{
namespace
{
using juce::CharacterFunctions;
using juce::CharPointer_ASCII;

bool isIdentifierChar(juce::juce_wchar c) noexcept
{
    static const juce::uint32 legalChars[] = { 0, 0x7ff6000, 0x87fffffe, 0x7fffffe, 0 };
    if ((int) c >= 0 && (int) c < (int) juce::numElementsInArray(legalChars) * 32)
        return (legalChars[c >> 5] & (juce::uint32) (1 << (c & 31))) != 0;
    return CharacterFunctions::isLetterOrDigit(c) || c == '_' || c == '-' || c == ':' || c == '.';
}

juce::String::CharPointerType findEndOfToken(juce::String::CharPointerType p) noexcept
{
    while (isIdentifierChar(*p))
        ++p;
    return p;
}

// The reader's copying inside attribute values allowed in one text: far
// above what a written state needs, a few milliseconds of work.
constexpr std::size_t maximumValueRebuildBytes = 64 * 1024 * 1024;

class Walker
{
public:
    Walker(XmlReadBounds limits, XmlReadWalk& out) : bounds(limits), result(out) {}

    void document(juce::CharPointer_UTF8 text)
    {
        input = text;
        if (text.isEmpty() || ! header())
            return;
        // The reader would read a DOCTYPE here; every other "<!" but a comment
        // or CDATA is refused with it.
        if (*input == '<' && input[1] == '!' && ! startsWith(input, "<!--") && ! startsWith(input, "<![CDATA["))
        {
            result.refused = true;
            return;
        }
        element(true);
    }

private:
    using Pointer = juce::String::CharPointerType;

    static bool startsWith(Pointer p, const char* ascii)
    {
        const auto length = (int) std::strlen(ascii);
        return CharacterFunctions::compareUpTo(p, CharPointer_ASCII(ascii), length) == 0;
    }

    juce::juce_wchar readNextChar() noexcept
    {
        auto c = input.getAndAdvance();
        if (c == 0)
        {
            outOfData = true;
            --input;
        }
        return c;
    }

    bool header()
    {
        skipNextWhiteSpace();
        if (startsWith(input, "<?xml"))
        {
            auto headerEnd = CharacterFunctions::find(input, CharPointer_ASCII("?>"));
            if (headerEnd.isEmpty())
                return false;
            input = headerEnd + 2;
            skipNextWhiteSpace();
        }
        return true;
    }

    void skipNextWhiteSpace()
    {
        for (;;)
        {
            input.incrementToEndOfWhitespace();
            if (input.isEmpty())
            {
                outOfData = true;
                break;
            }
            if (*input == '<')
            {
                if (input[1] == '!' && input[2] == '-' && input[3] == '-')
                {
                    input += 4;
                    auto closeComment = input.indexOf(CharPointer_ASCII("-->"));
                    if (closeComment < 0)
                    {
                        refuseUnterminated();
                        break;
                    }
                    input += closeComment + 3;
                    continue;
                }
                if (input[1] == '?')
                {
                    input += 2;
                    auto closeBracket = input.indexOf(CharPointer_ASCII("?>"));
                    if (closeBracket < 0)
                    {
                        refuseUnterminated();
                        break;
                    }
                    input += closeBracket + 2;
                    continue;
                }
            }
            break;
        }
    }

    // An unterminated comment or processing instruction: the reader searches
    // the rest of the text for its end at every one of them.
    void refuseUnterminated()
    {
        outOfData = true;
        result.refused = true;
    }

    void quotedString()
    {
        // The reader grows the value one piece at a time, measuring and copying
        // all of it again for each piece after the first.
        const auto valueStart = input.getAddress();
        int pieces = 0;
        const auto addPiece = [&] {
            if (++pieces > 1)
                valueRebuildBytes += (std::size_t) (input.getAddress() - valueStart);
            if (valueRebuildBytes > maximumValueRebuildBytes)
                result.refused = true;
        };

        auto quote = readNextChar();
        while (! outOfData && ! result.refused)
        {
            auto c = readNextChar();
            if (c == quote)
                break;
            --input;
            if (c == '&')
            {
                if (entity())
                    addPiece();
            }
            else
            {
                for (;;)
                {
                    auto character = *input;
                    if (character == quote)
                    {
                        addPiece();
                        ++input;
                        return;
                    }
                    if (character == '&')
                    {
                        addPiece();
                        break;
                    }
                    if (character == 0)
                    {
                        outOfData = true;
                        break;
                    }
                    ++input;
                }
            }
        }
    }

    // False when the name is too long, or new and one too many.
    bool countName(Pointer start, Pointer end)
    {
        const std::string_view name(start.getAddress(), (std::size_t) (end.getAddress() - start.getAddress()));
        if (name.size() > (std::size_t) bounds.maximumNameLength)
            return false;
        return ! names.insert(name).second || (int) names.size() <= bounds.maximumNames;
    }

    // True when a node was created (the reader's non-null return).
    bool element(bool alsoParseSubElements)
    {
        skipNextWhiteSpace();
        if (outOfData || *input != '<')
            return false;

        ++input;
        auto endOfToken = findEndOfToken(input);
        if (endOfToken == input)
        {
            skipNextWhiteSpace();
            endOfToken = findEndOfToken(input);
            if (endOfToken == input)
                return false;
        }

        const int level = depth + 1;
        if (level > bounds.maximumDepth || ++result.tagElements + result.cdataSections > bounds.maximumElements
            || ! countName(input, endOfToken))
        {
            result.refused = true;
            return false;
        }
        result.deepestLevel = std::max(result.deepestLevel, level);
        input = endOfToken;
        int attributes = 0;

        for (;;)
        {
            skipNextWhiteSpace();
            auto c = *input;

            if (c == '/' && input[1] == '>')
            {
                input += 2;
                break;
            }
            if (c == '>')
            {
                ++input;
                if (alsoParseSubElements)
                {
                    ++depth;
                    childElements();
                    --depth;
                }
                break;
            }
            if (isIdentifierChar(c))
            {
                auto attNameEnd = findEndOfToken(input);
                if (attNameEnd != input)
                {
                    const auto attributeName = input;
                    input = attNameEnd;
                    skipNextWhiteSpace();
                    if (readNextChar() == '=')
                    {
                        skipNextWhiteSpace();
                        auto nextChar = *input;
                        if (nextChar == '"' || nextChar == '\'')
                        {
                            if (++attributes > bounds.maximumAttributesPerElement
                                || ++result.attributes > bounds.maximumAttributes || ! countName(attributeName, attNameEnd))
                            {
                                result.refused = true;
                                return true;
                            }
                            quotedString();
                            if (result.refused)
                                return true;
                            continue;
                        }
                    }
                    else
                    {
                        return true; // "expected '='": the reader returns the node as it is
                    }
                }
            }
            break;
        }
        return true;
    }

    void childElements()
    {
        for (;;)
        {
            if (result.refused)
                return;
            auto preWhitespaceInput = input;
            skipNextWhiteSpace();
            if (outOfData)
                break;

            if (*input == '<')
            {
                auto c1 = input[1];
                if (c1 == '/')
                {
                    auto closeTag = input.indexOf((juce::juce_wchar) '>');
                    if (closeTag < 0)
                    {
                        // Every enclosing level would search the rest again.
                        refuseUnterminated();
                        return;
                    }
                    input += closeTag + 1;
                    break;
                }
                if (c1 == '!' && startsWith(input + 2, "[CDATA["))
                {
                    input += 9;
                    for (;;)
                    {
                        auto c0 = *input;
                        if (c0 == 0)
                        {
                            outOfData = true;
                            break;
                        }
                        if (c0 == ']' && input[1] == ']' && input[2] == '>')
                        {
                            if (result.tagElements + ++result.cdataSections > bounds.maximumElements)
                            {
                                result.refused = true;
                                return;
                            }
                            input += 3;
                            break;
                        }
                        ++input;
                    }
                }
                else if (c1 == '!')
                {
                    result.refused = true; // a declaration; a comment was skipped above
                    return;
                }
                else if (! element(true))
                {
                    break;
                }
            }
            else
            {
                input = preWhitespaceInput;
                if (! characterBlock())
                    return;
                // A processing instruction followed by text: the reader skips
                // the instruction, finds text, goes back to the instruction,
                // ends the empty text at its '<' and starts again, for ever.
                if (input == preWhitespaceInput)
                {
                    result.refused = true;
                    return;
                }
            }
        }
    }

    // False where the reader returns from childElements.
    bool characterBlock()
    {
        for (;;)
        {
            if (result.refused)
                return false;
            auto c = *input;
            if (c == '<')
            {
                if (input[1] == '!' && input[2] == '-' && input[3] == '-')
                {
                    input += 4;
                    auto closeComment = input.indexOf(CharPointer_ASCII("-->"));
                    if (closeComment < 0)
                    {
                        refuseUnterminated();
                        return false;
                    }
                    input += closeComment + 3;
                    continue;
                }
                return true;
            }
            if (c == 0)
            {
                outOfData = true;
                return false;
            }
            if (c == '&')
            {
                if (! entity())
                    return false;
            }
            else
            {
                for (;; ++input)
                {
                    auto nextChar = *input;
                    if (nextChar == '\r')
                    {
                        nextChar = '\n';
                        if (input[1] == '\n')
                            continue;
                    }
                    if (nextChar == '<' || nextChar == '&')
                        break;
                    if (nextChar == 0)
                    {
                        outOfData = true;
                        return false;
                    }
                }
            }
        }
    }

    // Moves past an entity. Only the five named ones and complete character
    // references pass: for any other the reader searches the rest of the text
    // for a ';' and reads what it skipped as markup.
    bool entity()
    {
        ++input;
        for (const auto* name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
        {
            const auto length = (int) std::strlen(name);
            if (input.compareIgnoreCaseUpTo(CharPointer_ASCII(name), length) == 0)
            {
                input += length;
                return true;
            }
        }
        if (*input == '#')
        {
            ++input;
            const bool hexadecimal = *input == 'x' || *input == 'X';
            if (hexadecimal)
                ++input;
            // The reader's own limits on the digits it takes.
            const int maximumDigits = hexadecimal ? 8 : 12;
            int digits = 0;
            while (digits <= maximumDigits
                   && (hexadecimal ? CharacterFunctions::getHexDigitValue(*input) >= 0 : (*input >= '0' && *input <= '9')))
            {
                ++digits;
                ++input;
            }
            if (digits > 0 && digits <= maximumDigits && *input == ';')
            {
                ++input;
                return true;
            }
        }
        result.refused = true;
        return false;
    }

    XmlReadBounds bounds;
    XmlReadWalk& result;
    Pointer input { nullptr };
    bool outOfData = false;
    int depth = 0;
    std::size_t valueRebuildBytes = 0;
    std::unordered_set<std::string_view> names;
};
} // namespace

XmlReadWalk walkXmlRead(juce::CharPointer_UTF8 text, XmlReadBounds bounds)
{
    XmlReadWalk result;
    Walker(bounds, result).document(text);
    return result;
}

XmlReadWalk walkXmlRead(const juce::String& text, XmlReadBounds bounds)
{
    return walkXmlRead(text.getCharPointer(), bounds);
}
} // namespace hlv::state
