#pragma once

#if __has_include("engine/room/EarlyReflectionRenderer.h")
#include "engine/room/EarlyReflectionRenderer.h"
#else
#include <array>
namespace hlv
{
// The room engine's coherent response record (same shape), until the engine
// that computes it is part of the build.
struct CoherentFrequencyResponse
{
    static constexpr int pointCount = 192;
    std::array<std::array<float, pointCount>, 3> magnitudeDb {};
    std::array<bool, 3> hasChannel {};
    float reflectionLevel = 0.0f;
    float maximumFrequencyHz = 0.0f;
    int pathCount = 0;
};
} // namespace hlv
#endif

#include <juce_gui_basics/juce_gui_basics.h>

namespace hlv
{
// The room-mode response graph of the Virtual Room page. Placeholder
// drawing: the full graph replaces this file.
class RoomModeResponseComponent : public juce::Component
{
public:
    RoomModeResponseComponent();
    ~RoomModeResponseComponent() override;

    void setResponse(const CoherentFrequencyResponse&);
    void paint(juce::Graphics&) override;

    CoherentFrequencyResponse response;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RoomModeResponseComponent)
};
} // namespace hlv
