/*
 * Runs complete installs, fresh and over an old bundle, and checks both the committed result and
 * the return to the earlier state when a step fails. Each test builds a Tree, stages a bundle, may
 * add an old one, and then calls install(). Failure tests take a Placement after the setup and
 * before the run, and compare the tree with it afterwards. The parameterised suites vary one thing
 * each: the verifier's failure, the fault point, the inventory, a journal left behind, or the
 * permissions within the bundle.
 */
#include "SwapkeeperTestSupport.h"

#include <sys/acl.h>

namespace swapkeeper_test
{
namespace
{
// The verifier's environment is compared with this text as a whole, so an additional variable or
// another order fails the test too.
const std::string fixedVerifierEnvironment = "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n";

using InstallTest = SwapkeeperTest;

TEST_F (InstallTest, FreshInstallCreatesParentsMovesBundleAndCommits)
{
    Tree tree;
    tree.stage();
    const ino_t staged = inode (tree.tx / "new");
    VerifierPlan plan;
    // The first verifier call runs in the transaction folder, so the relative name "result" is the
    // journal. The copy keeps the state it had in the middle of the run, which the final
    // "committed" overwrites.
    plan.onCall1 = "cat result > " + shellQuote (tree.base / "journal-while-verifying");
    tree.setVerifier (plan);

    const Outcome outcome = tree.install();

    EXPECT_EQ (outcome.exitCode, 0);
    EXPECT_EQ (outcome.err, "");
    EXPECT_EQ (readFile (tree.base / "journal-while-verifying"), "preparing\n");
    EXPECT_EQ (tree.journal(), "committed\n");
    EXPECT_EQ (statusOf (tree.tx / "result").st_mode & 07777, 0600u);
    // The same inode shows that the bundle was renamed into place and not copied.
    EXPECT_EQ (inode (tree.dest), staged);
    EXPECT_EQ (readFile (tree.dest / "Contents" / "x86_64-linux" / "Halvora HLV.so"), "new build");
    EXPECT_FALSE (present (tree.tx / "new"));
    EXPECT_FALSE (present (tree.tx / "inventory"));
    EXPECT_EQ (readFile (tree.state / "VST3.files"), "Contents/x86_64-linux/Halvora HLV.so\n");

    // Walks from the bundle's parent up to tree.root, which is left out. The loop ends because
    // tree.parent lies below tree.root.
    for (fs::path folder = tree.parent; folder != tree.root; folder = folder.parent_path())
    {
        const struct stat st = statusOf (folder);
        EXPECT_TRUE (S_ISDIR (st.st_mode)) << folder;
        EXPECT_EQ (st.st_mode & 07777, 0755u) << folder;
        EXPECT_EQ (st.st_uid, 0u) << folder;
    }

    // The verifier runs in the folder holding the bundle, with a fixed
    // argument vector and environment.
    ASSERT_EQ (tree.verifierCalls(), 2);
    // Both calls see the same bundle under its two names: "new" before the move and the final name
    // after it.
    EXPECT_EQ (tree.verifierCall (1), "cwd " + tree.tx.string() + "\narg --verify\narg new\n");
    EXPECT_EQ (tree.verifierCall (2), "cwd " + tree.parent.string() + "\narg --verify\narg " + bundleName + "\n");
    EXPECT_EQ (tree.verifierEnvironment (1), fixedVerifierEnvironment);
    EXPECT_EQ (tree.verifierEnvironment (2), fixedVerifierEnvironment);
}

// The inodes trade places: what was staged is at the destination, and the old bundle stays
// available under "new".
TEST_F (InstallTest, UpdateSwapsAndKeepsThePreviousBundleInNew)
{
    Tree tree;
    tree.stage();
    tree.installOld();
    // The text differs from the staged list, so the comparison below shows that an existing list
    // is replaced and not kept or extended.
    writeFile (tree.state / "VST3.files", "previous inventory\n", 0600);
    const ino_t staged = inode (tree.tx / "new");
    const ino_t previous = inode (tree.dest);

    const Outcome outcome = tree.install();

    EXPECT_EQ (outcome.exitCode, 0);
    EXPECT_EQ (outcome.err, "");
    EXPECT_EQ (tree.journal(), "committed\n");
    EXPECT_EQ (inode (tree.dest), staged);
    EXPECT_EQ (inode (tree.tx / "new"), previous);
    EXPECT_EQ (readFile (tree.tx / "new" / "Contents" / "old.so"), "old build");
    EXPECT_EQ (readFile (tree.state / "VST3.files"), "Contents/x86_64-linux/Halvora HLV.so\n");
    EXPECT_EQ (tree.verifierCalls(), 2);
}

struct VerifierFailure
{
    const char* name;
    bool update;
    // The verifier call that fails. Call 1 comes before the swap, so nothing has moved; call 2
    // comes after it, so the move has to be undone.
    int call;
    std::string how; // "fail", "kill" or "missing"

    friend void PrintTo (const VerifierFailure& c, std::ostream* os) { *os << c.name; }
};

class VerifierFailureTest : public SwapkeeperTest, public ::testing::WithParamInterface<VerifierFailure>
{
};

TEST_P (VerifierFailureTest, LeavesTheDestinationAsItWasAndRollsBack)
{
    const auto& c = GetParam();
    Tree tree;
    tree.stage();
    if (c.update)
        tree.installOld();

    VerifierPlan plan;
    // The value "missing" matches neither branch and leaves the plan empty. For "kill", $$ is the
    // verifier's own shell, so the tool sees a child ended by a signal and not one with an exit
    // status.
    if (c.how == "fail")
        plan.failOnCall = c.call;
    else if (c.how == "kill")
        (c.call == 1 ? plan.onCall1 : plan.onCall2) = "kill -KILL $$";
    // The verifier is set up first and removed afterwards, so that the file is absent when the
    // tool tries to start it.
    tree.setVerifier (plan);
    if (c.how == "missing")
        fs::remove (tree.verifier);

    // Taken after all preparation, so that the run is the only thing that can cause a difference.
    const Placement before (tree);
    const Outcome outcome = tree.install();

    EXPECT_TRUE (failedWith (outcome, "Bundle signature verification failed"));
    EXPECT_EQ (tree.journal(), "rolledback\n");
    before.expectUnchanged (tree);
    EXPECT_TRUE (present (tree.tx / "inventory"));
    // A verifier that does not exist cannot record calls, so there is no count to compare.
    if (c.how != "missing")
        EXPECT_EQ (tree.verifierCalls(), c.call);
}

INSTANTIATE_TEST_SUITE_P (Cases, VerifierFailureTest,
                          ::testing::Values (VerifierFailure { "FreshStaged", false, 1, "fail" },
                                             VerifierFailure { "FreshInstalled", false, 2, "fail" },
                                             VerifierFailure { "UpdateStaged", true, 1, "fail" },
                                             VerifierFailure { "UpdateInstalledSwapsBack", true, 2, "fail" },
                                             VerifierFailure { "KilledBySignal", true, 2, "kill" },
                                             VerifierFailure { "VerifierMissing", true, 1, "missing" }),
                          [] (const auto& info) { return std::string (info.param.name); });

struct Checkpoint
{
    // Sent to the tool as it stands, in the environment variable SWAPKEEPER_TEST_FAULT. A changed
    // spelling here would no longer name the same fault point.
    const char* label;
    bool update;

    friend void PrintTo (const Checkpoint& c, std::ostream* os) { *os << (c.update ? "update " : "fresh ") << c.label; }
};

class CheckpointTest : public SwapkeeperTest, public ::testing::WithParamInterface<Checkpoint>
{
};

TEST_P (CheckpointTest, FaultIsCancelledAndUndone)
{
    Tree tree;
    tree.stage();
    if (GetParam().update)
        tree.installOld();
    const Placement before (tree);

    // The entry is passed in NAME=value form, for example SWAPKEEPER_TEST_FAULT=before-swap. All
    // labels have to lead to the same message and the same rollback, before and after the swap.
    const Outcome outcome = tree.install ({ std::string ("SWAPKEEPER_TEST_FAULT=") + GetParam().label });

    EXPECT_TRUE (failedWith (outcome, "Installation cancelled"));
    EXPECT_EQ (tree.journal(), "rolledback\n");
    before.expectUnchanged (tree);
    EXPECT_TRUE (present (tree.tx / "inventory"));
}

// Five labels, each run as a fresh install and as an update, give ten cases.
INSTANTIATE_TEST_SUITE_P (Cases, CheckpointTest,
                          ::testing::Values (Checkpoint { "cross-device", false }, Checkpoint { "before-swap", false },
                                             Checkpoint { "after-swap", false }, Checkpoint { "cancel-after-swap", false },
                                             Checkpoint { "before-commit", false }, Checkpoint { "cross-device", true },
                                             Checkpoint { "before-swap", true }, Checkpoint { "after-swap", true },
                                             Checkpoint { "cancel-after-swap", true }, Checkpoint { "before-commit", true }),
                          [] (const auto& info)
                          {
                              // The prefix keeps the two runs of a label apart. Dashes are not
                              // allowed in test names, so "after-swap" in an update becomes
                              // "Update_after_swap".
                              std::string name = std::string (info.param.update ? "Update_" : "Fresh_") + info.param.label;
                              for (auto& c : name)
                                  if (c == '-')
                                      c = '_';
                              return name;
                          });

class InventoryTest : public SwapkeeperTest, public ::testing::WithParamInterface<SpoiledTree>
{
};

// The snapshot follows the spoiling, so the damaged tree is the state to be preserved. No verifier
// call means that the list is checked before the bundle's signature.
TEST_P (InventoryTest, IsRefusedBeforeAnythingChanges)
{
    Tree tree;
    tree.stage();
    tree.installOld();
    GetParam().spoil (tree);
    const Placement before (tree);

    const Outcome outcome = tree.install();

    EXPECT_TRUE (failedWith (outcome, "Invalid staged inventory"));
    EXPECT_EQ (tree.journal(), "rolledback\n");
    before.expectUnchanged (tree);
    EXPECT_EQ (tree.verifierCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, InventoryTest,
    ::testing::Values (SpoiledTree { "Missing", [] (const Tree& t) { fs::remove (t.tx / "inventory"); } },
                       SpoiledTree { "Directory",
                                       [] (const Tree& t)
                                       {
                                           // The file must be removed before a folder can take its
                                           // name.
                                           fs::remove (t.tx / "inventory");
                                           makeDir (t.tx / "inventory", 0700);
                                       } },
                       SpoiledTree { "Symlink",
                                       [] (const Tree& t)
                                       {
                                           // The link's target is an ordinary file with mode 0600,
                                           // so the link itself is what has to be refused.
                                           writeFile (t.base / "list", "x\n", 0600);
                                           fs::remove (t.tx / "inventory");
                                           fs::create_symlink (t.base / "list", t.tx / "inventory");
                                       } },
                       SpoiledTree { "OtherOwner", [] (const Tree& t) { ASSERT_EQ (::chown ((t.tx / "inventory").c_str(), otherUser, otherUser), 0); } },
                       // It becomes the committed list in the private state folder.
                       SpoiledTree { "GroupWritable", [] (const Tree& t) { ASSERT_EQ (::chmod ((t.tx / "inventory").c_str(), 0620), 0); } },
                       SpoiledTree { "OtherWritable", [] (const Tree& t) { ASSERT_EQ (::chmod ((t.tx / "inventory").c_str(), 0666), 0); } },
                       SpoiledTree { "SecondLink", [] (const Tree& t) { fs::create_hard_link (t.tx / "inventory", t.base / "inventory"); } }),
    [] (const auto& info) { return std::string (info.param.name); });

// A journal someone else left behind is replaced by root's own private file.
struct LeftJournal
{
    const char* name;
    uid_t owner;
    gid_t group;
    // Set exactly by the test, and expected to be 0600 after the run whatever it was before.
    mode_t mode;

    friend void PrintTo (const LeftJournal& c, std::ostream* os) { *os << c.name; }
};

class LeftJournalTest : public SwapkeeperTest, public ::testing::WithParamInterface<LeftJournal>
{
};

// Unlike a link, FIFO or folder in this place, a plain file with the wrong owner, group or mode
// does not stop the install.
TEST_P (LeftJournalTest, EndsCommittedAsRootsPrivateFile)
{
    Tree tree;
    tree.stage();
    writeFile (tree.tx / "result", "stale\n", GetParam().mode);
    ASSERT_EQ (::chown ((tree.tx / "result").c_str(), GetParam().owner, GetParam().group), 0);
    // Sets the mode explicitly because the umask can take bits away when a file is created: 0666
    // under umask 022 would end up as 0644.
    ASSERT_EQ (::chmod ((tree.tx / "result").c_str(), GetParam().mode), 0);
    const ino_t journal = inode (tree.tx / "result");

    const Outcome outcome = tree.install();

    EXPECT_EQ (outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ (tree.journal(), "committed\n");
    const struct stat st = statusOf (tree.tx / "result");
    // A different inode shows that a new file took the name. Rewriting the old one would leave it
    // usable through descriptors that were opened earlier.
    EXPECT_NE (st.st_ino, journal);
    EXPECT_EQ (st.st_nlink, 1u);
    EXPECT_EQ (st.st_uid, 0u);
    EXPECT_EQ (st.st_gid, 0u);
    EXPECT_EQ (st.st_mode & 07777, 0600u);
}

// The middle case belongs to root and is merely readable by others, so ownership alone does not
// let an old journal be kept.
INSTANTIATE_TEST_SUITE_P (Cases, LeftJournalTest,
                          ::testing::Values (LeftJournal { "AnotherAccounts0666", otherUser, otherUser, 0666 },
                                             LeftJournal { "Roots0644", 0, 0, 0644 },
                                             LeftJournal { "AnotherGroups0660", 0, otherUser, 0660 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (InstallTest, FailedInventoryCommitSwapsBack)
{
    Tree tree;
    tree.stage();
    tree.installOld();
    // A file cannot be renamed over a folder, so committing the list fails. That step comes after
    // the swap, which makes this a test of the undo at the last moment.
    makeDir (tree.state / "VST3.files", 0700);
    writeFile (tree.state / "VST3.files" / "keep", "");
    const ino_t staged = inode (tree.tx / "new");
    const ino_t previous = inode (tree.dest);

    const Outcome outcome = tree.install();

    EXPECT_TRUE (failedWith (outcome, "Inventory commit failed"));
    EXPECT_EQ (tree.journal(), "rolledback\n");
    // Both inodes are back where they started, so the old bundle is in use again and the new one
    // can be staged anew.
    EXPECT_EQ (inode (tree.dest), previous);
    EXPECT_EQ (inode (tree.tx / "new"), staged);
    EXPECT_TRUE (present (tree.tx / "inventory"));
}

TEST_F (InstallTest, TransactionAndDestinationOnTwoFilesystemsAreRefused)
{
    Tree tree;
    tree.stage();
    // The parent must exist beforehand because it serves as the mount point. The probe below skips
    // the test where the system does not permit a mount namespace.
    makeDirs (tree.parent);
    // A private mount namespace keeps the extra filesystem out of the system.
    if (runProgram ({ "/usr/bin/unshare", "--mount", "/bin/true" }, {}, tree.base / "probe.txt").exitCode != 0)
        GTEST_SKIP() << "no private mount namespace available";
    const Placement before (tree);

    // For sh -c the word "sh" becomes $0 and the parent folder $1. After the mount, shift drops
    // the folder and exec runs the remaining words, the tool's own command line, in place of the
    // shell. Private propagation keeps the mount from spreading, so the later checks see the
    // folder without it.
    const Outcome outcome = tree.install ({}, { "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                               "mount -t tmpfs swapkeeper-test \"$1\" && shift && exec \"$@\"", "sh",
                                               tree.parent.string() });

    EXPECT_TRUE (failedWith (outcome, "Cross-volume installation unsupported"));
    EXPECT_EQ (tree.journal(), "rolledback\n");
    before.expectUnchanged (tree);
    EXPECT_EQ (tree.verifierCalls(), 0);
}

class StagedBundleTest : public SwapkeeperTest, public ::testing::WithParamInterface<SpoiledTree>
{
};

// Each case gives an account other than root a way to change part of the bundle, and the refusal
// has to come before the verifier sees it.
TEST_P (StagedBundleTest, WritableByAnotherAccountIsRefused)
{
    Tree tree;
    tree.stage();
    tree.installOld();
    GetParam().spoil (tree);
    const Placement before (tree);

    const Outcome outcome = tree.install();

    EXPECT_TRUE (failedWith (outcome, "Insecure staged bundle"));
    EXPECT_EQ (tree.journal(), "rolledback\n");
    before.expectUnchanged (tree);
    EXPECT_EQ (tree.verifierCalls(), 0);
}

// Relative to the transaction folder, so that the cases can append it to t.tx.
const fs::path library = fs::path ("new") / "Contents" / "x86_64-linux" / "Halvora HLV.so";

// The file modes add one write bit each to 0644: 0664 for the group and 0646 for others. Files,
// inner folders and the bundle folder have separate cases, so checking the top folder alone is not
// enough.
INSTANTIATE_TEST_SUITE_P (
    Cases, StagedBundleTest,
    ::testing::Values (
        SpoiledTree { "GroupWritableFile", [] (const Tree& t) { ::chmod ((t.tx / library).c_str(), 0664); } },
        SpoiledTree { "OtherWritableFile", [] (const Tree& t) { ::chmod ((t.tx / library).c_str(), 0646); } },
        SpoiledTree { "FileOfAnotherUser", [] (const Tree& t) { ASSERT_EQ (::chown ((t.tx / library).c_str(), otherUser, 0), 0); } },
        SpoiledTree { "WritableFolder", [] (const Tree& t) { ::chmod ((t.tx / "new" / "Contents").c_str(), 0777); } },
        SpoiledTree { "WritableBundle", [] (const Tree& t) { ::chmod ((t.tx / "new").c_str(), 0775); } },
        SpoiledTree { "LinkOfAnotherUser",
                     [] (const Tree& t)
                     {
                         fs::create_symlink ("x86_64-linux", t.tx / "new" / "Contents" / "alias");
                         // lchown changes the owner of the link itself. chown would follow it and
                         // hand over the folder it points to, which is a different case.
                         ASSERT_EQ (::lchown ((t.tx / "new" / "Contents" / "alias").c_str(), otherUser, 0), 0);
                     } },
        SpoiledTree { "FileWithWritableAcl",
                     [] (const Tree& t)
                     {
                         // The mask rw- lets the named user's write entry take effect. It also
                         // appears as the group bits of the mode, which then reads 0664 although
                         // the owning group has only r--.
                         acl_t acl = ::acl_from_text ("u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--");
                         ASSERT_NE (acl, nullptr);
                         ASSERT_EQ (::acl_set_file ((t.tx / library).c_str(), ACL_TYPE_ACCESS, acl), 0);
                         ::acl_free (acl);
                     } }),
    [] (const auto& info) { return std::string (info.param.name); });

// Counterpart to LinkOfAnotherUser: the same link owned by root is fine, so links are judged by
// owner and not refused as such.
TEST_F (InstallTest, RootOwnedLinkInsideTheBundleIsAccepted)
{
    Tree tree;
    tree.stage();
    // The target is relative to the link's folder, so it still resolves after the bundle has moved
    // to the destination.
    fs::create_symlink ("x86_64-linux", tree.tx / "new" / "Contents" / "alias");

    const Outcome outcome = tree.install();

    EXPECT_EQ (outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ (tree.journal(), "committed\n");
    EXPECT_TRUE (fs::is_symlink (tree.dest / "Contents" / "alias"));
}
} // namespace
} // namespace swapkeeper_test
