#include "SwapkeeperTestSupport.h"

#include <csignal>
#include <map>

// A run that is killed at a chosen point, or ends by itself, and the next run
// on the same transaction. The journal is always one whole state; one left at
// "preparing" (the run stopped somewhere between accepting the transaction
// and its end) or "recovery" stops every later run on that transaction.

namespace swapkeeper_test
{
namespace
{
constexpr int killedExit = 128 + SIGKILL;
const std::string stagedInventory = "Contents/x86_64-linux/Halvora HLV.so\n";
const std::string previousInventory = "previous inventory\n";

enum class Installed
{
    nothing,
    previous,
    staged,
    replacement // what the verifier put in the staged bundle's place
};

struct Interruption
{
    const char* name;
    bool update;
    const char* journalBefore; // left by an earlier run, or none
    const char* crashPoint;    // none: the run ends by itself
    int failingVerification;   // 0: both pass
    bool installedReplacedDuringVerification;
    const char* journalLeft; // none: no journal
    Installed installed;
    bool inventoryCommitted;
    bool rerunRefused;

    friend void PrintTo (const Interruption& c, std::ostream* os) { *os << c.name; }
};

struct Bundles
{
    ino_t staged;
    ino_t previous; // 0 for a fresh install
};

void expectPlacement (const Tree& t, Installed installed, const Bundles& b)
{
    switch (installed)
    {
        case Installed::nothing:
            EXPECT_FALSE (present (t.dest));
            EXPECT_EQ (inode (t.tx / "new"), b.staged);
            break;
        case Installed::previous:
            EXPECT_EQ (inode (t.dest), b.previous);
            EXPECT_EQ (inode (t.tx / "new"), b.staged);
            break;
        case Installed::staged:
            EXPECT_EQ (inode (t.dest), b.staged);
            if (b.previous != 0)
                EXPECT_EQ (inode (t.tx / "new"), b.previous);
            else
                EXPECT_FALSE (present (t.tx / "new"));
            break;
        case Installed::replacement:
            EXPECT_TRUE (fs::is_directory (fs::symlink_status (t.dest)));
            EXPECT_NE (inode (t.dest), b.staged);
            EXPECT_NE (inode (t.dest), b.previous);
            EXPECT_EQ (inode (t.base / "moved"), b.staged);
            EXPECT_EQ (inode (t.tx / "new"), b.previous);
            break;
    }
}

void expectInventory (const Tree& t, bool committed, bool update)
{
    const fs::path committedList = t.state / "VST3.files";
    EXPECT_EQ (present (t.tx / "inventory"), ! committed);
    if (committed)
        EXPECT_EQ (readFile (committedList), stagedInventory);
    else if (update)
        EXPECT_EQ (readFile (committedList), previousInventory);
    else
        EXPECT_FALSE (present (committedList));
}

void expectWholePrivateJournal (const Tree& t, const char* state)
{
    const fs::path journal = t.tx / "result";
    if (state == nullptr)
    {
        EXPECT_FALSE (present (journal));
        return;
    }
    EXPECT_EQ (readFile (journal), state);
    const struct stat st = statusOf (journal);
    EXPECT_TRUE (S_ISREG (st.st_mode));
    EXPECT_EQ (st.st_uid, 0u);
    EXPECT_EQ (st.st_gid, 0u);
    EXPECT_EQ (st.st_mode & 07777, 0600u);
    EXPECT_EQ (st.st_nlink, 1u);
}

std::string describe (const fs::path& path)
{
    struct stat st {};
    if (::lstat (path.c_str(), &st) != 0)
        return "absent";
    return std::to_string (st.st_ino) + " " + std::to_string (st.st_mode) + " " + std::to_string (st.st_nlink) + " "
           + std::to_string (st.st_size) + " " + std::to_string (st.st_mtim.tv_sec) + "." + std::to_string (st.st_mtim.tv_nsec);
}

// Every entry of the transaction, state and destination folders, the
// folders themselves and the journal's text.
std::map<std::string, std::string> snapshot (const Tree& t)
{
    std::map<std::string, std::string> entries;
    for (const fs::path& folder : { t.tx, t.state, t.parent })
    {
        entries[folder.string()] = describe (folder);
        if (fs::is_directory (fs::symlink_status (folder)))
            for (const auto& item : fs::directory_iterator (folder))
                entries[item.path().string()] = describe (item.path());
    }
    entries["journal text"] = t.journal();
    return entries;
}

class InterruptedRunTest : public SwapkeeperTest, public ::testing::WithParamInterface<Interruption>
{
};

TEST_P (InterruptedRunTest, LeavesAWholeJournalThatTheNextRunHonours)
{
    const Interruption& c = GetParam();
    Tree tree;
    tree.stage();
    if (c.update)
    {
        tree.installOld();
        writeFile (tree.state / "VST3.files", previousInventory, 0600);
    }
    if (c.journalBefore != nullptr)
        writeFile (tree.tx / "result", c.journalBefore, 0600);
    VerifierPlan plan;
    plan.failOnCall = c.failingVerification;
    if (c.installedReplacedDuringVerification)
        plan.onCall2 = "mv " + shellQuote (tree.dest) + " " + shellQuote (tree.base / "moved") + " && mkdir " + shellQuote (tree.dest);
    tree.setVerifier (plan);
    const Bundles bundles { inode (tree.tx / "new"), c.update ? inode (tree.dest) : 0 };

    const Outcome first = tree.install (c.crashPoint != nullptr ? std::vector<std::string> { std::string ("SWAPKEEPER_TEST_CRASH=") + c.crashPoint }
                                                                : std::vector<std::string> {});

    EXPECT_EQ (first.exitCode, c.crashPoint != nullptr ? killedExit : 1) << first.err;
    expectWholePrivateJournal (tree, c.journalLeft);
    expectPlacement (tree, c.installed, bundles);
    expectInventory (tree, c.inventoryCommitted, c.update);

    // The outside installer runs it again on the same transaction.
    tree.setVerifier ({});
    const int verificationsBefore = tree.verifierCalls();
    const auto before = snapshot (tree);
    const ino_t stagedNow = present (tree.tx / "new") ? inode (tree.tx / "new") : 0;

    const Outcome rerun = tree.install();

    if (c.rerunRefused)
    {
        EXPECT_EQ (rerun.exitCode, 1);
        EXPECT_EQ (rerun.err, "HLV install: Interrupted transaction needs recovery (Success)\n");
        EXPECT_EQ (snapshot (tree), before);
        EXPECT_EQ (tree.verifierCalls(), verificationsBefore);
        expectWholePrivateJournal (tree, c.journalLeft);
        expectPlacement (tree, c.installed, bundles);
        expectInventory (tree, c.inventoryCommitted, c.update);
    }
    else
    {
        EXPECT_EQ (rerun.exitCode, 0) << rerun.err;
        expectWholePrivateJournal (tree, "committed\n");
        EXPECT_EQ (inode (tree.dest), stagedNow);
        expectInventory (tree, true, c.update);
    }
}

using I = Installed;

// name, update, journal before, crash point, failing verification,
// installed bundle replaced during verification, journal left, installed,
// inventory committed, rerun refused
INSTANTIATE_TEST_SUITE_P (
    Cases, InterruptedRunTest,
    ::testing::Values (
        // Inside the journal write: the previous state stays whole.
        Interruption { "InFirstJournalWrite", false, nullptr, "journal-preparing", 0, false, nullptr, I::nothing, false, false },
        Interruption { "InJournalWriteAfterARolledBackRun", true, "rolledback\n", "journal-preparing", 0, false, "rolledback\n",
                       I::previous, false, false },
        Interruption { "InRollbackJournalWriteBeforeTheSwap", true, nullptr, "journal-rolledback", 1, false, "preparing\n",
                       I::previous, false, true },
        Interruption { "InRollbackJournalWriteAfterTheUndo", true, nullptr, "journal-rolledback", 2, false, "preparing\n",
                       I::previous, false, true },
        Interruption { "InCommitJournalWriteOfAnUpdate", true, nullptr, "journal-committed", 0, false, "preparing\n", I::staged,
                       true, true },
        Interruption { "InCommitJournalWriteOfAFreshInstall", false, nullptr, "journal-committed", 0, false, "preparing\n",
                       I::staged, true, true },
        // Between the checkpoints: "preparing" cannot tell before the swap
        // from after it.
        Interruption { "BeforeTheSwap", true, nullptr, "before-swap", 0, false, "preparing\n", I::previous, false, true },
        Interruption { "AfterTheSwapOfAnUpdate", true, nullptr, "after-swap", 0, false, "preparing\n", I::staged, false, true },
        Interruption { "AfterTheSwapOfAFreshInstall", false, nullptr, "after-swap", 0, false, "preparing\n", I::staged, false,
                       true },
        Interruption { "BeforeTheCommit", true, nullptr, "before-commit", 0, false, "preparing\n", I::staged, false, true },
        // Runs that ended by themselves.
        Interruption { "RecoveryLeft", true, nullptr, nullptr, 0, true, "recovery\n", I::replacement, false, true },
        Interruption { "RolledBackBeforeTheSwap", true, nullptr, nullptr, 1, false, "rolledback\n", I::previous, false, false },
        Interruption { "RolledBackByTheUndo", true, nullptr, nullptr, 2, false, "rolledback\n", I::previous, false, false }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace swapkeeper_test

namespace swapkeeper_test
{
namespace
{
// A file-size limit makes the journal write short, as a full disk would.
struct ShortWrite
{
    const char* name;
    bool update;
    int sizeLimit;
    int failingVerification;
    const char* journalBefore;
    const char* journalLeft; // none: no journal

    friend void PrintTo (const ShortWrite& c, std::ostream* os) { *os << c.name; }
};

class ShortJournalWriteTest : public SwapkeeperTest, public ::testing::WithParamInterface<ShortWrite>
{
};

TEST_P (ShortJournalWriteTest, FailsAndKeepsThePreviousStateWhole)
{
    const ShortWrite& c = GetParam();
    Tree tree;
    tree.stage();
    if (c.update)
        tree.installOld();
    if (c.journalBefore != nullptr)
        writeFile (tree.tx / "result", c.journalBefore, 0600);
    VerifierPlan plan;
    plan.failOnCall = c.failingVerification;
    tree.setVerifier (plan);
    const Placement before (tree);

    // The limit covers regular files only: standard error goes through a
    // pipe so that the failure line stays whole.
    const std::string limited = "set -o pipefail; /usr/bin/prlimit --fsize=" + std::to_string (c.sizeLimit) + " -- \"$@\" 2>&1 | cat >&2";
    const Outcome outcome = tree.install ({}, { "/bin/bash", "-c", limited, "bash" });

    EXPECT_TRUE (failedWith (outcome, "Cannot record transaction state"));
    expectWholePrivateJournal (tree, c.journalLeft);
    before.expectUnchanged (tree);
    EXPECT_TRUE (present (tree.tx / "inventory"));
}

INSTANTIATE_TEST_SUITE_P (Cases, ShortJournalWriteTest,
                          ::testing::Values (ShortWrite { "FirstState", false, 9, 0, nullptr, nullptr },
                                             ShortWrite { "FirstStateAfterARolledBackRun", true, 9, 0, "rolledback\n", "rolledback\n" },
                                             // The verifier's own logs exceed the limit too; it fails either way.
                                             ShortWrite { "RollbackState", true, 10, 1, nullptr, "preparing\n" }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace swapkeeper_test
