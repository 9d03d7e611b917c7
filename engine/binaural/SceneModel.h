#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace hlv
{
struct Vec3
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct ListenerPose
{
    Vec3 position;
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    double timestampSeconds = 0.0;
    float confidence = 1.0f;
    bool tracking = true;
};

struct VirtualSpeaker
{
    int32_t id = 0;
    std::string label;
    Vec3 position;
    Vec3 axis;
    int32_t role = 0;
    int32_t inputChannel = 0;
    float azimuth = 0.0f;
    float elevation = 0.0f;
    float distance = 0.0f;
    float gain = 1.0f;
    bool isLfe = false;
    bool enabled = true;
    float alignmentDelay = 0.0f;
    float radiatorSize = 0.12f;
    float calibrationDistance = 2.0f;
};

struct SpeakerLayout
{
    std::string name;
    std::vector<VirtualSpeaker> speakers;
};

namespace coordinates
{
    inline constexpr Vec3 referenceListeningPosition { 0.0f, 0.9f, 1.2f };
}

inline constexpr std::array<const char*, 6> speakerLayoutNames { "2.0", "5.1", "7.1", "7.1.4", "9.1.4", "9.1.6" };

// Orientation with a norm of 1; the identity unless built from a usable quaternion.
struct UnitQuaternion
{
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Divides by the norm; a norm of at most 1e-8 (or a non-finite one) gives the identity.
UnitQuaternion makeUnitQuaternion(float w, float x, float y, float z);
UnitQuaternion normalisedOrientation(const ListenerPose& pose);

// q (x) v (x) q*
Vec3 rotate(const UnitQuaternion& q, const Vec3& v);
// q* (x) v (x) q, the inverse of rotate
Vec3 inverseRotate(const UnitQuaternion& q, const Vec3& v);

// Unit vector from `from` towards `target`; (0, 0, 0) when the two are within 1e-8 m.
Vec3 axisTowards(const Vec3& from, const Vec3& target);

// Label of a channel role 0..16; "?" outside that range.
const char* roleLabel(int role);

SpeakerLayout createSpeakerLayoutPreset(int preset, const ListenerPose& pose);

struct SpeakerLayoutManager
{
    int32_t presetIndex = 0;
    SpeakerLayout layout;

    void resetSpeakers(const ListenerPose& pose);
};
} // namespace hlv
