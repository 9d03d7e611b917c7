/*
 * Shows a small panel for choosing one of four curve presets through two pairs of options, plus a
 * switch for custom mode. The stored preset is the single source of truth: a click works out the
 * new preset from it, choose stores it, redraws the pairs and reports it. Custom mode disables the
 * options without losing the preset. Changes made through setSelection report nothing, so the
 * owner can update the panel without being called back.
 */
#include "ui/HpeqSettingsPopup.h"

#include "ui/HlvPalette.h"

namespace hlv
{
namespace
{
using morvel::CurvePreset;

// Together with is5128 this splits a preset into two independent halves, ear type and rig, one for
// each pair of options.
bool isOverEar(CurvePreset p) { return p == CurvePreset::overEar711Gras || p == CurvePreset::overEar5128; }
bool is5128(CurvePreset p) { return p == CurvePreset::inEar5128 || p == CurvePreset::overEar5128; }

constexpr float fadedAlpha = 0.45f;
} // namespace

HpeqSettingsPopup::Option::Option(const juce::String& label) : juce::Button(label)
{
    setButtonText(label);
}

void HpeqSettingsPopup::Option::paintButton(juce::Graphics& g, bool, bool)
{
    const auto colour = getToggleState() ? ui::cyan : ui::textMuted;
    g.setColour(colour);
    // The ring and the dot inside it share the centre (13, 15), the middle of the 30 px height
    // that resized gives each option.
    g.drawEllipse(7.0f, 9.0f, 12.0f, 12.0f, 1.3f);
    if (getToggleState())
        g.fillEllipse(10.0f, 12.0f, 6.0f, 6.0f);
    g.setColour(ui::text);
    g.setFont(juce::Font(12.0f));
    g.drawText(getName(), juce::Rectangle<int>(26, 0, getWidth() - 28, getHeight()), juce::Justification::centredLeft,
               true);
}

HpeqSettingsPopup::Check::Check(const juce::String& label) : juce::Button(label)
{
    setButtonText(label);
}

void HpeqSettingsPopup::Check::paintButton(juce::Graphics& g, bool, bool)
{
    g.setColour(ui::text);
    // The text goes first because the box is centred on the height of the rectangle it returns.
    const auto ink = drawHeaderText(g, "Custom", juce::Font(11.0f), 22.0f, 20.0f);
    const float c = ink.getY() + ink.getHeight() / 2.0f;

    const auto colour = getToggleState() ? ui::cyan : ui::textMuted;
    g.setColour(colour);
    g.drawRoundedRectangle(4.0f, c - 6.0f, 12.0f, 12.0f, 2.0f, 1.3f);
    if (getToggleState())
    {
        juce::Path tick;
        tick.startNewSubPath(6.0f, c);
        tick.lineTo(9.0f, c + 3.0f);
        tick.lineTo(14.0f, c - 3.0f);
        g.strokePath(tick, juce::PathStrokeType(1.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }
}

HpeqSettingsPopup::HpeqSettingsPopup(CurvePreset initialPreset, std::function<void(CurvePreset)> presetChosen,
                                     bool custom, std::function<void(bool)> customChanged)
    : onPreset(std::move(presetChosen)), onCustom(std::move(customChanged))
{
    setComponentID("hlvHpeqSettingsPopup");
    setSize(popupWidth, popupHeight);
    setWantsKeyboardFocus(true);

    inEarOption.setComponentID("hlvHpeqInEar");
    overEarOption.setComponentID("hlvHpeqOverEar");
    rig711Option.setComponentID("hlvHpeq711");
    rig5128Option.setComponentID("hlvHpeq5128");
    for (auto* option : { &inEarOption, &overEarOption, &rig711Option, &rig5128Option })
        addAndMakeVisible(option);
    customCheck.setComponentID("hlvHpeqCustom");
    addAndMakeVisible(customCheck);

    customCheck.onClick = [this] {
        // The click does not flip the button by itself, so it is done here. The old state doubles
        // as the new enabled flag: custom was on, so it is now off and the options become usable.
        // The callback comes last and sees the finished state.
        const bool wasOn = customCheck.getToggleState();
        customCheck.setToggleState(! wasOn, juce::dontSendNotification);
        enableOptions(wasOn);
        if (onCustom)
            onCustom(customCheck.getToggleState());
    };
    // Each option changes its own half and keeps the other: with inEar5128 stored, clicking the
    // over-ear option gives overEar5128.
    inEarOption.onClick = [this] { choose(is5128(preset) ? CurvePreset::inEar5128 : CurvePreset::inEar711Gras); };
    overEarOption.onClick = [this] { choose(is5128(preset) ? CurvePreset::overEar5128 : CurvePreset::overEar711Gras); };
    rig711Option.onClick = [this] { choose(isOverEar(preset) ? CurvePreset::overEar711Gras : CurvePreset::inEar711Gras); };
    rig5128Option.onClick = [this] { choose(isOverEar(preset) ? CurvePreset::overEar5128 : CurvePreset::inEar5128); };

    // Runs once the children exist and reports nothing, so opening the panel does not count as a
    // choice.
    setSelection(initialPreset, custom);
}

HpeqSettingsPopup::~HpeqSettingsPopup() = default;

// Both pairs are derived from the preset, so exactly one option in each is on. Skipping
// notifications keeps this from triggering the click handlers.
void HpeqSettingsPopup::showToggles()
{
    inEarOption.setToggleState(! isOverEar(preset), juce::dontSendNotification);
    overEarOption.setToggleState(isOverEar(preset), juce::dontSendNotification);
    rig711Option.setToggleState(! is5128(preset), juce::dontSendNotification);
    rig5128Option.setToggleState(is5128(preset), juce::dontSendNotification);
}

void HpeqSettingsPopup::enableOptions(bool enabled)
{
    for (auto* option : { &inEarOption, &overEarOption, &rig711Option, &rig5128Option })
    {
        option->setEnabled(enabled);
        option->setAlpha(enabled ? 1.0f : fadedAlpha);
    }
}

// The preset and toggles are updated before the callback, which therefore finds the panel
// consistent. Clicking the option already chosen reports the same preset again.
void HpeqSettingsPopup::choose(CurvePreset value)
{
    preset = value;
    showToggles();
    if (onPreset)
        onPreset(value);
}

void HpeqSettingsPopup::setSelection(CurvePreset value, bool custom)
{
    const int code = (int) value;
    // Codes outside 1 to 4, such as 0 or 7, fall back to inEar711Gras, so the helpers only meet
    // known presets.
    preset = code >= 1 && code <= 4 ? value : CurvePreset::inEar711Gras;
    showToggles();
    customCheck.setToggleState(custom, juce::dontSendNotification);
    enableOptions(! custom);
}

bool HpeqSettingsPopup::keyPressed(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    // Only a plain Escape closes the panel. Returning false for other keys leaves them to be
    // handled elsewhere.
    if (key.getKeyCode() != juce::KeyPress::escapeKey || mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown()
        || mods.isCommandDown())
        return false;
    setVisible(false);
    return true;
}

void HpeqSettingsPopup::resized()
{
    inEarOption.setBounds(8, 35, 125, 30);
    overEarOption.setBounds(139, 35, 125, 30);
    rig711Option.setBounds(8, 67, 125, 30);
    rig5128Option.setBounds(139, 67, 125, 30);
    // The check starts at y = 4 and puts its text's bottom at 20, which is 24 in the panel, level
    // with the title drawn in paint. Move them together.
    customCheck.setBounds(112, 4, 80, 30);
}

void HpeqSettingsPopup::paint(juce::Graphics& g)
{
    g.setColour(ui::panelRaised);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 8.0f);
    g.setColour(ui::text);
    drawHeaderText(g, "HPEQ Settings", juce::Font(11.0f, juce::Font::bold), 14.0f, 24.0f);
}

juce::Rectangle<float> HpeqSettingsPopup::drawHeaderText(juce::Graphics& g, const juce::String& text,
                                                         const juce::Font& font, float x, float baselineY)
{
    juce::GlyphArrangement glyphs;
    // Laid out at the origin first, because the offset depends on the glyph boxes measured below.
    glyphs.addLineOfText(font, text, 0.0f, 0.0f);

    juce::Rectangle<float> ink;
    bool any = false;
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
    {
        const auto box = glyphs.getGlyph(i).getBounds();
        // Boxes without any area are left out so they cannot affect the alignment.
        if (box.getWidth() <= 0.0f || box.getHeight() <= 0.0f)
            continue;
        ink = any ? ink.getUnion(box) : box;
        any = true;
    }

    // Moves the joined boxes so their left edge is at x and their bottom at baselineY. Empty text
    // gives a rectangle of zero size at that point.
    const float dx = x - ink.getX(), dy = baselineY - ink.getBottom();
    glyphs.draw(g, juce::AffineTransform::translation(dx, dy));
    return ink.translated(dx, dy);
}
} // namespace hlv
