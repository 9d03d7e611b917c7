/*
 * Turns release text into three numbers by splitting at the first two dots, and refuses the whole
 * text if one piece fails.
 */
#include "ui/ReleaseVersion.h"

namespace hlv
{
namespace
{
// Six digits reach at most 999999, so the sum in parseVersionPart cannot overflow 32 bits.
constexpr std::size_t maxDigitsPerPart = 6;

std::optional<std::int32_t> parseVersionPart(std::string_view part)
{
    if (part.empty() || part.size() > maxDigitsPerPart)
        return std::nullopt;

    std::int32_t value = 0;
    for (const char c : part)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}
} // namespace

std::optional<ReleaseVersion> parseVersion(std::string_view text)
{
    const auto firstDot = text.find('.');
    if (firstDot == std::string_view::npos)
        return std::nullopt;

    const auto secondDot = text.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos)
        return std::nullopt;

    const auto major = parseVersionPart(text.substr(0, firstDot));
    const auto minor = parseVersionPart(text.substr(firstDot + 1, secondDot - firstDot - 1));
    // A fourth part shows up as a '.' in the third, which the digit test refuses.
    const auto patch = parseVersionPart(text.substr(secondDot + 1));

    if (! major || ! minor || ! patch)
        return std::nullopt;

    return ReleaseVersion { *major, *minor, *patch };
}

bool isNewerRelease(const std::optional<ReleaseVersion>& announced, const ReleaseVersion& own)
{
    // The has_value test must come first, since it guards the dereference. Parts compare as
    // numbers, so 1.10.0 is newer than 1.9.3, and an equal release is not newer.
    return announced.has_value() && *announced > own;
}
} // namespace hlv
