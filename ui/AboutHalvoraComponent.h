#pragma once

#include "ui/DialogBackdrop.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The About card: product title, version, the maker's link, a description
// and the credits of the built-in HRTF sets. Its backdrop dims whatever
// component the panel is placed in.
class AboutHalvoraComponent : public juce::Component
{
public:
    static constexpr int panelWidth = 500;
    static constexpr int panelHeight = 386;

    static const char* const description;
    static const char* const creditsHeading;
    static const char* const credits;

    AboutHalvoraComponent();
    ~AboutHalvoraComponent() override;

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    // Opens the home page through the plug-in's browser launch.
    struct BrandLink : juce::HyperlinkButton
    {
        using juce::HyperlinkButton::HyperlinkButton;
        void clicked() override;
    };

    BrandLink brandLink;
    hlv::ui::DialogBackdrop backdrop { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AboutHalvoraComponent)
};

namespace hlv::ui
{
// Where the About panel sits in a content component of the given size:
// centred, at least 20 px from every edge, shrinking when there is no room.
juce::Rectangle<int> aboutPanelBounds(int contentWidth, int contentHeight);

// A new About panel placed in `content` as its last child, in front, with
// the keyboard focus; its backdrop covers `content` behind it.
std::unique_ptr<AboutHalvoraComponent> openAboutPanel(juce::Component& content);
} // namespace hlv::ui
