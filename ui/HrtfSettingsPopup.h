#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace hlv
{
// Built-in HRTF set and curve choice beside the HRTF gear. Placeholder
// without controls: the full popup replaces this file.
class HrtfSettingsPopup : public juce::Component
{
public:
    static constexpr int closedWidth = 238;
    static constexpr int closedHeight = 108;

    HrtfSettingsPopup();
    ~HrtfSettingsPopup() override;

    void paint(juce::Graphics&) override;

    void setDiffuseSelection(bool diffuseFieldEqualization);
    void setBuiltinSelection(int builtinIndex, bool externalHrtfActive);

    bool diffuseSelected = true;
    int builtinSelected = 1;
    bool externalSelected = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HrtfSettingsPopup)
};
} // namespace hlv
