// The renderer's frequency-domain convolution against a plain time-domain
// convolution in double precision.
#include "engine/binaural/BinauralRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
using hlv::BinauralRenderer;

constexpr double sampleRate = 48000.0;
constexpr int sourceCount = 6;
constexpr int normalisationCount = 2;

struct Source
{
    float azimuth;
    std::vector<float> left;
    std::vector<float> right;
    float delayLeft; // s
    float delayRight;
    hlv::VirtualSpeaker speaker;
};

// Measurements on the horizontal circle; with one neighbour the interpolator
// returns a measurement unchanged for a loudspeaker in its direction.
hlv::HrtfDataset datasetOf(const std::vector<Source>& sources, int irLength)
{
    hlv::HrtfDataset dataset;
    dataset.sampleRate = sampleRate;
    dataset.irLength = irLength;
    dataset.neighbourCount = 1;
    std::vector<hlv::HrtfDirectionPoint> points;

    for (size_t i = 0; i < sources.size(); ++i)
    {
        hlv::HrirMeasurement measurement;
        measurement.azimuth = sources[i].azimuth;
        measurement.distance = 1.5f;
        measurement.left = sources[i].left;
        measurement.right = sources[i].right;
        measurement.delayLeft = sources[i].delayLeft;
        measurement.delayRight = sources[i].delayRight;
        dataset.measurements.push_back(measurement);
        points.push_back({ std::sin(static_cast<double>(sources[i].azimuth)), std::cos(static_cast<double>(sources[i].azimuth)), 0.0, i });
    }

    dataset.index.nodes.reserve(points.size());
    dataset.rootNode = dataset.index.buildRecursive(points, 0, points.size());
    return dataset;
}

// The response the renderer is meant to apply: ears below 180 Hz made equal
// (side through two 180 Hz Butterworth high-passes), then the fractional
// delay split over two taps.
std::vector<std::vector<double>> referenceResponses(const Source& source, int irLength)
{
    std::vector<double> left(static_cast<size_t>(irLength), 0.0);
    std::vector<double> right(static_cast<size_t>(irLength), 0.0);
    std::copy(source.left.begin(), source.left.end(), left.begin());
    std::copy(source.right.begin(), source.right.end(), right.begin());

    const double k = std::tan(juce::MathConstants<double>::pi * 180.0 / sampleRate);
    const double norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
    const double b[3] = { norm, -2.0 * norm, norm };
    const double a1 = 2.0 * (k * k - 1.0) * norm;
    const double a2 = (1.0 - std::sqrt(2.0) * k + k * k) * norm;
    double state[2][2] = {};

    const auto section = [&](double x, double* s)
    {
        const double y = b[0] * x + s[0];
        s[0] = b[1] * x - a1 * y + s[1];
        s[1] = b[2] * x - a2 * y;
        return y;
    };

    for (size_t t = 0; t < left.size(); ++t)
    {
        const double mid = (left[t] + right[t]) * 0.5;
        const double side = (left[t] - right[t]) * 0.5;
        const double y = section(section(side, state[0]), state[1]);
        left[t] = mid + y;
        right[t] = mid - y;
    }

    const auto delayed = [](const std::vector<double>& response, float delaySeconds)
    {
        const double d = std::max(sampleRate * static_cast<double>(delaySeconds), 0.0);
        const auto n = static_cast<size_t>(std::floor(d));
        const double f = d - std::floor(d);
        std::vector<double> result(n + 1 + response.size(), 0.0);

        for (size_t i = 0; i < response.size(); ++i)
        {
            result[n + i] += response[i] * (1.0 - f);
            result[n + i + 1] += response[i] * f;
        }

        return result;
    };

    return { delayed(left, source.delayLeft), delayed(right, source.delayRight) };
}

// Near-field level factors of a loudspeaker at `position` (head centre at the
// origin, ears 8.75 cm to either side).
std::pair<float, float> nearFieldEarGains(const hlv::Vec3& position, float radiatorSize)
{
    const auto length = [](float x, float y, float z) { return std::sqrt(x * x + y * y + z * z); };
    const float r = std::max(length(position.x, position.y, position.z), 0.05f);
    const float t = std::clamp((1.0f - r) / 0.82f, 0.0f, 1.0f);
    const float w = t * t * (3.0f - 2.0f * t);

    if (w <= 1.0e-5f)
        return { 1.0f, 1.0f };

    const float a = std::clamp(radiatorSize, 0.04f, 0.3f);
    const auto earGain = [&](float earX)
    {
        const float d = std::max(length(position.x - earX, position.y, position.z) + a, 0.05f);
        return 1.0f + w * (std::clamp((r + a) / d, 0.7f, 1.42f) - 1.0f);
    };

    return { earGain(-0.0875f), earGain(0.0875f) };
}

// Random measurements for loudspeakers round the head: fractional
// delays, random and near-field gains, one disabled loudspeaker. With
// `longResponses` every response spans most of the set's length.
std::vector<Source> randomSources(std::mt19937& random, int irLength, bool longResponses)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> zeroToOne(0.0f, 1.0f);
    std::vector<Source> sources;

    for (int i = 0; i < sourceCount; ++i)
    {
        Source source;
        source.azimuth = static_cast<float>(juce::MathConstants<double>::twoPi * (i + 0.5) / sourceCount - juce::MathConstants<double>::pi);
        // One measurement as short as a single tap (or as long as the set),
        // the others anywhere up to the set's length.
        int length = i == 0 ? 1 : 1 + static_cast<int>(zeroToOne(random) * static_cast<float>(irLength - 1));

        if (longResponses)
            length = i == 0 ? irLength : irLength / 2 + static_cast<int>(zeroToOne(random) * static_cast<float>(irLength / 2));

        const float scale = 1.0f / std::sqrt(static_cast<float>(length));

        for (int k = 0; k < length; ++k)
        {
            source.left.push_back(unit(random) * scale);
            source.right.push_back(unit(random) * scale);
        }

        source.delayLeft = zeroToOne(random) * 40.0f / static_cast<float>(sampleRate);
        source.delayRight = zeroToOne(random) * 40.0f / static_cast<float>(sampleRate);

        auto& speaker = source.speaker;
        speaker.azimuth = source.azimuth;
        speaker.gain = 0.2f + 1.3f * zeroToOne(random);
        speaker.enabled = i != (longResponses ? 4 : 3);
        // Half of the loudspeakers within a metre of the head, where the ears
        // get different levels.
        const float distance = i % 2 == (longResponses ? 1 : 0) ? 0.2f + 0.7f * zeroToOne(random) : 2.0f;
        speaker.distance = distance;
        speaker.position = { distance * std::sin(source.azimuth), distance * std::cos(source.azimuth), 0.0f };
        speaker.radiatorSize = 0.04f + 0.26f * zeroToOne(random);
        sources.push_back(source);
    }

    return sources;
}

hlv::SpeakerLayout layoutOf(const std::vector<Source>& sources)
{
    hlv::SpeakerLayout layout;
    layout.name = "random";

    for (const auto& source : sources)
        layout.speakers.push_back(source.speaker);

    return layout;
}

// Samples a new bank must run before it is heard: its longest response,
// delay included.
int warmupOf(const std::vector<Source>& sources, int irLength)
{
    int longest = 1;

    for (const auto& source : sources)
        for (const float delay : { source.delayLeft, source.delayRight })
            longest = std::max(longest, static_cast<int>(std::ceil(sampleRate * static_cast<double>(delay))) + irLength);

    return longest;
}

// What a bank renders over samples [from, to): every enabled source convolved
// in the time domain, each ear weighted by the near-field amount in force at
// each sample.
void addBankReference(const std::vector<Source>& sources, int irLength, const std::vector<std::vector<float>>& input,
                      const std::vector<float>& amountAt, int from, int to, std::vector<double> (&reference)[2])
{
    const double bankGain = 1.0 / std::sqrt(static_cast<double>(normalisationCount));
    std::vector<double> convolved(static_cast<size_t>(std::max(to - from, 0)));

    for (size_t i = 0; i < sources.size(); ++i)
    {
        const auto& source = sources[i];

        if (! source.speaker.enabled)
            continue;

        const auto responses = referenceResponses(source, irLength);
        const auto [earLeft, earRight] = nearFieldEarGains(source.speaker.position, source.speaker.radiatorSize);
        const double earGains[2] = { earLeft, earRight };
        const auto& x = input[i];

        for (int ear = 0; ear < 2; ++ear)
        {
            const auto& h = responses[static_cast<size_t>(ear)];
            std::fill(convolved.begin(), convolved.end(), 0.0);

            for (size_t k = 0; k < h.size(); ++k)
                for (int t = std::max(from, static_cast<int>(k)); t < to; ++t)
                    convolved[static_cast<size_t>(t - from)] += h[k] * static_cast<double>(x[t - k]);

            for (int t = from; t < to; ++t)
            {
                const auto amount = amountAt[static_cast<size_t>(t)];
                const double weight = amount > 1.0e-5f ? 1.0 + static_cast<double>(amount) * (earGains[ear] - 1.0) : 1.0;
                reference[ear][static_cast<size_t>(t)]
                    += bankGain * static_cast<double>(source.speaker.gain) * weight * convolved[static_cast<size_t>(t - from)];
            }
        }
    }
}

struct EquivalenceCase
{
    int block;
    float nearFieldAmount;
    int irLength;
    // Not 0: a second bank, of responses up to this long that span several
    // partitions, is faded in mid-run.
    int fadeIrLength = 0;
    // Not negative: from sample 3000 on the near-field amount alternates
    // between this one and the first every 1700 samples.
    float otherAmount = -1.0f;
};

void PrintTo(const EquivalenceCase& row, std::ostream* out)
{
    *out << "block " << row.block << ", amount " << row.nearFieldAmount << ", length " << row.irLength << ", fade to "
         << row.fadeIrLength << ", other amount " << row.otherAmount;
}

class BinauralRendererEquivalence : public ::testing::TestWithParam<EquivalenceCase>
{
};

// Random responses with fractional delays, random and near-field gains, a
// disabled and a silent loudspeaker, silent stretches longer than any
// response, and a host block size that changes from call to call. Some rows
// change the near-field amount between calls, and some fade over to a bank
// of long responses, heard as the time-domain convolutions of both banks
// under the bank cross-fade: silent while the new bank warms up for its
// longest response, then linear over 10 ms.
TEST_P(BinauralRendererEquivalence, MatchesADoublePrecisionTimeDomainConvolution)
{
    const auto [block, amount, irLength, fadeIrLength, otherAmount] = GetParam();
    std::mt19937 random(static_cast<unsigned>(block * 7919 + irLength * 31 + static_cast<int>(amount * 10.0f)));
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);

    const auto sources = randomSources(random, irLength, false);
    const auto dataset = datasetOf(sources, irLength);

    constexpr int total = 12000;
    std::vector<std::vector<float>> input(sourceCount, std::vector<float>(total, 0.0f));

    for (int i = 0; i < sourceCount; ++i)
        for (int t = 0; t < total; ++t)
        {
            const bool silent = i == 5 || (i == 2 && t >= 1500 && t < 4500) || (i == 1 && t >= 8000);
            input[static_cast<size_t>(i)][static_cast<size_t>(t)] = silent ? 0.0f : 0.5f * unit(random);
        }

    const bool fades = fadeIrLength > 0;
    const auto fadeSources = fades ? randomSources(random, fadeIrLength, true) : std::vector<Source> {};
    constexpr int fadeFrom = 4000;

    BinauralRenderer renderer;
    renderer.prepare(sampleRate, block);
    ASSERT_TRUE(renderer.configure(dataset, layoutOf(sources), hlv::HrtfInterpolationMode {}, false, normalisationCount));

    std::vector<float> rendered[2] = { std::vector<float>(total), std::vector<float>(total) };
    std::vector<float> amountAt(total);
    int fadeStart = -1;
    juce::AudioBuffer<float> inputBlock(sourceCount, block);
    juce::AudioBuffer<float> outputBlock(2, block);
    std::uniform_int_distribution<int> blockSize(1, block);

    for (int done = 0; done < total;)
    {
        const int n = std::min(total - done, random() % 4 == 0 ? block : blockSize(random));

        if (fades && fadeStart < 0 && done >= fadeFrom)
        {
            ASSERT_TRUE(renderer.configure(datasetOf(fadeSources, fadeIrLength), layoutOf(fadeSources),
                                           hlv::HrtfInterpolationMode {}, false, normalisationCount));
            fadeStart = done;
        }

        const bool alternate = otherAmount >= 0.0f && done >= 3000 && (done - 3000) / 1700 % 2 == 0;
        renderer.nearFieldAmount = alternate ? otherAmount : amount;
        std::fill_n(amountAt.begin() + done, n, renderer.nearFieldAmount);

        for (int i = 0; i < sourceCount; ++i)
            inputBlock.copyFrom(i, 0, input[static_cast<size_t>(i)].data() + done, n);

        renderer.process(inputBlock, sourceCount, outputBlock, 0, n);

        for (int ear = 0; ear < 2; ++ear)
            std::copy_n(outputBlock.getReadPointer(ear), n, rendered[ear].data() + done);

        done += n;
    }

    std::vector<double> reference[2] = { std::vector<double>(total, 0.0), std::vector<double>(total, 0.0) };

    if (! fades)
    {
        addBankReference(sources, irLength, input, amountAt, 0, total, reference);
    }
    else
    {
        const int warmup = warmupOf(fadeSources, fadeIrLength);
        const int crossfade = static_cast<int>(std::lround(sampleRate * static_cast<double>(0.01f)));
        const int fadeEnd = fadeStart + warmup + crossfade;
        ASSERT_LT(fadeEnd, total) << "the test must see the end of the fade";
        EXPECT_EQ(renderer.pendingBank.load(), -1) << "the fade is over";
        int partition = 64;

        while (partition < block && partition < 512)
            partition *= 2;

        EXPECT_GT(fadeIrLength, 2 * partition) << "the new responses span several partitions";

        std::vector<double> incoming[2] = { std::vector<double>(total, 0.0), std::vector<double>(total, 0.0) };
        addBankReference(sources, irLength, input, amountAt, 0, fadeEnd, reference);
        addBankReference(fadeSources, fadeIrLength, input, amountAt, fadeStart + warmup, total, incoming);

        for (int t = fadeStart + warmup; t < total; ++t)
        {
            const float position = static_cast<float>(t - fadeStart - warmup) / static_cast<float>(crossfade);
            const auto share = static_cast<double>(std::clamp(position, 0.0f, 1.0f));

            for (int ear = 0; ear < 2; ++ear)
            {
                auto& r = reference[ear][static_cast<size_t>(t)];
                r += share * (incoming[ear][static_cast<size_t>(t)] - r);
            }
        }
    }

    double worst = 0.0;
    int worstAt = 0;
    double energy = 0.0;

    for (int ear = 0; ear < 2; ++ear)
        for (int t = 0; t < total; ++t)
        {
            const double r = reference[ear][static_cast<size_t>(t)];
            const double error = std::abs(static_cast<double>(rendered[ear][static_cast<size_t>(t)]) - r);

            if (error > worst)
            {
                worst = error;
                worstAt = t;
            }

            energy += r * r;
        }

    EXPECT_GT(std::sqrt(energy / (2.0 * total)), 0.05) << "the comparison needs signal";
    EXPECT_LT(worst, 1.0e-5) << "at sample " << worstAt << (fades ? ", fade from sample " + std::to_string(fadeStart) : "");
}

std::vector<EquivalenceCase> equivalenceCases()
{
    const int blocks[] = { 1, 7, 64, 512, 4096 };
    const float amounts[] = { 0.0f, 0.5f, 1.0f };
    const int lengths[] = { 1, 7, 200, 513, 1024 };
    std::vector<EquivalenceCase> cases;

    for (size_t b = 0; b < std::size(blocks); ++b)
        for (size_t a = 0; a < std::size(amounts); ++a)
            cases.push_back({ blocks[b], amounts[a], lengths[(b + 2 * a) % std::size(lengths)] });

    // Fades into banks of multi-partition responses (partitions are 64 to
    // 512 samples), and near-field amounts changed between calls, through 0.
    const EquivalenceCase more[] = {
        { 1, 0.0f, 1, 300, -1.0f },     { 7, 1.0f, 7, 700, 0.0f },      { 64, 0.5f, 200, 1000, -1.0f },
        { 64, 0.0f, 513, 1100, 1.0f },  { 512, 0.0f, 513, 1500, 1.0f }, { 4096, 0.5f, 1024, 2000, 0.0f },
        { 7, 0.5f, 513, 0, 0.0f },      { 64, 0.0f, 1024, 0, 1.0f },    { 512, 1.0f, 200, 0, 0.25f },
        { 4096, 0.25f, 7, 0, 1.0f },
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(BlocksAmountsAndLengths, BinauralRendererEquivalence, ::testing::ValuesIn(equivalenceCases()),
                         [](const auto& info)
                         {
                             const auto& row = info.param;
                             std::string name = "block" + std::to_string(row.block) + "_amount"
                                                + std::to_string(static_cast<int>(row.nearFieldAmount * 10.0f)) + "_length"
                                                + std::to_string(row.irLength);

                             if (row.fadeIrLength > 0)
                                 name += "_fadeTo" + std::to_string(row.fadeIrLength);

                             if (row.otherAmount >= 0.0f)
                                 name += "_alternating" + std::to_string(static_cast<int>(row.otherAmount * 10.0f));

                             return name;
                         });

// The propagation delay glides to a new target sample by sample and then
// holds it; the delayed signal must be the specified interpolated read of
// the line in both states. The loudspeaker's gain cancels the distance gain,
// so the bank fade in between changes nothing.
TEST(BinauralRenderer, PropagationDelayGlidesThenHoldsAsSpecified)
{
    constexpr int block = 256;
    BinauralRenderer renderer;
    renderer.prepare(sampleRate, block);

    Source identity { 0.0f, { 1.0f }, { 1.0f }, 0.0f, 0.0f, {} };
    const auto dataset = datasetOf({ identity }, 1);
    const auto layoutAt = [](float distance)
    {
        hlv::SpeakerLayout layout;
        hlv::VirtualSpeaker speaker;
        speaker.distance = distance;
        speaker.position = { 0.0f, distance, 0.0f };
        speaker.gain = distance / 2.0f;
        layout.speakers.push_back(speaker);
        return layout;
    };

    const float distances[] = { 2.0f, 3.4567f, 1.25f };
    ASSERT_TRUE(renderer.configure(dataset, layoutAt(distances[0]), hlv::HrtfInterpolationMode {}, true, 1));

    constexpr int total = 190 * block;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
    std::vector<float> x(total);

    for (auto& sample : x)
        sample = unit(random);

    // The delay line as specified: one-pole glide, read between two taps.
    const int lineLength = static_cast<int>(std::ceil(0.12 * sampleRate)) + 2;
    const auto smoothing = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * sampleRate)));
    const auto targetFor = [&](float distance) { return distance / 343.0f * static_cast<float>(sampleRate); };
    std::vector<float> line(static_cast<size_t>(lineLength), 0.0f);
    float current = targetFor(distances[0]);
    float target = current;
    int writeIndex = 0;
    size_t nextChange = 1;

    juce::AudioBuffer<float> inputBlock(1, block);
    juce::AudioBuffer<float> outputBlock(2, block);
    double worst = 0.0;

    for (int done = 0; done < total; done += block)
    {
        // A new distance every 16000 samples, once the previous fade is over.
        if (nextChange < std::size(distances) && done >= static_cast<int>(nextChange) * 16000)
        {
            ASSERT_TRUE(renderer.configure(dataset, layoutAt(distances[nextChange]), hlv::HrtfInterpolationMode {}, true, 1));
            target = targetFor(distances[nextChange]);
            ++nextChange;
        }

        inputBlock.copyFrom(0, 0, x.data() + done, block);
        renderer.process(inputBlock, 1, outputBlock, 0, block);

        for (int k = 0; k < block; ++k)
        {
            line[static_cast<size_t>(writeIndex)] = x[static_cast<size_t>(done + k)];
            current += smoothing * (target - current);
            double p = writeIndex - static_cast<double>(current);

            while (p < 0.0)
                p += lineLength;

            const int i0 = static_cast<int>(p) % lineLength;
            const int i1 = (i0 + 1) % lineLength;
            const double f = p - std::floor(p);
            const double expected = line[static_cast<size_t>(i0)] + f * (line[static_cast<size_t>(i1)] - line[static_cast<size_t>(i0)]);
            worst = std::max(worst, std::abs(outputBlock.getSample(0, k) - expected));
            writeIndex = (writeIndex + 1) % lineLength;
        }
    }

    EXPECT_LT(worst, 1.0e-5);
    // The float glide stalls a hair short of its target and then holds.
    EXPECT_NEAR(current, targetFor(distances[2]), 0.01f) << "the glide has settled by the end";
}
} // namespace
