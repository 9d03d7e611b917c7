#pragma once

#include <juce_graphics/juce_graphics.h>

// The window's named colours. Inline variables: one object for the whole
// program, initialised before anything defined after this header uses them.
// Every constant is opaque; painters replace or multiply the alpha.
namespace hlv::ui
{
inline const juce::Colour background  { 0xFF292B2Fu };
inline const juce::Colour header      { 0xFF303237u };
inline const juce::Colour panel       { 0xFF24262Au };
inline const juce::Colour panelRaised { 0xFF34363Bu };
inline const juce::Colour outline     { 0xFF46494Eu };
inline const juce::Colour grid        { 0xFF46494Du }; // one step off outline on purpose
inline const juce::Colour text        { 0xFFF1F1F3u };
inline const juce::Colour textMuted   { 0xFFA7A9AEu };
inline const juce::Colour orange      { 0xFFFFA24Au };
inline const juce::Colour yellow      { 0xFFFFC34Du };
inline const juce::Colour cyan        { 0xFF45C8EEu };
inline const juce::Colour green       { 0xFF50D5A6u };
inline const juce::Colour purple      { 0xFFA57AFFu };
inline const juce::Colour red         { 0xFFFF7379u };
inline const juce::Colour brandBlue   { 0xFF7C7CF4u };
} // namespace hlv::ui
