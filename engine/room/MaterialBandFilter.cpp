/*
 * Splits signals into four frequency bands and works out the band gains of a reflection path.
 * Three crossovers run in series, each splitting what the one before left over, and all-passes
 * give the lower bands the phase shift of the crossovers they skip, so that the bands can be
 * summed again without cancelling. process() handles one sample of one signal; processLanes()
 * handles groups of four signals and also applies smoothed band weights and a gain. Both keep
 * their 30 state values in the same order, so a state can move between them through StateLanes.
 * prepare() must have set the coefficients first.
 */
#include "engine/room/MaterialBandFilter.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

// The lane kernels pass 32-byte vectors between always-inlined helpers only;
// no function with a vector parameter crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace hlv
{
namespace
{
    constexpr double pi = 3.14159265358979323846;
    constexpr double sqrt2 = 1.41421356237309504880;

    // Transposed direct form II; tiny and non-finite state values are flushed
    // so that a decaying tail never turns denormal.
    inline double runStage(const MaterialBandFilter::Coefficients& c, double x, double* s) noexcept
    {
        // NaN fails both comparisons and infinity fails the upper one, so either becomes 0 without
        // a separate test.
        const auto flush = [](double v) {
            return std::abs(v) >= 1e-30 && std::abs(v) <= std::numeric_limits<double>::max() ? v : 0.0;
        };
        const double y = c.b0 * x + s[0];
        // s[0] takes the old s[1], so it must be updated before s[1] is overwritten.
        s[0] = flush(s[1] + c.b1 * x - c.a1 * y);
        s[1] = flush(c.b2 * x - c.a2 * y);
        return y;
    }

    struct Vec
    {
        double x, y, z;
    };

    // Four lanes of doubles; the helpers below are always inlined, so each
    // caller compiles them for its own instruction set.
    using Lanes = double __attribute__((vector_size(32)));
    using LaneMask = long long __attribute__((vector_size(32)));
    using FloatLanes = float __attribute__((vector_size(16)));
    using FloatMask = int __attribute__((vector_size(16)));

    // Matches the width of Lanes, 32 bytes or four doubles; the processing loop steps by it.
    constexpr int lanesPerGroup = 4;

    __attribute__((always_inline)) inline Lanes loadLanes(const double* p) noexcept
    {
        Lanes v;
        // Copying through memcpy puts no alignment demand on p, so a group may start at any lane
        // offset.
        std::memcpy(&v, p, sizeof(v));
        return v;
    }

    __attribute__((always_inline)) inline void storeLanes(double* p, Lanes v) noexcept
    {
        std::memcpy(p, &v, sizeof(v));
    }

    // The flush of runStage on four lanes: tiny and non-finite values become 0.
    __attribute__((always_inline)) inline Lanes flushLanes(Lanes v) noexcept
    {
        const LaneMask bits = (LaneMask) v;
        const LaneMask magnitudeBits = { LLONG_MAX, LLONG_MAX, LLONG_MAX, LLONG_MAX };
        // Clearing the sign bit gives the absolute value. The comparisons then yield all ones or
        // all zeros in each lane, and the final AND keeps the value or turns it into 0; NaN
        // compares false and so becomes 0.
        const Lanes magnitude = (Lanes) (bits & magnitudeBits);
        const LaneMask keep = (magnitude >= 1e-30) & (magnitude <= DBL_MAX);
        return (Lanes) (bits & keep);
    }

    // One stage of four lanes, state held by the caller.
    __attribute__((always_inline)) inline Lanes runStageLanes(const MaterialBandFilter::Coefficients& c, Lanes x,
                                                              Lanes& s0, Lanes& s1) noexcept
    {
        // The same recurrence as runStage(), but without a flush for each sample;
        // processLaneGroup() flushes when it stores the states. As there, s0 has to be updated
        // before s1.
        const Lanes y = c.b0 * x + s0;
        s0 = s1 + c.b1 * x - c.a1 * y;
        s1 = c.b2 * x - c.a2 * y;
        return y;
    }

    // The split runs in three passes over short chunks, one per crossover,
    // so that each pass keeps its few states in registers; the chunk's
    // intermediate signals stay in the first-level cache.
    constexpr int chunkSamples = 64;

    // Carries signals between the three passes. rest holds what lies above the crossovers done so
    // far, in double because it is filtered again; band holds finished bands, in float for the
    // weighting.
    struct ChunkSignals
    {
        Lanes rest[chunkSamples];
        FloatLanes band[materialBandCount][chunkSamples];
    };

    // Crossover 0 and band 0's all-passes (states 0..11): bands 0 and the rest.
    __attribute__((always_inline)) inline void firstCrossover(const MaterialBandFilter& f, const float* const* in,
                                                              int offset, int m, Lanes* s, ChunkSignals& c) noexcept
    {
        // States are worked on in locals and written back after the loop. Two values belong to one
        // stage, and their order must match process().
        Lanes s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4], s5 = s[5];
        Lanes s6 = s[6], s7 = s[7], s8 = s[8], s9 = s[9], s10 = s[10], s11 = s[11];
        const FloatLanes zero { 0.0f, 0.0f, 0.0f, 0.0f };
        for (int t = 0; t < m; ++t)
        {
            // Gathers sample t of four separate signals into one vector.
            const FloatLanes x { in[0][offset + t], in[1][offset + t], in[2][offset + t], in[3][offset + t] };
            // A sample that is not finite enters as 0, so the states stay finite.
            const FloatMask finite = (x - x) == zero;
            // x - x is 0 for a finite sample and NaN for infinity or NaN, so the mask is zero just
            // where the sample has to go.
            const Lanes v = __builtin_convertvector((FloatLanes) ((FloatMask) x & finite), Lanes);
            // Running the second-order low-pass twice gives a fourth-order Linkwitz-Riley slope.
            // Together with the doubled high-pass its sum has a flat magnitude and only the phase
            // of one all-pass.
            Lanes band = runStageLanes(f.lowPass[0], runStageLanes(f.lowPass[0], v, s0, s1), s2, s3);
            c.rest[t] = runStageLanes(f.highPass[0], runStageLanes(f.highPass[0], v, s4, s5), s6, s7);
            // Band 0 does not go through crossovers 1 and 2, so it takes their phase shift from
            // the two all-passes. Without them it would partly cancel against the higher bands.
            band = runStageLanes(f.allPass[2], runStageLanes(f.allPass[1], band, s8, s9), s10, s11);
            c.band[0][t] = __builtin_convertvector(band, FloatLanes);
        }
        s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3, s[4] = s4, s[5] = s5;
        s[6] = s6, s[7] = s7, s[8] = s8, s[9] = s9, s[10] = s10, s[11] = s11;
    }

    // Crossover 1 and band 1's all-pass (states 12..21).
    __attribute__((always_inline)) inline void secondCrossover(const MaterialBandFilter& f, int m, Lanes* s,
                                                               ChunkSignals& c) noexcept
    {
        Lanes s0 = s[12], s1 = s[13], s2 = s[14], s3 = s[15], s4 = s[16], s5 = s[17];
        Lanes s6 = s[18], s7 = s[19], s8 = s[20], s9 = s[21];
        for (int t = 0; t < m; ++t)
        {
            const Lanes v = c.rest[t];
            Lanes band = runStageLanes(f.lowPass[1], runStageLanes(f.lowPass[1], v, s0, s1), s2, s3);
            // rest is overwritten in place, so the third pass picks up what lies above crossover
            // 1.
            c.rest[t] = runStageLanes(f.highPass[1], runStageLanes(f.highPass[1], v, s4, s5), s6, s7);
            // Band 1 misses only crossover 2, so one all-pass is enough.
            band = runStageLanes(f.allPass[2], band, s8, s9);
            c.band[1][t] = __builtin_convertvector(band, FloatLanes);
        }
        s[12] = s0, s[13] = s1, s[14] = s2, s[15] = s3, s[16] = s4, s[17] = s5;
        s[18] = s6, s[19] = s7, s[20] = s8, s[21] = s9;
    }

    // Crossover 2 (states 22..29): bands 2 and 3.
    __attribute__((always_inline)) inline void thirdCrossover(const MaterialBandFilter& f, int m, Lanes* s,
                                                              ChunkSignals& c) noexcept
    {
        Lanes s0 = s[22], s1 = s[23], s2 = s[24], s3 = s[25], s4 = s[26], s5 = s[27], s6 = s[28], s7 = s[29];
        for (int t = 0; t < m; ++t)
        {
            const Lanes v = c.rest[t];
            const Lanes band = runStageLanes(f.lowPass[2], runStageLanes(f.lowPass[2], v, s0, s1), s2, s3);
            // Bands 2 and 3 have been through all three crossovers and need no all-pass. The
            // remainder is final here and becomes band 3.
            const Lanes rest = runStageLanes(f.highPass[2], runStageLanes(f.highPass[2], v, s4, s5), s6, s7);
            c.band[2][t] = __builtin_convertvector(band, FloatLanes);
            c.band[3][t] = __builtin_convertvector(rest, FloatLanes);
        }
        s[22] = s0, s[23] = s1, s[24] = s2, s[25] = s3, s[26] = s4, s[27] = s5, s[28] = s6, s[29] = s7;
    }

    // A sub-block of four lanes starting at `lane`: the split of process(),
    // then the weighting.
    __attribute__((always_inline)) inline void processLaneGroup(const MaterialBandFilter& f, const float* input,
                                                                float* output, int numSamples, int laneStride,
                                                                int lane, MaterialBandFilter::StateLanes& states,
                                                                MaterialBandFilter::LaneWeights& weights) noexcept
    {
        constexpr int stride = MaterialBandFilter::StateLanes::laneCount;
        const float* in[4];
        float* out[4];
        for (size_t k = 0; k < 4; ++k)
        {
            // Signals lie one after another, laneStride samples apart. With lane 4 and a stride of
            // 512, the group starts at samples 2048, 2560, 3072 and 3584.
            in[k] = input + (size_t) (lane + (int) k) * (size_t) laneStride;
            out[k] = output + (size_t) (lane + (int) k) * (size_t) laneStride;
        }
        // Thirty values per signal: 12 for the first crossover with its two all-passes, 10 for the
        // second with one, and 8 for the third.
        Lanes s[30];
        for (size_t k = 0; k < 30; ++k)
            s[k] = loadLanes(states.values[k].data() + lane);

        const auto loadFloats = [lane](const std::array<float, stride>& a) {
            FloatLanes v;
            std::memcpy(&v, a.data() + lane, sizeof(v));
            return v;
        };
        FloatLanes weight[materialBandCount], target[materialBandCount];
        for (size_t b = 0; b < (size_t) materialBandCount; ++b)
        {
            weight[b] = loadFloats(weights.bandWeight[b]);
            target[b] = loadFloats(weights.bandTarget[b]);
        }
        FloatLanes gain = loadFloats(weights.gain);
        const FloatLanes gainTarget = loadFloats(weights.gainTarget);
        const float smoothing = weights.smoothing;
        const FloatLanes zero { 0.0f, 0.0f, 0.0f, 0.0f };

        ChunkSignals c;
        for (int offset = 0; offset < numSamples; offset += chunkSamples)
        {
            // The last chunk may be short: 150 samples run as 64, 64 and 22. The states carry on
            // across chunks, so the split does not change the result.
            const int m = std::min(chunkSamples, numSamples - offset);
            // The three passes must keep this order, since each reads the rest signal left by the
            // one before.
            firstCrossover(f, in, offset, m, s, c);
            secondCrossover(f, m, s, c);
            thirdCrossover(f, m, s, c);
            for (int t = 0; t < m; ++t)
            {
                // The gain and the band weights move a fraction of the remaining distance on each
                // sample, before they are used. With a smoothing of 0.1, a gain of 0 heading for 1
                // is applied as 0.1, then 0.19.
                gain += smoothing * (gainTarget - gain);
                FloatLanes sum = zero;
                for (size_t b = 0; b < (size_t) materialBandCount; ++b)
                {
                    weight[b] += smoothing * (target[b] - weight[b]);
                    sum += c.band[b][t] * weight[b];
                }
                const FloatLanes value = sum * gain;
                for (size_t k = 0; k < 4; ++k)
                    out[k][offset + t] = value[k];
            }
        }

        // Tiny values are flushed once per sub-block.
        for (size_t k = 0; k < 30; ++k)
            storeLanes(states.values[k].data() + lane, flushLanes(s[k]));
        // The weights and the gain are stored where they have arrived, so the next sub-block
        // continues without a jump. The targets are only read.
        for (size_t b = 0; b < (size_t) materialBandCount; ++b)
            std::memcpy(weights.bandWeight[b].data() + lane, &weight[b], sizeof(weight[b]));
        std::memcpy(weights.gain.data() + lane, &gain, sizeof(gain));
    }

    __attribute__((always_inline)) inline void processLaneGroups(const MaterialBandFilter& f, const float* input,
                                                                 float* output, int numSamples, int laneStride,
                                                                 int lanes, MaterialBandFilter::StateLanes& states,
                                                                 MaterialBandFilter::LaneWeights& weights) noexcept
    {
        // Lanes run in whole groups: a count of 5 processes lanes 0 to 7. The input and output
        // must therefore span the count rounded up to a multiple of four.
        for (int lane = 0; lane < lanes; lane += lanesPerGroup)
            processLaneGroup(f, input, output, numSamples, laneStride, lane, states, weights);
    }

    // The shared body is inlined here and compiled for AVX2 and FMA. It may run only on a
    // processor that has both, which processLanes() checks.
    __attribute__((target("avx2,fma"))) void processLaneGroupsAvx2(const MaterialBandFilter& f, const float* input,
                                                                   float* output, int numSamples, int laneStride,
                                                                   int lanes, MaterialBandFilter::StateLanes& states,
                                                                   MaterialBandFilter::LaneWeights& weights) noexcept
    {
        processLaneGroups(f, input, output, numSamples, laneStride, lanes, states, weights);
    }

    void processLaneGroupsGeneric(const MaterialBandFilter& f, const float* input, float* output, int numSamples,
                                  int laneStride, int lanes, MaterialBandFilter::StateLanes& states,
                                  MaterialBandFilter::LaneWeights& weights) noexcept
    {
        processLaneGroups(f, input, output, numSamples, laneStride, lanes, states, weights);
    }

    // Determined once, during static initialisation, so the choice costs a single branch per call.
    // The cpu init call has to come before the queries at that stage.
    const bool cpuHasAvx2AndFma = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();

    Vec toDouble(const Vec3& v) noexcept { return { v.x, v.y, v.z }; }
    double norm(const Vec& v) noexcept { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
} // namespace

// Computes second-order Butterworth sections by the bilinear transform. The states belong to the
// callers and are not touched here.
void MaterialBandFilter::prepare(double newSampleRate) noexcept
{
    const double fs = std::max(newSampleRate, 1.0);
    sampleRate = fs;

    for (size_t i = 0; i < materialBandCrossoversHz.size(); ++i)
    {
        // The tangent grows without limit towards half the sample rate and changes sign beyond it.
        // Holding the frequency at 0.45 of the rate keeps k positive and finite, so the filters
        // stay stable.
        const double f = std::min(materialBandCrossoversHz[i], 0.45 * fs);
        const double k = std::tan(pi * f / fs);
        const double k2 = k * k;
        // Normalises the leading denominator coefficient to 1. At a quarter of the sample rate k
        // is 1, which gives norm 0.293, a1 0 and a2 0.172.
        const double norm = 1.0 / (1.0 + sqrt2 * k + k2);
        const double a1 = 2.0 * (k2 - 1.0) * norm;
        const double a2 = (1.0 - sqrt2 * k + k2) * norm;

        // The low-pass has gain 1 at 0 Hz and a double zero at half the sample rate; the high-pass
        // is its mirror image. Both share one denominator, which the all-pass sum depends on.
        lowPass[i] = { k2 * norm, 2.0 * k2 * norm, k2 * norm, a1, a2 };
        highPass[i] = { norm, -2.0 * norm, norm, a1, a2 };
        // The numerator is the denominator in reverse order, so the magnitude is 1 at every
        // frequency. The phase equals that of the doubled low-pass plus the doubled high-pass.
        allPass[i] = { a2, a1, 1.0, a1, a2 };
    }
}

std::array<float, materialBandCount> MaterialBandFilter::process(float x, State& state) const noexcept
{
    double* s = state.values.data();
    double rest = x;

    // Crossover 0, then band 0 through the 710 and 2800 Hz all-passes.
    double band0 = runStage(lowPass[0], runStage(lowPass[0], rest, s + 0), s + 2);
    // The low-pass pair has already read rest, so it can now be replaced by the part above the
    // crossover.
    rest = runStage(highPass[0], runStage(highPass[0], rest, s + 4), s + 6);
    band0 = runStage(allPass[2], runStage(allPass[1], band0, s + 8), s + 10);

    // Crossover 1, then band 1 through the 2800 Hz all-pass.
    double band1 = runStage(lowPass[1], runStage(lowPass[1], rest, s + 12), s + 14);
    rest = runStage(highPass[1], runStage(highPass[1], rest, s + 16), s + 18);
    band1 = runStage(allPass[2], band1, s + 20);

    // Crossover 2.
    const double band2 = runStage(lowPass[2], runStage(lowPass[2], rest, s + 22), s + 24);
    rest = runStage(highPass[2], runStage(highPass[2], rest, s + 26), s + 28);

    return { (float) band0, (float) band1, (float) band2, (float) rest };
}

// Values are stored by state first and lane second, so one signal's state is gathered from 30
// separate rows. set() is the inverse.
MaterialBandFilter::State MaterialBandFilter::StateLanes::get(int lane) const noexcept
{
    State state;
    for (size_t k = 0; k < state.values.size(); ++k)
        state.values[k] = values[k][(size_t) lane];
    return state;
}

void MaterialBandFilter::StateLanes::set(int lane, const State& state) noexcept
{
    for (size_t k = 0; k < state.values.size(); ++k)
        values[k][(size_t) lane] = state.values[k];
}

// Clears one signal's history and leaves its neighbours running.
void MaterialBandFilter::StateLanes::reset(int lane) noexcept
{
    for (auto& value : values)
        value[(size_t) lane] = 0.0;
}

void MaterialBandFilter::StateLanes::reset() noexcept
{
    for (auto& value : values)
        value.fill(0.0);
}

void MaterialBandFilter::processLanes(const float* input, float* output, int numSamples, int laneStride, int lanes,
                                      StateLanes& states, LaneWeights& weights) const noexcept
{
    // Keeps the lane index inside the state arrays; 0 lanes does nothing.
    lanes = std::clamp(lanes, 0, StateLanes::laneCount);
    // With a stride shorter than the block, neighbouring signals would overlap and the output of
    // one would overwrite another.
    if (numSamples < 1 || laneStride < numSamples)
        return;
    if (cpuHasAvx2AndFma)
        processLaneGroupsAvx2(*this, input, output, numSamples, laneStride, lanes, states, weights);
    else
        processLaneGroupsGeneric(*this, input, output, numSamples, laneStride, lanes, states, weights);
}

// Multiplies three parts for each band: losses at the surfaces, absorption by the air and the
// loudspeaker's directivity. The path's own reflectionGain and amplitude are not included.
std::array<float, materialBandCount> calculateMaterialBandGains(const ReflectionPath& path, const RoomPreset& preset,
                                                                 const SpeakerLayout& layout) noexcept
{
    std::array<float, materialBandCount> material { 1.0f, 1.0f, 1.0f, 1.0f };
    // A path stores at most two surfaces, so a higher order is cut to 2; order 0 leaves the
    // material part at 1.
    for (int k = 0; k < std::clamp(path.order, 0, 2); ++k)
    {
        const auto surface = (size_t) path.surfaces[(size_t) k];
        const int materialIndex = surface < preset.surfaceMaterials.size() ? preset.surfaceMaterials[surface] : 3;
        const auto& row = lookupMaterial(materialIndex);
        for (size_t b = 0; b < material.size(); ++b)
        {
            // Two neighbouring rows of the material table are averaged into one band, so band 1
            // uses entries 2 and 3.
            const auto& lower = row.bands[2 * b];
            const auto& upper = row.bands[2 * b + 1];
            const float absorption = std::clamp((lower.absorption + upper.absorption) * 0.5f, 0.0f, 1.0f);
            const float scattering = std::clamp((lower.scattering + upper.scattering) * 0.5f, 0.0f, 1.0f);
            // The square root turns the remaining energy into an amplitude. Absorption 0.2 and
            // scattering 0.1 leave 0.8 x 0.9 = 0.72 of the energy, a factor of about 0.849; a
            // second surface multiplies in its own.
            material[b] *= std::sqrt(std::max((1.0f - absorption) * (1.0f - scattering), 0.0f));
        }
    }

    const float metres = std::max(path.length, 0.0f);
    std::array<float, materialBandCount> gains {};
    // Decibels grow with distance and are divided by 20 for an amplitude. A rate of 0.05 dB per
    // metre over 20 m costs 1 dB, a factor of about 0.891.
    for (size_t b = 0; b < gains.size(); ++b)
        gains[b] = material[b] * std::pow(10.0f, -materialBandAirDecibelsPerMetre[b] * metres / 20.0f);

    // Without a matching loudspeaker there is no direction to weigh, so the material and air
    // losses are returned alone.
    if (path.speakerIndex < 0 || (size_t) path.speakerIndex >= layout.speakers.size())
        return gains;

    const auto& speaker = layout.speakers[(size_t) path.speakerIndex];
    const Vec axis = toDouble(speaker.axis);
    // The sound leaves the loudspeaker towards the first reflection point, so that point sets the
    // angle, for second-order paths too.
    const Vec towardsPoint { (double) path.points[0].x - speaker.position.x, (double) path.points[0].y - speaker.position.y,
                             (double) path.points[0].z - speaker.position.z };
    const double axisLength = norm(axis);
    const double pointDistance = norm(towardsPoint);
    // An LFE loudspeaker is treated as radiating equally in all directions. The two length limits
    // also keep the division below away from zero.
    if (speaker.isLfe || axisLength < 1e-5 || pointDistance < 1e-5)
        return gains;

    const double cosine = (axis.x * towardsPoint.x + axis.y * towardsPoint.y + axis.z * towardsPoint.z) / (axisLength * pointDistance);
    // Maps the cosine from -1..1 to 0..1: 1 straight ahead, 0.5 to the side and 0 behind. Clamping
    // absorbs rounding, as a slightly negative base would make pow() return NaN.
    const double c = std::clamp((cosine + 1.0) * 0.5, 0.0, 1.0);
    // A radiator size of 0.12 gives 1; larger ones raise the exponents and so narrow the beam,
    // within a factor of two either way.
    const double size = std::clamp((double) speaker.radiatorSize / 0.12, 0.5, 2.0);
    // Higher bands fall off more steeply off axis. On axis each factor is 1; at the side with size
    // 1 they are about 1, 0.97, 0.76 and 0.39; directly behind they reach their floors of 1, 0.88,
    // 0.56 and 0.24.
    const std::array<double, materialBandCount> directivity { 1.0, 0.88 + 0.12 * std::pow(c, 0.4 * size),
                                                              0.56 + 0.44 * std::pow(c, 1.15 * size),
                                                              0.24 + 0.76 * std::pow(c, 2.35 * size) };
    for (size_t b = 0; b < gains.size(); ++b)
        gains[b] = (float) (gains[b] * directivity[b]);
    return gains;
}
} // namespace hlv
