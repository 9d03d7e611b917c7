/*
 * Drives the camera bridge client against a scripted bridge that shares a memory object with it,
 * so no camera is needed. A rig supplies the platform hooks, counts launches and plays the
 * bridge's side: heartbeat, status, poses, statistics and previews. Tests of the running client
 * switch it on, change the bridge's side and wait until the polling thread shows the change.
 * Others start real processes, list video devices from a made-up folder or read the client block
 * directly. The client is declared after the rig so that it is destroyed first, while the hooks
 * still exist.
 */
#include <gtest/gtest.h>

#include "engine/tracking/CameraBridgeClient.h"
#include "tests/support/CameraBridgeRig.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

using hlv::MacCameraBridgeClient;

namespace
{
using hlv::test::ScriptedLaunch;
using hlv::test::waitUntil;
using BridgeRig = hlv::test::CameraBridgeRig;

double nowMs() { return hlv::test::nowMilliseconds(); }

// For the tests about a bridge that never comes or goes quiet.
constexpr int64_t productTimeout = hlv::CameraBridgePlatform::defaultBridgeTimeoutMilliseconds;

// Gives each number field a value of its own, so that two fields swapped on the way through shared
// memory would show. The clock counts milliseconds and the timestamp seconds.
hlv::HeadPoseAngles somePose(float yaw)
{
    hlv::HeadPoseAngles pose;
    pose.yaw = yaw;
    pose.pitch = -0.1f;
    pose.roll = 0.05f;
    pose.timestampSeconds = nowMs() * 0.001;
    pose.confidence = 0.9f;
    pose.tracking = true;
    pose.x = 0.01f;
    pose.y = -0.02f;
    pose.z = 0.03f;
    pose.statusFlag = true;
    return pose;
}
} // namespace

TEST(CameraBridgeClient, StartsOffWithDefaults)
{
    // Never started, so the client has a name for its shared memory but no mapping.
    MacCameraBridgeClient client;
    EXPECT_EQ(client.getStatus(), juce::String("Tracking Off"));
    const auto snapshot = client.snapshot();
    EXPECT_FALSE(snapshot.trackingEnabled);
    EXPECT_EQ(snapshot.poseSequence, 0u);
    EXPECT_EQ(snapshot.faceOverlay, hlv::defaultFaceOverlay);
    EXPECT_FALSE(client.getSharedMemory().isMapped());
    EXPECT_EQ(client.getSharedMemory().name, "/hlv_camera_bridge_v3");
}

TEST(CameraBridgeClient, FailedSwitchOnLeavesTrackingOffWithTheReason)
{
    struct Case
    {
        const char* what;
        bool executable;
        bool folderInstead;
        // An empty function leaves the rig's own launch behaviour in place.
        std::function<std::unique_ptr<hlv::tracking::LaunchedProcess>(int)> launch;
        const char* status;
        // Launch attempts expected; 0 where the client gives up before it tries to start anything.
        int launches;
    };
    // The last two rows fail at different points: one gets no process at all, the other a process
    // that ends with exit code 1 after 20 ms. Both count as one launch and give the same status.
    const Case cases[] = {
        { "bridge absent", false, false, nullptr, "HLV Camera Bridge.app is missing", 0 },
        { "a folder of that name", false, true, nullptr, "HLV Camera Bridge.app is missing", 0 },
        { "cannot start", true, false, [](int) { return std::unique_ptr<hlv::tracking::LaunchedProcess>(); },
          "Unable to launch HLV Camera Bridge.app", 1 },
        { "launch fails", true, false, [](int) { return std::make_unique<ScriptedLaunch>(1, 20.0); },
          "Unable to launch HLV Camera Bridge.app", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        BridgeRig rig;
        if (c.executable)
            ASSERT_TRUE(rig.installExecutable());
        if (c.folderInstead)
            rig.folder.getChildFile("Resources").getChildFile(MacCameraBridgeClient::bridgeExecutableName).createDirectory();
        if (c.launch)
            rig.onLaunch = c.launch;

        MacCameraBridgeClient client(rig.platform());
        client.start(0);
        EXPECT_EQ(client.getStatus(), juce::String(c.status));
        EXPECT_FALSE(client.isEnabled());
        EXPECT_EQ(rig.launches(), c.launches);
        // The client block exists even after a failed switch-on and must say that tracking is off,
        // since a bridge acts on what it reads there.
        hlv::camera_bridge::ClientBlock block;
        ASSERT_TRUE(rig.clientBlock(block));
        EXPECT_FALSE(block.trackingEnabled);
    }
}

TEST(CameraBridgeClient, SharedMemoryFailureIsTheStatus)
{
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    auto platform = rig.platform();
    // A shared memory name may have a slash only at its front on Linux, so the second one makes
    // the opening fail.
    platform.sharedMemoryName = "/hlv_test/not_allowed";
    MacCameraBridgeClient client(platform);
    client.start(0);
    EXPECT_FALSE(client.isEnabled());
    EXPECT_TRUE(client.getStatus().startsWith("Unable to open camera bridge shared memory: ")) << client.getStatus();
    // The memory is opened before the launch, so this failure starts no bridge.
    EXPECT_EQ(rig.launches(), 0);
}

TEST(CameraBridgeClient, BridgeIsLookedForNextToTheModuleThenInResources)
{
    // Each round puts the program in just one of the three places, so finding it proves that this
    // place is searched.
    for (const char* where : { "", "Resources", "../Resources" })
    {
        SCOPED_TRACE(where);
        BridgeRig rig;
        const auto moduleFolder = rig.folder.getChildFile("Contents/x86_64-linux");
        moduleFolder.createDirectory();
        // From Contents/x86_64-linux, "../Resources" leads to Contents/Resources; the resolved
        // path is what the launch arguments are compared with.
        const auto bridgeFolder = juce::String(where) == "../Resources" ? rig.folder.getChildFile("Contents/Resources")
                                                                       : moduleFolder.getChildFile(where);
        bridgeFolder.createDirectory();
        // An empty file is enough, because the rig's launch hook does not run it.
        ASSERT_TRUE(bridgeFolder.getChildFile(MacCameraBridgeClient::bridgeExecutableName).create());

        auto platform = rig.platform();
        // The module file itself is not created; only the folder in its path counts for the
        // search.
        platform.moduleFile = [moduleFolder] { return moduleFolder.getChildFile("Halvora HLV.so"); };
        MacCameraBridgeClient client(platform);
        client.start(0);
        EXPECT_TRUE(client.isEnabled());
        ASSERT_EQ(rig.launches(), 1);
        // The program path, the option and the memory name are separate arguments, so the space in
        // the program's name needs no quoting.
        const std::vector<std::string> expected { bridgeFolder.getChildFile("HLV Camera Bridge").getFullPathName().toStdString(),
                                                  "--shared-memory", rig.object.name };
        EXPECT_EQ(rig.lastArguments, expected);
        client.stop();
    }
}

TEST(CameraBridgeClientThreads, SilentBridgeIsWaitedForAndRelaunchedEveryTwoSeconds)
{
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    MacCameraBridgeClient client(rig.platform(productTimeout));
    // A negative camera index is accepted and reaches the client block as 0, as checked below.
    client.start(-3);
    EXPECT_EQ(client.getStatus(), juce::String("Starting HLV Camera Bridge..."));
    EXPECT_TRUE(client.isEnabled());

    hlv::camera_bridge::ClientBlock block;
    ASSERT_TRUE(rig.clientBlock(block));
    EXPECT_TRUE(block.trackingEnabled);
    EXPECT_EQ(block.cameraIndex, 0);
    // Switching on counts as the first recenter request.
    EXPECT_EQ(block.recenterCount, 1u);

    // Each published pose moves the sequence by two, so the increase of 2 expected below stands
    // for exactly one pose.
    const uint64_t sequenceBefore = client.snapshot().poseSequence;
    ASSERT_TRUE(waitUntil([&] { return client.getStatus() == "Waiting for HLV Camera Bridge..."; }));
    // Four launches are the first one and three relaunches, so this wait takes about six seconds
    // or more.
    ASSERT_TRUE(waitUntil([&] { return rig.launches() >= 4; }));
    // One neutral pose for the whole silence.
    EXPECT_EQ(client.snapshot().poseSequence, sequenceBefore + 2);
    EXPECT_FALSE(client.snapshot().tracking);

    // Works on a copy because the polling thread can relaunch, and so add a time, during the loop.
    const auto times = rig.launchTimesCopy();
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 1990.0) << i;

    // The heartbeat keeps moving while the thread polls.
    ASSERT_TRUE(rig.clientBlock(block));
    const auto firstBeat = block.heartbeat;
    // A read that fails counts as "not yet", and the wait simply tries again.
    ASSERT_TRUE(waitUntil([&] { return rig.clientBlock(block) && block.heartbeat > firstBeat; }));

    EXPECT_TRUE(client.stop());
    EXPECT_EQ(client.getStatus(), juce::String("Tracking Off"));
    // The block stays readable after stop(), which is how a bridge learns that it is no longer
    // wanted.
    ASSERT_TRUE(rig.clientBlock(block));
    EXPECT_FALSE(block.trackingEnabled);
}

TEST(CameraBridgeClientThreads, LiveBridgeFeedsMailboxStatusAndStatistics)
{
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    // From the launch on, the rig's bridge beats; without this call it stays silent, as in the
    // test above.
    rig.bridgeStartsOnLaunch();
    MacCameraBridgeClient client(rig.platform());

    client.start(2);
    ASSERT_TRUE(client.isEnabled());
    rig.bridge.setStatusText("Tracking face");
    rig.bridge.setFrameStatistics(120, 3, 7, 29.5f, 4.25f, true);
    const auto pose = somePose(0.4f);
    rig.bridge.publishPose(pose);

    // Waits for both values because status and pose are written by separate calls and may arrive
    // in different polls. The exact comparison works because the float is passed on unchanged.
    ASSERT_TRUE(waitUntil([&] { return client.getStatus() == "Tracking face" && client.snapshot().yaw == 0.4f; }))
        << client.getStatus();
    auto snapshot = client.snapshot();
    EXPECT_EQ(snapshot.pitch, pose.pitch);
    EXPECT_EQ(snapshot.roll, pose.roll);
    EXPECT_EQ(snapshot.timestampSeconds, pose.timestampSeconds);
    EXPECT_EQ(snapshot.confidence, pose.confidence);
    EXPECT_TRUE(snapshot.tracking);
    EXPECT_EQ(snapshot.x, pose.x);
    EXPECT_EQ(snapshot.y, pose.y);
    EXPECT_EQ(snapshot.z, pose.z);
    EXPECT_TRUE(snapshot.statusFlag);
    EXPECT_EQ(snapshot.capturedFrames, 120u);
    EXPECT_EQ(snapshot.droppedFrames, 3u);
    EXPECT_EQ(snapshot.missedFrames, 7u);
    EXPECT_EQ(snapshot.visionFps, 29.5f);
    EXPECT_EQ(snapshot.visionMilliseconds, 4.25f);
    EXPECT_TRUE(snapshot.cameraActive);
    EXPECT_TRUE(snapshot.trackingEnabled);

    hlv::camera_bridge::ClientBlock block;
    ASSERT_TRUE(rig.bridge.readClientBlock(block));
    EXPECT_EQ(block.cameraIndex, 2);

    // The same pose block rewritten publishes nothing; a non-finite pose is dropped.
    const uint64_t published = snapshot.poseSequence;
    for (int i = 0; i < 5; ++i)
    {
        rig.bridge.rewritePose();
        // Longer than the 16 ms between two polls, so each rewrite can be seen before the next
        // one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rig.bridge.publishNonFinitePose();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Something that must not happen cannot be waited for, so the test sleeps first and then
    // compares the sequence.
    EXPECT_EQ(client.snapshot().poseSequence, published);
    EXPECT_EQ(client.snapshot().yaw, 0.4f);

    // Recenter requests reach the client block.
    client.requestRecenter();
    // No wait is needed: requestRecenter() writes the block before it returns. The count of 2 is
    // the switch-on plus this request.
    ASSERT_TRUE(rig.bridge.readClientBlock(block));
    EXPECT_EQ(block.recenterCount, 2u);
    EXPECT_TRUE(client.stop());
}

// With the product's time-out: a bridge that goes quiet is reported lost
// and relaunched, the renderers get one neutral pose however long the
// silence, and a bridge that beats again is followed once more.
TEST(CameraBridgeClientThreads, LostBridgeGivesOneNeutralPoseAndIsFollowedWhenBack)
{
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    rig.bridgeStartsOnLaunch();
    MacCameraBridgeClient client(rig.platform(productTimeout));
    client.start(0);
    ASSERT_TRUE(client.isEnabled());
    rig.bridge.setStatusText("Tracking face");
    rig.bridge.setFrameStatistics(120, 3, 7, 29.5f, 4.25f, true);
    rig.bridge.publishPose(somePose(0.4f));
    ASSERT_TRUE(waitUntil([&] { return client.getStatus() == "Tracking face" && client.snapshot().yaw == 0.4f; }))
        << client.getStatus();
    const uint64_t published = client.snapshot().poseSequence;

    // Only the heartbeat stops. The last pose and status text stay in the memory, so the client
    // has to judge by the heartbeat and not by the contents.
    rig.bridge.setHeartbeating(false);
    ASSERT_TRUE(waitUntil([&] { return client.getStatus() == "HLV Camera Bridge connection lost"; }))
        << client.getStatus();
    EXPECT_FALSE(client.snapshot().cameraActive);
    // The first launch and two relaunches, so the silence has lasted through more than one
    // attempt.
    ASSERT_TRUE(waitUntil([&] { return rig.launches() >= 3; }));
    auto snapshot = client.snapshot();
    // One publication in spite of several relaunches: the neutral pose is not repeated.
    EXPECT_EQ(snapshot.poseSequence, published + 2);
    EXPECT_EQ(snapshot.yaw, 0.0f);
    EXPECT_FALSE(snapshot.tracking);

    // Back again.
    rig.bridge.setHeartbeating(true);
    // A yaw other than 0.4 and 0, so that neither the old pose nor the neutral one can satisfy the
    // wait.
    rig.bridge.publishPose(somePose(-0.2f));
    ASSERT_TRUE(waitUntil([&] { return client.getStatus() == "Tracking face" && client.snapshot().yaw == -0.2f; }));
    EXPECT_TRUE(client.stop());
}

TEST(CameraBridgeClientThreads, PreviewFramesOfAWrongShapeNeverReachTheEditor)
{
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    rig.bridgeStartsOnLaunch();
    MacCameraBridgeClient client(rig.platform());
    client.start(0);
    ASSERT_TRUE(client.isEnabled());

    // Writes the picture first and then raises the captured count to the same frame number, so the
    // count never announces a picture that is not there yet.
    auto show = [&](uint64_t frame, uint32_t width, uint32_t height, uint32_t bytesPerRow, uint32_t colour) {
        rig.bridge.publishPreview(frame, width, height, bytesPerRow, colour);
        rig.bridge.setFrameStatistics(frame, 0, 0, 30.0f, 1.0f, true);
    };

    show(1, 320, 240, 1280, 0xFF102030u);
    ASSERT_TRUE(waitUntil([&] { return client.getPreviewImage() != nullptr; }));
    // Kept for the comparisons below, which test for this same object: even a fresh image with
    // equal pixels would fail them.
    auto image = client.getPreviewImage();
    EXPECT_EQ(image->width, 320);
    EXPECT_EQ(image->height, 240);
    EXPECT_EQ(image->frameNumber, 1u);
    ASSERT_EQ(image->pixels.size(), 320u * 240u);
    EXPECT_EQ(image->pixels.front(), 0xFF102030u);
    EXPECT_EQ(image->pixels.back(), 0xFF102030u);

    struct Bad
    {
        uint32_t width, height, bytesPerRow;
    };
    uint64_t frame = 2;
    // In turn: too wide at 641, too high at 481, no width, and a row length below and above the
    // 1280 bytes that 320 pixels of four bytes take. Each bad shape comes with a new frame number,
    // so it cannot be passed over merely as an old frame.
    for (const auto& bad : { Bad { 641, 480, 2564 }, Bad { 640, 481, 2560 }, Bad { 0, 10, 0 }, Bad { 320, 240, 1200 },
                             Bad { 320, 240, 1284 } })
    {
        show(frame++, bad.width, bad.height, bad.bytesPerRow, 0xFFFFFFFFu);
        // Leaves time for several polls before checking that the picture has not changed.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        EXPECT_EQ(client.getPreviewImage(), image) << bad.width << " x " << bad.height << " / " << bad.bytesPerRow;
    }

    // The largest accepted size. It also shows that the refused frames did not stop the client
    // from taking later ones.
    show(frame, 640, 480, 2560, 0xFF0000FFu);
    ASSERT_TRUE(waitUntil([&] { return client.getPreviewImage() != image; }));
    EXPECT_EQ(client.getPreviewImage()->width, 640);
    EXPECT_EQ(client.getPreviewImage()->pixels[1234], 0xFF0000FFu);

    client.stop();
    // Switching off drops the picture, so an editor has no stale frame to show.
    EXPECT_EQ(client.getPreviewImage(), nullptr);
    EXPECT_FALSE(client.snapshot().faceValid);
}

TEST(CameraBridgeClientThreads, SecondSwitchOnChangesNothing)
{
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    rig.bridgeStartsOnLaunch();
    MacCameraBridgeClient client(rig.platform());
    client.start(1);
    // The other camera index makes an accepted second start visible: the block would hold 5
    // instead of 1, and the recenter count would be 2.
    client.start(5);
    EXPECT_EQ(rig.launches(), 1);
    hlv::camera_bridge::ClientBlock block;
    ASSERT_TRUE(rig.bridge.readClientBlock(block));
    EXPECT_EQ(block.cameraIndex, 1);
    EXPECT_EQ(block.recenterCount, 1u);
}

TEST(CameraBridgeClientThreads, ManyOnOffCyclesAlwaysEndWithTrackingOffInTheSharedObject)
{
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    rig.bridgeStartsOnLaunch();
    MacCameraBridgeClient client(rig.platform());
    for (int cycle = 0; cycle < 60; ++cycle)
    {
        client.start(0);
        ASSERT_TRUE(client.isEnabled());
        // Varies the moment of the stop from 0 to 3.8 ms after the start in steps of 0.2 ms, so
        // that it meets the polling thread at different points.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (cycle % 20)));
        ASSERT_TRUE(client.stop());
        // Give a stray poll the time to write its block, had one survived.
        std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 3 == 0 ? 20 : 1));
        // Every third cycle has waited 20 ms by now, longer than one poll, so a late write would
        // already be in the block.
        hlv::camera_bridge::ClientBlock block;
        ASSERT_TRUE(rig.bridge.readClientBlock(block));
        ASSERT_FALSE(block.trackingEnabled) << "cycle " << cycle;
    }
}

TEST(CameraBridgeClientThreads, StopDuringALongLaunchWaitNeedsNoForcedKill)
{
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    // The first launch returns at once; the relaunch keeps running for 3 s.
    rig.onLaunch = [](int call) { return std::make_unique<ScriptedLaunch>(0, call == 1 ? 0.0 : 3000.0); };
    MacCameraBridgeClient client(rig.platform(productTimeout));
    client.start(0);
    // Nothing beats in this test, so the client times out and relaunches by itself.
    ASSERT_TRUE(waitUntil([&] { return rig.launches() == 2; }));
    // Gives the polling thread time to get into its wait for the second process.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The thread must end by itself although the process it waits for has almost 3 s left to run.
    EXPECT_TRUE(client.stop());
    EXPECT_EQ(client.getStatus(), juce::String("Tracking Off"));
}

TEST(CameraBridgeClientThreads, LaunchesTheRealCompanionProgramWithoutAShell)
{
    BridgeRig rig;
    // The helper program is copied under the name that the client searches for.
    const auto executable = rig.folder.getChildFile(MacCameraBridgeClient::bridgeExecutableName);
    ASSERT_TRUE(juce::File(HLV_FAKE_BRIDGE_PROGRAM).copyFileTo(executable));
    ASSERT_TRUE(executable.setExecutePermission(true));

    auto platform = rig.platform();
    // Replaces the rig's scripted launch with the one that really starts a process.
    platform.startProcess = &hlv::tracking::startDetachedProcess;
    MacCameraBridgeClient client(platform);
    client.start(0);
    ASSERT_TRUE(client.isEnabled()) << client.getStatus();
    // This text is written by the other process, so its arrival proves that the program ran and
    // opened the memory named in its arguments.
    ASSERT_TRUE(waitUntil([&] { return client.getStatus() == "Fake bridge process"; })) << client.getStatus();
    ASSERT_TRUE(waitUntil([&] { return client.snapshot().yaw == 0.25f; }));
    EXPECT_TRUE(client.stop());
}

TEST(CameraBridgeLauncher, ReportsWhetherTheProgramCouldRun)
{
    const auto folder = juce::File::createTempFile("hlv-launcher");
    folder.createDirectory();
    const auto notExecutable = folder.getChildFile("plain file");
    notExecutable.replaceWithText("just text");

    struct Case
    {
        std::vector<std::string> arguments;
        // False means that a null pointer is returned and nothing is started; the exit code is
        // then not looked at.
        bool starts;
        int exitCode;
    };
    // Any absolute path yields a launch, and a program that cannot run shows up later as exit code
    // 1. A relative path or an empty list is refused at once.
    const Case cases[] = {
        { { "/bin/true" }, true, 0 },
        { { notExecutable.getFullPathName().toStdString() }, true, 1 },
        { { folder.getChildFile("missing").getFullPathName().toStdString() }, true, 1 },
        { { "relative/path" }, false, 0 },
        { {}, false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.empty() ? std::string("no arguments") : c.arguments.front());
        auto launch = hlv::tracking::startDetachedProcess(c.arguments);
        ASSERT_EQ(launch != nullptr, c.starts);
        if (launch == nullptr)
            continue;
        std::optional<int> code;
        // Stores and tests the result in one step: the optional stays empty while the process is
        // running, and the last poll leaves the exit code in it.
        ASSERT_TRUE(waitUntil([&] { return (code = launch->pollExitCode()).has_value(); }));
        EXPECT_EQ(*code, c.exitCode);
    }
    folder.deleteRecursively();
}

TEST(CameraBridgeLauncher, DroppingAStuckLauncherNeverWaitsForItForGood)
{
    struct Case
    {
        const char* what;
        bool stuck;
    };
    for (const auto& c : { Case { "launcher that ends", false }, Case { "launcher that never ends", true } })
    {
        SCOPED_TRACE(c.what);
        // Only async-signal-safe calls in the copy.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child must not return into the test framework, or two processes would go on running
        // the tests.
        if (child == 0)
        {
            // pause() returns after a handled signal, so the loop is what keeps this child from
            // ending.
            if (c.stuck)
                for (;;)
                    pause();
            // _exit() skips exit handlers and stream buffers that were copied from the parent.
            _exit(0);
        }

        // A short bound keeps the test quick; the plug-in uses the launch wait.
        hlv::tracking::adoptLauncherChild(child, 50).reset();

        // Reaped either way: no zombie is left behind.
        errno = 0;
        // With WNOHANG, waitpid() would return 0 for a child still running and its process number
        // for a zombie. -1 with ECHILD means that this process has no such child any more.
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(CameraDeviceEnumerator, ListsVideoDevicesInNumberOrder)
{
    const auto root = juce::File::createTempFile("hlv-video4linux");
    root.createDirectory();
    // A null name makes a device folder without a name file.
    auto device = [&](const char* entry, const char* name) {
        const auto folder = root.getChildFile(entry);
        folder.createDirectory();
        if (name != nullptr)
            folder.getChildFile("name").replaceWithText(name);
    };
    // Created out of order on purpose of the check: sorted as text, video10 would come before
    // video2.
    device("video10", "Desk camera\n");
    device("video2", "Integrated Webcam: Integrated C\n");
    device("video3", nullptr);
    device("video0", "  \n");
    device("vbi0", "Teletext");
    device("videox", "Not a device");

    const auto devices = hlv::CameraDeviceEnumerator::enumerateFrom(root);
    ASSERT_EQ(devices.size(), 4u);
    // A device with a blank or absent name is called after its position in the list, not its
    // device number: video3 is third and becomes "Camera 2". The folders vbi0 and videox do not
    // appear, as they are not "video" followed by a number.
    const char* names[] = { "Camera 0", "Integrated Webcam: Integrated C", "Camera 2", "Desk camera" };
    const char* ids[] = { "/dev/video0", "/dev/video2", "/dev/video3", "/dev/video10" };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(devices[(size_t) i].index, i);
        EXPECT_EQ(devices[(size_t) i].name, juce::String(names[i]));
        EXPECT_EQ(devices[(size_t) i].uniqueId, juce::String(ids[i]));
    }
    // A system without this folder gives an empty list, not an error.
    EXPECT_TRUE(hlv::CameraDeviceEnumerator::enumerateFrom(root.getChildFile("absent")).empty());
    root.deleteRecursively();
}

TEST(CameraDeviceEnumerator, ModuleFileIsThisProgram)
{
    const auto module = hlv::tracking::ResourceLocator::moduleFile();
    EXPECT_TRUE(module.existsAsFile()) << module.getFullPathName();
}

namespace
{
// The client block as the bridge sees it: counter word and the 56 data bytes.
struct RawClientBlock
{
    uint64_t counter = 0;
    std::array<uint8_t, hlv::camera_bridge::client::dataSize> data {};
};

// Copies the block without checking the counter around the copy, so it gives a whole block only
// while nobody writes. The client must be mapped, since the address is used as it is.
RawClientBlock rawClientBlock(const MacCameraBridgeClient& client)
{
    namespace client_layout = hlv::camera_bridge::client;
    RawClientBlock raw;
    const auto* base = static_cast<const uint8_t*>(client.getSharedMemory().address);
    raw.counter = hlv::camera_bridge::loadCounter(base, client_layout::sequence);
    std::memcpy(raw.data.data(), base + client_layout::data, raw.data.size());
    return raw;
}
} // namespace

TEST(CameraBridgeClientThreads, RecenterWritesTheClientBlockUnderAnEvenCounter)
{
    namespace client_layout = hlv::camera_bridge::client;
    using hlv::camera_bridge::fieldAt;
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    rig.bridgeStartsOnLaunch();
    // Never started, so it has no block to write to.
    MacCameraBridgeClient unmapped(rig.platform());
    unmapped.requestRecenter(); // not mapped: only the count changes, nothing is written
    EXPECT_FALSE(unmapped.getSharedMemory().isMapped());

    MacCameraBridgeClient client(rig.platform());
    client.start(3);
    ASSERT_TRUE(client.getSharedMemory().isMapped());
    // Stop the polling thread so that the block changes only through Recenter.
    client.stop();

    // An even counter means that no write was under way when the polling thread ended.
    const auto before = rawClientBlock(client);
    EXPECT_EQ(before.counter % 2, 0u);
    // Clock readings before and after the call bound the heartbeat that the call writes, so no
    // tolerance is needed.
    const auto start = hlv::camera_bridge::wallClockMilliseconds();
    client.requestRecenter();
    const auto end = hlv::camera_bridge::wallClockMilliseconds();
    const auto after = rawClientBlock(client);

    EXPECT_EQ(after.counter, before.counter + 2) << "odd while writing, even after: one write moves it by two";
    const auto heartbeat = fieldAt<int64_t>(after.data.data(), client_layout::heartbeat);
    EXPECT_GE(heartbeat, start);
    EXPECT_LE(heartbeat, end);
    EXPECT_EQ(fieldAt<uint64_t>(after.data.data(), client_layout::recenterCount),
              fieldAt<uint64_t>(before.data.data(), client_layout::recenterCount) + 1);
    // The camera index from start(3) survives both the stop and the new write.
    EXPECT_EQ(fieldAt<int32_t>(after.data.data(), client_layout::cameraIndex), 3);
    EXPECT_EQ(after.data[client_layout::trackingEnabled], 0) << "tracking is off again";
    // The bytes behind the flag hold no field and must reach the bridge as zeros.
    for (size_t i = client_layout::trackingEnabled + 1; i < after.data.size(); ++i)
        EXPECT_EQ(after.data[i], 0) << "byte 0x" << std::hex << (client_layout::data + i);
}

// Recenter and the polling thread both write the block. The polling thread
// writes only every 16 ms, so Recenter runs on two threads at once to make
// writers meet often. A reader (the bridge) must never see the counter go
// back, a torn copy pass as whole, or an older recenter count after a newer one.
TEST(CameraBridgeClientThreads, RecenterAndThePollingThreadNeverTearTheClientBlock)
{
    namespace client_layout = hlv::camera_bridge::client;
    using hlv::camera_bridge::fieldAt;
    BridgeRig rig;
    ASSERT_TRUE(rig.installExecutable());
    rig.bridgeStartsOnLaunch();
    MacCameraBridgeClient client(rig.platform());
    client.start(0);
    ASSERT_TRUE(client.getSharedMemory().isMapped());
    const void* base = client.getSharedMemory().address;

    // Counts the writers that are done; the reader below goes on until both are.
    std::atomic<int> finished { 0 };
    constexpr int recentersPerThread = 100000;
    auto recenterMany = [&] {
        for (int i = 0; i < recentersPerThread; ++i)
            client.requestRecenter();
        finished.fetch_add(1);
    };
    std::thread first(recenterMany), second(recenterMany);

    // The largest counter and the last recenter count seen so far; neither may be followed by a
    // smaller value.
    uint64_t lastCounter = 0, lastCount = 0;
    int reads = 0, regressions = 0, oddCounts = 0;
    while (finished.load() < 2)
    {
        std::array<uint8_t, client_layout::dataSize> copy {};
        // The counter is read by itself first, so that it is checked even in rounds where the
        // block cannot be copied.
        const auto counter = hlv::camera_bridge::loadCounter(base, client_layout::sequence);
        if (counter < lastCounter)
            ++regressions;
        lastCounter = std::max(lastCounter, counter);
        // Fails when a writer was active during the copy. Such a round is skipped, as the bytes
        // may mix two writes.
        if (! hlv::camera_bridge::readBlock(base, client_layout::sequence, client_layout::data, copy.data(), copy.size()))
            continue;
        ++reads;
        const auto count = fieldAt<uint64_t>(copy.data(), client_layout::recenterCount);
        if (count < lastCount)
            ++regressions;
        lastCount = count;
        // Tracking stays on during the whole loop, so any other value in an accepted copy means
        // that the copy was torn.
        if (copy[client_layout::trackingEnabled] != 1)
            ++oddCounts;
    }
    first.join();
    second.join();
    // Comes after both joins, so no request runs while the client is switched off.
    client.stop();

    // Without one accepted copy, the zero counts below would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(regressions, 0);
    EXPECT_EQ(oddCounts, 0);
    hlv::camera_bridge::ClientBlock block;
    ASSERT_TRUE(rig.clientBlock(block));
    // 2 x 100000 + 1 = 200001. Two requests that read the same old count would lose one and leave
    // the total lower.
    EXPECT_EQ(block.recenterCount, (uint64_t) 2 * recentersPerThread + 1) << "every request counted once (plus the switch-on)";
    EXPECT_EQ(hlv::camera_bridge::loadCounter(base, client_layout::sequence) % 2, 0u);
}
