/*
 * Saves the headphone EQ to a tree and restores it. The curve preset is split into two readable
 * properties, headphone type and measurement rig, and put together again from them on restore.
 */
#include "plugin/HeadphoneEqState.h"
#include "plugin/EqConfigData.h"
#include "plugin/StateValues.h"

namespace hlv::state
{
namespace
{
    const juce::Identifier hpeqType { "HPEQ" }, customName { "custom" }, headphoneTypeName { "headphoneType" },
        rigName { "measurementRig" }, dataName { "data" };
}

juce::ValueTree headphoneEqToTree(HeadphoneEq& headphoneEq)
{
    juce::ValueTree tree(hpeqType);
    const juce::ScopedLock lock(headphoneEq.lock);
    // The tests below use the enum's numeric values, so renumbering the presets would change what
    // is saved: 4 writes "overEar" and "5128".
    const int preset = static_cast<int>(headphoneEq.curvePreset);
    tree.setProperty(customName, headphoneEq.custom, nullptr);
    tree.setProperty(headphoneTypeName, preset == 2 || preset == 4 ? "overEar" : "inEar", nullptr);
    tree.setProperty(rigName, preset == 3 || preset == 4 ? "5128" : "711Gras", nullptr);
    if (headphoneEq.config)
        tree.setProperty(dataName, encodeEqConfigData(*headphoneEq.config), nullptr);
    return tree;
}

void restoreHeadphoneEq(HeadphoneEq& headphoneEq, const juce::ValueTree& hpeq)
{
    const juce::ScopedLock lock(headphoneEq.lock);
    headphoneEq.custom = hpeq.isValid() && readSwitch(hpeq, customName, false);

    // A missing or unknown text compares unequal, so an invalid tree ends up with the in-ear 711
    // preset.
    const bool overEar = hpeq.getProperty(headphoneTypeName).toString() == "overEar";
    const bool rig5128 = hpeq.getProperty(rigName).toString() == "5128";
    const auto preset = overEar && rig5128 ? morvel::CurvePreset::overEar5128
                        : rig5128          ? morvel::CurvePreset::inEar5128
                        : overEar          ? morvel::CurvePreset::overEar711Gras
                                           : morvel::CurvePreset::inEar711Gras;

    std::optional<morvel::EqConfig> configuration;
    if (const auto* data = hpeq.getPropertyPointer(dataName); data != nullptr && data->isString())
        configuration = decodeEqConfigData(data->toString());
    // An absent or undecodable "data" passes none on, which replaces any earlier configuration
    // instead of keeping it.
    headphoneEq.setConfiguration(std::move(configuration), preset);
}
} // namespace hlv::state
