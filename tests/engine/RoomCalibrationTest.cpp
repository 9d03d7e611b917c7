/*
 * Checks how room corrections are stored, saved, restored, turned into filter designs and measured
 * on a background thread. Gains enter through storeCorrection(), restoreState() or schedule(); the
 * tests then compare getStoredGains(), the tree from createState() and the filter sections that an
 * audio block picks up, which have to agree. Where a test runs process(), prepare() comes first,
 * because the published design depends on the prepared sample rate. The threaded tests poll the
 * status text until it leaves "Calibrating" before they read results.
 */
#include <gtest/gtest.h>

#include "engine/room/RoomCalibration.h"
#include "tests/support/HangBound.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>

using hlv::ResponseEq;
using hlv::RoomCalibration;

namespace
{
// Counts only direct children of type SOURCE, so the REFERENCE child that createState() may also
// write does not disturb the count.
int sourceCount(const juce::ValueTree& state)
{
    int sources = 0;
    for (const auto& child : state)
        sources += child.hasType("SOURCE") ? 1 : 0;
    return sources;
}

// RMS of a 1 kHz sine on slot 0 after the correction has settled.
float correctedLevel(RoomCalibration& calibration)
{
    // Forty blocks of 512 samples are about 0.43 s at 48 kHz. Each pass overwrites the level, so
    // only the last block counts and the ramp at the start drops out.
    juce::AudioBuffer<float> feeds(1, 512);
    float level = 0.0f;
    for (int block = 0; block < 40; ++block)
    {
        // The sample index runs on across blocks (block * 512 + i), which keeps the sine's phase
        // continuous. Restarting it per block would add a click at each boundary and raise the
        // measured level.
        for (int i = 0; i < 512; ++i)
            feeds.setSample(0, i, std::sin(2.0f * 3.14159265f * 1000.0f * float(block * 512 + i) / 48000.0f));
        EXPECT_TRUE(calibration.process(feeds, 1, 512));
        level = calibration.getWorkBuffer().getRMSLevel(0, 0, 512);
    }
    return level;
}
// Magnitude of a design's cascade at a frequency.
double magnitudeAt(const ResponseEq::Design& design, double frequency, double sampleRate)
{
    // This is z to the power of minus one on the unit circle, hence the negative angle. Each
    // section is therefore read as b0, b1, b2, a1, a2 with a0 normalised to 1, and the cascade's
    // response is the product of its sections.
    const auto z = std::polar(1.0, -2.0 * 3.14159265358979 * frequency / sampleRate);
    std::complex<double> response = 1.0;
    for (const auto& section : design)
        response *= (section[0] + section[1] * z + section[2] * z * z) / (1.0 + section[3] * z + section[4] * z * z);
    return std::abs(response);
}
} // namespace

// Invalidation cancels a run; it never forgets what a run or a restore stored.
TEST(RoomCalibration, InvalidationKeepsTheStoredCorrections)
{
    RoomCalibration calibration;
    // Every band gets the same 6 dB, so the correction is a clear broadband boost that cannot be
    // mistaken for a bypassed filter.
    ResponseEq::Gains sixDecibels;
    sixDecibels.fill(6.0);
    calibration.storeCorrection(0, sixDecibels);
    calibration.storeCorrection(1, sixDecibels);
    calibration.prepare(48000.0, 512);

    // The counter has to move by exactly one, while the stored gains and the saved SOURCE children
    // stay at two.
    const auto generation = calibration.generation.load();
    calibration.invalidate();
    EXPECT_EQ(calibration.generation.load(), generation + 1);
    EXPECT_EQ(calibration.storedCorrectionCount(), 2);
    EXPECT_EQ(sourceCount(calibration.createState()), 2);

    // Preparing again after the invalidation forces a new design, which can only come from the
    // gains that are still stored.
    calibration.prepare(48000.0, 512);
    // A unit sine has an RMS of sqrt(0.5), about 0.707, and the cascade scales it by its magnitude
    // at 1 kHz. The check against 1.5 makes sure the boost is really there, since an identity
    // filter would give only 0.707.
    const double expected = std::sqrt(0.5) * magnitudeAt(ResponseEq::make(48000.0, sixDecibels), 1000.0, 48000.0);
    EXPECT_GT(expected, 1.5);
    // A block holds 10 2/3 periods of the sine, so its RMS can stray by roughly 0.65 % from the
    // steady value depending on phase. The 1 % tolerance has to cover that.
    EXPECT_NEAR(correctedLevel(calibration), expected, 0.01 * expected);
}

namespace
{
// Builds one SOURCE by hand in the layout restoreState() reads: an "index" for the slot and one
// property per band, g0, g1 and so on. The index is not checked here, so tests can pass -1 or 64.
juce::ValueTree sourceTree(double index, const ResponseEq::Gains& gains)
{
    juce::ValueTree source("SOURCE");
    source.setProperty("index", index, nullptr);
    for (int band = 0; band < ResponseEq::numBands; ++band)
        source.setProperty("g" + juce::String(band), gains[(size_t) band], nullptr);
    return source;
}

// Gives each band its own value, so a swapped or shifted band shows up in a comparison. With
// offset 0, band 0 is -2.0, band 1 is -1.63 and band 2 is -1.26.
ResponseEq::Gains rampGains(double offset)
{
    ResponseEq::Gains gains;
    for (int band = 0; band < ResponseEq::numBands; ++band)
        gains[(size_t) band] = offset + 0.37 * band - 2.0;
    return gains;
}

// Mixes an int, doubles that need their full precision and a nested child, so a restore that
// rounds values, changes types or copies only the top level is caught by identicalTrees().
juce::ValueTree referenceTree()
{
    juce::ValueTree reference("REFERENCE");
    reference.setProperty("distance", 0.75, nullptr);
    reference.setProperty("fitErrorDb", 0.123456789012345, nullptr);
    juce::ValueTree position("POSITION");
    position.setProperty("id", 3, nullptr);
    position.setProperty("x", -1.0 / 3.0, nullptr);
    reference.appendChild(position, nullptr);
    return reference;
}

// A ValueTree node has one parent at a time, so callers build new children for each tree instead
// of sharing them between cases.
juce::ValueTree calibrationTree(int version, std::initializer_list<juce::ValueTree> children)
{
    juce::ValueTree state("ROOM_CALIBRATION");
    state.setProperty("version", version, nullptr);
    for (const auto& child : children)
        state.appendChild(child, nullptr);
    return state;
}

// Same types, property names in order and bit-identical values, all the way down.
bool identicalTrees(const juce::ValueTree& a, const juce::ValueTree& b)
{
    // Comparing the counts first also keeps the index loops below within range for both trees.
    if (a.getType() != b.getType() || a.getNumProperties() != b.getNumProperties() || a.getNumChildren() != b.getNumChildren())
        return false;
    for (int i = 0; i < a.getNumProperties(); ++i)
    {
        const auto name = a.getPropertyName(i);
        if (name != b.getPropertyName(i))
            return false;
        const auto& x = a.getProperty(name);
        const auto& y = b.getProperty(name);
        // The type check separates an int 3 from a double 3.0, which would pass the numeric
        // comparison below.
        if (x.isDouble() != y.isDouble() || x.isInt() != y.isInt())
            return false;
        const double dx = x, dy = y;
        // memcmp tells 0.0 from -0.0 and accepts equal NaN bits, neither of which == does. The
        // text comparison is needed for strings, because different non-numeric strings both
        // convert to 0.
        if (std::memcmp(&dx, &dy, sizeof(double)) != 0 || x.toString() != y.toString())
            return false;
    }
    for (int i = 0; i < a.getNumChildren(); ++i)
        if (! identicalTrees(a.getChild(i), b.getChild(i)))
            return false;
    return true;
}

// The target cascade the audio thread ramps to, after one block picks it up.
ResponseEq::Design appliedDesign(RoomCalibration& calibration, int slot)
{
    // The input is silent because process() is called only for its side effect of taking over the
    // published design. Reading the target sections instead of the ramping ones makes a single
    // 16-sample block enough. The calibration must have been prepared for at least that block
    // size.
    juce::AudioBuffer<float> feeds(RoomCalibration::maxSpeakers, 16);
    feeds.clear();
    calibration.process(feeds, RoomCalibration::maxSpeakers, 16);
    return calibration.getCorrectionChannel(slot).getTargetSections();
}
} // namespace

// A new object already owns a valid but empty REFERENCE. That differs from a restore without one,
// after which no REFERENCE is written at all.
TEST(RoomCalibrationState, FreshCalibrationWritesOnlyAnEmptyReference)
{
    RoomCalibration calibration;
    const auto state = calibration.createState();
    EXPECT_TRUE(state.hasType("ROOM_CALIBRATION"));
    EXPECT_EQ((int) state.getProperty("version"), 1);
    ASSERT_EQ(state.getNumChildren(), 1);
    EXPECT_TRUE(state.getChild(0).hasType("REFERENCE"));
    EXPECT_EQ(state.getChild(0).getNumProperties(), 0);
    EXPECT_EQ(state.getChild(0).getNumChildren(), 0);
    EXPECT_EQ(calibration.getStatus(), "Not calibrated");
    EXPECT_EQ(calibration.getSampleRate(), 48000.0);
}

// Restores one tree per case and checks the stored gains, status, reference, saved children and
// applied filters together. The list of stored gains reaches up to the highest accepted index,
// with unmentioned slots below it filled with flat gains.
TEST(RoomCalibrationState, RestoreFollowsTheReaderRules)
{
    const auto a = rampGains(0.0), b = rampGains(3.0);
    auto infinite = a;
    // One non-finite band is enough to reject the whole SOURCE, not just that band.
    infinite[7] = std::numeric_limits<double>::infinity();
    auto huge = a;
    // Finite gains that are too large are limited to the bound with their sign kept, and the
    // remaining bands pass unchanged.
    huge[2] = 150.0;
    huge[5] = -150.0;
    auto bounded = a;
    bounded[2] = hlv::maximumCorrectionGainDb;
    bounded[5] = -hlv::maximumCorrectionGainDb;
    const ResponseEq::Gains flat {};

    struct Case
    {
        const char* name;
        juce::ValueTree state;
        std::vector<ResponseEq::Gains> stored;
        bool referenceKept;
    };
    // Indices 0 and 3 give four entries, with slots 1 and 2 flat. For a duplicate index the later
    // SOURCE wins. An unknown version drops the sources but still keeps the reference, and
    // children of other types are skipped.
    const std::vector<Case> cases {
        { "index 64", calibrationTree(1, { referenceTree(), sourceTree(64, a) }), {}, true },
        { "index -1", calibrationTree(1, { sourceTree(-1, a) }), {}, false },
        { "infinite gain", calibrationTree(1, { sourceTree(0, infinite), sourceTree(1, b) }), { flat, b }, false },
        { "version 2", calibrationTree(2, { referenceTree(), sourceTree(0, a) }), {}, true },
        { "duplicate index", calibrationTree(1, { sourceTree(1, a), sourceTree(1, b) }), { flat, b }, false },
        { "indices 0 and 3", calibrationTree(1, { referenceTree(), sourceTree(0, a), sourceTree(3, b) }), { a, flat, flat, b }, true },
        { "beyond the bound", calibrationTree(1, { sourceTree(0, huge) }), { bounded }, false },
        { "other children", calibrationTree(1, { juce::ValueTree("OTHER"), sourceTree(0, a) }), { a }, false },
        { "no tree", juce::ValueTree(), {}, false },
    };

    for (const auto& c : cases)
    {
        RoomCalibration calibration;
        // Slot 5 is filled beforehand so that each case proves a restore replaces the earlier
        // corrections instead of merging with them. Even an invalid tree has to clear it.
        calibration.storeCorrection(5, b);
        calibration.prepare(48000.0, 64);
        const auto generation = calibration.generation.load();
        calibration.restoreState(c.state);
        // The generation rises by one in every case, including those where nothing usable was
        // restored.
        EXPECT_EQ(calibration.generation.load(), generation + 1) << c.name;
        EXPECT_EQ(calibration.getStoredGains(), c.stored) << c.name;
        EXPECT_EQ(calibration.getStatus(), c.stored.empty() ? "Not calibrated" : "Restored room calibration") << c.name;
        EXPECT_EQ(calibration.getReference().isValid(), c.referenceKept) << c.name;
        if (c.referenceKept)
            EXPECT_TRUE(identicalTrees(calibration.getReference(), referenceTree())) << c.name;

        const auto saved = calibration.createState();
        // The saved tree holds one child per stored slot, flat ones included, plus the reference
        // only when the restored tree had one.
        EXPECT_EQ(saved.getNumChildren(), (int) c.stored.size() + (c.referenceKept ? 1 : 0)) << c.name;
        for (int slot = 0; slot < RoomCalibration::maxSpeakers; ++slot)
        {
            // A flat slot inside the stored range is compared with the design made from zero
            // gains, and a slot beyond the range with the identity.
            const auto expected = (size_t) slot < c.stored.size() ? ResponseEq::make(48000.0, c.stored[(size_t) slot])
                                                                  : ResponseEq::identity();
            ASSERT_EQ(appliedDesign(calibration, slot), expected) << c.name << " slot " << slot;
        }
    }
}

TEST(RoomCalibrationState, RoundTripKeepsEveryDouble)
{
    RoomCalibration first;
    // Only slots 0 and 2 are given, so the flat slot 1 has to survive the round trip as well. The
    // offsets 0.1 / 3.0 and -1e-9 produce gains that a shortened number format would alter.
    first.restoreState(calibrationTree(1, { referenceTree(), sourceTree(0, rampGains(0.1 / 3.0)), sourceTree(2, rampGains(-1e-9)) }));
    const auto saved = first.createState();

    RoomCalibration second;
    second.restoreState(saved);
    EXPECT_TRUE(identicalTrees(second.createState(), saved));
    EXPECT_EQ(second.getStoredGains(), first.getStoredGains());
}

// A restore before the first preparation designs at 48 kHz; preparations
// design the same gains again at their rate, and a rate of 0 publishes the
// identity rather than a design that is not a number.
TEST(RoomCalibrationState, PreparationRedesignsTheStoredGains)
{
    RoomCalibration calibration;
    const auto gains = rampGains(1.0);
    calibration.restoreState(calibrationTree(1, { sourceTree(0, gains) }));

    // With a rate of 0 the filter becomes the identity but the gains stay stored, which the 96 kHz
    // preparation below depends on.
    calibration.prepare(0.0, 64);
    EXPECT_EQ(appliedDesign(calibration, 0), ResponseEq::identity());
    EXPECT_EQ(calibration.getStoredGains().size(), 1u);

    // Saving and restoring while the rate is still 0 must neither lose the gains nor publish a
    // design made at some other rate.
    calibration.restoreState(calibration.createState());
    EXPECT_EQ(calibration.getStoredGains().size(), 1u);
    EXPECT_EQ(appliedDesign(calibration, 0), ResponseEq::identity());

    calibration.prepare(96000.0, 64);
    EXPECT_EQ(appliedDesign(calibration, 0), ResponseEq::make(96000.0, gains));
    calibration.invalidate();
    calibration.prepare(44100.0, 64);
    EXPECT_EQ(appliedDesign(calibration, 0), ResponseEq::make(44100.0, gains));
    // Neither the invalidation nor the preparations touch the status, so it still reports the
    // restore.
    EXPECT_EQ(calibration.getStatus(), "Restored room calibration");
}

// Pins the names and order of the reference properties, because saved states carry them and
// identicalTrees() compares by position.
TEST(RoomCalibrationState, ReferenceRecordsTheScene)
{
    hlv::RoomCalibrationScene scene;
    scene.room = hlv::roomDescriptionFromSize(5.0f, 6.0f, 3.0f);
    scene.listener = { 0.1f, 0.2f, 1.2f };
    scene.preset = hlv::presets[3];
    hlv::ListenerPose pose;
    pose.position = scene.listener;
    scene.layout = hlv::createSpeakerLayoutPreset(1, pose);
    hlv::RoomCalibrationResult result;
    result.wetTrim = 2.5;
    result.fitErrorDb = 0.4237;

    const auto reference = RoomCalibration::buildReference(scene, result);
    const juce::StringArray names { "distance", "mix", "early", "late", "x", "y", "z", "listenerX", "listenerY", "listenerZ",
                                    "directional", "lowCut", "highCut", "influence", "wetTrim", "fitErrorDb", "material0",
                                    "material1", "material2", "material3", "material4", "material5" };
    ASSERT_EQ(reference.getNumProperties(), names.size());
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(reference.getPropertyName(i).toString(), names[i]);
    EXPECT_DOUBLE_EQ((double) reference["x"], 5.0);
    EXPECT_DOUBLE_EQ((double) reference["y"], 6.0);
    EXPECT_DOUBLE_EQ((double) reference["z"], 3.0);
    // The tree keeps the full 0.4237, while the status text further down rounds it to 0.42.
    EXPECT_DOUBLE_EQ((double) reference["fitErrorDb"], 0.4237);
    // presets[3] uses material 3 on each surface except index 4, where it has material 1, so this
    // value shows that the surface order is kept.
    EXPECT_EQ((int) reference["material4"], 1);
    ASSERT_EQ(reference.getNumChildren(), 6);
    EXPECT_EQ((int) reference.getChild(5)["id"], 5);
    // Widening a float to double is exact, so the recorded position can be compared without a
    // wider tolerance.
    EXPECT_DOUBLE_EQ((double) reference.getChild(5)["x"], (double) scene.layout.speakers[5].position.x);
    EXPECT_EQ(RoomCalibration::calibratedStatus(result), "Room calibrated (0.42 dB fit error)");
    result.tailTruncated = true;
    EXPECT_EQ(RoomCalibration::calibratedStatus(result), "Room calibrated (0.42 dB fit error); tail measurement truncated");
}

namespace
{
// Callers choose only the layout: preset 1 has six loudspeakers. The sample rate keeps the scene's
// default unless a test overrides it.
hlv::RoomCalibrationScene threadScene(int layoutPreset)
{
    hlv::RoomCalibrationScene scene;
    scene.room = hlv::roomDescriptionFromSize(5.3f, 7.5f, 3.5f);
    scene.listener = { 0.0f, 0.9f, 1.2f };
    hlv::ListenerPose pose;
    pose.position = scene.listener;
    scene.layout = hlv::createSpeakerLayoutPreset(layoutPreset, pose);
    scene.preset = hlv::presets[1];
    return scene;
}

// Waits (at most a minute) until the calibration thread has left "Calibrating...".
juce::String settledStatus(const RoomCalibration& calibration)
{
    // Relies on schedule() having set the "Calibrating" status by the time it returns; otherwise
    // the loop would end at once with the previous status. After a timeout the text still starts
    // with "Calibrating", so the caller's check fails instead of hanging.
    for (int i = 0; i < 6000 && calibration.getStatus().startsWith("Calibrating"); ++i)
        juce::Thread::sleep(10);
    return calibration.getStatus();
}
} // namespace

// Follows one complete run from schedule() to its stored gains, saved state, published filters and
// status text.
TEST(RoomCalibrationThreads, RunStoresPublishesAndReports)
{
    RoomCalibration calibration;
    calibration.prepare(48000.0, 64);
    const auto scene = threadScene(1);
    calibration.schedule(scene);
    const auto status = settledStatus(calibration);
    ASSERT_TRUE(status.startsWith("Room calibrated (")) << status;
    EXPECT_TRUE(status.endsWith(" dB fit error)")) << status;

    const auto stored = calibration.getStoredGains();
    ASSERT_EQ(stored.size(), 6u);
    const auto state = calibration.createState();
    // The reference comes first, followed by six sources, so slot n is child n + 1 in the loop
    // below.
    ASSERT_EQ(state.getNumChildren(), 7);
    const auto reference = state.getChild(0);
    EXPECT_TRUE(reference.hasType("REFERENCE"));
    EXPECT_EQ(reference.getNumChildren(), 6);
    const double fitError = reference["fitErrorDb"];
    EXPECT_LE(fitError, 1.0);
    // Rebuilding the message from the saved fit error shows that the status and the state describe
    // the same run.
    EXPECT_EQ(status, "Room calibrated (" + juce::String(fitError, 2) + " dB fit error)");
    for (int slot = 0; slot < 6; ++slot)
    {
        EXPECT_EQ((int) state.getChild(slot + 1)["index"], slot);
        EXPECT_EQ(appliedDesign(calibration, slot), ResponseEq::make(48000.0, stored[(size_t) slot]));
    }
    EXPECT_EQ(appliedDesign(calibration, 6), ResponseEq::identity());
}

// An invalidation drops the running result; a later request is served.
TEST(RoomCalibrationThreads, InvalidationDropsTheRunningResult)
{
    // The lock keeps a result from landing between the look at the status and
    // the invalidation; a test thread that a busy machine held up past the
    // whole run starts again with a fresh calibration.
    std::unique_ptr<RoomCalibration> fresh;
    bool invalidatedMidRun = false;
    const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
    while (! invalidatedMidRun && juce::Time::getMillisecondCounter() < deadline)
    {
        // Assigning a new calibration destroys the previous one, and with it any run that was
        // still going.
        fresh = std::make_unique<RoomCalibration>();
        fresh->prepare(48000.0, 64);
        fresh->schedule(threadScene(3));
        juce::Thread::sleep(20); // the thread starts measuring meanwhile
        // The lock is released at the end of each pass, before the next pass replaces the object
        // that owns it. CriticalSection is re-entrant, so calls on this thread may take it again.
        const juce::ScopedLock lock(fresh->calibrationLock);
        invalidatedMidRun = fresh->getStatus().startsWith("Calibrating");
        if (invalidatedMidRun)
            fresh->invalidate();
    }
    ASSERT_TRUE(invalidatedMidRun);
    auto& calibration = *fresh;
    EXPECT_EQ(calibration.getStatus(), "Calibration cancelled; previous response retained");

    auto failing = threadScene(0);
    // A rate of 0 gives the later request an outcome of its own, so its status cannot be confused
    // with that of the cancelled run.
    failing.sampleRate = 0.0;
    calibration.schedule(failing);
    EXPECT_EQ(settledStatus(calibration), "Invalid calibration scene");
    // The rejected scene stores nothing, so an empty list and a lone REFERENCE also prove that the
    // cancelled run left nothing behind.
    EXPECT_TRUE(calibration.getStoredGains().empty());
    EXPECT_EQ(calibration.createState().getNumChildren(), 1);

    // Once settled, an invalidation leaves the status alone.
    calibration.invalidate();
    EXPECT_EQ(calibration.getStatus(), "Invalid calibration scene");
}

TEST(RoomCalibrationThreads, SilentLoudspeakerKeepsItsEarlierCorrection)
{
    RoomCalibration calibration;
    calibration.prepare(48000.0, 64);
    const auto earlier = rampGains(2.0);
    calibration.storeCorrection(1, earlier);
    auto scene = threadScene(1);
    // A disabled loudspeaker keeps its place in the layout. The run still yields six slots, and
    // slot 1 must hold the earlier gains instead of flat ones.
    scene.layout.speakers[1].enabled = false;
    calibration.schedule(scene);
    ASSERT_TRUE(settledStatus(calibration).startsWith("Room calibrated"));
    const auto stored = calibration.getStoredGains();
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[1], earlier);
    // Slot 0 has to differ from flat, which shows the run really stored new corrections around the
    // untouched slot.
    EXPECT_NE(stored[0], ResponseEq::Gains {});
}

TEST(RoomCalibrationThreads, SeventyLoudspeakersStoreSixtyFour)
{
    RoomCalibration calibration;
    calibration.prepare(48000.0, 64);
    auto scene = threadScene(0);
    scene.mix = 0.0f;
    scene.early = scene.late = 0.0f;
    // This is a copy, taken before clear() empties the vector it came from. The 70 entries then
    // alternate between its two loudspeakers.
    const auto pair = scene.layout.speakers;
    scene.layout.speakers.clear();
    for (int i = 0; i < 70; ++i)
        scene.layout.speakers.push_back(pair[(size_t) (i % 2)]);
    calibration.schedule(scene);
    ASSERT_TRUE(settledStatus(calibration).startsWith("Room calibrated"));
    // Corrections stop at 64 slots, but the reference still records a position for all 70
    // loudspeakers.
    EXPECT_EQ(calibration.getStoredGains().size(), 64u);
    EXPECT_EQ(calibration.createState().getChild(0).getNumChildren(), 70);
}

// Destroying the calibration while it measures ends the run and returns.
TEST(RoomCalibrationThreads, DestructionCancelsARun)
{
    // The three waits let destruction meet the run at different moments, from right after
    // schedule() onwards. There is no assertion: a hang or a crash is the failure.
    for (int wait : { 0, 5, 50 })
    {
        auto calibration = std::make_unique<RoomCalibration>();
        calibration->schedule(threadScene(3));
        juce::Thread::sleep(wait);
        calibration.reset();
    }
}

// Through the state's text form: a gain that needs all its digits is read
// back correctly rounded, so the second save writes the same text.
TEST(RoomCalibrationState, TextRoundTripWritesTheSameGains)
{
    auto gains = rampGains(0.1 / 3.0);
    gains[0] = 0.0008838135542787243;
    gains[1] = -0.00155129995449263;
    RoomCalibration first;
    first.restoreState(calibrationTree(1, { referenceTree(), sourceTree(0, gains) }));
    const auto savedText = first.createState().toXmlString();

    RoomCalibration second;
    // Properties read from XML arrive as strings, so restoreState() has to parse the gains.
    // Comparing the two texts avoids the type difference that identicalTrees() would report.
    second.restoreState(juce::ValueTree::fromXml(savedText));
    EXPECT_EQ(second.createState().toXmlString(), savedText);
}
