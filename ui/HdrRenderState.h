#pragma once

#include <juce_graphics/juce_graphics.h>
#include <array>

// What the current paint draws into, and the alpha tags that make a colour
// glow brighter than white on an extended-dynamic-range display.
namespace hlv::hdr
{
struct RenderState
{
    bool floatTarget = false; // the paint goes to a bitmap with float components
    bool edrActive = false;   // and that bitmap reaches a screen with headroom above white
};

// Written only by a renderer's paint entry, just before a paint and back to
// false right after it; false on every thread at every other time. Defined
// inline with a constant initialiser: one variable per thread for the whole
// program, read directly without a per-access initialisation check.
inline thread_local RenderState currentRenderState {};

inline bool edrDrawingActive() noexcept
{
    return currentRenderState.floatTarget && currentRenderState.edrActive;
}

// Alpha bytes 0xF6..0xFE are tags while extended-range drawing is active.
namespace tag
{
constexpr juce::uint8 solid = 0xF6;         // lit meter segments
constexpr juce::uint8 solidHot = 0xF7;      // lit red segments, solo/mute lights, switch tracks
constexpr juce::uint8 title = 0xF8;         // titles
constexpr juce::uint8 core = 0xF9;          // solid core of a glowing line
constexpr juce::uint8 outerGlow = 0xFA;
constexpr juce::uint8 middleGlow = 0xFB;
constexpr juce::uint8 innerGlow = 0xFC;
constexpr juce::uint8 highlight = 0xFD;     // thin highlight over a glowing line
constexpr juce::uint8 solidHottest = 0xFE;

constexpr juce::uint8 first = solid;
constexpr juce::uint8 last = solidHottest;
} // namespace tag

struct GlowTagEntry
{
    float gain;               // on linear-light red, green and blue
    float realAlpha;          // opacity the tag stands for
    juce::uint8 ordinaryAlpha; // what paint code writes when drawing is not extended-range
};

// Indexed by tag - tag::first.
inline constexpr std::array<GlowTagEntry, 9> glowTagTable { {
    { 5.0f,  1.0f,   0xFF },
    { 6.25f, 1.0f,   0xFF },
    { 2.5f,  1.0f,   0xFF },
    { 3.75f, 1.0f,   0xFF },
    { 3.75f, 0.035f, 0x09 },
    { 3.75f, 0.1f,   0x1A },
    { 3.75f, 0.2f,   0x33 },
    { 7.5f,  0.82f,  0xD1 },
    { 7.5f,  1.0f,   0xFF },
} };

constexpr bool isGlowTag(juce::uint8 alpha) noexcept
{
    return alpha >= tag::first && alpha <= tag::last;
}

constexpr juce::uint8 ordinaryAlphaFor(juce::uint8 glowTag) noexcept
{
    return isGlowTag(glowTag) ? glowTagTable[(size_t) (glowTag - tag::first)].ordinaryAlpha : glowTag;
}

// The colour with the tag as its alpha byte while extended-range drawing is
// active, else with the tag's ordinary alpha. Red, green and blue unchanged.
inline juce::Colour tagged(juce::Colour colour, juce::uint8 glowTag, bool edrActive) noexcept
{
    return colour.withAlpha(edrActive ? glowTag : ordinaryAlphaFor(glowTag));
}
} // namespace hlv::hdr
