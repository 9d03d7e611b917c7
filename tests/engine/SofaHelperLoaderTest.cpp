/*
 * Loads SOFA files through a separate helper process and checks what the caller gets back when the
 * helper succeeds, fails, hangs or is stopped. The real helper, placed beside the test program, is
 * compared with the in-process loader over the same inputs. A fake helper stands in for the
 * failures, with the name of the input path selecting how it behaves. In the sleep tests, the fake
 * leaves its process id in a file next to the input, which lets a test see that it started and
 * later that it is gone. Old id files are therefore removed before a load begins.
 */
#include "engine/binaural/SofaHelperLoader.h"
#include "engine/threads/JobThread.h"
#include "engine/binaural/SofaLoader.h"
#include "tests/support/DatasetComparison.h"
#include "tests/support/HangBound.h"
#include "tests/support/PatientSofaHelper.h"
#include "tests/support/SofaFixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace hlv;
using namespace hlv::testing;

namespace
{
// Shared start of the refusals given after the helper has run. A helper that could not start, or a
// load that was stopped, is reported with a text of its own.
const std::string unsafePrefix = "the file could not be parsed safely: ";

std::string helperNextToTests()
{
    return std::string(HLV_TEST_BINARY_DIR) + "/" + SofaHelperLoader::helperFileName;
}

// A time-out that only a helper which never finishes reaches, however busy the machine.
constexpr std::chrono::milliseconds generousTimeout { hlv::test::hangBoundMilliseconds };

// Replaces the time-out alone and keeps the other default limits, so the address space and CPU
// figures expected in HelperRunsContained are still those of defaultLimits().
SofaHelperLoader fakeHelper(std::chrono::milliseconds timeout = generousTimeout)
{
    auto limits = SofaHelperLoader::defaultLimits();
    limits.timeout = timeout;
    return SofaHelperLoader(HLV_FAKE_SOFA_PARSER, limits);
}

// The mode is the file name, so the path is what tells the fake how to behave. No file is created
// here; the tests that need one create it themselves.
std::string fakeInput(const std::string& mode)
{
    return (fixtureDirectory() / mode).string();
}

// Comparing from position 0 is valid even for an empty text, and a text shorter than the prefix
// gives a non-zero result, so it counts as no match.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

TEST(SofaHelperLoader, DefaultHelperSitsNextToTheProgram)
{
    EXPECT_EQ(SofaHelperLoader().getHelperPath(), helperNextToTests());
    struct stat info {};
    ASSERT_EQ(::stat(helperNextToTests().c_str(), &info), 0) << "the build copies the helper next to the tests";
    EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR));
}

// Whatever the in-process loader says about a file, the helper says the same:
// the same dataset bit for bit, or the same code and message.
TEST(SofaHelperLoader, ResultsMatchTheInProcessLoader)
{
    const auto directory = fixtureDirectory();
    const auto emptyFile = (directory / "helper-empty.sofa").string();
    // Opening the temporary stream creates the file and closing it leaves it at zero bytes.
    std::ofstream(emptyFile).close();
    const auto fifo = (directory / "helper.fifo").string();
    ::unlink(fifo.c_str());
    // A FIFO left by an interrupted run would make mkfifo fail with "file exists", hence the
    // unlink first. With no writer, a plain blocking open for reading would wait without end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto wrongConventions = threeDirectionSet({});
    wrongConventions.conventions = "GeneralFIR";
    auto perMeasurementRates = threeDirectionSet({});
    perMeasurementRates.sampleRates = { 48000.0, 48000.0, 48000.0 };
    sofawriter::SofaDescription declaredOnly;
    declaredOnly.sourcePositions = { { 0, 0, 1 }, { 90, 0, 1 }, { 270, 0, 1 } };
    // Declares 3 x 2 x 100,000,000 samples without writing them, so the two loaders must agree on
    // a size that the file does not hold.
    declaredOnly.irLength = 100000000;
    declaredOnly.declareOnly = true;
    sofawriter::SofaDescription large;
    large.irLength = 256;
    // 352 measurements x 2 ears x 256 samples make 180,224 floats, about 704 KiB. That makes a far
    // longer answer for the helper to hand back than the small fixtures do.
    for (size_t i = 0; i < 352; ++i)
    {
        // 37 and 360 share no factor, so the 352 azimuths all differ. Elevations step from -60 to
        // 60 degrees and repeat after 13 measurements.
        large.sourcePositions.push_back({ static_cast<double>((i * 37) % 360), static_cast<double>(i % 13) * 10.0 - 60.0, 1.5 });
        large.delays.insert(large.delays.end(), { static_cast<double>(i % 5), static_cast<double>(i % 7) });
        for (size_t k = 0; k < 512; ++k)
            large.impulseResponses.push_back(static_cast<float>(std::sin(0.001 * static_cast<double>(i * 512 + k))));
    }

    struct Case
    {
        std::string path;
        double rate;
    };
    const std::string three = writeFixture("helper-three.sofa", threeDirectionSet({ 0.0, 3.0 }));
    // The three-direction file is tried at its own rate, within half a hertz of it, at both ends
    // of the accepted range, just below that range and at NaN. The later entries cover bad content
    // and paths that are no ordinary file.
    const Case cases[] {
        { kemarPath(), 44100.0 },
        { kemarPath(), 48000.0 },
        { three, 48000.0 },
        { three, 48000.4 },
        { three, 96000.0 },
        { three, 8000.0 },
        { three, 384000.0 },
        { three, 7999.9 },
        { three, std::nan("") },
        { writeFixture("helper-delays.sofa", threeDirectionSet({ 1, 2, 3, 4, 5, 6 })), 44100.0 },
        { writeFixture("helper-wrap.sofa", positionsOnly({ { 180.0, 0.0, 1.0 }, { -90.0, 0.0, 1.0 }, { 450.0, 0.0, 1.0 } })), 48000.0 },
        { writeFixture("helper-ring.sofa", positionsOnly(ringPositions(1.0, 10.0, 10.0), 1)), 48000.0 },
        { writeFixture("helper-one-ring.sofa", positionsOnly(ringPositions(0.1, 0.0, 0.0), 1)), 48000.0 },
        { writeFixture("helper-large.sofa", large), 48000.0 },
        { writeFixture("helper-wrong-conventions.sofa", wrongConventions), 48000.0 },
        { writeFixture("helper-rates.sofa", perMeasurementRates), 48000.0 },
        { writeFixture("helper-declared.sofa", declaredOnly), 44100.0 },
        { (directory / "helper-missing.sofa").string(), 48000.0 },
        { directory.string(), 48000.0 },
        { "", 48000.0 },
        { emptyFile, 48000.0 },
        { fifo, 48000.0 },
        { "/dev/zero", 48000.0 },
    };
    // Compared, not timed: the deadline is one only a hang reaches.
    const SofaHelperLoader helper(helperNextToTests(), hlv::test::patientSofaHelperLimits());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path + " at " + std::to_string(c.rate));
        const auto inProcess = SofaLoader().load(juce::File(c.path), c.rate);
        const auto contained = helper.load(juce::File(c.path), c.rate);
        EXPECT_EQ(contained.code, inProcess.code);
        EXPECT_EQ(contained.message, inProcess.message);
        // Must stop the test on a mismatch: the comparison below dereferences both datasets after
        // testing just one of them.
        ASSERT_EQ(contained.dataset == nullptr, inProcess.dataset == nullptr);
        if (inProcess.dataset != nullptr)
            expectIdenticalDatasets(*inProcess.dataset, *contained.dataset);
    }
    ::unlink(fifo.c_str());
}

// Inputs found by fuzzing that crash (negative-size memcpy in its memory
// reader) or hang inside libmysofa 1.3.1's mysofa_load_data: in process they
// would take the host down; through the helper they are refused.
TEST(SofaHelperLoader, LibmysofaFuzzFindingsAreRefused)
{
    auto limits = SofaHelperLoader::defaultLimits();
    // Shorter than the deadline used elsewhere for real files, because an input that hangs the
    // parser costs the whole time-out.
    limits.timeout = std::chrono::seconds(3);
    const SofaHelperLoader helper(helperNextToTests(), limits);
    // The directory listing is the table of cases, so a new finding is covered by adding its file.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(HLV_TEST_DATA_DIR) / "libmysofa-fuzz"))
    {
        SCOPED_TRACE(entry.path().string());
        const auto result = helper.load(juce::File(entry.path().string()), 48000.0);
        EXPECT_EQ(result.code, SofaHelperLoader::codeHelperFailure);
        // Only the start is compared, since a crash and a hang end in different texts.
        EXPECT_TRUE(startsWith(result.message, unsafePrefix)) << result.message;
        EXPECT_EQ(result.dataset, nullptr);
    }
}

TEST(SofaHelperLoader, MisbehavingHelpersAreRefused)
{
    struct Case
    {
        const char* mode;
        std::string message;
        // Picks the short time-out for this case. Marking a helper that does finish would let a
        // busy machine turn its real fault into a time-out.
        bool hangs = false;
    };
    // The texts tell apart an answer that breaks the format, a death by signal, a non-zero exit
    // and a missed deadline. In "hang-after-answer" the answer alone is not enough: the load is
    // refused because the process does not end.
    const Case cases[] {
        { "overlong", unsafePrefix + "its answer was refused (more data than announced)" },
        { "short", unsafePrefix + "its answer was refused (dataset cut short)" },
        { "wrong-rate", unsafePrefix + "its answer was refused (dataset sample rate does not match the request)" },
        { "crash", unsafePrefix + "the parser crashed (signal " + std::to_string(SIGABRT) + ")" },
        { "exit-3", unsafePrefix + "the parser failed (exit status 3)" },
        { "hang-after-answer", unsafePrefix + "the parser did not finish within 2 s", true },
        { "endless", unsafePrefix + "its answer was refused (more data than announced)" },
    };
    // Only the helper that never finishes meets the short time-out; the others
    // get one a busy machine never reaches.
    const auto helper = fakeHelper();
    const auto impatient = fakeHelper(std::chrono::seconds(2));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        const auto result = (c.hangs ? impatient : helper).load(juce::File(fakeInput(c.mode)), 48000.0);
        EXPECT_EQ(result.code, SofaHelperLoader::codeHelperFailure);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.dataset, nullptr);
    }

    // The fake's well-behaved answer is accepted, so the refusals above are its faults.
    const auto valid = helper.load(juce::File(fakeInput("valid")), 48000.0);
    ASSERT_EQ(valid.code, 0) << valid.message;
    ASSERT_NE(valid.dataset, nullptr);
    EXPECT_EQ(valid.dataset->measurements.size(), 3u);
    // The dataset is named after the requested path.
    EXPECT_EQ(valid.dataset->name, fakeInput("valid"));
}

TEST(SofaHelperLoader, SleepingHelperIsKilledAtTheTimeOut)
{
    // Just over a mebibyte (sparse): two seconds more than the base time.
    const auto input = fakeInput("sleep");
    ::unlink((input + ".pid").c_str());
    // The stream creates the file first, then truncate extends it to 1,048,577 bytes without
    // writing data.
    ASSERT_EQ(::truncate(std::ofstream(input).good() ? input.c_str() : "", (1 << 20) + 1), 0);
    // The 500 ms base plus 2 s for the size gives the 2.5 s in the message.
    const auto result = fakeHelper(std::chrono::milliseconds(500)).load(juce::File(input), 48000.0);
    EXPECT_EQ(result.code, SofaHelperLoader::codeHelperFailure);
    EXPECT_EQ(result.message, unsafePrefix + "the parser did not finish within 2.5 s");

    pid_t pid = 0;
    std::ifstream(input + ".pid") >> pid;
    // Needed before the probe below: kill with process id 0 addresses the caller's own group and
    // would succeed. Signal 0 sends nothing and merely asks whether the process exists.
    ASSERT_GT(pid, 0) << "the helper ran";
    // Killed and reaped: the number no longer names a process of ours.
    EXPECT_NE(::kill(pid, 0), 0);
    // ESRCH means no such process. A killed child that had not been waited for would still be
    // found, and EPERM would mean the number is in use.
    EXPECT_EQ(errno, ESRCH);
}

// The product's own limits: a helper held up for seconds (a loaded machine,
// storage waking up) still delivers its good answer; only one that stays
// blocked far longer is given up on.
TEST(SofaHelperLoader, HelperHeldUpForSecondsStillLoadsUnderTheDefaultLimits)
{
    // No limits are passed, so the defaults apply, including their time-out.
    const SofaHelperLoader helper(HLV_FAKE_SOFA_PARSER);
    const auto result = helper.load(juce::File(fakeInput("slow")), 48000.0);
    ASSERT_EQ(result.code, 0) << result.message;
    ASSERT_NE(result.dataset, nullptr);
    EXPECT_EQ(result.dataset->measurements.size(), 3u);
}

TEST(SofaHelperLoaderThreads, JobToldToExitStopsTheHelper)
{
    const auto input = fakeInput("sleep");
    ::unlink((input + ".pid").c_str());
    // Twice the wait given to removeAllJobs below, so the helper's own deadline cannot be what
    // ends the job.
    const auto helper = fakeHelper(2 * generousTimeout);
    hlv::HrtfLoadResult result;
    std::atomic<bool> done { false };
    // Declared after the helper, the result and the flag, which the job uses by reference, so the
    // pool is destroyed before them.
    juce::ThreadPool pool(1);
    pool.addJob([&] {
        result = helper.load(juce::File(input), 48000.0);
        done = true;
    });

    pid_t pid = 0;
    // Waits until the helper is really running. Cancelling earlier could remove the job before it
    // had started a process to stop.
    while (pid == 0)
    {
        juce::Thread::sleep(10);
        std::ifstream(input + ".pid") >> pid;
    }
    // Less than the helper's own time-out: the job must give up on it.
    EXPECT_TRUE(pool.removeAllJobs(true, hlv::test::hangBoundMilliseconds));
    // The pool can also report success for a job removed before it ran; the flag shows that load
    // returned. It is set after the result is stored, so the result may be read from here on.
    ASSERT_TRUE(done.load());
    EXPECT_EQ(result.code, SofaHelperLoader::codeHelperFailure);
    // Has no "could not be parsed safely" prefix, because stopping says nothing about the file.
    EXPECT_EQ(result.message, "loading the SOFA file was stopped");
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SofaHelperLoaderThreads, CancelledJobOfAJobThreadStopsTheHelper)
{
    const auto input = fakeInput("sleep");
    ::unlink((input + ".pid").c_str());
    const auto helper = fakeHelper(std::chrono::seconds(120));
    hlv::HrtfLoadResult result;
    std::atomic<bool> done { false };
    // The same check for the engine's own job thread, whose cancellation load must notice as it
    // does that of a JUCE pool job.
    hlv::JobThread jobs("test loader");
    jobs.addJob([&] {
        result = helper.load(juce::File(input), 48000.0);
        done = true;
    });

    pid_t pid = 0;
    while (pid == 0)
    {
        juce::Thread::sleep(10);
        std::ifstream(input + ".pid") >> pid;
    }
    // Waited for without a bound: only the cancellation can end the job in time.
    EXPECT_TRUE(jobs.cancelAll(-1));
    ASSERT_TRUE(done.load());
    EXPECT_EQ(result.code, SofaHelperLoader::codeHelperFailure);
    EXPECT_EQ(result.message, "loading the SOFA file was stopped");
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SofaHelperLoader, HelperRunsContained)
{
    // A descriptor the host left inheritable must not reach the helper.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Also catches a failed open. A number below 3 would be hidden among the standard descriptors
    // in the report.
    ASSERT_GE(leaked, 3);
    const auto limits = SofaHelperLoader::defaultLimits();
    const auto result = fakeHelper().load(juce::File(fakeInput("report")), 48000.0);
    ::close(leaked);

    // A limit of 0 stands for no limit and is reported as a word.
    const auto number = [](uint64_t value) { return value == 0 ? std::string("unlimited") : std::to_string(value); };
    // The fake sends its report as an error answer. Its code and text come through unchanged,
    // without being turned into codeHelperFailure.
    EXPECT_EQ(result.code, 12345);
    // The leaked descriptor would appear as a further number after 2.
    EXPECT_EQ(result.message, "fds=0,1,2 env=0 as=" + number(limits.addressSpaceBytes)
                                  + " cpu=" + number(limits.cpuSeconds) + " core=0");
}

TEST(SofaHelperLoader, WorksForAHostWithoutStandardDescriptors)
{
    // In a child process: the test program's own output must stay open.
    const auto limits = SofaHelperLoader::defaultLimits();
    // Built before the fork, which leaves the child with just the load and the comparison.
    const auto expected = "fds=0,1,2 env=0 as="
                          + (limits.addressSpaceBytes == 0 ? std::string("unlimited") : std::to_string(limits.addressSpaceBytes))
                          + " cpu=" + std::to_string(limits.cpuSeconds) + " core=0";
    const auto input = fakeInput("report");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither goes on to run the remaining tests nor flushes
    // output buffers copied from the parent.
    if (child == 0)
    {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        // New descriptors take the lowest free numbers, so those opened during this load can land
        // on 0 and 1, the very numbers the helper needs for its standard streams.
        const auto result = fakeHelper().load(juce::File(input), 48000.0);
        ::_exit(result.code == 12345 && result.message == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal fails
    // here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SofaHelperLoader, MissingHelperRefusesTheFile)
{
    const std::string missing = (fixtureDirectory() / "no-such-helper").string();
    // The file is one that loads elsewhere in these tests, so the refusal comes from the helper
    // alone. It also shows that load does not fall back to parsing in process.
    const auto result = SofaHelperLoader(missing).load(juce::File(kemarPath()), 48000.0);
    EXPECT_EQ(result.code, SofaHelperLoader::codeHelperFailure);
    EXPECT_EQ(result.message, "the SOFA parser helper could not be started: " + missing + ": No such file or directory");
    EXPECT_EQ(result.dataset, nullptr);
}
