/*
 * Checks a reverberation network of 32 delay lines, four bands of eight, from line lengths up to
 * measured decay. A network runs in a fixed order: prepare sizes the lines, configure publishes
 * times and levels, reset clears the state, and the next processMono takes up what was published.
 * Many tests go through prepareRunning and run, then read the applied fields or the sound;
 * effectiveRt and t30Seconds turn gains and impulse responses back into seconds. Published values
 * cross threads under sequence counters, which the modal-level and thread tests exercise.
 */
#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"
#include "engine/room/MultiBandFDN.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

using hlv::MultiBandFDN;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Bands 2b and 2b + 1 of the estimate both carry rt[b], so band b of the
// network decays with rt[b] (tone 1).
hlv::ReverbEstimate estimateWith(std::array<float, 4> rt, float absorption = 0.3f)
{
    hlv::ReverbEstimate e;
    e.valid = true;
    for (size_t b = 0; b < 4; ++b)
        for (size_t k : { 2 * b, 2 * b + 1 })
        {
            e.bands[k].rt60Seconds = rt[b];
            e.bands[k].absorption = absorption;
        }
    return e;
}

// The other three bands get 0 s, which silences them, so a measured decay belongs to one band
// alone.
std::array<float, 4> bandOnly(int band, float rt)
{
    std::array<float, 4> rts {};
    rts[(size_t) band] = rt;
    return rts;
}

// The order matters: configure is refused before prepare, and the level is set before reset so
// that the run starts from it. ASSERT_TRUE needs a void function and on failure leaves only this
// helper, not the calling test.
void prepareRunning(MultiBandFDN& fdn, double rate, int block, const hlv::ReverbEstimate& estimate, float level = 1.0f)
{
    fdn.prepare(rate, block);
    ASSERT_TRUE(fdn.configure(estimate));
    fdn.outputLevel = level;
    fdn.reset();
}

// Left and right outputs of `total` samples of an input signal, in blocks.
template <typename Signal>
std::vector<std::array<float, 2>> run(MultiBandFDN& fdn, int total, int block, Signal signal)
{
    std::vector<std::array<float, 2>> out;
    std::vector<float> input((size_t) block);
    juce::AudioBuffer<float> output(2, block);
    for (int done = 0; done < total; done += block)
    {
        const int n = std::min(block, total - done);
        // The index counts from the start of this run, so an impulse fires once per call of run,
        // while the network keeps its state from one call to the next.
        for (int i = 0; i < n; ++i)
            input[(size_t) i] = signal(done + i);
        // Cleared each time, so a call that writes nothing reads as silence rather than as the
        // previous block.
        output.clear();
        fdn.processMono(input.data(), output, n, nullptr);
        for (int i = 0; i < n; ++i)
            out.push_back({ output.getSample(0, i), output.getSample(1, i) });
    }
    return out;
}

auto impulse = [](int i) { return i == 0 ? 1.0f : 0.0f; };

// The reverberation time a band's line gains give (line 3 of the band).
double effectiveRt(const MultiBandFDN& fdn, size_t band)
{
    const size_t line = 8 * band + 3;
    // One pass through the line takes this long and costs 60 dB x seconds / rt60, so the gain is
    // 10^(-3 x seconds / rt60), solved here for rt60. A pass of 0.1 s with gain 0.501 gives 1 s; a
    // gain of 0 gives 0 s.
    const double seconds = (double) fdn.lines[line].buffer.size() / fdn.sampleRate;
    return -3.0 * seconds / std::log10((double) fdn.lineGains[line]);
}

// Reverberation time from the Schroeder backward integral of the output
// energy: least-squares slope between -5 and -35 dB, extrapolated to -60 dB.
double t30Seconds(const std::vector<std::array<float, 2>>& response, double rate)
{
    std::vector<double> remaining(response.size() + 1, 0.0);
    // Runs from the last sample to the first; the extra element past the end is the zero the sum
    // starts from. The comparison sees the index before the decrement, so sample 0 is included.
    for (size_t i = response.size(); i-- > 0;)
        remaining[i] = remaining[i + 1] + (double) response[i][0] * response[i][0] + (double) response[i][1] * response[i][1];

    double n = 0, sumT = 0, sumL = 0, sumTT = 0, sumTL = 0;
    for (size_t i = 0; i < response.size(); ++i)
    {
        const double level = 10.0 * std::log10(remaining[i] / remaining[0]);
        // The first 5 dB carry the onset, and near the end the curve bends down because the
        // response is cut off, so only the straight part between them counts.
        if (level > -5.0 || level < -35.0)
            continue;
        const double t = (double) i / rate;
        n += 1;
        sumT += t;
        sumL += level;
        sumTT += t * t;
        sumTL += t * level;
    }
    // Slope of the fitted line in dB per second: -30 means 60 dB in 2 s.
    const double slope = (n * sumTL - sumT * sumL) / (n * sumTT - sumT * sumT);
    return -60.0 / slope;
}
} // namespace

TEST(MultiBandFDN, LineLengthsArePrimesNearTheBaseDelays)
{
    struct Table
    {
        double rate;
        std::array<std::array<int, 8>, 4> lengths;
    };
    // The base delays scale with the rate: 0.0297 s is 1425.6 samples at 48 kHz, and the rounded
    // length moves up to the next prime if it is not one. Within a band the eight primes differ,
    // so their echoes rarely coincide.
    const Table tables[] = {
        { 44100.0,
          { { { 1319, 1543, 1733, 1931, 2129, 2351, 2647, 2963 },
              { 1373, 1601, 1787, 1993, 2203, 2411, 2707, 3023 },
              { 1433, 1663, 1847, 2053, 2243, 2473, 2767, 3083 },
              { 1493, 1721, 1907, 2111, 2309, 2539, 2833, 3163 } } } },
        { 48000.0,
          { { { 1427, 1693, 1877, 2099, 2309, 2579, 2879, 3221 },
              { 1493, 1741, 1949, 2179, 2377, 2633, 2953, 3299 },
              { 1559, 1811, 2011, 2237, 2441, 2693, 3011, 3359 },
              { 1627, 1873, 2081, 2297, 2521, 2767, 3079, 3433 } } } },
        { 96000.0,
          { { { 2851, 3359, 3761, 4201, 4621, 5119, 5779, 6449 },
              { 2999, 3491, 3889, 4327, 4751, 5261, 5897, 6577 },
              { 3119, 3613, 4019, 4463, 4889, 5381, 6029, 6709 },
              { 3251, 3761, 4153, 4591, 5021, 5519, 6151, 6841 } } } },
    };

    for (const auto& table : tables)
    {
        MultiBandFDN fdn;
        fdn.prepare(table.rate, 64);
        for (int b = 0; b < 4; ++b)
            for (int j = 0; j < 8; ++j)
            {
                const auto& line = fdn.lines[(size_t) (8 * b + j)];
                EXPECT_EQ((int) line.buffer.size(), table.lengths[(size_t) b][(size_t) j])
                    << table.rate << " Hz band " << b << " line " << j;
                EXPECT_EQ(line.writeIndex, 0);
            }
    }

    // 1425.6 rounds to 1426, which is not prime.
    EXPECT_EQ(MultiBandFDN::lineLength(48000.0, 0, 0), 1427);
    EXPECT_EQ(MultiBandFDN::lineLength(1.0, 0, 0), 2) << "tiny lengths become the prime 2";
}

struct DecayCase
{
    double rate;
    int band;
    float rt60;
};

// googletest finds this operator and prints a parameter with it instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const DecayCase& c)
{
    return out << c.rate << " Hz, band " << c.band << ", " << c.rt60 << " s";
}

class MultiBandFDNDecay : public ::testing::TestWithParam<DecayCase>
{
};

TEST_P(MultiBandFDNDecay, MeasuredT30MatchesTheConfiguredTime)
{
    const auto [rate, band, rt60] = GetParam();
    MultiBandFDN fdn;
    prepareRunning(fdn, rate, 512, estimateWith(bandOnly(band, rt60)));

    // Long enough to fall at least 96 dB, far below the -35 dB where the fit ends; 0.5 s at 48 kHz
    // needs about 52800 samples.
    const int total = (int) std::ceil(rate * (1.6 * rt60 + 0.3));
    const auto response = run(fdn, total, 512, impulse);
    const double t30 = t30Seconds(response, rate);
    EXPECT_NEAR(t30, rt60, 0.05 * rt60) << rate << " Hz, band " << band;
}

// Band 2 is measured at each rate with four times; bands 0, 1 and 3 get one or two spot checks.
INSTANTIATE_TEST_SUITE_P(RatesBandsAndTimes, MultiBandFDNDecay,
                         ::testing::Values(DecayCase { 48000.0, 2, 0.5f }, DecayCase { 48000.0, 2, 1.0f },
                                           DecayCase { 48000.0, 2, 2.0f }, DecayCase { 48000.0, 2, 4.0f },
                                           DecayCase { 44100.0, 2, 0.5f }, DecayCase { 44100.0, 2, 1.0f },
                                           DecayCase { 44100.0, 2, 2.0f }, DecayCase { 44100.0, 2, 4.0f },
                                           DecayCase { 96000.0, 2, 0.5f }, DecayCase { 96000.0, 2, 1.0f },
                                           DecayCase { 96000.0, 2, 2.0f }, DecayCase { 96000.0, 2, 4.0f },
                                           DecayCase { 48000.0, 0, 2.0f }, DecayCase { 48000.0, 1, 1.0f },
                                           DecayCase { 48000.0, 3, 0.5f }, DecayCase { 96000.0, 3, 1.0f }));

TEST(MultiBandFDN, FrequencyLimitsAreClampedAndNonFiniteValuesKeepTheLastOnes)
{
    MultiBandFDN unprepared;
    unprepared.setFrequencyLimits(100.0f, 1000.0f);
    EXPECT_EQ(unprepared.appliedLowCutHz, -1.0f) << "nothing happens before prepare";

    MultiBandFDN fdn;
    fdn.prepare(48000.0, 64);
    EXPECT_EQ(fdn.appliedLowCutHz, 80.0f);
    EXPECT_EQ(fdn.appliedHighCutHz, 16000.0f);

    const double pi = 3.14159265358979323846;
    const auto coefficient = [&](double hz) { return (float) (1.0 - std::exp(-2.0 * pi * hz / 48000.0)); };

    struct Row
    {
        float low, high, expectedLow, expectedHigh;
    };
    // The rows run in order on one network, so a non-finite entry must keep what the row before
    // left. The low cut stays within 10 to 21590 Hz, the high cut from 10 Hz above it up to 21600
    // Hz, which is 0.45 x 48000: 30000 and 100 therefore become 21590 and 21600.
    const Row rows[] = {
        { 5.0f, 5.0f, 10.0f, 20.0f },
        { 100.0f, 30000.0f, 100.0f, 21600.0f },
        { 30000.0f, 100.0f, 21590.0f, 21600.0f },
        { 200.0f, 12000.0f, 200.0f, 12000.0f },
        { notANumber, 9000.0f, 200.0f, 9000.0f },
        { 300.0f, notANumber, 300.0f, 9000.0f },
        { infinity, -infinity, 300.0f, 9000.0f },
        { notANumber, notANumber, 300.0f, 9000.0f },
    };
    for (const auto& row : rows)
    {
        fdn.setFrequencyLimits(row.low, row.high);
        EXPECT_EQ(fdn.appliedLowCutHz, row.expectedLow) << row.low << ", " << row.high;
        EXPECT_EQ(fdn.appliedHighCutHz, row.expectedHigh) << row.low << ", " << row.high;
        EXPECT_FLOAT_EQ(fdn.lowCutCoefficient.load(), coefficient(row.expectedLow));
        EXPECT_FLOAT_EQ(fdn.highCutCoefficient.load(), coefficient(row.expectedHigh));
    }

    fdn.setFrequencyLimits(300.005f, 9000.005f);
    EXPECT_EQ(fdn.appliedLowCutHz, 300.0f) << "moves below 0.01 Hz change nothing";
}

TEST(MultiBandFDN, ConfigureRefusesBadEstimatesAndClampsTimes)
{
    MultiBandFDN unprepared;
    EXPECT_FALSE(unprepared.configure(estimateWith({ 1, 1, 1, 1 })));

    MultiBandFDN fdn;
    fdn.prepare(48000.0, 64);
    // Band 1 goes past the ceiling of 12 s and is cut to it; band 3 ends at 2 s x tone 1.5 = 3 s.
    auto estimate = estimateWith({ 0.0f, 20.0f, 1.0f, 2.0f });
    estimate.bands[4].absorption = -0.5f; // band 2 averages to -0.1: level 1
    estimate.bands[6].absorption = 1.5f;  // band 3 averages to 0.9
    estimate.tone = { 1.0f, 1.0f, 1.0f, 1.5f };
    ASSERT_TRUE(fdn.configure(estimate));
    EXPECT_TRUE(fdn.configured.load());
    // One successful publication advances the counter by 2; a refused one must not move it.
    EXPECT_EQ(fdn.configurationSequence.load(), 2u);

    const std::array<float, 4> expectedRt { 0.0f, 12.0f, 1.0f, 3.0f };
    // The level is sqrt(1 - absorption), about 0.837 for 0.3. Band 0 has that absorption too but
    // stays at 0, because its time is 0 s.
    const std::array<float, 4> expectedLevel { 0.0f, std::sqrt(0.7f), 1.0f, std::sqrt(1.0f - 0.9f) };
    for (size_t b = 0; b < 4; ++b)
    {
        EXPECT_FLOAT_EQ(fdn.rt60Seconds[b].load(), expectedRt[b]) << b;
        EXPECT_FLOAT_EQ(fdn.bandLevels[b].load(), expectedLevel[b]) << b;
    }

    auto invalid = estimateWith({ 5, 5, 5, 5 });
    invalid.valid = false;
    auto notFinite = estimateWith({ 5, 5, 5, 5 });
    // A single bad value in one of the eight bands rejects the whole estimate, so no band takes
    // its 5 s.
    notFinite.bands[3].rt60Seconds = notANumber;
    auto badAbsorption = estimateWith({ 5, 5, 5, 5 });
    badAbsorption.bands[7].absorption = infinity;
    for (const auto& bad : { invalid, notFinite, badAbsorption })
    {
        EXPECT_FALSE(fdn.configure(bad));
        EXPECT_EQ(fdn.configurationSequence.load(), 2u) << "nothing published";
        for (size_t b = 0; b < 4; ++b)
            EXPECT_FLOAT_EQ(fdn.rt60Seconds[b].load(), expectedRt[b]);
    }
}

TEST(MultiBandFDN, LineGainsFollowTheTimesAndTheModalScaling)
{
    // The reverberation time each band's gains stand for.
    struct Row
    {
        float amount, damping, maximumHz, modalLevel;
        std::array<double, 4> factor;
    };
    // Share of band 1 covered by a limit of 500 Hz: 320 of the 520 Hz between 180 and 700, about
    // 0.615.
    const double w1 = (500.0 - 180.0) / (700.0 - 180.0);
    // Each factor is 1 + share x (amount / 3) x (1 - 0.6 x damping) x (level - 1). A limit of 20
    // Hz covers nothing, and 100 Hz covers half of 20 to 180 Hz, so amount 1.5 and level 0.5 give
    // 1 - 0.5 x 0.5 x 0.5 = 0.875. An amount of 30 counts as 3.
    const Row rows[] = {
        { 0.0f, 0.0f, 500.0f, 2.0f, { 1.0, 1.0, 1.0, 1.0 } },
        { 3.0f, 0.0f, 500.0f, 2.0f, { 2.0, 1.0 + w1, 1.0, 1.0 } },
        { 3.0f, 1.0f, 500.0f, 2.0f, { 1.4, 1.0 + 0.4 * w1, 1.0, 1.0 } },
        { 1.5f, 0.0f, 20.0f, 2.0f, { 1.0, 1.0, 1.0, 1.0 } },
        { 1.5f, 0.0f, 100.0f, 0.5f, { 1.0 + 0.25 * (0.5 - 1.0), 1.0, 1.0, 1.0 } },
        { 30.0f, 0.0f, 5000.0f, 10.0f, { 10.0, 10.0, 10.0, 1.0 + (5000.0 - 2800.0) / 17200.0 * 9.0 } },
    };

    for (const auto& row : rows)
    {
        MultiBandFDN fdn;
        prepareRunning(fdn, 48000.0, 64, estimateWith({ 1.0f, 1.5f, 2.0f, 0.5f }));
        fdn.publishModalBandLevels({ row.modalLevel, row.modalLevel, row.modalLevel, row.modalLevel });
        fdn.modalAmount = row.amount;
        fdn.modalDamping = row.damping;
        fdn.modalMaximumFrequencyHz = row.maximumHz;
        // The gains are worked out while a block is processed, so one has to run before they are
        // read.
        run(fdn, 64, 64, impulse);

        const std::array<double, 4> base { 1.0, 1.5, 2.0, 0.5 };
        // In the last row bands 1 and 2 would reach 15 and 20 s and stop at the 12 s ceiling.
        for (size_t b = 0; b < 4; ++b)
            EXPECT_NEAR(effectiveRt(fdn, b), std::min(base[b] * row.factor[b], 12.0), 1e-3)
                << "amount " << row.amount << " damping " << row.damping << " band " << b;
    }

    // 0 s silences a band; the cap applies to a gain that would exceed it.
    MultiBandFDN fdn;
    prepareRunning(fdn, 48000.0, 64, estimateWith({ 0.0f, 1.0f, 1.0f, 1.0f }));
    run(fdn, 64, 64, impulse);
    for (size_t k = 0; k < 8; ++k)
        EXPECT_EQ(fdn.lineGains[k], 0.0f);
    EXPECT_EQ(fdn.bandLevelsApplied[0], 0.0f);
    // Two samples at 12 s would need about 0.99998, so the cap of 0.9995 takes over; 4800 samples
    // are 0.1 s, hence 10^-0.3 at 1 s.
    EXPECT_EQ(MultiBandFDN::decayGain(2, 48000.0, 12.0f), 0.9995f);
    EXPECT_EQ(MultiBandFDN::decayGain(1427, 48000.0, 0.0f), 0.0f);
    EXPECT_NEAR(MultiBandFDN::decayGain(4800, 48000.0, 1.0f), std::pow(10.0, -0.3), 1e-6);
}

// The room-model thread publishes the modal levels while a preparation may
// run: a preparation between its two counter steps, or one after it, must
// leave the publication in force.
TEST(MultiBandFDN, ModalLevelsPublishedAroundARepreparationTakeEffect)
{
    const std::array<float, 4> levels { 2.0f, 2.0f, 1.0f, 1.0f };
    for (const bool preparedMidPublication : { true, false })
    {
        SCOPED_TRACE(preparedMidPublication ? "prepared between the counter steps" : "prepared after publishing");
        MultiBandFDN fdn;
        prepareRunning(fdn, 48000.0, 64, estimateWith({ 1.0f, 1.0f, 1.0f, 1.0f }));
        if (preparedMidPublication)
        {
            // publishModalBandLevels, step by step, with the preparation inside.
            fdn.modalSequence.fetch_add(1, std::memory_order_relaxed);
            // The counter is odd here, which marks a write in progress. If prepare set it back to
            // 0, the closing step would leave it at 1 and the levels would look unfinished for
            // good.
            fdn.prepare(44100.0, 64);
            for (size_t b = 0; b < levels.size(); ++b)
                fdn.modalBandLevels[b].store(levels[b], std::memory_order_relaxed);
            // Release order makes the stores above visible to a reader that acquires the even
            // count.
            fdn.modalSequence.fetch_add(1, std::memory_order_release);
        }
        else
        {
            fdn.publishModalBandLevels(levels);
            fdn.prepare(44100.0, 64);
        }
        ASSERT_TRUE(fdn.configure(estimateWith({ 1.0f, 1.0f, 1.0f, 1.0f })));
        fdn.outputLevel = 1.0f;
        fdn.reset();
        fdn.modalAmount = 3.0f;
        fdn.modalMaximumFrequencyHz = 500.0f;
        run(fdn, 64, 64, impulse);

        EXPECT_EQ(fdn.modalSequence.load() % 2, 0u);
        EXPECT_EQ(fdn.modalBandLevelsApplied, levels);
        // Full amount below 180 Hz: twice the configured time.
        EXPECT_NEAR(effectiveRt(fdn, 0), 2.0, 1e-3);
        EXPECT_NEAR(effectiveRt(fdn, 3), 1.0, 1e-3);
    }
}

TEST(MultiBandFDN, StereoTapsAndDirectionalChannelsComeFromTheSameLineOutputs)
{
    MultiBandFDN fdn;
    prepareRunning(fdn, 48000.0, 256, estimateWith({ 0.8f, 1.0f, 1.2f, 0.6f }));

    juce::AudioBuffer<float> stereo(2, 256), field(8, 256), narrow(7, 256);
    std::vector<float> input(256, 0.0f);
    input[0] = 1.0f;
    double checked = 0.0;
    // 5120 samples in all, more than the longest line at 48 kHz (3433), so each line has been
    // passed through at least once.
    for (int block = 0; block < 20; ++block)
    {
        stereo.clear();
        field.clear();
        fdn.processMono(input.data(), stereo, 256, &field);
        input[0] = 0.0f;
        for (int i = 0; i < 256; ++i)
        {
            // Y = H x field / 8 undoes the Hadamard transform of the band sums.
            std::array<double, 8> y {};
            // The Hadamard sign is the parity of the bits that k and m share: k = 3 and m = 1
            // share one bit, giving -1. The matrix times itself is 8 times the identity, hence the
            // division by 8.
            for (int m = 0; m < 8; ++m)
                for (int k = 0; k < 8; ++k)
                    y[(size_t) m] += (__builtin_popcount((unsigned) (k & m)) % 2 ? -1.0 : 1.0) * field.getSample(k, i) / 8.0;
            // Each tap takes all eight sums with four plus and four minus signs, and the two
            // patterns are orthogonal, so left and right differ.
            const double left = y[0] + y[1] - y[2] - y[3] + y[4] - y[5] + y[6] - y[7];
            const double right = y[0] - y[1] + y[2] - y[3] - y[4] + y[5] + y[6] - y[7];
            ASSERT_NEAR(stereo.getSample(0, i), left, 1e-6);
            ASSERT_NEAR(stereo.getSample(1, i), right, 1e-6);
            checked += std::abs(left) + std::abs(right);
        }
    }
    EXPECT_GT(checked, 0.1) << "the network produced output";

    // A buffer of fewer than eight channels is ignored.
    narrow.clear();
    stereo.clear();
    // A null input counts as silence, and the tail still comes out.
    fdn.processMono(nullptr, stereo, 256, &narrow);
    // The flag drops as soon as write access is requested, so it shows that the buffer was not
    // even opened for writing.
    EXPECT_TRUE(narrow.hasBeenCleared());
    EXPECT_GT(stereo.getMagnitude(0, 256), 0.0f);
}

TEST(MultiBandFDN, RefusedCallsLeaveTheOutputUntouched)
{
    MultiBandFDN fdn;
    fdn.prepare(48000.0, 64);
    std::vector<float> input(128, 1.0f);
    juce::AudioBuffer<float> output(2, 128), mono(1, 128);
    output.clear();
    fdn.outputLevel = 1.0f;
    fdn.processMono(input.data(), output, 64, nullptr);
    EXPECT_TRUE(output.hasBeenCleared()) << "unconfigured";

    ASSERT_TRUE(fdn.configure(estimateWith({ 1, 1, 1, 1 })));
    fdn.processMono(input.data(), output, 128, nullptr);
    EXPECT_TRUE(output.hasBeenCleared()) << "more samples than prepared";
    mono.clear();
    fdn.processMono(input.data(), mono, 64, nullptr);
    EXPECT_TRUE(mono.hasBeenCleared()) << "mono output";

    fdn.processMono(input.data(), output, 64, nullptr);
    // 64 samples are fewer than the shortest line holds, 1427, so the magnitude could still be 0;
    // the dropped flag tells that the call went through.
    EXPECT_FALSE(output.hasBeenCleared());
}

TEST(MultiBandFDN, ConfigurationTakesEffectAtTheNextBlockAndAgainAfterReset)
{
    MultiBandFDN fdn;
    prepareRunning(fdn, 48000.0, 64, estimateWith({ 1, 1, 1, 1 }));
    run(fdn, 64, 64, impulse);
    EXPECT_EQ(fdn.rt60Applied[0], 1.0f);

    ASSERT_TRUE(fdn.configure(estimateWith({ 2, 2, 2, 2 })));
    // configure only publishes; the applied values wait for the next processMono.
    EXPECT_EQ(fdn.rt60Applied[0], 1.0f);
    run(fdn, 64, 64, impulse);
    EXPECT_EQ(fdn.rt60Applied[0], 2.0f);

    // The applied times go to 0 while the published configuration stays, so one more block
    // restores 2 s without a new configure.
    fdn.reset();
    EXPECT_EQ(fdn.rt60Applied[0], 0.0f);
    run(fdn, 64, 64, impulse);
    EXPECT_EQ(fdn.rt60Applied[0], 2.0f) << "reset takes the published configuration again";
}

TEST(MultiBandFDN, TailRingsOutAfterTheLevelIsCutThenStops)
{
    MultiBandFDN fdn;
    prepareRunning(fdn, 48000.0, 512, estimateWith({ 0.3f, 0.3f, 0.3f, 0.3f }));
    std::vector<float> noise(512);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = std::sin(0.37f * (float) i) * 0.5f;
    juce::AudioBuffer<float> output(2, 512);

    output.clear();
    fdn.processMono(noise.data(), output, 512, nullptr);
    EXPECT_TRUE(fdn.ringing);

    fdn.outputLevel = 0.0f;
    int blocks = 0;
    // The sine keeps coming in, so ringing has to end although the input never falls silent. The
    // limit of 2000 blocks, about 21 s against a reverberation time of 0.3 s, only stops a hang.
    for (; blocks < 2000 && fdn.ringing; ++blocks)
    {
        output.clear();
        fdn.processMono(noise.data(), output, 512, nullptr);
    }
    EXPECT_FALSE(fdn.ringing);
    EXPECT_GT(blocks, 5) << "the tail was heard while it decayed";

    output.clear();
    output.setSample(0, 10, 7.0f);
    fdn.processMono(noise.data(), output, 512, nullptr);
    EXPECT_EQ(output.getSample(0, 10), 7.0f);
    EXPECT_EQ(output.getMagnitude(1, 0, 512), 0.0f) << "a silent network leaves the output alone";
}

TEST(MultiBandFDN, NonFiniteInputDoesNotPoisonTheNetwork)
{
    MultiBandFDN fdn;
    prepareRunning(fdn, 48000.0, 256, estimateWith({ 1, 1, 1, 1 }));
    const auto response = run(fdn, 48000, 256, [](int i) {
        // A NaN that entered a line would return through the feedback and never die out.
        if (i == 100)
            return notANumber;
        if (i == 101)
            return infinity;
        return i == 5000 ? 1.0f : 0.0f;
    });
    float late = 0.0f;
    for (size_t i = 0; i < response.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(response[i][0]) && std::isfinite(response[i][1])) << i;
        // The impulse enters at 5000 and the shortest line is 1427 samples long, so its echoes lie
        // past 6000.
        if (i > 6000)
            late = std::max(late, std::abs(response[i][0]));
    }
    EXPECT_GT(late, 1e-4f) << "the impulse after the bad samples still rings";
}

TEST(MultiBandFDN, ProcessingAllocatesNothing)
{
    MultiBandFDN fdn;
    prepareRunning(fdn, 48000.0, 512, estimateWith({ 1, 1, 1, 1 }));
    std::vector<float> input(512, 0.25f);
    juce::AudioBuffer<float> output(2, 512), field(8, 512);
    fdn.publishModalBandLevels({ 1.5f, 1.5f, 1.0f, 1.0f });
    fdn.modalAmount = 2.0f;

    hlv::test::AllocationCounter counter;
    for (int block = 0; block < 10; ++block)
    {
        // The time and the low cut change with each block, so publishing, recomputing and
        // processing all fall inside the count.
        fdn.configure(estimateWith({ 1.0f + 0.1f * (float) block, 1, 1, 1 }));
        fdn.setFrequencyLimits(50.0f + (float) block, 15000.0f);
        fdn.processMono(input.data(), output, 512, &field);
    }
    EXPECT_EQ(counter.count(), 0);
}

// The audio thread never applies a mixture of two configurations.
TEST(MultiBandFDNThreads, ConfigurationPublishedWhileRunningIsNeverTorn)
{
    MultiBandFDN fdn;
    prepareRunning(fdn, 48000.0, 64, estimateWith({ 1, 1, 1, 1 }, 0.5f));

    std::atomic<bool> stop { false };
    std::thread publisher([&] {
        for (int k = 1; ! stop.load(); ++k)
        {
            // Times from 0.5 to 1.49 s keep the absorption rt - 0.5 between 0 and 0.99, so the
            // level never reaches 0.
            const float rt = 0.5f + (float) (k % 100) * 0.01f;
            // Absorption tied to the time, so a torn level shows too.
            fdn.configure(estimateWith({ rt, rt, rt, rt }, rt - 0.5f));
            // The four bands share one modal level, which changes from round to round, so bands
            // that differ reveal a torn read.
            const float m = 1.0f + (float) (k % 7) * 0.1f;
            fdn.publishModalBandLevels({ m, m, m, m });
        }
    });

    std::vector<float> input(64, 0.1f);
    juce::AudioBuffer<float> output(2, 64);
    int changes = 0;
    float previous = fdn.rt60Applied[0];
    for (int block = 0; block < 20000; ++block)
    {
        fdn.processMono(input.data(), output, 64, nullptr);
        const float rt = fdn.rt60Applied[0];
        // A block that met the publisher mid-write keeps the whole previous
        // state; before the first application that is the zeroed one.
        if (rt == 0.0f)
        {
            for (size_t b = 0; b < 4; ++b)
                ASSERT_EQ(fdn.bandLevelsApplied[b], 0.0f);
            continue;
        }
        // The level that belongs to the applied time: 0.75 s means absorption 0.25 and level
        // 0.866. Times from one configuration with levels from another would break this relation.
        const float level = std::sqrt(1.0f - (rt - 0.5f));
        for (size_t b = 0; b < 4; ++b)
        {
            ASSERT_EQ(fdn.rt60Applied[b], rt);
            ASSERT_FLOAT_EQ(fdn.bandLevelsApplied[b], level);
            ASSERT_EQ(fdn.modalBandLevelsApplied[b], fdn.modalBandLevelsApplied[0]);
        }
        changes += rt != previous;
        previous = rt;
    }
    // The flag has to be set before the join, or the publisher would loop for ever.
    stop = true;
    publisher.join();
    EXPECT_GT(changes, 0);
}
