#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

namespace hlv
{
// A release number major.minor.patch, ordered major first.
struct ReleaseVersion
{
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
};

constexpr bool operator==(const ReleaseVersion& a, const ReleaseVersion& b) noexcept
{
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}
constexpr bool operator!=(const ReleaseVersion& a, const ReleaseVersion& b) noexcept { return ! (a == b); }
constexpr bool operator<(const ReleaseVersion& a, const ReleaseVersion& b) noexcept
{
    return std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch);
}
constexpr bool operator>(const ReleaseVersion& a, const ReleaseVersion& b) noexcept { return b < a; }
constexpr bool operator<=(const ReleaseVersion& a, const ReleaseVersion& b) noexcept { return ! (b < a); }
constexpr bool operator>=(const ReleaseVersion& a, const ReleaseVersion& b) noexcept { return ! (a < b); }

// Strict "major.minor.patch": three parts of 1 to 6 decimal digits each and
// nothing else (no white space, sign or suffix).
std::optional<ReleaseVersion> parseVersion(std::string_view text);

// True when the download page announced a release newer than this build.
bool isNewerRelease(const std::optional<ReleaseVersion>& announced, const ReleaseVersion& own);
} // namespace hlv
