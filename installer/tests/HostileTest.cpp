/*
 * Runs the install tool on trees that were spoiled beforehand or are changed while it runs, and
 * checks that it stops with the expected message. The suites share one path: build a Tree, stage a
 * bundle, spoil it or plan a command for the verifier, call install(), then compare error text,
 * journal, verifier calls and what is left on disk. The private state cases come from crossing
 * path components with kinds of damage; the symlink and race cases are written out with their own
 * check. Race cases record inode numbers before the run, because a rename keeps the inode and so
 * shows which bundle ended up where.
 */
#include "SwapkeeperTestSupport.h"

#include <sys/acl.h>

namespace swapkeeper_test
{
namespace
{
// Returns void because the ASSERT macros leave the function with a plain return. A failed
// assertion therefore ends this helper and marks the test as failed, but the caller carries on.
void setAcl (const fs::path& path, const char* text, acl_type_t type)
{
    acl_t acl = ::acl_from_text (text);
    ASSERT_NE (acl, nullptr);
    ASSERT_EQ (::acl_set_file (path.c_str(), type, acl), 0) << path;
    ::acl_free (acl);
}

// The private components: those of the state folder, the work folder and
// "transaction".
std::vector<std::string> privateComponents()
{
    std::vector<std::string> components;
    // Iterating a path yields its parts one by one. statePath has to be relative: a leading "/"
    // would become a component of its own, and appending that in componentPath would discard
    // tree.root.
    for (const auto& part : fs::path (statePath))
        components.push_back (part.string());
    // The order is outermost to innermost, and indexes into this list are used as depths by
    // componentPath and spoil.
    components.push_back (".hlv-work-1");
    components.push_back ("transaction");
    return components;
}

// The index is inclusive: 0 gives the first folder below tree.root and the last index gives the
// "transaction" folder. It must be smaller than the number of components, as the element access is
// unchecked.
fs::path componentPath (const Tree& tree, size_t index)
{
    fs::path path = tree.root;
    const auto components = privateComponents();
    for (size_t i = 0; i <= index; ++i)
        path /= components[i];
    return path;
}

// spoil has one case for each value and no default. A value added here without a case there would
// leave the tree undamaged and return tree.tx.
enum class Damage
{
    groupWritable,
    otherWritable,
    otherOwner,
    accessAcl,
    defaultAcl,
    symlink
};

// The name becomes the tail of the test name, so it may hold only letters, digits and underscores.
// The message is the error the tool has to give for this damage, whichever component carries it.
struct Hostile
{
    Damage damage;
    const char* name;
    const char* message;
};

// Mode and owner damage share one message and both ACL kinds share another, so the test name, not
// the message, tells which kind failed.
const Hostile hostileKinds[] = {
    { Damage::groupWritable, "Mode0775", "Insecure private state" },
    { Damage::otherWritable, "Mode0757", "Insecure private state" },
    { Damage::otherOwner, "OtherOwner", "Insecure private state" },
    { Damage::accessAcl, "AccessAcl", "Private state has an ACL" },
    { Damage::defaultAcl, "DefaultOnlyAcl", "Private state has an ACL" },
    { Damage::symlink, "Symlink", "Symlink or unavailable directory" },
};

// Spoils one component; returns the transaction folder's real path.
fs::path spoil (const Tree& tree, size_t index, Damage damage)
{
    const fs::path target = componentPath (tree, index);
    switch (damage)
    {
        // Compared with 0755, this mode adds just the group write bit (020), and 0757 below adds
        // just the write bit for others (002). Each case thus fails if its own bit is overlooked.
        case Damage::groupWritable: ::chmod (target.c_str(), 0775); break;
        case Damage::otherWritable: ::chmod (target.c_str(), 0757); break;
        // EXPECT is used since this function returns a path, and the ASSERT macros compile only in
        // functions returning void.
        case Damage::otherOwner: EXPECT_EQ (::chown (target.c_str(), otherUser, otherUser), 0); break;
        // The mask is r-x, so the mode bits still read 0755 and no entry gives write access to
        // anyone but the owner. Only a look at the ACL itself can tell this folder from a plain
        // one.
        case Damage::accessAcl: setAcl (target, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x", ACL_TYPE_ACCESS); break;
        // A default ACL affects entries created in the folder later and leaves the folder's own
        // mode alone, so it has to be looked up separately from the access ACL.
        case Damage::defaultAcl: setAcl (target, "u::rwx,g::r-x,o::r-x", ACL_TYPE_DEFAULT); break;
        case Damage::symlink:
        {
            fs::path moved = target;
            // Plain concatenation keeps the folder beside its old place: "transaction" becomes
            // "transaction.real". The /= operator would have made a path inside it.
            moved += ".real";
            fs::rename (target, moved);
            // The link target is a bare file name, resolved in the link's own folder. The old path
            // still leads to the complete real tree, so the link itself is the sole reason to
            // refuse it.
            fs::create_symlink (moved.filename(), target);
            fs::path real = moved;
            // Adds the components below the renamed one. For the last index the loop adds nothing
            // and the renamed folder is itself the transaction folder.
            for (size_t i = index + 1; i < privateComponents().size(); ++i)
                real /= privateComponents()[i];
            return real;
        }
    }
    return tree.tx;
}

struct PrivateCase
{
    size_t component;
    Hostile kind;

    // GoogleTest finds this friend by argument-dependent lookup and prints, for example, "0
    // Mode0775" instead of the raw bytes of the struct.
    friend void PrintTo (const PrivateCase& c, std::ostream* os) { *os << c.component << " " << c.kind.name; }
};

// Crosses each component with the six kinds of damage; four components, for instance, would give
// 24 cases. A longer state path extends the suite without further changes.
std::vector<PrivateCase> privateCases()
{
    std::vector<PrivateCase> cases;
    for (size_t i = 0; i < privateComponents().size(); ++i)
        for (const auto& kind : hostileKinds)
            cases.push_back ({ i, kind });
    return cases;
}

class PrivateStateTest : public SwapkeeperTest, public ::testing::WithParamInterface<PrivateCase>
{
};

// The stale journal is a marker: if it is still there after the run, the tool gave up before
// writing its first state. The damage is applied last, after the transaction has been fully
// staged.
TEST_P (PrivateStateTest, HostileComponentIsRefusedBeforeTheJournal)
{
    Tree tree;
    tree.stage();
    writeFile (tree.tx / "result", "stale\n", 0600);
    const fs::path realTx = spoil (tree, GetParam().component, GetParam().kind.damage);

    const Outcome outcome = tree.install();

    EXPECT_TRUE (failedWith (outcome, GetParam().kind.message));
    // Read through the real path, so that the result does not depend on the link that the Symlink
    // case puts in the way.
    EXPECT_EQ (readFile (realTx / "result"), "stale\n");
    EXPECT_TRUE (present (realTx / "new"));
    // No old bundle was installed, so the destination's parent would exist only if the run had
    // created it.
    EXPECT_FALSE (present (tree.parent));
    EXPECT_EQ (tree.verifierCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P (Cases, PrivateStateTest, ::testing::ValuesIn (privateCases()),
                          [] (const auto& info)
                          {
                              // Test names may not contain dots or dashes, so everything but
                              // letters and digits is dropped: ".hlv-work-1" with Mode0775 becomes
                              // "hlvwork1_Mode0775". Components that shrink to the same text would
                              // collide, and GoogleTest rejects duplicate names.
                              std::string component = privateComponents()[info.param.component];
                              std::string name;
                              for (const char c : component)
                                  if (std::isalnum (static_cast<unsigned char> (c)))
                                      name += c;
                              return name + "_" + info.param.kind.name;
                          });

TEST_F (SwapkeeperTest, MissingPrivateStateIsNeverCreated)
{
    Tree tree;
    // Removing the first component takes the whole state path with it. The temporary path lives
    // until the end of the statement and string() returns a copy, so nothing dangles.
    fs::remove_all (tree.root / fs::path (statePath).begin()->string());

    const Outcome outcome = tree.install();

    EXPECT_TRUE (failedWith (outcome, "Symlink or unavailable directory"));
    // Compares everything from the first parenthesis to the end, which pins the system's reason
    // and also that no further output follows. Without a parenthesis substr throws and the test
    // fails.
    EXPECT_EQ (outcome.err.substr (outcome.err.find ('(')), "(No such file or directory)\n");
    EXPECT_FALSE (present (tree.root / fs::path (statePath).begin()->string()));
}

struct LinkCase
{
    // Also used unchanged as the test name, so it must be alphanumeric and unique within the
    // suite.
    const char* name;
    // Runs after staging and before the install, on a tree that is otherwise complete.
    std::function<void (const Tree&)> spoil;
    const char* message;
    // Expected journal text, or null where "result" itself is what was spoiled and there is no
    // journal of the tool's to compare.
    const char* journal;
    std::function<void (const Tree&)> check;

    friend void PrintTo (const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class SymlinkTest : public SwapkeeperTest, public ::testing::WithParamInterface<LinkCase>
{
};

TEST_P (SymlinkTest, IsNeverFollowed)
{
    Tree tree;
    tree.stage();
    GetParam().spoil (tree);

    const Outcome outcome = tree.install();

    EXPECT_TRUE (failedWith (outcome, GetParam().message));
    if (GetParam().journal != nullptr)
        EXPECT_EQ (tree.journal(), GetParam().journal);
    // The refusal has to come before the first verification, whichever path was spoiled.
    EXPECT_EQ (tree.verifierCalls(), 0);
    GetParam().check (tree);
}

// Needs a spoil step that made "elsewhere", because is_empty throws on a missing path. Anything
// found in the folder was written through the link.
void elsewhereUntouched (const Tree& tree)
{
    EXPECT_TRUE (fs::is_empty (tree.base / "elsewhere"));
}

// The journal is refused before it is opened: nothing behind it is written,
// followed or waited on.
void journalTargetUntouched (const Tree& tree)
{
    // The outside file keeps its text if the tool neither truncated nor wrote through "result".
    // The two checks after it show that the run stopped before the bundle was moved.
    EXPECT_EQ (readFile (tree.base / "elsewhere" / "journal"), "keep\n");
    EXPECT_TRUE (present (tree.tx / "new"));
    EXPECT_FALSE (present (tree.dest));
}

// The destination and bundle cases end with "rolledback" because the journal is already in use
// when they are refused. The four journal cases fail while that file is being set up.
INSTANTIATE_TEST_SUITE_P (
    Cases, SymlinkTest,
    ::testing::Values (
        LinkCase { "Destination",
                   [] (const Tree& t)
                   {
                       makeDir (t.base / "elsewhere");
                       makeDirs (t.parent);
                       // The link target comes first and the link second. The target is an empty
                       // real folder, so a tool that followed the link would leave its traces
                       // there.
                       fs::create_symlink (t.base / "elsewhere", t.dest);
                   },
                   "Destination is not a real directory", "rolledback\n", elsewhereUntouched },
        LinkCase { "StagedBundle",
                   [] (const Tree& t)
                   {
                       makeDir (t.base / "elsewhere");
                       // The whole bundle is moved and linked back, so its content is still
                       // complete when reached through "new". Just the type of the entry itself is
                       // wrong.
                       fs::rename (t.tx / "new", t.base / "staged");
                       fs::create_symlink (t.base / "staged", t.tx / "new");
                   },
                   "Missing staged bundle", "rolledback\n", [] (const Tree& t) { EXPECT_FALSE (present (t.dest)); } },
        LinkCase { "StagedFile",
                   [] (const Tree& t)
                   {
                       // The folder has to go first to free the name for a regular file.
                       fs::remove_all (t.tx / "new");
                       writeFile (t.tx / "new", "not a bundle");
                   },
                   "Missing staged bundle", "rolledback\n", [] (const Tree& t) { EXPECT_FALSE (present (t.dest)); } },
        LinkCase { "InsideDestinationPath",
                   [] (const Tree& t)
                   {
                       makeDir (t.base / "elsewhere");
                       // Links the outermost folder of the destination path, the one furthest from
                       // the bundle. If parents were created through it, they would show up in
                       // "elsewhere".
                       const fs::path first = t.root / *fs::path (vst3Parent).begin();
                       fs::create_symlink (t.base / "elsewhere", first);
                   },
                   "Symlink or unavailable directory", "rolledback\n", elsewhereUntouched },
        LinkCase { "Journal",
                   [] (const Tree& t)
                   {
                       makeDir (t.base / "elsewhere");
                       writeFile (t.base / "elsewhere" / "journal", "keep\n");
                       fs::create_symlink (t.base / "elsewhere" / "journal", t.tx / "result");
                   },
                   "Cannot record transaction state", nullptr, journalTargetUntouched },
        LinkCase { "JournalWithTwoLinks",
                   [] (const Tree& t)
                   {
                       makeDir (t.base / "elsewhere");
                       writeFile (t.base / "elsewhere" / "journal", "keep\n");
                       // A second hard link is still a regular file, so refusing symlinks does not
                       // catch it; the link count of 2 gives it away. Writing to it would change
                       // the outside name as well.
                       fs::create_hard_link (t.base / "elsewhere" / "journal", t.tx / "result");
                   },
                   "Cannot record transaction state", nullptr, journalTargetUntouched },
        LinkCase { "JournalFifo",
                   [] (const Tree& t)
                   {
                       // Opening a FIFO normally blocks until the other end is opened too. A tool
                       // that opened this one without care would hang instead of reporting an
                       // error.
                       ASSERT_EQ (::mkfifo ((t.tx / "result").c_str(), 0600), 0);
                       // Nothing links to this file here. It exists because the shared check
                       // journalTargetUntouched reads it.
                       makeDir (t.base / "elsewhere");
                       writeFile (t.base / "elsewhere" / "journal", "keep\n");
                   },
                   "Cannot record transaction state", nullptr, journalTargetUntouched },
        LinkCase { "JournalDirectory",
                   [] (const Tree& t)
                   {
                       makeDir (t.tx / "result");
                       makeDir (t.base / "elsewhere");
                       writeFile (t.base / "elsewhere" / "journal", "keep\n");
                   },
                   "Cannot record transaction state", nullptr, journalTargetUntouched }),
    [] (const auto& info) { return std::string (info.param.name); });

// Races: the verifier, running as root, changes the tree while the tool
// waits for it.
struct Race
{
    const char* name;
    // True installs an old bundle first. False leaves the destination absent, and the check then
    // receives 0 as the previous inode.
    bool update;
    // The verifier call that runs the action: 1 is the check of the staged bundle before the swap,
    // 2 the check of the installed bundle after it. It is also the expected total of calls, since
    // the run has to end without another one.
    int call;
    // Called before the run to build shell text that the verifier executes later. Paths are fixed
    // at that time, and side effects of the lambda itself, such as making a folder, also happen
    // before the run.
    std::function<std::string (const Tree&)> action;
    const char* message;
    // Must not be null, because the test turns it into a string. The value "recovery\n" also makes
    // the test expect the extra line naming the transaction folder.
    const char* journal;
    std::function<void (const Tree&, ino_t staged, ino_t previous)> check;

    friend void PrintTo (const Race& c, std::ostream* os) { *os << c.name; }
};

class RaceTest : public SwapkeeperTest, public ::testing::WithParamInterface<Race>
{
};

TEST_P (RaceTest, EndsWithItsMessageAndJournal)
{
    const Race& race = GetParam();
    Tree tree;
    tree.stage();
    if (race.update)
        tree.installOld();
    // Both inodes are read after the setup and before the tool starts, since the action moves or
    // replaces these paths during the run.
    const ino_t staged = inode (tree.tx / "new");
    const ino_t previous = race.update ? inode (tree.dest) : 0;

    // Call 1 selects onCall1 and any other number onCall2. The plan has to be filled in before it
    // is handed to setVerifier.
    VerifierPlan plan;
    (race.call == 1 ? plan.onCall1 : plan.onCall2) = race.action (tree);
    tree.setVerifier (plan);

    const Outcome outcome = tree.install();

    // After a recovery the old or new bundle may remain in the transaction folder, so the user
    // must be told where it is. Other outcomes expect no such line.
    const bool recovery = std::string (race.journal) == "recovery\n";
    EXPECT_TRUE (failedWith (outcome, race.message, recovery ? "HLV: recovery files retained in " + tree.transactionArg + "\n" : ""));
    EXPECT_EQ (tree.journal(), race.journal);
    EXPECT_EQ (tree.verifierCalls(), race.call);
    race.check (tree, staged, previous);
}

// The target name is fixed, so an action can use this once: with "moved" already present as a
// folder, mv would move the second path into it.
std::string moveAway (const fs::path& path, const Tree& tree)
{
    return "mv " + shellQuote (path) + " " + shellQuote (tree.base / "moved");
}

// The new folder is made only if the move succeeded. It differs from the original in inode, since
// the original still exists as "moved", and it is empty.
std::string replace (const fs::path& path, const Tree& tree)
{
    return moveAway (path, tree) + " && mkdir " + shellQuote (path);
}

fs::path moved (const Tree& tree)
{
    return tree.base / "moved";
}

// A bundle in a folder of another account (made when first asked for).
fs::path foreignBundle (const Tree& tree)
{
    const fs::path bundle = tree.base / "elsewhere" / bundleName;
    // Called once while the action is built and again by the check after the run. The second call
    // finds the bundle and just returns the same path.
    if (! present (bundle))
    {
        makeDirs (bundle);
        EXPECT_EQ (::chown ((tree.base / "elsewhere").c_str(), otherUser, otherUser), 0);
        EXPECT_EQ (::chown (bundle.c_str(), otherUser, otherUser), 0);
    }
    return bundle;
}

// The destination is as before the run, the staged bundle is where the
// verifier moved it, and "new" is what the verifier left there.
void stagedSwappedOut (const Tree& tree, ino_t staged, ino_t previous, const std::function<void()>& newIsTheReplacement)
{
    EXPECT_EQ (inode (moved (tree)), staged);
    // A previous inode of 0 stands for a fresh install, where the destination must still be
    // absent.
    EXPECT_EQ (present (tree.dest), previous != 0);
    if (previous != 0)
    {
        EXPECT_EQ (inode (tree.dest), previous);
        EXPECT_EQ (readFile (tree.dest / "Contents" / "old.so"), "old build");
    }
    // Each case passes its own check of "new", because the replacement may be an empty folder, a
    // folder with mode 0777 or a link.
    newIsTheReplacement();
    // A commit would have moved the list from the transaction folder into the state folder, so
    // both sides of that move are checked.
    EXPECT_TRUE (present (tree.tx / "inventory"));
    EXPECT_FALSE (present (tree.state / "VST3.files"));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, RaceTest,
    ::testing::Values (
        Race { "DestinationReplacedBeforeSwap", true, 1, [] (const Tree& t) { return replace (t.dest, t); },
               "Destination changed before replacement", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               {
                   // The staged bundle is still under "new", so no swap took place, and the folder
                   // the verifier made is left alone.
                   EXPECT_EQ (inode (t.tx / "new"), staged);
                   EXPECT_EQ (inode (moved (t)), previous);
                   EXPECT_TRUE (fs::is_empty (t.dest));
               } },
        Race { "DestinationCreatedBeforeSwap", false, 1, [] (const Tree& t) { return "mkdir " + shellQuote (t.dest); },
               "Destination changed before replacement", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t)
               {
                   EXPECT_EQ (inode (t.tx / "new"), staged);
                   EXPECT_TRUE (fs::is_empty (t.dest));
               } },
        Race { "DestinationRemovedBeforeSwap", true, 1, [] (const Tree& t) { return moveAway (t.dest, t); },
               "Destination changed before replacement", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               {
                   EXPECT_EQ (inode (t.tx / "new"), staged);
                   EXPECT_EQ (inode (moved (t)), previous);
                   EXPECT_FALSE (present (t.dest));
               } },
        // Whatever "new" names at the swap would be installed.
        Race { "StagedReplacedBeforeSwap", true, 1, [] (const Tree& t) { return replace (t.tx / "new", t); },
               "Staged bundle changed before replacement", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               { stagedSwappedOut (t, staged, previous, [&] { EXPECT_TRUE (fs::is_empty (t.tx / "new")); }); } },
        Race { "StagedReplacedByAnOpenFolderBeforeSwap", true, 1,
               [] (const Tree& t) { return replace (t.tx / "new", t) + " && chmod 0777 " + shellQuote (t.tx / "new"); },
               "Staged bundle changed before replacement", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               { stagedSwappedOut (t, staged, previous, [&] { EXPECT_EQ (statusOf (t.tx / "new").st_mode & 07777, 0777u); }); } },
        Race { "StagedReplacedByALinkToAForeignBundleBeforeSwap", true, 1,
               [] (const Tree& t)
               { return moveAway (t.tx / "new", t) + " && ln -s " + shellQuote (foreignBundle (t)) + " " + shellQuote (t.tx / "new"); },
               "Staged bundle changed before replacement", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               { stagedSwappedOut (t, staged, previous, [&] { EXPECT_EQ (fs::read_symlink (t.tx / "new"), foreignBundle (t)); }); } },
        Race { "FreshStagedReplacedBeforeSwap", false, 1, [] (const Tree& t) { return replace (t.tx / "new", t); },
               "Staged bundle changed before replacement", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               { stagedSwappedOut (t, staged, previous, [&] { EXPECT_TRUE (fs::is_empty (t.tx / "new")); }); } },
        Race { "DestinationReplacedDuringVerification", true, 2, [] (const Tree& t) { return replace (t.dest, t); },
               "Installed bundle changed during verification", "recovery\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               {
                   // By the second call the swap is done: the new bundle was at the destination
                   // and the old one under "new". As the destination now holds a stranger,
                   // swapping back would put that into "new", so everything stays where it is.
                   EXPECT_EQ (inode (moved (t)), staged);
                   EXPECT_EQ (inode (t.tx / "new"), previous);
                   EXPECT_TRUE (fs::is_empty (t.dest));
               } },
        Race { "DestinationRemovedDuringVerification", false, 2, [] (const Tree& t) { return moveAway (t.dest, t); },
               "Installed bundle changed during verification", "recovery\n",
               [] (const Tree& t, ino_t staged, ino_t)
               {
                   // In a fresh install the bundle left "new" for the destination and the verifier
                   // then took it from there, so both places are empty.
                   EXPECT_EQ (inode (moved (t)), staged);
                   EXPECT_FALSE (present (t.dest));
                   EXPECT_FALSE (present (t.tx / "new"));
               } },
        Race { "OldBundleReplacedDuringVerification", true, 2, [] (const Tree& t) { return replace (t.tx / "new", t); },
               "Unexpected old bundle captured", "recovery\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               {
                   // The old bundle under "new" was exchanged for an empty folder. Swapping back
                   // would install that folder, so the new bundle stays at the destination.
                   EXPECT_EQ (inode (t.dest), staged);
                   EXPECT_EQ (inode (moved (t)), previous);
               } },
        Race { "ParentRenamedDuringVerification", true, 2,
               [] (const Tree& t) { return "mv " + shellQuote (t.parent) + " " + shellQuote (t.parent.string() + ".moved"); },
               "Symlink or unavailable directory", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               {
                   // Both bundles are back in their places although the parent's old path no
                   // longer exists. The undo therefore cannot depend on looking up that path
                   // again.
                   EXPECT_EQ (inode (t.tx / "new"), staged);
                   EXPECT_EQ (inode (t.parent.string() + ".moved/" + bundleName), previous);
                   EXPECT_FALSE (present (t.parent));
               } },
        Race { "ParentReplacedDuringVerification", false, 2,
               [] (const Tree& t)
               { return "mv " + shellQuote (t.parent) + " " + shellQuote (t.parent.string() + ".moved") + " && mkdir " + shellQuote (t.parent); },
               "Destination parent moved", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t)
               {
                   // The bundle was taken back out of the renamed parent, and the new folder
                   // standing at the old path was not touched.
                   EXPECT_EQ (inode (t.tx / "new"), staged);
                   EXPECT_TRUE (fs::is_empty (t.parent.string() + ".moved"));
                   EXPECT_TRUE (fs::is_empty (t.parent));
               } },
        // SIGTERM to the tool alone while it waits for the verifier.
        Race { "TerminatedDuringStagedVerification", true, 1, [] (const Tree&) { return std::string ("kill -TERM $PPID"); },
               "Installation cancelled", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               {
                   // $PPID in the verifier's shell is the process that started it, which is the
                   // tool. The signal arrives before the swap, so there is nothing to move back.
                   EXPECT_EQ (inode (t.tx / "new"), staged);
                   EXPECT_EQ (inode (t.dest), previous);
               } },
        Race { "TerminatedDuringInstalledVerification", true, 2, [] (const Tree&) { return std::string ("kill -TERM $PPID"); },
               "Installation cancelled", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t previous)
               {
                   // Here the signal arrives after the swap, so matching inodes mean that the
                   // bundles were exchanged a second time.
                   EXPECT_EQ (inode (t.tx / "new"), staged);
                   EXPECT_EQ (inode (t.dest), previous);
                   EXPECT_FALSE (present (t.state / "VST3.files"));
               } },
        Race { "TerminatedDuringFreshInstalledVerification", false, 2, [] (const Tree&) { return std::string ("kill -TERM $PPID"); },
               "Installation cancelled", "rolledback\n",
               [] (const Tree& t, ino_t staged, ino_t)
               {
                   // With no old bundle to exchange, undoing means moving the new one back and
                   // leaving the destination absent again.
                   EXPECT_EQ (inode (t.tx / "new"), staged);
                   EXPECT_FALSE (present (t.dest));
               } }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace swapkeeper_test
