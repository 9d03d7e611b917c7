#include "engine/binaural/BinauralRenderer.h"
#include "engine/TargetClones.h"
#include "engine/binaural/FftwRealTransform.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
constexpr float silenceThreshold = 1.0e-12f;
constexpr float speedOfSound = 343.0f;
constexpr int ears = 2;

// Spectra of a 2P-point real transform are kept packed: P interleaved
// (re, im) bins with the Nyquist value, which is real like the DC value, in
// the imaginary slot of bin 0.
void packNyquist(float* spectrum, int partitionSize) noexcept
{
    spectrum[1] = spectrum[2 * partitionSize];
}

void unpackNyquist(float* spectrum, int partitionSize) noexcept
{
    spectrum[2 * partitionSize] = spectrum[1];
    spectrum[2 * partitionSize + 1] = 0.0f;
    spectrum[1] = 0.0f;
}

// acc += scale * x * h over `bins` packed bins. The loop treats bin 0 as
// complex like the others; its two real products are put right afterwards.
HLV_AVX2_CLONES
void multiplyAccumulate(float* __restrict acc, const float* __restrict x, const float* __restrict h, float scale,
                        int bins) noexcept
{
    const float dc = acc[0] + scale * (x[0] * h[0]);
    const float nyquist = acc[1] + scale * (x[1] * h[1]);

    if (scale == 1.0f)
    {
        for (int j = 0; j < 2 * bins; j += 2)
        {
            acc[j] += x[j] * h[j] - x[j + 1] * h[j + 1];
            acc[j + 1] += x[j] * h[j + 1] + x[j + 1] * h[j];
        }
    }
    else
    {
        for (int j = 0; j < 2 * bins; j += 2)
        {
            acc[j] += scale * (x[j] * h[j] - x[j + 1] * h[j + 1]);
            acc[j + 1] += scale * (x[j] * h[j + 1] + x[j + 1] * h[j]);
        }
    }

    acc[0] = dc;
    acc[1] = nyquist;
}

// Whether any sample's magnitude is above the silence threshold; written
// without an early exit so that it vectorises.
bool exceedsSilence(const float* samples, int count) noexcept
{
    int above = 0;

    for (int k = 0; k < count; ++k)
        above |= std::abs(samples[k]) > silenceThreshold ? 1 : 0;

    return above != 0;
}

// Partition length for a prepared block size: short partitions keep small
// blocks cheap, long ones amortise the transforms; measured with the KEMAR set.
int partitionSizeFor(int blockSize)
{
    int size = 64;

    while (size < blockSize && size < 512)
        size *= 2;

    return size;
}

// One source of a bank: its response spectra with the source and bank gains
// folded in, and the spectra of its past input partitions.
struct SourceConvolver
{
    float gain = 1.0f;
    float earGainLeft = 1.0f;
    float earGainRight = 1.0f;
    int32_t responseLength = 0;
    int32_t partitionCount = 0;
    bool active = false;
    bool nearField = false;
    // Per ear and partition, a packed spectrum of 2P floats.
    FftwFloats responses;
    std::vector<uint8_t> responseSounding;
    // partitionCount - 1 past input spectra of 2P floats, newest at historyNewest.
    FftwFloats history;
    std::vector<uint8_t> historySounding;
    int32_t historyNewest = 0;

    float earGain(int ear) const noexcept { return ear == 0 ? earGainLeft : earGainRight; }
};

// A delay longer than a second is no head-related delay; bounding it keeps a
// corrupt dataset from asking for gigantic responses.
double delayInSamples(float delaySeconds, double sampleRate)
{
    const double d = sampleRate * static_cast<double>(delaySeconds);
    return d > 0.0 ? std::min(d, sampleRate) : 0.0;
}

juce::AudioBuffer<float> makeImpulseResponse(const std::vector<float>& response, float delaySeconds, double sampleRate)
{
    if (response.empty())
        return juce::AudioBuffer<float>(1, 0);

    const double d = delayInSamples(delaySeconds, sampleRate);
    const double whole = std::floor(d);
    const auto n = static_cast<int>(whole);
    const auto f = static_cast<float>(d - whole);
    const bool fractional = f > 1.0e-6f;
    const auto length = static_cast<int>(response.size());

    juce::AudioBuffer<float> result(1, n + (fractional ? 1 : 0) + length);
    result.clear();
    auto* out = result.getWritePointer(0);

    for (int i = 0; i < length; ++i)
    {
        out[n + i] += response[static_cast<size_t>(i)] * (1.0f - f);

        if (fractional)
            out[n + i + 1] += response[static_cast<size_t>(i)] * f;
    }

    return result;
}

float length(const Vec3& v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// Level corrections for a source close to the head: the nearer ear gets up to
// 1.42 times the level, the farther down to 0.7 times.
std::pair<float, float> nearFieldEarGains(const Vec3& position, float radiatorSize)
{
    const float r = std::max(length(position), 0.05f);
    const float t = std::clamp((1.0f - r) / 0.82f, 0.0f, 1.0f);
    const float w = t * t * (3.0f - 2.0f * t);

    if (w <= 1.0e-5f)
        return { 1.0f, 1.0f };

    const float a = std::clamp(radiatorSize, 0.04f, 0.3f);

    const auto earGain = [&](float earX)
    {
        const Vec3 fromEar { position.x - earX, position.y, position.z };
        const float d = std::max(length(fromEar) + a, 0.05f);
        const float rho = (r + a) / d;
        return 1.0f + w * (std::clamp(rho, 0.7f, 1.42f) - 1.0f);
    };

    return { earGain(-0.0875f), earGain(0.0875f) };
}

// Second-order Butterworth high-pass at 180 Hz for the side signal.
juce::dsp::IIR::Coefficients<float>::Ptr makeSideHighPass(double sampleRate)
{
    const float k = std::tan(565.4866943359375f / static_cast<float>(sampleRate));
    const float sqrt2 = std::sqrt(2.0f);
    const float norm = 1.0f / (1.0f + sqrt2 * k + k * k);
    const float a1 = 2.0f * (k * k - 1.0f) * norm;
    const float a2 = (1.0f - sqrt2 * k + k * k) * norm;
    return new juce::dsp::IIR::Coefficients<float>(norm, -2.0f * norm, norm, 1.0f, a1, a2);
}

// Below 180 Hz both ears get the mid response; the side is high-passed with
// two filters in series.
void removeLowFrequencySide(std::vector<float>& left, std::vector<float>& right,
                            const juce::dsp::IIR::Coefficients<float>::Ptr& coefficients)
{
    if (left.empty() || left.size() != right.size())
        return;

    juce::dsp::IIR::Filter<float> first(coefficients);
    juce::dsp::IIR::Filter<float> second(coefficients);

    for (size_t t = 0; t < left.size(); ++t)
    {
        const float mid = (left[t] + right[t]) * 0.5f;
        const float side = (left[t] - right[t]) * 0.5f;
        const float y = second.processSample(first.processSample(side));
        left[t] = mid + y;
        right[t] = mid - y;
    }
}

} // namespace

// Every source's input partition as filled so far (zero-padded to the
// transform size) and, when it sounds, its spectrum for this step: one
// forward transform per source and step, whatever the number of banks.
struct BinauralRenderer::InputSpectra
{
    explicit InputSpectra(int size)
        : transform(FftwRealTransform::forSize(2 * size)), partitionSize(size),
          spectrumFloats(transform->spectrumFloats()),
          frames(static_cast<size_t>(maximumSources) * static_cast<size_t>(2 * size)),
          spectra(static_cast<size_t>(maximumSources) * static_cast<size_t>(spectrumFloats))
    {
    }

    float* frame(int m) noexcept { return frames.data() + static_cast<size_t>(m) * static_cast<size_t>(2 * partitionSize); }
    const float* spectrum(size_t m) const noexcept { return spectra.data() + m * static_cast<size_t>(spectrumFloats); }
    float* spectrum(size_t m) noexcept { return spectra.data() + m * static_cast<size_t>(spectrumFloats); }

    // Takes samples [offset, offset + count) of the first sourceCount
    // channels into the current partition and transforms the sources that
    // sound and that a bank needs.
    template <typename Needed>
    void load(const juce::AudioBuffer<float>& input, int offset, int count, int sourceCount, Needed needed) noexcept
    {
        if (position == 0)
            for (size_t m = 0; m < static_cast<size_t>(maximumSources); ++m)
            {
                if (frameWritten[m])
                    std::fill_n(frame(static_cast<int>(m)), partitionSize, 0.0f);

                frameWritten[m] = false;
                frameSounding[m] = false;
            }

        spectrumReady.fill(false);

        if (input.hasBeenCleared())
            sourceCount = 0;

        for (int m = 0; m < sourceCount; ++m)
        {
            const auto mi = static_cast<size_t>(m);
            const float* samples = input.getReadPointer(m, offset);
            const bool sounding = exceedsSilence(samples, count);

            // Samples at or below the silence threshold alone are dropped,
            // so silent inputs cost nothing and leave exact silence.
            if (sounding)
            {
                std::copy_n(samples, count, frame(m) + position);
                frameWritten[mi] = true;
                frameSounding[mi] = true;
            }

            if (frameSounding[mi] && needed(m))
            {
                transform->forward(frame(m), spectrum(mi));
                packNyquist(spectrum(mi), partitionSize);
                spectrumReady[mi] = true;
            }
        }
    }

    void advance(int count) noexcept
    {
        position += count;

        if (position >= partitionSize)
            position = 0;
    }

    void reset() noexcept
    {
        frames.clear();
        frameWritten.fill(false);
        frameSounding.fill(false);
        spectrumReady.fill(false);
        position = 0;
    }

    std::shared_ptr<const FftwRealTransform> transform;
    int partitionSize;
    int spectrumFloats;
    FftwFloats frames;
    FftwFloats spectra;
    std::array<bool, maximumSources> frameWritten {};
    std::array<bool, maximumSources> frameSounding {};
    std::array<bool, maximumSources> spectrumReady {};
    int position = 0;
};

struct BinauralRenderer::RenderBank
{
    // The plain sum, and the near-field correction: the sources' products
    // scaled by (ear gain - 1), heard scaled by the near-field amount.
    static constexpr int plain = 0;
    static constexpr int nearFieldCorrection = 1;
    static constexpr int parts = 2;

    RenderBank(std::shared_ptr<const FftwRealTransform> fft, int size, int maximumBlock)
        : transform(std::move(fft)), partitionSize(size), spectrumFloats(transform->spectrumFloats()),
          cached(static_cast<size_t>(ears * parts * spectrumFloats)), accumulator(static_cast<size_t>(spectrumFloats)),
          timeDomain(static_cast<size_t>(2 * size)), overlap(static_cast<size_t>(ears * parts * size)),
          correction(static_cast<size_t>(std::max(1, maximumBlock)))
    {
        output.setSize(2, maximumBlock);
        output.clear();
    }

    std::vector<std::unique_ptr<SourceConvolver>> sources;
    juce::AudioBuffer<float> output;
    float gain = 1.0f;
    int32_t warmupSamples = 1;

    std::shared_ptr<const FftwRealTransform> transform;
    int partitionSize;
    int spectrumFloats;
    bool hasNearField = false;
    // Per ear and part: the past partitions' products for the current
    // partition, and the tail of the previous partition.
    FftwFloats cached;
    FftwFloats accumulator;
    FftwFloats timeDomain;
    FftwFloats overlap;
    FftwFloats correction;
    std::array<std::array<bool, parts>, ears> cachedSounding {};
    std::array<std::array<bool, parts>, ears> overlapSounding {};

    bool needs(int m) const noexcept
    {
        return m < static_cast<int>(sources.size()) && sources[static_cast<size_t>(m)]->active;
    }

    // Renders the current partition's samples [position, position + count)
    // into output[offset, offset + count).
    void process(const InputSpectra& input, int offset, int count, float nearFieldAmount) noexcept
    {
        const bool starting = input.position == 0;
        const bool ending = input.position + count >= partitionSize;
        const bool nearFieldHeard = nearFieldAmount > 1.0e-5f;

        if (starting)
            gatherHistory();

        for (int ear = 0; ear < ears; ++ear)
        {
            float* out = output.getWritePointer(ear, offset);
            renderPart(input, ear, plain, count, ending, out);

            // The correction's tail is kept up even while it is not heard.
            if (hasNearField && (nearFieldHeard || ending))
            {
                float* extra = correction.data();
                renderPart(input, ear, nearFieldCorrection, count, ending, extra);

                if (nearFieldHeard)
                    juce::FloatVectorOperations::addWithMultiply(out, extra, nearFieldAmount, count);
            }
        }

        if (ending)
            pushHistory(input);
    }

    void reset() noexcept
    {
        output.clear();
        cached.clear();
        overlap.clear();

        for (auto& ear : cachedSounding)
            ear.fill(false);

        for (auto& ear : overlapSounding)
            ear.fill(false);

        for (auto& source : sources)
        {
            source->history.clear();
            std::fill(source->historySounding.begin(), source->historySounding.end(), uint8_t { 0 });
            source->historyNewest = 0;
        }
    }

private:
    float* cachedSpectrum(int ear, int part) noexcept
    {
        return cached.data() + static_cast<size_t>((ear * parts + part) * spectrumFloats);
    }

    float* overlapOf(int ear, int part) noexcept
    {
        return overlap.data() + static_cast<size_t>((ear * parts + part) * partitionSize);
    }

    const float* response(const SourceConvolver& source, int ear, int partition) const noexcept
    {
        return source.responses.data() + static_cast<size_t>((ear * source.partitionCount + partition) * 2 * partitionSize);
    }

    static bool responseSounds(const SourceConvolver& source, int ear, int partition) noexcept
    {
        return source.responseSounding[static_cast<size_t>(ear * source.partitionCount + partition)] != 0;
    }

    static float scaleOf(const SourceConvolver& source, int ear, int part) noexcept
    {
        return part == plain ? 1.0f : source.earGain(ear) - 1.0f;
    }

    void addProduct(float* acc, const float* x, const SourceConvolver& source, int ear, int part, int partition) const noexcept
    {
        multiplyAccumulate(acc, x, response(source, ear, partition), scaleOf(source, ear, part), partitionSize);
    }

    void renderPart(const InputSpectra& input, int ear, int part, int count, bool ending, float* out) noexcept
    {
        float* acc = accumulator.data();
        bool sounding = cachedSounding[static_cast<size_t>(ear)][static_cast<size_t>(part)];

        if (sounding)
            std::copy_n(cachedSpectrum(ear, part), 2 * partitionSize, acc);

        for (size_t m = 0; m < sources.size(); ++m)
        {
            const auto& source = *sources[m];

            if (! source.active || ! input.spectrumReady[m] || ! responseSounds(source, ear, 0)
                || scaleOf(source, ear, part) == 0.0f)
                continue;

            if (! sounding)
            {
                std::fill_n(acc, 2 * partitionSize, 0.0f);
                sounding = true;
            }

            addProduct(acc, input.spectrum(m), source, ear, part, 0);
        }

        float* tail = overlapOf(ear, part);
        auto& tailSounding = overlapSounding[static_cast<size_t>(ear)][static_cast<size_t>(part)];
        const int position = input.position;

        if (sounding)
        {
            unpackNyquist(acc, partitionSize);
            transform->inverse(acc, timeDomain.data());
            const float* block = timeDomain.data() + position;

            if (tailSounding)
                juce::FloatVectorOperations::add(out, block, tail + position, count);
            else
                juce::FloatVectorOperations::copy(out, block, count);

            if (ending)
            {
                std::copy_n(timeDomain.data() + partitionSize, partitionSize, tail);
                tailSounding = true;
            }

            return;
        }

        if (tailSounding)
            juce::FloatVectorOperations::copy(out, tail + position, count);
        else
            juce::FloatVectorOperations::clear(out, count);

        if (ending)
            tailSounding = false;
    }

    // Start of a partition: the products of every source's past partitions
    // with the later response partitions, fixed for the whole partition.
    void gatherHistory() noexcept
    {
        for (auto& ear : cachedSounding)
            ear.fill(false);

        for (const auto& sourcePointer : sources)
        {
            const auto& source = *sourcePointer;
            const int depth = source.partitionCount - 1;

            if (! source.active || depth < 1)
                continue;

            for (int k = 1; k <= depth; ++k)
            {
                const int slot = (source.historyNewest - (k - 1) + depth) % depth;

                if (source.historySounding[static_cast<size_t>(slot)] == 0)
                    continue;

                const float* x = source.history.data() + static_cast<size_t>(slot * 2 * partitionSize);

                for (int ear = 0; ear < ears; ++ear)
                {
                    if (! responseSounds(source, ear, k))
                        continue;

                    for (int part = 0; part < parts; ++part)
                    {
                        if (scaleOf(source, ear, part) == 0.0f)
                            continue;

                        float* acc = cachedSpectrum(ear, part);
                        auto& accSounding = cachedSounding[static_cast<size_t>(ear)][static_cast<size_t>(part)];

                        if (! accSounding)
                        {
                            std::fill_n(acc, 2 * partitionSize, 0.0f);
                            accSounding = true;
                        }

                        addProduct(acc, x, source, ear, part, k);
                    }
                }
            }
        }
    }

    // End of a partition: its spectrum becomes the newest past partition.
    void pushHistory(const InputSpectra& input) noexcept
    {
        for (size_t m = 0; m < sources.size(); ++m)
        {
            auto& source = *sources[m];
            const int depth = source.partitionCount - 1;

            if (! source.active || depth < 1)
                continue;

            source.historyNewest = source.historyNewest + 1 < depth ? source.historyNewest + 1 : 0;
            const auto slot = static_cast<size_t>(source.historyNewest);
            const bool sounding = input.spectrumReady[m];
            source.historySounding[slot] = sounding ? 1 : 0;

            if (sounding)
                std::copy_n(input.spectrum(m), 2 * partitionSize,
                            source.history.data() + slot * static_cast<size_t>(2 * partitionSize));
        }
    }
};

// Response spectra for one source and ear, partition by partition, with the
// gains and the inverse transform's 1/size folded in.
void buildResponseSpectra(SourceConvolver& source, int ear, const juce::AudioBuffer<float>& response,
                          const FftwRealTransform& transform, int partitionSize, float scale, FftwFloats& frame,
                          FftwFloats& spectrum)
{
    const int length = response.getNumSamples();
    const float* samples = length > 0 ? response.getReadPointer(0) : nullptr;

    for (int k = 0; k < source.partitionCount; ++k)
    {
        const int begin = k * partitionSize;
        const int end = std::min(length, begin + partitionSize);
        const auto index = static_cast<size_t>(ear * source.partitionCount + k);
        bool sounding = false;

        for (int i = begin; i < end; ++i)
            sounding = sounding || samples[i] != 0.0f;

        source.responseSounding[index] = sounding ? 1 : 0;

        if (! sounding)
            continue;

        frame.clear();
        std::copy(samples + begin, samples + end, frame.data());
        transform.forward(frame.data(), spectrum.data());
        packNyquist(spectrum.data(), partitionSize);
        juce::FloatVectorOperations::multiply(source.responses.data() + index * static_cast<size_t>(2 * partitionSize),
                                              spectrum.data(), scale, 2 * partitionSize);
    }
}

BinauralRenderer::BinauralRenderer()
    : ownedQueue(std::make_unique<juce::dsp::ConvolutionMessageQueue>(8192)), queue(ownedQueue.get())
{
    for (auto& delay : targetDelays)
        delay.store(0.0f, std::memory_order_relaxed);
}

BinauralRenderer::BinauralRenderer(juce::dsp::ConvolutionMessageQueue& sharedQueue) : queue(&sharedQueue)
{
    for (auto& delay : targetDelays)
        delay.store(0.0f, std::memory_order_relaxed);
}

BinauralRenderer::~BinauralRenderer()
{
    delayedInput.setSize(0, 0);
    delayLines.clear();
    banks[0].reset();
    banks[1].reset();
    inputSpectra.reset();
    ownedQueue.reset();
}

void BinauralRenderer::prepare(double newSampleRate, int newBlockSize)
{
    pendingBank.store(-1, std::memory_order_release);
    activeBank.store(-1, std::memory_order_release);
    sourceCount = 0;
    banks[0].reset();
    banks[1].reset();

    // As the routing matrix does: a rate that is not a finite positive number
    // would reach the integer conversions below.
    sampleRate = std::isfinite(newSampleRate) && newSampleRate > 0.0 ? newSampleRate : 48000.0;
    blockSize = std::max(1, newBlockSize);
    crossfadeSamples = std::max(1, static_cast<int>(std::lround(sampleRate * static_cast<double>(0.01f))));

    delayLineLength = std::max(static_cast<int>(std::ceil(0.12 * sampleRate)), 0) + 2;
    delayLines.assign(static_cast<size_t>(maximumSources) * static_cast<size_t>(delayLineLength), 0.0f);

    if (delayedInput.getNumChannels() != maximumSources || delayedInput.getNumSamples() != blockSize)
        delayedInput.setSize(maximumSources, blockSize);

    delayedInput.clear();
    delaySmoothing = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * sampleRate)));

    const int partitionSize = partitionSizeFor(blockSize);

    if (inputSpectra == nullptr || inputSpectra->partitionSize != partitionSize)
        inputSpectra = std::make_unique<InputSpectra>(partitionSize);

    inputSpectra->reset();

    crossfadeTarget = -1;
    crossfadePosition = 0;
    pendingWarmup = 0;
    writeIndex = 0;
    delaysInitialised = false;
    currentDelays.fill(0.0f);
}

void BinauralRenderer::reset()
{
    for (auto& bank : banks)
        if (bank != nullptr)
            bank->reset();

    if (inputSpectra != nullptr)
        inputSpectra->reset();

    crossfadeTarget = -1;
    crossfadePosition = 0;
    pendingWarmup = 0;
    std::fill(delayLines.begin(), delayLines.end(), 0.0f);
    delayedInput.clear();
    writeIndex = 0;
    delaysInitialised = false;
    currentDelays.fill(0.0f);
}

bool BinauralRenderer::configure(const HrtfDataset& dataset, const SpeakerLayout& layout, HrtfInterpolationMode mode,
                                 bool distanceModel, int normalisationCount)
{
    if (blockSize < 1 || inputSpectra == nullptr || dataset.measurements.empty() || layout.speakers.empty()
        || pendingBank.load(std::memory_order_acquire) >= 0)
        return false;

    // Read after pendingBank: the audio thread stores the new active slot
    // before it clears pendingBank at the end of a fade.
    const int a = activeBank.load(std::memory_order_acquire);

    const int partitionSize = inputSpectra->partitionSize;
    const auto& transform = inputSpectra->transform;

    auto bank = std::make_unique<RenderBank>(transform, partitionSize, blockSize);
    bank->warmupSamples = 1;
    bank->gain = 1.0f / std::sqrt(static_cast<float>(normalisationCount));
    const auto sideHighPass = makeSideHighPass(sampleRate);
    // The inverse transform is unnormalised.
    const float bankScale = bank->gain / static_cast<float>(transform->size());
    FftwFloats frame(static_cast<size_t>(transform->size()));
    FftwFloats spectrum(static_cast<size_t>(transform->spectrumFloats()));

    // The per-source state is sized for maximumSources: loudspeakers beyond
    // it get no source.
    const auto speakerCount = std::min(layout.speakers.size(), static_cast<size_t>(maximumSources));
    bank->sources.reserve(speakerCount);

    for (size_t index = 0; index < speakerCount; ++index)
    {
        const auto& speaker = layout.speakers[index];
        auto source = std::make_unique<SourceConvolver>();
        source->gain = 1.0f;

        auto hrir = HrtfInterpolator::interpolate(dataset, speaker.azimuth, speaker.elevation, mode);

        const auto reach = [&](float delaySeconds, const std::vector<float>& response)
        {
            return static_cast<int>(std::ceil(delayInSamples(delaySeconds, sampleRate))) + static_cast<int>(response.size());
        };
        bank->warmupSamples = std::max({ bank->warmupSamples, reach(hrir.delayLeft, hrir.left), reach(hrir.delayRight, hrir.right) });

        const float distanceGain = distanceModel ? std::clamp(2.0f / std::max(speaker.distance, 0.1f), 0.25f, 4.0f) : 1.0f;
        source->gain = speaker.enabled ? distanceGain * speaker.gain : 0.0f;

        const auto [earLeft, earRight] = nearFieldEarGains(speaker.position, speaker.radiatorSize);
        source->earGainLeft = earLeft;
        source->earGainRight = earRight;
        source->nearField = earLeft != 1.0f || earRight != 1.0f;
        // A silent source costs nothing at all.
        source->active = std::abs(source->gain) > silenceThreshold;

        if (source->active)
        {
            removeLowFrequencySide(hrir.left, hrir.right, sideHighPass);

            const auto leftResponse = makeImpulseResponse(hrir.left, hrir.delayLeft, sampleRate);
            const auto rightResponse = makeImpulseResponse(hrir.right, hrir.delayRight, sampleRate);
            source->responseLength = std::max(leftResponse.getNumSamples(), rightResponse.getNumSamples());
            source->partitionCount = std::max(1, (source->responseLength + partitionSize - 1) / partitionSize);

            const auto partitions = static_cast<size_t>(source->partitionCount);
            source->responses = FftwFloats(static_cast<size_t>(ears) * partitions * static_cast<size_t>(2 * partitionSize));
            source->responseSounding.assign(static_cast<size_t>(ears) * partitions, uint8_t { 0 });
            source->history = FftwFloats((partitions - 1) * static_cast<size_t>(2 * partitionSize));
            source->historySounding.assign(partitions - 1, uint8_t { 0 });

            const float scale = source->gain * bankScale;
            buildResponseSpectra(*source, 0, leftResponse, *transform, partitionSize, scale, frame, spectrum);
            buildResponseSpectra(*source, 1, rightResponse, *transform, partitionSize, scale, frame, spectrum);
            bank->hasNearField = bank->hasNearField || source->nearField;
        }

        bank->sources.push_back(std::move(source));
    }

    const int slot = a < 0 ? 0 : 1 - a;
    banks[static_cast<size_t>(slot)] = std::move(bank);

    const float maximumDelay = static_cast<float>(std::max(delayLineLength, 2) - 2);

    for (size_t j = 0; j < static_cast<size_t>(maximumSources); ++j)
    {
        float target = 0.0f;

        if (distanceModel && j < speakerCount && layout.speakers[j].distance > 0.0f)
            target = std::clamp(layout.speakers[j].distance / speedOfSound * static_cast<float>(sampleRate), 0.0f,
                                maximumDelay);

        targetDelays[j].store(target, std::memory_order_relaxed);
    }

    sourceCount = static_cast<int32_t>(speakerCount);

    if (a < 0)
        activeBank.store(0, std::memory_order_release);
    else
        pendingBank.store(slot, std::memory_order_release);

    return true;
}

void BinauralRenderer::process(const juce::AudioBuffer<float>& input, int numInputs, juce::AudioBuffer<float>& output,
                               int startSample, int numSamples)
{
    if (startSample < 0 || output.getNumChannels() < 2)
        return;

    numSamples = std::min(numSamples, output.getNumSamples() - startSample);

    if (std::min(input.getNumChannels(), numInputs) > 0)
        numSamples = std::min(numSamples, input.getNumSamples());

    if (numSamples < 1)
        return;

    juce::ScopedNoDenormals noDenormals;

    if (blockSize < 1)
    {
        output.clear(0, startSample, numSamples);
        output.clear(1, startSample, numSamples);
        return;
    }

    // A caller's block longer than the prepared one is rendered in pieces
    // rather than overrunning the work buffers.
    for (int done = 0; done < numSamples;)
    {
        const int chunk = std::min(numSamples - done, static_cast<int>(blockSize));
        processChunk(input, done, numInputs, output, startSample + done, chunk);
        done += chunk;
    }
}

int BinauralRenderer::runDelayStage(const juce::AudioBuffer<float>& input, int inputOffset, int numInputs,
                                    int numSamples)
{
    const int n = std::clamp(std::min(input.getNumChannels(), numInputs), 0, maximumSources);

    if (n < 1 || delayLineLength < 2)
        return 0;

    if (! delaysInitialised)
    {
        for (int m = 0; m < n; ++m)
            currentDelays[static_cast<size_t>(m)] = targetDelays[static_cast<size_t>(m)].load(std::memory_order_relaxed);

        delaysInitialised = true;
    }

    std::array<float, maximumSources> targets;

    for (int m = 0; m < n; ++m)
        targets[static_cast<size_t>(m)] = targetDelays[static_cast<size_t>(m)].load(std::memory_order_relaxed);

    const auto ringLength = static_cast<double>(delayLineLength);

    // Source by source: every line has its own smoothing and reads, and all
    // lines share the write position.
    for (int m = 0; m < n; ++m)
    {
        const auto mi = static_cast<size_t>(m);
        const float* source = input.getReadPointer(m, inputOffset);
        float* destination = delayedInput.getWritePointer(m);
        float* line = delayLines.data() + mi * static_cast<size_t>(delayLineLength);
        const float target = targets[mi];
        float current = currentDelays[mi];
        int w = writeIndex;

        // A settled delay (the glide no longer moves it: the one-pole stalls
        // within float resolution of its target) whose read position
        // w - current is exact in double has one fraction for the whole block
        // and an integer part that moves with w: the same numbers as the
        // general loop below, without its per-sample conversions.
        const bool settled = current + delaySmoothing * (target - current) == current;

        if (settled && (current == 0.0f || current >= 0x1p-10f))
        {
            double p = static_cast<double>(w) - static_cast<double>(current);

            while (p < 0.0)
                p += ringLength;

            int i0 = static_cast<int>(p);
            const auto f = static_cast<float>(p - static_cast<double>(i0));
            int i1 = i0 + 1 < delayLineLength ? i0 + 1 : 0;

            for (int k = 0; k < numSamples;)
            {
                const int run = readSettledRun(source + k, destination + k, line, numSamples - k, w, i0, f);

                if (run > 0)
                {
                    k += run;
                    w = (w + run) % delayLineLength;
                    i0 = (i0 + run) % delayLineLength;
                    i1 = i0 + 1 < delayLineLength ? i0 + 1 : 0;
                    continue;
                }

                line[w] = source[k];
                destination[k] = line[i0] + f * (line[i1] - line[i0]);
                w = w + 1 < delayLineLength ? w + 1 : 0;
                i0 = i1;
                i1 = i1 + 1 < delayLineLength ? i1 + 1 : 0;
                ++k;
            }

            continue;
        }

        for (int k = 0; k < numSamples; ++k)
        {
            line[w] = source[k];
            current += delaySmoothing * (target - current);

            // In double: a float position near the ring's end would round the
            // fraction to a coarse grid.
            double p = static_cast<double>(w) - static_cast<double>(current);

            while (p < 0.0)
                p += ringLength;

            int i0 = static_cast<int>(p);
            const auto f = static_cast<float>(p - static_cast<double>(i0));

            // A position just below zero can round up to the ring length.
            if (i0 >= delayLineLength)
                i0 -= delayLineLength;

            const int i1 = i0 + 1 < delayLineLength ? i0 + 1 : 0;
            destination[k] = line[i0] + f * (line[i1] - line[i0]);
            w = w + 1 < delayLineLength ? w + 1 : 0;
        }

        currentDelays[mi] = current;
    }

    writeIndex = static_cast<int32_t>((static_cast<int64_t>(writeIndex) + numSamples) % delayLineLength);
    return n;
}

void BinauralRenderer::processChunk(const juce::AudioBuffer<float>& input, int inputOffset, int numInputs,
                                    juce::AudioBuffer<float>& output, int startSample, int numSamples)
{
    // The delay stage overwrites its channels; the banks read no further
    // than numInputs.
    const int delayed = runDelayStage(input, inputOffset, numInputs, numSamples);

    if (delayed < 1)
        delayedInput.clear(0, numSamples);
    else
        for (int ch = delayed; ch < std::min(numInputs, static_cast<int>(maximumSources)); ++ch)
            juce::FloatVectorOperations::clear(delayedInput.getWritePointer(ch), numSamples);

    const int a = activeBank.load(std::memory_order_acquire);

    if (a < 0)
    {
        output.clear(0, startSample, numSamples);
        output.clear(1, startSample, numSamples);
        return;
    }

    auto& currentBank = *banks[static_cast<size_t>(a)];
    const int p = pendingBank.load(std::memory_order_acquire);
    RenderBank* incomingBank = p >= 0 ? banks[static_cast<size_t>(p)].get() : nullptr;
    convolveChunk(numInputs, numSamples, currentBank, incomingBank);
    const auto& current = currentBank.output;

    if (incomingBank == nullptr)
    {
        output.copyFrom(0, startSample, current, 0, 0, numSamples);
        output.copyFrom(1, startSample, current, 1, 0, numSamples);
        return;
    }

    if (p != crossfadeTarget)
    {
        crossfadeTarget = p;
        crossfadePosition = 0;
        pendingWarmup = 0;
    }

    const auto& incoming = incomingBank->output;
    const int wait = std::clamp(incomingBank->warmupSamples - pendingWarmup, 0, numSamples);
    const float fadeLength = static_cast<float>(crossfadeSamples);

    for (int ch = 0; ch < 2; ++ch)
    {
        const float* from = current.getReadPointer(ch);
        const float* to = incoming.getReadPointer(ch);
        float* out = output.getWritePointer(ch, startSample);

        for (int i = 0; i < numSamples; ++i)
        {
            const float t = i < wait ? 0.0f
                                     : std::clamp(static_cast<float>(i - wait + crossfadePosition) / fadeLength, 0.0f, 1.0f);
            out[i] = from[i] + t * (to[i] - from[i]);
        }
    }

    pendingWarmup += numSamples;
    crossfadePosition += numSamples - wait;

    if (crossfadePosition >= crossfadeSamples)
    {
        activeBank.store(p, std::memory_order_release);
        pendingBank.store(-1, std::memory_order_release);
        crossfadeTarget = -1;
        crossfadePosition = 0;
        pendingWarmup = 0;
    }
}

// A stretch of a settled delay line in bulk, when no index wraps within it:
// writes the samples, reads them back at the fixed fraction, and returns how
// many it did (0 when the caller must take a single sample). Each read sees
// exactly what the sample-by-sample loop sees at its own sample: positions
// written earlier in the stretch hold the new samples, the others the old.
int BinauralRenderer::readSettledRun(const float* source, float* destination, float* line, int count, int w, int i0,
                                     float f) const noexcept
{
    const int length = delayLineLength;
    float* __restrict out = destination;

    if (i0 < w)
    {
        // Reads trail the writes: write the stretch first.
        const int run = std::min(count, length - w);
        std::copy_n(source, run, line + w);
        const float* __restrict read = line + i0;

        for (int j = 0; j < run; ++j)
            out[j] = read[j] + f * (read[j + 1] - read[j]);

        return run;
    }

    if (i0 == w)
    {
        // No delay: the sample itself, and the line's old next sample.
        const int run = std::min(count, length - 1 - w);
        const float* __restrict in = source;
        const float* __restrict old = line + w + 1;

        for (int j = 0; j < run; ++j)
            out[j] = in[j] + f * (old[j] - in[j]);

        std::copy_n(source, std::max(run, 0), line + w);
        return std::max(run, 0);
    }

    // The reads lie ahead in the ring and hold old samples the stretch does
    // not reach.
    const int run = std::min({ count, i0 - w, length - 1 - i0 });

    if (run < 1)
        return 0;

    const float* __restrict read = line + i0;

    for (int j = 0; j < run; ++j)
        out[j] = read[j] + f * (read[j + 1] - read[j]);

    std::copy_n(source, run, line + w);
    return run;
}

// Both banks run on the same input spectra, partition step by partition step.
void BinauralRenderer::convolveChunk(int numInputs, int numSamples, RenderBank& current, RenderBank* incoming)
{
    auto& spectra = *inputSpectra;
    const int sources = std::clamp(numInputs, 0, maximumSources);
    const auto needed = [&](int m) { return current.needs(m) || (incoming != nullptr && incoming->needs(m)); };

    for (int done = 0; done < numSamples;)
    {
        const int step = std::min(numSamples - done, spectra.partitionSize - spectra.position);
        spectra.load(delayedInput, done, step, sources, needed);
        current.process(spectra, done, step, nearFieldAmount);

        if (incoming != nullptr)
            incoming->process(spectra, done, step, nearFieldAmount);

        spectra.advance(step);
        done += step;
    }
}
} // namespace hlv
