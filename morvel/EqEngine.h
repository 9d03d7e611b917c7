#pragma once

#include "morvel/CorrectionProfiles.h"
#include "morvel/EqConfig.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstddef>

namespace morvel
{
// Two banks of biquads, the one being heard and the one fading in, and the
// cross-fade between them. Audio thread only, except prepare().
class EqEngine
{
public:
    static constexpr std::size_t userSections = maxEqFilters;
    static constexpr std::size_t correctionSections = 7;
    static constexpr std::size_t sectionCount = userSections + correctionSections;
    static constexpr int maxChannels = 2;

    struct Biquad
    {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f;
        float a0 = 1.0f, a1 = 0.0f, a2 = 0.0f;
        float z1 = 0.0f, z2 = 0.0f;

        void setPassThrough() noexcept;
        // Transposed direct form II; a non-finite result clears the state and passes y.
        float process(float y) noexcept;
    };

    struct Bank
    {
        Bank() = default;
        void reset() noexcept;

        double preampDb = 0.0;
        std::array<EqFilter, userSections> filters {};
        std::array<std::array<Biquad, maxChannels>, sectionCount> biquads {};
        int curvePreset = 0;
        std::size_t correctionSectionCount = 0;
        float correctionGain = 1.0f;
        std::size_t filterCount = 0;
        bool configured = false;
    };

    void prepare(double newSampleRate);
    void updateCoefficients(Bank& bank, float gainScaleValue);

    // Equalises channels in place, cross-fading while nextBank >= 0.
    void process(float* const* channels, int numChannels, int numSamples) noexcept;

    // Starts a cross-fade to the idle bank, which the caller has just filled.
    void startCrossfadeTo(int bank) noexcept;

    static float preampGain(double preampDb, float gainScaleValue) noexcept;

    std::array<Bank, 2> banks {};
    juce::LinearSmoothedValue<float> gainScale { 1.0f };
    double sampleRate = 44100.0;
    int channelCount = 2;
    int currentBank = 0;
    int nextBank = -1;
    int crossfadeLength = 1;
    int crossfadeRemaining = 0;
    int coefficientsFresh = 0;
    float lastGainScale = -1.0f;

private:
    float filterSample(Bank& bank, int channel, float x, float preamp) noexcept;

    // Preamp gains of the two banks, computed together with their coefficients.
    std::array<float, 2> bankPreampGain { 1.0f, 1.0f };
};
} // namespace morvel
