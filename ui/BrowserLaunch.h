#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace hlv
{
// Every web page the plug-in opens goes through here. Only addresses fixed at
// build time are ever passed; nothing read from the network reaches a launch.
// A failed launch is ignored. Message thread only.
void openInBrowser(const juce::URL& page);

// The download page, as the update notice opens it.
void openDownloadPage();

// Tests replace the launch so that no browser starts; the previous launcher
// comes back when this goes out of scope.
class ScopedBrowserLauncher
{
public:
    using Launcher = std::function<void(const juce::URL&)>;

    explicit ScopedBrowserLauncher(Launcher replacement);
    ~ScopedBrowserLauncher();

    ScopedBrowserLauncher(const ScopedBrowserLauncher&) = delete;
    ScopedBrowserLauncher& operator=(const ScopedBrowserLauncher&) = delete;

private:
    Launcher previous;
};
} // namespace hlv
