/*
 * Paints the theme's widgets and sets the colours that JUCE looks up by ID. JUCE calls the draw
 * methods during painting; they read the component's state and its properties, and a property such
 * as a tab mark or preset icon sends the call to a private painter. Accents come from accentFor,
 * and rotaryValueArc supplies the angles for the rotary slider. Shapes are built from back to
 * front, with shadow or widest glow first and the brightest detail last, so the order of the fills
 * matters. Nothing is stored between calls beyond the base class's settings.
 */
#include "ui/HlvLookAndFeel.h"
#include "ui/HdrRenderState.h"
#include "ui/HlvPalette.h"
#include "ui/TypefaceChoice.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
using juce::Colour;
namespace Colours = juce::Colours;
using juce::Graphics;
using juce::Path;
using juce::PathStrokeType;
using juce::Rectangle;

const Colour transparent = Colours::transparentBlack;

// Round caps reach half the thickness past each end of the path: a 4.8 px stroke extends 2.4 px
// beyond the arc's angles.
PathStrokeType roundStroke(float thickness)
{
    return { thickness, PathStrokeType::curved, PathStrokeType::rounded };
}

// Butt caps stop exactly at the end points and mitred joints keep corners sharp, unlike
// roundStroke.
PathStrokeType plainStroke(float thickness)
{
    return { thickness, PathStrokeType::mitered, PathStrokeType::butt };
}

Path roundedRect(float x, float y, float w, float h, float corner)
{
    Path p;
    p.addRoundedRectangle(x, y, w, h, corner);
    return p;
}

// Both gradient points share topX, so the blend runs straight down and topX itself has no visible
// effect. Above topY and below bottomY the end colours simply continue.
void fillVerticalGradient(Graphics& g, const Path& shape, Colour top, float topX, float topY,
                          Colour bottom, float bottomY)
{
    g.setGradientFill(juce::ColourGradient(top, topX, topY, bottom, topX, bottomY, false));
    g.fillPath(shape);
}

// A property that was not set reads as a void var, which converts to false, so unmarked components
// take the ordinary drawing route.
bool flag(const juce::Component& c, const juce::Identifier& key)
{
    return (bool) c.getProperties()[key];
}
} // namespace

HlvLookAndFeel::HlvLookAndFeel()
{
    refreshThemeColours();
    // The preferred face when installed; otherwise one that is, so text never
    // disappears.
    setDefaultSansSerifTypefaceName(windowSansSerifTypeface());
}

HlvLookAndFeel::~HlvLookAndFeel() = default;

// These are defaults at look-and-feel level: a colour set on a component itself still wins when
// JUCE looks it up.
void HlvLookAndFeel::refreshThemeColours()
{
    setColour(juce::Label::textColourId, ui::text);
    setColour(juce::Label::outlineColourId, transparent);
    setColour(juce::TextButton::buttonColourId, ui::panelRaised);
    setColour(juce::TextButton::buttonOnColourId, ui::orange);
    setColour(juce::ComboBox::backgroundColourId, ui::panelRaised);
    setColour(juce::ComboBox::outlineColourId, transparent);
    setColour(juce::ComboBox::textColourId, ui::text);
    setColour(juce::ComboBox::arrowColourId, ui::text);
    // JUCE uses this colour's opacity to decide whether the menu window is opaque. A transparent
    // value lets the area outside the rounded corners of drawPopupMenuBackground show what lies
    // behind, where the platform supports it.
    setColour(juce::PopupMenu::backgroundColourId, transparent);
    setColour(juce::PopupMenu::textColourId, ui::text);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, ui::purple.withAlpha((juce::uint8) 0x1A));
    setColour(juce::PopupMenu::highlightedTextColourId, ui::text);
    setColour(juce::Slider::textBoxBackgroundColourId, transparent);
    setColour(juce::Slider::textBoxOutlineColourId, transparent);
    setColour(juce::Slider::textBoxTextColourId, ui::text);
    setColour(juce::ToggleButton::textColourId, ui::text);
    setColour(juce::TextEditor::backgroundColourId, ui::panelRaised);
    setColour(juce::TextEditor::textColourId, ui::text);
    setColour(juce::TextEditor::outlineColourId, transparent);
    setColour(juce::TextEditor::focusedOutlineColourId, transparent);
}

Colour HlvLookAndFeel::accentFor(const juce::Component& component)
{
    const auto& value = component.getProperties()[uiProperty::accent];

    // The cast to unsigned keeps the bit pattern. ARGB 0xFFA57AFF stored in a 32-bit int reads as
    // -5932289 and becomes 0xFFA57AFF again here.
    if (value.isInt())
        return Colour((juce::uint32) (int) value);

    // The same colour stored as 64 bits may be the positive number 4289035007; the cast keeps its
    // low 32 bits. Other types, such as strings or doubles, and a missing property fall through to
    // orange.
    if (value.isInt64())
        return Colour((juce::uint32) (juce::int64) value);

    return ui::orange;
}

// The position is mapped linearly onto the angles. With a range of -12 to 12, start 0 and end 4,
// position 0.75 gives value 3 and zero 2, so the arc is 2 to 3; position 0.25 gives 1 to 2. Zero
// is placed linearly in the range, so it matches the position only on a slider without skew.
HlvLookAndFeel::ArcSpan HlvLookAndFeel::rotaryValueArc(double minimum, double maximum, float position,
                                                       float start, float end) noexcept
{
    const float value = start + position * (end - start);

    // The strict comparisons also guarantee a positive maximum - minimum, so the division below
    // cannot be by zero. A range that merely touches zero, such as 0 to 10, takes the plain arc
    // from the start angle.
    if (minimum < 0.0 && maximum > 0.0)
    {
        const float zero = start + (float) ((0.0 - minimum) / (maximum - minimum)) * (end - start);
        return { std::min(value, zero), std::max(value, zero) };
    }

    return { start, value };
}

//==============================================================================
void HlvLookAndFeel::drawScrollbar(Graphics& g, juce::ScrollBar&, int x, int y, int width, int height,
                                   bool vertical, int thumbStart, int thumbSize, bool isMouseOver, bool isMouseDown)
{
    const auto fx = (float) x, fy = (float) y, w = (float) width, h = (float) height;

    g.setColour(ui::background.withAlpha((juce::uint8) 0xB8));
    // The track is inset by 2 px on each side. Clamping at zero keeps a very thin bar from
    // producing a negative size.
    g.fillRoundedRectangle({ fx + 2.0f, fy + 2.0f, std::max(w - 4.0f, 0.0f), std::max(h - 4.0f, 0.0f) }, 4.0f);

    const auto thumbColour = (isMouseDown ? ui::orange : ui::textMuted)
                                 .withAlpha((juce::uint8) (isMouseOver || isMouseDown ? 0xE6 : 0x94));
    const auto start = (float) thumbStart, size = (float) thumbSize;
    // Along the bar's direction thumbStart is used as it comes, without adding x or y; only the
    // cross direction is offset from the bar's own origin. The thumb sits 3 px in from the sides,
    // one more than the track, and gives up 1 px at each end.
    const auto thumb = vertical
                           ? Rectangle<float>(fx + 3.0f, start + 1.0f, std::max(w - 6.0f, 0.0f), std::max(size - 2.0f, 0.0f))
                           : Rectangle<float>(start + 1.0f, fy + 3.0f, std::max(size - 2.0f, 0.0f), std::max(h - 6.0f, 0.0f));
    g.setColour(thumbColour);
    g.fillRoundedRectangle(thumb, 4.0f);
}

//==============================================================================
void HlvLookAndFeel::drawFolderTabBackground(Graphics& g, juce::Button& button, bool highlighted, bool down)
{
    const auto w = (float) button.getWidth(), h = (float) button.getHeight();

    // Rounded top-left corner, bevelled top-right corner; on tabs too narrow
    // for both the corners shrink instead of crossing over.
    const float cornerEnd = std::min(8.0f, w);
    // A 100 px tab curves until x = 8 and starts its bevel at 85. At 12 px, w - 15 is negative, so
    // the bevel starts at 8, where the curve ends, and the outline never runs backwards.
    const float bevelStart = std::max(w - 15.0f, cornerEnd);
    Path tab;
    tab.startNewSubPath(0.0f, h);
    tab.lineTo(0.0f, 9.0f);
    tab.quadraticTo(0.0f, 2.0f, cornerEnd, 2.0f);
    tab.lineTo(bevelStart, 2.0f);
    tab.lineTo(w, 14.0f);
    tab.lineTo(w, h);
    tab.closeSubPath();

    if (button.getToggleState())
    {
        // The current page's tab runs into the panel below it.
        g.setColour(ui::panel);
        // The fill and the strip over the bottom edge use the same colour. Returning afterwards
        // skips the gradient and the outline, so no line separates the open tab from its page.
        g.fillPath(tab);
        g.fillRect(Rectangle<float>(1.0f, h - 2.0f, std::max(w - 2.0f, 0.0f), 3.0f));
        return;
    }

    auto base = ui::header;
    if (down)
        base = base.brighter(0.12f);
    else if (highlighted)
        base = base.brighter(0.08f);

    // The tab path doubles as fill and outline, so the two cannot drift apart when the shape is
    // edited. The outline goes on last because the fill would cover its inner half.
    fillVerticalGradient(g, tab, base.brighter(0.045f), w / 2.0f, 0.0f, base.darker(0.1f), h);
    g.setColour(ui::outline.withAlpha((juce::uint8) 0x57));
    g.strokePath(tab, plainStroke(0.8f));
}

void HlvLookAndFeel::drawButtonBackground(Graphics& g, juce::Button& button, const Colour& backgroundColour,
                                          bool highlighted, bool down)
{
    // Tabs have their own silhouette and must leave before the rounded clip below is set up.
    if (flag(button, uiProperty::folderTab))
    {
        drawFolderTabBackground(g, button, highlighted, down);
        return;
    }

    // When the toggle is on, the accent replaces the caller's background colour altogether.
    // Pressed is tested before highlighted because both can be true at once, and the press should
    // win.
    auto c = button.getToggleState() ? accentFor(button).withAlpha((juce::uint8) 0xE0) : backgroundColour;
    if (down)
        c = c.brighter(0.16f);
    else if (highlighted)
        c = c.brighter(0.09f);

    // One pixel less than the button, combined with the 0.5 offset, leaves half a pixel free on
    // every side: an 80 px button is painted from 0.5 to 79.5.
    const float W = std::max((float) button.getWidth() - 1.0f, 0.0f);
    const float H = std::max((float) button.getHeight() - 1.0f, 0.0f);

    // Restores the clip on return. Without it the clip would stay in force for whatever is drawn
    // next with the same Graphics.
    Graphics::ScopedSaveState saved(g);
    g.reduceClipRegion(roundedRect(0.5f, 0.5f, W, H, 7.0f));

    g.setColour(Colours::black.withAlpha((juce::uint8) 0x2E));
    // At rest the shadow lies 1 px below the body. When pressed, the body drops to y = 1 and the
    // shadow rises to the same place, so the body covers it and the button looks pushed in. The
    // clip cuts off what would stick out at the bottom.
    g.fillRoundedRectangle({ 0.5f, down ? 1.0f : 1.5f, W, H }, 7.0f);

    fillVerticalGradient(g, roundedRect(0.5f, down ? 1.0f : 0.5f, W, H, 7.0f),
                         c.brighter(down ? 0.05f : 0.025f), W / 2.0f + 0.5f, 0.5f,
                         c.darker(down ? 0.02f : 0.08f), H + 0.5f);

    // The top highlight runs from x = 3.5 to W - 2.5. With W at 6 or less the end would not lie
    // beyond the start, so the line is left out.
    if (W - 2.5f > 3.5f)
    {
        g.setColour(Colours::white.withAlpha((juce::uint8) 0x06));
        g.drawLine(3.5f, 1.5f, W - 2.5f, 1.5f, 0.8f);
    }

    g.setColour(ui::outline.withAlpha((juce::uint8) (highlighted ? 0x94 : 0x57)));
    // The outline is 0.3 px inside the body on each side. Half of its 1 px stroke still reaches
    // past the body's edge, and the clip trims that part.
    g.drawRoundedRectangle({ 0.8f, 0.8f, std::max(W - 0.6f, 0.0f), std::max(H - 0.6f, 0.0f) }, 7.0f, 1.0f);
}

// Draws the disk for "save" and the folder for any other non-empty text. It sets no clip itself
// and relies on the rounded one that drawButtonText sets for buttons that are not tabs.
void HlvLookAndFeel::drawPresetGlyph(Graphics& g, juce::Button& button, const juce::String& glyph, bool down)
{
    const bool edr = hdr::edrDrawingActive();
    const float W = std::max((float) button.getWidth() - 2.0f, 0.0f);
    const float H = std::max((float) button.getHeight() - 2.0f, 0.0f);
    // R and B are the right and bottom edges of the glyph, with 10 px of margin all round: a 40 px
    // wide button has W = 38 and R = 30. At 20 px or less R falls to 10, the left edge, and the
    // shape has no width left.
    const float R = std::max(W - 18.0f, 0.0f) + 10.0f;
    const float B = std::max(H - 18.0f, 0.0f) + 10.0f;
    const auto G = ui::text.withMultipliedAlpha(down ? 0.72f : 0.94f);

    // The wide stroke at about 12% alpha goes first, so the 1.8 px line lands on top of its own
    // halo.
    auto strokeWithHalo = [&](const Path& outline) {
        g.setColour(ui::text.withAlpha((juce::uint8) 0x1F));
        g.strokePath(outline, roundStroke(5.0f));
        g.setColour(G);
        g.strokePath(outline, roundStroke(1.8f));
    };

    if (glyph == "save")
    {
        // A disk with its top-right corner cut off and a "+" badge.
        Path disk;
        disk.startNewSubPath(10.0f, 10.0f);
        disk.lineTo(R - 5.0f, 10.0f);
        disk.lineTo(R, 15.0f);
        disk.lineTo(R, B);
        disk.lineTo(10.0f, B);
        disk.closeSubPath();
        strokeWithHalo(disk);

        g.setColour(G);
        // This inner frame spans 14 to R - 5, ending where the cut corner begins; with R = 30 that
        // is 14 to 25. The lower frame rests on the disk's bottom edge.
        g.drawRoundedRectangle({ 14.0f, 12.0f, std::max(R - 19.0f, 0.0f), 6.0f }, 1.0f, 1.4f);
        g.drawRoundedRectangle({ 14.0f, B - 8.0f, std::max(R - 18.0f, 0.0f), 8.0f }, 1.0f, 1.4f);

        // The badge centre hangs near the lower right corner. On a 40 px wide button X is 33.5, so
        // the 16 px disc would reach 41.5 and is cut by the caller's clip.
        const float X = W - 4.5f, Y = H - 4.5f;
        auto disc = [&](Colour colour, float diameter) {
            g.setColour(colour);
            g.fillEllipse(X - diameter / 2.0f, Y - diameter / 2.0f, diameter, diameter);
        };
        // Largest disc first: each smaller one covers the middle of the last, leaving rings of
        // glow around the solid 11 px core. In reverse order the glows would be painted over the
        // core.
        disc(hdr::tagged(ui::yellow, hdr::tag::outerGlow, edr), 16.0f);
        disc(hdr::tagged(ui::yellow, hdr::tag::middleGlow, edr), 14.4f);
        disc(hdr::tagged(ui::yellow, hdr::tag::innerGlow, edr), 12.7f);
        disc(hdr::tagged(ui::orange, hdr::tag::solidHottest, edr), 11.0f);

        g.setColour(Colours::black);
        g.drawLine(X - 2.8f, Y, X + 2.8f, Y, 1.5f);
        g.drawLine(X, Y - 2.8f, X, Y + 2.8f, 1.5f);
        return;
    }

    // The step from (18, 15) up to (21, 12) forms the folder's tab. R and B are shared with the
    // disk, so both glyphs have the same right and bottom edges.
    Path folder;
    folder.startNewSubPath(10.0f, 15.0f);
    folder.lineTo(18.0f, 15.0f);
    folder.lineTo(21.0f, 12.0f);
    folder.lineTo(R, 12.0f);
    folder.lineTo(R, B);
    folder.lineTo(10.0f, B);
    folder.closeSubPath();
    strokeWithHalo(folder);

    g.setColour(G);
    g.drawLine(12.0f, 19.0f, R - 2.0f, 19.0f, 1.4f);
}

void HlvLookAndFeel::drawButtonText(Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    const bool folderTab = flag(button, uiProperty::folderTab);
    const int w = button.getWidth(), h = button.getHeight();

    Graphics::ScopedSaveState saved(g);

    // Tabs are not cut to the 7 px rounded shape, since drawFolderTabBackground gives them a
    // different outline.
    if (! folderTab)
        g.reduceClipRegion(roundedRect(0.5f, 0.5f, std::max((float) w - 1.0f, 0.0f),
                                       std::max((float) h - 1.0f, 0.0f), 7.0f));

    // An unset property turns into an empty string, so ordinary buttons go on to the text. With an
    // icon set, the button's text is not drawn at all.
    const auto glyph = button.getProperties()[uiProperty::presetIcon].toString();
    if (glyph.isNotEmpty())
    {
        drawPresetGlyph(g, button, glyph, down);
        return;
    }

    const bool on = button.getToggleState();
    g.setFont(juce::Font(folderTab ? 13.5f : 12.5f, on ? juce::Font::bold : juce::Font::plain));

    // The colour must contrast with what the background method painted: an active tab is dark
    // panel colour and gets bright orange text, while an active button is filled with its accent
    // and gets dark text.
    if (on && folderTab)
        g.setColour(hdr::tagged(ui::orange.brighter(0.1f), hdr::tag::core, hdr::edrDrawingActive()));
    else if (on)
        g.setColour(ui::background);
    else
        g.setColour(ui::text.withAlpha((juce::uint8) (highlighted || down ? 0xFF : 0xE6)));

    // Limited to one line inside margins of 8 px at the sides and 2 px above and below; JUCE
    // squeezes or shortens text that is too long.
    g.drawFittedText(button.getButtonText(), Rectangle<int>(8, 2, std::max(w - 16, 0), std::max(h - 4, 0)),
                     juce::Justification::centred, 1);
}

//==============================================================================
void HlvLookAndFeel::drawToggleButton(Graphics& g, juce::ToggleButton& button, bool highlighted, bool down)
{
    const bool edr = hdr::edrDrawingActive();
    const bool on = button.getToggleState();
    // Centres the 16 px track: a 30 px high button puts its top at 7.
    const float top = (float) button.getHeight() / 2.0f - 8.0f;

    // The accent is tagged before it is brightened. That order works because Colour::brighter
    // changes only red, green and blue, so the alpha returned by hdr::tagged survives.
    auto track = on ? hdr::tagged(accentFor(button), hdr::tag::solidHot, edr) : ui::grid;
    if (down)
        track = track.brighter(0.16f);
    else if (highlighted)
        track = track.brighter(0.12f);

    g.setColour(track);
    g.fillRoundedRectangle({ 0.0f, top, 32.0f, 16.0f }, 8.0f);

    g.setColour(on ? hdr::tagged(ui::text, hdr::tag::solidHottest, edr) : ui::textMuted);
    // The 10 px knob keeps 3 px from the track's end in both states: 3 to 13 when off, 19 to 29 of
    // 32 when on.
    g.fillEllipse(on ? 19.0f : 3.0f, top + 3.0f, 10.0f, 10.0f);

    g.setColour(ui::text);
    g.setFont(juce::Font(12.5f));
    // The text starts 8 px after the track, and so also outside the 34 px that
    // HlvSwitchOnlyToggleButton accepts as a hit.
    g.drawText(button.getButtonText(), Rectangle<int>(40, 0, std::max(button.getWidth() - 40, 0), button.getHeight()),
               juce::Justification::centredLeft, true);
}

//==============================================================================
void HlvLookAndFeel::drawPopupMenuBackground(Graphics& g, int width, int height)
{
    const float W = std::max((float) width - 1.0f, 0.0f), H = std::max((float) height - 1.0f, 0.0f);
    const auto body = roundedRect(0.5f, 0.5f, W, H, 6.0f);

    // Fills and then strokes the same path, so the border follows the rounded corners exactly.
    fillVerticalGradient(g, body, ui::panelRaised.brighter(0.025f), W / 2.0f + 0.5f, 0.5f,
                         ui::panelRaised.darker(0.08f), H + 0.5f);
    g.setColour(ui::outline.withAlpha((juce::uint8) 0xA3));
    g.strokePath(body, PathStrokeType(1.0f));
}

void HlvLookAndFeel::drawPopupMenuItem(Graphics& g, const Rectangle<int>& area, bool isSeparator, bool isActive,
                                       bool isHighlighted, bool isTicked, bool /*hasSubMenu*/,
                                       const juce::String& text, const juce::String& shortcutKeyText,
                                       const juce::Drawable* icon, const Colour* textColour)
{
    if (isSeparator)
    {
        // Leaves 10 px free on both sides: a 200 px wide row gets a line of 180. A row under 20 px
        // gets length 0 rather than a negative one.
        const int length = std::max(area.getWidth() - 20, 0);
        g.setColour(ui::outline.withAlpha((juce::uint8) 0xC7));
        g.fillRect(area.getX() + area.getWidth() / 2 - length / 2, area.getY() + area.getHeight() / 2, length, 1);
        return;
    }

    Rectangle<float> r((float) area.getX() + 4.0f, (float) area.getY() + 1.0f,
                       (float) std::max(area.getWidth() - 8, 0), (float) std::max(area.getHeight() - 2, 0));

    // An inactive item gets no highlight even with the mouse over it.
    if (isActive && isHighlighted)
    {
        g.setColour(ui::orange.withAlpha((juce::uint8) 0x29));
        g.fillRoundedRectangle(r, 4.0f);

        const float bar = std::min(r.getWidth(), 3.0f);
        g.setColour(ui::orange);
        g.fillRoundedRectangle(r.withWidth(bar), 1.5f);
        // Removing the bar from r moves the icon and text of a highlighted row 3 px to the right.
        // For a row at x = 0 without an icon, the text starts at 26 normally and at 29 when
        // highlighted. The tick is placed from area and stays put.
        r.removeFromLeft(bar);
    }

    // One factor dims the icon, the text and the shortcut together, so an inactive row fades
    // evenly; the tick keeps its full colour.
    const float m = isActive ? 1.0f : 0.42f;

    float iconColumn;
    if (icon != nullptr)
    {
        iconColumn = std::min(r.getWidth(), 20.0f);
        icon->drawWithin(g, r.withWidth(iconColumn), juce::RectanglePlacement::centred, m);
    }
    else
    {
        // The column is reserved without an icon too. It keeps the text clear of the tick, which
        // covers x = 7 to 15 of the row.
        iconColumn = std::min(r.getWidth(), 18.0f);
    }

    if (isTicked)
    {
        const juce::Point<float> p((float) area.getX() + 7.0f, (float) area.getY() + (float) area.getHeight() / 2.0f);
        Path tick;
        tick.startNewSubPath(p);
        tick.lineTo(p + juce::Point<float>(3.0f, 3.0f));
        tick.lineTo(p + juce::Point<float>(8.0f, -3.0f));
        g.setColour(ui::orange);
        g.strokePath(tick, roundStroke(2.0f));
    }

    // iconColumn is at most r's width, so this cannot be negative. A row with r = 192 and no icon
    // leaves 192 - 18 - 92 - 8 = 74 px for the text beside a shortcut, and 158 without one, where
    // 8 px serves as right margin.
    const float shortcut = std::min(r.getWidth() - iconColumn, shortcutKeyText.isNotEmpty() ? 92.0f : 8.0f);

    // A colour given for this item replaces the theme's text colour but is still dimmed when the
    // item is inactive.
    g.setColour((textColour != nullptr ? *textColour : ui::text).withMultipliedAlpha(m));
    g.setFont(getPopupMenuFont());
    g.drawFittedText(text,
                     Rectangle<float>(r.getX() + iconColumn + 4.0f, r.getY(),
                                      std::max(r.getWidth() - iconColumn - shortcut - 8.0f, 0.0f), r.getHeight())
                         .toNearestInt(),
                     juce::Justification::centredLeft, 1);

    if (shortcutKeyText.isNotEmpty())
    {
        g.setColour(ui::textMuted.withMultipliedAlpha(m));
        g.setFont(juce::Font(11.0f));
        g.drawFittedText(shortcutKeyText,
                         Rectangle<float>(r.getRight() - shortcut, r.getY(), shortcut, r.getHeight()).toNearestInt(),
                         juce::Justification::centredRight, 1);
    }
}

// JUCE also measures menu items with this font, so the row widths it works out fit the text that
// drawPopupMenuItem draws.
juce::Font HlvLookAndFeel::getPopupMenuFont()
{
    return juce::Font(12.5f);
}

//==============================================================================
void HlvLookAndFeel::drawComboBox(Graphics& g, int width, int height, bool isButtonDown, int, int, int, int,
                                  juce::ComboBox& box)
{
    const float W = std::max((float) width - 1.0f, 0.0f), H = std::max((float) height - 1.0f, 0.0f);

    Graphics::ScopedSaveState saved(g);
    const auto body = roundedRect(0.5f, 0.5f, W, H, 7.0f);
    // The same path clips and fills, so the border stroke below cannot spill outside the rounded
    // body.
    g.reduceClipRegion(body);

    fillVerticalGradient(g, body, ui::panelRaised.brighter(isButtonDown ? 0.08f : 0.025f), W / 2.0f + 0.5f, 0.5f,
                         ui::panelRaised.darker(0.08f), H + 0.5f);

    // The false argument means that the mouse being over a child component does not count as
    // hovering over the box.
    g.setColour(box.isMouseOver(false) ? ui::purple.withAlpha((juce::uint8) 0x66)
                                       : ui::outline.withAlpha((juce::uint8) 0x94));
    g.drawRoundedRectangle({ 0.8f, 0.8f, std::max(W - 0.6f, 0.0f), std::max(H - 0.6f, 0.0f) }, 7.0f, 1.0f);

    // In a 100 px wide box ax is 82.5 and the arrow covers 77.5 to 87.5. The label from
    // positionComboBoxText ends at 73, so long text cannot run under it; changing the 17 here
    // means checking the margins there.
    const float ax = W + 0.5f - 17.0f, cy = H / 2.0f + 0.5f;
    Path chevron;
    chevron.startNewSubPath(ax - 5.0f, cy - 2.5f);
    chevron.lineTo(ax, cy + 3.0f);
    chevron.lineTo(ax + 5.0f, cy - 2.5f);

    g.setColour(ui::purple.withAlpha((juce::uint8) 0x1F));
    g.strokePath(chevron, plainStroke(4.0f));
    g.setColour(ui::text);
    g.strokePath(chevron, plainStroke(1.8f));
}

void HlvLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    // Centred between two 27 px margins, clear of the arrow.
    label.setBounds(27, 1, std::max(box.getWidth() - 54, 0), std::max(box.getHeight() - 2, 0));

    // Font and alignment are enforced at each layout, replacing what the label had before, but are
    // only written when they differ.
    const juce::Font font(11.0f);
    if (label.getFont() != font)
        label.setFont(font);

    if (label.getJustificationType() != juce::Justification::centred)
        label.setJustificationType(juce::Justification::centred);
}

//==============================================================================
void HlvLookAndFeel::drawLabel(Graphics& g, juce::Label& label)
{
    // Slider value boxes, marked by createSliderTextBox, skip the fill so that the slider's
    // surroundings show through.
    if (! flag(label, uiProperty::sliderValue))
        g.fillAll(label.findColour(juce::Label::backgroundColourId));

    // During editing the text editor shows the text; drawing it here as well would put a second
    // copy behind it.
    if (label.isBeingEdited())
        return;

    const auto font = label.getFont();
    const auto area = label.getBorderSize().subtractedFrom(label.getLocalBounds());

    g.setColour(label.findColour(juce::Label::textColourId).withMultipliedAlpha(label.isEnabled() ? 1.0f : 0.5f));
    g.setFont(font);
    // The line limit is how many font heights fit: a 40 px area with a 12.5 px font allows 3. The
    // minimum of 1 keeps text in areas lower than one line.
    g.drawFittedText(label.getText(), area, label.getJustificationType(),
                     std::max(1, (int) ((float) area.getHeight() / font.getHeight())),
                     label.getMinimumHorizontalScale());
}

//==============================================================================
void HlvLookAndFeel::drawOverallDistanceSlider(Graphics& g, int x, int y, int width, int height, float position,
                                               juce::Slider& slider)
{
    const bool edr = hdr::edrDrawingActive();
    const auto a = accentFor(slider);
    const float fx = (float) x, fy = (float) y, w = (float) width, h = (float) height;

    // The minus sign takes its 18 px first and the plus sign gets what is left: a width of 30
    // gives 18 and 12, a width of 10 gives 10 and 0.
    const float e1 = std::min(w, 18.0f);
    const float e2 = std::min(w - e1, 18.0f);
    g.setColour(ui::textMuted);
    g.setFont(juce::Font(15.0f, juce::Font::bold));
    g.drawText("-", Rectangle<float>(fx, fy, e1, h), juce::Justification::centred, true);
    g.drawText("+", Rectangle<float>(fx + w - e2, fy, e2, h), juce::Justification::centred, true);

    // The margin above and below the track grows with the height but stays at 3 px or more. A
    // height of 30 gives t = 8.4 and a track 13.2 px high.
    const float t = std::max(0.28f * h, 3.0f);
    const float tx = fx + e1 + 3.0f, ty = fy + t;
    const float tw = std::max(w - e1 - e2 - 6.0f, 0.0f), th = std::max(h - 2.0f * t, 0.0f);
    g.setColour(Colours::black.withAlpha((juce::uint8) 0x94));
    g.fillRoundedRectangle({ tx, ty, tw, th }, th / 2.0f);

    // The bar starts from the middle of the track, not from the slider's zero value. Here position
    // is a pixel coordinate, unlike the 0 to 1 proportion in drawRotarySlider.
    const float cx = tx + tw / 2.0f;
    g.setColour(ui::textMuted.withAlpha((juce::uint8) 0xA6));
    g.fillRect(Rectangle<float>(cx - 0.5f, ty - 2.0f, 1.0f, th + 4.0f));

    // The bar grows out of the centre towards the thumb, on either side.
    const float lo = std::min(position, cx), hi = std::max(position, cx);
    // Half a pixel or less is not drawn, so a centred slider shows just the centre mark and the
    // thumb.
    if (hi - lo > 0.5f)
    {
        g.setColour(hdr::tagged(a, hdr::tag::core, edr));
        g.fillRoundedRectangle({ lo, ty + 2.0f, hi - lo, std::max(th - 4.0f, 0.0f) }, 2.5f);
    }

    // The thumb is 10 px wide, centred on position, and stands 4 px above and below the track. Its
    // shadow comes first, then glows that reach 3, 2 and 1 px beyond it, and the solid body last.
    const float X = position - 5.0f, Y = ty - 4.0f, T = th + 8.0f;
    g.setColour(Colours::black.withAlpha((juce::uint8) 0x94));
    g.fillRoundedRectangle({ X, Y + 1.5f, 10.0f, T }, 3.0f);
    g.setColour(hdr::tagged(a, hdr::tag::outerGlow, edr));
    g.fillRoundedRectangle({ X - 3.0f, Y - 3.0f, 16.0f, std::max(T + 6.0f, 0.0f) }, 5.0f);
    g.setColour(hdr::tagged(a, hdr::tag::middleGlow, edr));
    g.fillRoundedRectangle({ X - 2.0f, Y - 2.0f, 14.0f, std::max(T + 4.0f, 0.0f) }, 4.5f);
    g.setColour(hdr::tagged(a, hdr::tag::innerGlow, edr));
    g.fillRoundedRectangle({ X - 1.0f, Y - 1.0f, 12.0f, std::max(T + 2.0f, 0.0f) }, 4.0f);
    g.setColour(hdr::tagged(a.brighter(0.12f), hdr::tag::solidHot, edr));
    g.fillRoundedRectangle({ X, Y, 10.0f, T }, 3.0f);
}

void HlvLookAndFeel::drawLinearSlider(Graphics& g, int x, int y, int width, int height, float sliderPos,
                                      float minSliderPos, float maxSliderPos, const juce::Slider::SliderStyle style,
                                      juce::Slider& slider)
{
    // Sliders without the mark keep the stock JUCE drawing, which also needs the minimum and
    // maximum positions and the style.
    if (flag(slider, uiProperty::overallDistanceSlider))
        drawOverallDistanceSlider(g, x, y, width, height, sliderPos, slider);
    else
        LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
}

void HlvLookAndFeel::drawRotarySlider(Graphics& g, int x, int y, int width, int height, float position,
                                      float start, float end, juce::Slider& slider)
{
    const bool edr = hdr::edrDrawingActive();
    const auto a = accentFor(slider);

    // The dial takes the shorter side less 14 px, which leaves 7 px around it for the strokes, and
    // never drops below 12. A 60 by 70 area gives D = 46, r = 23 and ring = 19.5.
    const float D = std::max((float) std::min(width, height) - 14.0f, 12.0f);
    const float r = D / 2.0f;
    const float cx = (float) x + (float) width / 2.0f, cy = (float) y + (float) height / 2.0f;
    // The same formula as in rotaryValueArc, so the pointer aims at the moving end of the value
    // arc.
    const float theta = start + position * (end - start);
    const auto span = rotaryValueArc(slider.getMinimum(), slider.getMaximum(), position, start, end);
    const float ring = r - 3.5f;

    Path track;
    track.addCentredArc(cx, cy, ring, ring, 0.0f, start, end, true);
    g.setColour(Colours::black.withAlpha((juce::uint8) 0x4C));
    g.strokePath(track, roundStroke(4.8f));
    g.setColour(ui::outline.withAlpha((juce::uint8) 0xE0));
    g.strokePath(track, roundStroke(3.0f));

    Path arc;
    arc.addCentredArc(cx, cy, ring, ring, 0.0f, span.from, span.to, true);

    struct Pass
    {
        float thickness;
        juce::uint8 glowTag;
    };
    // Ordered from wide to narrow so that each pass leaves a rim of the previous one visible. The
    // thin highlight after the loop must stay on top.
    const Pass arcPasses[] { { 5.5f, hdr::tag::outerGlow }, { 4.5f, hdr::tag::middleGlow },
                             { 3.5f, hdr::tag::innerGlow }, { 2.5f, hdr::tag::core } };
    for (const auto& pass : arcPasses)
    {
        g.setColour(hdr::tagged(a, pass.glowTag, edr));
        g.strokePath(arc, roundStroke(pass.thickness));
    }
    g.setColour(hdr::tagged(a.brighter(0.16f), hdr::tag::highlight, edr));
    g.strokePath(arc, roundStroke(0.85f));

    // Knob body, 7 px inside the ring's bounding square.
    const float k = std::max(D - 14.0f, 0.0f);
    // With D = 46 the knob is 32 px across, so its radius of 16 stays inside the ring at 19.5.
    // When D is 14 or less, k is zero and the body is skipped, while the ring and pointer are
    // still drawn.
    const float kx = cx - r + 7.0f, ky = cy - r + 7.0f;
    if (k > 0.0f)
    {
        g.setColour(Colours::black.withAlpha((juce::uint8) 0x3D));
        g.fillEllipse(kx, ky + 1.0f, k, k);

        Path body;
        body.addEllipse(kx, ky, k, k);
        fillVerticalGradient(g, body, ui::panelRaised.brighter(0.025f), kx + k / 2.0f, ky,
                             ui::panelRaised.darker(0.075f), ky + k);

        g.setColour(ui::outline.withAlpha((juce::uint8) 0xB8));
        // The inset is half the stroke width, so the outer edge of the line meets the edge of the
        // body.
        g.drawEllipse(kx + 0.55f, ky + 0.55f, std::max(k - 1.1f, 0.0f), std::max(k - 1.1f, 0.0f), 1.1f);
    }

    // Hovering or dragging brightens the pointer and its hub; the value arc keeps its colour.
    const auto p = a.brighter(slider.isMouseOverOrDragging() ? 0.22f : 0.1f);
    const float length = std::max(r - 13.0f, 6.0f);
    // Angles run clockwise from twelve o'clock and y grows downwards, hence sine for x and minus
    // cosine for y: 0 points straight up, a quarter turn points right. With r = 23 the pointer is
    // 10 px long.
    const juce::Line<float> pointer(cx, cy, cx + length * std::sin(theta), cy - length * std::cos(theta));

    const Pass pointerPasses[] { { 4.5f, hdr::tag::outerGlow }, { 3.0f, hdr::tag::middleGlow },
                                 { 1.9f, hdr::tag::innerGlow }, { 1.45f, hdr::tag::core },
                                 { 0.58f, hdr::tag::highlight } };
    for (const auto& pass : pointerPasses)
    {
        g.setColour(hdr::tagged(p, pass.glowTag, edr));
        g.drawLine(pointer, pass.thickness);
    }

    // The hub is drawn after the pointer to cover its inner end.
    g.setColour(hdr::tagged(p, hdr::tag::innerGlow, edr));
    g.fillEllipse(cx - 2.8f, cy - 2.8f, 5.6f, 5.6f);
    g.setColour(hdr::tagged(p, hdr::tag::solidHottest, edr));
    g.fillEllipse(cx - 1.1f, cy - 1.1f, 2.2f, 2.2f);
}

juce::Label* HlvLookAndFeel::createSliderTextBox(juce::Slider& slider)
{
    auto* label = LookAndFeel_V4::createSliderTextBox(slider);

    // This mark is what makes drawLabel leave out the background fill.
    label->getProperties().set(uiProperty::sliderValue, true);
    const juce::Font font(9.0f);
    if (label->getFont() != font)
        label->setFont(font);
    // A component that does not fill its whole area must not be opaque, or JUCE would not paint
    // what lies behind it.
    label->setOpaque(false);

    // Set on the label itself, these override the colours the base method chose. The text editor
    // colours are there because a JUCE label passes them to the editor it opens.
    label->setColour(juce::Label::textColourId, ui::text);
    label->setColour(juce::Label::backgroundColourId, transparent);
    label->setColour(juce::TextEditor::textColourId, ui::text);
    label->setColour(juce::TextEditor::backgroundColourId, transparent);
    label->setColour(juce::Label::outlineColourId, transparent);
    label->setColour(juce::TextEditor::outlineColourId, transparent);
    label->setColour(juce::TextEditor::focusedOutlineColourId, transparent);
    return label;
}
} // namespace hlv
