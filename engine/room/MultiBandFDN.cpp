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

    bool isPrime(int n) noexcept
    {
        if (n < 2)
            return false;
        for (int d = 2; d * d <= n; ++d)
            if (n % d == 0)
                return false;
        return true;
    }

    MultiBandFDN::BiquadSection butterworth(bool lowPass, double frequencyHz, double fs) noexcept
    {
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

    // Sylvester-order Hadamard transform: h[k] = sum over m of (-1)^popcount(k & m) y[m].
    inline void hadamard8(const float* y, float* h) noexcept
    {
        const float a0 = y[0] + y[1], a1 = y[0] - y[1], a2 = y[2] + y[3], a3 = y[2] - y[3];
        const float a4 = y[4] + y[5], a5 = y[4] - y[5], a6 = y[6] + y[7], a7 = y[6] - y[7];
        const float b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
        const float b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
        h[0] = b0 + b4;
        h[1] = b1 + b5;
        h[2] = b2 + b6;
        h[3] = b3 + b7;
        h[4] = b0 - b4;
        h[5] = b1 - b5;
        h[6] = b2 - b6;
        h[7] = b3 - b7;
    }
} // namespace

int MultiBandFDN::lineLength(double rate, int band, int line) noexcept
{
    const float milliseconds = baseDelayMilliseconds[(size_t) line] + 1.37f * (float) band;
    int n = (int) std::round(rate * (double) milliseconds / 1000.0);
    if (n < 3)
        n = 2;
    while (! isPrime(n))
        ++n;
    return n;
}

float MultiBandFDN::decayGain(int lengthSamples, double rate, float rt60) noexcept
{
    if (! (rt60 > 0.0f))
        return 0.0f;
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
    const std::array<BiquadSection, 4 * bandCount> sections {
        identity, identity, low(e1),  low(e1),
        high(e1), high(e1), low(e2),  low(e2),
        high(e2), high(e2), low(e3),  low(e3),
        high(e3), high(e3), identity, identity,
    };
    bandSections = sections;

    gainSmoothing = (float) (1.0 - std::exp(-1.0 / (0.05 * fs)));
    levelSmoothing = (float) (1.0 - std::exp(-1.0 / (0.02 * fs)));

    appliedLowCutHz = appliedHighCutHz = -1.0f;
    setFrequencyLimits(80.0f, 16000.0f);

    configured.store(false);
    configurationSequence.store(0);
    seenConfigurationSequence = 0;
    modalSequence.store(0);
    seenModalSequence = 0;
    modalAmount.store(0.0f);
    modalDamping.store(0.0f);
    modalMaximumFrequencyHz.store(20.0f);
    for (auto& level : modalBandLevels)
        level.store(0.0f);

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

    const float top = std::max(0.45f * (float) sampleRate, 20.0f);
    const float low = lowCutHz < 10.0f ? 10.0f : std::min(lowCutHz, std::max(top - 10.0f, 10.0f));
    const float high = highCutHz < low + 10.0f ? low + 10.0f : std::min(highCutHz, top);

    if (std::abs(low - appliedLowCutHz) < 0.01f && std::abs(high - appliedHighCutHz) < 0.01f)
        return;

    appliedLowCutHz = low;
    appliedHighCutHz = high;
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

    outputLevelCurrent = outputLevel;
    lowCutCurrent = lowCutCoefficient.load(std::memory_order_relaxed);
    highCutCurrent = highCutCoefficient.load(std::memory_order_relaxed);
    lowCutState = highCutState = 0.0f;
    primed = false;
    seenConfigurationSequence = 0;
    seenModalSequence = ~uint64_t { 0 };
    appliedModalAmount = appliedModalDamping = appliedModalMaximumFrequencyHz = -1.0f;
    ringing = false;
}

bool MultiBandFDN::configure(const ReverbEstimate& estimate) noexcept
{
    if (blockSize < 1 || ! estimate.valid)
        return false;

    std::array<float, bandCount> rt {}, level {};
    for (size_t b = 0; b < (size_t) bandCount; ++b)
    {
        const auto& lower = estimate.bands[2 * b];
        const auto& upper = estimate.bands[2 * b + 1];
        rt[b] = std::clamp(estimate.tone[b] * (lower.rt60Seconds + upper.rt60Seconds) / 2.0f, 0.0f, maximumReverbSeconds);
        const float absorption = (lower.absorption + upper.absorption) / 2.0f;
        if (! std::isfinite(rt[b]) || ! std::isfinite(absorption))
            return false;
        level[b] = rt[b] == 0.0f ? 0.0f : (absorption < 0.0f ? 1.0f : std::sqrt(1.0f - std::min(absorption, 1.0f)));
    }

    // Sequence counter: odd while the values change.
    configurationSequence.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t b = 0; b < (size_t) bandCount; ++b)
    {
        rt60Seconds[b].store(rt[b], std::memory_order_relaxed);
        bandLevels[b].store(level[b], std::memory_order_relaxed);
    }
    configurationSequence.fetch_add(1, std::memory_order_release);
    configured.store(true, std::memory_order_release);
    return true;
}

void MultiBandFDN::publishModalBandLevels(const std::array<float, bandCount>& levels) noexcept
{
    modalSequence.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t b = 0; b < (size_t) bandCount; ++b)
        modalBandLevels[b].store(levels[b], std::memory_order_relaxed);
    modalSequence.fetch_add(1, std::memory_order_release);
}

void MultiBandFDN::takePublishedValues() noexcept
{
    bool recompute = false;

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
    const float a = std::clamp(appliedModalAmount / 3.0f, 0.0f, 1.0f) * (1.0f - 0.6f * appliedModalDamping);
    for (size_t b = 0; b < (size_t) bandCount; ++b)
    {
        const float edge = bandEdgesHz[b];
        const float nextEdge = bandEdgesHz[b + 1];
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
    if (numSamples < 1 || numSamples > blockSize || numSamples > output.getNumSamples() || output.getNumChannels() < 2
        || ! configured.load(std::memory_order_acquire))
        return;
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

    const bool useInput = input != nullptr && outputLevel > 0.0f;
    float* left = output.getWritePointer(0);
    float* right = output.getWritePointer(1);
    std::array<float*, directionalChannelCount> directional {};
    const bool withDirectional = directionalOutput != nullptr
                                 && directionalOutput->getNumChannels() >= directionalChannelCount
                                 && directionalOutput->getNumSamples() >= numSamples;
    if (withDirectional)
        for (int k = 0; k < directionalChannelCount; ++k)
            directional[(size_t) k] = directionalOutput->getWritePointer(k);

    // Local copies keep the per-sample loop in registers and cache.
    std::array<float*, lineCount> buffers {};
    std::array<int, lineCount> lengths {}, positions {};
    for (size_t k = 0; k < (size_t) lineCount; ++k)
    {
        buffers[k] = lines[k].buffer.data();
        lengths[k] = (int) lines[k].buffer.size();
        positions[k] = lines[k].writeIndex;
    }

    const float lowCutTarget = lowCutCoefficient.load(std::memory_order_relaxed);
    const float highCutTarget = highCutCoefficient.load(std::memory_order_relaxed);
    const float gs = gainSmoothing;
    const float ls = levelSmoothing;
    float largestLineInput = 0.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        const float x = useInput ? input[i] : 0.0f;
        if (std::abs(x) > 1e-12f)
            ringing = true;

        lowCutCurrent += ls * (lowCutTarget - lowCutCurrent);
        highCutCurrent += ls * (highCutTarget - highCutCurrent);
        lowCutState = flush(lowCutState + lowCutCurrent * (x - lowCutState));
        const float y = x - lowCutState;
        highCutState = flush(highCutState + highCutCurrent * (y - highCutState));
        const double e = highCutState;

        std::array<float, bandCount> u {};
        for (size_t b = 0; b < (size_t) bandCount; ++b)
        {
            double v = e;
            for (size_t s = 4 * b; s < 4 * b + 4; ++s)
            {
                auto& c = bandSections[s];
                const double out = c.b0 * v + c.s1;
                c.s1 = c.b1 * v - c.a1 * out + c.s2;
                c.s2 = c.b2 * v - c.a2 * out;
                v = out;
            }
            u[b] = (float) flush(v);
        }

        std::array<float, linesPerBand> sums {};
        for (size_t b = 0; b < (size_t) bandCount; ++b)
        {
            float& level = bandLevelsCurrent[b];
            const float levelTarget = bandLevelsApplied[b];
            level += gs * (levelTarget - level);
            if (levelTarget == 0.0f && std::abs(level) < 1e-7f)
                level = 0.0f;

            const size_t first = b * linesPerBand;
            std::array<float, linesPerBand> read {}, mixed {};
            for (size_t k = 0; k < (size_t) linesPerBand; ++k)
                read[k] = buffers[first + k][positions[first + k]];
            hadamard8(read.data(), mixed.data());

            const float injection = injectionScale * level * u[b];
            for (size_t k = 0; k < (size_t) linesPerBand; ++k)
            {
                const size_t index = first + k;
                float& g = lineGainsCurrent[index];
                g += gs * (lineGains[index] - g);
                const float lineInput = flush(g * (hadamardScale * mixed[k] + injectionSigns[k] * injection));
                largestLineInput = std::max(largestLineInput, std::abs(lineInput));
                int& position = positions[index];
                buffers[index][position] = lineInput;
                if (++position == lengths[index])
                    position = 0;
                sums[k] += read[k];
            }
        }

        outputLevelCurrent += ls * (outputLevel - outputLevelCurrent);
        const float gain = outputScale * outputLevelCurrent;
        const auto& s = sums;
        left[i] += (s[0] + s[1] - s[2] - s[3] + s[4] - s[5] + s[6] - s[7]) * gain;
        right[i] += (s[0] - s[1] + s[2] - s[3] - s[4] + s[5] + s[6] - s[7]) * gain;

        if (withDirectional)
        {
            std::array<float, directionalChannelCount> field {};
            hadamard8(s.data(), field.data());
            for (size_t k = 0; k < (size_t) directionalChannelCount; ++k)
                directional[k][i] += field[k] * gain;
        }
    }

    for (size_t k = 0; k < (size_t) lineCount; ++k)
        lines[k].writeIndex = positions[k];

    // The band-filter states are cleaned once per block; their outputs are
    // flushed per sample above.
    for (auto& section : bandSections)
    {
        section.s1 = flush(section.s1);
        section.s2 = flush(section.s2);
    }

    // A network run without input stops ringing once its lines are quiet,
    // whatever its level; otherwise only once its level has faded out too.
    const bool levelOff = outputLevel <= 0.0f && outputLevelCurrent <= 1e-5f;
    if ((levelOff || ! useInput) && largestLineInput <= 1e-7f)
        ringing = false;
}
} // namespace hlv
