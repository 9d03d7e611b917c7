#include "engine/binaural/BinauralRenderer.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
constexpr float silenceThreshold = 1.0e-12f;
constexpr float speedOfSound = 343.0f;

struct SourceConvolver
{
    std::unique_ptr<juce::dsp::Convolution> leftConvolution;
    std::unique_ptr<juce::dsp::Convolution> rightConvolution;
    juce::AudioBuffer<float> leftBuffer;
    juce::AudioBuffer<float> rightBuffer;
    float gain = 1.0f;
    float earGainLeft = 1.0f;
    float earGainRight = 1.0f;
    int32_t responseLength = 0;
    int32_t tailRemaining = 0;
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

void processInPlace(juce::dsp::Convolution& convolution, juce::AudioBuffer<float>& buffer, int numSamples)
{
    juce::dsp::AudioBlock<float> block(buffer);
    auto part = block.getSubBlock(0, static_cast<size_t>(numSamples));
    juce::dsp::ProcessContextReplacing<float> context(part);
    convolution.process(context);
}
} // namespace

struct BinauralRenderer::RenderBank
{
    std::vector<std::unique_ptr<SourceConvolver>> sources;
    juce::AudioBuffer<float> output;
    float gain = 1.0f;
    int32_t warmupSamples = 1;

    const juce::AudioBuffer<float>& process(const juce::AudioBuffer<float>& input, int numInputs, int numSamples,
                                            float nearFieldAmount)
    {
        output.clear(0, numSamples);

        const int count = std::min({ input.getNumChannels(), numInputs, static_cast<int>(sources.size()) });
        const bool weighted = nearFieldAmount > 1.0e-5f;

        for (int i = 0; i < count; ++i)
        {
            auto& source = *sources[static_cast<size_t>(i)];

            if (std::abs(source.gain) <= silenceThreshold)
                continue;

            const float* samples = input.getReadPointer(i);
            int lastSounding = -1;

            if (! input.hasBeenCleared())
                for (int k = numSamples - 1; k >= 0; --k)
                    if (std::abs(samples[k]) > silenceThreshold)
                    {
                        lastSounding = k;
                        break;
                    }

            if (lastSounding < 0 && source.tailRemaining < 1)
                continue;

            source.leftBuffer.copyFrom(0, 0, input, i, 0, numSamples);
            source.rightBuffer.copyFrom(0, 0, input, i, 0, numSamples);

            if (source.gain != 1.0f)
            {
                source.leftBuffer.applyGain(0, 0, numSamples, source.gain);
                source.rightBuffer.applyGain(0, 0, numSamples, source.gain);
            }

            processInPlace(*source.leftConvolution, source.leftBuffer, numSamples);
            processInPlace(*source.rightConvolution, source.rightBuffer, numSamples);

            const float leftWeight = weighted ? 1.0f + nearFieldAmount * (source.earGainLeft - 1.0f) : 1.0f;
            const float rightWeight = weighted ? 1.0f + nearFieldAmount * (source.earGainRight - 1.0f) : 1.0f;
            output.addFrom(0, 0, source.leftBuffer, 0, 0, numSamples, leftWeight);
            output.addFrom(1, 0, source.rightBuffer, 0, 0, numSamples, rightWeight);

            source.tailRemaining = lastSounding >= 0
                                     ? std::max(0, lastSounding + source.responseLength - numSamples + 1)
                                     : std::max(0, source.tailRemaining - numSamples);
        }

        if (! output.hasBeenCleared())
            output.applyGain(0, numSamples, gain);

        return output;
    }

    void reset()
    {
        output.clear();

        for (auto& source : sources)
        {
            source->leftConvolution->reset();
            source->rightConvolution->reset();
            source->leftBuffer.clear();
            source->rightBuffer.clear();
            source->tailRemaining = 0;
        }
    }
};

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
    // The convolutions hold on to the queue, so they go before it does.
    banks[0].reset();
    banks[1].reset();
    ownedQueue.reset();
}

void BinauralRenderer::prepare(double newSampleRate, int newBlockSize)
{
    pendingBank.store(-1, std::memory_order_release);
    activeBank.store(-1, std::memory_order_release);
    sourceCount = 0;
    banks[0].reset();
    banks[1].reset();

    sampleRate = newSampleRate;
    blockSize = std::max(1, newBlockSize);
    crossfadeSamples = std::max(1, static_cast<int>(std::lround(sampleRate * static_cast<double>(0.01f))));

    delayLineLength = std::max(static_cast<int>(std::ceil(0.12 * sampleRate)), 0) + 2;
    delayLines.assign(static_cast<size_t>(maximumSources) * static_cast<size_t>(delayLineLength), 0.0f);

    if (delayedInput.getNumChannels() != maximumSources || delayedInput.getNumSamples() != blockSize)
        delayedInput.setSize(maximumSources, blockSize);

    delayedInput.clear();
    delaySmoothing = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * sampleRate)));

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
    if (blockSize < 1 || dataset.measurements.empty() || layout.speakers.empty()
        || pendingBank.load(std::memory_order_acquire) >= 0)
        return false;

    // Read after pendingBank: the audio thread stores the new active slot
    // before it clears pendingBank at the end of a fade.
    const int a = activeBank.load(std::memory_order_acquire);

    auto bank = std::make_unique<RenderBank>();
    bank->warmupSamples = 1;
    const auto sideHighPass = makeSideHighPass(sampleRate);
    const juce::dsp::ProcessSpec spec { sampleRate, static_cast<juce::uint32>(blockSize), 1 };

    bank->sources.reserve(layout.speakers.size());

    for (const auto& speaker : layout.speakers)
    {
        auto source = std::make_unique<SourceConvolver>();
        source->leftConvolution = std::make_unique<juce::dsp::Convolution>(juce::dsp::Convolution::Latency { 0 }, *queue);
        source->rightConvolution = std::make_unique<juce::dsp::Convolution>(juce::dsp::Convolution::Latency { 0 }, *queue);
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

        removeLowFrequencySide(hrir.left, hrir.right, sideHighPass);

        auto leftResponse = makeImpulseResponse(hrir.left, hrir.delayLeft, sampleRate);
        auto rightResponse = makeImpulseResponse(hrir.right, hrir.delayRight, sampleRate);
        source->responseLength = std::max(leftResponse.getNumSamples(), rightResponse.getNumSamples());
        source->tailRemaining = 0;

        // Loading before preparing lets prepare() build the real engine at
        // once, so the bank never plays the framework's placeholder impulse.
        using Conv = juce::dsp::Convolution;
        source->leftConvolution->loadImpulseResponse(std::move(leftResponse), sampleRate, Conv::Stereo::no,
                                                     Conv::Trim::no, Conv::Normalise::no);
        source->rightConvolution->loadImpulseResponse(std::move(rightResponse), sampleRate, Conv::Stereo::no,
                                                      Conv::Trim::no, Conv::Normalise::no);
        source->leftConvolution->prepare(spec);
        source->rightConvolution->prepare(spec);

        source->leftBuffer.setSize(1, blockSize);
        source->rightBuffer.setSize(1, blockSize);
        source->leftBuffer.clear();
        source->rightBuffer.clear();
        bank->sources.push_back(std::move(source));
    }

    bank->output.setSize(2, blockSize);
    bank->output.clear();
    bank->gain = 1.0f / std::sqrt(static_cast<float>(normalisationCount));

    const int slot = a < 0 ? 0 : 1 - a;
    banks[static_cast<size_t>(slot)] = std::move(bank);

    const float maximumDelay = static_cast<float>(std::max(delayLineLength, 2) - 2);
    const auto speakerCount = layout.speakers.size();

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

void BinauralRenderer::runDelayStage(const juce::AudioBuffer<float>& input, int inputOffset, int numInputs,
                                     int numSamples)
{
    const int n = std::clamp(std::min(input.getNumChannels(), numInputs), 0, maximumSources);

    if (n < 1 || delayLineLength < 2)
        return;

    if (! delaysInitialised)
    {
        for (int m = 0; m < n; ++m)
            currentDelays[static_cast<size_t>(m)] = targetDelays[static_cast<size_t>(m)].load(std::memory_order_relaxed);

        delaysInitialised = true;
    }

    std::array<float, maximumSources> targets;

    for (int m = 0; m < n; ++m)
        targets[static_cast<size_t>(m)] = targetDelays[static_cast<size_t>(m)].load(std::memory_order_relaxed);

    std::array<const float*, maximumSources> sources;
    std::array<float*, maximumSources> destinations;

    for (int m = 0; m < n; ++m)
    {
        sources[static_cast<size_t>(m)] = input.getReadPointer(m, inputOffset);
        destinations[static_cast<size_t>(m)] = delayedInput.getWritePointer(m);
    }

    const auto ringLength = static_cast<double>(delayLineLength);

    for (int k = 0; k < numSamples; ++k)
    {
        for (int m = 0; m < n; ++m)
        {
            const auto mi = static_cast<size_t>(m);
            float* line = delayLines.data() + mi * static_cast<size_t>(delayLineLength);
            line[writeIndex] = sources[mi][k];

            float& current = currentDelays[mi];
            current += delaySmoothing * (targets[mi] - current);

            // In double: a float position near the ring's end would round the
            // fraction to a coarse grid.
            double p = static_cast<double>(writeIndex) - static_cast<double>(current);

            while (p < 0.0)
                p += ringLength;

            int i0 = static_cast<int>(p);
            const auto f = static_cast<float>(p - static_cast<double>(i0));

            // A position just below zero can round up to the ring length.
            if (i0 >= delayLineLength)
                i0 -= delayLineLength;

            const int i1 = i0 + 1 < delayLineLength ? i0 + 1 : 0;
            destinations[mi][k] = line[i0] + f * (line[i1] - line[i0]);
        }

        writeIndex = writeIndex + 1 < delayLineLength ? writeIndex + 1 : 0;
    }
}

void BinauralRenderer::processChunk(const juce::AudioBuffer<float>& input, int inputOffset, int numInputs,
                                    juce::AudioBuffer<float>& output, int startSample, int numSamples)
{
    delayedInput.clear(0, numSamples);
    runDelayStage(input, inputOffset, numInputs, numSamples);

    const int a = activeBank.load(std::memory_order_acquire);

    if (a < 0)
    {
        output.clear(0, startSample, numSamples);
        output.clear(1, startSample, numSamples);
        return;
    }

    const auto& current = banks[static_cast<size_t>(a)]->process(delayedInput, numInputs, numSamples, nearFieldAmount);
    const int p = pendingBank.load(std::memory_order_acquire);

    if (p < 0)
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

    auto& incomingBank = *banks[static_cast<size_t>(p)];
    const auto& incoming = incomingBank.process(delayedInput, numInputs, numSamples, nearFieldAmount);
    const int wait = std::clamp(incomingBank.warmupSamples - pendingWarmup, 0, numSamples);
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
} // namespace hlv
