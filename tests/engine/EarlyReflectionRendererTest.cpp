/*
 * Drives an early reflection renderer through its control side and its audio side and compares
 * both with values computed here from the formulas. Configuring turns a room, a loudspeaker layout
 * and a pose into a published table of slots, each with a delay, gain, loudspeaker, cluster and
 * version; audio calls read that table and add the result to a stereo wet bus. The tests read and
 * write the renderer's members directly. A configuration leaves a new bank pending in the binaural
 * renderer, so audio must run through it before the next configuration is accepted, which settle
 * does. Time comes from one shared fake clock, except in the threaded test. The per-lane material
 * filter is checked separately against its single-path form.
 */
#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"
#include "engine/room/EarlyReflectionRenderer.h"
#include "tests/support/HangBound.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <vector>

using hlv::EarlyReflectionRenderer;
using hlv::ReflectionPath;

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double sampleRate = 48000.0;
// At 48 kHz one block is 256 samples, about 5.3 ms. Several tests turn block counts into times
// with this, so a change here moves the margins of the fade, hold and decay loops below.
constexpr int blockSize = 256;

// One measurement, a unit impulse at both ears: every direction gets it.
hlv::HrtfDataset impulseDataset()
{
    // The index holds a single point that refers to measurement 0, so a nearest-direction lookup
    // has nothing else to return. irLength must stay 1 because each ear's response has one tap.
    hlv::HrtfDataset dataset;
    dataset.sampleRate = sampleRate;
    dataset.irLength = 1;
    hlv::HrirMeasurement measurement;
    measurement.distance = 1.5f;
    measurement.left = { 1.0f };
    measurement.right = { 1.0f };
    dataset.measurements.push_back(std::move(measurement));
    std::vector<hlv::HrtfDirectionPoint> points { { 0.0, 1.0, 0.0, 0 } };
    dataset.index.nodes.reserve(points.size());
    dataset.rootNode = dataset.index.buildRecursive(points, 0, points.size());
    return dataset;
}

// The rate limit reads this clock.
std::atomic<int64_t> fakeNow { 1'000'000'000 };
// Time stands still until advanceMilliseconds is called, and the value carries over from test to
// test, so tests rely on differences only. It starts at one second, while lastRunTime is 0 before
// the first run, so a first configuration is past the 50 ms limit.
int64_t fakeClock() noexcept { return fakeNow.load(); }
void advanceMilliseconds(int ms) { fakeNow += (int64_t) ms * 1'000'000; }

hlv::ListenerPose poseAt(hlv::Vec3 position)
{
    // Only the position is set; the remaining pose members keep their defaults.
    hlv::ListenerPose pose;
    pose.position = position;
    return pose;
}

const hlv::ListenerPose referencePose = poseAt(hlv::coordinates::referenceListeningPosition);

// Builds a new layout at each call, so a test may edit its own copy without changing what other
// tests see.
hlv::SpeakerLayout stereoLayout() { return hlv::createSpeakerLayoutPreset(0, referencePose); }
hlv::SpeakerLayout surroundLayout() { return hlv::createSpeakerLayoutPreset(1, referencePose); }

// Runs the renderer's own binaural renderer on silence until its new bank
// has taken over, so that it accepts the next configuration.
void settle(EarlyReflectionRenderer& er)
{
    // Sixteen input channels cover the largest number of clusters; the two outputs are the ears.
    // The output is discarded, since the blocks serve only to let the renderer move on to the
    // pending bank.
    juce::AudioBuffer<float> in(16, er.blockSize), out(2, er.blockSize);
    in.clear();
    // Takeover may depend on work outside this thread, so the loop is bounded by real time and not
    // by a block count. The fake clock would not do here, as nothing advances it during the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hlv::test::hangBoundMilliseconds);
    for (int i = 0; er.renderer.pendingBank.load() >= 0 && std::chrono::steady_clock::now() < deadline; ++i)
    {
        er.renderer.process(in, er.activeClusterCount.load(), out, 0, er.blockSize);
        if (i % 16 == 15)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A fatal assertion in a helper returns from the helper only. The calling test carries on,
    // already marked as failed.
    ASSERT_LT(er.renderer.pendingBank.load(), 0) << "the cluster bank never took over";
    ASSERT_GE(er.renderer.activeBank.load(), 0);
}

// A renderer prepared at the common rate and block size, with the fake clock installed and its own
// dataset. The dataset lives as long as the renderer does, so it can be handed to repeated
// configurations.
struct Prepared
{
    EarlyReflectionRenderer er;
    hlv::HrtfDataset dataset = impulseDataset();

    Prepared()
    {
        er.clock = fakeClock;
        er.prepare(sampleRate, blockSize);
    }

    // Configures and then settles, so that a second call is not turned down because a bank is
    // still pending. Tests that look at a refusal, or at the state before the takeover, call
    // er.configure directly.
    bool configure(const hlv::SpeakerLayout& layout, const hlv::ListenerPose& pose, bool force, bool quick)
    {
        const bool ok = er.configure(dataset, layout, pose, force, quick);
        if (ok)
            settle(er);
        return ok;
    }
};

hlv::ReflectionCalculationResult referencePaths(const hlv::RoomDescription& room, const hlv::RoomPreset& preset,
                                                const hlv::SpeakerLayout& layout, hlv::Vec3 listener, int maxOrder,
                                                int maxPaths)
{
    // The count limit matters to callers. 64 reproduces a fresh selection, as the table holds at
    // most 64 slots. Tests that keep their slots across a pose move pass 2048, because a kept path
    // need not be among the first 64 computed for the new position.
    return hlv::ImageSourceReflectionBackend::calculate(room, hlv::MaterialDatabase::createBroadbandSurfaceProperties(preset),
                                                        layout, listener, { maxOrder, maxPaths, -48.0f, 343.0f });
}

// The size a renderer uses before setRoomSize is called, so tests that leave the room alone
// compare against it.
const hlv::RoomDescription referenceRoom = hlv::roomDescriptionFromSize(5.3f, 7.5f, 3.5f);

// The published delay of the slot that holds `path`'s key, or -1.
float publishedDelayOf(const EarlyReflectionRenderer& er, const ReflectionPath& path)
{
    // Looks the path up by key and not by index, since a path that survives a reselection keeps
    // its slot whatever its position in the new path list. Real delays are not negative, which
    // makes -1 unambiguous.
    const auto key = EarlyReflectionRenderer::PathKey::of(path);
    for (size_t s = 0; s < er.pathKeys.size(); ++s)
        if (er.pathKeys[s] == key)
            return er.slotDelaySamples[s].load();
    return -1.0f;
}

// Checks the published table against a path computation for the same input.
void expectTableMatches(const EarlyReflectionRenderer& er, const hlv::ReflectionCalculationResult& result)
{
    // The key list is as long as the active part of the table, so its indices are also the valid
    // slot indices for the atomics read below.
    ASSERT_EQ(er.activePathCount.load(), (int) er.pathKeys.size());
    for (size_t s = 0; s < er.pathKeys.size(); ++s)
    {
        const ReflectionPath* match = nullptr;
        for (const auto& path : result.paths)
            if (EarlyReflectionRenderer::PathKey::of(path) == er.pathKeys[s])
            {
                match = &path;
                break;
            }
        if (match == nullptr)
        {
            // A slot whose path no longer exists stays in the table with gain 0. Removing it would
            // shift the slots behind it and break the link between slot index and filter state.
            EXPECT_EQ(er.slotGain[s].load(), 0.0f) << "slot " << s << " lost its path";
            continue;
        }
        EXPECT_NEAR(er.slotDelaySamples[s].load(), (float) (sampleRate * match->delaySeconds), 1e-2f) << s;
        // The gain is 2 divided by the path length, with the length held at 0.1 or more: a length
        // of 4 gives 0.5, and very short paths stop at 20.
        EXPECT_FLOAT_EQ(er.slotGain[s].load(), 2.0f / std::max(match->length, 0.1f)) << s;
        EXPECT_EQ(er.slotSpeaker[s].load(), match->speakerIndex) << s;
    }
}
} // namespace

TEST(EarlyReflectionRenderer, PathKeysCompareTheSecondSurfaceFromOrderTwo)
{
    using Key = EarlyReflectionRenderer::PathKey;
    // The members are loudspeaker, order, first surface and second surface. A first-order path has
    // one bounce, so whatever its second surface holds must not make two keys differ.
    const Key a { 1, 1, hlv::RoomSurface::floor, hlv::RoomSurface::leftWall };
    const Key b { 1, 1, hlv::RoomSurface::floor, hlv::RoomSurface::ceiling };
    EXPECT_TRUE(a == b);
    // The same surfaces at order 2: now the second bounce is real and the keys must differ.
    const Key c { 1, 2, hlv::RoomSurface::floor, hlv::RoomSurface::leftWall };
    const Key d { 1, 2, hlv::RoomSurface::floor, hlv::RoomSurface::ceiling };
    EXPECT_FALSE(c == d);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_FALSE((a == Key { 2, 1, hlv::RoomSurface::floor, hlv::RoomSurface::leftWall }));
    EXPECT_FALSE((a == Key { 1, 1, hlv::RoomSurface::ceiling, hlv::RoomSurface::leftWall }));
}

TEST(EarlyReflectionRenderer, RefusesWhenUnpreparedOrWithoutMeasurements)
{
    EarlyReflectionRenderer unprepared;
    EXPECT_FALSE(unprepared.configure(impulseDataset(), stereoLayout(), referencePose, true, true));

    Prepared p;
    // The renderer is prepared here, so the empty dataset alone causes the refusal, and the
    // published count must still be 0 afterwards.
    EXPECT_FALSE(p.er.configure(hlv::HrtfDataset {}, stereoLayout(), referencePose, true, true));
    EXPECT_EQ(p.er.activePathCount.load(), 0);
}

TEST(EarlyReflectionRenderer, PublishesSlotsClustersAndTheClusterLayout)
{
    Prepared p;
    ASSERT_TRUE(p.configure(surroundLayout(), referencePose, true, true));
    const auto reference = referencePaths(referenceRoom, hlv::presets[0], surroundLayout(), referencePose.position, 2, 64);
    EXPECT_EQ(p.er.activePathCount.load(), (int) std::min<size_t>(reference.paths.size(), 64));
    // There is one cluster per slot up to 16: 3 slots would give 3 clusters, 40 slots give 16.
    EXPECT_EQ(p.er.activeClusterCount.load(), std::min(p.er.activePathCount.load(), 16));
    EXPECT_EQ(p.er.clusterCount, p.er.activeClusterCount.load());
    EXPECT_EQ(p.er.candidateCount.load(), reference.candidateCount);
    expectTableMatches(p.er, reference);
    for (int s = 0; s < p.er.activePathCount.load(); ++s)
    {
        EXPECT_GE(p.er.slotCluster[(size_t) s].load(), 0);
        EXPECT_LT(p.er.slotCluster[(size_t) s].load(), p.er.activeClusterCount.load());
        // Versions count up from 0 whenever a slot is given a new path. The audio side compares
        // them with what it saw last, and a difference restarts that slot.
        EXPECT_EQ(p.er.slotVersion[(size_t) s].load(), 1u) << "a new slot restarts once";
    }
}

TEST(EarlyReflectionRenderer, SmallPoseMoveKeepsSlotKeysAndFilterStates)
{
    Prepared p;
    ASSERT_TRUE(p.configure(stereoLayout(), referencePose, false, true));
    const int slots = p.er.activePathCount.load();
    ASSERT_GT(slots, 8);

    // Run noise through the slots so that their filters hold something.
    p.er.highBandLevel = 1.0f;
    // With both band levels at 0 the stage stays idle and the filters would remain empty, so a
    // level is raised before the reset and the noise.
    p.er.reset();
    juce::AudioBuffer<float> feeds(2, blockSize), wet(2, blockSize);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    // 60 blocks are 15,360 samples, less than the 0.5 s line of 24,000 at this rate. slotFill is
    // therefore still counting up, and a restart would show as a drop.
    for (int block = 0; block < 60; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                feeds.setSample(ch, i, noise(rng));
        wet.clear();
        p.er.process(feeds, 2, wet, blockSize);
    }

    // Keys, versions, filter states and fill counts are copied after the audio has run and before
    // the pose changes, so each later difference comes from the new configuration.
    const auto keys = p.er.pathKeys;
    std::vector<uint64_t> versions;
    std::vector<hlv::MaterialBandFilter::State> states;
    std::vector<int> fills;
    for (int s = 0; s < slots; ++s)
    {
        versions.push_back(p.er.slotVersion[(size_t) s].load());
        states.push_back(p.er.bandFilterState(s));
        fills.push_back(p.er.slotFill[(size_t) s]);
    }
    // Guards the comparison below: if the filters were still at their initial state, a wrongly
    // reset slot would look the same as a kept one.
    ASSERT_NE(states[0].values, hlv::MaterialBandFilter::State {}.values);

    // Past the 50 ms limit, which matters because the next call sets neither force nor quick.
    advanceMilliseconds(60);
    const auto moved = poseAt({ 0.01f, 0.91f, 1.2f });
    // Called on the renderer itself, so the table and filter states are checked before a further
    // block is processed.
    ASSERT_TRUE(p.er.configure(p.dataset, stereoLayout(), moved, false, false));
    EXPECT_TRUE(p.er.pathKeys == keys);
    for (int s = 0; s < slots; ++s)
    {
        EXPECT_EQ(p.er.slotVersion[(size_t) s].load(), versions[(size_t) s]) << s;
        EXPECT_EQ(p.er.bandFilterState(s).values, states[(size_t) s].values) << s;
    }

    // The delays follow the new listener position.
    const auto reference = referencePaths(referenceRoom, hlv::presets[0], stereoLayout(), moved.position, 2, 2048);
    expectTableMatches(p.er, reference);

    // The next block does not restart any slot.
    settle(p.er);
    // One block lets the audio side compare versions. A slot that kept going holds 15,360 + 256 =
    // 15,616 samples, while a restarted one would hold 256.
    p.er.process(feeds, 2, wet, blockSize);
    for (int s = 0; s < slots; ++s)
        EXPECT_EQ(p.er.slotFill[(size_t) s], std::min(fills[(size_t) s] + blockSize, p.er.delayLength))
            << "slot " << s << " restarted";
}

TEST(EarlyReflectionRenderer, RoomChangeReselectsEvenWithinTheRateLimit)
{
    Prepared p;
    ASSERT_TRUE(p.configure(stereoLayout(), referencePose, false, true));
    const auto keys = p.er.pathKeys;
    std::vector<uint64_t> versions;
    for (size_t s = 0; s < keys.size(); ++s)
        versions.push_back(p.er.slotVersion[s].load());

    // 10 ms is inside the limit, so a pose change alone would be deferred. The room generation
    // raised by setRoomSize is what lets the next call through.
    advanceMilliseconds(10);
    p.er.setRoomSize(4.0f, 5.0f, 2.6f);
    ASSERT_TRUE(p.er.configure(p.dataset, stereoLayout(), referencePose, false, false));
    // A successful run records the generation it used, so the same room change does not count as
    // new the next time.
    EXPECT_EQ(p.er.seenRoomGeneration, p.er.roomGeneration.load());

    const auto room = hlv::roomDescriptionFromSize(4.0f, 5.0f, 2.6f);
    const auto reference = referencePaths(room, hlv::presets[0], stereoLayout(), referencePose.position, 2, 64);
    expectTableMatches(p.er, reference);
    // Every path of the new selection has a slot; only slots given a new
    // path restart.
    for (size_t i = 0; i < std::min<size_t>(reference.paths.size(), 64); ++i)
        EXPECT_GE(publishedDelayOf(p.er, reference.paths[i]), 0.0f) << i;
    int restarted = 0;
    for (size_t s = 0; s < keys.size(); ++s)
    {
        // Keys name the loudspeaker, order and surfaces but no length. A path bouncing off the
        // same surfaces keeps its key, and so its slot, when the room changes size; only its delay
        // and gain move.
        const bool same = p.er.pathKeys[s] == keys[s];
        EXPECT_EQ(p.er.slotVersion[s].load(), versions[s] + (same ? 0u : 1u)) << s;
        restarted += same ? 0 : 1;
    }
    EXPECT_LT(restarted, (int) keys.size()) << "first-order paths persist across the size change";
}

TEST(EarlyReflectionRenderer, RateLimitDefersAndTheLastPoseFollows)
{
    Prepared p;
    ASSERT_TRUE(p.configure(stereoLayout(), referencePose, false, true));
    const int64_t firstRun = p.er.lastRunTime;

    // 20 ms later: nothing is published and the caller is told so.
    advanceMilliseconds(20);
    const auto turned = poseAt({ 0.3f, 1.1f, 1.2f });
    const auto before = p.er.slotDelaySamples[0].load();
    // A deferred call must leave no trace: the run time, the table and the pending bank are
    // checked to be as they were, so the caller can repeat the call later.
    EXPECT_FALSE(p.er.configure(p.dataset, stereoLayout(), turned, false, false));
    EXPECT_EQ(p.er.lastRunTime, firstRun);
    EXPECT_EQ(p.er.slotDelaySamples[0].load(), before);
    EXPECT_EQ(p.er.renderer.pendingBank.load(), -1) << "the binaural renderer was left alone";

    // quick bypasses the limit.
    EXPECT_TRUE(p.er.configure(p.dataset, stereoLayout(), turned, false, true));
    settle(p.er);
    expectTableMatches(p.er, referencePaths(referenceRoom, hlv::presets[0], stereoLayout(), turned.position, 2, 2048));

    // A movement that stops within the limit: its last pose is refused now
    // and applied by the caller's retry once 50 ms have passed.
    advanceMilliseconds(30);
    // The quick run 20 ms after the first one restarted the interval. Had it not, 20 + 30 = 50 ms
    // would have passed by now and this pose would be accepted.
    const auto last = poseAt({ -0.4f, 0.5f, 1.3f });
    EXPECT_FALSE(p.er.configure(p.dataset, stereoLayout(), last, false, false));
    advanceMilliseconds(19);
    EXPECT_FALSE(p.er.configure(p.dataset, stereoLayout(), last, false, false));
    advanceMilliseconds(1);
    // 30 + 19 + 1 = 50 ms since the quick run: the limit is inclusive, and the two refused
    // attempts did not push it back.
    EXPECT_TRUE(p.er.configure(p.dataset, stereoLayout(), last, false, false));
    expectTableMatches(p.er, referencePaths(referenceRoom, hlv::presets[0], stereoLayout(), last.position, 2, 2048));
}

TEST(EarlyReflectionRenderer, ClusterSeeding)
{
    // Directions spread over a circle, amplitudes falling with the index.
    const auto make = [](int slots, std::vector<hlv::Vec3>& directions, std::vector<float>& amplitudes) {
        directions.clear();
        amplitudes.clear();
        for (int s = 0; s < slots; ++s)
        {
            // The slot counts used below share no factor with 7, so s * 7 modulo the count visits
            // each angle once while neighbouring indices land far apart. With 16 slots, slot 1
            // sits at 7/16 of a turn, 157.5 degrees.
            const double a = 2.0 * pi * (double) ((s * 7) % slots) / slots;
            directions.push_back({ (float) std::sin(a), (float) std::cos(a), 0.1f * (float) (s % 3) });
            // Slot 0 has amplitude 1 and slot 10 has 0.5. The strict fall makes slot 0 the
            // strongest without a tie.
            amplitudes.push_back(1.0f / (1.0f + 0.1f * (float) s));
        }
    };
    struct Case
    {
        int slots;
        int clusters;
    };
    for (const Case c : { Case { 1, 1 }, Case { 3, 3 }, Case { 16, 16 }, Case { 40, 16 }, Case { 64, 16 } })
    {
        std::vector<hlv::Vec3> directions;
        std::vector<float> amplitudes;
        make(c.slots, directions, amplitudes);
        const int clusters = std::min(c.slots, 16);
        ASSERT_EQ(clusters, c.clusters);
        // The function takes bare pointers, so both vectors must hold at least as many entries as
        // the slot count passed with them.
        const auto seeding = EarlyReflectionRenderer::seedClusters(directions.data(), amplitudes.data(), c.slots, clusters);
        EXPECT_EQ(seeding.seedCount, c.clusters) << c.slots;
        EXPECT_EQ(seeding.seeds[0], 0) << "the strongest slot seeds first";
        // Collecting the assigned numbers in a set shows that no cluster is left empty: its size
        // must equal the number of clusters asked for.
        std::set<int> used;
        for (int s = 0; s < c.slots; ++s)
            used.insert(seeding.assignment[(size_t) s]);
        EXPECT_EQ((int) used.size(), c.clusters) << c.slots << " slots";
        for (int k = 0; k < seeding.seedCount; ++k)
            EXPECT_EQ(seeding.assignment[(size_t) seeding.seeds[(size_t) k]], k) << "a seed is in its own cluster";

        const auto again = EarlyReflectionRenderer::seedClusters(directions.data(), amplitudes.data(), c.slots, clusters);
        EXPECT_EQ(again.assignment, seeding.assignment);
        EXPECT_EQ(again.seeds, seeding.seeds);
    }

    // Ties: equal amplitudes and directions pick the first slot each time.
    const std::vector<hlv::Vec3> same(4, hlv::Vec3 { 0.0f, 1.0f, 0.0f });
    // With nothing to tell the slots apart, the seeds are 0, 1 and 2, and the remaining slot 3
    // joins the first of three equally good clusters. A fixed tie rule keeps clusters from jumping
    // between runs with the same input.
    const std::vector<float> equal(4, 0.5f);
    const auto tied = EarlyReflectionRenderer::seedClusters(same.data(), equal.data(), 4, 3);
    EXPECT_EQ(tied.seeds[0], 0);
    EXPECT_EQ(tied.seeds[1], 1);
    EXPECT_EQ(tied.seeds[2], 2);
    EXPECT_EQ(tied.assignment[3], 0);
}

TEST(EarlyReflectionRenderer, ConfigurationIsDeterministic)
{
    // Two separate instances, so an outcome that depended on addresses or leftover state could
    // show up as a difference.
    Prepared a, b;
    ASSERT_TRUE(a.configure(surroundLayout(), referencePose, true, true));
    ASSERT_TRUE(b.configure(surroundLayout(), referencePose, true, true));
    ASSERT_EQ(a.er.activePathCount.load(), b.er.activePathCount.load());
    EXPECT_TRUE(a.er.pathKeys == b.er.pathKeys);
    EXPECT_EQ(a.er.slotClusters, b.er.slotClusters);
}

TEST(EarlyReflectionRenderer, SoundingSpeakersAreHeldAndPublished)
{
    Prepared p;
    juce::AudioBuffer<float> feeds(3, blockSize);
    feeds.clear();
    const uint64_t generation = p.er.speakerMaskGeneration.load();

    // Feeds 0 and 2 sound, giving bits 0 and 2, or binary 101. The second sample is negative, so
    // detection has to work on the magnitude.
    feeds.setSample(0, 10, 0.5f);
    feeds.setSample(2, 20, -0.01f);
    EXPECT_TRUE(p.er.publishSoundingSpeakers(feeds, 3, blockSize));
    EXPECT_EQ(p.er.speakerMask.load(), 0b101u);
    // The generation moves only when the mask changes, which is also what the return value
    // reports. The control side can compare generations to see whether a new selection is needed.
    EXPECT_EQ(p.er.speakerMaskGeneration.load(), generation + 1);
    EXPECT_FALSE(p.er.publishSoundingSpeakers(feeds, 3, blockSize)) << "unchanged";

    // Only the first two loudspeakers are active: feed 2 is not read.
    EXPECT_FALSE(p.er.publishSoundingSpeakers(feeds, 2, blockSize)) << "loudspeaker 2 is held";

    // Loudspeaker 0 goes on; 2 falls silent and stays for 31 more sub-blocks.
    feeds.clear();
    // 1e-4 still counts as sounding and 1e-6 further down does not, so the threshold lies between
    // them.
    feeds.setSample(0, 0, 1e-4f);
    for (int i = 0; i < 30; ++i)
        EXPECT_FALSE(p.er.publishSoundingSpeakers(feeds, 3, blockSize)) << i;
    // The call with two feeds and the 30 above make 31 calls without signal from loudspeaker 2.
    // This is the 32nd and drops its bit: 32 blocks of 256 samples are 8,192 samples, about 171
    // ms.
    EXPECT_TRUE(p.er.publishSoundingSpeakers(feeds, 3, blockSize));
    EXPECT_EQ(p.er.speakerMask.load(), 0b1u);

    // Below the threshold everything falls silent: the last mask stays.
    feeds.clear();
    feeds.setSample(0, 0, 1e-6f);
    // 40 calls outlast the hold of loudspeaker 0, yet no empty mask is published. Mask 0 reads as
    // no mask when configuring, so publishing it would bring all enabled loudspeakers back.
    for (int i = 0; i < 40; ++i)
        EXPECT_FALSE(p.er.publishSoundingSpeakers(feeds, 3, blockSize));
    EXPECT_EQ(p.er.speakerMask.load(), 0b1u);
}

TEST(EarlyReflectionRenderer, SpeakerMaskSelectsBitIModulo64)
{
    // 67 loudspeakers, all disabled except 2, 3 and 66.
    hlv::SpeakerLayout layout;
    layout.name = "many";
    for (int i = 0; i < 67; ++i)
    {
        hlv::VirtualSpeaker s;
        s.role = 0;
        s.position = { -1.5f + 0.04f * (float) i, 2.5f, 1.2f };
        s.axis = { 0.0f, -1.0f, 0.0f };
        // The mask has 64 bits and loudspeaker i uses bit i modulo 64, so 2 and 66 share bit 2
        // while 3 has a bit to itself.
        s.enabled = i == 2 || i == 3 || i == 66;
        layout.speakers.push_back(s);
    }
    const auto speakersInSlots = [](const EarlyReflectionRenderer& er) {
        std::set<int> speakers;
        // Slots with gain 0 are skipped, since a silenced slot still carries the number of its
        // former loudspeaker.
        for (int s = 0; s < er.activePathCount.load(); ++s)
            if (er.slotGain[(size_t) s].load() > 0.0f)
                speakers.insert(er.slotSpeaker[(size_t) s].load());
        return speakers;
    };

    {
        Prepared p;
        ASSERT_TRUE(p.configure(layout, referencePose, false, true)) << "mask 0 masks nothing";
        EXPECT_EQ(speakersInSlots(p.er), (std::set<int> { 2, 3, 66 }));
    }
    {
        Prepared p;
        p.er.speakerMask.store(~(uint64_t { 1 } << 2));
        p.er.speakerMaskGeneration.fetch_add(1);
        ASSERT_TRUE(p.configure(layout, referencePose, false, true));
        EXPECT_EQ(speakersInSlots(p.er), (std::set<int> { 3 })) << "bit 2 clear removes 2 and 66";
    }
    {
        // No eligible loudspeaker: nothing is published and the change stays pending.
        Prepared p;
        // Bit 5 belongs to a disabled loudspeaker, so the mask and the enabled flags together
        // leave none.
        p.er.speakerMask.store(uint64_t { 1 } << 5);
        p.er.speakerMaskGeneration.fetch_add(1);
        EXPECT_FALSE(p.er.configure(p.dataset, layout, referencePose, false, false));
        EXPECT_EQ(p.er.activePathCount.load(), 0);
        EXPECT_EQ(p.er.activeClusterCount.load(), 0);
        // A failed attempt must not start the 50 ms limit. The fake clock does not move before the
        // next call, which would otherwise be deferred although the mask has become usable.
        EXPECT_EQ(p.er.lastRunTime, 0);
        // The seen generation stays behind, which is how the unapplied mask is still recognised as
        // a change on the next attempt.
        EXPECT_NE(p.er.seenSpeakerMaskGeneration, p.er.speakerMaskGeneration.load());
        EXPECT_EQ(p.er.renderer.pendingBank.load(), -1);

        // Bits 2 and 3 are set, and bit 2 admits both 2 and 66, so the three enabled loudspeakers
        // return.
        p.er.speakerMask.store(0b1100);
        p.er.speakerMaskGeneration.fetch_add(1);
        ASSERT_TRUE(p.configure(layout, referencePose, false, false));
        EXPECT_EQ(speakersInSlots(p.er), (std::set<int> { 2, 3, 66 }));
    }
}

TEST(EarlyReflectionRenderer, RoomSizeInputsAreClampedOrFallBack)
{
    struct Case
    {
        float width;
        float expectedWidth;
    };
    // The width is held between 2 and 20, so 25 becomes 20 and 1 becomes 2, while 6.5 passes
    // unchanged. NaN cannot be ordered against either limit and falls back to 5.3, the default
    // width.
    for (const Case c : { Case { std::numeric_limits<float>::quiet_NaN(), 5.3f }, Case { 25.0f, 20.0f },
                          Case { 1.0f, 2.0f }, Case { 6.5f, 6.5f } })
    {
        Prepared p;
        p.er.setRoomSize(c.width, 7.5f, 3.5f);
        ASSERT_TRUE(p.configure(stereoLayout(), referencePose, false, true)) << c.width;
        const auto room = hlv::roomDescriptionFromSize(c.expectedWidth, 7.5f, 3.5f);
        expectTableMatches(p.er, referencePaths(room, hlv::presets[0], stereoLayout(), referencePose.position, 2, 64));
    }
}

TEST(EarlyReflectionRenderer, MaterialInputsCountGenerations)
{
    EarlyReflectionRenderer er;
    // The tests count from this value, so they do not depend on where the generation starts.
    const uint64_t g0 = er.materialGeneration.load();
    er.selectPresetMaterials(0);
    EXPECT_EQ(er.materialGeneration.load(), g0) << "already preset 0";
    er.selectPresetMaterials(2);
    EXPECT_EQ(er.materialGeneration.load(), g0 + 1);
    // The index list may equal what is already stored, but switching from preset to custom changes
    // the material source, and that alone must count.
    er.selectCustomMaterials({ 0, 0, 0, 0, 0, 0 });
    EXPECT_EQ(er.materialGeneration.load(), g0 + 2) << "the custom flag flipped";
    er.selectCustomMaterials({ 0, 0, 0, 0, 0, 0 });
    EXPECT_EQ(er.materialGeneration.load(), g0 + 2);
    er.selectCustomMaterials({ 0, 3, 0, 0, 0, 0 });
    EXPECT_EQ(er.materialGeneration.load(), g0 + 3);
    // Preset 2 is still the stored index, as choosing custom materials does not touch it. The call
    // counts nevertheless because it turns the custom flag off.
    er.selectPresetMaterials(2);
    EXPECT_EQ(er.materialGeneration.load(), g0 + 4) << "custom off again";
    EXPECT_EQ(er.presetIndex.load(), 2);
}

namespace
{
// A biquad in direct form I, designed from the crossover formulas.
struct ReferenceBiquad
{
    // The defaults make an identity filter: b0 passes the input and the other coefficients are 0.
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double operator()(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older sample is overwritten first; the other order would lose x1 before it reached
        // x2. Each call moves the state on by one sample, so an instance can serve one signal
        // only.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

enum class Kind
{
    lowPass,
    highPass,
    allPass
};

ReferenceBiquad crossoverSection(double fc, Kind kind)
{
    // Keeps the frequency below half the rate, where the tangent in the next step has its pole. At
    // 48 kHz the limit is 21,600 Hz, so it does not touch the crossovers used here.
    const double f = std::min(fc, 0.45 * sampleRate);
    const double k = std::tan(pi * f / sampleRate);
    // Second-order Butterworth denominator after the bilinear transform. The tangent above warps
    // the frequency beforehand, so the corner lands exactly on f. All three kinds share a1 and a2.
    const double norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
    ReferenceBiquad q;
    q.a1 = 2.0 * (k * k - 1.0) * norm;
    q.a2 = (1.0 - std::sqrt(2.0) * k + k * k) * norm;
    if (kind == Kind::lowPass)
    {
        // The feed-forward coefficients add up to 4 k² norm, the same as 1 + a1 + a2, so the gain
        // at 0 Hz is exactly 1.
        q.b0 = q.b2 = k * k * norm;
        q.b1 = 2.0 * k * k * norm;
    }
    else if (kind == Kind::highPass)
    {
        // The matching case at half the sample rate: 4 norm divided by 1 - a1 + a2 is 1.
        q.b0 = q.b2 = norm;
        q.b1 = -2.0 * norm;
    }
    else
    {
        // The numerator is the denominator with its coefficients reversed, which gives gain 1 at
        // each frequency and changes phase alone.
        q.b0 = q.a2;
        q.b1 = q.a1;
        q.b2 = 1.0;
    }
    return q;
}

// The four reflection bands of a signal, from sections of its own.
std::array<std::vector<double>, 4> splitIntoBands(const std::vector<double>& x)
{
    // Each split runs two equal Butterworth sections in series, giving fourth-order slopes. The
    // copies are made before a sample is processed, so they start empty and then keep separate
    // state.
    auto lp0a = crossoverSection(180, Kind::lowPass), lp0b = lp0a, hp0a = crossoverSection(180, Kind::highPass), hp0b = hp0a;
    auto lp1a = crossoverSection(710, Kind::lowPass), lp1b = lp1a, hp1a = crossoverSection(710, Kind::highPass), hp1b = hp1a;
    auto lp2a = crossoverSection(2800, Kind::lowPass), lp2b = lp2a, hp2a = crossoverSection(2800, Kind::highPass), hp2b = hp2a;
    auto ap1 = crossoverSection(710, Kind::allPass), ap2 = crossoverSection(2800, Kind::allPass), ap2b = ap2;
    std::array<std::vector<double>, 4> bands;
    for (double v : x)
    {
        // Band 0 leaves before the 710 and 2800 Hz splits and band 1 before the 2800 Hz split. The
        // all-passes add the phase those splits would have caused; without them neighbouring bands
        // would partly cancel when summed.
        const double band0 = ap2(ap1(lp0b(lp0a(v))));
        // Stored because two branches use it. Evaluating the filters a second time would advance
        // their state twice in one sample.
        const double rest0 = hp0b(hp0a(v));
        const double band1 = ap2b(lp1b(lp1a(rest0)));
        const double rest1 = hp1b(hp1a(rest0));
        bands[0].push_back(band0);
        bands[1].push_back(band1);
        bands[2].push_back(lp2b(lp2a(rest1)));
        bands[3].push_back(hp2b(hp2a(rest1)));
    }
    return bands;
}
} // namespace

TEST(EarlyReflectionRenderer, ImpulseArrivesAtEachPathWithTheComputedLevel)
{
    Prepared p;
    const auto layout = stereoLayout();
    ASSERT_TRUE(p.configure(layout, referencePose, true, true));
    p.er.highBandLevel = 0.8f;
    p.er.lowBandLevel = 0.3f;
    // Follows the level assignments so that the stage starts at those levels. The expected signal
    // applies 0.8 and 0.3 from the first sample, without a fade.
    p.er.reset();

    // 5,760 samples are 22.5 blocks, so the loop renders 23 and the outputs end up slightly longer
    // than total. Comparisons stop at total.
    const int total = 48 * 120; // 120 ms
    juce::AudioBuffer<float> feeds(2, blockSize), wet(2, blockSize);
    std::vector<double> left, right;
    for (int start = 0; start < total; start += blockSize)
    {
        feeds.clear();
        if (start == 0)
            feeds.setSample(0, 0, 1.0f);
        wet.clear();
        // These are the steps of a block taken one by one, with the convolution replaced between
        // renderSlots and mixIntoWetBus. beginBlock has to come first and tells whether the stage
        // runs at all.
        ASSERT_TRUE(p.er.beginBlock(wet, blockSize));
        p.er.renderSlots(feeds, 2, blockSize);
        // The binaural renderer as identity: each ear gets every cluster.
        for (int e = 0; e < 2; ++e)
        {
            // Summing the clusters makes the result independent of which slot went into which
            // cluster, so the expected signal needs no knowledge of the assignment.
            p.er.renderOutput.clear(e, 0, blockSize);
            for (int k = 0; k < 16; ++k)
                p.er.renderOutput.addFrom(e, 0, p.er.clusterBuffer, k, 0, blockSize);
        }
        p.er.mixIntoWetBus(wet, blockSize);
        for (int i = 0; i < blockSize; ++i)
        {
            left.push_back(wet.getSample(0, i));
            right.push_back(wet.getSample(1, i));
        }
    }

    // The same stage computed independently: each path of loudspeaker 0 is
    // the impulse delayed with linear interpolation, split into four bands
    // and weighted with its band gains and its path gain (restarted after the
    // reset, so fading in from 0 with the 20 ms smoothing); the sum is split
    // at 320 Hz and weighted with the two band levels and 0.7.
    const double smoothing = 1.0 - std::exp(-1.0 / (0.02 * sampleRate));
    const auto paths = referencePaths(referenceRoom, hlv::presets[0], layout, referencePose.position, 2, 64).paths;
    std::vector<double> sum((size_t) total, 0.0);
    int contributing = 0;
    for (const auto& path : paths)
    {
        if (path.speakerIndex != 0)
            continue;
        ++contributing;
        const double delay = sampleRate * (double) path.delaySeconds;
        std::vector<double> delayed((size_t) total, 0.0);
        // Linear interpolation as a triangle one sample wide on each side: a delay of 100.25 puts
        // 0.75 at sample 100 and 0.25 at 101.
        for (int t = 0; t < total; ++t)
            delayed[(size_t) t] = std::max(0.0, 1.0 - std::abs((double) t - delay));
        const auto bands = splitIntoBands(delayed);
        const auto gains = hlv::calculateMaterialBandGains(path, hlv::presets[0], layout);
        const double pathGain = 2.0 / std::max((double) path.length, 0.1);
        for (int t = 0; t < total; ++t)
        {
            // Closed form of t + 1 smoothing steps from 0. With a 20 ms constant at 48 kHz the
            // fade reaches about 63 percent after 960 samples. Only the path gain fades; the band
            // gains apply in full from the start.
            const double gain = pathGain * (1.0 - std::pow(1.0 - smoothing, t + 1));
            for (size_t b = 0; b < 4; ++b)
                sum[(size_t) t] += gain * gains[b] * bands[b][(size_t) t];
        }
    }
    ASSERT_GT(contributing, 5);

    // Coefficient of a one-pole low-pass at 320 Hz, about 0.041 at this rate. The high part is the
    // input minus the low part, so equal levels would give the input back unchanged.
    const double c = 1.0 - std::exp(-2.0 * pi * 320.0 / sampleRate);
    double low = 0.0, peak = 0.0, worst = 0.0;
    for (int t = 0; t < total; ++t)
    {
        low += c * (sum[(size_t) t] - low);
        const double expected = 0.7 * (0.8 * (sum[(size_t) t] - low) + 0.3 * low);
        peak = std::max(peak, std::abs(expected));
        worst = std::max(worst, std::abs(left[(size_t) t] - expected));
        // Exact equality is possible because both ears received the same cluster sum and the mix
        // treats them alike.
        ASSERT_EQ(left[(size_t) t], right[(size_t) t]);
    }
    // A nearly silent expectation would make the relative limit on the next line meaningless.
    ASSERT_GT(peak, 0.01);
    EXPECT_LT(worst, 2e-3 * peak) << "largest deviation " << worst << " of peak " << peak;

    // Each path's arrival: the output around its delay carries its share.
    for (const auto& path : paths)
        if (path.speakerIndex == 0 && path.order == 1)
        {
            const int t = (int) std::lround(sampleRate * path.delaySeconds);
            double energy = 0.0;
            for (int i = t - 2; i <= t + 2; ++i)
                energy += left[(size_t) i] * left[(size_t) i];
            EXPECT_GT(energy, 0.0) << "path at " << t;
        }
    const int first = (int) std::floor(sampleRate * paths.front().delaySeconds) - 1;
    for (int t = 0; t < std::min(first, total); ++t)
        EXPECT_EQ(left[(size_t) t], 0.0) << "nothing before the first path, " << t;
}

namespace
{
struct LongSubBlock
{
    double rate;
    int longBlock;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LongSubBlock. Without it a failure would print the row as raw bytes.
void PrintTo(const LongSubBlock& row, std::ostream* out) { *out << row.rate << " Hz, " << row.longBlock; }

// The slot stage of a renderer prepared for `block`, fed `feeds` in
// sub-blocks of `block` samples: the wet bus's left ear, then its right, with its own
// binaural renderer taken as the identity (each ear gets every cluster).
std::vector<float> renderInSubBlocks(double rate, int block, const juce::AudioBuffer<float>& feeds)
{
    // A renderer of its own for each block length, since prepare sets the longest sub-block
    // accepted. The same clock, dataset and layout leave the length as the one difference between
    // runs.
    EarlyReflectionRenderer er;
    er.clock = fakeClock;
    er.prepare(rate, block);
    auto dataset = impulseDataset();
    dataset.sampleRate = rate;
    EXPECT_TRUE(er.configure(dataset, stereoLayout(), referencePose, true, true));
    settle(er);
    er.highBandLevel = 0.8f;
    er.lowBandLevel = 0.3f;
    er.reset();

    const int total = feeds.getNumSamples();
    // The ears lie one after the other: left in the first total entries, right in the next total.
    std::vector<float> result((size_t) total * 2, 0.0f);
    juce::AudioBuffer<float> part(2, block), wet(2, block);
    for (int start = 0; start < total; start += block)
    {
        // Shortens a last piece that does not fill a block. The totals of the current rows are
        // multiples of 64 and of their own long block, so no piece is cut today.
        const int n = std::min(block, total - start);
        for (int c = 0; c < 2; ++c)
            part.copyFrom(c, 0, feeds, c, start, n);
        wet.clear();
        if (! er.beginBlock(wet, n))
        {
            // The fatal ASSERT macros need a function returning void, so the failure is recorded
            // here and the partly filled result returned.
            ADD_FAILURE() << "the stage did not run at " << start;
            return result;
        }
        er.renderSlots(part, 2, n);
        for (int e = 0; e < 2; ++e)
        {
            er.renderOutput.clear(e, 0, n);
            for (int k = 0; k < EarlyReflectionRenderer::maximumClusters; ++k)
                er.renderOutput.addFrom(e, 0, er.clusterBuffer, k, 0, n);
        }
        er.mixIntoWetBus(wet, n);
        for (int e = 0; e < 2; ++e)
            std::copy_n(wet.getReadPointer(e), n, result.begin() + (std::ptrdiff_t) (e * total + start));
    }
    return result;
}

class EarlyReflectionLongSubBlocks : public testing::TestWithParam<LongSubBlock>
{
};
} // namespace

// A sub-block longer than the 0.5 s line (or than the line minus a path's
// delay) gives what the same signal gives in short sub-blocks: every read sees
// the sample the per-sample order would.
TEST_P(EarlyReflectionLongSubBlocks, EqualShortSubBlocks)
{
    // Two long blocks, so the second also has to read history that the first one wrote.
    const auto row = GetParam();
    const int total = 2 * row.longBlock;
    juce::AudioBuffer<float> feeds(2, total);
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < total; ++k)
            feeds.setSample(c, k, noise(rng));

    const auto expected = renderInSubBlocks(row.rate, 64, feeds);
    const auto actual = renderInSubBlocks(row.rate, row.longBlock, feeds);
    ASSERT_EQ(actual.size(), expected.size());
    double peak = 0.0;
    for (float x : expected)
        peak = std::max(peak, (double) std::abs(x));
    ASSERT_GT(peak, 0.01);
    // The comparison below is written as a negated less-or-equal so that a NaN, for which every
    // ordering is false, counts as a difference.
    size_t differing = 0, first = actual.size();
    for (size_t i = 0; i < actual.size(); ++i)
        if (! (std::abs(actual[i] - expected[i]) <= 1e-6 * peak))
        {
            ++differing;
            first = std::min(first, i);
        }
    EXPECT_EQ(differing, 0u) << "first at " << first;
}

// Half a second is 500, 4,000, 8,000 and 24,000 samples at these rates, so the first row wraps the
// line about 131 times in one block. The last row is exactly as long as the line and covers the
// case where only the path delay makes a read overlap fresh writes.
INSTANTIATE_TEST_SUITE_P(EarlyReflectionRenderer, EarlyReflectionLongSubBlocks,
                         testing::Values(LongSubBlock { 1000.0, 65536 }, LongSubBlock { 8000.0, 65536 },
                                         LongSubBlock { 16000.0, 32768 }, LongSubBlock { 48000.0, 32768 },
                                         LongSubBlock { 48000.0, 24000 }),
                         [](const testing::TestParamInfo<LongSubBlock>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique; rate and length together tell the two 48 kHz rows of
                             // different length apart.
                             return std::to_string((int) info.param.rate) + "Hz_" + std::to_string(info.param.longBlock);
                         });

TEST(EarlyReflectionRenderer, IdleStageAddsNothingAndRestartsWithEmptyHistory)
{
    Prepared p;
    ASSERT_TRUE(p.configure(stereoLayout(), referencePose, true, true));
    juce::AudioBuffer<float> feeds(2, blockSize), wet(2, blockSize);
    feeds.clear();
    feeds.setSample(0, 3, 1.0f);
    wet.clear();
    p.er.process(feeds, 2, wet, blockSize);
    // JUCE drops this flag as soon as a writable channel pointer is taken, so the check shows that
    // the idle stage left the bus alone, which is stronger than finding zeros in it.
    EXPECT_TRUE(wet.hasBeenCleared());
    EXPECT_TRUE(p.er.resetPending);

    // Switched on: levels start at 0 and the delay lines hold no history.
    p.er.highBandLevel = 1.0f;
    feeds.clear();
    p.er.process(feeds, 2, wet, blockSize);
    EXPECT_FALSE(p.er.resetPending);
    // Counts this one block only. The impulse sent while idle was not recorded and cannot sound
    // later as a stale reflection.
    EXPECT_EQ(p.er.fill, blockSize);
    EXPECT_GT(p.er.highBandLevelCurrent, 0.0f);
    // The level is still on its way after 256 samples, so switching on is a glide and not a step.
    EXPECT_LT(p.er.highBandLevelCurrent, 1.0f);
}

TEST(EarlyReflectionRenderer, SlotsRestartAtZeroAndArePrimedAfterIdling)
{
    Prepared p;
    ASSERT_TRUE(p.configure(stereoLayout(), referencePose, true, true));
    p.er.highBandLevel = 1.0f;
    p.er.reset();
    juce::AudioBuffer<float> feeds(2, blockSize), wet(2, blockSize);
    feeds.clear();
    wet.clear();

    // After a reset every slot restarts and fades in from 0 (20 ms).
    p.er.process(feeds, 2, wet, 1);
    // A block of one sample makes exactly one smoothing step visible: from 0, the current gain
    // becomes the target times gainSmoothing.
    const float gain = p.er.slotGain[0].load();
    EXPECT_FLOAT_EQ(p.er.slotGainCurrent[0], gain * p.er.gainSmoothing);
    EXPECT_EQ(p.er.slotFill[0], 1);

    // Idle until the levels have died away, then back on: the slots start at
    // their published values.
    p.er.highBandLevel = 0.0f;
    // Both levels must fade out before the stage goes idle. 100 blocks are about 533 ms, and the
    // bound keeps a level that never settles from hanging the test.
    for (int i = 0; i < 100 && ! p.er.resetPending; ++i)
        p.er.process(feeds, 2, wet, blockSize);
    ASSERT_TRUE(p.er.resetPending);
    p.er.highBandLevel = 1.0f;
    p.er.process(feeds, 2, wet, blockSize);
    // Unlike after an explicit reset, the slots take their published gains at once. The band level
    // is fading in anyway, and a second fade on top would slow the onset.
    EXPECT_EQ(p.er.slotGainCurrent[0], gain);

    // A slot whose version changes restarts alone.
    p.er.slotVersion[0].fetch_add(1);
    p.er.process(feeds, 2, wet, 1);
    EXPECT_FLOAT_EQ(p.er.slotGainCurrent[0], gain * p.er.gainSmoothing);
    EXPECT_EQ(p.er.slotFill[0], 1);
    // The neighbour is still exactly on target, so the restart did not spread beyond slot 0.
    EXPECT_EQ(p.er.slotGainCurrent[1], p.er.slotGain[1].load());

    // A sub-block longer than the prepared block, or no stereo wet bus, is skipped.
    juce::AudioBuffer<float> longFeeds(2, blockSize + 1), longWet(2, blockSize + 1), mono(1, blockSize);
    longFeeds.clear();
    longWet.clear();
    mono.clear();
    // fill grows with every block that is recorded while the line is not yet full, so an unchanged
    // value shows that both calls returned before touching the delay lines.
    const int fillBefore = p.er.fill;
    p.er.process(longFeeds, 2, longWet, blockSize + 1);
    p.er.process(feeds, 2, mono, blockSize);
    EXPECT_EQ(p.er.fill, fillBefore);
}

TEST(EarlyReflectionRenderer, AudioStageAllocatesNothing)
{
    Prepared p;
    ASSERT_TRUE(p.configure(surroundLayout(), referencePose, true, true));
    p.er.highBandLevel = 1.0f;
    std::array<float, 64> gains {};
    gains.fill(1.5f);
    juce::AudioBuffer<float> feeds(6, blockSize), wet(2, blockSize);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int ch = 0; ch < 6; ++ch)
        for (int i = 0; i < blockSize; ++i)
            feeds.setSample(ch, i, noise(rng));
    // Created after the buffers and the noise, so that it counts what happens in the loop and not
    // the test's own set-up.
    const hlv::test::AllocationCounter counter;
    for (int i = 0; i < 20; ++i)
    {
        wet.clear();
        p.er.setSpeakerGainTargets(gains);
        p.er.publishSoundingSpeakers(feeds, 6, blockSize);
        p.er.process(feeds, 6, wet, blockSize);
    }
    EXPECT_EQ(counter.count(), 0);
    // Shows that the stage wrote audio; an idle stage would pass the allocation check without
    // testing anything.
    EXPECT_FALSE(wet.hasBeenCleared());
}

TEST(EarlyReflectionRenderer, SpeakerGainsGlideAndSettle)
{
    Prepared p;
    ASSERT_TRUE(p.configure(stereoLayout(), referencePose, true, true));
    p.er.highBandLevel = 1.0f;
    juce::AudioBuffer<float> feeds(2, blockSize), wet(2, blockSize);
    feeds.clear();
    std::array<float, 64> gains {};
    gains.fill(3.0f);
    p.er.setSpeakerGainTargets(gains);
    EXPECT_EQ(p.er.speakerGainTarget[0].load(), 2.0f) << "clamped";
    // 40 blocks are about 213 ms, long enough for the gain to come within 0.001 of its target.
    for (int i = 0; i < 40; ++i)
        p.er.process(feeds, 2, wet, blockSize);
    EXPECT_NEAR(p.er.speakerGain[0], 2.0f, 1e-3f);
    // The flag remains set even though the gain has practically arrived, because a gain other than
    // 1 still has to be applied to the feeds.
    EXPECT_TRUE(p.er.speakerGainsSmoothing);

    p.er.restoreUnitSpeakerGains();
    for (int i = 0; i < 80; ++i)
        p.er.process(feeds, 2, wet, blockSize);
    EXPECT_NEAR(p.er.speakerGain[0], 1.0f, 1e-4f);
    EXPECT_FALSE(p.er.speakerGainsSmoothing) << "settled back at 1";
}

namespace
{
// The coherent response evaluated straight from its definition.
double bruteForceRawDb(const hlv::SpeakerLayout& layout, const std::vector<ReflectionPath>& paths, int speaker,
                       double f, double level, const hlv::RoomPreset& preset)
{
    // This is a delay of one sample at frequency f, so z multiplies the x1 and y1 terms of a
    // section and its square the x2 and y2 terms.
    const auto z = std::polar(1.0, -2.0 * pi * f / sampleRate);
    const auto response = [&](double fc, Kind kind) {
        const auto q = crossoverSection(fc, kind);
        return (q.b0 + q.b1 * z + q.b2 * z * z) / (1.0 + q.a1 * z + q.a2 * z * z);
    };
    const auto lp = [&](double fc) { return response(fc, Kind::lowPass); };
    const auto hp = [&](double fc) { return response(fc, Kind::highPass); };
    const auto ap = [&](double fc) { return response(fc, Kind::allPass); };
    const std::complex<double> bands[4] {
        // Products of the same sections that splitIntoBands runs one after the other, each squared
        // term being a pair in series. A change to the band structure has to be made in both
        // places.
        lp(180) * lp(180) * ap(710) * ap(2800), hp(180) * hp(180) * lp(710) * lp(710) * ap(2800),
        hp(180) * hp(180) * hp(710) * hp(710) * lp(2800) * lp(2800), hp(180) * hp(180) * hp(710) * hp(710) * hp(2800) * hp(2800)
    };
    const double c = 1.0 - std::exp(-2.0 * pi * 320.0 / sampleRate);
    // The one-pole low-pass of the wet mix as a transfer function, equal to 1 at 0 Hz. The
    // reflections pass through this low part alone here.
    const auto lowSplit = c / (1.0 - (1.0 - c) * z);

    const auto& s = layout.speakers[(size_t) speaker];
    const double d = s.distance;
    // The distance gain is 2 / d held between 0.25 and 4: a distance of 2 gives 1 and 10 gives
    // 0.25. The exponential is the phase of the travel time at 343 m/s, which decides where
    // reflections add or cancel.
    const auto direct = s.gain * std::clamp(2.0 / std::max(d, 0.1), 0.25, 4.0) * std::sqrt(0.5)
                        * std::exp(std::complex<double>(0.0, -2.0 * pi * f * d / 343.0));
    std::complex<double> reflections = 0.0;
    for (const auto& path : paths)
    {
        if (path.speakerIndex != speaker)
            continue;
        const auto g = hlv::calculateMaterialBandGains(path, preset, layout);
        std::complex<double> coloured = 0.0;
        for (size_t b = 0; b < 4; ++b)
            coloured += (double) g[b] * bands[b];
        reflections += lowSplit * coloured * (2.0 / std::max((double) path.length, 0.1)) * 0.7 * level / std::sqrt(32.0)
                       * std::exp(std::complex<double>(0.0, -2.0 * pi * f * path.delaySeconds));
    }
    // The level is relative to the direct sound, so no reflections means 0 dB. The clamp turns the
    // infinite logarithm of a complete cancellation into -120.
    return std::clamp(20.0 * std::log10(std::abs(direct + reflections) / std::abs(direct)), -120.0, 120.0);
}
} // namespace

TEST(EarlyReflectionRenderer, CoherentResponseMatchesItsDefinition)
{
    Prepared p;
    const auto layout = surroundLayout();
    // Not the preset the renderer starts with, so the result must come from the argument and not
    // from the stored materials.
    const auto& preset = hlv::presets[2];
    const auto response = p.er.createCoherentFrequencyResponse(referenceRoom, preset, layout, referencePose, 3.0f, 500.0f);
    EXPECT_EQ(response.maximumFrequencyHz, 500.0f);
    EXPECT_EQ(response.reflectionLevel, 3.0f);

    // First-order paths are used when there are at least 59 of them; a smaller set is replaced by
    // the one that also includes order 2.
    auto paths = referencePaths(referenceRoom, preset, layout, referencePose.position, 1, 64).paths;
    if (paths.size() < 59)
        paths = referencePaths(referenceRoom, preset, layout, referencePose.position, 2, 64).paths;
    EXPECT_EQ(response.pathCount, (int) paths.size());

    // Channels: the first enabled loudspeaker of role 1, 3 and 2.
    std::array<int, 3> speakers { -1, -1, -1 };
    for (size_t i = 0; i < layout.speakers.size(); ++i)
        for (int c = 0; c < 3; ++c)
            if (speakers[(size_t) c] < 0 && layout.speakers[i].role == std::array<int, 3> { 1, 3, 2 }[(size_t) c])
                speakers[(size_t) c] = (int) i;
    std::array<std::vector<double>, 3> raw;
    for (int c = 0; c < 3; ++c)
    {
        ASSERT_TRUE(response.hasChannel[(size_t) c]);
        for (int i = 0; i < 192; ++i)
            raw[(size_t) c].push_back(
                bruteForceRawDb(layout, paths, speakers[(size_t) c], response.frequencyHz(i), 3.0, preset));
    }

    std::mt19937 rng(11);
    std::uniform_int_distribution<int> point(0, 191);
    // The 192 points are spaced evenly in octaves from 20 to 500 Hz. That is about 4.64 octaves,
    // or 0.024 octave from one point to the next.
    const double octaves = std::log2(500.0 / 20.0);
    for (int trial = 0; trial < 40; ++trial)
    {
        const int c = trial % 3;
        const int i = point(rng);
        double weighted = 0.0, weights = 0.0;
        for (int k = 0; k < 192; ++k)
        {
            // Distance from the centre point in octaves. With a full width of 1/12 octave the
            // weight falls to one half at 1/24 octave, between one and two points away.
            const double du = (k - i) / 191.0 * octaves;
            // 1/12 octave full width at half maximum.
            const double sigma = (1.0 / 12.0) / (2.0 * std::sqrt(2.0 * std::log(2.0)));
            const double w = std::exp(-0.5 * (du / sigma) * (du / sigma));
            // The average runs over decibel values, not over magnitudes. Dividing by the weights
            // actually used keeps the ends right, where half of the window falls outside the grid.
            weighted += raw[(size_t) c][(size_t) k] * w;
            weights += w;
        }
        EXPECT_NEAR(response.magnitudeDb[(size_t) c][(size_t) i], weighted / weights, 2e-3) << c << " " << i;
    }

    double spread = 0.0;
    for (float v : response.magnitudeDb[0])
        spread = std::max(spread, (double) std::abs(v));
    // A flat curve would match a flat expectation, so this confirms that the comparison had
    // something to compare.
    EXPECT_GT(spread, 0.5) << "reflections colour the response";
}

TEST(EarlyReflectionRenderer, CoherentResponseEdgeCases)
{
    Prepared p;
    auto layout = surroundLayout();

    // At level 0 the sum equals the direct sound, whose ratio to itself is exactly 0 dB, so no
    // tolerance is needed.
    const auto silent = p.er.createCoherentFrequencyResponse(referenceRoom, hlv::presets[0], layout, referencePose, 0.0f, 500.0f);
    for (const auto& curve : silent.magnitudeDb)
        for (float v : curve)
            ASSERT_EQ(v, 0.0f);

    // Both inputs exceed their limits: the level 9 is held at 3 and the frequency 1000 at 500. The
    // last grid point then falls on the reduced maximum.
    const auto wide = p.er.createCoherentFrequencyResponse(referenceRoom, hlv::presets[0], layout, referencePose, 9.0f, 1000.0f);
    EXPECT_EQ(wide.maximumFrequencyHz, 500.0f);
    EXPECT_EQ(wide.reflectionLevel, 3.0f);
    EXPECT_NEAR(wide.frequencyHz(191), 500.0, 1e-9);

    // Channel 0 stands for role 1. With that role disabled the channel is reported as missing and
    // its curve stays at 0, while the others are still computed.
    for (auto& s : layout.speakers)
        if (s.role == 1)
            s.enabled = false;
    const auto noLeft = p.er.createCoherentFrequencyResponse(referenceRoom, hlv::presets[0], layout, referencePose, 3.0f, 500.0f);
    EXPECT_FALSE(noLeft.hasChannel[0]);
    EXPECT_TRUE(noLeft.hasChannel[1]);
    for (float v : noLeft.magnitudeDb[0])
        ASSERT_EQ(v, 0.0f);

    // Ten front loudspeakers give 60 first-order paths: order 1 is kept.
    hlv::SpeakerLayout many;
    for (int i = 0; i < 10; ++i)
    {
        hlv::VirtualSpeaker s;
        s.role = i == 0 ? 1 : 0;
        s.position = { -2.0f + 0.4f * (float) i, 2.5f, 1.2f };
        // Distance is a stored member that does not follow from the position by itself, so a
        // layout built by hand has to fill it in.
        s.distance = 2.0f;
        many.speakers.push_back(s);
    }
    const auto firstOrder = p.er.createCoherentFrequencyResponse(referenceRoom, hlv::presets[0], many, referencePose, 3.0f, 500.0f);
    EXPECT_EQ(firstOrder.pathCount, 60);
}

TEST(MaterialBandFilterLanes, EveryLaneMatchesTheSinglePathFilterAndItsWeighting)
{
    // At 6000 Hz the 2800 Hz crossover lies above 0.45 of the rate, 2700 Hz, which is the limit
    // crossoverSection applies. This row covers that end of the range.
    for (double rate : { 44100.0, 48000.0, 6000.0 })
    {
        hlv::MaterialBandFilter filter;
        filter.prepare(rate);
        std::array<hlv::MaterialBandFilter::State, 64> single {};
        hlv::MaterialBandFilter::StateLanes lanes;
        hlv::MaterialBandFilter::LaneWeights weights;
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int lane = 0; lane < 64; ++lane)
        {
            for (size_t b = 0; b < 4; ++b)
            {
                weights.bandWeight[b][(size_t) lane] = unit(rng);
                weights.bandTarget[b][(size_t) lane] = unit(rng);
            }
            // The gain starts at 0 with a target of up to 2, so the output also depends on the
            // smoothing being stepped in the right order.
            weights.gain[(size_t) lane] = 0.0f;
            weights.gainTarget[(size_t) lane] = 2.0f * unit(rng);
        }
        weights.smoothing = 0.01f;
        // Copied once the weights are complete. processLanes moves its own weights on in place,
        // and this copy is advanced by the plain loop below.
        auto expectedWeights = weights;

        // 61 is 15 groups of four and one lane more.
        const int used = 61; // the last group of four is partly used
        const int block = 100;
        std::vector<float> input((size_t) block * 64, 0.0f), output((size_t) block * 64, 0.0f);
        for (int start = 0; start < 2000; start += block)
        {
            // Samples lie lane after lane, sample t of a lane at lane * block + t. From sample
            // 1500 on the input is silent, so the decaying filter tails are compared as well.
            for (int t = 0; t < block; ++t)
                for (int lane = 0; lane < used; ++lane)
                    input[(size_t) (lane * block + t)] = start < 1500 ? noise(rng) : 0.0f;
            filter.processLanes(input.data(), output.data(), block, block, used, lanes, weights);
            for (int t = 0; t < block; ++t)
                for (int lane = 0; lane < used; ++lane)
                {
                    const auto bands = filter.process(input[(size_t) (lane * block + t)], single[(size_t) lane]);
                    auto& w = expectedWeights;
                    const float s = w.smoothing;
                    // The step comes before the multiplication, so the first output sample already
                    // carries smoothing times the target and not 0.
                    w.gain[(size_t) lane] += s * (w.gainTarget[(size_t) lane] - w.gain[(size_t) lane]);
                    float sum = 0.0f;
                    for (size_t b = 0; b < 4; ++b)
                    {
                        w.bandWeight[b][(size_t) lane] += s * (w.bandTarget[b][(size_t) lane] - w.bandWeight[b][(size_t) lane]);
                        sum += bands[b] * w.bandWeight[b][(size_t) lane];
                    }
                    // The lanes may round in a different order from the single-path filter, so
                    // outputs are compared within a tolerance.
                    ASSERT_NEAR(output[(size_t) (lane * block + t)], sum * w.gain[(size_t) lane], 2e-5f)
                        << rate << " lane " << lane << " t " << start + t;
                }
        }
        // The states and weights agree too, and get/set round-trip a lane.
        for (int lane = 0; lane < used; ++lane)
        {
            for (size_t k = 0; k < 30; ++k)
                ASSERT_NEAR(lanes.get(lane).values[k], single[(size_t) lane].values[k], 1e-6);
            EXPECT_NEAR(weights.gain[(size_t) lane], expectedWeights.gain[(size_t) lane], 1e-6f);
        }
        // A state from another lane is written so that the value read back cannot be the one lane
        // 3 already had.
        lanes.set(3, single[7]);
        EXPECT_EQ(lanes.get(3).values, single[7].values);
        lanes.reset(3);
        EXPECT_EQ(lanes.get(3).values, hlv::MaterialBandFilter::State {}.values);
    }
}

TEST(MaterialBandFilterLanes, NonFiniteAndTinyStatesAreFlushed)
{
    hlv::MaterialBandFilter filter;
    hlv::MaterialBandFilter::StateLanes lanes;
    hlv::MaterialBandFilter::LaneWeights weights;
    // With weights and targets at 1 the smoothing has nothing to do, and the output is the plain
    // sum of the four bands.
    for (auto& band : weights.bandWeight)
        band.fill(1.0f);
    weights.bandTarget = weights.bandWeight;
    weights.gain.fill(1.0f);
    weights.gainTarget.fill(1.0f);
    // Four lanes of two samples each.
    std::vector<float> input(4 * 2, 0.0f), output(4 * 2, 0.0f);
    // With two samples per lane, lane 1 starts at index 2 and lane 2 at index 4, so each bad value
    // is the first sample of its lane.
    input[1 * 2] = std::numeric_limits<float>::quiet_NaN();
    input[2 * 2] = std::numeric_limits<float>::infinity();
    // A tiny leftover in the silent lane 0. It must become exactly 0, so that a decaying tail does
    // not run on into subnormal numbers, which can be slow to compute with.
    lanes.values[4][0] = 1e-31;
    filter.processLanes(input.data(), output.data(), 2, 2, 4, lanes, weights);
    // A recursive filter feeds its output back, so a single NaN kept in the state would spoil
    // every later sample of that lane.
    for (int lane = 0; lane < 4; ++lane)
        for (size_t k = 0; k < 30; ++k)
            ASSERT_TRUE(std::isfinite(lanes.values[k][(size_t) lane])) << lane << " " << k;
    EXPECT_EQ(lanes.values[4][0], 0.0);
    for (int t = 0; t < 2; ++t)
    {
        EXPECT_EQ(output[1 * 2 + t], 0.0f) << "a NaN enters as 0";
        EXPECT_EQ(output[2 * 2 + t], 0.0f) << "an infinity enters as 0";
    }
}

// Pose updates (serialised as the renderer lock does), room and material
// changes and the audio stage at once (run under ThreadSanitizer).
TEST(EarlyReflectionRendererThreads, PoseUpdatesRoomChangesAndTheAudioStageAtOnce)
{
    Prepared p;
    // Nobody advances the fake clock here, so the limit would go on deferring plain pose changes;
    // real time lets them through.
    p.er.clock = EarlyReflectionRenderer::steadyClockNanoseconds;
    const auto layout = surroundLayout();
    ASSERT_TRUE(p.configure(layout, referencePose, true, true));
    p.er.highBandLevel = 1.0f;

    std::atomic<bool> stop { false };
    std::atomic<int> configured { 0 }, blocks { 0 }, roomChanges { 0 };
    std::thread audio([&] {
        std::mt19937 rng(21);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        juce::AudioBuffer<float> feeds(6, blockSize), wet(2, blockSize);
        std::array<float, 64> gains {};
        for (int block = 0; ! stop.load(); ++block)
        {
            feeds.clear();
            // The loudspeakers take turns, so the sounding set keeps changing.
            const int sounding = (block / 50) % 6;
            for (int i = 0; i < blockSize; ++i)
                feeds.setSample(sounding, i, noise(rng));
            gains.fill(1.0f + 0.5f * (float) ((block / 30) % 2));
            p.er.setSpeakerGainTargets(gains);
            // Runs ahead of process on the same feeds. The new mask reaches the table only when
            // the pose thread configures again.
            p.er.publishSoundingSpeakers(feeds, 6, blockSize);
            wet.clear();
            p.er.process(feeds, 6, wet, blockSize);
            ++blocks;
        }
    });
    std::thread poses([&] {
        for (int i = 0; ! stop.load(); ++i)
        {
            const auto pose = poseAt({ 0.4f * std::sin(0.1f * (float) i), 0.9f + 0.3f * std::cos(0.07f * (float) i), 1.2f });
            // The fixture's configure would call settle and run the binaural renderer on this
            // thread while the audio thread is using it. Here the audio thread's own blocks bring
            // in the new bank.
            if (p.er.configure(p.dataset, layout, pose, false, false))
                ++configured;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread room([&] {
        for (int i = 0; ! stop.load(); ++i)
        {
            p.er.setRoomSize(4.0f + (float) (i % 5), 6.0f + (float) (i % 3), 3.0f);
            // Every third pass chooses custom materials and the others a preset, so the custom
            // flag flips as well as the indices.
            if (i % 3 == 0)
                p.er.selectCustomMaterials({ i % 4, 2, 3, 0, 1, 2 });
            else
                p.er.selectPresetMaterials(i % 4);
            ++roomChanges;
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });

    // Meanwhile the response graph reads the renderer, until every thread has
    // had many turns, however they are scheduled.
    const auto everyThreadHadItsTurns = [&] {
        return configured.load() > 3 && blocks.load() > 500 && roomChanges.load() > 20
            && p.er.activePathCount.load() > 0;
    };
    // If a thread makes no progress the loop still ends here, and the checks after the joins
    // report it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hlv::test::hangBoundMilliseconds);
    for (int reads = 0; (reads < 50 || ! everyThreadHadItsTurns()) && std::chrono::steady_clock::now() < deadline; ++reads)
    {
        const auto response = p.er.createCoherentFrequencyResponse(referenceRoom, hlv::presets[1], layout, referencePose,
                                                                   3.0f, 500.0f);
        // A non-fatal check on purpose: returning from the test while the threads are joinable
        // would terminate the whole program.
        EXPECT_TRUE(response.hasChannel[0]);
        EXPECT_GE(p.er.candidateCount.load(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Set before the joins, since each thread leaves its loop only once it sees this flag.
    stop.store(true);
    audio.join();
    poses.join();
    room.join();
    EXPECT_GT(configured.load(), 3);
    EXPECT_GT(p.er.activePathCount.load(), 0);
}
