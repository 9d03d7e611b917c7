#pragma once

#include "morvel/CorrectionProfiles.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace hlv
{
// Headphone type, measurement rig and the Custom switch beside the HPEQ
// gear. Placeholder without controls: the full popup replaces this file.
class HpeqSettingsPopup : public juce::Component
{
public:
    static constexpr int popupWidth = 272;
    static constexpr int popupHeight = 108;

    HpeqSettingsPopup();
    ~HpeqSettingsPopup() override;

    void paint(juce::Graphics&) override;

    void setSelection(morvel::CurvePreset preset, bool custom);

    morvel::CurvePreset preset = morvel::CurvePreset::inEar711Gras;
    bool customSelected = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HpeqSettingsPopup)
};
} // namespace hlv
