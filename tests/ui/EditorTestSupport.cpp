/*
 * Pins a chosen release version in the process-wide update cache for the length of a scope, and
 * builds and tears down a processor with its editor in a fixed order.
 */
#include "EditorTestSupport.h"

namespace hlvtest
{
ScopedAnnouncedRelease::ScopedAnnouncedRelease(std::optional<hlv::ReleaseVersion> version)
{
    auto& cache = hlv::UpdateCheckService::processCache();
    const std::lock_guard<std::mutex> lock(cache.cacheMutex);
    previous = cache.cachedVersion;
    // Stays set after the scope ends, because the destructor puts back only the version.
    cache.cacheChecked = true;
    cache.cachedVersion = version;
}

ScopedAnnouncedRelease::~ScopedAnnouncedRelease()
{
    auto& cache = hlv::UpdateCheckService::processCache();
    const std::lock_guard<std::mutex> lock(cache.cacheMutex);
    cache.cachedVersion = previous;
}

EditorFixture::EditorFixture()
    : processor(std::make_unique<HalvoraAudioProcessor>()),
      editor(std::make_unique<HalvoraAudioProcessorEditor>(*processor))
{
}

EditorFixture::~EditorFixture()
{
    // The editor was built on a reference to the processor, so it has to go first.
    editor.reset();
    processor.reset();
}
} // namespace hlvtest
