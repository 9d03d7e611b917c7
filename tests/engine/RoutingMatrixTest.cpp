/*
 * Checks the matrix that routes input channels to loudspeakers, from the stored settings to the
 * gains and delays derived from them. Cells and loudspeaker bytes are atomics that one thread
 * writes; cellTarget and soundingSpeakerMask turn them into linear gain, delay in samples and a
 * bit mask. prepare sizes the buffers and sets the ramp state to those targets, so it has to run
 * before audio and before a reading thread starts. The last test edits and reads at the same time
 * and requires in-range values, not a consistent snapshot.
 */
#include <gtest/gtest.h>

#include "engine/binaural/RoutingMatrix.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

namespace
{
constexpr int n = hlv::RoutingMatrix::maxChannels;

// Gives cells, flags and delays values that differ from the defaults, so a reset that skips a
// field is noticed. The cell values lie inside the clamps of store and are kept as written.
void fillWithJunk(hlv::RoutingMatrix& m)
{
    for (int s = 0; s < n; ++s)
    {
        for (int i = 0; i < n; ++i)
            m.cells[static_cast<size_t>(s)][static_cast<size_t>(i)].store(-12.0f, 0.25f, 3);
        m.speakerFlags[static_cast<size_t>(s)].store(hlv::RoutingMatrix::soloFlag | hlv::RoutingMatrix::muteFlag);
        m.speakerDelay[static_cast<size_t>(s)].store(0.05f);
    }
}
} // namespace

// Before prepare the counts and a 48 kHz rate are already usable, while block size, ramp and delay
// lengths are 0 and no buffer memory is held.
TEST(RoutingMatrix, ConstructsAsStereoDiagonal)
{
    auto m = std::make_unique<hlv::RoutingMatrix>();
    EXPECT_EQ(m->inputCount.load(), 16);
    EXPECT_EQ(m->speakerCount.load(), 2);
    EXPECT_EQ(m->sampleRate, 48000.0);
    EXPECT_EQ(m->blockSize, 0);
    EXPECT_EQ(m->delayLength, 0);
    EXPECT_EQ(m->rampSamples, 0);
    EXPECT_TRUE(m->delayMemory.empty());
    EXPECT_EQ(m->feedBuffer.getNumChannels(), 0);
    for (int s = 0; s < n; ++s)
    {
        EXPECT_EQ(m->speakerFlags[static_cast<size_t>(s)].load(), 0);
        EXPECT_EQ(m->speakerDelay[static_cast<size_t>(s)].load(), 0.0f);
    }
}

TEST(RoutingMatrix, ResetToDiagonal)
{
    struct Case
    {
        int inputs, speakers;
        bool clearSpeakerFlags;
        int expectedInputs, expectedSpeakers, expectedRouted;
    };
    // Counts are clamped to 0..64, so -5 becomes 0 and 100 becomes 64. The number of routed cells
    // is the smaller of the two clamped counts: 16 x 2 gives 2, 3 x 10 gives 3 and 0 x 64 gives 0.
    const Case cases[] {
        { 16, 2, true, 16, 2, 2 },
        { -5, 100, false, 0, 64, 0 },
        { 64, 64, true, 64, 64, 64 },
        { 3, 10, false, 3, 10, 3 },
    };

    auto m = std::make_unique<hlv::RoutingMatrix>();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.inputs) + " x " + std::to_string(c.speakers));
        // Filled again for each case, because the previous reset has already cleaned the cells.
        fillWithJunk(*m);
        m->resetToDiagonal(c.inputs, c.speakers, c.clearSpeakerFlags);

        EXPECT_EQ(m->inputCount.load(), c.expectedInputs);
        EXPECT_EQ(m->speakerCount.load(), c.expectedSpeakers);

        int routed = 0;
        for (int s = 0; s < n; ++s)
        {
            for (int i = 0; i < n; ++i)
            {
                const auto& cell = m->cells[static_cast<size_t>(s)][static_cast<size_t>(i)];
                // The loops run over the full matrix, so cells beyond the counts must be cleared
                // too, and diagonal cells past the smaller count stay unrouted.
                const bool onDiagonal = s == i && i < c.expectedRouted;
                EXPECT_EQ(cell.gainDb.load(), 0.0f);
                EXPECT_EQ(cell.delay.load(), 0.0f);
                EXPECT_EQ(cell.flags.load(), onDiagonal ? hlv::RoutingCell::routedFlag : 0);
                routed += cell.flags.load() != 0 ? 1 : 0;
            }
            // With clearSpeakerFlags false, solo and mute must survive on all loudspeakers, not
            // just on those in use.
            const uint8_t expectedSpeakerFlags =
                c.clearSpeakerFlags ? 0 : (hlv::RoutingMatrix::soloFlag | hlv::RoutingMatrix::muteFlag);
            EXPECT_EQ(m->speakerFlags[static_cast<size_t>(s)].load(), expectedSpeakerFlags);
            EXPECT_EQ(m->speakerDelay[static_cast<size_t>(s)].load(), 0.05f) << "never touched by a reset";
        }
        EXPECT_EQ(routed, c.expectedRouted);
    }
}

TEST(RoutingMatrix, CellStoreClampsIntoRange)
{
    hlv::RoutingCell cell;
    // Gain is held to -60..12 dB and delay to 0..0.5 s. Values that are not finite become 0, so an
    // infinite gain ends at 0 dB and not at the 12 dB limit.
    const struct
    {
        float gainDb, delay, expectedGainDb, expectedDelay;
    } cases[] {
        { -80.0f, -1.0f, -60.0f, 0.0f },
        { 20.0f, 2.0f, 12.0f, 0.5f },
        { NAN, NAN, 0.0f, 0.0f },
        { INFINITY, -INFINITY, 0.0f, 0.0f },
        { -6.0f, 0.1f, -6.0f, 0.1f },
    };
    for (const auto& c : cases)
    {
        // Of the eight bits in 0xff just the two known flags may remain.
        cell.store(c.gainDb, c.delay, 0xff);
        EXPECT_EQ(cell.gainDb.load(), c.expectedGainDb);
        EXPECT_EQ(cell.delay.load(), c.expectedDelay);
        EXPECT_EQ(cell.flags.load(), hlv::RoutingCell::routedFlag | hlv::RoutingCell::polarityInvertedFlag);
    }
}

TEST(RoutingMatrix, SoloAndMuteDecideWhoSounds)
{
    using M = hlv::RoutingMatrix;
    // The second argument says whether any solo is active. Solo lets a loudspeaker through in that
    // case, but mute wins over solo.
    EXPECT_TRUE(M::speakerSounds(0, false));
    EXPECT_FALSE(M::speakerSounds(0, true));
    EXPECT_TRUE(M::speakerSounds(M::soloFlag, true));
    EXPECT_FALSE(M::speakerSounds(M::muteFlag, false));
    EXPECT_FALSE(M::speakerSounds(M::soloFlag | M::muteFlag, true));

    auto m = std::make_unique<M>();
    m->resetToDiagonal(8, 8, true);
    m->speakerFlags[5].store(M::muteFlag);
    // Bit s stands for loudspeaker s. The mask is narrowed to the eight in use, which leaves 0xdf
    // once bit 5 is cleared.
    EXPECT_EQ(m->soundingSpeakerMask() & 0xffu, 0xffu & ~(1u << 5)) << "no solo: all but the muted one";

    m->speakerFlags[3].store(M::soloFlag);
    EXPECT_EQ(m->soundingSpeakerMask(), uint64_t { 1 } << 3) << "only the soloed one";

    // A solo beyond the loudspeakers in use does not silence the others.
    m->speakerFlags[3].store(0);
    // The solo search must stop at the loudspeaker count of 8. If it looked at number 20, the
    // first eight would all fall silent.
    m->speakerFlags[20].store(M::soloFlag);
    EXPECT_EQ(m->soundingSpeakerMask() & 0xffu, 0xffu & ~(1u << 5));
}

TEST(RoutingMatrix, CellTargets)
{
    auto m = std::make_unique<hlv::RoutingMatrix>();
    m->speakerDelay[1].store(0.5f); // clamped to 0.12 s on read

    // -6 dB is 10^(-6 / 20) = 0.501187, and 0.01 s at the default 48 kHz is 480 samples. An
    // unrouted or silenced cell drops its gain to 0 but keeps its delay, and inverted polarity
    // just turns the sign. The last row adds the cell's 0.5 s to the loudspeaker's clamped 0.12 s,
    // giving 0.62 s.
    const struct
    {
        float gainDb, delay;
        uint8_t flags;
        int speaker;
        bool sounding;
        float expectedGain, expectedDelaySamples;
    } cases[] {
        { -6.0f, 0.01f, hlv::RoutingCell::routedFlag, 0, true, 0.501187f, 480.0f },
        { -6.0f, 0.01f, hlv::RoutingCell::routedFlag | hlv::RoutingCell::polarityInvertedFlag, 0, true, -0.501187f, 480.0f },
        { -6.0f, 0.01f, 0, 0, true, 0.0f, 480.0f },
        { -6.0f, 0.01f, hlv::RoutingCell::routedFlag, 0, false, 0.0f, 480.0f },
        { 0.0f, 0.5f, hlv::RoutingCell::routedFlag, 1, true, 1.0f, 0.62f * 48000.0f },
    };
    for (const auto& c : cases)
    {
        m->cells[static_cast<size_t>(c.speaker)][0].store(c.gainDb, c.delay, c.flags);
        const hlv::CellTarget t = m->cellTarget(c.speaker, 0, c.sounding);
        EXPECT_NEAR(t.gain, c.expectedGain, 1e-5f);
        EXPECT_NEAR(t.delaySamples, c.expectedDelaySamples, 1e-2f);
    }

    // Written around the clamps (the state restore stores members directly).
    auto& cell = m->cells[0][0];
    // Direct stores bypass the -60 dB floor, so cellTarget has to cope with such values itself.
    cell.gainDb.store(-100.0f);
    EXPECT_EQ(m->cellTarget(0, 0, true).gain, 0.0f) << "-100 dB or below is silence even when routed";
    cell.gainDb.store(-99.0f);
    // -99 dB is still a gain of about 0.00001, so silence starts exactly at -100 dB.
    EXPECT_GT(m->cellTarget(0, 0, true).gain, 0.0f);
    // A NaN delay must be caught on read, as it would otherwise end up in a position within the
    // delay memory.
    cell.delay.store(NAN);
    EXPECT_EQ(m->cellTarget(0, 0, true).delaySamples, 0.0f);
}

TEST(RoutingMatrix, PreparationValues)
{
    struct Case
    {
        double rate;
        int block, inputs, speakers;
        double expectedRate;
        int expectedRamp, expectedDelayLength, expectedInputs, expectedSpeakers;
    };
    // The ramp lasts 20 ms but at least one sample: 48000 * 0.02 = 960, while 10 * 0.02 = 0.2 is
    // raised to 1. The delay length covers 0.62 s plus three samples: 29760 + 3 = 29763 and 27342
    // + 3 = 27345. A rate of 0 or NaN falls back to 48000, but a low positive rate such as 10 is
    // kept.
    const Case cases[] {
        { 48000.0, 512, 6, 12, 48000.0, 960, 29763, 6, 12 },
        { 44100.0, 256, 2, 2, 44100.0, 882, 27345, 2, 2 },
        { 0.0, 128, 100, -3, 48000.0, 960, 29763, 64, 0 },
        { NAN, 64, 2, 2, 48000.0, 960, 29763, 2, 2 },
        { 10.0, 16, 2, 2, 10.0, 1, 9, 2, 2 },
    };

    auto m = std::make_unique<hlv::RoutingMatrix>();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rate);
        // A leftover write position could lie outside a shorter delay memory, so prepare must
        // return it to 0.
        m->writePosition = 17;
        m->prepare(c.rate, c.block, c.inputs, c.speakers);
        EXPECT_EQ(m->sampleRate, c.expectedRate);
        EXPECT_EQ(m->rampSamples, c.expectedRamp);
        EXPECT_EQ(m->delayLength, c.expectedDelayLength);
        EXPECT_EQ(m->blockSize, c.block);
        EXPECT_EQ(m->writePosition, 0);
        EXPECT_EQ(m->inputCount.load(), c.expectedInputs);
        EXPECT_EQ(m->speakerCount.load(), c.expectedSpeakers);
        // Memory and feed buffer are sized for 64 channels whatever the counts are, so a later
        // change of counts needs no new allocation.
        EXPECT_EQ(m->delayMemory.size(), static_cast<size_t>(64 * c.expectedDelayLength));
        EXPECT_EQ(m->feedBuffer.getNumChannels(), 64);
        EXPECT_EQ(m->feedBuffer.getNumSamples(), c.block);
    }
}

// Without this, playback would begin with a fade or a delay sweep from stale values.
TEST(RoutingMatrix, PreparationStartsEveryRampAtItsTarget)
{
    auto m = std::make_unique<hlv::RoutingMatrix>();
    m->resetToDiagonal(4, 4, true);
    m->cells[1][1].store(-6.0f, 0.1f, hlv::RoutingCell::routedFlag | hlv::RoutingCell::polarityInvertedFlag);
    m->speakerFlags[2].store(hlv::RoutingMatrix::muteFlag);
    // Leftovers of an unfinished ramp; prepare has to wipe them, or the gain and delay would go on
    // moving away from their targets.
    m->runtime[0][0].gainRampRemaining = 99;
    m->runtime[3][3].delayStep = 1.0f;

    m->prepare(48000.0, 256, 4, 4);

    const auto& inverted = m->runtime[1][1];
    EXPECT_NEAR(inverted.gain, -0.501187f, 1e-5f);
    EXPECT_EQ(inverted.gain, inverted.targetGain);
    // 0.1 s * 48000 = 4800 samples.
    EXPECT_NEAR(inverted.delaySamples, 4800.0f, 1e-2f);
    EXPECT_EQ(inverted.delaySamples, inverted.targetDelaySamples);
    EXPECT_EQ(m->runtime[0][0].gain, 1.0f);
    EXPECT_EQ(m->runtime[0][0].gainRampRemaining, 0);
    EXPECT_EQ(m->runtime[2][2].gain, 0.0f) << "muted";
    EXPECT_EQ(m->runtime[3][3].gain, 1.0f);
    EXPECT_EQ(m->runtime[3][3].delayStep, 0.0f);
    EXPECT_EQ(m->runtime[0][1].gain, 0.0f);
}

// One message thread edits cells, counts and loudspeaker bytes while the audio thread reads.
TEST(RoutingMatrixThreads, EditsWhileTheAudioThreadReads)
{
    auto m = std::make_unique<hlv::RoutingMatrix>();
    // Done before the thread starts, since prepare resizes buffers that are not atomic.
    m->prepare(48000.0, 64, 8, 8);
    std::atomic<bool> done { false };
    std::atomic<int> badReads { 0 };

    std::thread audio([&] {
        const float maxGain = std::pow(10.0f, 12.0f / 20.0f);
        // The longest delay of 0.5 s + 0.12 s, with one sample of slack for rounding.
        const float maxDelaySamples = 0.62f * 48000.0f + 1.0f;
        while (! done.load(std::memory_order_acquire))
        {
            // Read once per pass, so an edit may land between this mask and the cell reads. Each
            // target must still be in range on its own.
            const uint64_t sounding = m->soundingSpeakerMask();
            const int speakers = m->speakerCount.load(std::memory_order_acquire);
            const int inputs = m->inputCount.load(std::memory_order_acquire);
            if (speakers < 0 || speakers > 64 || inputs < 0 || inputs > 64)
                badReads.fetch_add(1);
            for (int s = 0; s < speakers; ++s)
                for (int i = 0; i < inputs; ++i)
                {
                    const auto t = m->cellTarget(s, i, ((sounding >> s) & 1u) != 0);
                    // Written as negated comparisons so that NaN, for which each comparison is
                    // false, counts as a bad read.
                    if (! (std::abs(t.gain) <= maxGain) || ! (t.delaySamples >= 0.0f && t.delaySamples <= maxDelaySamples))
                        badReads.fetch_add(1);
                }
        }
    });

    // The edits sweep -60..11 dB, 0..0.399 s and the flag values 0 to 3. Resets fall in rounds 0,
    // 250, 500 and 750, and those in rounds 0 and 500 also clear the loudspeaker flags.
    for (int round = 0; round < 1000; ++round)
    {
        for (int s = 0; s < 8; ++s)
            for (int i = 0; i < 8; ++i)
                m->cells[static_cast<size_t>(s)][static_cast<size_t>(i)].store(
                    -60.0f + static_cast<float>((round + s + i) % 72), 0.001f * static_cast<float>(round % 400),
                    static_cast<uint8_t>((round + i) & 3));
        m->speakerFlags[static_cast<size_t>(round % 8)].store(static_cast<uint8_t>(round & 3));
        m->speakerDelay[static_cast<size_t>(round % 8)].store(0.0005f * static_cast<float>(round % 240));
        if (round % 250 == 0)
            m->resetToDiagonal(8, 8, round % 500 == 0);
    }
    done.store(true, std::memory_order_release);
    // Joining first makes sure that the count of bad reads is final.
    audio.join();
    EXPECT_EQ(badReads.load(), 0);
}
