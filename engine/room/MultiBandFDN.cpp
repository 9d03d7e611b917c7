/*
 * Generates a decaying reverb tail from mono input and adds it to a stereo pair and, when given,
 * eight further channels. prepare() must come first because it sizes the delay lines and work
 * buffers; configure() then publishes decay times and levels, without which processMono() adds
 * nothing. Each processMono() call takes the newest complete published values, turns them into
 * target line gains, and runs processChunk() over pieces no longer than the shortest line. Filter
 * states, line contents and smoothed gains carry over from chunk to chunk, and reset() clears
 * them.
 */
#include "engine/room/MultiBandFDN.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr double pi = 3.14159265358979323846;
    constexpr double sqrt2 = 1.41421356237309504880;

    constexpr float hadamardScale = 0.35355338f; // 1 / sqrt(8)
    constexpr float injectionScale = 0.22f;
    constexpr float outputScale = 0.06363961f;
    // Four lines of a band take the input with a plus sign and four with a minus, so the eight
    // injections of one sample sum to zero.
    constexpr std::array<float, MultiBandFDN::linesPerBand> injectionSigns { 1.0f, -1.0f, 1.0f, 1.0f,
                                                                             -1.0f, 1.0f, -1.0f, -1.0f };

    // Tiny and non-finite values become 0: a decaying tail never turns
    // denormal and one bad input sample cannot poison the network.
    inline float flush(float v) noexcept
    {
        const float a = std::abs(v);
        return (a >= 1e-20f && a <= FLT_MAX) ? v : 0.0f;
    }

    inline double flush(double v) noexcept
    {
        const double a = std::abs(v);
        return (a >= 1e-20 && a <= DBL_MAX) ? v : 0.0;
    }

    // Trial division up to the square root is enough: a composite number has a divisor no larger
    // than that. It runs from lineLength(), which prepare() calls, and not for each sample.
    bool isPrime(int n) noexcept
    {
        if (n < 2)
            return false;
        for (int d = 2; d * d <= n; ++d)
            if (n % d == 0)
                return false;
        return true;
    }

    // Second-order Butterworth section by the bilinear transform, with k as the prewarped
    // frequency. Both kinds share one denominator. Two equal sections in cascade give the
    // fourth-order Linkwitz-Riley slope, which is why prepare() lists each filter twice.
    MultiBandFDN::BiquadSection butterworth(bool lowPass, double frequencyHz, double fs) noexcept
    {
        // Keeps the tangent finite and the filter stable at low sample rates. At 8000 Hz the limit
        // is 3600 Hz, so an edge of 2800 Hz passes unchanged; at 4000 Hz the same edge drops to
        // 1800 Hz.
        const double f = std::min(frequencyHz, 0.45 * fs);
        const double k = std::tan(pi * f / fs);
        const double k2 = k * k;
        const double norm = 1.0 / (1.0 + sqrt2 * k + k2);
        MultiBandFDN::BiquadSection s;
        if (lowPass)
        {
            s.b0 = k2 * norm;
            s.b1 = 2.0 * k2 * norm;
            s.b2 = k2 * norm;
        }
        else
        {
            s.b0 = norm;
            s.b1 = -2.0 * norm;
            s.b2 = norm;
        }
        s.a1 = 2.0 * (k2 - 1.0) * norm;
        s.a2 = (1.0 - sqrt2 * k + k2) * norm;
        return s;
    }

    // The pointers are declared restrict, so the outputs must not overlap the inputs or each
    // other. That rules out an in-place transform and is why hadamardRows() needs a scratch area.
    void butterfly(const float* __restrict a, const float* __restrict b, float* __restrict sum,
                   float* __restrict difference, int m) noexcept
    {
        for (int i = 0; i < m; ++i)
        {
            sum[i] = a[i] + b[i];
            difference[i] = a[i] - b[i];
        }
    }

    // Sylvester-order Hadamard transform of eight rows (stride apart), sample
    // by sample: h[k] = sum over m of (-1)^popcount(k & m) y[m]. Three
    // butterfly stages: in to out, out to scratch, scratch to out.
    void hadamardRows(const float* in, float* out, float* scratch, size_t stride, int m) noexcept
    {
        const auto row = [stride](auto* base, size_t k) { return base + k * stride; };
        // The stages pair rows whose indices differ by 1, then 2, then 4. The result is unscaled:
        // a caller that needs an energy-preserving matrix multiplies by 1 / sqrt(8) itself. Both
        // out and scratch need eight rows of stride samples.
        for (size_t k = 0; k < 8; k += 2)
            butterfly(row(in, k), row(in, k + 1), row(out, k), row(out, k + 1), m);
        for (const size_t k : { size_t { 0 }, size_t { 1 }, size_t { 4 }, size_t { 5 } })
            butterfly(row(out, k), row(out, k + 2), row(scratch, k), row(scratch, k + 2), m);
        for (size_t k = 0; k < 4; ++k)
            butterfly(row(scratch, k), row(scratch, k + 4), row(out, k), row(out, k + 4), m);
    }

    // The two fixed sign sums of the line outputs, scaled per sample.
    void addStereoTaps(const float* __restrict sums, size_t stride, const float* __restrict gain, float* __restrict left,
                       float* __restrict right, int m) noexcept
    {
        // Each side has four plus and four minus signs, and the products of the left and right
        // signs sum to zero. The two patterns are therefore orthogonal, which keeps the channels
        // from being copies of each other. Results are added to what the outputs already hold.
        const float *y0 = sums, *y1 = sums + stride, *y2 = sums + 2 * stride, *y3 = sums + 3 * stride,
                    *y4 = sums + 4 * stride, *y5 = sums + 5 * stride, *y6 = sums + 6 * stride, *y7 = sums + 7 * stride;
        for (int i = 0; i < m; ++i)
        {
            left[i] += (y0[i] + y1[i] - y2[i] - y3[i] + y4[i] - y5[i] + y6[i] - y7[i]) * gain[i];
            right[i] += (y0[i] - y1[i] + y2[i] - y3[i] - y4[i] + y5[i] + y6[i] - y7[i]) * gain[i];
        }
    }

    // Two bands' biquad sections side by side in the two lanes of a vector.
    using Pair = double __attribute__((vector_size(16)));

    // Coefficients and state of the same stage for two bands, one band per lane, so a single pass
    // of arithmetic filters both.
    struct PairSection
    {
        Pair b0, b1, b2, a1, a2, s1, s2;
    };

    using Sections = std::array<MultiBandFDN::BiquadSection, 4 * MultiBandFDN::bandCount>;

    // Pair p holds bands 2p and 2p + 1; entry 4p + j is their stage j.
    std::array<PairSection, 8> loadPairSections(const Sections& sections) noexcept
    {
        // Gathers the per-band sections into lanes. For p = 1, lane = 1, j = 0 the source is
        // section 12, the first stage of band 3, and the target is pair 4.
        std::array<PairSection, 8> pairs {};
        for (size_t p = 0; p < 2; ++p)
            for (size_t j = 0; j < 4; ++j)
                for (size_t lane = 0; lane < 2; ++lane)
                {
                    const auto& q = sections[4 * (2 * p + lane) + j];
                    auto& pair = pairs[4 * p + j];
                    pair.b0[lane] = q.b0;
                    pair.b1[lane] = q.b1;
                    pair.b2[lane] = q.b2;
                    pair.a1[lane] = q.a1;
                    pair.a2[lane] = q.a2;
                    pair.s1[lane] = q.s1;
                    pair.s2[lane] = q.s2;
                }
        return pairs;
    }

    void storePairSections(const std::array<PairSection, 8>& pairs, Sections& sections) noexcept
    {
        // Only the two state values go back, since runSection() leaves the coefficients alone.
        // Without this step the next chunk would restart from stale filter states and click.
        for (size_t p = 0; p < 2; ++p)
            for (size_t j = 0; j < 4; ++j)
                for (size_t lane = 0; lane < 2; ++lane)
                {
                    auto& q = sections[4 * (2 * p + lane) + j];
                    q.s1 = pairs[4 * p + j].s1[lane];
                    q.s2 = pairs[4 * p + j].s2[lane];
                }
    }

    inline Pair runSection(PairSection& q, Pair v) noexcept
    {
        // Transposed direct form II. The order matters: s1 must take the old s2 before the last
        // line replaces it.
        const Pair out = q.b0 * v + q.s1;
        q.s1 = q.b1 * v - q.a1 * out + q.s2;
        q.s2 = q.b2 * v - q.a2 * out;
        return out;
    }
} // namespace

int MultiBandFDN::lineLength(double rate, int band, int line) noexcept
{
    const float milliseconds = baseDelayMilliseconds[(size_t) line] + 1.37f * (float) band;
    int n = (int) std::round(rate * (double) milliseconds / 1000.0);
    // At very low rates the rounded length can fall to 0, 1 or 2. The smallest prime is used then,
    // so a buffer is never empty and the modulo by its length stays valid.
    if (n < 3)
        n = 2;
    while (! isPrime(n))
        ++n;
    return n;
}

float MultiBandFDN::decayGain(int lengthSamples, double rate, float rt60) noexcept
{
    // Written as a negated comparison so that NaN also yields 0.
    if (! (rt60 > 0.0f))
        return 0.0f;
    // The tail loses 60 dB, a factor of 1000, over rt60 seconds, and a line applies its share once
    // per pass. For 1427 samples at 48000 Hz and an rt60 of 1 s, the gain is 10^(-3 x 0.0297),
    // about 0.814. Longer lines get smaller gains, so all lines decay at the same rate. The cap
    // keeps the loop gain below 1.
    const double gain = std::pow(10.0, -3.0 * ((double) lengthSamples / rate) / (double) rt60);
    return (float) std::min(gain, (double) maximumLineGain);
}

void MultiBandFDN::prepare(double newSampleRate, int newBlockSize)
{
    sampleRate = std::max(newSampleRate, 1.0);
    blockSize = std::max(newBlockSize, 1);

    for (int b = 0; b < bandCount; ++b)
        for (int j = 0; j < linesPerBand; ++j)
        {
            auto& line = lines[(size_t) (b * linesPerBand + j)];
            line.buffer.assign((size_t) lineLength(sampleRate, b, j), 0.0f);
            line.writeIndex = 0;
        }

    const double fs = sampleRate;
    const BiquadSection identity;
    const auto low = [fs](double f) { return butterworth(true, f, fs); };
    const auto high = [fs](double f) { return butterworth(false, f, fs); };
    const double e1 = bandEdgesHz[1], e2 = bandEdgesHz[2], e3 = bandEdgesHz[3];
    // Four stages per band, in band order. The outer bands have one edge only and are padded with
    // identity sections, so both lanes of a pair can run the same number of stages.
    const std::array<BiquadSection, 4 * bandCount> sections {
        identity, identity, low(e1),  low(e1),
        high(e1), high(e1), low(e2),  low(e2),
        high(e2), high(e2), low(e3),  low(e3),
        high(e3), high(e3), identity, identity,
    };
    bandSections = sections;

    // One-pole coefficients with time constants of 50 ms for the line gains and band levels, and
    // 20 ms for the output level and band limits.
    gainSmoothing = (float) (1.0 - std::exp(-1.0 / (0.05 * fs)));
    levelSmoothing = (float) (1.0 - std::exp(-1.0 / (0.02 * fs)));

    int shortestLine = (int) lines[0].buffer.size();
    for (const auto& line : lines)
        shortestLine = std::min(shortestLine, (int) line.buffer.size());
    // A chunk longer than the shortest line would have to read samples it has not yet written. At
    // 48000 Hz the shortest line is 1427 samples, so a block of 512 runs as one chunk and a block
    // of 4096 as 1427, 1427 and 1242.
    chunkCapacity = std::min(blockSize, shortestLine);
    const auto rows = [this](int count) { return std::vector<float>((size_t) count * (size_t) chunkCapacity, 0.0f); };
    chunkBands = rows(bandCount);
    chunkInjection = rows(1);
    chunkRead = rows(linesPerBand);
    chunkMixed = rows(linesPerBand);
    chunkStage = rows(linesPerBand);
    chunkWritten = rows(1);
    chunkSums = rows(linesPerBand);
    chunkOutputGain = rows(1);
    gainRamp = rows(1);
    levelRamp = rows(1);
    // Entry i is the part of the starting distance left after i + 1 smoothing steps. The last
    // entry used in a chunk therefore gives the exact start value for the next one, and the chunk
    // size does not alter the curve.
    for (int i = 0; i < chunkCapacity; ++i)
    {
        gainRamp[(size_t) i] = (float) std::pow(1.0 - (double) gainSmoothing, i + 1);
        levelRamp[(size_t) i] = (float) std::pow(1.0 - (double) levelSmoothing, i + 1);
    }

    // The limits may be unchanged while the sample rate is new. A value of -1 defeats the early
    // return in setFrequencyLimits(), so the coefficients are computed again.
    appliedLowCutHz = appliedHighCutHz = -1.0f;
    setFrequencyLimits(80.0f, 16000.0f);

    // processMono() adds nothing until configure() sets this again. The counter restarts at 0,
    // which equals the seen value, so no configuration is taken before configure() moves it to 2.
    configured.store(false);
    configurationSequence.store(0);
    seenConfigurationSequence = 0;
    // The room-modal levels and their counter belong to the publisher, which
    // may be inside a publication now: a reset here could leave the counter
    // odd for good. The last complete publication stays and is taken again.
    seenModalSequence = 0;
    modalAmount.store(0.0f);
    modalDamping.store(0.0f);
    modalMaximumFrequencyHz.store(20.0f);

    // Must follow setFrequencyLimits(), because reset() copies the new coefficients into their
    // smoothed counterparts.
    reset();
}

void MultiBandFDN::setFrequencyLimits(float lowCutHz, float highCutHz) noexcept
{
    if (blockSize <= 0)
        return;

    // min() with NaN would carry it into a coefficient and silence the network.
    if (! std::isfinite(lowCutHz))
        lowCutHz = appliedLowCutHz;
    if (! std::isfinite(highCutHz))
        highCutHz = appliedHighCutHz;

    // Limits are kept at least 10 Hz apart, with the low cut winning a conflict: a request for 500
    // and 200 Hz becomes 500 and 510 Hz. The floor of 20 Hz on top keeps the ranges ordered even
    // at tiny sample rates.
    const float top = std::max(0.45f * (float) sampleRate, 20.0f);
    const float low = lowCutHz < 10.0f ? 10.0f : std::min(lowCutHz, std::max(top - 10.0f, 10.0f));
    const float high = highCutHz < low + 10.0f ? low + 10.0f : std::min(highCutHz, top);

    if (std::abs(low - appliedLowCutHz) < 0.01f && std::abs(high - appliedHighCutHz) < 0.01f)
        return;

    appliedLowCutHz = low;
    appliedHighCutHz = high;
    // One-pole coefficient for a cutoff: 80 Hz at 48000 Hz gives about 0.0104. Relaxed order is
    // enough, as each coefficient is usable alone and processChunk() glides towards it.
    lowCutCoefficient.store((float) (1.0 - std::exp(-2.0 * pi * (double) low / sampleRate)), std::memory_order_relaxed);
    highCutCoefficient.store((float) (1.0 - std::exp(-2.0 * pi * (double) high / sampleRate)), std::memory_order_relaxed);
}

void MultiBandFDN::reset() noexcept
{
    for (auto& line : lines)
    {
        std::fill(line.buffer.begin(), line.buffer.end(), 0.0f);
        line.writeIndex = 0;
    }
    lineGains.fill(0.0f);
    lineGainsCurrent.fill(0.0f);
    bandLevelsApplied.fill(0.0f);
    rt60Applied.fill(0.0f);
    modalBandLevelsApplied.fill(0.0f);
    bandLevelsCurrent.fill(0.0f);
    for (auto& section : bandSections)
        section.s1 = section.s2 = 0.0;

    // The output level and band limits start at their targets, so no fade runs after a reset.
    outputLevelCurrent = outputLevel;
    lowCutCurrent = lowCutCoefficient.load(std::memory_order_relaxed);
    highCutCurrent = highCutCoefficient.load(std::memory_order_relaxed);
    lowCutState = highCutState = 0.0f;
    // Makes the next processed block jump to the band levels and line gains instead of ramping up
    // from the zeros set above.
    primed = false;
    seenConfigurationSequence = 0;
    // An odd value cannot match a completed publication, whose counter is even, so the modal
    // levels are taken again even if the counter still stands at 0.
    seenModalSequence = ~uint64_t { 0 };
    appliedModalAmount = appliedModalDamping = appliedModalMaximumFrequencyHz = -1.0f;
    ringing = false;
}

bool MultiBandFDN::configure(const ReverbEstimate& estimate) noexcept
{
    // Everything is computed and checked in local arrays first, so a false return leaves the
    // published values and counter untouched.
    if (blockSize < 1 || ! estimate.valid)
        return false;

    std::array<float, bandCount> rt {}, level {};
    for (size_t b = 0; b < (size_t) bandCount; ++b)
    {
        const auto& lower = estimate.bands[2 * b];
        const auto& upper = estimate.bands[2 * b + 1];
        // Two neighbouring estimate bands are averaged into one network band and scaled by its
        // tone factor. Times of 0.6 and 0.4 s with a tone of 1 give 0.5 s. NaN passes through
        // clamp unchanged, so the check below still sees it.
        rt[b] = std::clamp(estimate.tone[b] * (lower.rt60Seconds + upper.rt60Seconds) / 2.0f, 0.0f, maximumReverbSeconds);
        const float absorption = (lower.absorption + upper.absorption) / 2.0f;
        if (! std::isfinite(rt[b]) || ! std::isfinite(absorption))
            return false;
        // The amplitude is the root of the energy not absorbed: an absorption of 0.25 gives about
        // 0.866. A band with no reverberation time gets level 0, negative absorption counts as
        // none, and values above 1 count as full absorption.
        level[b] = rt[b] == 0.0f ? 0.0f : (absorption < 0.0f ? 1.0f : std::sqrt(1.0f - std::min(absorption, 1.0f)));
    }

    // Sequence counter: odd while the values change.
    configurationSequence.fetch_add(1, std::memory_order_relaxed);
    // Keeps the value stores below from becoming visible ahead of the odd counter; a reader could
    // otherwise accept a half-written set.
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t b = 0; b < (size_t) bandCount; ++b)
    {
        rt60Seconds[b].store(rt[b], std::memory_order_relaxed);
        bandLevels[b].store(level[b], std::memory_order_relaxed);
    }
    // The release makes the values visible to a reader that sees the even counter through its
    // acquire load.
    configurationSequence.fetch_add(1, std::memory_order_release);
    configured.store(true, std::memory_order_release);
    return true;
}

void MultiBandFDN::publishModalBandLevels(const std::array<float, bandCount>& levels) noexcept
{
    // Same protocol as in configure(), but with its own counter, so either set can be published
    // without making the reader retake the other. The two increments must stay paired, or the
    // counter remains odd and the reader ignores the levels.
    modalSequence.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t b = 0; b < (size_t) bandCount; ++b)
        modalBandLevels[b].store(levels[b], std::memory_order_relaxed);
    modalSequence.fetch_add(1, std::memory_order_release);
}

void MultiBandFDN::takePublishedValues() noexcept
{
    bool recompute = false;

    // Reader side of the sequence counter. The copy counts only if the counter was even before it
    // and is unchanged after it. Otherwise the applied values stay and the seen counter is not
    // advanced, so the next block tries again; the audio thread never waits or loops here.
    const uint64_t configuration = configurationSequence.load(std::memory_order_acquire);
    if ((configuration & 1) == 0 && configuration != seenConfigurationSequence)
    {
        std::array<float, bandCount> rt {}, level {};
        for (size_t b = 0; b < (size_t) bandCount; ++b)
        {
            rt[b] = rt60Seconds[b].load(std::memory_order_relaxed);
            level[b] = bandLevels[b].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (configurationSequence.load(std::memory_order_relaxed) == configuration)
        {
            rt60Applied = rt;
            bandLevelsApplied = level;
            seenConfigurationSequence = configuration;
            recompute = true;
        }
    }

    const uint64_t modal = modalSequence.load(std::memory_order_acquire);
    if ((modal & 1) == 0 && modal != seenModalSequence)
    {
        std::array<float, bandCount> levels {};
        for (size_t b = 0; b < (size_t) bandCount; ++b)
            levels[b] = modalBandLevels[b].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (modalSequence.load(std::memory_order_relaxed) == modal)
        {
            modalBandLevelsApplied = levels;
            seenModalSequence = modal;
            recompute = true;
        }
    }

    // The line gains need a power function per line, so they are recomputed only after a new
    // publication or a noticeable change of a control. The applied values of -1 left by reset()
    // also force this.
    const float amount = modalAmount.load(std::memory_order_relaxed);
    const float damping = modalDamping.load(std::memory_order_relaxed);
    const float maximumFrequency = modalMaximumFrequencyHz.load(std::memory_order_relaxed);
    if (recompute || std::abs(amount - appliedModalAmount) > 1e-5f || std::abs(damping - appliedModalDamping) > 1e-5f
        || std::abs(maximumFrequency - appliedModalMaximumFrequencyHz) > 0.001f)
    {
        appliedModalAmount = amount;
        appliedModalDamping = damping;
        appliedModalMaximumFrequencyHz = maximumFrequency;
        updateLineGains();
    }
}

void MultiBandFDN::updateLineGains() noexcept
{
    // The overall strength of the modal influence: full at an amount of 3, and reduced by up to 60
    // % as damping goes to 1.
    const float a = std::clamp(appliedModalAmount / 3.0f, 0.0f, 1.0f) * (1.0f - 0.6f * appliedModalDamping);
    for (size_t b = 0; b < (size_t) bandCount; ++b)
    {
        const float edge = bandEdgesHz[b];
        const float nextEdge = bandEdgesHz[b + 1];
        // Weights the band by how much of it lies below the modal limit. In the band from 180 to
        // 700 Hz a limit of 440 Hz gives half of a. With a = 1 and a modal level of 2, a
        // reverberation time of 0.8 s becomes 0.8 x 1.5 = 1.2 s. A level of 1 changes nothing, and
        // one below 1 shortens the decay.
        const float w = a * std::clamp((appliedModalMaximumFrequencyHz - edge) / (nextEdge - edge), 0.0f, 1.0f);
        const float rt = std::clamp(rt60Applied[b] * (1.0f + w * (std::max(modalBandLevelsApplied[b], 0.0f) - 1.0f)),
                                    0.0f, maximumReverbSeconds);
        for (size_t k = 0; k < (size_t) linesPerBand; ++k)
        {
            const size_t index = b * linesPerBand + k;
            lineGains[index] = rt > 0.0f ? decayGain((int) lines[index].buffer.size(), sampleRate, rt) : 0.0f;
        }
    }
}

void MultiBandFDN::processMono(const float* input, juce::AudioBuffer<float>& output, int numSamples,
                               juce::AudioBuffer<float>* directionalOutput) noexcept
{
    // On an early return the output keeps what it held, since this method only ever adds. The
    // acquire pairs with the release store at the end of configure().
    if (numSamples < 1 || numSamples > blockSize || numSamples > output.getNumSamples() || output.getNumChannels() < 2
        || ! configured.load(std::memory_order_acquire))
        return;
    // With the target level at 0 the network still runs while the level fades or the lines ring,
    // so old energy drains instead of returning when the level rises again.
    if (! (outputLevel > 0.0f || outputLevelCurrent > 1e-5f || ringing))
        return;

    juce::ScopedNoDenormals noDenormals;

    takePublishedValues();

    if (! primed)
    {
        bandLevelsCurrent = bandLevelsApplied;
        lineGainsCurrent = lineGains;
        primed = true;
    }

    // With the level at 0 the input is withheld, and the network only rings out.
    const bool useInput = input != nullptr && outputLevel > 0.0f;
    const bool withDirectional = directionalOutput != nullptr
                                 && directionalOutput->getNumChannels() >= directionalChannelCount
                                 && directionalOutput->getNumSamples() >= numSamples;
    std::array<float*, 2> stereo { output.getWritePointer(0), output.getWritePointer(1) };
    std::array<float*, directionalChannelCount> field {};
    if (withDirectional)
        for (size_t k = 0; k < field.size(); ++k)
            field[k] = directionalOutput->getWritePointer((int) k);

    // Only a network without input or with its level off can stop ringing.
    const bool watchLoudness = ! useInput || outputLevel <= 0.0f;
    bool loudLineInput = false;
    for (int done = 0; done < numSamples;)
    {
        // processChunk() leaves its results in chunkSums and chunkOutputGain, which the next chunk
        // overwrites, so they must be mixed out within this pass.
        const int m = std::min(numSamples - done, chunkCapacity);
        loudLineInput |= processChunk(useInput ? input + done : nullptr, m, watchLoudness);

        const float* sum = chunkSums.data();
        const float* gain = chunkOutputGain.data();
        const size_t c = (size_t) chunkCapacity;
        addStereoTaps(sum, c, gain, stereo[0] + done, stereo[1] + done, m);
        if (withDirectional)
        {
            // chunkMixed and chunkStage are free again once processChunk() has returned and serve
            // as work space here. Each channel is an unscaled sum of eight signed lines, as the
            // stereo taps are, so the same output gain fits both.
            float* h = chunkMixed.data();
            hadamardRows(sum, h, chunkStage.data(), c, m);
            for (size_t k = 0; k < (size_t) directionalChannelCount; ++k)
            {
                float* channel = field[k] + done;
                const float* row = h + k * c;
                for (int i = 0; i < m; ++i)
                    channel[i] += row[i] * gain[i];
            }
        }
        done += m;
    }

    // The band-filter states are cleaned once per block; their outputs are
    // flushed per sample.
    for (auto& section : bandSections)
    {
        section.s1 = flush(section.s1);
        section.s2 = flush(section.s2);
    }

    // A network run without input stops ringing once its lines are quiet,
    // whatever its level; otherwise only once its level has faded out too.
    const bool levelOff = outputLevel <= 0.0f && outputLevelCurrent <= 1e-5f;
    if (watchLoudness && (levelOff || ! useInput) && ! loudLineInput)
        ringing = false;
}

bool MultiBandFDN::processChunk(const float* input, int m, bool watchLoudness) noexcept
{
    const size_t c = (size_t) chunkCapacity;

    // Serial part: the band limits and the band split, sample by sample.
    const float lowCutTarget = lowCutCoefficient.load(std::memory_order_relaxed);
    const float highCutTarget = highCutCoefficient.load(std::memory_order_relaxed);
    const float ls = levelSmoothing;
    float* u0 = chunkBands.data();
    float* u1 = u0 + c;
    float* u2 = u1 + c;
    float* u3 = u2 + c;
    // The sections run from a local copy in lane form; the states reach bandSections only through
    // storePairSections() after the loop.
    auto pairs = loadPairSections(bandSections);
    for (int i = 0; i < m; ++i)
    {
        const float x = input != nullptr ? input[i] : 0.0f;
        // The only place that marks the network as ringing; processMono() clears the mark once the
        // lines have gone quiet.
        if (std::abs(x) > 1e-12f)
            ringing = true;

        lowCutCurrent += ls * (lowCutTarget - lowCutCurrent);
        highCutCurrent += ls * (highCutTarget - highCutCurrent);
        // A one-pole low-pass tracks the content below the low cut, and subtracting it leaves the
        // high-pass signal. A second one-pole then applies the high cut to that result.
        lowCutState = flush(lowCutState + lowCutCurrent * (x - lowCutState));
        const float y = x - lowCutState;
        highCutState = flush(highCutState + highCutCurrent * (y - highCutState));
        const double e = highCutState;

        // Bands 0 and 1 in one pair of lanes, bands 2 and 3 in the other.
        Pair low { e, e }, high { e, e };
        for (size_t j = 0; j < 4; ++j)
        {
            low = runSection(pairs[j], low);
            high = runSection(pairs[4 + j], high);
        }
        u0[i] = (float) flush(low[0]);
        u1[i] = (float) flush(low[1]);
        u2[i] = (float) flush(high[0]);
        u3[i] = (float) flush(high[1]);
    }
    storePairSections(pairs, bandSections);

    // Output gain ramp: the one-pole smoothing in closed form.
    {
        // After n steps the level is target + (start - target) x (1 - smoothing)^n. At 48000 Hz,
        // going from 0 to 1 over 480 samples reaches 1 - e^(-0.5), about 0.39. The end value is
        // kept as the next start.
        const float target = outputLevel, start = outputLevelCurrent;
        const float* ramp = levelRamp.data();
        float* gain = chunkOutputGain.data();
        for (int i = 0; i < m; ++i)
            gain[i] = outputScale * (target + (start - target) * ramp[i]);
        outputLevelCurrent = target + (start - target) * ramp[m - 1];
    }

    const float* ramp = gainRamp.data();
    float* read = chunkRead.data();
    float* mixed = chunkMixed.data();
    float* written = chunkWritten.data();
    float* injection = chunkInjection.data();
    float* sums = chunkSums.data();
    int loud = 0;

    // Feedback stays inside a band: its eight lines mix only with each other, so the bands can run
    // one after another and share the work rows. They meet only in chunkSums.
    for (size_t b = 0; b < (size_t) bandCount; ++b)
    {
        // Injection 0.22 x band level x band sample, the level smoothed in closed form.
        {
            const float target = bandLevelsApplied[b], start = bandLevelsCurrent[b];
            const float* u = chunkBands.data() + b * c;
            for (int i = 0; i < m; ++i)
            {
                float level = target + (start - target) * ramp[i];
                // An exponential approach to 0 would linger at tiny values, so a level heading for
                // 0 is snapped there once it is inaudible.
                level = (target == 0.0f && std::abs(level) < 1e-7f) ? 0.0f : level;
                injection[i] = injectionScale * level * u[i];
            }
            float end = target + (start - target) * ramp[m - 1];
            bandLevelsCurrent[b] = (target == 0.0f && std::abs(end) < 1e-7f) ? 0.0f : end;
        }

        // Every read of the chunk precedes every write: a chunk is never
        // longer than the shortest line.
        for (size_t k = 0; k < (size_t) linesPerBand; ++k)
        {
            const auto& line = lines[b * linesPerBand + k];
            const int length = (int) line.buffer.size();
            // The copy splits where the circular buffer wraps. With length 1427, index 1400 and m
            // = 512, 27 samples come from the end and 485 from the start.
            const int first = std::min(m, length - line.writeIndex);
            std::copy_n(line.buffer.data() + line.writeIndex, first, read + k * c);
            std::copy_n(line.buffer.data(), m - first, read + k * c + (size_t) first);
        }
        hadamardRows(read, mixed, chunkStage.data(), c, m);

        for (size_t k = 0; k < (size_t) linesPerBand; ++k)
        {
            const size_t index = b * linesPerBand + k;
            // The smoothed gain scales both the recirculated and the new signal, so a line with
            // gain 0 also takes no input. With hadamardScale the mixing itself preserves energy,
            // and the decay comes from these gains alone.
            const float target = lineGains[index], start = lineGainsCurrent[index];
            const float sign = injectionSigns[k];
            const float* h = mixed + k * c;
            for (int i = 0; i < m; ++i)
            {
                const float g = target + (start - target) * ramp[i];
                const float v = g * (hadamardScale * h[i] + sign * injection[i]);
                // Same rule as flush(), written with a bitwise and so the loop has no branch and
                // can vectorise.
                const float magnitude = std::abs(v);
                written[i] = ((magnitude >= 1e-20f) & (magnitude <= FLT_MAX)) ? v : 0.0f;
            }
            if (watchLoudness)
                for (int i = 0; i < m; ++i)
                    loud |= (int) (std::abs(written[i]) > 1e-7f);
            lineGainsCurrent[index] = target + (start - target) * ramp[m - 1];

            auto& line = lines[index];
            const int length = (int) line.buffer.size();
            // The same split as for reading, from the same index, so each sample read is replaced
            // by its successor. The index moves on only after both copies; in the example above it
            // ends at 485.
            const int first = std::min(m, length - line.writeIndex);
            std::copy_n(written, first, line.buffer.data() + line.writeIndex);
            std::copy_n(written + first, m - first, line.buffer.data());
            line.writeIndex = (line.writeIndex + m) % length;

            float* sum = sums + k * c;
            const float* y = read + k * c;
            // Band 0 overwrites the sums, which saves clearing them; later bands add. The rows
            // hold the line outputs read before the write, so new input is first heard after a
            // full line length.
            if (b == 0)
                std::copy_n(y, m, sum);
            else
                for (int i = 0; i < m; ++i)
                    sum[i] += y[i];
        }
    }
    return loud != 0;
}
} // namespace hlv
