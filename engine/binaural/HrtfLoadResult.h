/*
 * Carries a loaded dataset, or an error code with its message.
 */
#pragma once

#include "engine/binaural/HrtfDataset.h"

#include <cstdint>
#include <memory>
#include <string>

namespace hlv
{
struct HrtfLoadResult
{
    std::shared_ptr<const HrtfDataset> dataset;
    int32_t code = 0;
    std::string message;
};
} // namespace hlv
