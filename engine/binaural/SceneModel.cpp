/*
 * Places the virtual loudspeakers of a preset layout around a listener. A table describes each
 * loudspeaker by role, angles and distance; createSpeakerLayoutPreset turns those into positions
 * in the listener's frame, with x right, y front and z up, then rotates and shifts them by the
 * pose. The rotation helpers expect unit quaternions, which makeUnitQuaternion supplies. Unusable
 * input falls back to a defined value, such as the nearest preset, the identity or a zero vector.
 */
#include "engine/binaural/SceneModel.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr float pi = 3.14159265358979323846f;
    constexpr float earLevelDistance = 2.0f;
    constexpr float heightDistance = 2.828427f; // 2 m out and 2 m up
    constexpr float heightElevation = 45.0f;

    struct SpeakerDefinition
    {
        int32_t role = 0;
        float azimuthDeg = 0.0f;
        float elevationDeg = 0.0f;
        float distanceM = earLevelDistance;
        bool isLfe = false;
    };

    using Definitions = std::vector<SpeakerDefinition>;

    SpeakerDefinition earLevel(int32_t role, float azimuthDeg, bool isLfe = false)
    {
        return { role, azimuthDeg, 0.0f, earLevelDistance, isLfe };
    }

    SpeakerDefinition height(int32_t role, float azimuthDeg)
    {
        return { role, azimuthDeg, heightElevation, heightDistance, false };
    }

    Definitions extendLayout(const Definitions& base, const Definitions& rows)
    {
        Definitions result(base);
        result.insert(result.end(), rows.begin(), rows.end());
        return result;
    }

    using PresetTable = std::array<Definitions, speakerLayoutNames.size()>;

    // Entries must stay in the order of speakerLayoutNames, because one preset number indexes
    // both; they hold 2, 6, 8, 12, 14 and 16 loudspeakers. Row order within an entry also sets the
    // input channels.
    PresetTable buildPresetTable()
    {
        const Definitions stereo { earLevel(1, -30.0f), earLevel(2, 30.0f) };
        const Definitions surround51 = extendLayout(stereo, { earLevel(3, 0.0f), earLevel(4, 0.0f, true),
                                                              earLevel(5, -110.0f), earLevel(6, 110.0f) });
        const Definitions surround71 = extendLayout(surround51, { earLevel(7, -150.0f), earLevel(8, 150.0f) });
        const Definitions surround71Wides = extendLayout(surround71, { earLevel(9, -60.0f), earLevel(10, 60.0f) });
        const Definitions frontHeights { height(11, -45.0f), height(12, 45.0f) };
        const Definitions rearHeights { height(15, -135.0f), height(16, 135.0f) };
        const Definitions middleHeights { height(13, -90.0f), height(14, 90.0f) };

        return { stereo,
                 surround51,
                 surround71,
                 extendLayout(surround71, extendLayout(frontHeights, rearHeights)),
                 extendLayout(surround71Wides, extendLayout(frontHeights, rearHeights)),
                 extendLayout(surround71Wides, extendLayout(extendLayout(frontHeights, middleHeights), rearHeights)) };
    }

    int clampPreset(int preset)
    {
        // Preset -1 becomes 0 and preset 9 becomes 5.
        return std::clamp(preset, 0, static_cast<int>(speakerLayoutNames.size()) - 1);
    }

    const Definitions& definitionsForPreset(int preset)
    {
        // Built on the first call and shared afterwards; C++ runs this initialisation once even
        // with concurrent callers.
        static const PresetTable table = buildPresetTable();
        return table[static_cast<size_t>(clampPreset(preset))];
    }

    Vec3 add(const Vec3& a, const Vec3& b) { return { a.x + b.x, a.y + b.y, a.z + b.z }; }
    Vec3 subtract(const Vec3& a, const Vec3& b) { return { a.x - b.x, a.y - b.y, a.z - b.z }; }
    Vec3 cross(const Vec3& a, const Vec3& b)
    {
        return { a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
    }
} // namespace

UnitQuaternion makeUnitQuaternion(float w, float x, float y, float z)
{
    const float norm = std::sqrt(w * w + x * x + y * y + z * z);
    // The negated comparison makes a NaN norm land here as well.
    if (! (norm > 1e-8f) || ! std::isfinite(norm))
        return {};
    return { w / norm, x / norm, y / norm, z / norm };
}

UnitQuaternion normalisedOrientation(const ListenerPose& pose)
{
    return makeUnitQuaternion(pose.w, pose.x, pose.y, pose.z);
}

Vec3 rotate(const UnitQuaternion& q, const Vec3& v)
{
    // q v q* for a unit q, expanded: v + 2w (u x v) + 2 u x (u x v)
    const Vec3 u { q.x, q.y, q.z };
    // For a 90 degree turn about z (w = z = 0.7071) and v = (0, 2, 0), twiceT is (-2.828, 0, 0)
    // and uxT is (0, -2, 0), so the result is (-2, 0, 0): front turns to the left.
    const Vec3 t = cross(u, v);
    const Vec3 twiceT { 2.0f * t.x, 2.0f * t.y, 2.0f * t.z };
    const Vec3 uxT = cross(u, twiceT);
    return { v.x + q.w * twiceT.x + uxT.x, v.y + q.w * twiceT.y + uxT.y, v.z + q.w * twiceT.z + uxT.z };
}

Vec3 inverseRotate(const UnitQuaternion& q, const Vec3& v)
{
    // Negating the vector part gives the inverse only for a unit quaternion.
    return rotate({ q.w, -q.x, -q.y, -q.z }, v);
}

Vec3 axisTowards(const Vec3& from, const Vec3& target)
{
    const Vec3 d = subtract(target, from);
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    if (! (length > 1e-8f))
        return {};
    return { d.x / length, d.y / length, d.z / length };
}

const char* roleLabel(int role)
{
    // The position in this array is the role number used in the preset rows, so the two must
    // change together; role 0 appears in no preset.
    static constexpr std::array<const char*, 17> labels { "M",   "L",   "R",   "C",   "LFE", "Lss",
                                                          "Rss", "Lrs", "Rrs", "Lw",  "Rw",  "Ltf",
                                                          "Rtf", "Ltm", "Rtm", "Ltr", "Rtr" };
    if (role < 0 || role >= static_cast<int>(labels.size()))
        return "?";
    return labels[static_cast<size_t>(role)];
}

SpeakerLayout createSpeakerLayoutPreset(int preset, const ListenerPose& pose)
{
    const Definitions& rows = definitionsForPreset(preset);
    const UnitQuaternion orientation = normalisedOrientation(pose);

    SpeakerLayout layout;
    layout.name = speakerLayoutNames[static_cast<size_t>(clampPreset(preset))];
    layout.speakers.reserve(rows.size());

    for (size_t i = 0; i < rows.size(); ++i)
    {
        const SpeakerDefinition& row = rows[i];
        const float az = row.azimuthDeg * pi / 180.0f;
        const float el = row.elevationDeg * pi / 180.0f;
        const float d = row.distanceM;
        // Azimuth 0 is straight ahead and positive to the right: -30 degrees at 2 m gives (-1,
        // 1.732, 0), and a height row at 45 degrees gives (1.414, 1.414, 2).
        const Vec3 local { d * std::sin(az) * std::cos(el), d * std::cos(az) * std::cos(el), d * std::sin(el) };

        VirtualSpeaker speaker;
        // The row number, not the role, becomes id and input channel: row 8 is role 11 in 7.1.4
        // but role 9 in 9.1.4.
        speaker.id = static_cast<int32_t>(i);
        speaker.label = roleLabel(row.role);
        speaker.position = add(pose.position, rotate(orientation, local));
        speaker.axis = axisTowards(speaker.position, pose.position);
        speaker.role = row.role;
        speaker.inputChannel = static_cast<int32_t>(i);
        // Angles and distance stay relative to the listener; unlike position, they do not include
        // the pose's rotation.
        speaker.azimuth = az;
        speaker.elevation = el;
        speaker.distance = d;
        speaker.isLfe = row.isLfe;
        layout.speakers.push_back(std::move(speaker));
    }
    return layout;
}

// Replaces the whole layout, so changes made to single loudspeakers, such as gain or enabled,
// return to their defaults.
void SpeakerLayoutManager::resetSpeakers(const ListenerPose& pose)
{
    layout = createSpeakerLayoutPreset(presetIndex, pose);
}
} // namespace hlv
