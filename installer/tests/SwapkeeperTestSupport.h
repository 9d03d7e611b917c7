#pragma once

// Temporary trees and a runner for the test build of swapkeeper. Every run
// works inside its own folder under /tmp; nothing outside it is touched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace swapkeeper_test
{
namespace fs = std::filesystem;

// This path and vst3Parent must not begin with a slash: Tree joins them with root / path, and an
// absolute right-hand side would replace the root and point at the real system folders.
inline const std::string statePath = SWAPKEEPER_STATE_PATH;
inline const std::string vst3Parent = SWAPKEEPER_VST3_PARENT;
inline const std::string bundleName = "Halvora HLV.vst3";
inline const std::string hookedBinary = SWAPKEEPER_HOOKED_BINARY;
inline const std::string productionBinary = SWAPKEEPER_PRODUCTION_BINARY;
constexpr uid_t otherUser = 65534;

// A missing file reads as an empty string, which verifierCalls and journal rely on. Use present
// where absent and empty must be told apart.
inline std::string readFile (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile (const fs::path& path, const std::string& text, mode_t mode = 0644)
{
    // O_NOFOLLOW makes the open fail if the last component is a symlink, so a test cannot write
    // through one by mistake.
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    ASSERT_GE (fd, 0) << path;
    ASSERT_EQ (::write (fd, text.data(), text.size()), static_cast<ssize_t> (text.size()));
    // The umask trims the mode given to open, and an existing file keeps its old mode; fchmod sets
    // the exact bits in both cases.
    ASSERT_EQ (::fchmod (fd, mode), 0);
    ::close (fd);
}

inline void makeDir (const fs::path& path, mode_t mode = 0755)
{
    ASSERT_EQ (::mkdir (path.c_str(), mode), 0) << path;
    // Repeats the mode because mkdir is subject to the umask: 0775 under 022 would become 0755.
    ASSERT_EQ (::chmod (path.c_str(), mode), 0);
}

inline void makeDirs (const fs::path& path)
{
    // Builds the path up part by part and creates what is missing, so each new folder gets its
    // mode from makeDir.
    fs::path built;
    for (const auto& part : path)
    {
        built /= part;
        if (! fs::exists (fs::symlink_status (built)))
            makeDir (built);
    }
}

inline bool present (const fs::path& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as present.
    return ::lstat (path.c_str(), &st) == 0;
}

inline struct stat statusOf (const fs::path& path)
{
    struct stat st {};
    // On failure the test is marked failed and a zeroed structure is returned, so inode then
    // yields 0.
    EXPECT_EQ (::lstat (path.c_str(), &st), 0) << path;
    return st;
}

inline ino_t inode (const fs::path& path)
{
    return statusOf (path).st_ino;
}

inline std::string shellQuote (const std::string& text)
{
    std::string quoted = "'";
    // A quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : text)
        quoted += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return quoted + "'";
}

inline std::string shellQuote (const fs::path& path)
{
    return shellQuote (path.string());
}

struct Outcome
{
    int exitCode = -1;
    std::string err;
};

// Runs argv[0] with exactly the given environment; standard error is kept.
inline Outcome runProgram (const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& errFile)
{
    const int errFd = ::open (errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE (errFd, 0);
    std::vector<char*> arguments;
    // The pointers refer to the caller's strings, which outlive the exec, so nothing is copied.
    // The lists are complete before the fork and the child only has to use them.
    for (const auto& a : argv)
        arguments.push_back (const_cast<char*> (a.c_str()));
    arguments.push_back (nullptr);
    std::vector<char*> variables;
    for (const auto& v : environment)
        variables.push_back (const_cast<char*> (v.c_str()));
    variables.push_back (nullptr);

    const pid_t child = ::fork();
    if (child == 0)
    {
        // The child keeps only descriptors 0 to 2, which the lock test needs in order to tell what
        // the tool hands over. execve does not search PATH, so argv[0] must be a full path. If it
        // fails, _exit ends the child without running the test program's exit handlers.
        const int nothing = ::open ("/dev/null", O_RDWR);
        ::dup2 (nothing, 0);
        ::dup2 (nothing, 1);
        ::dup2 (errFd, 2);
        ::close_range (3, ~0u, 0);
        ::execve (arguments[0], arguments.data(), variables.data());
        ::_exit (127);
    }
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
    ::close (errFd);

    Outcome outcome;
    // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
    outcome.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    outcome.err = readFile (errFile);
    return outcome;
}

// The one failure line of the tool, with the message compared exactly and
// any errno text in the parentheses; `before` is what must precede it.
inline ::testing::AssertionResult failedWith (const Outcome& outcome, const std::string& message, const std::string& before = "")
{
    const std::string head = before + "HLV install: " + message + " (";
    // There must be at least one character between the parentheses, and the first newline after
    // the head must be the last character, so a second line of output fails the match.
    const bool shaped = outcome.err.size() > head.size() + 2 && outcome.err.compare (0, head.size(), head) == 0
                        && outcome.err.compare (outcome.err.size() - 2, 2, ")\n") == 0
                        && outcome.err.find ('\n', head.size()) == outcome.err.size() - 1;
    if (outcome.exitCode == 1 && shaped)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit " << outcome.exitCode << ", stderr: \"" << outcome.err << "\", expected \"" << head << "...)\\n\"";
}

// What the verifier script does on one of its calls (1: staged bundle,
// 2: installed bundle), as shell commands.
struct VerifierPlan
{
    // Calls are counted from 1, so 0 makes none of them fail.
    int failOnCall = 0;
    std::string onCall1;
    // Pasted into the script unquoted, so paths in it must go through shellQuote first.
    std::string onCall2;
};

class Tree
{
public:
    explicit Tree (const std::string& workName = ".hlv-work-1")
    {
        // mkdtemp replaces the X characters in place, which is why this is a writable array.
        char pattern[] = "/tmp/swapkeeper-test.XXXXXX";
        base = ::mkdtemp (pattern);
        ::chmod (base.c_str(), 0755);
        root = base / "root";
        state = root / statePath;
        work = state / workName;
        tx = work / "transaction";
        parent = root / vst3Parent;
        dest = parent / bundleName;
        // The path as seen from inside the test root, which the tool receives separately in its
        // environment.
        transactionArg = "/" + statePath + "/" + workName + "/transaction";
        makeDir (root);
        // Also creates the state and work folders on the way. The destination's parent is left
        // out, so a fresh install starts without it.
        makeDirs (tx);
        makeDir (base / "verifier");
        setVerifier ({});
    }

    ~Tree() { fs::remove_all (base); }

    // The destructor deletes the folder, so a copy would delete it under the other object.
    Tree (const Tree&) = delete;
    Tree& operator= (const Tree&) = delete;

    // A staged bundle in "new" and its inventory.
    void stage()
    {
        makeDir (tx / "new");
        makeDir (tx / "new" / "Contents");
        makeDir (tx / "new" / "Contents" / "x86_64-linux");
        writeFile (tx / "new" / "Contents" / "x86_64-linux" / "Halvora HLV.so", "new build");
        // Lists the bundle's one file relative to the bundle, matching the file written just
        // above.
        writeFile (tx / "inventory", "Contents/x86_64-linux/Halvora HLV.so\n", 0600);
    }

    // An installed bundle from an earlier release.
    void installOld()
    {
        makeDirs (parent);
        makeDir (dest);
        makeDir (dest / "Contents");
        writeFile (dest / "Contents" / "old.so", "old build");
    }

    void setVerifier (const VerifierPlan& plan)
    {
        // Only the script is replaced; the call count stays. After a run with two calls the next
        // one is number 3, so a new plan's onCall1 and onCall2 no longer apply.
        const fs::path log = base / "verifier";
        std::string script = "#!/bin/sh\n";
        script += "log=" + shellQuote (log) + "\n";
        script += "n=$(( $(cat \"$log/count\" 2>/dev/null || echo 0) + 1 ))\n";
        script += "echo \"$n\" > \"$log/count\"\n";
        script += "{ printf 'cwd %s\\n' \"$(pwd -P)\"; for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done; } > \"$log/call$n\"\n";
        // Shows the environment as it was handed to the shell at exec, before the shell could
        // change it; the entries are separated by NUL bytes.
        script += "tr '\\0' '\\n' < /proc/$$/environ > \"$log/env$n\"\n";
        script += "case \"$n\" in\n1) " + (plan.onCall1.empty() ? std::string (":") : plan.onCall1) + " ;;\n2) "
                  + (plan.onCall2.empty() ? std::string (":") : plan.onCall2) + " ;;\nesac\n";
        // The plan's commands have already run by now, so a call can change the tree and then
        // fail.
        script += "[ \"$n\" = " + std::to_string (plan.failOnCall) + " ] && exit 1\nexit 0\n";
        verifier = base / "verify.sh";
        writeFile (verifier, script, 0755);
    }

    int verifierCalls() const
    {
        const std::string count = readFile (base / "verifier" / "count");
        return count.empty() ? 0 : std::stoi (count);
    }

    std::string verifierCall (int n) const { return readFile (base / "verifier" / ("call" + std::to_string (n))); }
    std::string verifierEnvironment (int n) const { return readFile (base / "verifier" / ("env" + std::to_string (n))); }

    std::vector<std::string> environment (const std::vector<std::string>& extra = {}) const
    {
        // This is the whole environment of the tool; nothing is inherited from the test process.
        std::vector<std::string> env { "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SWAPKEEPER_TEST_ROOT=" + root.string(),
                                       "SWAPKEEPER_TEST_VERIFIER=" + verifier.string() };
        env.insert (env.end(), extra.begin(), extra.end());
        return env;
    }

    // Runs the test build of the tool, optionally behind a launcher such as
    // setpriv or unshare.
    Outcome run (const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                 const std::vector<std::string>& launcher = {}, const std::string& binary = hookedBinary) const
    {
        // The launcher comes first and receives the tool's command line as its last arguments.
        std::vector<std::string> argv = launcher;
        argv.push_back (binary);
        argv.insert (argv.end(), args.begin(), args.end());
        return runProgram (argv, environment (extraEnv), base / "stderr.txt");
    }

    Outcome install (const std::vector<std::string>& extraEnv = {}, const std::vector<std::string>& launcher = {}) const
    {
        return run ({ "VST3", transactionArg }, extraEnv, launcher);
    }

    std::string journal() const { return readFile (tx / "result"); }

    fs::path base, root, state, work, tx, parent, dest, verifier;
    std::string transactionArg;
};

// Where the bundles were before a run, to show that a failed run left them so.
struct Placement
{
    // Needs stage to have run, since the staged bundle's inode is read here.
    explicit Placement (const Tree& tree)
        : destinationExisted (present (tree.dest)),
          destination (destinationExisted ? inode (tree.dest) : 0),
          staged (inode (tree.tx / "new"))
    {
    }

    void expectUnchanged (const Tree& tree) const
    {
        EXPECT_EQ (present (tree.dest), destinationExisted);
        if (destinationExisted)
            EXPECT_EQ (inode (tree.dest), destination);
        EXPECT_EQ (inode (tree.tx / "new"), staged);
        // Holds only if no inventory was committed before the run either.
        EXPECT_FALSE (present (tree.state / "VST3.files"));
    }

    // Must stay ahead of destination: members are initialised in declaration order, and
    // destination's initialiser reads this one.
    bool destinationExisted;
    ino_t destination;
    ino_t staged;
};

// A row of a table of ways to spoil a staged tree before an install.
struct SpoiledTree
{
    const char* name;
    std::function<void (const Tree&)> spoil;

    friend void PrintTo (const SpoiledTree& c, std::ostream* os) { *os << c.name; }
};

class SwapkeeperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Tests give files to another user and expect root as owner. A skip in SetUp also keeps
        // the test body from running.
        if (::geteuid() != 0)
            GTEST_SKIP() << "swapkeeper's tests run as root";
        ::umask (022);
    }
};
} // namespace swapkeeper_test
