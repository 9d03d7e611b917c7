/*
 * Draws the room from above and lets the user drag loudspeakers in it. One mapping between metres
 * and pixels, built from the view size and room, serves both painting and pointer handling, so
 * what is drawn and what is hit stay in step. The host pushes loudspeakers in through
 * showSpeakers; a press picks a marker, drag events move the view's own copy, and the release
 * reports the new position through onSpeakerMoved. Painting fills in the marker boxes first,
 * because label placement steers around them. The label rectangles found there are kept as state,
 * and the mouse code hit-tests them until the next paint.
 */
#include "ui/RoomTopViewComponent.h"

#include "ui/HdrRenderState.h"
#include "ui/HlvPalette.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
using juce::Point;
using juce::Rectangle;

// Upper limit on the positions tried per label, which bounds the work when many loudspeakers crowd
// together.
constexpr int labelCandidates = 24;

// Returns a reference, either to the argument or to the fixed room, so the argument must outlive
// the result. mappingFor copies it into the Mapping at once.
const RoomDescription& usableRoom(const RoomDescription& room) noexcept
{
    return room.isValid() ? room : fixedRoomDescription;
}

void fillRounded(juce::Graphics& g, Rectangle<float> r, float corner, juce::Colour colour)
{
    g.setColour(colour);
    g.fillRoundedRectangle(r, corner);
}
} // namespace

//==============================================================================
juce::Point<float> RoomTopViewComponent::Mapping::toPixel(Vec3 p) const noexcept
{
    // Room y grows towards the front but pixel y grows downwards, so y is flipped: minimum.y lands
    // on the bottom edge, top + roomLength, and maximum.y on the top edge. Height is ignored.
    return { left + (p.x - room.minimum.x) * scale, top + roomLength - (p.y - room.minimum.y) * scale };
}

juce::Point<float> RoomTopViewComponent::Mapping::toRoom(juce::Point<float> pixel) const noexcept
{
    // A view with no drawable area has scale 0, and the division below would give infinities.
    // Written as a negated test, it also catches a NaN scale.
    if (! (scale > 0.0f))
        return { room.minimum.x, room.minimum.y };
    return { room.minimum.x + (pixel.x - left) / scale, room.minimum.y + (top + roomLength - pixel.y) / scale };
}

// Fits the room into the view with one scale for both axes, so it is not distorted. For a 400 x
// 300 view and a room 4 m wide and 5 m long, availW is 384 and drawH is 284 - 14 - 7 = 263. The
// scale is min(96, 52.6) = 52.6 pixels per metre, which puts the corner at left = 94.8, top = 22.
RoomTopViewComponent::Mapping RoomTopViewComponent::mappingFor(int w, int h, const RoomDescription& description) noexcept
{
    Mapping m;
    m.room = usableRoom(description);

    // An 8 pixel margin on each side. The paddings below are capped by what is left, so a tiny
    // view gives zero sizes and not negative ones.
    const float availW = (float) std::max(w - 16, 0);
    const float availH = (float) std::max(h - 16, 0);
    const float topPad = std::min(availH, 14.0f);
    const float rest = availH - topPad;
    const float drawH = rest - std::min(rest, 7.0f);

    const float roomW = m.room.maximum.x - m.room.minimum.x;
    const float roomL = m.room.maximum.y - m.room.minimum.y;
    m.scale = std::min(availW / roomW, drawH / roomL);
    m.roomWidth = roomW * m.scale;
    m.roomLength = roomL * m.scale;
    m.left = 8.0f + availW / 2.0f - m.roomWidth / 2.0f;
    m.top = 8.0f + topPad + drawH / 2.0f - m.roomLength / 2.0f;
    return m;
}

// The limits take effect at a smaller side of 432 pixels (1.2) and 648 pixels (1.8). A smaller
// side of 540 gives 1.5.
float RoomTopViewComponent::sizeFactor(int w, int h) noexcept
{
    return std::clamp((float) std::min(w, h) / 360.0f, 1.2f, 1.8f);
}

juce::Rectangle<float> RoomTopViewComponent::markerBody(juce::Point<float> p, float s) noexcept
{
    return { p.x - 4.75f * s, p.y - 5.75f * s, 9.5f * s, 11.5f * s };
}

// d need not be a unit vector: t counts in lengths of d, so t = 1 is the point listener + d. Since
// z is scaled by the same t, the height follows the ray. With d = (2, 0, 1) and a pointer 1 m from
// the listener along x, t = 2 / 4 = 0.5, and the result lies 1 m out and 0.5 m up.
Vec3 RoomTopViewComponent::radialPosition(Vec3 listener, Vec3 d, float pointerX, float pointerY,
                                          const RoomDescription& description) noexcept
{
    const auto& r = usableRoom(description);
    const auto clampIntoRoom = [&r](Vec3 p) {
        return Vec3 { std::clamp(p.x, r.minimum.x, r.maximum.x), std::clamp(p.y, r.minimum.y, r.maximum.y),
                      std::clamp(p.z, r.minimum.z, r.maximum.z) };
    };

    // A practically vertical ray has no direction in the top view to project the pointer on, and
    // dividing by this value would blow up. The listener's position is returned instead.
    const float horizontal = d.x * d.x + d.y * d.y;
    if (horizontal <= 1e-8f)
        return clampIntoRoom(listener);

    // The pointer projected onto the ray, never behind the listener.
    float t = std::max(((pointerX - listener.x) * d.x + (pointerY - listener.y) * d.y) / horizontal, 0.0f);

    // ... and never beyond the first wall, floor or ceiling the ray meets.
    const float origin[3] { listener.x, listener.y, listener.z };
    const float direction[3] { d.x, d.y, d.z };
    const float lower[3] { r.minimum.x, r.minimum.y, r.minimum.z };
    const float upper[3] { r.maximum.x, r.maximum.y, r.maximum.z };
    for (int axis = 0; axis < 3; ++axis)
    {
        // A ray parallel to this pair of planes does not meet them, and the division below would
        // be by nearly zero.
        if (std::abs(direction[axis]) <= 1e-7f)
            continue;
        // Just the plane the ray is heading for can stop it. With the listener at z = 1.2, d.z = 1
        // and a ceiling at 2.4, hit is 1.2, so a t of 1.5 is cut back to 1.2.
        const float wall = direction[axis] > 0.0f ? upper[axis] : lower[axis];
        const float hit = (wall - origin[axis]) / direction[axis];
        // A negative hit means the listener is already past that plane; it is skipped here and the
        // final clamp brings the point back inside.
        if (hit >= 0.0f && hit < t)
            t = hit;
    }

    return clampIntoRoom({ listener.x + t * d.x, listener.y + t * d.y, listener.z + t * d.z });
}

//==============================================================================
RoomTopViewComponent::RoomTopViewComponent() = default;
RoomTopViewComponent::~RoomTopViewComponent() = default;

// Worked out afresh on each call, so a resize or a change of the public room member needs no
// cached state to be refreshed.
RoomTopViewComponent::Mapping RoomTopViewComponent::currentMapping() const noexcept
{
    return mappingFor(getWidth(), getHeight(), room);
}

void RoomTopViewComponent::showSpeakers(const SpeakerLayout& layout)
{
    // Loudspeakers beyond maxMarkers are dropped. Entries past markerCount keep old contents, so
    // loops over the markers must stop at markerCount.
    markerCount = std::min(maxMarkers, (int) layout.speakers.size());
    for (int i = 0; i < markerCount; ++i)
    {
        const auto& speaker = layout.speakers[(size_t) i];
        auto& marker = markers[(size_t) i];
        // A refresh during a drag must not pull the marker back to the position the layout still
        // holds. Label, type and visibility are updated regardless.
        if (i != dragIndex)
            marker.position = speaker.position;
        marker.label = markerLabel(speaker);
        marker.isLfe = speaker.isLfe;
        marker.visible = speaker.enabled;
    }
    repaint();
}

juce::String RoomTopViewComponent::markerLabel(const VirtualSpeaker& speaker)
{
    return juce::String(std::max(speaker.inputChannel, 0) + 1) + " " + juce::String(speaker.label);
}

// Starting from the hit radius makes it the limit: at size factor 1.2 a marker must be closer than
// 18 pixels. The strict comparison keeps the lower index on a tie; -1 means nothing was hit.
int RoomTopViewComponent::markerNear(juce::Point<float> pixel) const noexcept
{
    const auto m = currentMapping();
    const float radius = hitRadius(getWidth(), getHeight());
    int nearest = -1;
    float nearestDistance = radius;
    for (int i = 0; i < markerCount; ++i)
    {
        // Hidden loudspeakers are neither drawn nor picked.
        if (! markers[(size_t) i].visible)
            continue;
        const float distance = m.toPixel(markers[(size_t) i].position).getDistanceFrom(pixel);
        if (distance < nearestDistance)
        {
            nearest = i;
            nearestDistance = distance;
        }
    }
    return nearest;
}

// Tests the rectangles stored by the last paint. Hidden markers have empty ones, which contain no
// point, and where labels overlap the lowest index wins.
int RoomTopViewComponent::labelAt(juce::Point<float> pixel) const noexcept
{
    for (int i = 0; i < markerCount; ++i)
        if (labelBounds[(size_t) i].contains(pixel))
            return i;
    return -1;
}

void RoomTopViewComponent::mouseDown(const juce::MouseEvent& e)
{
    // Cleared before any early return, so a press that picks nothing leaves no old drag for
    // mouseDrag or mouseUp to continue.
    dragIndex = -1;
    radialDragActive = false;
    if (! editable)
        return;

    // Right button, or Ctrl held: the framework counts Ctrl as a popup click
    // only on the Mac.
    if (e.mods.isPopupMenu() || e.mods.isCtrlDown())
    {
        if (! labelMenuEnabled)
            return;
        const int index = labelAt(e.position);
        if (index < 0)
            return;
        // Selection is reported before the menu request, so a handler opening the menu can rely on
        // the selection having been announced.
        if (onSpeakerSelected)
            onSpeakerSelected(index);
        if (onSpeakerLabelMenu)
            onSpeakerLabelMenu(index, e.getScreenPosition());
        repaint();
        return;
    }

    const int index = markerNear(e.position);
    if (index < 0)
        return;

    dragIndex = index;
    // Kept so that mouseUp can tell a real move from a plain click.
    dragStartPosition = markers[(size_t) index].position;
    if (onSpeakerSelected)
        onSpeakerSelected(index);
    if (e.mods.isShiftDown())
    {
        const auto p = markers[(size_t) index].position;
        // The ray is fixed at the press. Deriving it again from the moving marker would lose the
        // direction once the marker reached the listener.
        radialDirection = { p.x - listenerPosition.x, p.y - listenerPosition.y, p.z - listenerPosition.z };
        radialDragActive = true;
    }
    repaint();
}

// Changes the displayed marker and nothing else; the move is reported on release.
void RoomTopViewComponent::mouseDrag(const juce::MouseEvent& e)
{
    if (dragIndex < 0 || dragIndex >= maxMarkers)
        return;

    const auto m = currentMapping();
    const auto pointer = m.toRoom(e.position);
    // The pointer may leave the room or the view during a drag, so it is clamped before either
    // kind of move uses it.
    const float x = std::clamp(pointer.x, m.room.minimum.x, m.room.maximum.x);
    const float y = std::clamp(pointer.y, m.room.minimum.y, m.room.maximum.y);
    auto& marker = markers[(size_t) dragIndex];

    if (! e.mods.isShiftDown())
    {
        // Letting go of Shift drops the ray, so pressing it again in the same drag takes a new ray
        // through wherever the marker is then.
        radialDragActive = false;
        // The top view gives no height, so a free drag keeps the marker's z.
        marker.position = { x, y, marker.position.z };
    }
    else
    {
        if (! radialDragActive)
        {
            const auto p = marker.position;
            radialDirection = { p.x - listenerPosition.x, p.y - listenerPosition.y, p.z - listenerPosition.z };
            radialDragActive = true;
        }
        marker.position = radialPosition(listenerPosition, radialDirection, x, y, m.room);
    }
    repaint();
}

void RoomTopViewComponent::mouseUp(const juce::MouseEvent&)
{
    if (dragIndex >= 0 && dragIndex < maxMarkers && onSpeakerMoved)
    {
        // A click without movement reports nothing: moving a loudspeaker
        // clears the alignment delays of every loudspeaker.
        const auto p = markers[(size_t) dragIndex].position;
        if (p.x != dragStartPosition.x || p.y != dragStartPosition.y || p.z != dragStartPosition.z)
            onSpeakerMoved(dragIndex, p);
    }
    // Cleared after the callback: if the handler calls showSpeakers directly, this marker still
    // counts as dragged and stays where it was dropped.
    dragIndex = -1;
    radialDragActive = false;
}

juce::MouseCursor RoomTopViewComponent::getMouseCursor()
{
    return showsDragCursorAt(getMouseXYRelative().toFloat()) ? juce::MouseCursor::DraggingHandCursor
                                                            : juce::MouseCursor::NormalCursor;
}

// Uses the same radius and strict comparison as markerNear, so the cursor's reach around a marker
// matches what a press picks.
bool RoomTopViewComponent::showsDragCursorAt(juce::Point<float> pointer) const noexcept
{
    if (! editable)
        return false;

    const auto m = currentMapping();
    const float radius = hitRadius(getWidth(), getHeight());
    for (int i = 0; i < markerCount; ++i)
    {
        const auto& marker = markers[(size_t) i];
        if (! marker.visible)
            continue;
        if (labelBounds[(size_t) i].contains(pointer) || m.toPixel(marker.position).getDistanceFrom(pointer) < radius)
            return true;
    }
    return false;
}

//==============================================================================
juce::Colour RoomTopViewComponent::markerColour(const SpeakerMarker& marker) const noexcept
{
    // Tested first, so an LFE marker keeps its colour at any height. Others change colour more
    // than 0.35 m above the listener: with the listener at 1.2 m, one at 1.5 m is cyan and one at
    // 1.6 m is yellow.
    if (marker.isLfe)
        return ui::purple;
    return marker.position.z > listenerPosition.z + 0.35f ? ui::yellow : ui::cyan;
}

void RoomTopViewComponent::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    const float s = sizeFactor(w, h);
    // Read once and passed down, so the whole frame is drawn with one setting.
    const bool edr = hdr::edrDrawingActive();
    const auto m = currentMapping();

    fillRounded(g, getLocalBounds().toFloat(), 7.0f, ui::panel);
    g.setColour(ui::outline.withAlpha((juce::uint8) 0xB8));
    g.drawRoundedRectangle(0.5f, 0.5f, (float) std::max(w - 1, 0), (float) std::max(h - 1, 0), 7.0f, 0.8f);

    g.setColour(hdr::tagged(ui::cyan.brighter(0.12f), hdr::tag::core, edr));
    g.setFont(juce::Font(12.5f, juce::Font::bold));
    g.drawText("Room Top View", Rectangle<int>(6, 0, std::max(w - 12, 0), std::min(h, 18)),
               juce::Justification::centredLeft, false);
    if (trackingActive)
    {
        const int band = std::min(w, 40);
        g.setColour(hdr::tagged(ui::green, hdr::tag::solidHot, edr));
        g.setFont(juce::Font(8.5f));
        g.drawText("TRACK", Rectangle<int>(w - band + 4, 0, std::max(band - 8, 0), std::min(h, 18)),
                   juce::Justification::centredRight, false);
    }

    paintRoom(g, m, s, edr);

    // paintMarkers must fill this before placeAndPaintLabels reads it. Entries of hidden markers
    // stay empty.
    std::array<Rectangle<float>, maxMarkers> occupied;
    paintMarkers(g, m, s, edr, occupied);
    placeAndPaintLabels(g, m, s, edr, occupied);
    paintListenerAndHead(g, m, s, edr);

    if (editable)
    {
        g.setColour(ui::textMuted);
        g.setFont(juce::Font(9.0f));
        g.drawText(hintText, Rectangle<int>(6, h - std::min(h, 16), std::max(w - 12, 0), std::min(h, 16)),
                   juce::Justification::centredRight, false);
    }
}

void RoomTopViewComponent::paintRoom(juce::Graphics& g, const Mapping& m, float, bool) const
{
    const auto r = m.roomBounds();
    g.setColour(ui::panelRaised.darker(0.08f));
    g.fillRect(r);
    g.setColour(ui::outline.brighter(0.18f));
    g.drawRect(r, 1.4f);

    g.setColour(ui::grid.withAlpha((juce::uint8) 0xDB));
    g.drawLine(r.getCentreX(), r.getY(), r.getCentreX(), r.getBottom(), 0.8f);
    g.drawLine(r.getX(), r.getCentreY(), r.getRight(), r.getCentreY(), 0.8f);

    // Eleven lines cut each side into twelfths; the sixth falls on the centre and is drawn
    // stronger. Rounding to whole pixels keeps the one-pixel lines from smearing over two.
    for (int i = 1; i <= 11; ++i)
    {
        g.setColour(ui::grid.withAlpha((juce::uint8) (i == 6 ? 0x2E : 0x17)));
        g.fillRect(Rectangle<float>(std::round(r.getX() + r.getWidth() * (float) i / 12.0f), r.getY(), 1.0f, r.getHeight()));
        g.fillRect(Rectangle<float>(r.getX(), std::round(r.getY() + r.getHeight() * (float) i / 12.0f), r.getWidth(), 1.0f));
    }

    g.setColour(ui::textMuted);
    g.setFont(juce::Font(7.5f));
    // The captions lie outside the room rectangle: FRONT uses the 14 pixel padding above it, BACK
    // the 7 pixels below plus the margin.
    g.drawText("FRONT", Rectangle<float>(r.getX(), r.getY() - 10.0f, r.getWidth(), 9.0f), juce::Justification::centred, false);
    g.drawText("BACK", Rectangle<float>(r.getX(), r.getBottom() + 1.0f, r.getWidth(), 9.0f), juce::Justification::centred, false);
}

void RoomTopViewComponent::paintMarkers(juce::Graphics& g, const Mapping& m, float s, bool edr,
                                        std::array<Rectangle<float>, maxMarkers>& occupied) const
{
    const auto head = m.toPixel(headPosition);
    for (int i = 0; i < markerCount; ++i)
    {
        const auto& marker = markers[(size_t) i];
        if (! marker.visible)
            continue;

        const auto colour = markerColour(marker);
        const auto p = m.toPixel(marker.position);
        const auto body = markerBody(p, s);

        g.setColour(hdr::tagged(colour, hdr::tag::innerGlow, edr));
        g.drawLine(p.x, p.y, head.x, head.y, 0.7f);

        // Painted from the largest layer inwards, since each covers the middle of the one before.
        // The near-black plate separates the glow from the body, so the body must come after it.
        fillRounded(g, body.expanded(3.0f), 4.0f, hdr::tagged(colour, hdr::tag::outerGlow, edr));
        fillRounded(g, body.expanded(2.0f), 3.5f, hdr::tagged(colour, hdr::tag::middleGlow, edr));
        fillRounded(g, body.expanded(1.0f), 3.0f, hdr::tagged(colour, hdr::tag::innerGlow, edr));
        fillRounded(g, body.expanded(1.3f), 2.4f, juce::Colours::black.withAlpha((juce::uint8) 0xF0));
        fillRounded(g, body, 2.0f, hdr::tagged(colour, hdr::tag::solid, edr));

        g.setColour(ui::background.withAlpha((juce::uint8) 0xC7));
        g.fillEllipse(Rectangle<float>(4.2f * s, 4.2f * s).withCentre({ p.x, p.y + 1.05f * s }));
        g.setColour(hdr::tagged(colour.brighter(0.25f), hdr::tag::solidHottest, edr));
        g.fillEllipse(Rectangle<float>(2.0f * s, 2.0f * s).withCentre({ p.x, p.y - 2.7f * s }));

        // Two pixels here and one more in the label test keep labels clear of the outer glow,
        // which reaches three pixels beyond the body.
        occupied[(size_t) i] = body.expanded(2.0f);
    }
}

// Places labels greedily in index order: each takes the first candidate that clears the earlier
// labels and the other markers' bodies. Not const, because the rectangles are stored for mouse
// hits.
void RoomTopViewComponent::placeAndPaintLabels(juce::Graphics& g, const Mapping& m, float s, bool edr,
                                               const std::array<Rectangle<float>, maxMarkers>& occupied)
{
    const int w = getWidth(), h = getHeight();
    // Emptied first, so that hidden or removed loudspeakers leave no clickable area behind.
    for (auto& bounds : labelBounds)
        bounds = {};

    const float lh = std::min(10.5f * s, 15.0f);
    const float innerH = (float) std::max(h - 10, 0);
    const float topBand = std::min(innerH, 19.0f);
    const float rest = innerH - topBand;
    const float minY = topBand + 5.0f;
    // Lowest top edge of a label, leaving room for the hint line when editable. For h = 300 and s
    // = 1.2, lh is 12.6 and maxY is 5 + 290 - 17 - 12.6 = 265.4, so labels end at 278, above the
    // hint that starts at 284.
    const float maxY = 5.0f + innerH - std::min(rest, editable ? 17.0f : 3.0f) - lh;
    const auto head = m.toPixel(headPosition);
    const juce::Font font(std::min(7.2f * s, 10.5f), juce::Font::bold);

    for (int i = 0; i < markerCount; ++i)
    {
        const auto& marker = markers[(size_t) i];
        if (! marker.visible)
            continue;

        // Width is estimated from the character count: "1 L" gives 32.2 and is raised to 40, while
        // six characters give 51.4.
        const float lw = std::clamp(6.4f * (float) marker.label.length() + 13.0f, 40.0f, 76.0f);
        const float maxX = (float) std::max(w - 10, 0) + 5.0f - lw;
        const auto p = m.toPixel(marker.position);
        const auto outward = p - head;
        // The lower bound avoids dividing by zero when the marker sits exactly on the head. Then u
        // and across are both zero, and all candidates share one spot.
        const auto u = outward / std::max(outward.getDistanceFromOrigin(), 0.001f);
        const Point<float> across(-u.y, u.x);
        // Out along u by the box's own half extent in that direction, so a
        // label beside its loudspeaker does not cover it (straight above or
        // below, this is lh / 2).
        const float halfExtent = std::max(lh / 2.0f, std::abs(u.x) * lw / 2.0f + std::abs(u.y) * lh / 2.0f);
        const auto centre = p + u * (halfExtent + 8.0f * s + 5.0f);

        Rectangle<float> chosen;
        for (int k = 0; k < labelCandidates; ++k)
        {
            // Candidates alternate sideways in growing steps: 0, +1, -1, +2, -2 and so on, each
            // step one label height plus 3 pixels. Every eighth candidate also moves the row 7
            // pixels further out, so k = 9 lies 5 steps to the positive side and 7 pixels outward.
            const int lateral = (k + 1) / 2;
            const float side = k == 0 ? 0.0f : (k % 2 == 1 ? 1.0f : -1.0f);
            const auto c = centre + across * (side * (float) lateral * (lh + 3.0f)) + u * ((float) (k / 8) * 7.0f);
            // The lower limit is applied last, so in a view too small for the label the left and
            // top margins win. std::clamp would not do here, as it requires its limits to be in
            // order.
            const float x = std::max(std::min(c.x - lw / 2.0f, maxX), 5.0f);
            const float y = std::max(std::min(c.y - lh / 2.0f, maxY), minY);
            chosen = { x, y, lw, lh };

            bool blocked = false;
            for (int j = 0; j < markerCount && ! blocked; ++j)
            {
                // Labels after i have not been placed yet, so just the earlier ones are compared.
                // The label's own marker is left out of the body test below.
                if (j < i && ! labelBounds[(size_t) j].isEmpty() && chosen.intersects(labelBounds[(size_t) j].expanded(2.0f)))
                    blocked = true;
                else if (j != i && markers[(size_t) j].visible && chosen.intersects(occupied[(size_t) j].expanded(1.0f)))
                    blocked = true;
            }
            // If all candidates are blocked, the last one tried is kept, so a crowded label may
            // overlap but is still drawn and clickable.
            if (! blocked)
                break;
        }

        labelBounds[(size_t) i] = chosen;
        const auto colour = markerColour(marker);
        fillRounded(g, chosen.expanded(3.0f), 5.0f, hdr::tagged(colour, hdr::tag::outerGlow, edr));
        fillRounded(g, chosen.expanded(2.0f), 4.5f, hdr::tagged(colour, hdr::tag::middleGlow, edr));
        fillRounded(g, chosen.expanded(1.0f), 4.0f, hdr::tagged(colour, hdr::tag::innerGlow, edr));
        fillRounded(g, chosen, 3.0f, ui::background.withAlpha((juce::uint8) 0xF5));
        g.setColour(hdr::tagged(colour, hdr::tag::core, edr));
        g.drawRoundedRectangle(chosen.reduced(0.4f), 3.0f, 0.8f);
        g.setFont(font);
        g.drawFittedText(marker.label, Rectangle<float>(chosen.getX() + 3.0f, chosen.getY(), lw - 6.0f, lh).toNearestInt(),
                         juce::Justification::centred, 1, 0.85f);
    }
}

// The thin cross marks the reference position and stays put while the head circle follows
// headPosition. Both are painted last, so the filled circle hides the ends of the marker lines.
void RoomTopViewComponent::paintListenerAndHead(juce::Graphics& g, const Mapping& m, float s, bool edr) const
{
    const auto listener = m.toPixel(listenerPosition);
    g.setColour(ui::textMuted.withAlpha((juce::uint8) 0x8C));
    g.drawEllipse(Rectangle<float>(8.0f, 8.0f).withCentre(listener), 0.8f);
    g.drawLine(listener.x - 5.0f, listener.y, listener.x + 5.0f, listener.y, 0.7f);
    g.drawLine(listener.x, listener.y - 5.0f, listener.x, listener.y + 5.0f, 0.7f);

    const auto head = m.toPixel(headPosition);
    const float r = 7.5f * s;
    const auto outline = trackingActive ? hdr::tagged(ui::green, hdr::tag::solidHot, edr)
                                        : hdr::tagged(ui::text, hdr::tag::title, edr);
    g.setColour(ui::background);
    g.fillEllipse(Rectangle<float>(2.0f * r, 2.0f * r).withCentre(head));
    g.setColour(outline);
    g.drawEllipse(Rectangle<float>(2.0f * r, 2.0f * r).withCentre(head), 1.8f);

    // Yaw 0 faces the front (up), positive yaw turns to the right; the ears
    // turn with the head.
    const Point<float> facing(std::sin(headYaw), -std::cos(headYaw));
    // A quarter turn clockwise on screen: facing (0, -1) gives (1, 0), the right ear on the right.
    // At a yaw of 90 degrees, facing is (1, 0) and the right ear points down, towards the back.
    const Point<float> rightward(-facing.y, facing.x);
    for (const float side : { -1.0f, 1.0f })
        g.fillEllipse(Rectangle<float>(4.0f, 4.0f).withCentre(head + rightward * (side * r)));

    juce::Path arrow;
    // Runs from the head's centre to 11 pixels beyond its circle, so the tip stays visible at any
    // size factor.
    arrow.addArrow({ head, head + facing * (r + 11.0f) }, 1.6f, 5.0f, 5.0f);
    g.fillPath(arrow);
}
} // namespace hlv
