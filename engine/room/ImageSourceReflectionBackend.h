#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/RoomModel.h"

#include <array>
#include <vector>

namespace hlv
{
struct ReflectionCalculationOptions
{
    // Second-order paths only from 2; first-order paths always.
    int maxOrder = 2;
    // Below 1 the result is empty.
    int maxPaths = 64;
    float minimumLevelDb = -48.0f;
    float speedOfSound = 343.0f;
};

struct ReflectionPath
{
    int speakerIndex = 0;
    int order = 1;
    // First reflection (nearest the loudspeaker), then the second; the second
    // entries are surface 0 and (0, 0, 0) for a first-order path.
    std::array<RoomSurface, 2> surfaces { RoomSurface::leftWall, RoomSurface::leftWall };
    std::array<Vec3, 2> points {};
    Vec3 imagePosition;
    // Unit vector from the listener towards the last reflection point;
    // (0, 0, 0) when that point is within 1e-8 m of the listener.
    Vec3 direction;
    float length = 0.0f;
    float delaySeconds = 0.0f;
    // Product of sqrt(1 - absorption) over the path's surfaces.
    float reflectionGain = 0.0f;
    // |loudspeaker gain| x reflectionGain / max(length, 0.1).
    float amplitude = 0.0f;
};

struct ReflectionCalculationResult
{
    // Sorted by delay, shortest first.
    std::vector<ReflectionPath> paths;
    int candidateCount = 0;
    int discardedCount = 0;
};

// Specular first- and second-order paths from the loudspeakers to the
// listener in a shoebox room. Stateless; safe on any thread (allocates, so
// never on the audio thread).
class ImageSourceReflectionBackend
{
public:
    static ReflectionCalculationResult calculate(const RoomDescription& room,
                                                 const std::array<RoomSurfaceProperties, 6>& surfaces,
                                                 const SpeakerLayout& layout,
                                                 Vec3 listener,
                                                 ReflectionCalculationOptions options);
};
} // namespace hlv
