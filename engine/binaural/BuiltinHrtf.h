#pragma once

#include "engine/binaural/HrtfLoadResult.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace hlv::builtinHrtf
{
constexpr int setCount = 8;
constexpr size_t containerHeaderSize = 48;
constexpr size_t keySize = 32;

// Set 1 is always parsed at this rate; the load job resamples it afterwards.
constexpr double setOneParseRate = 48000.0;

inline constexpr const char* invalidResourceMessage = "Invalid or damaged built-in HRTF resource";

using KeyShare = std::array<uint8_t, keySize>;

struct KeySharePair
{
    KeyShare first;
    KeyShare second;
};

using KeyShareTable = std::array<KeySharePair, setCount>;

// Entry n - 1 holds the two shares whose XOR is the key of set n.
extern const KeyShareTable keyShares;

// Where the containers and their key shares come from; the plug-in uses its
// own resource table, tests a table of their own.
struct ResourceSource
{
    const char* (*getNamedResource)(const char* name, int& size) = nullptr;
    const KeyShareTable* shares = nullptr;
};

ResourceSource pluginResources();

double parseRateFor(int setNumber, double preparedSampleRate) noexcept;

// Deciphers and parses built-in set setNumber (1..8). Runs on the HRTF loader
// thread. Parse exceptions (memory exhaustion) propagate; the deciphered
// bytes are wiped on every path.
HrtfLoadResult decodeSet(int setNumber, double preparedSampleRate, const ResourceSource& source = pluginResources());

namespace testing
{
// Called with the deciphered buffer right before its memory is released.
using PlaintextReleaseObserver = void (*)(const unsigned char* bytes, size_t size);
void setPlaintextReleaseObserver(PlaintextReleaseObserver observer) noexcept;
} // namespace testing
} // namespace hlv::builtinHrtf
