/*
 * Exercises a bank of room-mode resonators with its cascade of peaking filters, and the functions
 * that turn a coherent frequency response into reverb levels and peak gains. The tests write
 * settings straight into the bank's public fields, let it run and read other fields back, so the
 * order of calls matters: resetPeakingFilters comes before processPeakingFilters, and prepare
 * before reset or a listener move. Filters are judged by their frequency response, which the
 * helpers evaluate in double precision from the coefficients.
 */
#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"
#include "engine/room/EarlyReflectionRenderer.h"
#include "engine/room/ModalResonatorBank.h"

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

using hlv::CoherentFrequencyResponse;
using hlv::ModalResonatorBank;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Transfer function on the unit circle at w radians per sample. The local z is the one-sample
// delay e^(-jw), so both polynomials are nested in powers of the delay; the leading denominator
// coefficient is taken as 1, and a1 and a2 enter with a plus sign.
std::complex<double> biquadResponse(double b0, double b1, double b2, double a1, double a2, double w)
{
    const auto z = std::polar(1.0, -w);
    return (b0 + (b1 + b2 * z) * z) / (1.0 + (a1 + a2 * z) * z);
}

double db(double v) { return 20.0 * std::log10(v); }

// The largest magnitude of a resonator, found on a fine grid around its
// frequency and refined by ternary search.
double resonatorPeakDb(const ModalResonatorBank::Resonator& r, double w0)
{
    const auto magnitude = [&](double w) { return std::abs(biquadResponse(r.b0, 0.0, r.b2, r.a1, r.a2, w)); };
    double best = 0.5 * w0, bestValue = 0.0;
    const int steps = 20000;
    for (int i = 0; i <= steps; ++i)
    {
        // Covers half to one and a half times w0: i = 0 gives 0.5 w0, i = 10000 gives w0 and i =
        // 20000 gives 1.5 w0.
        const double w = w0 * (0.5 + (double) i / steps);
        if (const double m = magnitude(w); m > bestValue)
        {
            bestValue = m;
            best = w;
        }
    }
    double lo = best - w0 / steps, hi = best + w0 / steps;
    for (int i = 0; i < 200; ++i)
    {
        // Each round drops the outer third beside the smaller of the two values, since a single
        // hump cannot peak there. After 200 rounds of shrinking to 2/3 only rounding is left.
        const double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;
        (magnitude(m1) < magnitude(m2) ? lo : hi) = (magnitude(m1) < magnitude(m2) ? m1 : m2);
    }
    return db(magnitude(0.5 * (lo + hi)));
}

hlv::VirtualSpeaker speakerAt(hlv::Vec3 position, float gain = 1.0f, bool enabled = true, int role = 0)
{
    hlv::VirtualSpeaker s;
    s.position = position;
    s.gain = gain;
    s.enabled = enabled;
    s.role = role;
    return s;
}

hlv::SpeakerLayout layoutOf(std::vector<hlv::VirtualSpeaker> speakers)
{
    hlv::SpeakerLayout layout;
    layout.name = "test";
    layout.speakers = std::move(speakers);
    return layout;
}

// The room is centred on the origin in x and y and stands on z = 0, so (-2.65, -3.75, 0) is one of
// its corners.
const hlv::RoomDescription referenceRoom = hlv::roomDescriptionFromSize(5.3f, 7.5f, 3.5f);
} // namespace

TEST(ModalResonatorBank, PeakFrequenciesAreTwentyTimesTwentyFiveToTheSeventhPowers)
{
    // Entry k is 20 x 25^(k / 7): each frequency is about 1.584 times the one before, and k = 7
    // lands on 500 Hz.
    const std::array<float, 8> expected { 20.0f, 31.676392f, 50.169693f, 79.45975f,
                                          125.84991f, 199.32355f, 315.6925f, 500.0f };
    ModalResonatorBank bank;
    for (float f : bank.peakFrequencyHz)
        EXPECT_EQ(f, 0.0f) << "before the first preparation";
    bank.resetPeakingFilters(48000.0);
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_FLOAT_EQ(bank.peakFrequencyHz[k], expected[k]) << k;
    EXPECT_EQ(bank.peakSampleRate, 48000.0);
    // A rate this low is not taken as given: 100 Hz becomes 1000 Hz, whose Nyquist frequency
    // equals the highest peak, 500 Hz.
    bank.resetPeakingFilters(100.0);
    EXPECT_EQ(bank.peakSampleRate, 1000.0);
}

TEST(ModalResonatorBank, PeakingFilterHasItsGainAtItsCentre)
{
    struct Case
    {
        float frequencyHz;
        float gainDb;
        double sampleRate;
    };
    const Case cases[] { { 20.0f, 6.0f, 48000.0 },     { 31.676392f, -9.0f, 48000.0 }, { 125.84991f, 3.5f, 44100.0 },
                         { 315.6925f, -12.0f, 96000.0 }, { 500.0f, 12.0f, 48000.0 },     { 79.45975f, -0.5f, 48000.0 } };
    for (const auto& c : cases)
    {
        const auto k = ModalResonatorBank::peakingCoefficients(c.frequencyHz, c.gainDb, c.sampleRate);
        const double w = 2.0 * pi * c.frequencyHz / c.sampleRate;
        const double centre = db(std::abs(biquadResponse(k.b0, k.b1, k.b2, k.a1, k.a2, w)));
        EXPECT_NEAR(centre, c.gainDb, 0.01) << c.frequencyHz << " Hz, " << c.gainDb << " dB";
        // Far from the centre the filter is transparent.
        const double far = db(std::abs(biquadResponse(k.b0, k.b1, k.b2, k.a1, k.a2, pi * 0.9)));
        EXPECT_NEAR(far, 0.0, 0.05);
    }
}

TEST(ModalResonatorBank, ZeroDecibelPeaksLeaveTheSignalBitExact)
{
    ModalResonatorBank bank;
    bank.resetPeakingFilters(48000.0);
    // All eight peaks lie at or below 500 Hz and the amount leaves 0, so the cascade really
    // filters. At amount 0 the buffer would pass untouched and the comparison would prove nothing.
    bank.peakAmountTarget = 3.0f;
    bank.peakMaximumFrequencyTarget = 500.0f;

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    juce::AudioBuffer<float> stereo(2, 512);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            stereo.setSample(ch, i, sample(rng));
    juce::AudioBuffer<float> original(stereo);

    // Four adjoining blocks cover the 512 samples, so state carried over a block boundary is
    // tested too.
    for (int block = 0; block < 4; ++block)
        bank.processPeakingFilters(stereo, block * 128, 128);
    EXPECT_GT(bank.peakAmount, 1e-5f) << "the cascade ran";
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(stereo.getSample(ch, i), original.getSample(ch, i)) << ch << " " << i;
}

TEST(ModalResonatorBank, PeakingStageFollowsAmountAndMaximumFrequency)
{
    ModalResonatorBank bank;
    bank.resetPeakingFilters(48000.0);
    for (auto& g : bank.peakGainDb)
        g.store(6.0f);
    bank.peakAmountTarget = 3.0f;
    bank.peakMaximumFrequencyTarget = 100.0f;
    bank.peakMaximumFrequency = 100.0f;

    juce::AudioBuffer<float> stereo(2, 480);
    // 200 blocks of 480 samples are 2 s, or 100 time constants of 20 ms, enough to settle within
    // the tolerance.
    for (int i = 0; i < 200; ++i)
    {
        stereo.clear();
        stereo.setSample(0, 0, 1.0f);
        bank.processPeakingFilters(stereo, 0, 480);
    }
    // Settled: peak k is 6 dB x 3 / 3 below 100 Hz and 0 dB above.
    for (size_t k = 0; k < 8; ++k)
        EXPECT_NEAR(bank.peakGainCurrentDb[k], bank.peakFrequencyHz[k] > 100.0f ? 0.0f : 6.0f, 1e-3f) << k;

    // Amount 0: the stage decays to its reset state and passes the signal untouched.
    bank.peakAmountTarget = 0.0f;
    int blocks = 0;
    // The loop waits for an exact 0. A plain exponential from 3 would still hold about 6e-22 after
    // 100 blocks (50 time constants), so the stage has to snap to zero. The limit of 10000 keeps a
    // failure from hanging the test.
    while (bank.peakAmount != 0.0f && blocks < 10000)
    {
        stereo.clear();
        bank.processPeakingFilters(stereo, 0, 480);
        ++blocks;
    }
    EXPECT_EQ(bank.peakAmount, 0.0f);
    EXPECT_LT(blocks, 100) << "20 ms time constant";
    for (size_t k = 0; k < 8; ++k)
    {
        EXPECT_EQ(bank.peakB0[k], 1.0f);
        EXPECT_EQ(bank.peakGainCurrentDb[k], 0.0f);
    }
    stereo.setSample(1, 7, 0.25f);
    bank.processPeakingFilters(stereo, 0, 480);
    EXPECT_EQ(stereo.getSample(1, 7), 0.25f);
}

TEST(ModalResonatorBank, NonFinitePeakGainResetsTheStage)
{
    ModalResonatorBank bank;
    bank.resetPeakingFilters(48000.0);
    bank.peakAmountTarget = 3.0f;
    bank.peakMaximumFrequencyTarget = 500.0f;
    // One NaN among the eight gains is enough: the stage returns to its reset state within the
    // same block and hands the input through. EXPECT_EQ would also fail on a NaN sample, since NaN
    // equals nothing.
    bank.peakGainDb[2].store(std::numeric_limits<float>::quiet_NaN());
    juce::AudioBuffer<float> stereo(2, 64);
    stereo.clear();
    stereo.setSample(0, 3, 0.5f);
    bank.processPeakingFilters(stereo, 0, 64);
    EXPECT_EQ(stereo.getSample(0, 3), 0.5f);
    EXPECT_EQ(bank.peakAmount, 0.0f);
}

TEST(ModalResonatorBank, PeakingStageAllocatesNothing)
{
    ModalResonatorBank bank;
    bank.resetPeakingFilters(48000.0);
    bank.peakAmountTarget = 2.0f;
    for (auto& g : bank.peakGainDb)
        g.store(-4.0f);
    juce::AudioBuffer<float> stereo(2, 256);
    stereo.clear();
    // Counting starts after the buffer and the bank are set up. The ten blocks last about 53 ms,
    // so the amount is still gliding while allocations are counted.
    const hlv::test::AllocationCounter counter;
    for (int i = 0; i < 10; ++i)
        bank.processPeakingFilters(stereo, 0, 256);
    EXPECT_EQ(counter.count(), 0);
}

TEST(ModalResonatorBank, ResonatorsPeakAtZeroDecibels)
{
    // Single-precision coefficients: for the lowest, sharpest modes 1 - a2 is
    // a few float steps, so at 96 kHz the peak drifts by up to about 0.025 dB.
    struct Rate
    {
        double hz;
        double toleranceDb;
    };
    for (float damping : { 0.0f, 0.45f, 1.0f })
        for (const Rate rate : { Rate { 44100.0, 0.01 }, Rate { 48000.0, 0.01 }, Rate { 96000.0, 0.03 } })
        {
            ModalResonatorBank bank;
            // Set before prepare, which turns it into coefficients and records the value used in
            // coefficientDamping.
            bank.damping = damping;
            bank.prepare(rate.hz, 512, referenceRoom, layoutOf({}));
            ASSERT_GT(bank.modeCount, 100);
            EXPECT_EQ(bank.coefficientDamping, damping);
            for (int m = 0; m < bank.modeCount; m += 37)
            {
                const auto& r = bank.resonators[(size_t) m];
                // With no b1 term, b2 = -b0 puts zeros at 0 Hz and at the Nyquist frequency, so
                // the resonator passes neither.
                EXPECT_EQ(r.b2, -r.b0);
                const double w0 = 2.0 * pi * bank.modes[(size_t) m].frequencyHz / rate.hz;
                EXPECT_NEAR(resonatorPeakDb(r, w0), 0.0, rate.toleranceDb)
                    << "mode " << m << " at " << bank.modes[(size_t) m].frequencyHz << " Hz, damping " << damping
                    << ", " << rate.hz << " Hz";
            }
        }
}

TEST(ModalResonatorBank, PrepareBuildsModesCouplingsAndDelays)
{
    ModalResonatorBank bank;
    bank.maximumFrequencyHz = 40.0f;
    // Slots 0 and 1 share a corner and differ only in gain, slot 2 is disabled and slot 3 stays
    // empty, so one matrix row shows all four cases.
    const auto layout = layoutOf({ speakerAt({ -2.65f, -3.75f, 0.0f }, 1.0f), speakerAt({ -2.65f, -3.75f, 0.0f }, 2.0f),
                                   speakerAt({ 1.0f, 2.0f, 1.0f }, 1.0f, false) });
    bank.prepare(48000.0, 256, referenceRoom, layout);

    EXPECT_EQ(bank.sampleRate, 48000.0);
    EXPECT_EQ(bank.blockSize, 256);
    EXPECT_EQ(bank.modeCount, (int) bank.modes.size());
    // The lowest mode runs along the longest side: 343 / (2 x 7.5) is about 22.87 Hz.
    EXPECT_NEAR(bank.modes.front().frequencyHz, 171.5 / 7.5, 1e-9);
    EXPECT_EQ(bank.highestModeFrequencyHz, bank.modes.back().frequencyHz);
    EXPECT_LE(bank.highestModeFrequencyHz, 500.0);
    // The disabled loudspeaker counts too.
    EXPECT_EQ(bank.activeSpeakerCount.load(), 3);
    // 0.12 s at 48 kHz is 5760 samples, plus 2 gives 5762; the long line holds 0.5 s in the same
    // way, 24000 + 2.
    EXPECT_EQ(bank.delayLength, (int) std::ceil(0.12 * 48000.0) + 2);
    EXPECT_EQ(bank.longDelayLength, 24002);
    EXPECT_FLOAT_EQ(bank.smoothing150, (float) (1.0 - std::exp(-2.0 * pi * 150.0 / 48000.0)));
    EXPECT_FLOAT_EQ(bank.smoothing320, (float) (1.0 - std::exp(-2.0 * pi * 320.0 / 48000.0)));

    // At a corner every mode couples with magnitude 1 / sqrt(2) x gain.
    for (int m = 0; m < bank.modeCount; m += 11)
    {
        // Each mode owns a row of 64 loudspeaker slots, so slot s of mode m is at m x 64 + s. The
        // absolute value leaves the sign open.
        const float one = bank.couplingMatrix[(size_t) m * 64 + 0];
        EXPECT_NEAR(std::abs(one), 0.70710677f, 1e-5f) << m;
        EXPECT_FLOAT_EQ(bank.couplingMatrix[(size_t) m * 64 + 1], 2.0f * one) << m;
        EXPECT_EQ(bank.couplingMatrix[(size_t) m * 64 + 2], 0.0f) << "disabled";
        EXPECT_EQ(bank.couplingMatrix[(size_t) m * 64 + 3], 0.0f) << "no loudspeaker";
        EXPECT_EQ(bank.couplingMatrixAudio[(size_t) m * 64 + 1], bank.couplingMatrix[(size_t) m * 64 + 1]);
    }

    // Only modes up to the maximum frequency are enabled.
    int enabled = 0;
    for (int m = 0; m < bank.modeCount; ++m)
    {
        // The limit itself counts as enabled. The 22.87 Hz mode is on, while the next one along
        // the same side, 45.73 Hz, is off.
        const bool below = bank.modes[(size_t) m].frequencyHz <= 40.0;
        EXPECT_EQ(bank.resonators[(size_t) m].enabled, below ? 1.0f : 0.0f);
        enabled += below;
    }
    EXPECT_EQ(bank.activeModeCount, enabled);

    // Delays from the reference listener, in samples.
    const hlv::Vec3 listener = hlv::coordinates::referenceListeningPosition;
    // The listener is at (0, 0.9, 1.2), so loudspeaker 0 is about 5.485 m away: 15.99 ms, or
    // roughly 767.6 samples.
    const double d = std::sqrt(2.65 * 2.65 + (3.75 + 0.9) * (3.75 + 0.9) + 1.2 * 1.2);
    EXPECT_NEAR(bank.speakerDelaySamples[0].load(), d / 343.0 * 48000.0, 0.05);
    EXPECT_EQ(bank.getListenerPosition().y, listener.y);
}

TEST(ModalResonatorBank, InvalidRoomFallsBackToTheFixedRoom)
{
    ModalResonatorBank bank;
    // Both x bounds are 0, so the box has no width.
    hlv::RoomDescription invalid { { 0.0f, 0.0f, 0.0f }, { 0.0f, 1.0f, 1.0f } };
    bank.prepare(48000.0, 64, invalid, layoutOf({}));
    EXPECT_EQ(bank.room.maximum.x, hlv::fixedRoomDescription.maximum.x);
    EXPECT_GT(bank.modeCount, 0);
}

TEST(ModalResonatorBank, ListenerDelaysAndCouplingsFollowTheListener)
{
    ModalResonatorBank bank;
    const auto layout = layoutOf({ speakerAt({ 1.0f, 2.0f, 1.2f }) });
    bank.prepare(48000.0, 64, referenceRoom, layout);
    const uint64_t before = bank.listenerSequence.load();

    const hlv::Vec3 moved { 1.0f, 0.0f, 1.2f };
    // The delays are checked straight after the move, the couplings only after the separate
    // updateListenerCouplings call below.
    bank.setListenerPosition(moved);
    // A move advances the counter by 2, so its parity is the same before and after.
    EXPECT_EQ(bank.listenerSequence.load(), before + 2);
    EXPECT_NEAR(bank.speakerDelaySamples[0].load(), 2.0 / 343.0 * 48000.0, 1e-3);
    EXPECT_NEAR(bank.speakerDelaySamples[5].load(), std::sqrt(1.0 + 1.44) / 343.0 * 48000.0, 1e-3)
        << "an empty slot sits at the origin";

    // The couplings are recomputed for the listener where it now is.
    bank.updateListenerCouplings();
    for (int m = 0; m < bank.modeCount; m += 17)
    {
        const float expected = hlv::RoomModeSpatialModel::pressureCoupling(bank.modes[(size_t) m], bank.room, moved);
        EXPECT_EQ(bank.listenerCouplings[(size_t) m], expected);
        EXPECT_EQ(bank.resonators[(size_t) m].listenerCoupling, expected);
    }

    // A delay beyond the line is clamped.
    bank.setListenerPosition({ 1000.0f, 0.0f, 0.0f });
    // About 999 m would need some 140000 samples; the delay stops at 5760.
    EXPECT_EQ(bank.speakerDelaySamples[0].load(), (float) (bank.delayLength - 2));
}

TEST(ModalResonatorBank, ResetClearsStateAndTakesTheSettings)
{
    ModalResonatorBank bank;
    bank.prepare(48000.0, 64, referenceRoom, layoutOf({ speakerAt({ 0.0f, 1.0f, 1.0f }) }));
    // Left-over filter state has to go, while amount is a setting that amountCurrent takes over at
    // once instead of gliding to it.
    bank.resonators[0].state1 = 0.5f;
    bank.amount = 2.0f;
    bank.maximumFrequencyHz = 500.0f;
    bank.reset();
    EXPECT_EQ(bank.resonators[0].state1, 0.0f);
    EXPECT_EQ(bank.amountCurrent, 2.0f);
    EXPECT_FALSE(bank.bypassed);
    EXPECT_EQ(bank.activeModeCount, bank.modeCount);
    bank.amount = 0.0f;
    bank.reset();
    EXPECT_TRUE(bank.bypassed);
}

TEST(ModalCoupling, WithoutLeftCentreOrRightGainsAreZeroAndLevelsOne)
{
    hlv::EarlyReflectionRenderer renderer;
    hlv::ListenerPose pose;
    pose.position = hlv::coordinates::referenceListeningPosition;
    // The two enabled loudspeakers have roles 5 and 0, and the one with role 3 is disabled, so
    // none of the three channels finds a source.
    const auto layout = layoutOf({ speakerAt({ 1.0f, 2.5f, 1.2f }, 1.0f, true, 5), speakerAt({ -1.0f, 2.5f, 1.2f }, 1.0f, true, 0),
                                   speakerAt({ 0.0f, 2.5f, 1.2f }, 1.0f, false, 3) });
    const auto response = renderer.createCoherentFrequencyResponse(referenceRoom, hlv::presets[2], layout, pose, 3.0f, 500.0f);
    EXPECT_FALSE(response.hasChannel[0] || response.hasChannel[1] || response.hasChannel[2]);

    for (float level : hlv::lateReverbModalBandLevels(response))
        EXPECT_EQ(level, 1.0f);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(hlv::roomModePeakGainDb(response, ModalResonatorBank::peakFrequencyFor(k)), 0.0f);
}

TEST(ModalCoupling, BandLevelsAverageTheChannelsOverTheirBands)
{
    CoherentFrequencyResponse response;
    response.maximumFrequencyHz = 500.0f;
    // Channel 1 is absent; if its 50 dB were averaged in, band 0 would be near 18.7 dB instead of
    // 3.
    response.hasChannel = { true, false, true };
    for (int i = 0; i < CoherentFrequencyResponse::pointCount; ++i)
    {
        const double f = response.frequencyHz(i);
        response.magnitudeDb[0][(size_t) i] = f <= 180.0 ? 2.0f : -4.0f;
        response.magnitudeDb[1][(size_t) i] = 50.0f; // absent: ignored
        response.magnitudeDb[2][(size_t) i] = f <= 180.0 ? 4.0f : -2.0f;
    }
    const auto levels = hlv::lateReverbModalBandLevels(response);
    // The mean is taken in decibels: 2 and 4 dB give 3 dB, a factor of 1.4125. Averaging the
    // factors would give 1.4219 and fail.
    EXPECT_NEAR(levels[0], std::pow(10.0, 3.0 / 20.0), 1e-5);
    EXPECT_NEAR(levels[1], std::pow(10.0, -3.0 / 20.0), 1e-5);
    EXPECT_EQ(levels[2], 1.0f) << "above the response's range";
    EXPECT_EQ(levels[3], 1.0f);
}

TEST(ModalCoupling, PeakGainInterpolatesTheLogGrid)
{
    CoherentFrequencyResponse response;
    response.maximumFrequencyHz = 500.0f;
    response.hasChannel = { true, true, false };
    // Magnitudes that rise linearly with the index make linear interpolation exact, so the
    // frequencies tested need not be grid points.
    for (int i = 0; i < CoherentFrequencyResponse::pointCount; ++i)
    {
        response.magnitudeDb[0][(size_t) i] = (float) i;
        response.magnitudeDb[1][(size_t) i] = (float) (2 * i);
    }
    // Point x = ln(f / 20) / ln(25) x 191; the mean of x and 2x.
    for (float f : { 20.0f, 31.676392f, 100.0f, 315.6925f, 499.0f, 500.0f })
    {
        // 100 Hz is halfway on the log scale, since ln 5 / ln 25 = 0.5: x = 95.5 and the mean gain
        // is 143.25.
        const double x = std::log(f / 20.0) / std::log(25.0) * 191.0;
        EXPECT_NEAR(hlv::roomModePeakGainDb(response, f), 1.5 * x, 2e-3) << f;
    }
    EXPECT_EQ(hlv::roomModePeakGainDb(response, 0.0f), 0.0f) << "no frequency yet: the lowest point";
    EXPECT_EQ(hlv::roomModePeakGainDb(response, 10000.0f), 1.5f * 191.0f);
}
