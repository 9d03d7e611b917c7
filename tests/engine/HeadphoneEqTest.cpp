/*
 * Drives `hlv::HeadphoneEq` from both of its sides. `setConfiguration` stores the settings, fills
 * `pendingSpec` and raises `pendingChangeCount`; a later `process` call takes them, loads them
 * into the bank not in use and fades over to it. The two counters, `nextBank`, `currentBank` and
 * `crossfadeRemaining` are read directly to see how far a change has got. The helpers build small
 * configurations and feed signals through in blocks, and the last test lets an audio thread, a
 * reading thread and the setting thread run at once.
 */
#include <gtest/gtest.h>

#include "tests/engine/EqReference.h"
#include "engine/binaural/HeadphoneEq.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
using morvel::CurvePreset;

// A configuration whose only effect is its preamp: one disabled filter.
morvel::EqConfig preampOnly(double preampDb)
{
    morvel::EqConfig config;
    config.preampDb = preampDb;
    // The filter keeps its default values but still counts, so a taken specification reports one
    // filter even though the sound changes by the preamp alone.
    config.filterCount = 1;
    config.sourceFileName = "preamp.txt";
    return config;
}

// One enabled peaking filter with a Q of 1.0 in slot 0. `filterCount` has to cover the slot, and
// the preamp stays at its default.
morvel::EqConfig peakAt(double frequencyHz, double gainDb)
{
    morvel::EqConfig config;
    config.filters[0].enabled = true;
    config.filters[0].type = morvel::EqFilterType::peaking;
    config.filters[0].frequencyHz = frequencyHz;
    config.filters[0].gainDb = gainDb;
    config.filters[0].q = 1.0;
    config.filterCount = 1;
    return config;
}

// With `custom` set, the pending specification carries curve preset 0, so no correction curve is
// mixed into the expected gains, while `eq.curvePreset` keeps its value. The flag and the call
// share one hold of the lock; a JUCE critical section can be entered again by the same thread, so
// the callee may lock it too.
void setWithoutCurve(hlv::HeadphoneEq& eq, std::optional<morvel::EqConfig> config)
{
    const juce::ScopedLock lock(eq.lock);
    eq.custom = true;
    eq.setConfiguration(std::move(config), eq.curvePreset);
}

// Runs a signal through the holder in host-sized blocks; both channels get x.
struct Runner
{
    hlv::HeadphoneEq& eq;
    int blockSize = 256;
    std::vector<float> left, right;

    // Replaces both buffers with the input and filters them in place, so afterwards they hold the
    // output and the result of an earlier run is gone. The state of `eq` carries on from run to
    // run. The last block may be short: 9600 samples give 37 blocks of 256 and one of 128.
    void run(const std::vector<float>& x)
    {
        left = x;
        right = x;
        for (std::size_t start = 0; start < x.size(); start += static_cast<std::size_t>(blockSize))
            block(start, std::min(x.size() - start, static_cast<std::size_t>(blockSize)));
    }

    void block(std::size_t start, std::size_t n)
    {
        // The pointers go into the middle of the buffers, so `process` writes its output over the
        // same samples. The caller must keep start + n within the buffers; nothing here checks it.
        float* channels[] = { left.data() + start, right.data() + start };
        eq.process(channels, 2, static_cast<int>(n));
    }
};

// The phase starts at zero on every call, so a second call with the same arguments gives the very
// same samples and can serve as the untouched reference.
std::vector<float> sine(double frequencyHz, double sampleRate, std::size_t length, float amplitude = 0.25f)
{
    std::vector<float> x(length);
    for (std::size_t t = 0; t < length; ++t)
        x[t] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequencyHz * static_cast<double>(t) / sampleRate));
    return x;
}

// Amplitude gain, 10^(dB/20): -6 dB gives about 0.501, 9 dB about 2.818 and -20 dB gives 0.1.
float dbToGain(double db)
{
    return std::pow(10.0f, static_cast<float>(db) * 0.05f);
}
} // namespace

TEST(HeadphoneEqHolder, SetConfigurationStoresPresetAndHandsOverASpecification)
{
    hlv::HeadphoneEq eq;
    EXPECT_EQ(eq.curvePreset, CurvePreset::inEar711Gras);
    EXPECT_EQ(eq.pendingSpec.curvePreset, 1);
    EXPECT_FALSE(eq.pendingSpec.hasConfig);

    // Presets 0 and 5 are replaced by `inEar711Gras`, which has the value 1, but the configuration
    // itself is still handed over. Both calls therefore count as changes.
    eq.setConfiguration(peakAt(1000.0, 3.0), static_cast<CurvePreset>(0));
    EXPECT_EQ(eq.curvePreset, CurvePreset::inEar711Gras);
    eq.setConfiguration(peakAt(1000.0, 3.0), static_cast<CurvePreset>(5));
    EXPECT_EQ(eq.curvePreset, CurvePreset::inEar711Gras);
    EXPECT_EQ(eq.pendingChangeCount, 2u);

    eq.setConfiguration(preampOnly(-4.0), CurvePreset::overEar711Gras);
    EXPECT_TRUE(eq.pendingSpec.hasConfig);
    EXPECT_EQ(eq.pendingSpec.preampDb, -4.0);
    EXPECT_EQ(eq.pendingSpec.filterCount, 1u);
    EXPECT_EQ(eq.pendingSpec.curvePreset, 2);

    {
        // Setting the same configuration again with `custom` on hands over preset 0, while the
        // stored preset stays `overEar711Gras` and so survives the custom mode.
        const juce::ScopedLock lock(eq.lock);
        eq.custom = true;
        eq.setConfiguration(eq.config, eq.curvePreset);
    }
    EXPECT_EQ(eq.pendingSpec.curvePreset, 0);
    EXPECT_EQ(eq.curvePreset, CurvePreset::overEar711Gras);

    eq.setConfiguration(std::nullopt, CurvePreset::inEar5128);
    EXPECT_FALSE(eq.config.has_value());
    EXPECT_FALSE(eq.pendingSpec.hasConfig);
    EXPECT_EQ(eq.pendingSpec.filterCount, 0u);
    EXPECT_EQ(eq.curvePreset, CurvePreset::inEar5128);
    // Two calls with out-of-range presets, the preamp, the custom one and the unload make five
    // changes. None has been taken, because `process` has not run.
    EXPECT_EQ(eq.pendingChangeCount, 5u);
    EXPECT_EQ(eq.takenChangeCount, 0u);
}

TEST(HeadphoneEqHolder, CrossfadeIsLinearOverThirtyMilliseconds)
{
    struct Case
    {
        // The expected length is 0.03 times the sample rate: 48000 gives 1440 samples and 44100
        // gives 1323.
        double sampleRate;
        int length;
    };
    for (const auto c : { Case { 48000.0, 1440 }, Case { 44100.0, 1323 } })
    {
        SCOPED_TRACE(c.sampleRate);
        hlv::HeadphoneEq eq;
        eq.prepare(c.sampleRate);
        EXPECT_EQ(eq.engine.crossfadeLength, c.length);
        // Bank 0 is current and unconfigured at this point, so it passes the input through. The
        // preamp goes to bank 1, and the fade runs from x to x times the gain.
        setWithoutCurve(eq, preampOnly(-6.0));

        const auto x = sine(997.0, c.sampleRate, 4096);
        Runner runner { eq };
        runner.run(x);

        const float g = dbToGain(-6.0);
        for (std::size_t t = 0; t < x.size(); ++t)
        {
            // Weight of the new bank, which comes to t / length: 0 at the first sample, 0.5 at
            // sample 720 of 1440, and 1 from the end of the fade on. Halfway through a fade to -6
            // dB the output is therefore about 0.75 times the input.
            const float f = t < static_cast<std::size_t>(c.length)
                                ? 1.0f - static_cast<float>(c.length - static_cast<int>(t)) / static_cast<float>(c.length)
                                : 1.0f;
            const float expected = x[t] + f * (x[t] * g - x[t]);
            ASSERT_NEAR(runner.left[t], expected, 1e-6f) << "sample " << t;
            ASSERT_EQ(runner.left[t], runner.right[t]);
        }
        // A `nextBank` of -1 means that no fade is running; the bank faded to has become the
        // current one.
        EXPECT_EQ(eq.engine.nextBank, -1);
        EXPECT_EQ(eq.engine.currentBank, 1);
        EXPECT_EQ(eq.takenChangeCount, 1u);
    }
}

TEST(HeadphoneEqHolder, BankChangeIsClickFree)
{
    // From one peaking filter to a very different one on a tone at both centres:
    // no output step during the change is larger than the steady signal's own.
    hlv::HeadphoneEq eq;
    eq.prepare(48000.0);
    setWithoutCurve(eq, peakAt(1000.0, 9.0));

    auto x = sine(1000.0, 48000.0, 48000);
    const auto tone2 = sine(3000.0, 48000.0, 48000);
    for (std::size_t t = 0; t < x.size(); ++t)
        x[t] += tone2[t];

    Runner runner { eq };
    runner.left = x;
    runner.right = x;
    // The last of these blocks starts at 11776 and ends at 12032, which is where the second loop
    // continues. The stream has no gap that could itself cause a step.
    for (std::size_t start = 0; start < 12000; start += 256)
        runner.block(start, 256);
    setWithoutCurve(eq, peakAt(3000.0, 9.0));
    for (std::size_t start = 12032; start < x.size(); start += 256)
        runner.block(start, std::min<std::size_t>(256, x.size() - start));

    // Largest difference between neighbouring output samples. It reads the sample before `from`,
    // so `from` must be at least 1.
    const auto maxStep = [&](std::size_t from, std::size_t to) {
        float largest = 0.0f;
        for (std::size_t t = from; t < to; ++t)
            largest = std::max(largest, std::abs(runner.left[t] - runner.left[t - 1]));
        return largest;
    };
    // Both reference windows start well after a fade has ended, so they measure the settled
    // filters. The window for the change runs from 12000 to 13728, which covers the 1440 samples
    // of the fade and one more block.
    const float before = maxStep(6000, 12000);
    const float after = maxStep(30000, 48000);
    const float during = maxStep(12000, 12032 + 1440 + 256);
    EXPECT_LE(during, std::max(before, after) * 1.001f);

    // The new filter is in force: 9 dB at 3 kHz, 0 dB-ish at 1 kHz.
    float peak = 0.0f;
    // Without a boost the two tones of 0.25 cannot exceed 0.5 together, so a peak above 0.25 *
    // 2.818, about 0.705, needs a filter at work.
    for (std::size_t t = 40000; t < 48000; ++t)
        peak = std::max(peak, std::abs(runner.left[t]));
    EXPECT_GT(peak, 0.25f * dbToGain(9.0));
}

TEST(HeadphoneEqHolder, ChangesDuringAFadeWaitAndOnlyTheLastIsHeard)
{
    hlv::HeadphoneEq eq;
    eq.prepare(48000.0);
    // With a constant input of 1 the output sample is the gain in force. The buffer is four fades
    // long, and each fade takes three blocks of 480.
    const std::vector<float> ones(1440 * 4, 1.0f);
    Runner runner { eq, 480 };
    runner.left = ones;
    runner.right = ones;

    setWithoutCurve(eq, preampOnly(-6.0));
    runner.block(0, 480);
    EXPECT_EQ(eq.engine.nextBank, 1);

    // Both changes arrive with 960 samples of the first fade left. The second overwrites the first
    // in `pendingSpec`, so -12 dB is not heard at all.
    setWithoutCurve(eq, preampOnly(-12.0));
    setWithoutCurve(eq, preampOnly(-20.0));
    runner.block(480, 480);
    runner.block(960, 480);
    EXPECT_EQ(eq.takenChangeCount, 1u) << "nothing is taken while a fade runs";
    EXPECT_EQ(eq.engine.crossfadeRemaining, 0);
    EXPECT_EQ(eq.engine.nextBank, -1) << "the first fade ended with this block";

    runner.block(1440, 480);
    // The count jumps from 1 to 3 because taking a specification catches up with the pending
    // count, not with one change at a time. The new settings go to bank 0, which the first fade
    // has left free.
    EXPECT_EQ(eq.takenChangeCount, 3u);
    EXPECT_EQ(eq.engine.nextBank, 0);
    EXPECT_NEAR(runner.left[1440], dbToGain(-6.0), 1e-6f) << "the new bank starts with weight 0";
    EXPECT_EQ(eq.engine.crossfadeRemaining, 1440 - 480);

    // The second fade started at sample 1440 and ends at 2880, long before the last sample is
    // checked.
    for (std::size_t start = 1920; start < ones.size(); start += 480)
        runner.block(start, 480);
    EXPECT_NEAR(runner.left.back(), dbToGain(-20.0), 1e-6f);
}

TEST(HeadphoneEqHolder, UnloadFadesToTheUnfilteredSignal)
{
    hlv::HeadphoneEq eq;
    eq.prepare(48000.0);
    setWithoutCurve(eq, preampOnly(-6.0));
    const auto x = sine(440.0, 48000.0, 2048);
    Runner runner { eq };
    // 2048 samples outlast the fade of 1440, so the unload below starts from a settled bank at -6
    // dB.
    runner.run(x);

    eq.setConfiguration(std::nullopt, eq.curvePreset);
    runner.run(sine(440.0, 48000.0, 4096));
    const float g = dbToGain(-6.0);
    const auto y = sine(440.0, 48000.0, 4096);
    for (std::size_t t = 0; t < 1440; ++t)
    {
        const float f = 1.0f - static_cast<float>(1440 - static_cast<int>(t)) / 1440.0f;
        ASSERT_NEAR(runner.left[t], y[t] * g + f * (y[t] - y[t] * g), 1e-6f) << t;
    }
    // After the fade the comparison is exact: an unconfigured bank must hand the samples on bit
    // for bit, not multiplied by some gain near 1.
    for (std::size_t t = 1440; t < y.size(); ++t)
        ASSERT_EQ(runner.left[t], y[t]);
    EXPECT_FALSE(eq.engine.banks[static_cast<std::size_t>(eq.engine.currentBank)].configured);
}

TEST(HeadphoneEqHolder, PendingCurvePresetIsLimited)
{
    // Each pair is the preset written into the specification and the one the bank must end up
    // with. 9 and -3 become 1, while 0, meaning no correction, and 3 are kept.
    for (const auto [given, applied] : { std::pair { 9, 1 }, std::pair { -3, 1 }, std::pair { 0, 0 }, std::pair { 3, 3 } })
    {
        SCOPED_TRACE(given);
        hlv::HeadphoneEq eq;
        eq.prepare(48000.0);
        eq.setConfiguration(preampOnly(0.0), CurvePreset::inEar711Gras);
        {
            // Writing into `pendingSpec` directly goes round the check in `setConfiguration`, so
            // what is tested is the limit applied when the audio side takes the specification. The
            // spin lock guards that hand-over.
            const juce::SpinLock::ScopedLockType lock(eq.pendingLock);
            eq.pendingSpec.curvePreset = given;
        }
        float sample = 0.0f;
        float* channels[] = { &sample, &sample };
        eq.process(channels, 1, 1);
        const auto& bank = eq.engine.banks[1];
        EXPECT_EQ(bank.curvePreset, applied);
        // Presets count from 1 and the profile table from 0, so preset 3 takes its section count
        // from `correctionProfiles[2]`. Preset 0 has no profile and must not index the table.
        EXPECT_EQ(bank.correctionSectionCount, applied == 0 ? 0u : static_cast<std::size_t>(
                                                                     morvel::correctionProfiles[applied - 1].count));
    }
}

TEST(HeadphoneEqHolder, AudioSideEdgeCases)
{
    hlv::HeadphoneEq eq;
    eq.prepare(48000.0);

    // A block of no samples takes the pending settings; the fade starts with the next samples.
    auto config = peakAt(1000.0, 6.0);
    // The second filter is a disabled copy inside `filterCount`. It is thus part of the
    // configuration, and only its flag keeps it from being run.
    config.filters[1] = config.filters[0];
    config.filters[1].enabled = false;
    config.filterCount = 2;
    setWithoutCurve(eq, config);
    // With zero samples the channel pointers must not be followed, so null pointers have to be
    // accepted here.
    float* none[] = { nullptr, nullptr };
    eq.process(none, 2, 0);
    EXPECT_EQ(eq.takenChangeCount, 1u);
    EXPECT_EQ(eq.engine.crossfadeRemaining, 1440);

    const auto x = sine(1000.0, 48000.0, 9600);
    Runner runner { eq };
    runner.run(x);
    const auto& bank = eq.engine.banks[1];
    // The first index is the filter and the second the channel. A state that is no longer zero
    // shows that the enabled filter has run.
    EXPECT_NE(bank.biquads[0][0].z1, 0.0f);
    EXPECT_EQ(bank.biquads[1][0].z1, 0.0f) << "a disabled filter's state stays untouched";
    EXPECT_EQ(bank.biquads[1][1].z2, 0.0f);

    // The full path: a 6 dB peak doubles a tone at its centre.
    float peak = 0.0f;
    for (std::size_t t = 4800; t < x.size(); ++t)
        peak = std::max(peak, std::abs(runner.left[t]));
    EXPECT_NEAR(peak, 0.25f * dbToGain(6.0), 0.002f);

    // A non-finite sample passes unfiltered and leaves the filters working.
    std::vector<float> burst(512, 0.1f);
    // An infinity that entered a recursive filter would stay in its state and spoil each later
    // sample, so the sample has to bypass the state for the rest to remain finite.
    burst[10] = std::numeric_limits<float>::infinity();
    runner.run(burst);
    EXPECT_TRUE(std::isinf(runner.left[10]));
    for (std::size_t t = 11; t < burst.size(); ++t)
        ASSERT_TRUE(std::isfinite(runner.left[t])) << t;

    // Preparation in the middle of a fade keeps the fade and recomputes.
    setWithoutCurve(eq, preampOnly(-100.0));
    // 100 samples are far less than the 1440 of a fade, so `prepare` is called while the fade to
    // bank 0 is still running.
    runner.run(std::vector<float>(100, 1.0f));
    const auto remaining = eq.engine.crossfadeRemaining;
    eq.prepare(48000.0);
    EXPECT_EQ(eq.engine.nextBank, 0);
    EXPECT_EQ(eq.engine.crossfadeRemaining, remaining);
    // `prepare` marks the coefficients as out of date and clears the filter states, even in the
    // bank being faded out, but leaves the bank choice and the remaining fade length alone.
    EXPECT_EQ(eq.engine.coefficientsFresh, 0);
    EXPECT_EQ(eq.engine.banks[1].biquads[0][0].z1, 0.0f);

    // A preamp of -100 dB silences the equalised signal.
    runner.run(std::vector<float>(2048, 1.0f));
    // By the formula -100 dB would still leave 0.00001 of the signal. The exact zero shows that
    // this level is treated as silence.
    EXPECT_EQ(runner.left.back(), 0.0f);
    EXPECT_EQ(runner.right.back(), 0.0f);
}

TEST(HeadphoneEqThreads, MessageThreadSetsWhileAudioThreadTakes)
{
    hlv::HeadphoneEq eq;
    eq.prepare(8000.0); // a 240-sample fade keeps the run short
    constexpr int configurations = 200;
    std::atomic<bool> writing { true };

    std::thread audio([&] {
        std::vector<float> left(64, 0.5f), right(64, -0.5f);
        float* channels[] = { left.data(), right.data() };
        // Blocks run after the last change: 20 * 64 = 1280 samples, enough to finish a fade of 240
        // that is still running and then the final one.
        int settleBlocks = 20;
        while (writing.load() || settleBlocks-- > 0)
        {
            std::fill(left.begin(), left.end(), 0.5f);
            eq.process(channels, 2, 64);
        }
    });
    std::thread editor([&] {
        while (writing.load())
        {
            // The check and the read share one hold of the lock, since the main thread keeps
            // replacing this optional.
            const juce::ScopedLock lock(eq.lock);
            if (eq.config)
                ASSERT_LE(eq.config->preampDb, 0.0);
        }
    });

    for (int i = 1; i <= configurations; ++i)
    {
        // Cycles through the presets 1 to 4. Every seventh change unloads the configuration
        // instead, so both kinds of hand-over are mixed.
        const auto preset = static_cast<CurvePreset>(1 + i % 4);
        if (i % 7 == 0)
            eq.setConfiguration(std::nullopt, preset);
        else
            eq.setConfiguration(preampOnly(-0.1 * i), preset);
    }
    eq.setConfiguration(preampOnly(-20.0), CurvePreset::none);
    // Cleared only after the final configuration is set, so all the settling blocks come after it.
    // The joins must precede the checks, which read the engine's fields without a lock.
    writing.store(false);
    audio.join();
    editor.join();

    EXPECT_EQ(eq.pendingChangeCount, static_cast<std::uint64_t>(configurations + 1));
    EXPECT_EQ(eq.takenChangeCount, eq.pendingChangeCount);
    const auto& bank = eq.engine.banks[static_cast<std::size_t>(eq.engine.currentBank)];
    EXPECT_EQ(eq.engine.nextBank, -1);
    EXPECT_TRUE(bank.configured);
    EXPECT_EQ(bank.preampDb, -20.0);
    EXPECT_EQ(bank.curvePreset, 1) << "CurvePreset::none is stored as 1";
}
