#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/RoomModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

namespace hlv
{
// The room seen from above with the loudspeakers, their labels, the
// listener's reference position and the (tracked) head. Loudspeakers can be
// dragged; a finished drag is reported through onSpeakerMoved. Holds display
// copies only and never calls the processor.
class RoomTopViewComponent : public juce::Component
{
public:
    static constexpr int maxMarkers = 64;

    struct SpeakerMarker
    {
        Vec3 position;
        juce::String label;
        bool isLfe = false;
        bool visible = true;
    };

    // Room metres to view pixels and back, for one view size and room.
    struct Mapping
    {
        RoomDescription room;
        float scale = 0.0f;
        float left = 0.0f, top = 0.0f;  // the room rectangle's corner
        float roomWidth = 0.0f, roomLength = 0.0f; // in pixels

        juce::Point<float> toPixel(Vec3 p) const noexcept;
        // x and y of the pixel in metres (not clamped).
        juce::Point<float> toRoom(juce::Point<float> pixel) const noexcept;
        juce::Rectangle<float> roomBounds() const noexcept { return { left, top, roomWidth, roomLength }; }
    };
    static Mapping mappingFor(int width, int height, const RoomDescription&) noexcept;

    // min(w, h) / 360 within 1.2..1.8; markers, labels and head grow with it.
    static float sizeFactor(int width, int height) noexcept;
    static float hitRadius(int width, int height) noexcept { return 15.0f * sizeFactor(width, height); }
    // A marker's body around its pixel position.
    static juce::Rectangle<float> markerBody(juce::Point<float> pixel, float s) noexcept;

    RoomTopViewComponent();
    ~RoomTopViewComponent() override;

    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;
    juce::MouseCursor getMouseCursor() override;
    // The dragging hand while editable over a visible marker or its label.
    bool showsDragCursorAt(juce::Point<float> position) const noexcept;
    void paint(juce::Graphics&) override;

    // One refresh of the loudspeakers: up to 64 markers labelled with their
    // host input number and label ("1 L"); the marker being dragged keeps
    // the position the view gave it.
    void showSpeakers(const SpeakerLayout&);
    // A marker's label: host input number (input channel, at least 0, plus 1),
    // a blank and the loudspeaker's label.
    static juce::String markerLabel(const VirtualSpeaker&);

    // Where a Shift drag along the listener ray through `start` ends for a
    // pointer at (pointerX, pointerY) metres (already clamped into the room).
    static Vec3 radialPosition(Vec3 listener, Vec3 direction, float pointerX, float pointerY,
                               const RoomDescription&) noexcept;

    std::function<void(int index, Vec3 position)> onSpeakerMoved;
    std::function<void(int index)> onSpeakerSelected;
    std::function<void(int index, juce::Point<int> screenPosition)> onSpeakerLabelMenu;

    std::array<SpeakerMarker, maxMarkers> markers;
    int markerCount = 0;
    Vec3 headPosition = coordinates::referenceListeningPosition;
    Vec3 listenerPosition = coordinates::referenceListeningPosition;
    float headYaw = 0.0f;
    bool trackingActive = false;
    bool editable = false;
    bool labelMenuEnabled = true;
    RoomDescription room = fixedRoomDescription;
    int dragIndex = -1;
    std::array<juce::Rectangle<float>, maxMarkers> labelBounds;
    bool radialDragActive = false;
    Vec3 radialDirection {};

    static constexpr const char* hintText = "Drag a speaker; DSP updates on release";

private:
    Mapping currentMapping() const noexcept;
    int markerNear(juce::Point<float> pixel) const noexcept;
    int labelAt(juce::Point<float> pixel) const noexcept;
    juce::Colour markerColour(const SpeakerMarker&) const noexcept;
    void paintRoom(juce::Graphics&, const Mapping&, float s, bool edr) const;
    void paintMarkers(juce::Graphics&, const Mapping&, float s, bool edr,
                      std::array<juce::Rectangle<float>, maxMarkers>& occupied) const;
    void placeAndPaintLabels(juce::Graphics&, const Mapping&, float s, bool edr,
                             const std::array<juce::Rectangle<float>, maxMarkers>& occupied);
    void paintListenerAndHead(juce::Graphics&, const Mapping&, float s, bool edr) const;

    Vec3 dragStartPosition {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RoomTopViewComponent)
};
} // namespace hlv
