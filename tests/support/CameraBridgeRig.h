#pragma once

#include "engine/tracking/CameraBridgeClient.h"
#include "tests/support/FakeCameraBridge.h"
#include "tests/support/HangBound.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace hlv::test
{
inline double nowMilliseconds() { return juce::Time::getMillisecondCounterHiRes(); }

inline bool waitUntil(const std::function<bool()>& done, int milliseconds = hangBoundMilliseconds)
{
    const double deadline = nowMilliseconds() + milliseconds;
    while (nowMilliseconds() < deadline)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// A launch that ends with a code after a while.
class ScriptedLaunch final : public tracking::LaunchedProcess
{
public:
    ScriptedLaunch(int exitCode, double runMilliseconds)
        : code(exitCode), endsAt(nowMilliseconds() + runMilliseconds)
    {
    }

    std::optional<int> pollExitCode() override
    {
        if (nowMilliseconds() < endsAt)
            return std::nullopt;
        return code;
    }

private:
    int code;
    double endsAt;
};

// A temporary folder for the plug-in's module, a bridge executable in it or
// not, a launcher that counts its calls, and a fake bridge on a private object.
struct CameraBridgeRig
{
    CameraBridgeRig()
    {
        folder = juce::File::createTempFile("hlv-bridge-rig");
        folder.createDirectory();
    }
    ~CameraBridgeRig() { folder.deleteRecursively(); }

    bool installExecutable()
    {
        return folder.getChildFile(MacCameraBridgeClient::bridgeExecutableName).create().wasOk();
    }

    // The bridge is taken as gone only after the hang bound, however late a
    // busy machine runs the fake's heartbeat; tests about losing it ask for
    // the product's time-out.
    CameraBridgePlatform platform(int64_t bridgeTimeoutMilliseconds = hangBoundMilliseconds)
    {
        CameraBridgePlatform result;
        result.bridgeTimeoutMilliseconds = bridgeTimeoutMilliseconds;
        result.sharedMemoryName = object.name;
        result.moduleFile = [this] { return folder.getChildFile("Halvora HLV.so"); };
        result.startProcess = [this](const std::vector<std::string>& arguments) {
            int call;
            {
                const std::lock_guard<std::mutex> guard(lock);
                launchTimes.push_back(nowMilliseconds());
                lastArguments = arguments;
                call = (int) launchTimes.size();
            }
            return onLaunch(call);
        };
        return result;
    }

    int launches() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return (int) launchTimes.size();
    }

    std::vector<double> launchTimesCopy() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return launchTimes;
    }

    // The bridge comes up on the first launch.
    void bridgeStartsOnLaunch()
    {
        onLaunch = [this](int call) -> std::unique_ptr<tracking::LaunchedProcess> {
            if (call == 1 && bridge.attach())
                bridge.start();
            return std::make_unique<ScriptedLaunch>(0, 0.0);
        };
    }

    bool clientBlock(camera_bridge::ClientBlock& values) { return bridge.attach() && bridge.readClientBlock(values); }

    ScopedObjectName object;
    juce::File folder;
    FakeCameraBridge bridge { object.name };
    std::function<std::unique_ptr<tracking::LaunchedProcess>(int)> onLaunch = [](int) {
        return std::make_unique<ScriptedLaunch>(0, 0.0);
    };
    mutable std::mutex lock;
    std::vector<double> launchTimes;
    std::vector<std::string> lastArguments;
};
} // namespace hlv::test
