#pragma once

#include <juce_core/juce_core.h>

#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace hlv::test
{
// A folder of this test process under the test build folder: ctest runs test
// cases in parallel processes. The shared parent may be made by another
// process at the same moment, which the framework's createDirectory reports
// as a failure; create_directories takes an existing folder as made.
inline juce::File processScratchFolder(const char* name)
{
    const auto folder = std::filesystem::path(HLV_TEST_BINARY_DIR) / name / std::to_string(::getpid());
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return juce::File(folder.string());
}
} // namespace hlv::test
