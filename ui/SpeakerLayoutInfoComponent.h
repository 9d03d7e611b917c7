#pragma once

#include "engine/binaural/SceneModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <optional>

namespace hlv
{
// The strip with the reference listener position, the layout's name and the
// coordinates of up to sixteen loudspeakers as "x, y, z" texts. Clicking a
// text opens an inline editor over it; a valid typed triple is reported
// through onCoordinatesCommitted. Holds display copies only.
class SpeakerLayoutInfoComponent : public juce::Component
{
public:
    static constexpr int maxEntries = 16;

    SpeakerLayoutInfoComponent();
    ~SpeakerLayoutInfoComponent() override;

    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;
    void resized() override;

    // Takes the open editor's text as the edited row's new position.
    void commitCoordinates();

    // One refresh: labels and positions of the first loudspeakers (the row
    // being edited keeps its position), the listener and the layout's name;
    // the boxes are laid out again and the open editor stays on its box.
    void showLayout(const SpeakerLayout&, Vec3 listener);

    // Places the boxes of rows 0 .. entryCount - 1 for the current size.
    void layoutTriples();

    // x, y and z with two decimals, joined by ", ".
    static juce::String formatTriple(Vec3);
    // Three comma-separated parts (each trimmed and read as far as it reads
    // as a number; empty or unreadable is 0), else nothing.
    static std::optional<Vec3> parseTriple(const juce::String&);

    std::function<void(int index, Vec3 position)> onCoordinatesCommitted;
    std::array<juce::String, maxEntries> speakerLabels;
    std::array<Vec3, maxEntries> speakerPositions {};
    std::array<juce::Rectangle<float>, maxEntries> tripleBounds;
    juce::TextEditor coordinateEditor;
    Vec3 listenerPosition = coordinates::referenceListeningPosition;
    juce::String layoutName;
    int entryCount = 0;
    int editingIndex = -1;

private:
    int rowAt(juce::Point<int>) const noexcept;
    void placeEditor();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SpeakerLayoutInfoComponent)
};
} // namespace hlv
