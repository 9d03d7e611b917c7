#pragma once

#include "engine/binaural/SofaHelperLoader.h"
#include "tests/support/HangBound.h"

#include <chrono>

namespace hlv::test
{
// The SOFA parser helper's limits for tests that load a file to test
// something else: only a helper that never finishes meets this deadline,
// however slowly a busy machine schedules it. The product's own deadline is
// tested where it is the subject.
inline ContainedProcess::Limits patientSofaHelperLimits()
{
    auto limits = SofaHelperLoader::defaultLimits();
    limits.timeout = std::chrono::milliseconds(hangBoundMilliseconds);
    return limits;
}
} // namespace hlv::test
