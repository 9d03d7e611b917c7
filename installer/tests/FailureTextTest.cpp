#include "SwapkeeperTestSupport.h"

// The text in brackets of the failure line is the error of the call that
// failed, whatever ran after it (retried waits, the rollback), or "Success"
// when a check refused without any call failing.

namespace swapkeeper_test
{
namespace
{
struct FailureText
{
    const char* name;
    std::function<void (Tree&)> prepare;
    const char* message;
    const char* bracket;

    friend void PrintTo (const FailureText& c, std::ostream* os) { *os << c.name; }
};

class FailureTextTest : public SwapkeeperTest, public ::testing::WithParamInterface<FailureText>
{
};

TEST_P (FailureTextTest, NamesTheErrorOfTheFailingCall)
{
    Tree tree;
    tree.stage();
    tree.installOld();
    GetParam().prepare (tree);

    const Outcome outcome = tree.install();

    ASSERT_TRUE (failedWith (outcome, GetParam().message));
    EXPECT_EQ (outcome.err, std::string ("HLV install: ") + GetParam().message + " (" + GetParam().bracket + ")\n");
    EXPECT_EQ (tree.journal(), "rolledback\n");
}

// The verifier waits until the tool sleeps in its wait, interrupts that
// wait with a signal, waits until the signal has been taken, and fails.
void verifierFailsWhileSignalled (Tree& t, int call)
{
    const std::string interrupt = "until [ \"$(sed 's/.*) //' /proc/$PPID/stat | cut -c1)\" = S ]; do :; done; "
                                  "kill -TERM $PPID; "
                                  "while grep -q '^ShdPnd:.*[1-9a-f]' /proc/$PPID/status; do :; done";
    VerifierPlan plan;
    plan.failOnCall = call;
    (call == 1 ? plan.onCall1 : plan.onCall2) = interrupt;
    t.setVerifier (plan);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, FailureTextTest,
    ::testing::Values (
        FailureText { "StagedVerificationFailsWhileSignalled", [] (Tree& t) { verifierFailsWhileSignalled (t, 1); },
                      "Bundle signature verification failed", "Success" },
        FailureText { "InstalledVerificationFailsWhileSignalled", [] (Tree& t) { verifierFailsWhileSignalled (t, 2); },
                      "Bundle signature verification failed", "Success" },
        FailureText { "InsecureEntry",
                      [] (Tree& t) { ASSERT_EQ (::chmod ((t.tx / "new" / "Contents").c_str(), 0777), 0); },
                      "Insecure staged bundle", "Success" },
        FailureText { "DanglingLink",
                      [] (Tree& t) { fs::create_symlink ("missing.so", t.tx / "new" / "Contents" / "alias.so"); },
                      "Insecure staged bundle", "No such file or directory" },
        // The rollback's own calls run after the failed rename.
        FailureText { "InventoryCommitOverAFolder",
                      [] (Tree& t)
                      {
                          makeDir (t.state / "VST3.files", 0700);
                          writeFile (t.state / "VST3.files" / "keep", "");
                      },
                      "Inventory commit failed", "Is a directory" }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace swapkeeper_test
