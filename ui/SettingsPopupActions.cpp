// The editor's side of the two settings popups: opening them above their
// gears and applying their choices to the processor.
#include "ui/PluginEditor.h"

#include "plugin/PluginProcessor.h"

namespace
{
// Bottom edge 6 px above the gear, left edges aligned, an 8 px margin inside
// the content.
juce::Rectangle<int> placeAboveGear(juce::Point<int> gear, juce::Rectangle<int> content, int popupWidth, int popupHeight)
{
    // The vertical numbers are fixed and do not follow popupHeight: a 114 px offset leaves the 6
    // px gap for a popup 108 px high, so a new height needs new numbers here. With the gear at
    // (300, 400), content of 1000 by 600 and a width of 200, x is min(300, 792) = 300 and y is
    // min(286, 484) = 286.
    const int w = content.getWidth(), h = content.getHeight();
    const int x = gear.x < 8 ? 8 : juce::jmin(gear.x, juce::jmax(w - popupWidth - 8, 8));
    const int y = gear.y < 122 ? 8 : juce::jmin(gear.y - 114, juce::jmax(h - 116, 8));
    // Small content shrinks the popup to leave 8 px on both sides, down to zero but never
    // negative.
    return { x, y, juce::jmin(juce::jmax(w - 16, 0), popupWidth), juce::jmin(juce::jmax(h - 16, 0), popupHeight) };
}
} // namespace

void HalvoraAudioProcessorEditor::toggleHrtfSettings()
{
    // A second press of the gear closes the popup. One that exists but is hidden is rebuilt below
    // instead.
    if (hrtfSettingsPopup != nullptr && hrtfSettingsPopup->isVisible())
    {
        hrtfSettingsPopup.reset();
        return;
    }
    hpeqSettingsPopup.reset();

    // The values are copied under the lock, and the popup is then built from the copies with no
    // lock held.
    bool diffuse;
    int builtinIndex;
    bool sofaActive;
    {
        const juce::ScopedLock lock(audioProcessor.hrtfLock);
        diffuse = audioProcessor.hrtfDiffuseFieldEqualization;
    }
    {
        const juce::ScopedLock lock(audioProcessor.hrtfLock);
        builtinIndex = audioProcessor.hrtfBuiltinId;
    }
    {
        const juce::ScopedLock lock(audioProcessor.hrtfLock);
        sofaActive = audioProcessor.hrtfFile.getFullPathName().isNotEmpty();
    }

    // Only the curve changes: the current file and built-in index are passed on again, read under
    // the same lock that covers the call.
    auto onCurve = [this](bool diffuseFieldEqualization) {
        const juce::ScopedLock lock(audioProcessor.hrtfLock);
        audioProcessor.queueHrtfLoad(audioProcessor.hrtfFile, diffuseFieldEqualization, audioProcessor.hrtfBuiltinId);
    };
    auto onBuiltin = [this](int index) {
        audioProcessor.selectBuiltInHrtf(index);
        // The equalization flag is read back after the selection, so the popup shows what the
        // processor now holds. The lock is released before the popup is touched.
        if (hrtfSettingsPopup != nullptr)
        {
            bool remembered;
            {
                const juce::ScopedLock lock(audioProcessor.hrtfLock);
                remembered = audioProcessor.hrtfDiffuseFieldEqualization;
            }
            hrtfSettingsPopup->setDiffuseSelection(remembered);
        }
    };
    hrtfSettingsPopup = std::make_unique<hlv::HrtfSettingsPopup>(diffuse, std::move(onCurve), builtinIndex, sofaActive,
                                                                 std::move(onBuiltin));

    // A button's position is relative to its parent, while the popup becomes a child of
    // contentComponent, so the two must share that coordinate space.
    hrtfSettingsPopup->setBounds(placeAboveGear(hrtfGearButton.getPosition(), contentComponent.getLocalBounds(),
                                                hlv::HrtfSettingsPopup::closedWidth,
                                                hlv::HrtfSettingsPopup::closedHeight));
    hrtfSettingsPopup->setVisible(true);
    contentComponent.addAndMakeVisible(*hrtfSettingsPopup);
    hrtfSettingsPopup->toFront(true);
}

// Unlike the HRTF popup this one does not toggle: a call while it is open destroys it and builds a
// new one from the current state.
void HalvoraAudioProcessorEditor::showHpeqSettings()
{
    if (activePage != Page::main)
        setActivePage(Page::main);
    hrtfSettingsPopup.reset();

    auto& eq = audioProcessor.headphoneEq;
    morvel::CurvePreset preset;
    bool custom;
    {
        const juce::ScopedLock lock(eq.lock);
        preset = eq.curvePreset;
    }
    {
        const juce::ScopedLock lock(eq.lock);
        custom = eq.custom;
    }

    auto onPreset = [this](morvel::CurvePreset chosen) {
        const int code = (int) chosen;
        // Presets outside 1 to 4 are ignored completely, without even the refresh below.
        if (code < 1 || code > 4)
            return;
        {
            auto& holder = audioProcessor.headphoneEq;
            const juce::ScopedLock lock(holder.lock);
            // Choosing the preset already in use does not configure the equalizer again.
            if (chosen != holder.curvePreset)
                holder.setConfiguration(holder.config, chosen);
        }
        // Runs the timer's work at once instead of at its next tick, after the lock's scope has
        // ended.
        timerCallback();
    };
    auto onCustom = [this](bool on) {
        {
            auto& holder = audioProcessor.headphoneEq;
            const juce::ScopedLock lock(holder.lock);
            if (on != holder.custom)
            {
                // The flag is not an argument of setConfiguration, so it has to be in place before
                // the call.
                holder.custom = on;
                holder.setConfiguration(holder.config, holder.curvePreset);
            }
        }
        timerCallback();
    };
    hpeqSettingsPopup.reset();
    hpeqSettingsPopup = std::make_unique<hlv::HpeqSettingsPopup>(preset, std::move(onPreset), custom, std::move(onCustom));

    hpeqSettingsPopup->setBounds(placeAboveGear(hpeqGearButton.getPosition(), contentComponent.getLocalBounds(),
                                                hlv::HpeqSettingsPopup::popupWidth,
                                                hlv::HpeqSettingsPopup::popupHeight));
    hpeqSettingsPopup->setVisible(true);
    contentComponent.addAndMakeVisible(*hpeqSettingsPopup);
    hpeqSettingsPopup->toFront(true);
}
