/*
 * Runs `HrtfPoseUpdateController` on its real thread and clock. `Rig` publishes poses to a
 * `PoseMailbox`, the controller calls back into `Recorder` from its own thread, and the test waits
 * with `waitUntil` before it compares a copy of the recorded calls. Between them the cases cover
 * which movements are applied, the spacing of attempts, retries after a refusal, idleness,
 * statistics and stopping. The `SequencedRead` tests need no second thread and check the bounded
 * read of data guarded by a counter.
 */
#include <gtest/gtest.h>

#include "engine/tracking/HrtfPoseUpdateController.h"
#include "tests/support/HangBound.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using hlv::HeadPoseAngles;
using hlv::HrtfPoseUpdateController;

namespace
{
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

bool waitUntil(const std::function<bool()>& done, int milliseconds = hlv::test::hangBoundMilliseconds)
{
    const double deadline = nowMs() + milliseconds;
    while (nowMs() < deadline)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the deadline, so a condition that came true during the final sleep, or
    // while this thread was not scheduled, still counts.
    return done();
}

// The pose callback: records every call and answers from a script (true
// once the script runs out).
struct Recorder
{
    struct Call
    {
        HeadPoseAngles pose;
        double at;
        bool accepted;
        // The controller's own stamp of the attempt, which its spacing runs from.
        double attemptStart;
    };

    bool operator()(const HeadPoseAngles& pose, double attemptStart)
    {
        bool accept;
        {
            // Covers the script and the list together, so a call is judged and recorded as one
            // step. The answer is settled here; a `refuseNext` during a hold affects later calls
            // only.
            const std::lock_guard<std::mutex> guard(lock);
            accept = refusals == 0;
            if (! accept)
                --refusals;
            calls.push_back({ pose, nowMs(), accept, attemptStart });
            // Gives each application a measurable duration, which the statistics test relies on
            // when it expects more than 0.5 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The exchange clears the request, so one call is held and the next runs through. The wait
        // is outside the lock, because the test must be able to use `copy` and `applied`
        // meanwhile, and it is bounded so that a failed test cannot hang.
        if (holding.exchange(false))
        {
            held.signal();
            resume.wait(hlv::test::hangBoundMilliseconds);
        }
        return accept;
    }

    // The next call stays inside the callback until resumed.
    void holdNextCall() { holding = true; }
    bool waitUntilHeld() { return held.wait(hlv::test::hangBoundMilliseconds); }
    void resumeHeldCall() { resume.signal(); }

    // Counts accepted calls only; refused attempts show up in `copy` but not here.
    int applied() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return (int) std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.accepted; });
    }

    // Returns a copy because the controller's thread may append, and so move the elements, as soon
    // as the lock is released.
    std::vector<Call> copy() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return calls;
    }

    // Replaces what is left of the script instead of adding to it, so a count of 0 ends the
    // refusals at once.
    void refuseNext(int count)
    {
        const std::lock_guard<std::mutex> guard(lock);
        refusals = count;
    }

    mutable std::mutex lock;
    std::vector<Call> calls;
    int refusals = 0;
    std::atomic<bool> holding { false };
    juce::WaitableEvent held, resume;
};

// Declared ahead because the constructor of `Rig` uses it. The default yaw stands here and not at
// the definition, since C++ does not allow it to be given twice.
HeadPoseAngles trackedPose(float yaw = 0.0f);

// The controller starts with a pose in the mailbox, which it applies first.
struct Rig
{
    explicit Rig(const HeadPoseAngles& initial = trackedPose())
    {
        // Published before the start, so the first application is this pose and the tests can
        // count from it.
        mailbox.publish(initial);
        controller.start();
    }

    // The controller is declared last and so destroyed first, while the mailbox and the recorder
    // that its thread uses still exist.
    hlv::PoseMailbox mailbox;
    Recorder recorder;
    HrtfPoseUpdateController controller { mailbox, [this](const HeadPoseAngles& pose) {
                                             return recorder(pose, controller.lastAttemptStartMilliseconds());
                                         } };
};

HeadPoseAngles trackedPose(float yaw)
{
    HeadPoseAngles pose;
    pose.yaw = yaw;
    pose.tracking = true;
    pose.confidence = 1.0f;
    // Seconds on the same clock as `nowMs`, so that an age can be worked out from the stamp.
    pose.timestampSeconds = nowMs() * 0.001;
    return pose;
}

// How long a test watches before it takes the absence of a call as final: more than nine times the
// 16 ms between attempts.
constexpr int settleMilliseconds = 150;
} // namespace

TEST(HrtfPoseUpdateControllerThreads, AppliesWhatMovedEnoughAndSkipsTheRest)
{
    struct Case
    {
        const char* what;
        HeadPoseAngles base;
        // Turns the base pose into the next one. A forced case leaves the mailbox alone and calls
        // `forceUpdate` instead.
        std::function<void(HeadPoseAngles&)> change;
        bool forced;
        bool applied;
    };
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // The cases close in on the limits from both sides: between 0.002 and 0.003 rad for angles and
    // between 1 and 2 mm for offsets. The wrapped yaw differs by 6.28318 as a number but by only
    // about 0.000005 rad as a rotation, so it must not count as movement. A change of a flag is
    // enough without any movement.
    const Case cases[] = {
        { "yaw +0.002 rad", trackedPose(), [](auto& p) { p.yaw += 0.002f; }, false, false },
        { "yaw +0.003 rad", trackedPose(), [](auto& p) { p.yaw += 0.003f; }, false, true },
        { "pitch -0.003 rad", trackedPose(), [](auto& p) { p.pitch -= 0.003f; }, false, true },
        { "roll +0.002 rad", trackedPose(), [](auto& p) { p.roll += 0.002f; }, false, false },
        { "yaw wraps from +3.14159 to -3.14159", trackedPose(3.14159f), [](auto& p) { p.yaw = -3.14159f; }, false, false },
        { "x +1 mm", trackedPose(), [](auto& p) { p.x += 0.001f; }, false, false },
        { "z +2 mm", trackedPose(), [](auto& p) { p.z += 0.002f; }, false, true },
        { "tracking flag only", trackedPose(), [](auto& p) { p.tracking = false; }, false, true },
        { "status flag only", trackedPose(), [](auto& p) { p.statusFlag = true; }, false, true },
        { "forced, unchanged", trackedPose(), [](auto&) {}, true, true },
        { "non-finite yaw", trackedPose(), [nan](auto& p) { p.yaw = nan; }, false, false },
        { "non-finite offset", trackedPose(), [nan](auto& p) { p.y = nan; }, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Rig rig(c.base);
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 1; }));
        // Lets the 16 ms spacing run out, so the outcome depends on the change itself and not on a
        // wait still pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        // Starting from the base keeps every other field equal, the time stamp included, so the
        // one change is what decides.
        HeadPoseAngles next = c.base;
        c.change(next);
        if (c.forced)
            rig.controller.forceUpdate();
        else
            rig.mailbox.publish(next);

        if (c.applied)
        {
            ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 2; }));
            const auto last = rig.recorder.copy().back().pose;
            EXPECT_EQ(last.tracking, next.tracking);
            EXPECT_EQ(last.statusFlag, next.statusFlag);
            EXPECT_EQ(last.yaw, next.yaw);
            EXPECT_EQ(last.pitch, next.pitch);
            EXPECT_EQ(last.z, next.z);
            // The statistics follow once the callback has returned.
            EXPECT_TRUE(waitUntil([&] { return rig.controller.getStatistics().lastAppliedPose.yaw == next.yaw; }));
        }
        else
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(settleMilliseconds));
            // The first application is still the only call: a skipped pose must not reach the
            // callback at all, not even to be refused.
            EXPECT_EQ(rig.recorder.copy().size(), 1u);
        }
    }
}

TEST(HrtfPoseUpdateControllerThreads, ForcedUpdateWithANonFinitePoseInTheMailboxReappliesThePoseInUse)
{
    Rig rig(trackedPose(0.5f));
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 1; }));
    auto broken = trackedPose(0.7f);
    // The yaw has moved by 0.2 rad, so the infinite roll is what keeps this pose out, both when it
    // arrives and when the update is forced.
    broken.roll = std::numeric_limits<float>::infinity();
    rig.mailbox.publish(broken);
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMilliseconds));
    rig.controller.forceUpdate();
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 2; }));
    const auto calls = rig.recorder.copy();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back().pose.yaw, 0.5f);
    EXPECT_TRUE(std::isfinite(calls.back().pose.roll));
}

TEST(HrtfPoseUpdateControllerThreads, SecondOfTwoPosesFiveMillisecondsApartWaitsSixteenMilliseconds)
{
    for (int round = 0; round < 5; ++round)
    {
        Rig rig(trackedPose(0.1f));
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 1; }));
        const double firstCall = rig.recorder.copy().front().at;
        // Yielding instead of sleeping keeps the second pose close to 5 ms after the first call; a
        // sleep could overrun and use up the interval under test.
        while (nowMs() < firstCall + 5.0)
            std::this_thread::yield();
        rig.mailbox.publish(trackedPose(0.2f));
        ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 2; }));
        const auto calls = rig.recorder.copy();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].pose.yaw, 0.2f);
        // Measured between the controller's own stamps. The times taken in the callback include
        // scheduling delays, which could make the gap look shorter than it was.
        EXPECT_GE(calls[1].attemptStart - calls[0].attemptStart, HrtfPoseUpdateController::minimumIntervalMilliseconds);
    }
}

TEST(HrtfPoseUpdateControllerThreads, BurstCollapsesIntoTheNewestPose)
{
    Rig rig(trackedPose(0.0f));
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 1; }));
    // The rest of the burst arrives while the first pose of it is applied,
    // however slowly the publishing thread is scheduled.
    rig.recorder.holdNextCall();
    rig.mailbox.publish(trackedPose(0.01f));
    ASSERT_TRUE(rig.recorder.waitUntilHeld());
    // 49 poses overwrite one another while the call for 0.01 is held, so the mailbox is left with
    // the last, 0.5.
    for (int i = 2; i <= 50; ++i)
        rig.mailbox.publish(trackedPose(0.01f * (float) i));
    rig.recorder.resumeHeldCall();
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.copy().back().pose.yaw == 0.5f; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMilliseconds));
    const auto calls = rig.recorder.copy();
    // 51 poses were published, but three calls can be enough: the first, the held one and the
    // newest. The bound leaves room for a few more.
    EXPECT_LT(calls.size(), 10u);
    EXPECT_EQ(calls.back().pose.yaw, 0.5f);
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].attemptStart - calls[i - 1].attemptStart,
                  HrtfPoseUpdateController::minimumIntervalMilliseconds);
}

// Idle only once nothing is applied and nothing is left to take: a forced
// update, a refused one awaiting its retry, or a pose that moved.
TEST(HrtfPoseUpdateControllerThreads, IdleOnlyWithNothingLeftToApply)
{
    Rig rig(trackedPose(0.0f));
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 1 && rig.controller.isIdle(); }));

    rig.recorder.holdNextCall();
    rig.controller.forceUpdate();
    ASSERT_TRUE(rig.recorder.waitUntilHeld());
    EXPECT_FALSE(rig.controller.isIdle()) << "while the forced update is applied";
    // Published while the forced update is still held, so the controller has to look at the
    // mailbox again before it may call itself idle.
    rig.mailbox.publish(trackedPose(0.3f));
    rig.recorder.resumeHeldCall();
    ASSERT_TRUE(waitUntil([&] { return rig.controller.isIdle(); }));
    EXPECT_EQ(rig.recorder.copy().back().pose.yaw, 0.3f) << "the pose published during the application was taken";

    // Refused until told otherwise, so no retry can succeed behind the test's back.
    rig.recorder.refuseNext(1 << 30);
    rig.controller.forceUpdate();
    ASSERT_TRUE(waitUntil([&] { return ! rig.recorder.copy().back().accepted; }));
    EXPECT_FALSE(rig.controller.isIdle()) << "a refused update waits for its retry";
    // Ends the refusals, so the next retry succeeds without a new pose or another forced update.
    rig.recorder.refuseNext(0);
    ASSERT_TRUE(waitUntil([&] { return rig.controller.isIdle(); }));
    EXPECT_TRUE(rig.recorder.copy().back().accepted);
}

TEST(HrtfPoseUpdateControllerThreads, RefusedApplicationIsRetriedNoSoonerThanSixteenMilliseconds)
{
    Rig rig(trackedPose(0.0f));
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 1; }));
    rig.recorder.refuseNext(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rig.mailbox.publish(trackedPose(0.3f));
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 2; }));
    auto calls = rig.recorder.copy();
    // Drops the initial application, whose distance to the next call is no retry gap. Three
    // refusals and the accepted attempt remain, all with the same pose.
    calls.erase(calls.begin());
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 1; i < calls.size(); ++i)
    {
        EXPECT_EQ(calls[i].pose.yaw, 0.3f);
        EXPECT_GE(calls[i].at - calls[i - 1].at, 16.0);
    }
    EXPECT_TRUE(calls.back().accepted);
}

TEST(HrtfPoseUpdateControllerThreads, StatisticsFollowTheApplications)
{
    hlv::PoseMailbox idle;
    // A controller that was not started reports zeros, so there is no rate or age before the first
    // application.
    HrtfPoseUpdateController notStarted(idle, [](const HeadPoseAngles&) { return true; });
    EXPECT_EQ(notStarted.getStatistics().updateRateHz, 0.0f);
    EXPECT_EQ(notStarted.getStatistics().applyMilliseconds, 0.0f);
    EXPECT_EQ(notStarted.getStatistics().poseAgeMilliseconds, 0.0f);

    Rig rig;
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 1; }));
    // The rate is taken between the ends of applications; a pause before every
    // publication keeps the gaps well above the 16 ms limit even when one
    // application runs long on a busy machine.
    for (int i = 2; i <= 6; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        auto pose = trackedPose(0.1f * (float) i);
        // Dated 50 ms back, so the reported age must be at least 50 ms whatever the scheduling
        // adds.
        pose.timestampSeconds = nowMs() * 0.001 - 0.050;
        rig.mailbox.publish(pose);
        // The callback returns before the controller records its statistics.
        ASSERT_TRUE(waitUntil([&] {
            return rig.recorder.applied() == i
                && rig.controller.getStatistics().lastAppliedPose.yaw == pose.yaw;
        }));
    }
    const auto statistics = rig.controller.getStatistics();
    EXPECT_GT(statistics.applyMilliseconds, 0.5f);
    EXPECT_GT(statistics.updateRateHz, 0.0f);
    // 1000 / 16 = 62.5 Hz is the rate at the shortest permitted spacing. Pauses of 25 ms keep the
    // real rate near 40 Hz or below.
    EXPECT_LT(statistics.updateRateHz, 1000.0f / 16.0f);
    EXPECT_GE(statistics.poseAgeMilliseconds, 50.0f);
    EXPECT_FLOAT_EQ(statistics.lastAppliedPose.yaw, 0.6f);
}

TEST(HrtfPoseUpdateControllerThreads, StopsPromptlyWhileAsleep)
{
    Rig rig;
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.applied() == 1; }));
    // Longer than the spacing, so the controller has nothing left to do and is waiting for a pose
    // when it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rig.controller.stop();
    // A yaw of 1 rad would be applied by a running controller, so the single recorded call shows
    // that the thread has ended.
    rig.mailbox.publish(trackedPose(1.0f));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.recorder.copy().size(), 1u);
}

TEST(SequencedRead, GivesUpAfterItsAttemptsWhileAWriterStaysInside)
{
    using hlv::tracking::tryReadSequenced;
    std::atomic<uint64_t> sequence { 7 }; // odd: a writer stopped inside its update
    int copies = 0;
    EXPECT_FALSE(tryReadSequenced(sequence, 64, [&] { ++copies; }));
    EXPECT_EQ(copies, 0) << "nothing is copied while the counter is odd";

    sequence = 8;
    // An even counter that is unchanged after the copy makes the first attempt good, so one
    // attempt is enough.
    EXPECT_TRUE(tryReadSequenced(sequence, 1, [&] { ++copies; }));
    EXPECT_EQ(copies, 1);

    // A writer that finishes an update during every copy.
    EXPECT_FALSE(tryReadSequenced(sequence, 5, [&] {
        ++copies;
        // Adding 2 keeps the counter even, so each attempt does copy, then finds the counter moved
        // and discards the result. Five attempts add five copies to the one before, which makes
        // six.
        sequence += 2;
    }));
    EXPECT_EQ(copies, 6);
}

TEST(SequencedRead, BoundedStatisticsOfAnIdleController)
{
    hlv::PoseMailbox idle;
    HrtfPoseUpdateController controller(idle, [](const HeadPoseAngles&) { return true; });
    hlv::HeadPoseStatistics statistics;
    // A value the controller would not report by itself, so the zero below shows that a successful
    // read overwrites what the caller passed in.
    statistics.updateRateHz = 99.0f;
    ASSERT_TRUE(controller.tryGetStatistics(statistics, 1));
    EXPECT_EQ(statistics.updateRateHz, 0.0f);
    EXPECT_EQ(statistics.applyMilliseconds, 0.0f);
}
