#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace hlv
{
// A button drawn as an eight-toothed gear outline with a hub.
class GearButton : public juce::Button
{
public:
    explicit GearButton(const juce::String& name);
    ~GearButton() override;

    // Outline for a w x h button: 32 vertices on two radii around the centre.
    static juce::Path createGearOutline(float width, float height);
    static juce::Rectangle<float> hubBounds(float width, float height);

protected:
    void paintButton(juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GearButton)
};
} // namespace hlv
