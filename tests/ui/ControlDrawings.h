#pragma once

// Every control of the look-and-feel and the small controls in every state,
// as drawing functions over one size: the tag-contract and geometry tests
// run all of them.

#include "ui/GearButton.h"
#include "ui/HlvClickableLabel.h"
#include "ui/HlvLookAndFeel.h"
#include "ui/HlvSwitchOnlyToggleButton.h"

#include <functional>
#include <memory>
#include <vector>

namespace hlvtest
{
struct ControlDrawing
{
    juce::String name;
    // How far the drawing may reach left of or above the control's own area
    // by design (glows around a thumb, the minimum knob ring).
    float designOverhang;
    std::function<void(juce::Graphics&)> draw;
};

class ControlDrawings
{
public:
    // accent: the "hlvAccent" value every control carries (void: none).
    ControlDrawings(int width, int height, const juce::var& accent);
    ~ControlDrawings();

    std::vector<ControlDrawing> all();

private:
    int width, height;
    hlv::HlvLookAndFeel lnf;
    juce::Component parent;
    juce::TextButton button { "Reset" }, tab { "Routing" }, save { "Save" }, load { "Load" };
    juce::ToggleButton toggle { "Tracking On" };
    HlvSwitchOnlyToggleButton switchOnly { "Use custom surface materials" };
    juce::ComboBox combo;
    juce::Slider bipolarKnob { juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::TextBoxBelow };
    juce::Slider unipolarKnob { juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox };
    juce::Slider distance { juce::Slider::LinearHorizontal, juce::Slider::NoTextBox };
    juce::Slider plainLinear { juce::Slider::LinearHorizontal, juce::Slider::NoTextBox };
    juce::Label label { {}, "Room width" };
    juce::Label disabledLabel { {}, "Disabled" };
    HlvClickableLabel title, link;
    hlv::GearButton gear { "HRTF Settings" };
    juce::ScrollBar vertical { true }, horizontal { false };
};
} // namespace hlvtest
