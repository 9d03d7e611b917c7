#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RoomSideTestAccess.h"
#include "tests/ui/EditorTestSupport.h"

#include <atomic>
#include <thread>

namespace
{
// A processor with its editor on the Virtual Room page, the window's clock
// under the test's control and no update check started.
struct GraphFixture
{
    GraphFixture()
    {
        auto& cache = hlv::UpdateCheckService::processCache();
        const std::lock_guard<std::mutex> lock(cache.cacheMutex);
        cache.cacheChecked = true;
    }

    void prepare() { processor->prepareToPlay(48000.0, 256); }

    void createEditor()
    {
        editor = std::make_unique<HalvoraAudioProcessorEditor>(*processor);
        editor->setActivePage(HalvoraAudioProcessorEditor::Page::virtualRoom);
        // On from the graph the window may have drawn with its own clock.
        clockMs = access().lastGraphSeconds() * 1000.0;
        access().setClock([this] { return clockMs; });
    }

    // Asks for a new graph, as a changed control does, one second later.
    void refreshGraph()
    {
        clockMs += 1000.0;
        access().graphDirty() = true;
        editor->refreshRoomModeResponse(true);
    }

    // The room-model thread and the HRTF loader take the renderer's lock
    // too: refreshes until one found it free (false on a hang).
    bool refreshGraphUntilDrawn()
    {
        const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
        for (;;)
        {
            refreshGraph();
            if (! access().graphDirty())
                return true;
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::Thread::sleep(1);
        }
    }

    HalvoraEditorTestAccess access() { return { *editor }; }

    std::unique_ptr<HalvoraAudioProcessor> processor { std::make_unique<HalvoraAudioProcessor>() };
    std::unique_ptr<HalvoraAudioProcessorEditor> editor;
    double clockMs = 0.0;
};
} // namespace

// While a preparation (here: any holder of the renderer's lock) rewrites what
// the graph reads, the window neither reads it nor waits; it draws the graph
// at the first refresh after the lock is free.
TEST(RoomModeGraphThreads, GraphWaitsForTheRendererWithoutBlockingTheWindow)
{
    GraphFixture fixture;
    fixture.prepare();
    fixture.createEditor();
    RoomSideTestAccess room(*fixture.processor);

    juce::WaitableEvent held, release;
    std::thread holder([&] {
        const juce::ScopedLock lock(room.rendererLock());
        held.signal();
        release.wait();
    });
    held.wait();
    const double before = fixture.access().lastGraphSeconds();
    fixture.refreshGraph();
    EXPECT_TRUE(fixture.access().graphDirty());
    EXPECT_EQ(fixture.access().lastGraphSeconds(), before);
    release.signal();
    holder.join();

    ASSERT_TRUE(fixture.refreshGraphUntilDrawn());
    EXPECT_EQ(fixture.access().lastGraphSeconds(), fixture.clockMs / 1000.0);
    EXPECT_GT(fixture.access().roomModeResponseView().getResponse().pathCount, 0);
}

// The graph refreshed on the message thread beside re-preparations at other
// rates on a host thread (ThreadSanitizer checks the two never overlap).
TEST(RoomModeGraphThreads, GraphRefreshBesideRepreparations)
{
    GraphFixture fixture;
    fixture.prepare();
    fixture.createEditor();

    std::atomic<bool> preparing { true };
    std::thread host([&] {
        for (int k = 0; k < 6; ++k)
            fixture.processor->prepareToPlay(k % 2 == 0 ? 44100.0 : 96000.0, 256);
        preparing = false;
    });
    int refreshes = 0;
    while (preparing.load())
    {
        fixture.refreshGraph();
        ++refreshes;
    }
    host.join();

    ASSERT_TRUE(fixture.refreshGraphUntilDrawn());
    EXPECT_GT(fixture.access().roomModeResponseView().getResponse().pathCount, 0);
    EXPECT_GT(refreshes, 0);
}
