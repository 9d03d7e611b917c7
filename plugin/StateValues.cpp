/*
 * Reads numbers and switches out of a ValueTree so that odd input still gives a usable value.
 * toFiniteNumber decides whether a property is a number, readNumber adds the fallback and the
 * clamp, and readInteger and sanitiseParameterValues build on that. Switches go through the
 * framework's own conversion to bool instead.
 */
#include "plugin/StateValues.h"

#include <cmath>

namespace hlv::state
{
namespace
{
    bool toFiniteNumber(const juce::var& value, double& result)
    {
        if (value.isVoid() || value.isUndefined() || value.isArray() || value.isObject() || value.isBinaryData())
            return false;
        if (value.isString())
        {
            // The framework's conversion reads a leading number and ignores
            // the rest; an empty text is no number at all.
            const auto text = value.toString().trim();
            if (text.isEmpty())
                return false;
            result = text.getDoubleValue();
        }
        else
        {
            result = (double) value;
        }
        return std::isfinite(result);
    }
} // namespace

double readNumber(const juce::ValueTree& tree, const juce::Identifier& name, double fallback, double minimum,
                  double maximum)
{
    double value = fallback;
    // A failed conversion may already have written infinity into value, so the fallback is put in
    // again.
    if (const auto* property = tree.getPropertyPointer(name))
        if (! toFiniteNumber(*property, value))
            value = fallback;
    // The fallback can itself be NaN, which would pass the comparisons below unchanged, so 0 takes
    // its place before the clamp.
    if (! std::isfinite(value))
        value = std::isfinite(fallback) ? fallback : 0.0;
    return value < minimum ? minimum : (value > maximum ? maximum : value);
}

int readInteger(const juce::ValueTree& tree, const juce::Identifier& name, int fallback, int minimum, int maximum)
{
    // Clamped before the cast, which is undefined for numbers out of range: 2.9 gives 2, and 1e12
    // under the default limits gives 2147483647.
    return (int) std::trunc(readNumber(tree, name, (double) fallback, (double) minimum, (double) maximum));
}

bool readSwitch(const juce::ValueTree& tree, const juce::Identifier& name, bool fallback)
{
    if (const auto* property = tree.getPropertyPointer(name))
        return (bool) *property;
    return fallback;
}

void sanitiseParameterValues(juce::ValueTree& root, juce::AudioProcessorValueTreeState& parameters)
{
    static const juce::Identifier paramType { "PARAM" }, idName { "id" }, valueName { "value" };
    for (auto child : root)
    {
        if (! child.hasType(paramType) || ! child.hasProperty(valueName))
            continue;
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(
            parameters.getParameter(child.getProperty(idName).toString()));
        if (parameter == nullptr)
            continue;
        const auto& range = parameter->getNormalisableRange();
        const double fallback = parameter->convertFrom0to1(parameter->getDefaultValue());
        const double safe = readNumber(child, valueName, fallback, range.start, range.end);
        // The stored number is compared with the safe one: in a range of 0 to 100, 150 is
        // rewritten as 100 and "50.0" is left alone.
        double current = 0.0;
        if (! toFiniteNumber(child.getProperty(valueName), current) || current != safe)
            child.setProperty(valueName, safe, nullptr);
    }
}
} // namespace hlv::state
