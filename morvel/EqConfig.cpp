/*
 * Converts an EqConfig to a juce::ValueTree and back. The writer puts the version, preamp and
 * source name on the root and adds one child per filter, in order. The reader stops at the first
 * item that fails a type or range check, so a caller gets a complete config or nothing. Both
 * directions share the identifiers and type texts below, so renaming one makes trees written
 * earlier unreadable.
 */
#include "morvel/EqConfig.h"

#include <cmath>

namespace morvel
{
namespace
{
const juce::Identifier configType { "MORVEL_CONFIG" };
const juce::Identifier filterNodeType { "FILTER" };
const juce::Identifier versionId { "version" };
const juce::Identifier preampId { "preampDb" };
const juce::Identifier sourceFileNameId { "sourceFileName" };
const juce::Identifier enabledId { "enabled" };
const juce::Identifier typeId { "type" };
const juce::Identifier frequencyId { "frequencyHz" };
const juce::Identifier gainId { "gainDb" };
const juce::Identifier qId { "q" };

// Bools and strings fail even where they would convert to a number, so a value held as text, as in
// a tree rebuilt from XML, is refused. NaN and infinity fail too.
bool isFiniteNumber(const juce::var& value)
{
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return false;
    return std::isfinite(static_cast<double>(value));
}

// The match is exact and case-sensitive: "PK" is accepted, "pk" is not. The texts must stay the
// inverse of filterTypeText().
std::optional<EqFilterType> filterTypeFromText(const juce::String& text)
{
    if (text == "LSC")
        return EqFilterType::lowShelf;
    if (text == "PK")
        return EqFilterType::peaking;
    if (text == "HSC")
        return EqFilterType::highShelf;
    return std::nullopt;
}

std::optional<EqFilter> filterFromValueTree(const juce::ValueTree& node)
{
    if (node.getType() != filterNodeType)
        return std::nullopt;

    // A missing property gives a null pointer, which keeps absence distinct from a stored value
    // that happens to equal a default.
    const auto* enabled = node.getPropertyPointer(enabledId);
    const auto* type = node.getPropertyPointer(typeId);
    const auto* frequency = node.getPropertyPointer(frequencyId);
    const auto* gain = node.getPropertyPointer(gainId);
    const auto* q = node.getPropertyPointer(qId);

    if (enabled == nullptr || ! enabled->isBool())
        return std::nullopt;
    if (type == nullptr || ! type->isString())
        return std::nullopt;
    if (frequency == nullptr || ! isFiniteNumber(*frequency)
        || gain == nullptr || ! isFiniteNumber(*gain)
        || q == nullptr || ! isFiniteNumber(*q))
        return std::nullopt;

    const auto filterType = filterTypeFromText(type->toString());
    if (! filterType)
        return std::nullopt;

    EqFilter filter;
    filter.enabled = static_cast<bool>(*enabled);
    filter.type = *filterType;
    filter.frequencyHz = static_cast<double>(*frequency);
    filter.gainDb = static_cast<double>(*gain);
    filter.q = static_cast<double>(*q);

    // Both values are finite by now, so this drops zero and negatives. There is no upper limit
    // here; EqEngine limits large values when it designs the filters.
    if (! (filter.frequencyHz > 0.0) || ! (filter.q > 0.0))
        return std::nullopt;
    return filter;
}
} // namespace

juce::String filterTypeText(EqFilterType type)
{
    switch (type)
    {
        case EqFilterType::lowShelf: return "LSC";
        case EqFilterType::peaking: return "PK";
        case EqFilterType::highShelf: return "HSC";
    }
    return {};
}

juce::ValueTree configToValueTree(const EqConfig& config)
{
    juce::ValueTree tree { configType };
    tree.setProperty(versionId, 1, nullptr);
    tree.setProperty(preampId, config.preampDb, nullptr);
    tree.setProperty(sourceFileNameId, config.sourceFileName, nullptr);

    // A count above the array size would read past filters, so 40 is written as 32 children.
    const auto count = std::min(config.filterCount, maxEqFilters);
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& filter = config.filters[i];
        juce::ValueTree node { filterNodeType };
        node.setProperty(enabledId, filter.enabled, nullptr);
        node.setProperty(typeId, filterTypeText(filter.type), nullptr);
        node.setProperty(frequencyId, filter.frequencyHz, nullptr);
        node.setProperty(gainId, filter.gainDb, nullptr);
        node.setProperty(qId, filter.q, nullptr);
        tree.appendChild(node, nullptr);
    }
    return tree;
}

std::optional<EqConfig> configFromValueTree(const juce::ValueTree& tree)
{
    if (! tree.isValid() || tree.getType() != configType)
        return std::nullopt;

    const auto* version = tree.getPropertyPointer(versionId);
    if (version == nullptr || ! version->isInt() || static_cast<int>(*version) != 1)
        return std::nullopt;

    const auto* preamp = tree.getPropertyPointer(preampId);
    if (preamp == nullptr || ! isFiniteNumber(*preamp))
        return std::nullopt;

    const auto* sourceFileName = tree.getPropertyPointer(sourceFileNameId);
    if (sourceFileName == nullptr || ! sourceFileName->isString())
        return std::nullopt;

    // The upper bound protects the indexed write into config.filters below. A tree without filters
    // is refused as well.
    const auto childCount = tree.getNumChildren();
    if (childCount < 1 || childCount > static_cast<int>(maxEqFilters))
        return std::nullopt;

    EqConfig config;
    config.preampDb = static_cast<double>(*preamp);
    config.sourceFileName = sourceFileName->toString();

    for (int i = 0; i < childCount; ++i)
    {
        const auto filter = filterFromValueTree(tree.getChild(i));
        if (! filter)
            return std::nullopt;
        config.filters[static_cast<std::size_t>(i)] = *filter;
    }
    config.filterCount = static_cast<std::size_t>(childCount);
    return config;
}
} // namespace morvel
