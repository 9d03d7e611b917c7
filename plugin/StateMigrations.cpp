/*
 * Rewrites two root attributes in place, each only when its version number is behind and the
 * attribute exists.
 */
#include "plugin/StateMigrations.h"
#include "plugin/StateValues.h"

#include <cmath>

namespace hlv::state
{
void migrateLegacyRootAttributes(juce::ValueTree& root)
{
    static const juce::Identifier earlyVersion { "earlyReflectionRangeVersion" }, presetVersion { "roomPresetOrderVersion" },
        earlyAmount { "earlyReflectionsAmount" }, roomPreset { "roomPreset" };

    // A missing version counts as 1. The version is not raised here, so a second run on the same
    // tree would turn 30 into 10.
    if (readNumber(root, earlyVersion, 1.0) < currentEarlyReflectionRangeVersion && root.hasProperty(earlyAmount))
    {
        // The old default of 90 maps onto today's 30.
        const float old = (float) readNumber(root, earlyAmount, 90.0);
        root.setProperty(earlyAmount, juce::jlimit(0.0f, 100.0f, old / 3.0f), nullptr);
    }

    if (readNumber(root, presetVersion, 1.0) < currentRoomPresetOrderVersion && root.hasProperty(roomPreset))
    {
        // Limited to 2 before the cast, so a huge number cannot overflow: 0 gives 1, 7 gives 3.
        const double n = std::nearbyint(readNumber(root, roomPreset, 0.0));
        root.setProperty(roomPreset, n < 0.0 ? 1 : (int) std::min(n, 2.0) + 1, nullptr);
    }
}
} // namespace hlv::state
