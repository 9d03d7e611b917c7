#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace hlv
{
// Component properties the editor sets and the look-and-feel reads.
namespace uiProperty
{
inline const juce::Identifier accent { "hlvAccent" };                   // 64- or 32-bit integer ARGB
inline const juce::Identifier folderTab { "hlvFolderTab" };             // bool: page tab
inline const juce::Identifier presetIcon { "hlvPresetIcon" };           // "save" or "load"
inline const juce::Identifier sliderValue { "hlvSliderValue" };         // bool: a slider's value box
inline const juce::Identifier overallDistanceSlider { "hlvOverallDistanceSlider" };
inline const juce::Identifier aboutTitle { "hlvAboutTitle" };           // bool: the product title
} // namespace uiProperty

// The window's dark theme: rounded shapes, soft vertical gradients and glow
// stacks that carry alpha tags while extended-range drawing is active.
// Holds no data: everything comes from the component being drawn.
class HlvLookAndFeel : public juce::LookAndFeel_V4
{
public:
    HlvLookAndFeel();
    ~HlvLookAndFeel() override;

    void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height,
                       bool isScrollbarVertical, int thumbStartPosition, int thumbSize,
                       bool isMouseOver, bool isMouseDown) override;

    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void drawButtonText(juce::Graphics&, juce::TextButton&,
                        bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void drawToggleButton(juce::Graphics&, juce::ToggleButton&,
                          bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;

    void drawPopupMenuItem(juce::Graphics&, const juce::Rectangle<int>& area,
                           bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                           const juce::String& text, const juce::String& shortcutKeyText,
                           const juce::Drawable* icon, const juce::Colour* textColour) override;

    juce::Font getPopupMenuFont() override;

    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown,
                      int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;

    void positionComboBoxText(juce::ComboBox&, juce::Label&) override;

    void drawLabel(juce::Graphics&, juce::Label&) override;

    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height,
                          float sliderPos, float minSliderPos, float maxSliderPos,
                          const juce::Slider::SliderStyle, juce::Slider&) override;

    void drawRotarySlider(juce::Graphics&, int x, int y, int width, int height,
                          float sliderPosProportional, float rotaryStartAngle, float rotaryEndAngle,
                          juce::Slider&) override;

    juce::Label* createSliderTextBox(juce::Slider&) override;

    // Writes the theme's colour settings; writing them again changes nothing.
    void refreshThemeColours();

    // The component's "hlvAccent" when it holds a 32- or 64-bit integer (its
    // low 32 bits as ARGB), else orange.
    static juce::Colour accentFor(const juce::Component&);

    // Angles (radians, clockwise from twelve o'clock) between which a rotary
    // slider's value arc runs: out of the zero point when the range spans
    // zero, else from the start angle.
    struct ArcSpan
    {
        float from = 0.0f;
        float to = 0.0f;
    };
    static ArcSpan rotaryValueArc(double minimum, double maximum, float sliderPosProportional,
                                  float rotaryStartAngle, float rotaryEndAngle) noexcept;

private:
    void drawFolderTabBackground(juce::Graphics&, juce::Button&, bool highlighted, bool down);
    void drawPresetGlyph(juce::Graphics&, juce::Button&, const juce::String& glyph, bool down);
    void drawOverallDistanceSlider(juce::Graphics&, int x, int y, int width, int height,
                                   float sliderPos, juce::Slider&);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HlvLookAndFeel)
};
} // namespace hlv
