#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/RoomModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

namespace hlv
{
// The room seen from above with its loudspeakers, the listener and the head.
// Placeholder drawing without editing: the full top view replaces this file.
class RoomTopViewComponent : public juce::Component
{
public:
    struct SpeakerMarker
    {
        Vec3 position;
        juce::String label;
        bool isLfe = false;
        bool visible = true;
    };

    static constexpr int maxMarkers = 64;

    RoomTopViewComponent();
    ~RoomTopViewComponent() override;

    void paint(juce::Graphics&) override;

    std::function<void(int, Vec3)> onSpeakerMoved;
    std::function<void(int)> onSpeakerSelected;
    std::function<void(int, juce::Point<int>)> onSpeakerLabelMenu;
    std::array<SpeakerMarker, maxMarkers> markers {};
    int markerCount = 0;
    Vec3 headPosition = coordinates::referenceListeningPosition;
    Vec3 listenerPosition = coordinates::referenceListeningPosition;
    float headYaw = 0.0f;
    bool trackingActive = false;
    bool editable = false;
    bool labelMenuEnabled = true;
    RoomDescription room = fixedRoomDescription;
    int dragIndex = -1;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RoomTopViewComponent)
};
} // namespace hlv
