#pragma once

#include "engine/binaural/SceneModel.h"
#include "engine/room/ImageSourceReflectionBackend.h"
#include "engine/room/RoomModel.h"

#include <array>
#include <complex>

namespace hlv
{
inline constexpr int materialBandCount = 4;

// Crossovers between the four reflection bands.
inline constexpr std::array<double, 3> materialBandCrossoversHz { 180.0, 710.0, 2800.0 };

// Air absorption per band: the mean of the two octave bands each covers.
inline constexpr std::array<float, materialBandCount> materialBandAirDecibelsPerMetre {
    (air::decibelsPerMetre[0] + air::decibelsPerMetre[1]) * 0.5f,
    (air::decibelsPerMetre[2] + air::decibelsPerMetre[3]) * 0.5f,
    (air::decibelsPerMetre[4] + air::decibelsPerMetre[5]) * 0.5f,
    (air::decibelsPerMetre[6] + air::decibelsPerMetre[7]) * 0.5f,
};

// Splits a reflection into four bands with fourth-order Linkwitz-Riley
// crossovers at 180, 710 and 2800 Hz; the lower bands pass the higher
// crossovers' all-passes, so the bands sum to an all-pass.
class MaterialBandFilter
{
public:
    // One biquad: (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
    struct Coefficients
    {
        double b0 = 1.0;
        double b1 = 0.0;
        double b2 = 0.0;
        double a1 = 0.0;
        double a2 = 0.0;

        // (b0 + b1 z + b2 z^2) / (1 + a1 z + a2 z^2); pass z = e^(-j 2 pi f / fs)
        // for the response at f.
        std::complex<double> response(std::complex<double> z) const noexcept
        {
            return (b0 + (b1 + b2 * z) * z) / (1.0 + (a1 + a2 * z) * z);
        }
    };

    // Per-path filter memory, (s1, s2) per stage: crossover 0 (low-pass 1,
    // low-pass 2, high-pass 1, high-pass 2), band 0's all-passes at 710 and
    // 2800 Hz, crossover 1, band 1's all-pass at 2800 Hz, crossover 2.
    struct State
    {
        std::array<double, 30> values {};

        void reset() noexcept { values.fill(0.0); }
    };

    // The memory of up to 64 paths side by side: values[k][lane] is value k
    // of State for one path, so that a stage runs on several paths at once.
    struct StateLanes
    {
        static constexpr int laneCount = 64;

        alignas(64) std::array<std::array<double, laneCount>, 30> values {};

        State get(int lane) const noexcept;
        void set(int lane, const State& state) noexcept;
        void reset(int lane) noexcept;
        void reset() noexcept;
    };

    // The weighting after the split, per lane: output = (sum over b of
    // band b x bandWeight[b]) x gain, where every weight and the gain first
    // glide towards their targets by `smoothing` each sample.
    struct LaneWeights
    {
        std::array<std::array<float, StateLanes::laneCount>, materialBandCount> bandWeight {};
        std::array<std::array<float, StateLanes::laneCount>, materialBandCount> bandTarget {};
        std::array<float, StateLanes::laneCount> gain {};
        std::array<float, StateLanes::laneCount> gainTarget {};
        float smoothing = 1.0f;
    };

    MaterialBandFilter() noexcept { prepare(48000.0); }

    // Designs the nine sections for a rate (at least 1 Hz; each crossover at
    // most 0.45 x the rate).
    void prepare(double newSampleRate) noexcept;

    // Bands 0 to 3 of one input sample. Real-time safe.
    std::array<float, materialBandCount> process(float x, State& state) const noexcept;

    // numSamples samples of the lanes [0, lanes), each lane a row of
    // laneStride samples: input[lane x laneStride + t] is split as process()
    // does and weighted into output[lane x laneStride + t]. Unlike process(),
    // a sample that is not finite enters as 0 (so the states stay finite) and
    // state values below 1e-30 are flushed once per call rather than after
    // every update; the outputs agree up to rounding. Lanes run in groups of
    // four, so the rows up to the next multiple of four must exist and are
    // computed as well. Real-time safe; uses AVX2 where the processor has it.
    void processLanes(const float* input, float* output, int numSamples, int laneStride, int lanes,
                      StateLanes& states, LaneWeights& weights) const noexcept;

    double sampleRate = 48000.0;
    // Butterworth sections at 180, 710 and 2800 Hz.
    std::array<Coefficients, 3> lowPass {};
    std::array<Coefficients, 3> highPass {};
    std::array<Coefficients, 3> allPass {};
};

// Linear gains of bands 0 to 3 for a path: the materials of its surfaces
// (absorption and scattering), air over its length and the emitting
// loudspeaker's directivity towards the first reflection point. Pure.
std::array<float, materialBandCount> calculateMaterialBandGains(const ReflectionPath& path, const RoomPreset& preset,
                                                                 const SpeakerLayout& layout) noexcept;
} // namespace hlv
