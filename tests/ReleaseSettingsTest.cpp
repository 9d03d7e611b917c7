/*
 * Ties the build settings to the code that uses them: the version text must match the plug-in's
 * and parse to the numeric version, and the download notice must open the configured page.
 */
#include "ui/BrowserLaunch.h"
#include "ui/BuildSettings.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
TEST(ReleaseSettings, VersionIsTheProjectVersion)
{
    // The plug-in's identity and the version the update check compares with
    // come from the same project version.
    EXPECT_STREQ(hlv::build::pluginVersionText, JucePlugin_VersionString);

    const auto parsed = hlv::parseVersion(hlv::build::pluginVersionText);
    // Stops here on unparsable text, because the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, hlv::build::pluginVersion);
}

TEST(ReleaseSettings, DownloadPageIsHttpsAtDownloadPath)
{
    const juce::URL page(hlv::build::downloadPageUrl);

    EXPECT_EQ(page.getScheme(), "https");
    EXPECT_FALSE(page.getDomain().isEmpty());
    EXPECT_TRUE(juce::String(hlv::build::downloadPageUrl).endsWith("/download/"));
}

TEST(BrowserLaunch, DownloadNoticeOpensTheBuildsDownloadPage)
{
    std::vector<juce::String> opened;
    const hlv::ScopedBrowserLauncher seam([&](const juce::URL& page) { opened.push_back(page.toString(true)); });

    hlv::openDownloadPage();

    // Exactly one launch; stopping here also keeps front() off an empty vector.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), juce::String(hlv::build::downloadPageUrl));
}
} // namespace
