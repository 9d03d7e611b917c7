/*
 * These tests run the installer with wrong arguments, unusual folder names and reduced privileges,
 * and check which message comes first and what stays untouched. Argument cases build their command
 * line from a fresh tree, because the transaction path is known only then. Privilege cases run
 * copies of both the hooked and the production binary through a launcher that changes the user
 * ids. The last tests search the binaries as plain bytes for hook names and message texts, or run
 * the production binary with arguments it must refuse at once.
 */
#include "SwapkeeperTestSupport.h"

namespace swapkeeper_test
{
namespace
{
// Also the answer to an install call without full root, so the privilege tests compare with it
// too. The cases keep its c_str(), which stays valid because this constant lives for the whole
// run.
const std::string usage = "Expected root: swapkeeper FORMAT TRANSACTION";

struct ArgumentCase
{
    const char* name;
    // A function and not a ready list, since the test creates its tree first and some cases need
    // that tree's transaction path.
    std::function<std::vector<std::string> (const Tree&)> args;
    const char* message;

    friend void PrintTo (const ArgumentCase& c, std::ostream* os) { *os << c.name; }
};

class ArgumentTest : public SwapkeeperTest, public ::testing::WithParamInterface<ArgumentCase>
{
};

// String checks come before any file-system access: an old journal stays.
TEST_P (ArgumentTest, IsRefusedBeforeTouchingTheTree)
{
    // Staging makes the transaction complete, so the arguments are the one reason left for a
    // refusal.
    Tree tree;
    tree.stage();
    writeFile (tree.tx / "result", "stale\n", 0600);

    const Outcome outcome = tree.run (GetParam().args (tree));

    EXPECT_TRUE (failedWith (outcome, GetParam().message));
    EXPECT_EQ (tree.journal(), "stale\n");
    // The parent of the destination is absent before the run, so finding it afterwards would mean
    // the tool had begun to prepare an installation.
    EXPECT_FALSE (present (tree.parent));
    EXPECT_EQ (tree.verifierCalls(), 0);
}

// The transaction is a good one, so the format alone can be at fault.
std::vector<std::string> withFormat (const Tree& tree, const std::string& format)
{
    return { format, tree.transactionArg };
}

// The format is a good one, so the path alone can be at fault.
std::vector<std::string> withTransaction (const std::string& transaction)
{
    return { "VST3", transaction };
}

// statePath has no leading slash; the Relative case uses it bare for that reason, and the others
// start from this absolute form.
const std::string privateRoot = "/" + statePath;

// The number of arguments is judged before their content: ThreeArguments starts with a valid pair
// and still gets the usage text. "--run" alone belongs here because lock mode needs a script after
// it.
INSTANTIATE_TEST_SUITE_P (
    Usage, ArgumentTest,
    ::testing::Values (ArgumentCase { "NoArguments", [] (const Tree&) { return std::vector<std::string> {}; }, usage.c_str() },
                       ArgumentCase { "RunAlone", [] (const Tree&) { return std::vector<std::string> { "--run" }; }, usage.c_str() },
                       ArgumentCase { "FormatOnly", [] (const Tree&) { return std::vector<std::string> { "VST3" }; }, usage.c_str() },
                       ArgumentCase { "ThreeArguments",
                                      [] (const Tree& t) { return std::vector<std::string> { "VST3", t.transactionArg, "more" }; },
                                      usage.c_str() }),
    [] (const auto& info) { return std::string (info.param.name); });

// The format is compared exactly, with no folding of case and no trimming. An empty string still
// counts as an argument, so that case passes the count and fails on the format.
INSTANTIATE_TEST_SUITE_P (
    Format, ArgumentTest,
    ::testing::Values (ArgumentCase { "LowerCase", [] (const Tree& t) { return withFormat (t, "vst3"); }, "Unknown format" },
                       ArgumentCase { "AudioUnit", [] (const Tree& t) { return withFormat (t, "AU"); }, "Unknown format" },
                       ArgumentCase { "Aax", [] (const Tree& t) { return withFormat (t, "AAX"); }, "Unknown format" },
                       ArgumentCase { "Empty", [] (const Tree& t) { return withFormat (t, ""); }, "Unknown format" },
                       ArgumentCase { "TrailingSpace", [] (const Tree& t) { return withFormat (t, "VST3 "); }, "Unknown format" }),
    [] (const auto& info) { return std::string (info.param.name); });

// The path is compared as text in two steps. It must first begin with the state folder and a
// slash, so "X" after the state name or a doubled slash at the start counts as outside. What
// follows must be one folder beginning with ".hlv-work", then "/transaction" and nothing more. A
// bare slash after the state folder passes the first step with nothing left, so it gets the second
// message.
INSTANTIATE_TEST_SUITE_P (
    Transaction, ArgumentTest,
    ::testing::Values (
        ArgumentCase { "Empty", [] (const Tree&) { return withTransaction (""); }, "Transaction outside private state" },
        ArgumentCase { "Relative", [] (const Tree&) { return withTransaction (statePath + "/.hlv-work-1/transaction"); },
                       "Transaction outside private state" },
        ArgumentCase { "DoubleSlash", [] (const Tree&) { return withTransaction ("/" + privateRoot + "/.hlv-work-1/transaction"); },
                       "Transaction outside private state" },
        ArgumentCase { "LongerStateName", [] (const Tree&) { return withTransaction (privateRoot + "X/.hlv-work-1/transaction"); },
                       "Transaction outside private state" },
        ArgumentCase { "StateItself", [] (const Tree&) { return withTransaction (privateRoot); }, "Transaction outside private state" },
        ArgumentCase { "NothingAfterState", [] (const Tree&) { return withTransaction (privateRoot + "/"); }, "Unexpected transaction path" },
        ArgumentCase { "WorkOnly", [] (const Tree&) { return withTransaction (privateRoot + "/.hlv-work-1"); }, "Unexpected transaction path" },
        ArgumentCase { "SlashAfterTransaction", [] (const Tree&) { return withTransaction (privateRoot + "/.hlv-work-1/transaction/"); },
                       "Unexpected transaction path" },
        ArgumentCase { "FolderInBetween", [] (const Tree&) { return withTransaction (privateRoot + "/.hlv-work-1/x/transaction"); },
                       "Unexpected transaction path" },
        ArgumentCase { "DoubleSlashInside", [] (const Tree&) { return withTransaction (privateRoot + "/.hlv-work-1//transaction"); },
                       "Unexpected transaction path" },
        ArgumentCase { "NotAWorkFolder", [] (const Tree&) { return withTransaction (privateRoot + "/hlv-work-1/transaction"); },
                       "Unexpected transaction path" },
        ArgumentCase { "WorkPrefixCase", [] (const Tree&) { return withTransaction (privateRoot + "/.HLV-work-1/transaction"); },
                       "Unexpected transaction path" },
        ArgumentCase { "LongerLastName", [] (const Tree&) { return withTransaction (privateRoot + "/.hlv-work-1/transactions"); },
                       "Unexpected transaction path" }),
    [] (const auto& info) { return std::string (info.param.name); });

class WorkNameTest : public SwapkeeperTest, public ::testing::WithParamInterface<const char*>
{
};

// The counterpart of the Transaction suite: here a complete installation must succeed, so the name
// has to work for the file operations too and not merely pass the text check.
TEST_P (WorkNameTest, IsAccepted)
{
    Tree tree (GetParam());
    tree.stage();

    const Outcome outcome = tree.install();

    EXPECT_EQ (outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ (tree.journal(), "committed\n");
}

// The first name shows that nothing need follow the prefix, the last that neither a dash nor the
// absence of spaces is required.
INSTANTIATE_TEST_SUITE_P (Cases, WorkNameTest, ::testing::Values (".hlv-work", ".hlv-work-1", ".hlv-work.a b c"));

// "--run" with one argument after it is lock mode, not a bad install call.
TEST_F (SwapkeeperTest, RunWithOneArgumentIsLockMode)
{
    // Nothing is staged, because lock mode takes a script and no transaction.
    Tree tree;

    const Outcome outcome = tree.run ({ "--run", (tree.base / "absent.sh").string() });

    EXPECT_TRUE (failedWith (outcome, "Untrusted installation script"));
    // The gate exists although the script was refused, so the tool sets up the lock before it
    // looks at the script.
    EXPECT_TRUE (present (tree.state / "installation.gate"));
}

struct PrivilegeCase
{
    const char* name;
    // Placed in front of the command; setpriv changes the ids and then executes the rest of the
    // line in the same process.
    std::vector<std::string> launcher;

    friend void PrintTo (const PrivilegeCase& c, std::ostream* os) { *os << c.name; }
};

// In the AddressSanitizer build the leak check cannot inspect a process
// whose real and effective ids differ (nor read its options from the
// environment then) and says so on standard error; that note is not the tool's.
Outcome withoutSanitizerNotes (Outcome outcome)
{
#ifdef __SANITIZE_ADDRESS__
    // The stream holds its own copy of the text, so the string can be cleared and rebuilt from the
    // lines that are kept. A line such as "==123==note" is dropped, while one with "==" further
    // along stays, because rfind from position 0 can match at the start alone. Each kept line ends
    // in a newline again.
    std::istringstream lines (outcome.err);
    outcome.err.clear();
    for (std::string line; std::getline (lines, line);)
        if (line.rfind ("==", 0) != 0)
            outcome.err += line + "\n";
#endif
    return outcome;
}

class PrivilegeTest : public SwapkeeperTest, public ::testing::WithParamInterface<PrivilegeCase>
{
};

TEST_P (PrivilegeTest, BothModesNeedRealAndEffectiveRoot)
{
    Tree tree;
    tree.stage();
    // Both builds must refuse alike, so the hooks cannot be what enforces the rule.
    for (const auto& binary : { hookedBinary, productionBinary })
    {
        // A copy that every account can run.
        const fs::path copy = tree.base / "swapkeeper";
        // The second pass reuses the name of the first, and copy_file would fail on the existing
        // file without this option.
        fs::copy_file (binary, copy, fs::copy_options::overwrite_existing);
        ::chmod (copy.c_str(), 0755);

        // The same lack of privilege gives a different text in each mode: lock mode names the
        // privileges, an install call answers with the usage line. The script need not exist,
        // since the ids are judged before it.
        const Outcome lock = withoutSanitizerNotes (tree.run ({ "--run", (tree.base / "install.sh").string() }, {}, GetParam().launcher, copy.string()));
        EXPECT_TRUE (failedWith (lock, "Administrator privileges required")) << binary;

        const Outcome install = withoutSanitizerNotes (tree.run ({ "VST3", tree.transactionArg }, {}, GetParam().launcher, copy.string()));
        EXPECT_TRUE (failedWith (install, usage)) << binary;
    }
    // Checked once after all the runs: a refused caller must leave neither a gate nor a journal
    // behind.
    EXPECT_FALSE (present (tree.state / "installation.gate"));
    EXPECT_FALSE (present (tree.tx / "result"));
}

// OnlyEffectiveRoot has the ids of a set-user-ID program started by an ordinary account: real
// 65534, effective 0. OnlyRealRoot is the reverse, so a test of just one of the two ids would let
// one of these cases through.
INSTANTIATE_TEST_SUITE_P (
    Cases, PrivilegeTest,
    ::testing::Values (PrivilegeCase { "OtherUser", { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" } },
                       PrivilegeCase { "OnlyEffectiveRoot", { "/usr/bin/setpriv", "--ruid=65534", "--euid=0" } },
                       PrivilegeCase { "OnlyRealRoot", { "/usr/bin/setpriv", "--euid=65534" } }),
    [] (const auto& info) { return std::string (info.param.name); });

// The test hooks exist only in the test build.
TEST (ProductionBinaryTest, HasNoTestHooks)
{
    const std::string production = readFile (productionBinary);
    const std::string hooked = readFile (hookedBinary);
    // An empty read would contain no hook either, and the searches below would pass without having
    // looked at anything.
    ASSERT_FALSE (production.empty());
    for (const char* hook : { "SWAPKEEPER_TEST_ROOT", "SWAPKEEPER_TEST_VERIFIER", "SWAPKEEPER_TEST_FAULT" })
    {
        EXPECT_EQ (production.find (hook), std::string::npos) << hook;
        // The control for the line above it: the same search must find the name in the hooked
        // build, so a renamed hook fails here instead of passing unnoticed.
        EXPECT_NE (hooked.find (hook), std::string::npos) << hook;
    }
}

// Failures of plain system calls (fork, dup, exec, rename) are not produced
// by the other tests; their texts are checked in the binary itself.
TEST (ProductionBinaryTest, CarriesEveryMessageExactly)
{
    const std::string production = readFile (productionBinary);
    // Each text is searched with its closing zero byte, so "Unknown format" would not match inside
    // "Unknown formats". The beginning is left open, so a text stored as the end of a longer one
    // matches as well. Entries with %s are format strings and stand in the binary unexpanded.
    for (const char* text :
         { "HLV install: %s (%s)\n", "HLV: recovery files retained in %s\n", "Administrator privileges required",
           "Expected root: swapkeeper FORMAT TRANSACTION", "Unknown format", "Transaction outside private state",
           "Unexpected transaction path", "Cannot open pinned directory", "dup failed", "Unsafe path", "mkdir failed",
           "Symlink or unavailable directory", "Cannot stat directory", "Insecure private state", "Cannot inspect private ACL",
           "Private state has an ACL", "Invalid installation gate", "Another HLV installation is running",
           "Cannot retain installation lock", "Cannot start locked installer", "Cannot record transaction state",
           "Cannot persist transaction state", "Cannot inspect destination", "Destination is not a real directory",
           "Missing staged bundle", "Invalid staged inventory", "Cross-volume installation unsupported", "Installation cancelled",
           "fork failed", "wait failed", "Bundle signature verification failed", "Destination changed before replacement",
           "Atomic bundle replacement failed", "Installed bundle changed", "Destination parent moved",
           "Installed bundle changed during verification", "Unexpected old bundle captured", "Inventory commit failed",
           "preparing\n", "rolledback\n", "recovery\n", "committed\n", "installation.gate", "--hlv-lock-held", "/bin/bash" })
        EXPECT_NE (production.find (std::string (text) + '\0'), std::string::npos) << text;
}

TEST_F (SwapkeeperTest, ProductionBinaryChecksStringsFirst)
{
    // Supplies the means to run a program; it is not staged, as neither call may get that far.
    Tree tree;
    // Both fail on their strings alone, before the tool opens anything.
    EXPECT_TRUE (failedWith (tree.run ({ "vst3", "/x" }, {}, {}, productionBinary), "Unknown format"));
    // The path is the same as in the call before, but the format is now valid, so the message
    // moves on to the transaction. Together the two calls fix the order: format first, then path.
    EXPECT_TRUE (failedWith (tree.run ({ "VST3", "/x" }, {}, {}, productionBinary), "Transaction outside private state"));
}
} // namespace
} // namespace swapkeeper_test
