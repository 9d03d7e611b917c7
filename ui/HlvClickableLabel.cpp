/*
 * Makes a label clickable over its text and, when the aboutTitle property is set, paints it as the
 * glowing product title. The title is drawn from the class's constants, while hitTest() measures
 * the label's own text, so the two must agree for the clickable area to fit.
 */
#include "ui/HlvClickableLabel.h"
#include "ui/HdrRenderState.h"
#include "ui/HlvLookAndFeel.h"
#include "ui/HlvPalette.h"

#include <cmath>

HlvClickableLabel::HlvClickableLabel() : juce::Label({}, {}) {}

HlvClickableLabel::~HlvClickableLabel() = default;

void HlvClickableLabel::mouseUp(const juce::MouseEvent& e)
{
    // Replaces the label's own release handling (no editing on click).
    if (e.mouseWasDraggedSinceMouseDown() || e.mods.isRightButtonDown() || e.mods.isCtrlDown())
        return;

    // Calling an empty std::function would throw, so a label without a handler ignores the click.
    if (onClick)
        onClick();
}

bool HlvClickableLabel::hitTest(int x, int y)
{
    // Clicks right of the text reach whatever lies below the label.
    const float textWidth = getFont().getStringWidthFloat(getText());
    // A text 52.3 px wide is rounded up to 53, so x = 61 still hits and 62 does not.
    return x >= 0 && y >= 0 && (float) x <= std::ceil(textWidth) + 8.0f && y < getHeight();
}

void HlvClickableLabel::paint(juce::Graphics& g)
{
    if ((bool) getProperties()[hlv::uiProperty::aboutTitle])
        paintTitle(g);
    else
        getLookAndFeel().drawLabel(g, *this);
}

void HlvClickableLabel::paintTitle(juce::Graphics& g)
{
    namespace tag = hlv::hdr::tag;
    const bool edr = hlv::hdr::edrDrawingActive();
    const auto font = getFont();
    const int h = getHeight();
    g.setFont(font);

    auto widthOf = [&font](const char* run) { return (int) std::ceil(font.getStringWidthFloat(run)); };
    const int lw = widthOf(titleLead), aw = widthOf(titleAccent), tw = widthOf(titleTail);

    auto drawRun = [&g, h](const char* run, int x, int y, int width) {
        g.drawFittedText(run, juce::Rectangle<int>(x, y, width, h), juce::Justification::centredLeft, 1, 1.0f);
    };

    g.setColour(hlv::hdr::tagged(hlv::ui::text, tag::title, edr));
    drawRun(titleLead, 0, 0, lw + 1);

    // Four faint copies, each shifted by one pixel, form the glow. The core is drawn after them so
    // that it lies on top and stays sharp.
    g.setColour(hlv::hdr::tagged(hlv::ui::brandBlue, tag::outerGlow, edr));
    drawRun(titleAccent, lw - 1, 0, aw + 2);
    drawRun(titleAccent, lw + 1, 0, aw + 2);
    drawRun(titleAccent, lw, -1, aw + 2);
    drawRun(titleAccent, lw, 1, aw + 2);

    g.setColour(hlv::hdr::tagged(hlv::ui::brandBlue, tag::core, edr));
    drawRun(titleAccent, lw, 0, aw + 2);

    g.setColour(hlv::hdr::tagged(hlv::ui::text, tag::title, edr));
    drawRun(titleTail, lw + aw + 8, 0, tw + 2);
}
