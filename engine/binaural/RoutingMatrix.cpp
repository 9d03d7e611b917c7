/*
 * Holds the gain, delay and flags of each input-to-loudspeaker connection and turns them into
 * linear gains and sample delays. Changes are written to atomics that cellTarget later reads;
 * prepare sizes the buffers and starts the ramp state at those targets. Mute and solo are first
 * reduced to one bit mask, which decides per loudspeaker whether its cells get any gain. Sample
 * delays are worked out with the rate last given to prepare.
 */
#include "engine/binaural/RoutingMatrix.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    // NaN would pass std::clamp and end up as a delay-ring index.
    float clampFinite(float value, float low, float high, float fallback) noexcept
    {
        return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
    }

    int clampCount(int count) noexcept
    {
        return std::clamp(count, 0, RoutingMatrix::maxChannels);
    }
} // namespace

void RoutingCell::store(float newGainDb, float newDelaySeconds, uint8_t newFlags) noexcept
{
    gainDb.store(clampFinite(newGainDb, minGainDb, maxGainDb, 0.0f), std::memory_order_relaxed);
    delay.store(clampFinite(newDelaySeconds, 0.0f, maxDelaySeconds, 0.0f), std::memory_order_relaxed);
    // Bits other than the two known flags are dropped, so 7 is stored as 3.
    flags.store(static_cast<uint8_t>(newFlags & (routedFlag | polarityInvertedFlag)), std::memory_order_release);
}

RoutingMatrix::RoutingMatrix()
{
    for (auto& row : cells)
        for (auto& cell : row)
            cell.store(0.0f, 0.0f, 0);

    // speakerFlags and speakerDelay have no initialisers in the class, so their atomics get their
    // first values here.
    for (int i = 0; i < maxChannels; ++i)
    {
        speakerFlags[static_cast<size_t>(i)].store(0, std::memory_order_relaxed);
        speakerDelay[static_cast<size_t>(i)].store(0.0f, std::memory_order_relaxed);
    }

    resetToDiagonal(16, 2, true);
}

void RoutingMatrix::resetToDiagonal(int inputs, int speakers, bool clearSpeakerFlags)
{
    inputCount.store(clampCount(inputs), std::memory_order_release);
    speakerCount.store(clampCount(speakers), std::memory_order_release);

    for (auto& row : cells)
        for (auto& cell : row)
            cell.store(0.0f, 0.0f, 0);

    // When this is false, mute and solo survive the reset; loudspeaker delays are left alone
    // either way.
    if (clearSpeakerFlags)
        for (auto& bits : speakerFlags)
            bits.store(0, std::memory_order_release);

    const int diagonal = std::min(inputCount.load(std::memory_order_acquire),
                                  speakerCount.load(std::memory_order_acquire));
    for (int i = 0; i < diagonal; ++i)
        cells[static_cast<size_t>(i)][static_cast<size_t>(i)].store(0.0f, 0.0f, RoutingCell::routedFlag);
}

// 0.62f is slightly above 0.62, so at 48 kHz the product just exceeds 29760, rounds up to 29761
// and gives 29763.
int32_t RoutingMatrix::delayLengthFor(double rate) noexcept
{
    // 0.5 s of cell delay plus 0.12 s of loudspeaker delay; the float constant is deliberate.
    return static_cast<int32_t>(std::ceil(0.62f * rate)) + 2;
}

int32_t RoutingMatrix::rampSamplesFor(double rate) noexcept
{
    // 20 ms, or 960 samples at 48 kHz; the minimum of 1 keeps very low rates from giving an empty
    // ramp.
    return std::max(1, static_cast<int>(std::lround(0.02 * rate)));
}

void RoutingMatrix::prepare(double hostSampleRate, int hostBlockSize, int hostInputChannels, int layoutSpeakers)
{
    inputCount.store(clampCount(hostInputChannels), std::memory_order_release);
    speakerCount.store(clampCount(layoutSpeakers), std::memory_order_release);

    sampleRate = (std::isfinite(hostSampleRate) && hostSampleRate > 0.0) ? hostSampleRate : 48000.0;
    blockSize = std::max(0, hostBlockSize);
    rampSamples = rampSamplesFor(sampleRate);
    delayLength = delayLengthFor(sampleRate);
    delayMemory.assign(static_cast<size_t>(maxChannels) * static_cast<size_t>(delayLength), 0.0f);
    feedBuffer.setSize(maxChannels, blockSize, false, true, false);
    feedBuffer.clear();
    writePosition = 0;

    // This has to follow the count and sample rate updates above, since the mask reads
    // speakerCount and cellTarget converts seconds with sampleRate.
    const uint64_t sounding = soundingSpeakerMask();
    for (int s = 0; s < maxChannels; ++s)
    {
        const bool speakerIsSounding = ((sounding >> s) & 1u) != 0;
        for (int i = 0; i < maxChannels; ++i)
        {
            const CellTarget target = cellTarget(s, i, speakerIsSounding);
            CellRampState& ramp = runtime[static_cast<size_t>(s)][static_cast<size_t>(i)];
            ramp = {};
            ramp.gain = ramp.targetGain = target.gain;
            ramp.delaySamples = ramp.targetDelaySamples = target.delaySamples;
        }
    }
}

bool RoutingMatrix::speakerSounds(uint8_t speakerFlagBits, bool anySpeakerSoloed) noexcept
{
    const bool muted = (speakerFlagBits & muteFlag) != 0;
    const bool soloed = (speakerFlagBits & soloFlag) != 0;
    return ! muted && (soloed || ! anySpeakerSoloed);
}

uint64_t RoutingMatrix::soundingSpeakerMask() const noexcept
{
    // The flags are copied once, so the solo test and the mask use the same values even if another
    // thread changes them meanwhile.
    std::array<uint8_t, maxChannels> bits {};
    for (size_t s = 0; s < bits.size(); ++s)
        bits[s] = speakerFlags[s].load(std::memory_order_acquire);

    const int count = clampCount(speakerCount.load(std::memory_order_acquire));
    bool anySoloed = false;
    for (int s = 0; s < count; ++s)
        anySoloed = anySoloed || (bits[static_cast<size_t>(s)] & soloFlag) != 0;

    uint64_t mask = 0;
    // Loudspeakers past the count get bits too. With a count of 2 and nobody muted, a solo on
    // loudspeaker 1 alone gives mask 2, while a solo on loudspeaker 5 alone is ignored and all 64
    // bits are set.
    for (int s = 0; s < maxChannels; ++s)
        if (speakerSounds(bits[static_cast<size_t>(s)], anySoloed))
            mask |= uint64_t { 1 } << s;
    return mask;
}

CellTarget RoutingMatrix::cellTarget(int speaker, int input, bool speakerIsSounding) const noexcept
{
    const RoutingCell& cell = cells[static_cast<size_t>(speaker)][static_cast<size_t>(input)];
    const uint8_t flags = cell.flags.load(std::memory_order_acquire);
    const float gainDb = cell.gainDb.load(std::memory_order_relaxed);
    const float cellDelay = clampFinite(cell.delay.load(std::memory_order_relaxed), 0.0f, RoutingCell::maxDelaySeconds, 0.0f);
    const float speakerExtra = clampFinite(speakerDelay[static_cast<size_t>(speaker)].load(std::memory_order_relaxed),
                                           0.0f, maxSpeakerDelaySeconds, 0.0f);

    CellTarget target;
    // At most 0.5 s + 0.12 s, which is 29760 samples at 48 kHz and stays below the 29763 of
    // delayLengthFor. It is set even for cells that stay silent.
    target.delaySamples = static_cast<float>((static_cast<double>(cellDelay) + speakerExtra) * sampleRate);

    const bool routed = (flags & RoutingCell::routedFlag) != 0;
    // A NaN gain fails the comparison and leaves the target at 0. Otherwise -20 dB becomes 0.1, or
    // -0.1 with inverted polarity.
    if (routed && speakerIsSounding && gainDb > silentGainDb && std::isfinite(gainDb))
    {
        const float linear = std::pow(10.0f, gainDb / 20.0f);
        target.gain = (flags & RoutingCell::polarityInvertedFlag) != 0 ? -linear : linear;
    }
    return target;
}
} // namespace hlv
