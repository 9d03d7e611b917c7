#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

namespace hlv
{
// The panel beside the HRTF gear: one of the eight built-in sets, and the
// active set's curve (its own, or diffuse-field equalised). It changes
// nothing itself; choices leave through the two callbacks, and the editor's
// refresh puts the processor's request back in on every tick.
class HrtfSettingsPopup : public juce::Component
{
public:
    static constexpr int closedWidth = 238;
    static constexpr int closedHeight = 108;
    // The built-in list grows the popup upwards by this much.
    static constexpr int listHeight = 192;

    // A radio-style curve option; the popup sets its toggle.
    class Option : public juce::Button
    {
    public:
        explicit Option(const juce::String& label);
        void paintButton(juce::Graphics&, bool highlighted, bool down) override;
    };

    // Opens and closes the list; its face is the combo box inside, which
    // never takes a click or the focus itself.
    class Selector : public juce::TextButton
    {
    public:
        Selector();
        void resized() override;
        void paintButton(juce::Graphics&, bool highlighted, bool down) override;

        juce::ComboBox box;
    };

    // One built-in set in the list; toggled on while it is the one in use.
    class MenuItem : public juce::TextButton
    {
    public:
        void paintButton(juce::Graphics&, bool highlighted, bool down) override;
    };

    HrtfSettingsPopup(bool diffuseFieldEqualization, std::function<void(bool)> onDiffuseChanged, int builtinIndex,
                      bool externalHrtfActive, std::function<void(int)> onBuiltinChosen);
    ~HrtfSettingsPopup() override;

    void paint(juce::Graphics&) override;
    bool keyPressed(const juce::KeyPress&) override;
    void resized() override;

    void setDiffuseSelection(bool diffuseFieldEqualization);
    void setBuiltinSelection(int builtinIndex, bool externalHrtfActive);
    void showChoices(bool open);
    bool areChoicesOpen() const noexcept { return choicesOpen; }

    Option originalCurveOption { "Original Curve" };
    Option diffuseFieldOption { "Diffuse Field Equalization" };
    Selector builtinSelector;
    std::array<MenuItem, 8> builtinItems;

private:
    bool choicesOpen = false;
    juce::Rectangle<int> closedBounds;

public:
    std::function<void(bool)> onDiffuseChanged;
    std::function<void(int)> onBuiltinChosen;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HrtfSettingsPopup)
};
} // namespace hlv
