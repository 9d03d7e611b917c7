/*
 * Routes page openings through one replaceable launcher held in a function-local static; while it
 * is empty, the system browser is used.
 */
#include "ui/BrowserLaunch.h"

#include "ui/BuildSettings.h"

#include <utility>

namespace hlv
{
namespace
{
ScopedBrowserLauncher::Launcher& currentLauncher()
{
    static ScopedBrowserLauncher::Launcher launcher;
    return launcher;
}
} // namespace

void openInBrowser(const juce::URL& page)
{
    if (auto& launcher = currentLauncher())
        launcher(page);
    else
        page.launchInDefaultBrowser();
}

void openDownloadPage()
{
    openInBrowser(juce::URL(build::downloadPageUrl));
}

// Nested replacements must end in reverse order, since each restores the launcher it displaced.
ScopedBrowserLauncher::ScopedBrowserLauncher(Launcher replacement)
    : previous(std::exchange(currentLauncher(), std::move(replacement)))
{
}

ScopedBrowserLauncher::~ScopedBrowserLauncher()
{
    currentLauncher() = std::move(previous);
}
} // namespace hlv
