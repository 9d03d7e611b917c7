#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>

namespace hlvtest
{
// Depth and element count of the tree the framework's reader built, to hold
// against what the pre-read walk predicted. Text elements are not counted.
struct XmlTreeShape
{
    int deepestLevel = 0;
    int elements = 0;
    int attributes = 0;
};

inline void addToShape(const juce::XmlElement& element, int level, XmlTreeShape& shape)
{
    if (element.isTextElement())
        return;
    ++shape.elements;
    shape.attributes += element.getNumAttributes();
    shape.deepestLevel = std::max(shape.deepestLevel, level);
    for (auto* child : element.getChildIterator())
        addToShape(*child, level + 1, shape);
}

inline XmlTreeShape shapeOf(const juce::XmlElement& root)
{
    XmlTreeShape shape;
    addToShape(root, 1, shape);
    return shape;
}
} // namespace hlvtest
