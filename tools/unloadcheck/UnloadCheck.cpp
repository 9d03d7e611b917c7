// Loads the built VST3 bundle with every name lookup stalled (the preloaded
// StalledLookup library) and checks that a host can still close the editor,
// destroy the last instance, unload the bundle and exit while the plug-in's
// update check waits for its lookup. Each case runs in a child process; the
// check only waits for each to finish before the stall would end, and prints
// how long every step took.
#include "UnloadCheck.h"

#include "TestDisplay.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

// A case must end before the stall does (a step that waited for the lookup
// would end after it); the waits inside a case are far shorter.
constexpr long defaultStallSeconds = 600;
constexpr long waitBoundSeconds = 60;

long long monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long) now.tv_sec * 1000000000LL + now.tv_nsec;
}

double millisecondsSince(long long startNs)
{
    return (double) (monotonicNanoseconds() - startNs) / 1.0e6;
}

void timed(const char* step, const std::function<void()>& action)
{
    const auto start = monotonicNanoseconds();
    action();
    std::cout << "  " << step << ": " << juce::String(millisecondsSince(start), 1) << " ms" << std::endl;
}

juce::File bundleBinary(const juce::File& bundle)
{
    return bundle.getChildFile("Contents/x86_64-linux").getChildFile(bundle.getFileNameWithoutExtension() + ".so");
}

bool isMapped(const juce::File& binary)
{
    std::ifstream maps("/proc/self/maps");
    const std::string path = binary.getFullPathName().toStdString();
    for (std::string line; std::getline(maps, line);)
        if (line.find(path) != std::string::npos)
            return true;
    return false;
}

// The plug-in's update-check threads still running in this process.
int updateCheckThreads()
{
    int count = 0;
    for (const auto& entry : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
        count += entry.getChildFile("comm").loadFileAsString().trim() == "HLV check watch" ? 1 : 0;
    return count;
}

template <typename Function>
Function stallFunction(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

struct HostWindow
{
    explicit HostWindow(juce::AudioPluginInstance& instance) : editor(instance.createEditorIfNeeded())
    {
        if (editor == nullptr)
            return;
        frame.setSize(editor->getWidth(), editor->getHeight());
        frame.addAndMakeVisible(*editor);
        frame.addToDesktop(juce::ComponentPeer::windowIsTemporary);
        frame.setVisible(true);
    }
    ~HostWindow()
    {
        editor.reset();
        frame.removeFromDesktop();
    }
    juce::Component frame;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

bool pumpUntil(const std::function<bool()>& condition)
{
    const auto deadline = Clock::now() + std::chrono::seconds(waitBoundSeconds);
    while (! condition())
    {
        if (Clock::now() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
    return true;
}

// One case, in this (child) process. Prints its steps; exits the process.
[[noreturn]] void runCase(const std::string& name, const juce::File& bundle)
{
    const auto lookupBegun = stallFunction<int (*)(long)>("hlvStallWaitForLookup");
    if (lookupBegun == nullptr)
    {
        std::cout << "FAILED: the stalled-lookup library is not preloaded" << std::endl;
        std::_Exit(1);
    }

    hlvtest::DisplayForTests display;
    auto juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    const auto binary = bundleBinary(bundle);
    // This program's own reference, so that it, not the framework, closes
    // the bundle last.
    void* plugin = dlopen(binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile(descriptions, bundle.getFullPathName());
    juce::String error;
    auto instance = descriptions.size() == 1 ? format.createInstanceFromDescription(*descriptions[0], 48000.0, 512, error)
                                             : nullptr;
    if (plugin == nullptr || instance == nullptr || ! display.isAvailable())
    {
        std::cout << "FAILED: the bundle loads and an X display is there" << std::endl;
        std::_Exit(1);
    }

    auto window = std::make_unique<HostWindow>(*instance);
    if (window->editor == nullptr || ! pumpUntil([&] { return lookupBegun(0) != 0; }))
    {
        std::cout << "FAILED: the open editor's update check begins a name lookup" << std::endl;
        std::_Exit(1);
    }
    std::cout << "  the editor's update check waits for a stalled name lookup" << std::endl;

    timed("close the editor", [&] { window.reset(); });
    timed("destroy the last instance", [&] { instance.reset(); });

    if (name != "exit")
    {
        // The framework's host calls the module's exit function and closes
        // its reference here.
        timed("framework unload (module exit)", [] { juce::DeletedAtShutdown::deleteAll(); });

        if (name == "unload")
        {
            timed("dlclose", [&] { dlclose(plugin); });
        }
        else
        {
            void* probe = dlopen(HLV_UNLOAD_PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            auto closeOnUnload = probe != nullptr ? reinterpret_cast<void (*)(void*, int*)>(dlsym(probe, "hlvProbeCloseOnUnload"))
                                                  : nullptr;
            if (closeOnUnload == nullptr)
            {
                std::cout << "FAILED: the unload probe loads" << std::endl;
                std::_Exit(1);
            }
            int closed = -1;
            closeOnUnload(plugin, &closed);
            timed("dlclose while a lookup opens a library", [&] { dlclose(probe); });
            const auto opened = stallFunction<int (*)(long)>("hlvStallWaitForLibraryOpened");
            if (closed != 0 || opened(waitBoundSeconds) == 0)
            {
                std::cout << "FAILED: the plug-in closes and the lookup's library open returns" << std::endl;
                std::_Exit(1);
            }
            std::cout << "  the lookup's library open returned" << std::endl;
        }
        const bool mapped = isMapped(binary);
        const int threads = updateCheckThreads();
        std::cout << "  the bundle is " << (mapped ? "still mapped" : "unmapped") << " after dlclose, "
                  << threads << " update-check watchdog thread(s) running" << std::endl;
        if (! mapped && threads != 0)
        {
            std::cout << "FAILED: the update check's threads outlive the code they run" << std::endl;
            std::_Exit(1);
        }
    }

    std::cout << "exit at " << monotonicNanoseconds() << std::endl;
    std::exit(0);
}

// Runs one case in a child with the stalled lookup preloaded; true when it
// succeeded before the bound.
bool runChild(const juce::File& self, const std::string& name, const juce::File& bundle)
{
    std::cout << name << ":" << std::endl;
    int output[2];
    if (pipe(output) != 0)
        return false;

    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
    {
        const std::string text(*variable);
        // The plug-in's request must look its host name up: no proxy.
        if (text.rfind("LD_PRELOAD=", 0) == 0 || text.rfind("HLV_STALL_SECONDS=", 0) == 0
            || text.find("_proxy=") != std::string::npos || text.find("_PROXY=") != std::string::npos)
            continue;
        variables.push_back(text);
    }
    variables.push_back(std::string("LD_PRELOAD=") + HLV_STALLED_LOOKUP_LIBRARY);
    const char* stallSetting = std::getenv("HLV_STALL_SECONDS");
    const long stallSeconds = stallSetting != nullptr && std::atol(stallSetting) > 0 ? std::atol(stallSetting)
                                                                                   : defaultStallSeconds;
    variables.push_back("HLV_STALL_SECONDS=" + std::to_string(stallSeconds));
    std::vector<char*> environment;
    for (auto& text : variables)
        environment.push_back(text.data());
    environment.push_back(nullptr);

    std::string selfPath = self.getFullPathName().toStdString(), mode = unloadCheckFlag, flag = "--case",
                caseName = name, bundlePath = bundle.getFullPathName().toStdString();
    char* arguments[] = { selfPath.data(), mode.data(), flag.data(), caseName.data(), bundlePath.data(), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, selfPath.c_str(), &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (spawned != 0)
    {
        close(output[0]);
        return false;
    }

    // The child's lines, read on a thread of their own: this one waits for
    // the child to end.
    long long exitRequestedAt = 0;
    std::thread reader([&] {
        std::string pending;
        char buffer[512];
        for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;)
        {
            pending.append(buffer, (size_t) n);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
            {
                const auto line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.rfind("exit at ", 0) == 0)
                    exitRequestedAt = std::stoll(line.substr(8));
                else
                    std::cout << line << std::endl;
            }
        }
    });

    int status = 0;
    bool ended = false;
    // The stall starts later than this, when the child's lookup begins.
    const auto deadline = Clock::now() + std::chrono::seconds(stallSeconds);
    while (! ended && Clock::now() < deadline)
    {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (! ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto endedAt = monotonicNanoseconds();
    if (! ended)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    reader.join();
    close(output[0]);

    if (ended && exitRequestedAt != 0)
        std::cout << "  exit(): " << juce::String((double) (endedAt - exitRequestedAt) / 1.0e6, 1) << " ms"
                  << std::endl;
    const bool ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::cout << (ok ? "  ok" : ended ? "  FAILED: the case failed" : "  FAILED: still running when the stall ended")
              << std::endl;
    return ok;
}
} // namespace

int runUnloadCheck(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--case") == 0)
        runCase(argv[2], juce::File::getCurrentWorkingDirectory().getChildFile(argv[3]));

    if (argc != 2)
    {
        std::cerr << "usage: hlv_hostcheck " << unloadCheckFlag << " BUNDLE.vst3\n";
        return 2;
    }
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    bool ok = true;
    for (const char* name : { "unload", "exit", "unload-while-a-lookup-opens-a-library" })
        ok = runChild(self, name, bundle) && ok;
    std::cout << "UnloadCheck: " << (ok ? "passed" : "FAILED") << std::endl;
    return ok ? 0 : 1;
}
