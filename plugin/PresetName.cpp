/*
 * Cleans a preset name by filtering first and trimming afterwards, so spaces exposed by a dropped
 * character go too: "/ Hall\1" becomes " Hall1", then "Hall1".
 */
#include "plugin/PresetName.h"

namespace hlv::state
{
juce::String sanitisePresetName(const juce::String& name)
{
    juce::String kept;
    kept.preallocateBytes(name.getNumBytesAsUTF8());
    for (auto t = name.getCharPointer(); ! t.isEmpty();)
    {
        const auto c = t.getAndAdvance();
        const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
        if (! control && c != '/' && c != '\\')
            kept += juce::String::charToString(c);
    }
    kept = kept.trim();
    return kept.isEmpty() ? juce::String("default") : kept;
}
} // namespace hlv::state
