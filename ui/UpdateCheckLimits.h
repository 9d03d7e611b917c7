#pragma once

#include <chrono>
#include <cstddef>

// Limits of the update check, shared by the plug-in and the helper program
// that fetches the download page for it.
namespace hlv::updatecheck
{
constexpr long connectionTimeoutMs = 4000;
// From the first header line of the answer to its last byte.
constexpr long bodyTimeLimitMs = 8000;
constexpr std::size_t bodySizeLimit = 1048576;
// The whole check, name lookup included.
constexpr std::chrono::milliseconds overallTimeLimit { 15000 };

// The helper's program file, beside the plug-in's binary.
constexpr const char* helperFileName = "hlv_update_check";
// What the helper writes before a page it fetched completely with status
// 200: the tag, a space, the page's size in decimal and a newline. Nothing
// else is ever written.
constexpr const char* pageTag = "HLVPAGE";
} // namespace hlv::updatecheck
