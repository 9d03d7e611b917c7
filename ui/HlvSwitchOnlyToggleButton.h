#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// A switch-style toggle whose text beside the switch ignores the mouse: only
// the 34 px where the look-and-feel draws the switch react.
class HlvSwitchOnlyToggleButton : public juce::ToggleButton
{
public:
    using juce::ToggleButton::ToggleButton;
    ~HlvSwitchOnlyToggleButton() override;

    static constexpr int switchHitWidth = 34;

    bool hitTest(int x, int y) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HlvSwitchOnlyToggleButton)
};
