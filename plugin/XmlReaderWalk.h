#pragma once

#include <juce_core/juce_core.h>

#include <limits>

namespace hlv::state
{
// What the framework's XML reader (juce::parseXML, JUCE 7.0.5) would do with a
// text, found without running it: the reader recurses once per nesting level
// and keeps going after most errors, so only a walk along its own path knows
// how deep it will go. The walk stops as soon as a bound is passed; its own
// recursion never goes deeper than maximumDepth + 1.
struct XmlReadBounds
{
    int maximumDepth = 0;    // elements inside one another, the root counting 1
    int maximumElements = 0; // tag elements plus CDATA sections, anywhere
    // Attributes on one element (the value tree searches its list once per
    // attribute), and in all.
    int maximumAttributesPerElement = std::numeric_limits<int>::max();
    int maximumAttributes = std::numeric_limits<int>::max();
    // Distinct element and attribute names together: each new one is inserted
    // into the framework's one global sorted pool.
    int maximumNames = std::numeric_limits<int>::max();
    // Bytes in one element or attribute name: every lookup in that pool
    // compares a name byte by byte up to where it differs from another.
    int maximumNameLength = std::numeric_limits<int>::max();
};

struct XmlReadWalk
{
    bool refused = false;  // a bound passed, or markup the walk does not let through
    int deepestLevel = 0;  // the deepest element the reader would create
    int tagElements = 0;   // tag elements the reader would create
    int cdataSections = 0; // CDATA sections (text elements) the reader would create
    int attributes = 0;    // attributes the reader would create, anywhere
};

// Refused besides the bounds: a document type declaration and any other "<!"
// markup except a comment or a CDATA section (the format has none, and a
// declaration's entities are the one place where the text could grow as it
// is read); an '&' that does not begin "&amp;", "&quot;", "&apos;", "&lt;",
// "&gt;" or a complete character reference ending in ';'; a comment,
// processing instruction or closing tag without its end; attribute values
// whose pieces the reader would copy again and again; and a processing
// instruction followed by text inside an element (the reader loops there for
// ever). Every step moves forwards: the time is linear in the text read, and
// a refusal stops there.
XmlReadWalk walkXmlRead(const juce::String& text, XmlReadBounds bounds);
// The same on text in place: valid UTF-8 up to a zero byte.
XmlReadWalk walkXmlRead(juce::CharPointer_UTF8 text, XmlReadBounds bounds);
} // namespace hlv::state
