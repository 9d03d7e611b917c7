/*
 * Derives from a loudspeaker's axis and radiator size how much sound it gives to the diffuse field
 * and, in four bands, to a listener. An LFE speaker or one without a usable axis counts as
 * omnidirectional and gets gains of 1 from both functions.
 */
#include "engine/room/SpeakerRadiation.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr float referenceRadiatorMetres = 0.12f;

    float length(Vec3 v)
    {
        return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    }

    Vec3 normalised(Vec3 v)
    {
        const float l = length(v);
        if (l <= 1e-8f)
            return {};
        return { v.x / l, v.y / l, v.z / l };
    }
} // namespace

float diffuseSpeakerRadiationGain(const VirtualSpeaker& speaker)
{
    if (speaker.isLfe || length(speaker.axis) <= 1e-5f)
        return 1.0f;

    const float r = speaker.radiatorSize / referenceRadiatorMetres;
    // Ranges from 0.75 for small radiators to 1.5 at twice the reference size, where it stops
    // growing.
    float e = r < 0.5f ? 0.75f : 0.5f + 0.5f * std::min(r, 2.0f);
    e = std::clamp(e, 0.0f, 1.5f);

    // Falls as the radiator grows: about 0.83 at e = 0.75, 0.78 at e = 1 and 0.68 at e = 1.5.
    const float g = 0.38559997f + 0.32f * (1.0f - 0.24f * e) + 0.28f * (1.0f - 0.45f * e);
    return std::clamp(g, 0.35f, 1.0f);
}

std::array<float, 4> speakerDirectivityGains(const VirtualSpeaker& speaker, Vec3 listener)
{
    const Vec3 toListener { listener.x - speaker.position.x, listener.y - speaker.position.y, listener.z - speaker.position.z };

    if (speaker.isLfe || length(speaker.axis) <= 1e-5f || length(toListener) <= 1e-5f)
        return { 1.0f, 1.0f, 1.0f, 1.0f };

    const Vec3 a = normalised(speaker.axis);
    const Vec3 u = normalised(toListener);
    // Maps the cosine of the angle off the axis to 0..1: 1 in front, 0.5 at the side, 0 behind.
    const float onAxis = std::clamp((a.x * u.x + a.y * u.y + a.z * u.z + 1.0f) * 0.5f, 0.0f, 1.0f);
    const float beaming = std::clamp(speaker.radiatorSize / referenceRadiatorMetres, 0.5f, 2.0f);

    // Directly behind the speaker the powers vanish and leave 1, 0.88, 0.56 and 0.24; on the axis
    // all four are 1.
    return { 1.0f,
             0.88f + 0.12f * std::pow(onAxis, 0.4f * beaming),
             0.56f + 0.44f * std::pow(onAxis, 1.15f * beaming),
             0.24f + 0.76f * std::pow(onAxis, 2.35f * beaming) };
}
} // namespace hlv
