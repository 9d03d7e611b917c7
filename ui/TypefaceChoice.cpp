/*
 * Picks the window's text face from the installed ones; the first windowSansSerifTypeface call
 * lists them and later calls return the stored answer.
 */
#include "ui/TypefaceChoice.h"

namespace hlv
{
juce::String chooseSansSerifTypeface(const juce::StringArray& installedFaces)
{
    for (const auto* face : { preferredSansSerifTypeface, fallbackSansSerifTypeface })
        if (installedFaces.contains(face))
            return face;

    return {};
}

const juce::String& windowSansSerifTypeface()
{
    static const juce::String face = chooseSansSerifTypeface(juce::Font::findAllTypefaceNames());
    return face;
}
} // namespace hlv
