/*
 * Each test stages a bundle in a temporary tree, changes one thing about it, runs the installer
 * and compares the exit, the journal and the placement of files with what the rule demands. The
 * entry tests spoil the bundle before the run and expect a refusal with no verifier call. The
 * loosening tests instead hand the verifier a shell command, so the bundle turns bad during its
 * first call, on the staged copy, or its second, on the installed one. The kept-link tests hold
 * the other side of the rule: links that must survive installation unchanged.
 */
#include "SwapkeeperTestSupport.h"

#include <sys/sysmacros.h>
#include <sys/xattr.h>

// What a bundle may hold: every host loads it and follows its links, so
// nothing in it may lead to something another account can change, before
// the verifier runs and after it.

namespace swapkeeper_test
{
namespace
{
// Relative to the transaction folder, so every use joins it to t.tx; "new" is the name of the
// staged bundle there.
const fs::path libraryFolder = fs::path ("new") / "Contents" / "x86_64-linux";
const fs::path library = libraryFolder / "Halvora HLV.so";

// A library outside the bundle that another account owns and can rewrite.
fs::path foreignLibrary (const Tree& t)
{
    // The folder lies beside the transaction, so a link to it leaves the bundle. Changing the
    // owner needs root, and EXPECT is used because ASSERT cannot return from a function that
    // yields a value.
    makeDirs (t.base / "elsewhere");
    const fs::path file = t.base / "elsewhere" / "foreign.so";
    writeFile (file, "someone else's build");
    EXPECT_EQ (::chown (file.c_str(), otherUser, otherUser), 0);
    return file;
}

// The old entry has to go first, since create_symlink fails on a name that exists. The target is
// stored as given and is not checked here.
void replaceLibraryWithLink (const Tree& t, const fs::path& target)
{
    fs::remove (t.tx / library);
    fs::create_symlink (target, t.tx / library);
}

// The type bits in mode choose the kind of node; device matters for character and block devices
// alone. A failed ASSERT leaves just this function, so the calling test still runs on, already
// marked as failed.
void makeNode (const fs::path& path, mode_t mode, dev_t device = 0)
{
    ASSERT_EQ (::mknod (path.c_str(), mode, device), 0) << path;
}

// What an exec of the file would grant any account that runs it.
const std::string grantedCapabilities = "cap_setuid,cap_dac_override+ep";

void setCapabilities (const Tree& t, const fs::path& file)
{
    const Outcome set = runProgram ({ "/usr/sbin/setcap", grantedCapabilities, file.string() }, {}, t.base / "setcap.txt");
    ASSERT_EQ (set.exitCode, 0) << set.err;
}

// setcap takes regular files only; the kernel keeps the attribute on any
// entry. The value is a version-2 record granting nothing.
void setEmptyCapabilityRecord (const fs::path& path)
{
    // The initializer fills the sixteen bytes not listed with zero. lsetxattr labels a symbolic
    // link itself, where setxattr would follow it and label the target, which the OnALink case
    // depends on.
    const unsigned char record[20] = { 0, 0, 0, 2 };
    ASSERT_EQ (::lsetxattr (path.c_str(), "security.capability", record, sizeof record, 0), 0) << path;
}

// A second name for the file in a folder of another account.
fs::path linkIntoForeignFolder (const Tree& t, const fs::path& file)
{
    // Both names share one inode, so the library keeps its content, owner and mode, and its link
    // count rises from 1 to 2. A hard link cannot cross file systems, which is why the folder sits
    // in the same tree.
    makeDirs (t.base / "elsewhere");
    EXPECT_EQ (::chown ((t.base / "elsewhere").c_str(), otherUser, otherUser), 0);
    const fs::path second = t.base / "elsewhere" / "linked.so";
    EXPECT_EQ (::link (file.c_str(), second.c_str()), 0) << file;
    return second;
}

// Four suites below feed this fixture, each with its own prefix, so a new kind of bad entry needs
// just another SpoiledTree value.
class BundleEntryTest : public SwapkeeperTest, public ::testing::WithParamInterface<SpoiledTree>
{
};

TEST_P (BundleEntryTest, IsRefusedBeforeVerification)
{
    Tree tree;
    tree.stage();
    tree.installOld();
    GetParam().spoil (tree);
    // Taken after the spoiling, so the spoiled tree is the baseline and any difference found later
    // comes from the installer.
    const Placement before (tree);

    const Outcome outcome = tree.install();

    EXPECT_TRUE (failedWith (outcome, "Insecure staged bundle"));
    EXPECT_EQ (tree.journal(), "rolledback\n");
    before.expectUnchanged (tree);
    // The inventory still lies in the transaction, so the refusal came before it was committed.
    EXPECT_TRUE (present (tree.tx / "inventory"));
    // Zero calls prove the order: the bundle is judged before a verifier is started on it.
    EXPECT_EQ (tree.verifierCalls(), 0);
}

// These links differ in how they fail: some resolve to a readable file by a forbidden route,
// others resolve to nothing. In PastARegularFile the slash after the library's name asks for a
// folder, so the lookup fails although the file exists.
INSTANTIATE_TEST_SUITE_P (
    Links, BundleEntryTest,
    ::testing::Values (
        SpoiledTree { "AbsoluteToFileOfAnotherAccount", [] (const Tree& t) { replaceLibraryWithLink (t, foreignLibrary (t)); } },
        SpoiledTree { "AbsoluteToRootFile",
                [] (const Tree& t)
                {
                    // No chown follows, so the target belongs to the account running the tests.
                    // The link must be refused for where it leads, not for who owns the file.
                    makeDirs (t.base / "elsewhere");
                    writeFile (t.base / "elsewhere" / "root.so", "root's build");
                    replaceLibraryWithLink (t, t.base / "elsewhere" / "root.so");
                } },
        SpoiledTree { "AbsoluteIntoTheBundle",
                [] (const Tree& t)
                {
                    // The target is inside the staged bundle, but the absolute path runs through
                    // the transaction folder and would not follow the bundle to its destination.
                    writeFile (t.tx / libraryFolder / "real.so", "new build");
                    replaceLibraryWithLink (t, t.tx / libraryFolder / "real.so");
                } },
        SpoiledTree { "RelativeLeavingTheBundle",
                [] (const Tree& t)
                { replaceLibraryWithLink (t, fs::relative (foreignLibrary (t), t.tx / libraryFolder)); } },
        // After the swap "new" names the previous bundle.
        SpoiledTree { "LeavingAndReenteringTheBundle",
                [] (const Tree& t)
                {
                    // From new/Contents/x86_64-linux the three steps up reach Contents, then new,
                    // then the transaction folder, which is already outside. The rest of the path
                    // comes back in through the name "new".
                    fs::create_symlink (fs::path ("..") / ".." / ".." / library, t.tx / libraryFolder / "alias.so");
                } },
        SpoiledTree { "ToAnotherLink",
                [] (const Tree& t)
                {
                    // first.so alone would be accepted, as the FileBesideIt case below shows;
                    // second.so spoils the bundle because its target is itself a link.
                    fs::create_symlink ("Halvora HLV.so", t.tx / libraryFolder / "first.so");
                    fs::create_symlink ("first.so", t.tx / libraryFolder / "second.so");
                } },
        SpoiledTree { "ThroughALinkedFolder",
                [] (const Tree& t)
                {
                    // library.so ends at a regular file, yet its path crosses the link "alias" on
                    // the way. Checking the final entry alone would miss this.
                    fs::create_symlink ("x86_64-linux", t.tx / "new" / "Contents" / "alias");
                    fs::create_symlink ("alias/Halvora HLV.so", t.tx / "new" / "Contents" / "library.so");
                } },
        SpoiledTree { "Dangling", [] (const Tree& t) { fs::create_symlink ("missing.so", t.tx / libraryFolder / "alias.so"); } },
        SpoiledTree { "PastARegularFile",
                [] (const Tree& t) { fs::create_symlink ("Halvora HLV.so/", t.tx / libraryFolder / "alias.so"); } },
        SpoiledTree { "LoopToItself", [] (const Tree& t) { fs::create_symlink ("alias.so", t.tx / libraryFolder / "alias.so"); } },
        SpoiledTree { "LoopOfTwo",
                [] (const Tree& t)
                {
                    // Order does not matter here: create_symlink accepts a target that does not
                    // exist yet, so a.so dangles until the next line closes the loop.
                    fs::create_symlink ("b.so", t.tx / libraryFolder / "a.so");
                    fs::create_symlink ("a.so", t.tx / libraryFolder / "b.so");
                } }),
    [] (const auto& info) { return std::string (info.param.name); });

// The chmod cases add one special bit to the ordinary mode 0755. The nodes are created but never
// opened here; opening a FIFO for reading normally blocks until a writer comes, so a check has to
// learn the type without such an open.
INSTANTIATE_TEST_SUITE_P (
    SpecialFiles, BundleEntryTest,
    ::testing::Values (SpoiledTree { "SetUserIdFile", [] (const Tree& t) { ASSERT_EQ (::chmod ((t.tx / library).c_str(), 04755), 0); } },
                       SpoiledTree { "SetGroupIdFile", [] (const Tree& t) { ASSERT_EQ (::chmod ((t.tx / library).c_str(), 02755), 0); } },
                       SpoiledTree { "Fifo", [] (const Tree& t) { makeNode (t.tx / libraryFolder / "pipe", S_IFIFO | 0644); } },
                       SpoiledTree { "Socket", [] (const Tree& t) { makeNode (t.tx / libraryFolder / "socket", S_IFSOCK | 0644); } },
                       SpoiledTree { "CharacterDevice",
                               [] (const Tree& t) { makeNode (t.tx / "new" / "Contents" / "null", S_IFCHR | 0644, makedev (1, 3)); } },
                       SpoiledTree { "BlockDevice",
                               [] (const Tree& t) { makeNode (t.tx / "new" / "Contents" / "disk", S_IFBLK | 0600, makedev (7, 0)); } }),
    [] (const auto& info) { return std::string (info.param.name); });

// File capabilities are the same grant as set-user-ID.
INSTANTIATE_TEST_SUITE_P (
    Capabilities, BundleEntryTest,
    ::testing::Values (SpoiledTree { "OnTheLibrary", [] (const Tree& t) { setCapabilities (t, t.tx / library); } },
                       SpoiledTree { "OnACopyOfTheShell",
                               [] (const Tree& t)
                               {
                                   // Mode 0755 lets any account run the copy, so the capabilities
                                   // set on it would be theirs to use. Unlike the library, this is
                                   // a program that can be started directly.
                                   const fs::path shell = t.tx / libraryFolder / "helper";
                                   fs::copy_file ("/bin/sh", shell);
                                   ASSERT_EQ (::chmod (shell.c_str(), 0755), 0);
                                   setCapabilities (t, shell);
                               } },
                       SpoiledTree { "OnAFolder", [] (const Tree& t) { setEmptyCapabilityRecord (t.tx / "new" / "Contents"); } },
                       SpoiledTree { "OnTheBundle", [] (const Tree& t) { setEmptyCapabilityRecord (t.tx / "new"); } },
                       SpoiledTree { "OnALink",
                               [] (const Tree& t)
                               {
                                   // The same link without the attribute is installed by the
                                   // FileBesideIt case, so the attribute on the link is the one
                                   // cause of refusal.
                                   fs::create_symlink ("Halvora HLV.so", t.tx / libraryFolder / "alias.so");
                                   setEmptyCapabilityRecord (t.tx / libraryFolder / "alias.so");
                               } }),
    [] (const auto& info) { return std::string (info.param.name); });

// A second name outside the bundle hands the file to whoever controls that
// name's folder.
INSTANTIATE_TEST_SUITE_P (
    HardLinks, BundleEntryTest,
    ::testing::Values (SpoiledTree { "LibraryLinkedIntoAForeignFolder", [] (const Tree& t) { linkIntoForeignFolder (t, t.tx / library); } },
                       SpoiledTree { "TwoNamesInsideTheBundle",
                               [] (const Tree& t)
                               { ASSERT_EQ (::link ((t.tx / library).c_str(), (t.tx / libraryFolder / "copy.so").c_str()), 0); } }),
    [] (const auto& info) { return std::string (info.param.name); });

// Links that stay inside the bundle and end at a safe entry are installed.
struct KeptLink
{
    // Becomes the end of the test's name, so it must be unique within the suite and made of
    // letters, digits or underscores.
    const char* name;
    fs::path link;   // inside the bundle
    fs::path target; // as written in the link
    fs::path reads;  // a file read through the link, relative to it
    // GoogleTest finds this by argument lookup and prints the name in its reports instead of the
    // raw bytes of the struct.
    friend void PrintTo (const KeptLink& c, std::ostream* os) { *os << c.name; }
};

class KeptLinkTest : public SwapkeeperTest, public ::testing::WithParamInterface<KeptLink>
{
};

TEST_P (KeptLinkTest, IsInstalled)
{
    const KeptLink& c = GetParam();
    Tree tree;
    tree.stage();
    tree.installOld();
    // create_symlink does not make missing parents, and some cases place the link in
    // Contents/Resources.
    makeDirs (tree.tx / "new" / c.link.parent_path());
    fs::create_symlink (c.target, tree.tx / "new" / c.link);
    // The inode identifies the staged folder itself; finding it at the destination later proves
    // that the bundle was moved there and not copied.
    const ino_t staged = inode (tree.tx / "new");

    const Outcome outcome = tree.install();

    EXPECT_EQ (outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ (tree.journal(), "committed\n");
    EXPECT_EQ (inode (tree.dest), staged);
    // Compares the stored text, so a target with doubled slashes or a leading "./" must arrive
    // exactly as written.
    EXPECT_EQ (fs::read_symlink (tree.dest / c.link), c.target);
    // The two forms are needed because joining an empty path adds a slash at the end, and
    // "alias.so/" cannot be opened when the link names a file.
    EXPECT_EQ (readFile (c.reads.empty() ? tree.dest / c.link : tree.dest / c.link / c.reads), "new build");
}

// The third target, read from Contents/Resources, goes up to Contents, up to the bundle root, then
// down to Contents/x86_64-linux. It touches the root without passing above it, and BundleItself
// stops exactly there, so the root counts as inside.
INSTANTIATE_TEST_SUITE_P (
    Cases, KeptLinkTest,
    ::testing::Values (KeptLink { "FileBesideIt", "Contents/x86_64-linux/alias.so", "Halvora HLV.so", "" },
                       KeptLink { "UpAndDownInside", "Contents/Resources/library.so", "../x86_64-linux/Halvora HLV.so", "" },
                       KeptLink { "FolderWithDotsAndSlashes", "Contents/Resources/binaries", "./../../Contents//x86_64-linux/",
                                  "Halvora HLV.so" },
                       KeptLink { "BundleItself", "Contents/top", "..", "Contents/x86_64-linux/Halvora HLV.so" }),
    [] (const auto& info) { return std::string (info.param.name); });

// The verifier runs as root with the bundle and the inventory in reach;
// whatever it leaves behind is checked before the commit.
struct Loosening
{
    const char* name;
    // True installs an older bundle first, so the rollback has something to put back; false tests
    // a first installation.
    bool update;
    // 1 is the check of the staged bundle, 2 the check after it has reached the destination; this
    // also decides which path action receives.
    int call;
    // Returns shell text for the verifier to run later. The function itself runs before the
    // installer starts, so files it creates directly exist from the beginning, while the returned
    // command takes effect during the chosen call.
    std::function<std::string (const fs::path& bundle, const Tree&)> action;
    const char* message = "Insecure staged bundle";

    friend void PrintTo (const Loosening& c, std::ostream* os) { *os << c.name; }
};

class VerifierLoosensTest : public SwapkeeperTest, public ::testing::WithParamInterface<Loosening>
{
};

TEST_P (VerifierLoosensTest, AndExitsZeroYetNothingIsCommitted)
{
    const Loosening& c = GetParam();
    Tree tree;
    tree.stage();
    if (c.update)
        tree.installOld();
    // Just the chosen call gets a command; the plan is otherwise left at its defaults, so the
    // verifier reports success.
    VerifierPlan plan;
    (c.call == 1 ? plan.onCall1 : plan.onCall2) = c.action (c.call == 1 ? tree.tx / "new" : tree.dest, tree);
    tree.setVerifier (plan);
    const Placement before (tree);

    const Outcome outcome = tree.install();

    EXPECT_TRUE (failedWith (outcome, c.message));
    EXPECT_EQ (tree.journal(), "rolledback\n");
    before.expectUnchanged (tree);
    EXPECT_TRUE (present (tree.tx / "inventory"));
    // Two calls are expected even when the change came in the first, so the refusal falls after
    // the second verification and before the commit.
    EXPECT_EQ (tree.verifierCalls(), 2);
}

std::string libraryIn (const fs::path& bundle)
{
    // The library's name contains a space, so without quoting the shell would split it into two
    // arguments.
    return shellQuote (bundle / "Contents" / "x86_64-linux" / "Halvora HLV.so");
}

std::string writableLibrary (const fs::path& bundle, const Tree&)
{
    return "chmod 0666 " + libraryIn (bundle);
}

std::string capabilityOnLibrary (const fs::path& bundle, const Tree&)
{
    return "/usr/sbin/setcap " + grantedCapabilities + " " + libraryIn (bundle);
}

std::string secondLinkToLibrary (const fs::path& bundle, const Tree& t)
{
    // ln without -s makes a hard link, so the library gains a second name outside the bundle while
    // its own path, mode and owner stay the same.
    return "ln " + libraryIn (bundle) + " " + shellQuote (t.base / "second.so");
}

std::string fileOfAnotherAccount (const fs::path& bundle, const Tree&)
{
    // The file is created by the verifier's account and then given away by number, which needs no
    // account of that name on the machine. Its new owner could rewrite it after installation.
    const std::string extra = shellQuote (bundle / "Contents" / "extra.so");
    return "echo extra > " + extra + " && chown " + std::to_string (otherUser) + " " + extra;
}

// Most changes are tried at both calls, since a check tied to one location would miss the other.
// The inventory case ignores the bundle path, because the inventory lies in the transaction
// folder, and it brings its own message.
INSTANTIATE_TEST_SUITE_P (
    Cases, VerifierLoosensTest,
    ::testing::Values (Loosening { "LibraryMadeWritableWhileStaged", true, 1, writableLibrary },
                       Loosening { "LibraryMadeWritableWhileInstalled", true, 2, writableLibrary },
                       Loosening { "FreshLibraryMadeWritableWhileInstalled", false, 2, writableLibrary },
                       Loosening { "FileOfAnotherAccountAddedWhileStaged", true, 1, fileOfAnotherAccount },
                       Loosening { "FileOfAnotherAccountAddedWhileInstalled", true, 2, fileOfAnotherAccount },
                       Loosening { "SetUserIdAddedWhileInstalled", true, 2,
                                   [] (const fs::path& bundle, const Tree&) { return "chmod 4755 " + libraryIn (bundle); } },
                       Loosening { "LibraryLinkedOutsideWhileInstalled", true, 2,
                                   [] (const fs::path& bundle, const Tree& t)
                                   {
                                       // foreignLibrary creates its file while this text is being
                                       // built; the link appears when the verifier runs the
                                       // command. The rm comes first because ln -s will not
                                       // replace an existing name.
                                       return "rm " + libraryIn (bundle) + " && ln -s " + shellQuote (foreignLibrary (t)) + " "
                                              + libraryIn (bundle);
                                   } },
                       Loosening { "CapabilityAddedWhileStaged", true, 1, capabilityOnLibrary },
                       Loosening { "CapabilityAddedWhileInstalled", true, 2, capabilityOnLibrary },
                       Loosening { "FreshCapabilityAddedWhileInstalled", false, 2, capabilityOnLibrary },
                       Loosening { "SecondLinkAddedWhileStaged", true, 1, secondLinkToLibrary },
                       Loosening { "SecondLinkAddedWhileInstalled", true, 2, secondLinkToLibrary },
                       Loosening { "InventoryMadeWritableWhileInstalled", true, 2,
                                   [] (const fs::path&, const Tree& t) { return "chmod 0666 " + shellQuote (t.tx / "inventory"); },
                                   "Invalid staged inventory" }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace swapkeeper_test
