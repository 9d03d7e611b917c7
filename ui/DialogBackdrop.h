#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace hlv::ui
{
// Dims everything behind a dialog. It moves itself into whatever component
// the dialog is placed in, covers it completely, stays directly behind the
// dialog and follows the dialog's visibility and the parent's size. Clicks
// on it reach nothing underneath.
class DialogBackdrop : public juce::Component,
                       private juce::ComponentListener
{
public:
    explicit DialogBackdrop(juce::Component& dialogToBack);
    ~DialogBackdrop() override;

    void paint(juce::Graphics&) override;

private:
    void componentParentHierarchyChanged(juce::Component&) override;
    void componentVisibilityChanged(juce::Component&) override;
    void componentMovedOrResized(juce::Component&, bool wasMoved, bool wasResized) override;

    void coverParent();

    juce::Component& dialog;
    juce::Component::SafePointer<juce::Component> attachedParent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DialogBackdrop)
};
} // namespace hlv::ui
