#pragma once

#include "ui/ReleaseVersion.h"

#include <optional>
#include <string_view>

namespace hlv
{
// Reads the latest release number of this product from the maker's download
// page: exactly one <div class="release-downloads"> block whose
// <h2 class="release-version"> reads "Halvora", holding exactly one
// <p class="release-number">Latest version X.Y.Z</p>. Any malformed or
// ambiguous page gives no version. Every tag, heading, paragraph and the div
// nesting are bounded, so hostile pages cost little.
std::optional<ReleaseVersion> parseHlvDownloadVersion(std::string_view html);
} // namespace hlv
