/*
 * Shows the listener position, the layout name and the speaker coordinates, and lets one triple at
 * a time be edited through a single shared text editor. showLayout copies the data in, and
 * layoutTriples works out the boxes that drawing, hit testing and editor placement all use.
 * mouseDown opens the editor on a row; commitCoordinates parses its text, stores and reports a
 * valid result, and closes it. editingIndex ties these together: it is -1 when nothing is edited,
 * otherwise the row whose text paint skips and whose position showLayout leaves alone.
 */
#include "ui/SpeakerLayoutInfoComponent.h"

#include "ui/HlvPalette.h"

#include <algorithm>

namespace hlv
{
namespace
{
constexpr float boxWidth = 88.0f, boxHeight = 18.0f;
// The pitch of 126 holds a 33 px label, an 88 px box and a 5 px gap. Starting at 39 puts the first
// label at x = 6, in line with the header text.
constexpr int firstBoxX = 39, boxPitchX = 126, boxPitchY = 19;
constexpr int labelWidth = 33;

juce::String twoDecimals(float value)
{
    return juce::String(value, 2);
}

float readNumber(const juce::String& part)
{
    // Adding zero turns a lone "-" (read as -0) into 0.
    return part.trim().getFloatValue() + 0.0f;
}
} // namespace

SpeakerLayoutInfoComponent::SpeakerLayoutInfoComponent()
{
    coordinateEditor.setFont(juce::Font(10.0f));
    coordinateEditor.setText({}, false);
    coordinateEditor.setJustification(juce::Justification::centred);
    coordinateEditor.setInputRestrictions(20, "-0123456789., ");
    coordinateEditor.setSelectAllWhenFocused(true);
    coordinateEditor.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    coordinateEditor.setIndents(2, 2);
    // Return and focus loss both commit. Whichever comes second finds editingIndex at -1 and does
    // nothing.
    coordinateEditor.onReturnKey = [this] { commitCoordinates(); };
    coordinateEditor.onFocusLost = [this] { commitCoordinates(); };
    // Added hidden; mouseDown makes it visible.
    addChildComponent(coordinateEditor);
}

SpeakerLayoutInfoComponent::~SpeakerLayoutInfoComponent()
{
    // Going away must not commit through a focus change.
    coordinateEditor.onFocusLost = nullptr;
    coordinateEditor.onReturnKey = nullptr;
}

juce::String SpeakerLayoutInfoComponent::formatTriple(Vec3 p)
{
    return twoDecimals(p.x) + ", " + twoDecimals(p.y) + ", " + twoDecimals(p.z);
}

std::optional<Vec3> SpeakerLayoutInfoComponent::parseTriple(const juce::String& text)
{
    // Split at every comma; empty parts count.
    juce::StringArray parts;
    int start = 0;
    for (;;)
    {
        const int comma = text.indexOfChar(start, ',');
        // The rest after the last comma is a part even when empty, so "1,2," has three parts and
        // reads as 1, 2, 0, while "1,2" is refused.
        if (comma < 0)
        {
            parts.add(text.substring(start));
            break;
        }
        parts.add(text.substring(start, comma));
        start = comma + 1;
    }

    if (parts.size() != 3)
        return std::nullopt;
    return Vec3 { readNumber(parts[0]), readNumber(parts[1]), readNumber(parts[2]) };
}

void SpeakerLayoutInfoComponent::layoutTriples()
{
    const int w = getWidth(), h = getHeight();
    // A box starting at or before this x ends at least 6 px before the right edge. At a width of
    // 600 the limit is 506: boxes start at 39, 165, 291 and 417, and the fifth, at 543, wraps.
    const int wrapAfter = std::max(w - 12, 0) - 82;
    int x = firstBoxX;
    int y = std::min(std::max(h - 4, 0), 17) + 2;

    for (int i = 0; i < maxEntries; ++i)
    {
        // Unused rows get empty boxes, so a shorter layout leaves no old box behind to be clicked.
        if (i >= entryCount)
        {
            tripleBounds[(size_t) i] = {};
            continue;
        }
        // The first test keeps at least one box on each line, however narrow the strip is.
        if (x != firstBoxX && x > wrapAfter)
        {
            x = firstBoxX;
            y += boxPitchY;
        }
        tripleBounds[(size_t) i] = { (float) x, (float) y, boxWidth, boxHeight };
        x += boxPitchX;
    }

    placeEditor();
}

void SpeakerLayoutInfoComponent::placeEditor()
{
    if (editingIndex >= 0 && editingIndex < maxEntries)
        coordinateEditor.setBounds(tripleBounds[(size_t) editingIndex].toNearestInt());
}

void SpeakerLayoutInfoComponent::resized()
{
    layoutTriples();
}

void SpeakerLayoutInfoComponent::showLayout(const SpeakerLayout& layout, Vec3 listener)
{
    entryCount = std::min(maxEntries, (int) layout.speakers.size());
    for (int i = 0; i < entryCount; ++i)
    {
        const auto& speaker = layout.speakers[(size_t) i];
        speakerLabels[(size_t) i] = juce::String(speaker.label);
        // A refresh during editing must not replace the position of the row being typed into; its
        // label is still updated.
        if (i != editingIndex)
            speakerPositions[(size_t) i] = speaker.position;
    }
    listenerPosition = listener;
    layoutName = juce::String(layout.name);
    layoutTriples();
    repaint();
}

int SpeakerLayoutInfoComponent::rowAt(juce::Point<int> p) const noexcept
{
    for (int i = 0; i < entryCount; ++i)
        if (tripleBounds[(size_t) i].contains(p.toFloat()))
            return i;
    return -1;
}

// The row is looked up before the open edit is committed, because the commit's callback could lay
// the boxes out again. A click outside the boxes just commits and closes.
void SpeakerLayoutInfoComponent::mouseDown(const juce::MouseEvent& e)
{
    const int row = rowAt(e.getPosition());
    if (editingIndex >= 0)
        commitCoordinates();
    if (row < 0)
        return;

    // Set before placeEditor, which takes the box from this index.
    editingIndex = row;
    coordinateEditor.setText(formatTriple(speakerPositions[(size_t) row]), false);
    placeEditor();
    coordinateEditor.setVisible(true);
    coordinateEditor.toFront(true);
    // Focus can only be taken by a component that is showing, so this follows setVisible.
    coordinateEditor.grabKeyboardFocus();
    coordinateEditor.selectAll();
    repaint();
}

void SpeakerLayoutInfoComponent::commitCoordinates()
{
    if (editingIndex < 0 || editingIndex >= entryCount)
        return;

    const int row = editingIndex;
    // Text that does not parse is dropped and the old position stays. On success editingIndex is
    // still set during the callback, so a showLayout made from there keeps the value just stored.
    if (const auto position = parseTriple(coordinateEditor.getText()))
    {
        speakerPositions[(size_t) row] = *position;
        if (onCoordinatesCommitted)
            onCoordinatesCommitted(row, *position);
    }

    // Cleared before hiding: the focus loss that hiding causes commits again.
    editingIndex = -1;
    coordinateEditor.setVisible(false);
    repaint();
}

void SpeakerLayoutInfoComponent::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();

    g.setColour(ui::panel);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 6.0f);
    g.setColour(ui::outline.withAlpha((juce::uint8) 0x9E));
    g.drawRoundedRectangle(0.5f, 0.5f, (float) std::max(w - 1, 0), (float) std::max(h - 1, 0), 6.0f, 1.0f);

    const auto header = "Reference listener (m): (" + formatTriple(listenerPosition) + ")    Layout: " + layoutName
                      + "    | click coordinate triples to edit";
    g.setColour(ui::textMuted);
    g.setFont(juce::Font(10.0f));
    g.drawText(header, juce::Rectangle<int>(6, 0, std::max(w - 12, 0), std::min(h, 16)),
               juce::Justification::centredLeft, true);

    const juce::Font labelFont(10.0f, juce::Font::bold), tripleFont(10.0f);
    for (int i = 0; i < entryCount; ++i)
    {
        const auto box = tripleBounds[(size_t) i];
        g.setColour(ui::text);
        g.setFont(labelFont);
        g.drawText(speakerLabels[(size_t) i] + ":",
                   juce::Rectangle<float>(box.getX() - (float) labelWidth, box.getY(), (float) labelWidth, box.getHeight()),
                   juce::Justification::centredRight, true);

        // The editor covers this box, so only the label is drawn for the row.
        if (i == editingIndex)
            continue;
        g.setColour(ui::textMuted);
        g.setFont(tripleFont);
        g.drawText(formatTriple(speakerPositions[(size_t) i]), box, juce::Justification::centred, true);
    }
}
} // namespace hlv
