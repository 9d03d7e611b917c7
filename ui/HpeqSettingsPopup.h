#pragma once

#include "morvel/CorrectionProfiles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace hlv
{
// The panel beside the HPEQ gear: headphone type and measurement rig, which
// together pick one correction curve, or Custom (no curve, only the loaded
// file's filters). It changes nothing itself; the editor applies the choices
// and its refresh puts the processor's state back in on every tick.
class HpeqSettingsPopup : public juce::Component
{
public:
    static constexpr int popupWidth = 272;
    static constexpr int popupHeight = 108;

    // A radio-style option; the popup sets its toggle.
    class Option : public juce::Button
    {
    public:
        explicit Option(const juce::String& label);
        void paintButton(juce::Graphics&, bool highlighted, bool down) override;
    };

    // The Custom check box; the popup sets its toggle.
    class Check : public juce::Button
    {
    public:
        explicit Check(const juce::String& label);
        void paintButton(juce::Graphics&, bool highlighted, bool down) override;
    };

    HpeqSettingsPopup(morvel::CurvePreset preset, std::function<void(morvel::CurvePreset)> onPreset, bool custom,
                      std::function<void(bool)> onCustom);
    ~HpeqSettingsPopup() override;

    void paint(juce::Graphics&) override;
    bool keyPressed(const juce::KeyPress&) override;
    void resized() override;

    void choose(morvel::CurvePreset);
    void setSelection(morvel::CurvePreset preset, bool custom);
    morvel::CurvePreset getPreset() const noexcept { return preset; }

    // Draws one line so that its ink starts at x and ends at baselineY;
    // returns the ink box as drawn.
    static juce::Rectangle<float> drawHeaderText(juce::Graphics&, const juce::String& text, const juce::Font& font,
                                                 float x, float baselineY);

    Check customCheck { "Custom" };
    Option inEarOption { "In Ear" };
    Option overEarOption { "Over Ear" };
    Option rig711Option { "711&Gras" };
    Option rig5128Option { "B&K 5128" };

private:
    void showToggles();
    void enableOptions(bool enabled);

    morvel::CurvePreset preset = morvel::CurvePreset::inEar711Gras;

public:
    std::function<void(morvel::CurvePreset)> onPreset;
    std::function<void(bool)> onCustom;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HpeqSettingsPopup)
};
} // namespace hlv
