#pragma once

namespace hlv::test
{
// Every wait in the tests ends on a condition; this bound only turns a hang
// into a failure, so a slow or busy machine never reaches it.
constexpr int hangBoundMilliseconds = 120000;
constexpr int hangBoundSeconds = hangBoundMilliseconds / 1000;
} // namespace hlv::test
