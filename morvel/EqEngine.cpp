/*
 * Filters audio sample by sample through a preamp, the user biquads, a broadband correction gain
 * and the correction biquads. process() advances gainScale, which scales the dB values, has
 * updateCoefficients() rebuild the biquads when that scale or the settings change, and mixes the
 * outputs of two banks during a cross-fade. prepare() sets the rate and lengths the rest relies
 * on. To change settings, fill the idle bank, then call startCrossfadeTo(); the banks swap roles
 * when the fade ends.
 */
#include "morvel/EqEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvel
{
namespace
{
constexpr float maxLinearGain = 1.0e6f; // 10^(120/20)

struct SectionCoefficients
{
    // design() fills these by position, so their order must match its brace lists.
    float b0, b1, b2, a0, a1, a2;
};

// At 44100 Hz the ceiling passed in is 21609 Hz, just under Nyquist, so 30000 becomes 21609 and
// 0.2 becomes 1. NaN passes through and later makes store() choose pass-through.
double limitFrequency(double frequencyHz, double maxFrequency)
{
    if (frequencyHz < 1.0)
        return 1.0;
    return std::min(frequencyHz, maxFrequency);
}

// dB limited to -120..+120; -inf counts as -120, +inf and NaN as +120.
double limitDb(double db)
{
    if (std::isnan(db))
        return 120.0;
    return std::clamp(db, -120.0, 120.0);
}

// +6 dB gives 10^0.3, about 1.995. Values of -100 dB and lower give exactly zero; NaN and +inf
// give the maximum.
float linearGain(double db)
{
    if (std::isinf(db) && db < 0.0)
        return 0.0f;
    if (std::isnan(db) || std::isinf(db))
        return maxLinearGain;
    const auto limited = static_cast<float>(std::clamp(db, -120.0, 120.0));
    if (limited <= -100.0f)
        return 0.0f;
    return std::pow(10.0f, 0.05f * limited);
}

// User filters and correction sections use different type codes; both map to this enum so that one
// design() serves them.
enum class Shape
{
    lowShelf,
    peaking,
    highShelf
};

// Uses the Audio EQ Cookbook forms with A as the square root of the linear gain, so a peak reaches
// A * A at its centre: +6 dB has linear 1.995 and A 1.413. The floor of 1e-15 keeps A above zero,
// because the peaking case divides by it.
SectionCoefficients design(Shape shape, float linear, double frequencyHz, double q, double sampleRate)
{
    const float A = std::sqrt(std::max(linear, 1.0e-15f));
    const float w0 = 2.0f * juce::MathConstants<float>::pi * static_cast<float>(std::max(frequencyHz, 2.0))
                     / static_cast<float>(sampleRate);
    const float c = std::cos(w0);
    const float s = std::sin(w0);
    const float qf = static_cast<float>(q);
    const float alpha = s / (2.0f * qf);
    const float shelf = std::sqrt(A) * s / qf; // 2 * sqrt(A) * alpha

    switch (shape)
    {
        case Shape::lowShelf:
            return { A * ((A + 1) - (A - 1) * c + shelf), 2 * A * ((A - 1) - (A + 1) * c),
                     A * ((A + 1) - (A - 1) * c - shelf), (A + 1) + (A - 1) * c + shelf,
                     -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - shelf };
        case Shape::peaking:
            return { 1 + alpha * A, -2 * c, 1 - alpha * A, 1 + alpha / A, -2 * c, 1 - alpha / A };
        case Shape::highShelf:
            return { A * ((A + 1) + (A - 1) * c + shelf), -2 * A * ((A - 1) + (A + 1) * c),
                     A * ((A + 1) + (A - 1) * c - shelf), (A + 1) - (A - 1) * c + shelf,
                     2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - shelf };
    }
    return { 1, 0, 0, 1, 0, 0 };
}

// Gives both channels the same coefficients, divided by a0 because Biquad::process() takes a0 as
// 1. z1 and z2 are left alone, so a rebuild during playback keeps the filter's history.
void store(std::array<EqEngine::Biquad, EqEngine::maxChannels>& section, const SectionCoefficients& k)
{
    const bool finite = std::isfinite(k.b0) && std::isfinite(k.b1) && std::isfinite(k.b2)
                        && std::isfinite(k.a0) && std::isfinite(k.a1) && std::isfinite(k.a2);
    for (auto& biquad : section)
    {
        if (! finite || std::abs(k.a0) <= 1.0e-12f)
        {
            biquad.setPassThrough();
            continue;
        }
        biquad.b0 = k.b0 / k.a0;
        biquad.b1 = k.b1 / k.a0;
        biquad.b2 = k.b2 / k.a0;
        biquad.a0 = 1.0f;
        biquad.a1 = k.a1 / k.a0;
        biquad.a2 = k.a2 / k.a0;
    }
}

void setPassThrough(std::array<EqEngine::Biquad, EqEngine::maxChannels>& section)
{
    for (auto& biquad : section)
        biquad.setPassThrough();
}
} // namespace

void EqEngine::Biquad::setPassThrough() noexcept
{
    b0 = 1.0f;
    b1 = b2 = 0.0f;
    a0 = 1.0f;
    a1 = a2 = 0.0f;
}

float EqEngine::Biquad::process(float y) noexcept
{
    const float out = b0 * y + z1;
    const float nextZ1 = b1 * y - a1 * out + z2;
    const float nextZ2 = b2 * y - a2 * out;
    // The test comes before the state is written; a NaN stored in z1 or z2 would feed back into
    // later samples.
    if (! std::isfinite(out) || ! std::isfinite(nextZ1) || ! std::isfinite(nextZ2))
    {
        z1 = z2 = 0.0f;
        return y;
    }
    z1 = nextZ1;
    z2 = nextZ2;
    return out;
}

void EqEngine::Bank::reset() noexcept
{
    for (auto& section : biquads)
        for (auto& biquad : section)
            biquad.z1 = biquad.z2 = 0.0f;
}

void EqEngine::prepare(double newSampleRate)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    channelCount = 2;
    // 30 ms is 1440 samples at 48000 Hz. The minimum of 1 matters because process() divides by
    // this length.
    crossfadeLength = std::max(1, static_cast<int>(std::lround(0.03 * sampleRate)));
    gainScale.reset(sampleRate, 0.03);
    gainScale.setCurrentAndTargetValue(1.0f);
    for (auto& bank : banks)
        bank.reset();
    coefficientsFresh = 0;
}

// The scale acts on decibels, not on the linear gain: -6 dB at scale 0.5 becomes -3 dB, about
// 0.708.
float EqEngine::preampGain(double preampDb, float gainScaleValue) noexcept
{
    const double p = preampDb * static_cast<double>(gainScaleValue);
    if (! std::isfinite(p))
        return p < 0.0 ? 0.0f : maxLinearGain;
    const auto limited = static_cast<float>(std::clamp(p, -120.0, 120.0));
    if (limited <= -100.0f)
        return 0.0f;
    return std::pow(10.0f, limited * 0.05f);
}

// Slots 0 to 31 of bank.biquads hold the user filters and slots 32 to 38 the correction sections.
// An unconfigured bank is skipped, as process() passes the input through for it.
void EqEngine::updateCoefficients(Bank& bank, float gainScaleValue)
{
    if (! bank.configured)
        return;

    const double fs = sampleRate;
    const double maxFrequency = 0.49 * fs;
    const double scale = static_cast<double>(gainScaleValue);

    const auto userCount = std::min(bank.filterCount, userSections);
    for (std::size_t i = 0; i < userCount; ++i)
    {
        const auto& filter = bank.filters[i];
        if (! filter.enabled)
        {
            setPassThrough(bank.biquads[i]);
            continue;
        }

        const double f = limitFrequency(filter.frequencyHz, maxFrequency);
        const double q = std::clamp(filter.q, 0.001, 1000.0);
        const float linear = linearGain(filter.gainDb * scale);

        switch (filter.type)
        {
            case EqFilterType::lowShelf: store(bank.biquads[i], design(Shape::lowShelf, linear, f, q, fs)); break;
            case EqFilterType::peaking: store(bank.biquads[i], design(Shape::peaking, linear, f, q, fs)); break;
            case EqFilterType::highShelf: store(bank.biquads[i], design(Shape::highShelf, linear, f, q, fs)); break;
            default: setPassThrough(bank.biquads[i]); break;
        }
    }

    // Both are reset before the preset test, so preset 0 leaves no correction behind. The gain
    // must restart at 1 because tilt sections multiply into it, and it would otherwise build up
    // with each update.
    bank.correctionSectionCount = 0;
    bank.correctionGain = 1.0f;
    if (bank.curvePreset < 1 || bank.curvePreset > 4)
        return;

    const auto& profile = correctionProfiles[static_cast<std::size_t>(bank.curvePreset - 1)];
    const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(profile.count, 0,
                                                                          static_cast<std::int64_t>(correctionSections)));
    bank.correctionSectionCount = count;

    for (std::size_t k = 0; k < count; ++k)
    {
        const auto& section = profile.sections[k];
        auto& target = bank.biquads[userSections + k];
        const double f = limitFrequency(section.frequencyHz, maxFrequency);
        const double q = correctionQForRate(section, fs);
        const double db = section.gainDb * scale;

        switch (section.type)
        {
            case CorrectionSection::peaking: store(target, design(Shape::peaking, linearGain(db), f, q, fs)); break;
            case CorrectionSection::lowShelf: store(target, design(Shape::lowShelf, linearGain(db), f, q, fs)); break;
            case CorrectionSection::highShelf: store(target, design(Shape::highShelf, linearGain(db), f, q, fs)); break;
            case CorrectionSection::tilt:
            {
                // A shelf of +2g above the corner and a broadband -g: -g below, +g above.
                const auto g = static_cast<float>(limitDb(db));
                // For g = 3 the shelf gain is 10^0.3, about 1.995, and the broadband gain about
                // 0.708, giving 0.708 below the corner and 1.413 above. The limits at the ends
                // replace extreme values with zero, which design() then floors for the shelf.
                const float shelfGain = 2.0f * g > -100.0f ? std::pow(10.0f, 0.05f * 2.0f * g) : 0.0f;
                bank.correctionGain *= g >= 100.0f ? 0.0f : std::pow(10.0f, -0.05f * g);
                store(target, design(Shape::highShelf, shelfGain, f, q, fs));
                break;
            }
            default: setPassThrough(target); break;
        }
    }
}

// Clearing coefficientsFresh makes the next sample compute both banks, so the new bank's settings
// must be in place before this call.
void EqEngine::startCrossfadeTo(int bank) noexcept
{
    nextBank = bank;
    crossfadeRemaining = crossfadeLength;
    coefficientsFresh = 0;
}

float EqEngine::filterSample(Bank& bank, int channel, float x, float preamp) noexcept
{
    float y = x * preamp;
    const auto userCount = std::min(bank.filterCount, userSections);
    for (std::size_t k = 0; k < userCount; ++k)
        if (bank.filters[k].enabled)
            y = bank.biquads[k][static_cast<std::size_t>(channel)].process(y);

    y *= bank.correctionGain;
    const auto correctionCount = std::min(bank.correctionSectionCount, correctionSections);
    for (std::size_t j = 0; j < correctionCount; ++j)
        y = bank.biquads[userSections + j][static_cast<std::size_t>(channel)].process(y);

    // If the chain ends in a non-finite value, the input from before the preamp is used instead.
    return std::isfinite(y) ? y : x;
}

void EqEngine::process(float* const* channels, int numChannels, int numSamples) noexcept
{
    const int channelsToRun = std::min({ channelCount, numChannels, maxChannels });
    if (channelsToRun < 1 || numSamples < 1)
        return;
    if (! banks[static_cast<std::size_t>(currentBank)].configured && nextBank < 0)
        return;

    for (int t = 0; t < numSamples; ++t)
    {
        const float s = gainScale.getNextValue();
        // coefficientsFresh works as a flag: below 1 means the settings or rate changed. While
        // gainScale ramps, s differs from one sample to the next, so the coefficients are rebuilt
        // per sample; at a steady scale they are kept.
        if (coefficientsFresh < 1 || s != lastGainScale)
        {
            updateCoefficients(banks[static_cast<std::size_t>(currentBank)], s);
            bankPreampGain[static_cast<std::size_t>(currentBank)] =
                preampGain(banks[static_cast<std::size_t>(currentBank)].preampDb, s);
            if (nextBank >= 0)
            {
                updateCoefficients(banks[static_cast<std::size_t>(nextBank)], s);
                bankPreampGain[static_cast<std::size_t>(nextBank)] =
                    preampGain(banks[static_cast<std::size_t>(nextBank)].preampDb, s);
            }
            coefficientsFresh = 16;
            lastGainScale = s;
        }

        const bool fading = nextBank >= 0;
        auto& current = banks[static_cast<std::size_t>(currentBank)];
        const float currentPreamp = bankPreampGain[static_cast<std::size_t>(currentBank)];
        // With a length of 1440, the first sample has fade 0, the one with 720 remaining has 0.5,
        // and the last has 1 - 1/1440, after which the banks swap.
        const float fade = fading ? 1.0f - static_cast<float>(crossfadeRemaining) / static_cast<float>(crossfadeLength)
                                  : 0.0f;

        for (int c = 0; c < channelsToRun; ++c)
        {
            // The input is read once, before the in-place write, so both banks filter the same dry
            // sample.
            const float x = channels[c][t];
            const float a = current.configured ? filterSample(current, c, x, currentPreamp) : x;
            if (fading)
            {
                auto& next = banks[static_cast<std::size_t>(nextBank)];
                const float b = next.configured
                                    ? filterSample(next, c, x, bankPreampGain[static_cast<std::size_t>(nextBank)])
                                    : x;
                channels[c][t] = a + fade * (b - a);
            }
            else
            {
                channels[c][t] = a;
            }
        }

        // The swap waits until the channel loop is done, so both channels change bank on the same
        // sample. The new current bank keeps its filter state, which avoids a jump.
        if (fading && --crossfadeRemaining <= 0)
        {
            currentBank = nextBank;
            nextBank = -1;
            crossfadeRemaining = 0;
            coefficientsFresh = 0;
        }
    }
}
} // namespace morvel
