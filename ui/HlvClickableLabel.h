#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

// A label that acts as a link: the product title that opens the About panel,
// and the update notice. Only its text (plus 8 px) takes the mouse.
class HlvClickableLabel : public juce::Label
{
public:
    HlvClickableLabel();
    ~HlvClickableLabel() override;

    // A plain left click: no drag since the press, no right button, no Ctrl.
    void mouseUp(const juce::MouseEvent&) override;
    bool hitTest(int x, int y) override;
    void paint(juce::Graphics&) override;

    std::function<void()> onClick;

    // The product title, drawn as three runs with the middle one in the
    // brand colour.
    static constexpr const char* titleLead = "Halvora ";
    static constexpr const char* titleAccent = "HLV";
    static constexpr const char* titleTail = "";

private:
    void paintTitle(juce::Graphics&);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HlvClickableLabel)
};
