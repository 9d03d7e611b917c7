/*
 * Checks the tool's --run mode, which starts a bash script while a lock on a gate file in the
 * state folder is held. The fixture writes a script that records its arguments, descriptors and
 * environment into files under the temporary tree, and the tests read those records once the tool
 * has returned. A run that must be refused is checked twice: by its failure line and by the
 * absence of the record, which shows that the script never started. The two table-driven groups
 * spoil either the gate and its folder or the script and its path, and do so before the tool runs.
 */
#include "SwapkeeperTestSupport.h"

#include <sys/file.h>

#include <set>

namespace swapkeeper_test
{
namespace
{
class LockModeTest : public SwapkeeperTest
{
protected:
    // The fixture does not create this file, so in a plain run the tool itself has to make it.
    fs::path gate() const { return tree.state / "installation.gate"; }

    // A bash script that records what it received and how the lock looks
    // from inside, then tries a second lock-mode run.
    fs::path writeRecordingScript (const fs::path& folder)
    {
        // Also the prefix of the other records: lock.fds, lock.env, lock.second and
        // lock.second.status.
        const fs::path out = tree.base / "lock";
        const fs::path script = folder / "install.sh";
        std::string text = "#!/bin/bash\n";
        text += "out=" + shellQuote (out) + "\n";
        // $$ is the script's own shell, so this lists bash's descriptors and not those of ls. The
        // redirection is opened in the child that becomes ls and does not show up in the list.
        text += "ls /proc/$$/fd > \"$out.fds\"\n";
        text += "env > \"$out.env\"\n";
        text += "{\n";
        text += "  printf 'zero %s\\n' \"$0\"\n";
        text += "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n";
        text += "  printf 'fd9 %s\\n' \"$(readlink /proc/$$/fd/9)\"\n";
        // flock opens the gate anew, and such locks belong to the open file description, so it
        // conflicts even with a lock held through descriptor 9 of its own parent. -n makes it give
        // up at once and -E 3 sets the status for that conflict, which tells it apart from other
        // failures.
        text += "  flock -n -E 3 " + shellQuote (gate()) + " true; printf 'new description %s\\n' \"$?\"\n";
        text += "} > \"$out\"\n";
        // The nested run gets the same test root through the inherited environment. Were it let
        // in, it would start this script again and overwrite the records.
        text += shellQuote (hookedBinary) + " --run " + shellQuote (script) + " 2> \"$out.second\"\n";
        text += "printf '%s\\n' \"$?\" > \"$out.second.status\"\n";
        writeFile (script, text, 0755);
        return script;
    }

    Tree tree;
};

TEST_F (LockModeTest, ScriptRunsUnderTheLockWithItsArguments)
{
    const fs::path script = writeRecordingScript (tree.base);

    const Outcome outcome = tree.run ({ "--run", script.string(), "first arg", "--second", "" });

    EXPECT_EQ (outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ (outcome.err, "");
    const fs::path out = tree.base / "lock";
    // The tool puts --hlv-lock-held before the caller's arguments. The empty last argument must
    // survive as well and shows up as "arg " with nothing after it.
    EXPECT_EQ (readFile (out),
               "zero " + script.string() + "\narg --hlv-lock-held\narg first arg\narg --second\narg \nfd9 " + gate().string()
                   + "\nnew description 3\n");

    // Descriptor 9 is the only one the tool hands over (bash keeps its own
    // script descriptor at 255).
    std::set<int> inherited;
    // ls sorts names as text, with 255 before 9, so the numbers go into a set and their order does
    // not matter.
    std::istringstream fds (readFile (out.string() + ".fds"));
    for (int fd; fds >> fd;)
        if (fd < 10)
            inherited.insert (fd);
    EXPECT_EQ (inherited, (std::set<int> { 0, 1, 2, 9 }));

    // Rebuilds the nested run's result from its two record files, so that it is judged by the same
    // rule as a direct run.
    EXPECT_TRUE (failedWith ({ std::stoi (readFile (out.string() + ".second.status")), readFile (out.string() + ".second") },
                             "Another HLV installation is running"));

    // The gate stays behind after the run. Its single link and root owner are what the TwoLinks
    // and OtherOwner cases below take away.
    const struct stat st = statusOf (gate());
    EXPECT_TRUE (S_ISREG (st.st_mode));
    EXPECT_EQ (st.st_mode & 07777, 0600u);
    EXPECT_EQ (st.st_uid, 0u);
    EXPECT_EQ (st.st_nlink, 1u);
}

TEST_F (LockModeTest, VariablesThatRunCodeBeforeTheScriptAreRemoved)
{
    const fs::path script = writeRecordingScript (tree.base);
    writeFile (tree.base / "first.sh", "touch " + shellQuote (tree.base / "ran-first") + "\n", 0755);
    const std::string first = (tree.base / "first.sh").string();

    // Bash sources the file named by BASH_ENV before a script and imports functions from
    // BASH_FUNC_ variables. Each leaves a trace if it gets through: first.sh creates ran-first,
    // and the replaced printf would write "hijacked" to the record.
    const Outcome outcome = tree.run ({ "--run", script.string() },
                                      { "BASH_ENV=" + first, "ENV=" + first, "SHELLOPTS=xtrace", "BASHOPTS=extglob",
                                        "BASH_FUNC_printf%%=() { echo hijacked; }", "KEEP_ME=kept" });

    EXPECT_EQ (outcome.exitCode, 0);
    // With xtrace on, bash would print each command here, so empty error text also covers
    // SHELLOPTS.
    EXPECT_EQ (outcome.err, "");
    EXPECT_FALSE (present (tree.base / "ran-first"));
    EXPECT_EQ (readFile (tree.base / "lock").substr (0, 5), "zero ");

    // An empty record would satisfy the checks for removed names, which is why KEEP_ME must be
    // found too.
    std::istringstream env (readFile (tree.base / "lock.env"));
    bool kept = false;
    for (std::string line; std::getline (env, line);)
    {
        kept = kept || line == "KEEP_ME=kept";
        // rfind with position 0 matches only at the start of the line, so "ENV=" does not match
        // inside another variable's name.
        for (const char* removed : { "BASH_ENV=", "ENV=", "SHELLOPTS=", "BASHOPTS=", "BASH_FUNC_" })
            EXPECT_NE (line.rfind (removed, 0), 0u) << line;
    }
    EXPECT_TRUE (kept);
}

TEST_F (LockModeTest, LockHeldElsewhereIsRefused)
{
    // Created with the mode the tool gives it, so that the lock is the only ground for refusal.
    // The descriptor stays open until the run is over, because closing it would drop the lock.
    const int held = ::open (gate().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (held, 0);
    ASSERT_EQ (::flock (held, LOCK_EX | LOCK_NB), 0);
    const fs::path script = writeRecordingScript (tree.base);

    const Outcome outcome = tree.run ({ "--run", script.string() });

    EXPECT_TRUE (failedWith (outcome, "Another HLV installation is running"));
    EXPECT_FALSE (present (tree.base / "lock"));
    ::close (held);
}

struct GateCase
{
    const char* name;
    // Runs while the gate does not exist yet, so a case can put anything in its place.
    std::function<void (const fs::path& gate, const Tree&)> spoil;
    const char* message;

    // Without this, googletest would print the parameter as raw bytes.
    friend void PrintTo (const GateCase& c, std::ostream* os) { *os << c.name; }
};

// Uses WithParamInterface because LockModeTest already derives from Test, and TestWithParam would
// bring in a second Test base.
class GateTest : public LockModeTest, public ::testing::WithParamInterface<GateCase>
{
};

TEST_P (GateTest, InvalidGateIsRefused)
{
    GetParam().spoil (gate(), tree);
    const fs::path script = writeRecordingScript (tree.base);

    const Outcome outcome = tree.run ({ "--run", script.string() });

    EXPECT_TRUE (failedWith (outcome, GetParam().message));
    EXPECT_FALSE (present (tree.base / "lock"));
}

// The last two cases spoil the state folder instead of the gate; 0775 lets the group write there.
// The closing lambda turns each case name into a test name, so names must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P (
    Cases, GateTest,
    ::testing::Values (
        GateCase { "TwoLinks",
                   [] (const fs::path& gate, const Tree& t)
                   {
                       writeFile (gate, "", 0600);
                       fs::create_hard_link (gate, t.state / "second-link");
                   },
                   "Invalid installation gate" },
        GateCase { "OtherOwner",
                   [] (const fs::path& gate, const Tree&)
                   {
                       writeFile (gate, "", 0600);
                       ASSERT_EQ (::chown (gate.c_str(), otherUser, otherUser), 0);
                   },
                   "Invalid installation gate" },
        GateCase { "Symlink",
                   [] (const fs::path& gate, const Tree& t)
                   {
                       // The target is a plain empty file with mode 0600, so only the link itself
                       // is wrong.
                       writeFile (t.base / "gate", "", 0600);
                       fs::create_symlink (t.base / "gate", gate);
                   },
                   "Cannot open pinned directory" },
        GateCase { "Directory", [] (const fs::path& gate, const Tree&) { makeDir (gate, 0700); }, "Cannot open pinned directory" },
        GateCase { "InsecureState", [] (const fs::path&, const Tree& t) { ::chmod (t.state.c_str(), 0775); }, "Insecure private state" },
        GateCase { "MissingState", [] (const fs::path&, const Tree& t) { fs::remove_all (t.state); }, "Symlink or unavailable directory" }),
    [] (const auto& info) { return std::string (info.param.name); });

// The script runs as root: it and every folder above it must be out of
// other accounts' reach.
struct ScriptCase
{
    const char* name;
    // Called after the recording script has been written to the folder; it may alter either one or
    // return another path to the script.
    std::function<std::string (const fs::path& folder)> prepare; // returns SCRIPT
    bool runs;

    friend void PrintTo (const ScriptCase& c, std::ostream* os) { *os << c.name; }
};

class ScriptTest : public LockModeTest, public ::testing::WithParamInterface<ScriptCase>
{
};

TEST_P (ScriptTest, OnlyATrustedScriptRuns)
{
    // One level below the tree's base, so that a case can change this folder without touching the
    // one that holds the state.
    const fs::path folder = tree.base / "scripts";
    makeDir (folder);
    writeRecordingScript (folder);
    const std::string script = GetParam().prepare (folder);

    const Outcome outcome = tree.run ({ "--run", script });

    if (GetParam().runs)
    {
        EXPECT_EQ (outcome.exitCode, 0) << outcome.err;
        EXPECT_TRUE (present (tree.base / "lock"));
    }
    else
    {
        EXPECT_TRUE (failedWith (outcome, "Untrusted installation script"));
        EXPECT_FALSE (present (tree.base / "lock"));
    }
}

// The DotDotComponent path leads to the unchanged script and is still refused, so the form of the
// path counts as well as the file it reaches.
INSTANTIATE_TEST_SUITE_P (
    Cases, ScriptTest,
    ::testing::Values (
        ScriptCase { "Trusted", [] (const fs::path& f) { return (f / "install.sh").string(); }, true },
        ScriptCase { "StickyFolder",
                     [] (const fs::path& f)
                     {
                         ::chmod (f.c_str(), 01777);
                         // The sticky bit keeps other accounts from renaming or deleting root's
                         // script here, although they may add files. UserWritableFolder below
                         // differs only in that bit.
                         return (f / "install.sh").string();
                     },
                     true },
        ScriptCase { "GroupWritable",
                     [] (const fs::path& f)
                     {
                         ::chmod ((f / "install.sh").c_str(), 0775);
                         return (f / "install.sh").string();
                     },
                     false },
        ScriptCase { "OtherWritable",
                     [] (const fs::path& f)
                     {
                         ::chmod ((f / "install.sh").c_str(), 0757);
                         return (f / "install.sh").string();
                     },
                     false },
        ScriptCase { "OtherOwner",
                     [] (const fs::path& f)
                     {
                         // EXPECT and not ASSERT, since a fatal assertion needs a function that
                         // returns void.
                         EXPECT_EQ (::chown ((f / "install.sh").c_str(), otherUser, otherUser), 0);
                         return (f / "install.sh").string();
                     },
                     false },
        ScriptCase { "UserWritableFolder",
                     [] (const fs::path& f)
                     {
                         ::chmod (f.c_str(), 0777);
                         return (f / "install.sh").string();
                     },
                     false },
        ScriptCase { "FolderOfAnotherUser",
                     [] (const fs::path& f)
                     {
                         // The owner of a folder can replace a file in it whoever owns the file.
                         EXPECT_EQ (::chown (f.c_str(), otherUser, otherUser), 0);
                         return (f / "install.sh").string();
                     },
                     false },
        ScriptCase { "ScriptIsSymlink",
                     [] (const fs::path& f)
                     {
                         fs::create_symlink (f / "install.sh", f / "link.sh");
                         return (f / "link.sh").string();
                     },
                     false },
        ScriptCase { "FolderIsSymlink",
                     [] (const fs::path& f)
                     {
                         fs::create_symlink (f, f.parent_path() / "alias");
                         return (f.parent_path() / "alias" / "install.sh").string();
                     },
                     false },
        ScriptCase { "DotDotComponent", [] (const fs::path& f) { return (f / ".." / "scripts" / "install.sh").string(); }, false },
        ScriptCase { "RelativePath", [] (const fs::path&) { return std::string ("install.sh"); }, false },
        ScriptCase { "Missing", [] (const fs::path& f) { return (f / "absent.sh").string(); }, false }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace swapkeeper_test
