// Quit checks of the built VST3 bundle, each case in a child process:
// - the unload check: with every name lookup stalled, a host can still close
//   the editor, destroy the last instance, unload the bundle and exit, each
//   step within a few seconds, while the plug-in's update check waits for
//   its lookup; and nothing the check started outlives the host;
// - the quit-during-TLS check: a host that exits while the update check is
//   past its lookup and talking TLS to a local server never crashes.
// Lookups are answered by LookupHook.c, preloaded into the host and linked
// into the test build of the update-check helper, which a copy of the bundle
// carries in place of the shipped one.
#include "UnloadCheck.h"

#include "TestDisplay.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

// Every step of a host's quit must end within this: far above what any step
// takes on a busy machine, far below the stalled lookup (which never ends).
constexpr double stepBoundSeconds = 5.0;
// Waits for something that happens at once unless the product hangs.
constexpr long waitBoundSeconds = 60;
constexpr const char* helperFileName = "hlv_update_check";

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

// Runs a step of the host's quit and checks its time; false when it took
// longer than the bound.
bool timed(const char* step, const std::function<void()>& action)
{
    const auto start = monotonicNanoseconds();
    action();
    const double ms = millisecondsSince(start);
    std::cout << "  " << step << ": " << juce::String(ms, 1) << " ms" << std::endl;
    if (ms <= stepBoundSeconds * 1000.0)
        return true;
    std::cout << "FAILED: " << step << " took longer than " << stepBoundSeconds << " s" << std::endl;
    return false;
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
    {
        const auto name = entry.getChildFile("comm").loadFileAsString().trim();
        count += name == "HLV version chk" || name == "HLV check watch" ? 1 : 0;
    }
    return count;
}

// The lookups begun so far, as written by LookupHook.c: process and time.
struct Lookup
{
    int pid = 0;
    long long startNs = 0;
};

std::vector<Lookup> lookupsBegun(const juce::File& begunFile)
{
    std::vector<Lookup> lookups;
    std::istringstream lines(begunFile.loadFileAsString().toStdString());
    for (Lookup lookup; lines >> lookup.pid >> lookup.startNs;)
        lookups.push_back(lookup);
    return lookups;
}

// The process has ended (gone, or a zombie not yet collected).
bool processEnded(int pid)
{
    const auto stat = juce::File("/proc/" + juce::String(pid) + "/stat").loadFileAsString();
    const int close = stat.lastIndexOfChar(')');
    return stat.isEmpty() || (close > 0 && stat.substring(close + 2, close + 3) == "Z");
}

// Every lookup made outside the host ran in a helper that has ended within
// the bound (this program collects helpers orphaned by a host's exit).
bool helpersEnded(const juce::File& begunFile, int hostPid)
{
    for (const auto& lookup : lookupsBegun(begunFile))
    {
        if (lookup.pid == hostPid)
            continue;
        const auto until = Clock::now() + std::chrono::duration<double>(stepBoundSeconds);
        while (! processEnded(lookup.pid) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (! processEnded(lookup.pid))
        {
            std::cout << "FAILED: the update-check helper " << lookup.pid << " still runs " << stepBoundSeconds
                      << " s after its host let go of it" << std::endl;
            return false;
        }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0)
    {
    }
    return true;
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

bool pumpUntil(const std::function<bool()>& condition, int stepMs = 20)
{
    const auto deadline = Clock::now() + std::chrono::seconds(waitBoundSeconds);
    while (! condition())
    {
        if (Clock::now() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(stepMs);
    }
    return true;
}

[[noreturn]] void fail(const std::string& what)
{
    std::cout << "FAILED: " << what << std::endl;
    std::_Exit(1);
}

// A host in a child process: the bundle loaded, an instance with its editor
// open, and an update check whose lookup has begun.
struct Host
{
    Host(const juce::File& bundle, const juce::File& begunFile, int pumpStepMs)
    {
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        binary = bundleBinary(bundle);
        // This program's own reference, so that it, not the framework,
        // closes the bundle last.
        plugin = dlopen(binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        juce::OwnedArray<juce::PluginDescription> descriptions;
        format.findAllTypesForFile(descriptions, bundle.getFullPathName());
        juce::String error;
        if (descriptions.size() == 1)
            instance = format.createInstanceFromDescription(*descriptions[0], 48000.0, 512, error);
        if (plugin == nullptr || instance == nullptr || ! display.isAvailable())
            fail("the bundle loads and an X display is there");
        window = std::make_unique<HostWindow>(*instance);
        if (window->editor == nullptr
            || ! pumpUntil([&] { return ! lookupsBegun(begunFile).empty(); }, pumpStepMs))
            fail("the open editor's update check begins a name lookup");
    }

    hlvtest::DisplayForTests display;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    juce::File binary;
    void* plugin = nullptr;
    juce::VST3PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<HostWindow> window;
};

// A copy of the bundle whose update-check helper answers lookups as
// LookupHook.c says, with the same settings for lookups in the host.
struct HookedBundle
{
    HookedBundle(const juce::File& original, const std::string& settings)
    {
        char pattern[] = "/tmp/hlv-quit-check-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        folder = juce::File(pattern);
        bundle = folder.getChildFile(original.getFileName());
        begun = folder.getChildFile("lookups-begun");
        hostSettings = folder.getChildFile("host-lookup-hook.conf");
        const auto text = settings + "begun=" + begun.getFullPathName().toStdString() + "\n";
        if (! original.copyDirectoryTo(bundle) || ! hostSettings.replaceWithText(text, false, false, "\n"))
            return;
        const auto helper = bundleBinary(bundle).getSiblingFile(helperFileName);
        if (helper.existsAsFile())
        {
            const juce::File hooked(HLV_UPDATE_CHECK_TESTHOOKS);
            helper.deleteFile();
            if (! hooked.copyFileTo(helper) || ! helper.setExecutePermission(true)
                || ! helper.getSiblingFile("lookup-hook.conf").replaceWithText(text, false, false, "\n"))
                return;
        }
        ready = true;
    }
    ~HookedBundle()
    {
        if (folder != juce::File())
            folder.deleteRecursively();
    }

    bool ready = false;
    juce::File folder, bundle, begun, hostSettings;
};

struct Child
{
    pid_t pid = -1;
    int output = -1;
};

// Starts this program with the arguments, the hook preloaded and its output
// on a pipe.
Child spawnChild(const HookedBundle& hooked, std::vector<std::string> arguments)
{
    Child child;
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return child;

    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
    {
        const std::string text(*variable);
        // The plug-in's request must look its host name up: no proxy.
        if (text.rfind("LD_PRELOAD=", 0) == 0 || text.rfind("HLV_LOOKUP_HOOK=", 0) == 0
            || text.find("_proxy=") != std::string::npos || text.find("_PROXY=") != std::string::npos)
            continue;
        variables.push_back(text);
    }
    variables.push_back(std::string("LD_PRELOAD=") + HLV_LOOKUP_HOOK_LIBRARY);
    variables.push_back("HLV_LOOKUP_HOOK=" + hooked.hostSettings.getFullPathName().toStdString());
    std::vector<char*> environment;
    for (auto& text : variables)
        environment.push_back(text.data());
    environment.push_back(nullptr);

    arguments.insert(arguments.begin(), juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                                            .getFullPathName()
                                            .toStdString());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (spawned != 0)
    {
        close(output[0]);
        child.pid = -1;
        return child;
    }
    child.output = output[0];
    return child;
}

struct ChildEnding
{
    bool ended = false;
    int status = 0;
    long long exitRequestedAt = 0;
    long long endedAt = 0;
    std::string lines;
};

// Waits for the child within the bound (killing it after), collecting its
// lines; "exit at N" lines give the time it called exit().
ChildEnding waitForChild(const Child& child, long boundSeconds)
{
    ChildEnding ending;
    std::thread reader([&] {
        std::string pending;
        char buffer[512];
        for (ssize_t n; (n = read(child.output, buffer, sizeof buffer)) > 0;)
        {
            pending.append(buffer, (size_t) n);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
            {
                const auto line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.rfind("exit at ", 0) == 0)
                    ending.exitRequestedAt = std::stoll(line.substr(8));
                else
                    ending.lines += line + "\n";
            }
        }
    });
    const auto deadline = Clock::now() + std::chrono::seconds(boundSeconds);
    while (! ending.ended && Clock::now() < deadline)
    {
        ending.ended = waitpid(child.pid, &ending.status, WNOHANG) == child.pid;
        if (! ending.ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ending.endedAt = monotonicNanoseconds();
    if (! ending.ended)
    {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &ending.status, 0);
    }
    reader.join();
    close(child.output);
    return ending;
}

// One unload-check case, in this (child) process. Prints its steps; exits
// the process.
[[noreturn]] void runUnloadCase(const std::string& name, const juce::File& bundle, const juce::File& begunFile)
{
    if (name == "load-and-unload")
    {
        // No instance, so no update check: nothing of the plug-in's holds it.
        const auto binary = bundleBinary(bundle);
        void* plugin = dlopen(binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        if (plugin == nullptr || dlclose(plugin) != 0)
            fail("the bundle loads and unloads");
        const bool mapped = isMapped(binary);
        std::cout << "  the bundle is " << (mapped ? "still mapped" : "unmapped") << " after dlclose" << std::endl;
        if (mapped)
            fail("this bundle cannot be unmapped, so it cannot show a thread outliving its code");
        std::_Exit(0);
    }

    Host host(bundle, begunFile, 20);
    std::cout << "  the editor's update check waits for a stalled name lookup" << std::endl;

    // A host that exits with the window open gives the plug-in no sign at
    // all: the check's helper must end by itself.
    bool ok = true;
    if (name != "exit-with-the-editor-open")
    {
        ok = timed("close the editor", [&] { host.window.reset(); });
        ok = timed("destroy the last instance", [&] { host.instance.reset(); }) && ok;
    }

    if (name == "unload")
    {
        // The framework's host calls the module's exit function and closes
        // its reference here.
        ok = timed("framework unload (module exit)", [] { juce::DeletedAtShutdown::deleteAll(); }) && ok;
        ok = timed("dlclose", [&] { dlclose(host.plugin); }) && ok;

        const bool mapped = isMapped(host.binary);
        const int threads = updateCheckThreads();
        std::cout << "  the bundle is " << (mapped ? "still mapped" : "unmapped") << " after dlclose, " << threads
                  << " update-check thread(s) running" << std::endl;
        if (! mapped && threads != 0)
            fail("the update check's threads outlive the code they run");
        ok = helpersEnded(begunFile, getpid()) && ok;
    }
    if (! ok)
        std::_Exit(1);

    std::cout << "exit at " << monotonicNanoseconds() << std::endl;
    std::exit(0);
}

bool runUnloadChild(const std::string& name, const juce::File& bundle)
{
    std::cout << name << ":" << std::endl;
    HookedBundle hooked(bundle, "stall=1\n");
    if (! hooked.ready)
    {
        std::cout << "  FAILED: the copy of the bundle with the stalled lookup is made" << std::endl;
        return false;
    }
    const auto child = spawnChild(hooked, { unloadCheckFlag, "--case", name, hooked.bundle.getFullPathName().toStdString(),
                                            hooked.begun.getFullPathName().toStdString() });
    if (child.pid < 0)
    {
        std::cout << "  FAILED: the case could not be started" << std::endl;
        return false;
    }
    auto ending = waitForChild(child, 4 * waitBoundSeconds);
    std::cout << ending.lines;

    bool ok = ending.ended && WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0;
    if (ending.ended && ending.exitRequestedAt != 0)
    {
        const double exitMs = (double) (ending.endedAt - ending.exitRequestedAt) / 1.0e6;
        std::cout << "  exit(): " << juce::String(exitMs, 1) << " ms" << std::endl;
        if (exitMs > stepBoundSeconds * 1000.0)
        {
            std::cout << "  FAILED: exit() took longer than " << stepBoundSeconds << " s" << std::endl;
            ok = false;
        }
    }
    ok = helpersEnded(hooked.begun, child.pid) && ok;
    std::cout << (ok ? "  ok" : ending.ended ? "  FAILED: the case failed" : "  FAILED: still running at the bound")
              << std::endl;
    return ok;
}

// One quit: the host exits 0-39 ms after the check's lookup began (with
// the editor closed and the instance destroyed first on odd runs).
[[noreturn]] void runQuitCase(int run, const juce::File& bundle, const juce::File& begunFile)
{
    Host host(bundle, begunFile, 1);
    const auto lookupBegan = lookupsBegun(begunFile).front().startNs;
    std::mt19937 random((unsigned) (monotonicNanoseconds() ^ getpid()));
    const long long exitAt = lookupBegan + (long long) (random() % 40) * 1000000LL;
    if (run % 2 == 1)
    {
        host.window.reset();
        host.instance.reset();
    }
    const long long wait = exitAt - monotonicNanoseconds();
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    std::exit(0);
}

// A local TLS server (openssl s_server) with a throwaway certificate.
struct LocalTlsServer
{
    explicit LocalTlsServer(const juce::File& folder)
    {
        const auto key = folder.getChildFile("key.pem").getFullPathName().toStdString();
        const auto certificate = folder.getChildFile("certificate.pem").getFullPathName().toStdString();
        const auto make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
                          " -keyout '" + key + "' -out '" + certificate + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            return;

        // A free port on the loopback address.
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(probe, (sockaddr*) &address, sizeof address) != 0 || getsockname(probe, (sockaddr*) &address, &length) != 0)
            return;
        close(probe);
        port = ntohs(address.sin_port);

        std::string program = "openssl", mode = "s_server", accept = "-accept",
                    where = "127.0.0.1:" + std::to_string(port), certFlag = "-cert", keyFlag = "-key", www = "-www",
                    quiet = "-quiet";
        char* argv[] = { program.data(), mode.data(), accept.data(), where.data(), certFlag.data(), const_cast<char*>(certificate.c_str()),
                         keyFlag.data(), const_cast<char*>(key.c_str()), www.data(), quiet.data(), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
        {
            pid = -1;
            return;
        }
        const auto until = Clock::now() + std::chrono::seconds(waitBoundSeconds);
        while (! accepting() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ready = accepting();
    }
    ~LocalTlsServer()
    {
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool accepting() const
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons((unsigned short) port);
        const bool connected = connect(s, (sockaddr*) &address, sizeof address) == 0;
        close(s);
        return connected;
    }

    pid_t pid = -1;
    int port = 0;
    bool ready = false;
};
} // namespace

int runUnloadCheck(int argc, char** argv)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    if (argc == 5 && std::strcmp(argv[1], "--case") == 0)
        runUnloadCase(argv[2], cwd.getChildFile(argv[3]), cwd.getChildFile(argv[4]));
    // --expect-unloadable: the bundle is a relink that a dlclose unmaps when
    // nothing holds it (checked first), so that the unload case shows whether
    // the update check's thread would outlive its code.
    const bool unloadable = argc == 3 && std::strcmp(argv[2], "--expect-unloadable") == 0;
    if (argc != 2 && ! unloadable)
    {
        std::cerr << "usage: hlv_hostcheck " << unloadCheckFlag << " BUNDLE.vst3 [--expect-unloadable]\n";
        return 2;
    }
    // Helpers orphaned by a host's exit come here to be collected.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const hlvtest::DisplayForTests display; // shared by the children
    bool ok = true;
    std::vector<const char*> cases { "unload", "exit", "exit-with-the-editor-open" };
    if (unloadable)
        cases.insert(cases.begin(), "load-and-unload");
    for (const char* name : cases)
        ok = runUnloadChild(name, cwd.getChildFile(argv[1])) && ok;
    std::cout << "UnloadCheck: " << (ok ? "passed" : "FAILED") << std::endl;
    return ok ? 0 : 1;
}

int runQuitDuringTlsCheck(int argc, char** argv)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    if (argc == 5 && std::strcmp(argv[1], "--case") == 0)
        runQuitCase(std::atoi(argv[2]), cwd.getChildFile(argv[3]), cwd.getChildFile(argv[4]));
    if (argc != 3 || std::atoi(argv[2]) <= 0)
    {
        std::cerr << "usage: hlv_hostcheck " << quitDuringTlsFlag << " BUNDLE.vst3 RUNS\n";
        return 2;
    }
    const int runs = std::atoi(argv[2]);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const hlvtest::DisplayForTests display;
    HookedBundle hooked(cwd.getChildFile(argv[1]), "delay_max_ms=60\n");
    const LocalTlsServer server(hooked.folder);
    const auto portSetting = "port=" + juce::String(server.port) + "\n";
    const auto helperSettings = bundleBinary(hooked.bundle).getSiblingFile("lookup-hook.conf");
    if (! hooked.ready || ! server.ready || ! hooked.hostSettings.appendText(portSetting, false, false, "\n")
        || (helperSettings.existsAsFile() && ! helperSettings.appendText(portSetting, false, false, "\n")))
    {
        std::cout << "QuitDuringTls: FAILED to set up the bundle copy and the TLS server on 127.0.0.1" << std::endl;
        return 1;
    }
    int crashed = 0, hung = 0, failedToStart = 0, helpersLeft = 0;
    for (int run = 0; run < runs; ++run)
    {
        hooked.begun.deleteFile();
        const auto child = spawnChild(hooked, { quitDuringTlsFlag, "--case", std::to_string(run),
                                                hooked.bundle.getFullPathName().toStdString(),
                                                hooked.begun.getFullPathName().toStdString() });
        if (child.pid < 0)
        {
            std::cout << "QuitDuringTls: FAILED to start run " << run << std::endl;
            return 1;
        }
        const auto ending = waitForChild(child, waitBoundSeconds);
        if (! ending.ended)
        {
            ++hung;
            std::cout << "run " << run << ": still running after " << waitBoundSeconds << " s\n" << ending.lines;
        }
        else if (WIFSIGNALED(ending.status))
        {
            ++crashed;
            std::cout << "run " << run << ": crashed with signal " << WTERMSIG(ending.status) << " ("
                      << strsignal(WTERMSIG(ending.status)) << ")" << std::endl;
        }
        else if (WEXITSTATUS(ending.status) != 0)
        {
            ++failedToStart;
            std::cout << "run " << run << ": " << ending.lines;
        }
        if (! helpersEnded(hooked.begun, child.pid))
            ++helpersLeft;
    }
    const bool ok = crashed == 0 && hung == 0 && failedToStart == 0 && helpersLeft == 0;
    std::cout << "QuitDuringTls: " << runs << " runs, " << crashed << " crashed, " << hung << " hung, " << failedToStart
              << " failed before the exit, " << helpersLeft << " left a helper running: " << (ok ? "passed" : "FAILED")
              << std::endl;
    return ok ? 0 : 1;
}
