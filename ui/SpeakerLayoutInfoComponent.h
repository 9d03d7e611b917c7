#pragma once

#include "engine/binaural/SceneModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

namespace hlv
{
// The listener position, the layout name and up to sixteen loudspeaker
// coordinates. Placeholder drawing without editing: the full coordinates
// view replaces this file.
class SpeakerLayoutInfoComponent : public juce::Component
{
public:
    static constexpr int maxEntries = 16;

    SpeakerLayoutInfoComponent();
    ~SpeakerLayoutInfoComponent() override;

    void paint(juce::Graphics&) override;
    void resized() override;

    void commitCoordinates();

    std::function<void(int, Vec3)> onCoordinatesCommitted;
    std::array<juce::String, maxEntries> speakerLabels;
    std::array<Vec3, maxEntries> speakerPositions {};
    std::array<juce::Rectangle<float>, maxEntries> tripleBounds {};
    juce::TextEditor coordinateEditor;
    Vec3 listenerPosition = coordinates::referenceListeningPosition;
    juce::String layoutName;
    int entryCount = 0;
    int editingIndex = -1;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SpeakerLayoutInfoComponent)
};
} // namespace hlv
