/*
 * Draws an information panel with product name, version, description and HRTF credits, and places
 * it centred over a given component. Everything but the clickable maker's name is painted text at
 * fixed coordinates. The constructor's setSize leads to resized, which measures and places the
 * link, and paint then puts the version beside it. openAboutPanel builds the panel, sizes it
 * through aboutPanelBounds and hands it to the caller.
 */
#include "ui/AboutHalvoraComponent.h"

#include "ui/BrowserLaunch.h"
#include "ui/BuildSettings.h"
#include "ui/EditorFonts.h"
#include "ui/HlvPalette.h"

#include <cmath>

namespace
{
const juce::Identifier aboutPanelProperty { "hlvAboutPanel" };
constexpr int edgeMargin = 20;
constexpr float brandFontHeight = 12.5f;

juce::String brandText()
{
    // The String has to come first: two plain literals cannot be joined with +.
    return juce::String("by ") + JucePlugin_Manufacturer;
}
} // namespace

const char* const AboutHalvoraComponent::description =
    "A binaural monitoring environment for multichannel speaker layouts, combining HRTF spatialisation, "
    "head tracking and configurable virtual-room acoustics for headphone-based spatial audio work.";

const char* const AboutHalvoraComponent::creditsHeading = "Built-in HRTF";

// The sets this build ships (resources/CREDITS).
const char* const AboutHalvoraComponent::credits =
    "HRTF1: MIT KEMAR, normal pinna - measured by Bill Gardner and Keith Martin, MIT Media Lab (1994); "
    "free to use with credit to the authors.\n"
    "HRTF2-8: generated from the structural head model of Brown and Duda (1998); no third-party data.";

void AboutHalvoraComponent::BrandLink::clicked()
{
    // Takes the place of the hyperlink button's own launch; calling the base as well would open
    // the page twice.
    hlv::openInBrowser(getURL());
}

AboutHalvoraComponent::AboutHalvoraComponent()
    : brandLink(brandText(), juce::URL(hlv::build::homePageUrl))
{
    setSize(panelWidth, panelHeight);
    setAccessible(true);
    setTitle("About Halvora");
    setDescription("Halvora software information");

    // False keeps the font from being scaled to the button's height, so the drawn text matches the
    // width measured in resized.
    brandLink.setFont(juce::Font(brandFontHeight), false, juce::Justification::centredLeft);
    brandLink.setColour(juce::HyperlinkButton::textColourId, hlv::ui::textMuted);
    addAndMakeVisible(brandLink);
}

AboutHalvoraComponent::~AboutHalvoraComponent() = default;

void AboutHalvoraComponent::paint(juce::Graphics& g)
{
    using namespace hlv::ui;
    const int w = getWidth();
    // Leaves 25 pixels on each side; the floor of zero covers panels narrower than 50.
    const auto textWidth = juce::jmax(0, w - 50);

    g.setColour(panel);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 8.0f);

    // The gradient reaches the plain panel colour at y 82, six pixels before the filled area ends,
    // so the header's lower edge does not show.
    g.setGradientFill(juce::ColourGradient(panelRaised.brighter(0.08f), 0.0f, 0.0f, panel, 0.0f, 82.0f, false));
    g.fillRoundedRectangle(0.0f, 0.0f, (float) w, 88.0f, 8.0f);

    g.setColour(orange);
    g.fillRoundedRectangle(24.0f, 23.0f, 4.0f, 39.0f, 2.0f);

    g.setColour(text);
    g.setFont(makeModernDisplayFont(26.0f));
    g.drawText("Halvora", juce::Rectangle<int>(42, 17, 400, 33), juce::Justification::centredLeft, false);

    g.setColour(textMuted);
    g.setFont(juce::Font(12.5f));
    g.drawText(juce::String("v") + hlv::build::pluginVersionText,
               juce::Rectangle<int>(brandLink.getRight() + 6, 49, 180, 20), juce::Justification::centredLeft, false);

    g.setColour(text.withAlpha((juce::uint8) 0xEB));
    g.setFont(juce::Font(14.0f));
    // At most four lines, squeezed to no less than 92% width; the box ends at 177, exactly where
    // the divider is drawn.
    g.drawFittedText(description, juce::Rectangle<int>(25, 101, textWidth, 76), juce::Justification::topLeft, 4, 0.92f);

    g.setColour(grid);
    g.fillRect(25, 177, textWidth, 1);

    g.setColour(textMuted);
    g.setFont(juce::Font(13.0f, juce::Font::bold));
    g.drawText(creditsHeading, juce::Rectangle<int>(25, 194, 96, 20), juce::Justification::centredLeft, true);

    g.setColour(text);
    g.setFont(juce::Font(12.0f));
    g.drawFittedText(credits, juce::Rectangle<int>(126, 191, 347, 62), juce::Justification::topLeft, 5, 0.9f);

    g.setColour(grid);
    g.fillRect(25, 261, textWidth, 1);
}

void AboutHalvoraComponent::resized()
{
    // The ink of the text on one line, so the version follows it closely.
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(juce::Font(brandFontHeight), brandLink.getButtonText(), 0.0f, 0.0f);
    const auto inkWidth = glyphs.getBoundingBox(0, -1, false).getWidth();

    // Rounded up plus two spare pixels: an ink width of 80.3 gives a width of 83, a right edge at
    // 126 and the version text at 132.
    brandLink.setBounds(43, 49, (int) std::ceil(inkWidth) + 2, 20);
}

namespace hlv::ui
{
juce::Rectangle<int> aboutPanelBounds(int contentWidth, int contentHeight)
{
    const auto w = AboutHalvoraComponent::panelWidth, h = AboutHalvoraComponent::panelHeight;
    // The inner jmax keeps the upper limit from falling below the lower one. When the content is
    // narrower than the panel plus both margins, x stays at 20 and the width shrinks instead:
    // content 300 wide leaves at most 260, and below 40 it is zero.
    const auto x = juce::jlimit(edgeMargin, edgeMargin + juce::jmax(0, contentWidth - 2 * edgeMargin - w),
                                contentWidth / 2 - w / 2);
    const auto y = juce::jlimit(edgeMargin, edgeMargin + juce::jmax(0, contentHeight - 2 * edgeMargin - h),
                                contentHeight / 2 - h / 2);
    return { x, y,
             juce::jmin(juce::jmax(contentWidth - 2 * edgeMargin, 0), w),
             juce::jmin(juce::jmax(contentHeight - 2 * edgeMargin, 0), h) };
}

std::unique_ptr<AboutHalvoraComponent> openAboutPanel(juce::Component& content)
{
    auto panel = std::make_unique<AboutHalvoraComponent>();
    // Set before the panel is added, so the mark is already there when the content is told of its
    // new child.
    panel->getProperties().set(aboutPanelProperty, true);
    panel->setBounds(aboutPanelBounds(content.getWidth(), content.getHeight()));
    panel->setVisible(true);
    content.addAndMakeVisible(*panel);
    panel->toFront(true);
    // The content does not own its child: the panel stays on screen only while the caller keeps
    // this pointer, and destroying it removes it from the content. The bounds are worked out once,
    // so a later resize of the content needs aboutPanelBounds again.
    return panel;
}
} // namespace hlv::ui
