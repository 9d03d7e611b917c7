/*
 * Predicts in frequency bands how much power each loudspeaker delivers directly and by way of the
 * room, then fits equaliser gains that level the sum. measureRoomCalibration drives it: the
 * influence and late-field responses are measured once, each sounding speaker gets a direct and a
 * reverberant spectrum, and repeated passes refine the gains before a final error check. Simulated
 * impulse responses become band powers through calibration::power, so all spectra share one grid
 * and can be multiplied and added band by band. Long steps poll the cancel callback, and callers
 * must read the success flag before using the gains.
 */
#include "engine/room/RoomCalibrationMeasurement.h"
#include "engine/SampleRateLimits.h"

#include "engine/room/AirAbsorption.h"
#include "engine/room/GeometricReverbExcitation.h"
#include "engine/room/ImageSourceReflectionBackend.h"
#include "engine/room/MaterialBandFilter.h"
#include "engine/room/MultiBandFDN.h"
#include "engine/room/SpeakerRadiation.h"
#include "engine/room/UnifiedRoomController.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace hlv
{
namespace
{
    constexpr double pi = 3.14159265358979323846;
    constexpr int bands = calibrationBandCount;
    // A power of two, so calibration::power transforms a response of this length without padding.
    constexpr int impulseLength = 8192;
    constexpr int networkBlock = 256;
    constexpr int correctionPasses = 8;
    constexpr double longestTailSeconds = 16.0;
    constexpr double largestFitErrorDb = 1.0;
    // The corrected power every band is brought to (-3.01 dB).
    constexpr double targetPower = 0.5;

    // The result comes back as far as it was filled, so a failed run can still carry gains and
    // valid flags.
    RoomCalibrationResult failure(RoomCalibrationResult result, const char* message)
    {
        result.success = false;
        result.message = message;
        return result;
    }

    const char* const cancelledText = "Cancelled";

    // Air target of the direct sound: the distance stage's correction in dB.
    double airTargetDb(double frequency, float distanceAmount, double d)
    {
        if (! std::isfinite(frequency) || ! std::isfinite(distanceAmount) || ! std::isfinite(d))
            return 0.0;
        // The first metre is free of loss: at 3 m with an amount of 0.5 the target is -0.5 * 2, or
        // minus one metre's worth of absorption.
        return -std::clamp((double) distanceAmount, 0.0, 1.0) * std::max(d - 1.0, 0.0) * air::decibelsPerMetreAt(frequency);
    }

    double distanceBetween(Vec3 a, Vec3 b)
    {
        const double dx = (double) a.x - b.x, dy = (double) a.y - b.y, dz = (double) a.z - b.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }

    // Bands m with |log2(f[m] / f[k])| <= 0.5: a contiguous range per k.
    struct HalfOctaveRange
    {
        int first = 0;
        int last = 0;
    };

    std::array<HalfOctaveRange, bands> halfOctaveRanges(const CalibrationBands& f)
    {
        std::array<HalfOctaveRange, bands> ranges {};
        for (int k = 0; k < bands; ++k)
        {
            // The centres rise with the index, so stepping outwards until the first miss finds the
            // whole range. It always holds k itself, so its size is at least 1; near the ends of
            // the grid it is one-sided.
            int first = k, last = k;
            while (first > 0 && std::abs(std::log2(f[(size_t) (first - 1)] / f[(size_t) k])) <= 0.5)
                --first;
            while (last < bands - 1 && std::abs(std::log2(f[(size_t) (last + 1)] / f[(size_t) k])) <= 0.5)
                ++last;
            ranges[(size_t) k] = { first, last };
        }
        return ranges;
    }

    // The design's power response at every band centre.
    CalibrationBands designPower(double sampleRate, const ResponseEq::Gains& gains, const CalibrationBands& f)
    {
        const auto design = ResponseEq::make(sampleRate, gains);
        CalibrationBands q {};
        // Dividing by 10 rather than 20 gives power, not amplitude: 6.02 dB becomes about 4.
        for (int k = 0; k < bands; ++k)
            q[(size_t) k] = std::pow(10.0, ResponseEq::magnitudeDb(design, sampleRate, f[(size_t) k]) / 10.0);
        return q;
    }

    // Energy-matching trim between direct and reverberant sound, each summed
    // over the band widths (band 0 with the width f[0] when it is included).
    double energyTrim(const std::vector<CalibrationBands>& q, const std::vector<CalibrationBands>& direct,
                      const std::vector<CalibrationBands>& reverberant, const std::vector<bool>& valid,
                      const CalibrationBands& f, bool includeFirstBand)
    {
        // Sums run over all valid speakers, so they share one trim. It is an amplitude factor,
        // which callers square before applying it to power: sd = 4 and sw = 1 give a trim of 2.
        // With almost no reverberant energy the ratio means nothing and the trim is 1.
        double sd = 0.0, sw = 0.0;
        for (size_t i = 0; i < direct.size(); ++i)
        {
            if (! valid[i])
                continue;
            for (int k = includeFirstBand ? 0 : 1; k < bands; ++k)
            {
                const double width = k == 0 ? f[0] : f[(size_t) k] - f[(size_t) (k - 1)];
                sd += q[i][(size_t) k] * direct[i][(size_t) k] * width;
                sw += q[i][(size_t) k] * reverberant[i][(size_t) k] * width;
            }
        }
        return sw > 1e-20 ? std::clamp(std::sqrt(sd / sw), 0.25, 16.0) : 1.0;
    }

    // Linear over log frequency between band centres, held beyond the ends.
    double interpolateTarget(const CalibrationBands& t, const CalibrationBands& f, double frequency)
    {
        // Written as a negated test so that a NaN frequency also lands on the first band instead
        // of reaching the index conversion below.
        if (! (frequency > f[0]))
            return t[0];
        if (frequency >= f[(size_t) (bands - 1)])
            return t[(size_t) (bands - 1)];
        // This relies on the geometric spacing from calibrationBandCentres, where equal index
        // steps are equal steps in log frequency. A position of 3.25 gives t[3] plus a quarter of
        // the way to t[4]; k stops at bands - 2 so that k + 1 stays in range.
        const double position = (bands - 1) * std::log(frequency / f[0]) / std::log(f[(size_t) (bands - 1)] / f[0]);
        const int k = std::clamp((int) std::floor(position), 0, bands - 2);
        const double fraction = std::clamp(position - k, 0.0, 1.0);
        return t[(size_t) k] + (t[(size_t) (k + 1)] - t[(size_t) k]) * fraction;
    }

    // Energy of the late field per band: a private network's impulse response.
    struct LateField
    {
        CalibrationBands power {};
        bool tailTruncated = false;
        const char* failure = nullptr;
    };

    LateField measureLateField(const RoomCalibrationScene& scene, const CalibrationBands& grid,
                               const std::function<bool()>& cancelled)
    {
        LateField field;
        MultiBandFDN network;
        network.prepare(scene.sampleRate, networkBlock);
        // The decay times read further down belong to this configuration, so it has to succeed
        // before the response length can be worked out.
        if (! network.configure(ReverbEstimator::estimate(scene.room, scene.preset)))
        {
            field.failure = "Invalid room decay";
            return field;
        }
        network.outputLevel = std::clamp(scene.late, 0.0f, 1.0f);
        network.setFrequencyLimits(scene.lowCut, scene.highCut);
        network.modalAmount.store(0.0f);
        network.modalDamping.store(0.0f);
        network.modalMaximumFrequencyHz.store(20.0f);
        network.reset();

        double longest = 0.0;
        for (const auto& rt60 : network.rt60Seconds)
            longest = std::max(longest, (double) rt60.load());
        const double length = 1.25 * longest + 0.5;
        // The networks clamp decays to 12 s, so this stays false in practice.
        field.tailTruncated = length > longestTailSeconds;
        // The slowest decay sets the length, rounded up to whole blocks. For 4 s it is 1.25 * 4 +
        // 0.5 = 5.5 s, which at 48 kHz is 1031.25 and so 1032 blocks. Short decays still get 2 s.
        const int blocks = (int) std::ceil(std::clamp(length, 2.0, longestTailSeconds) * scene.sampleRate / networkBlock);
        const int total = blocks * networkBlock;

        constexpr int channels = 2 + MultiBandFDN::directionalChannelCount;
        std::vector<std::vector<float>> response((size_t) channels, std::vector<float>((size_t) total));
        juce::AudioBuffer<float> output(2, networkBlock), directional(MultiBandFDN::directionalChannelCount, networkBlock);
        std::array<float, networkBlock> input {};
        for (int block = 0; block < blocks; ++block)
        {
            if (cancelled())
            {
                field.failure = cancelledText;
                return field;
            }
            // The input array is reused, so the first sample must return to zero after block 0, or
            // the network would be fed a train of impulses.
            input[0] = block == 0 ? 1.0f : 0.0f;
            output.clear();
            directional.clear();
            network.processMono(input.data(), output, networkBlock, &directional);
            for (int c = 0; c < channels; ++c)
            {
                // Responses 0 and 1 are the stereo output, and those from 2 up are the directional
                // channels; the weights below use the same split.
                const float* source = c < 2 ? output.getReadPointer(c) : directional.getReadPointer(c - 2);
                std::copy(source, source + networkBlock, response[(size_t) c].begin() + (ptrdiff_t) block * networkBlock);
            }
        }

        const double theta = (double) scene.directional * pi / 2.0;
        // These weights multiply power, hence the squared sine and cosine. As directional goes
        // from 0 to 1 the stereo weight falls from 0.245 to 0 while the directional one rises from
        // 0 to 0.06125.
        const double stereoWeight = std::cos(theta) * std::cos(theta) * 0.5 * 0.49;
        const double directionalWeight = std::sin(theta) * std::sin(theta) * 0.125 * 0.49;
        for (int c = 0; c < channels; ++c)
        {
            if (cancelled())
            {
                field.failure = cancelledText;
                return field;
            }
            const double w = c < 2 ? stereoWeight : directionalWeight;
            const auto p = calibration::power(response[(size_t) c].data(), total, scene.sampleRate, grid);
            // Channel powers are added without regard to phase, so the channels count as
            // uncorrelated.
            for (int k = 0; k < bands; ++k)
                field.power[(size_t) k] += w * p[(size_t) k];
        }
        return field;
    }

    // One loudspeaker's direct sound through the distance stage, per band.
    bool directSpectrum(const RoomCalibrationScene& scene, const VirtualSpeaker& speaker, double d,
                        const CalibrationBands& f, CalibrationBands& direct)
    {
        const double rate = scene.sampleRate;
        // An LFE speaker skips the fit and keeps 0 dB in each section. For the others a failed fit
        // returns before the output spectrum is written.
        ResponseEq::Gains airGains {};
        if (! speaker.isLfe
            && ! ResponseEq::fit(rate, [&](double frequency) { return airTargetDb(frequency, scene.distance, d); }, airGains))
            return false;
        const auto airDesign = ResponseEq::make(rate, airGains);

        const auto directivity = speakerDirectivityGains(speaker, scene.listener);
        const double g1 = directivity[1], g2 = directivity[2], g3 = directivity[3];
        // The distance gain is 1 at 2 m, reaches its ceiling of 4 at 0.5 m and its floor of 0.25
        // at 8 m. A speaker of gain 1 at 2 m therefore has a level of 0.5.
        const double v = (double) speaker.gain * std::clamp(2.0 / d, 0.25, 4.0);
        const double level = 0.5 * v * v;

        // Frequency response of a one-pole low-pass with unit gain at DC, where z is 1 and the
        // numerator equals the denominator.
        const auto onePole = [rate](double cornerHz, std::complex<double> z) {
            const double p = std::exp(-2.0 * pi * cornerHz / rate);
            return (1.0 - p) / (1.0 - p * z);
        };
        for (int k = 0; k < bands; ++k)
        {
            const double w = 2.0 * pi * f[(size_t) k] / rate;
            const auto z = std::polar(1.0, -w);
            const auto h180 = onePole(180.0, z), h710 = onePole(710.0, z), h2800 = onePole(2800.0, z);
            // Differences of the low-passes split the spectrum into four parts that add up to
            // exactly 1, so equal gains of 1 leave the sound unchanged. The lowest part has no
            // gain of its own. The line below blends from no shaping at distance 0 to full shaping
            // at 1.
            const auto shaped = h180 + g1 * (h710 - h180) + g2 * (h2800 - h710) + g3 * (1.0 - h2800);
            const auto h = 1.0 + (double) scene.distance * (shaped - 1.0);
            // std::norm is the squared magnitude, so the three factors are all powers.
            direct[(size_t) k] = std::pow(10.0, ResponseEq::magnitudeDb(airDesign, rate, f[(size_t) k]) / 10.0) * level
                               * std::norm(h);
        }
        return true;
    }

    // The early reflections of one loudspeaker, added to `reverberant`.
    void addEarlyReflections(const RoomCalibrationScene& scene, const std::vector<ReflectionPath>& paths, int slot,
                             double earlyLevel, const CalibrationBands& grid, CalibrationBands& reverberant)
    {
        const double rate = scene.sampleRate;
        MaterialBandFilter filter;
        filter.prepare(rate);
        // Coefficient of a one-pole low-pass at 320 Hz. The loop subtracts its output from the
        // signal, which makes a high-pass.
        const double c = 1.0 - std::exp(-2.0 * pi * 320.0 / rate);
        std::vector<float> y((size_t) impulseLength);
        for (const auto& path : paths)
        {
            if (path.speakerIndex != slot)
                continue;
            const auto b = calculateMaterialBandGains(path, scene.preset, scene.layout);
            MaterialBandFilter::State state;
            // A fresh state for each path keeps the ringing of the previous one out of this
            // response.
            state.reset();
            const double delay = std::clamp(rate * (double) path.delaySeconds, 0.0, std::ceil(0.5 * rate));
            // Just the fractional part is simulated, because a whole-sample delay does not alter a
            // power spectrum. A delay of 100.25 samples puts 0.75 in sample 0 and 0.25 in sample
            // 1, which keeps the treble loss of linear interpolation.
            const double fraction = delay - std::floor(delay);
            // The 0.1 floor on the length keeps a very short path from getting an unbounded gain.
            const double gain = 0.24748737 / std::max((double) path.length, 0.1);
            double lowPassed = 0.0;
            for (int t = 0; t < impulseLength; ++t)
            {
                const float x = t == 0 ? (float) (1.0 - fraction) : (t == 1 ? (float) fraction : 0.0f);
                const auto split = filter.process(x, state);
                double s = 0.0;
                for (int m = 0; m < materialBandCount; ++m)
                    s += (double) b[(size_t) m] * split[(size_t) m];
                // The low-pass is updated before it is subtracted, so sample t already contains
                // its own contribution to lowPassed.
                lowPassed += c * (s - lowPassed);
                y[(size_t) t] = (float) (gain * (s - lowPassed));
            }
            const auto p = calibration::power(y.data(), impulseLength, rate, grid);
            // Each path adds its power, so interference between reflections is left out.
            // earlyLevel is an amplitude and is therefore squared.
            for (int k = 0; k < bands; ++k)
                reverberant[(size_t) k] += p[(size_t) k] * earlyLevel * earlyLevel;
        }
    }

    // The late sound of one loudspeaker: its excitation response weighted by
    // the late field. False when cancelled.
    bool addLateSound(const RoomCalibrationScene& scene, const VirtualSpeaker& speaker, double rw,
                      const CalibrationBands& lateField, const CalibrationBands& grid,
                      const std::function<bool()>& cancelled, CalibrationBands& reverberant)
    {
        const double rate = scene.sampleRate;
        GeometricReverbExcitation excitation;
        excitation.prepare(rate);
        // A layout holding just this speaker puts it in slot 0, which is why the single feed and
        // sends[0] are the ones driven below; the other sends stay at 0.
        SpeakerLayout single;
        single.speakers.push_back(speaker);
        excitation.setScene(scene.room, single, scene.listener);

        std::array<float, GeometricReverbExcitation::slotCount> sends {};
        sends[0] = (float) ((1.0 + (double) scene.distance * rw) * diffuseSpeakerRadiationGain(speaker)
                            * std::clamp((double) speaker.gain, 0.0, 4.0));
        // Half a second plus one impulse length, rounded up to whole blocks: at 48 kHz (24000 +
        // 8192) / 256 = 125.75 gives 126 blocks.
        const int blocks = (int) std::ceil((0.5 * rate + impulseLength) / networkBlock);
        std::vector<float> response((size_t) blocks * networkBlock);
        juce::AudioBuffer<float> feed(1, networkBlock), out(1, networkBlock);
        for (int block = 0; block < blocks; ++block)
        {
            if (cancelled())
                return false;
            feed.clear();
            if (block == 0)
                feed.setSample(0, 0, 1.0f);
            excitation.process(feed, 1, out, networkBlock, sends);
            std::copy(out.getReadPointer(0), out.getReadPointer(0) + networkBlock,
                      response.begin() + (ptrdiff_t) block * networkBlock);
        }
        const auto p = calibration::power(response.data(), (int) response.size(), rate, grid);
        // The excitation feeds the late network, and the power responses of stages in series
        // multiply. That lets one late-field measurement serve all the speakers.
        for (int k = 0; k < bands; ++k)
            reverberant[(size_t) k] += p[(size_t) k] * lateField[(size_t) k];
        return true;
    }
} // namespace

CalibrationBands calibrationBandCentres(double sampleRate)
{
    // The top centre stays just below the Nyquist frequency: 21609 Hz at 44.1 kHz, and the 22000
    // Hz limit at 48 kHz. The centres climb to it from 25 Hz by a constant ratio.
    const double top = std::min(0.49 * sampleRate, 22000.0);
    CalibrationBands f {};
    for (int k = 0; k < bands; ++k)
        f[(size_t) k] = 25.0 * std::pow(top / 25.0, k / (double) (bands - 1));
    return f;
}

namespace calibration
{
    CalibrationBands power(const float* samples, int count, double sampleRate, const CalibrationBands& bandsHz)
    {
        // Finds the smallest power of two that holds the samples: 5000 samples give order 13, or
        // 8192 points, and the rest is zero padding. Empty input also uses order 13 and yields
        // zero in each band.
        int order = 0;
        while ((1 << order) < std::max(count, 1))
            ++order;
        if (count <= 0)
            order = 13;
        const int n = 1 << order;

        // The JUCE real transform works in place and needs twice the FFT size, since its output is
        // interleaved real and imaginary parts.
        std::vector<float> spectrum((size_t) n * 2, 0.0f);
        if (count > 0)
            std::copy(samples, samples + count, spectrum.begin());
        juce::dsp::FFT fft(order);
        fft.performRealOnlyForwardTransform(spectrum.data(), true);

        const int half = n / 2;
        // Entry i + 1 holds the energy of bins 0 to i. The spare last entry exists because a
        // lookup at exactly half reads one element further.
        std::vector<double> cumulative((size_t) half + 2, 0.0);
        for (int i = 0; i <= half; ++i)
        {
            const double re = spectrum[(size_t) (2 * i)], im = spectrum[(size_t) (2 * i + 1)];
            cumulative[(size_t) (i + 1)] = cumulative[(size_t) i] + re * re + im * im;
        }
        const auto at = [&](double x) {
            x = std::clamp(x, 0.0, (double) half);
            const int i = (int) std::floor(x);
            return cumulative[(size_t) i] + (cumulative[(size_t) (i + 1)] - cumulative[(size_t) i]) * (x - i);
        };

        // Half the spacing between centres on a log scale, so the upper edge of one band is the
        // lower edge of the next and no energy is counted twice.
        const double r = std::sqrt(bandsHz[1] / bandsHz[0]);
        CalibrationBands value {};
        for (int k = 0; k < bands; ++k)
        {
            const double hi = std::min(bandsHz[(size_t) k] * r * n / sampleRate, (double) half);
            const double lo = bandsHz[(size_t) k] / r * n / sampleRate;
            // The mean energy per bin, not the sum, so a unit impulse reads 1 in each band
            // whatever its width. Interpolated edges keep this true for low bands narrower than
            // one bin.
            value[(size_t) k] = (at(hi) - at(lo)) / std::max(hi - lo, 1e-12);
        }
        return value;
    }
} // namespace calibration

std::vector<float> measureRoomInfluenceImpulse(double sampleRate, float cutoffHz)
{
    UnifiedRoomController controller;
    controller.prepare(sampleRate, impulseLength);
    // Start settled at the corner rather than gliding to it as the audio path does.
    controller.setInfluenceFrequency(std::isfinite(cutoffHz) ? std::clamp(cutoffHz, 20.0f, 20000.0f) : 20000.0f);
    controller.reset();

    juce::AudioBuffer<float> bus(2, impulseLength);
    bus.clear();
    // A silent block goes through first, so the recorded block is not the controller's first after
    // the reset. The bus is then cleared again before the impulse is set.
    controller.processWetBus(bus, impulseLength);
    bus.clear();
    bus.setSample(0, 0, 1.0f);
    bus.setSample(1, 0, 1.0f);
    controller.processWetBus(bus, impulseLength);
    return { bus.getReadPointer(0), bus.getReadPointer(0) + impulseLength };
}

RoomCalibrationResult measureRoomCalibration(const RoomCalibrationScene& scene, const std::function<bool()>& cancelled)
{
    RoomCalibrationResult result;
    if (cancelled())
        return failure(std::move(result), cancelledText);

    const double rate = scene.sampleRate;
    if (! (std::isfinite(rate) && rate >= minimumSampleRate) || scene.layout.speakers.empty() || ! scene.room.isValid())
        return failure(std::move(result), "Invalid calibration scene");

    const auto sounding = [](const VirtualSpeaker& s) { return s.enabled && s.gain > 0.0f; };
    if (std::none_of(scene.layout.speakers.begin(), scene.layout.speakers.end(), sounding))
        return failure(std::move(result), "No enabled source energy; previous calibration retained");

    // At full mix the direct sound has no weight, so with early and late also at zero there would
    // be nothing left to level.
    if (scene.mix >= 1.0f && scene.early <= 0.0f && scene.late <= 0.0f)
        return failure(std::move(result), "No room signal at 100% Mix; previous calibration retained");

    const auto grid = calibrationBandCentres(rate);
    const auto influence = measureRoomInfluenceImpulse(rate, scene.influence);
    const auto influencePower = calibration::power(influence.data(), (int) influence.size(), rate, grid);

    // Stays zero when late is off, in which case the speaker loop skips addLateSound as well.
    CalibrationBands lateField {};
    if (scene.late > 0.0f)
    {
        const auto field = measureLateField(scene, grid, cancelled);
        if (field.failure != nullptr)
            return failure(std::move(result), field.failure);
        lateField = field.power;
        result.tailTruncated = field.tailTruncated;
    }

    const auto surfaces = MaterialDatabase::createBroadbandSurfaceProperties(scene.preset);
    ReflectionCalculationOptions options;
    options.maxOrder = 2;
    options.maxPaths = 64;
    options.minimumLevelDb = -48.0f;
    options.speedOfSound = 343.0f;
    // One calculation covers the whole layout; addEarlyReflections later picks out each speaker's
    // paths by index.
    const auto paths = ImageSourceReflectionBackend::calculate(scene.room, surfaces, scene.layout, scene.listener, options).paths;

    const int n = (int) std::min(scene.layout.speakers.size(), (size_t) 64);
    // Sized before the loop so that a silent speaker keeps its slot with 0 dB and valid false,
    // which lets the caller tell it from a measured one.
    result.gainsDb.assign((size_t) n, ResponseEq::Gains {});
    result.valid.assign((size_t) n, false);
    std::vector<CalibrationBands> direct((size_t) n, CalibrationBands {}), reverberant((size_t) n, CalibrationBands {});

    for (int i = 0; i < n; ++i)
    {
        if (cancelled())
            return failure(std::move(result), cancelledText);
        const auto& speaker = scene.layout.speakers[(size_t) i];
        if (! sounding(speaker))
            continue;
        result.valid[(size_t) i] = true;

        // The 0.1 m floor keeps 2 / d finite for a speaker at the listener's position. rw grows
        // with distance from near 0 towards 1 and is 0.5 at 1.2 m.
        const double d = std::max(distanceBetween(speaker.position, scene.listener), 0.1);
        const double rw = d / (d + 1.2);
        if (! directSpectrum(scene, speaker, d, grid, direct[(size_t) i]))
            return failure(std::move(result), "Air filter design failed");

        if (scene.early > 0.0f)
            addEarlyReflections(scene, paths, i, (double) scene.early * (1.0 + (double) scene.distance * rw), grid,
                                reverberant[(size_t) i]);
        if (scene.late > 0.0f
            && ! addLateSound(scene, speaker, rw, lateField, grid, cancelled, reverberant[(size_t) i]))
            return failure(std::move(result), cancelledText);
        // Applied after the early and late parts have both been added, so it shapes the whole
        // reverberant sound and leaves the direct spectrum alone.
        for (int k = 0; k < bands; ++k)
            reverberant[(size_t) i][(size_t) k] *= influencePower[(size_t) k];
    }

    const double phi = (double) scene.mix * pi / 2.0;
    // Power weights of an equal-power crossfade: they add up to 1, and a mix of 0.5 gives 0.5
    // each.
    const double cd = std::cos(phi) * std::cos(phi), cw = std::sin(phi) * std::sin(phi);
    const auto ranges = halfOctaveRanges(grid);
    std::vector<CalibrationBands> q((size_t) n);
    const auto updateDesignPowers = [&] {
        for (int i = 0; i < n; ++i)
            q[(size_t) i] = designPower(rate, result.gainsDb[(size_t) i], grid);
    };
    // Needed before the first pass: q starts as zeros, and with those each valid speaker would
    // fail the reference energy test below.
    updateDesignPowers();

    for (int pass = 0; pass < correctionPasses; ++pass)
    {
        // The trim depends on the gains of all speakers and the gains depend on the trim, hence
        // the repeated passes. It is fixed for the whole pass, so the order of the speakers does
        // not affect the outcome. Band 0 is left out here but counted in the final trim.
        const double trim = energyTrim(q, direct, reverberant, result.valid, grid, false);
        for (int i = 0; i < n; ++i)
        {
            if (! result.valid[(size_t) i])
                continue;
            if (cancelled())
                return failure(std::move(result), cancelledText);
            CalibrationBands corrected {};
            for (int k = 0; k < bands; ++k)
                corrected[(size_t) k] = (cd * direct[(size_t) i][(size_t) k]
                                         + trim * trim * cw * reverberant[(size_t) i][(size_t) k])
                                      * q[(size_t) i][(size_t) k];
            CalibrationBands target {};
            for (int k = 0; k < bands; ++k)
            {
                const auto range = ranges[(size_t) k];
                double sum = 0.0;
                for (int m = range.first; m <= range.last; ++m)
                    sum += corrected[(size_t) m];
                const double smoothed = sum / (range.last - range.first + 1);
                if (! std::isfinite(smoothed) || smoothed <= 1e-30)
                    return failure(std::move(result), "No measurable reference energy; previous calibration retained");
                // The new equaliser power is the present one divided by twice the smoothed level.
                // With q at 1 and a smoothed power of 1 the target is -3.01 dB, which brings the
                // band to 0.5; at 0.5 already, the target equals the present gain. The factor 2 is
                // 1 / targetPower, so the two must change together.
                target[(size_t) k] = 10.0 * std::log10(q[(size_t) i][(size_t) k]) - 10.0 * std::log10(2.0 * smoothed);
            }
            ResponseEq::Gains gains {};
            if (! ResponseEq::fit(rate, [&](double frequency) { return interpolateTarget(target, grid, frequency); }, gains))
                return failure(std::move(result), "Non-finite correction; previous calibration retained");
            for (auto& gain : gains)
                gain = std::clamp(gain, -maximumCorrectionGainDb, maximumCorrectionGainDb);
            result.gainsDb[(size_t) i] = gains;
            // Computed from the clamped gains, so the next pass works with what the equaliser will
            // really do and not with what the fit asked for.
            q[(size_t) i] = designPower(rate, gains, grid);
        }
    }

    // Worked out afresh from the final gains. The error check below uses this same value, so the
    // reported error matches the trim that is returned.
    const double trim = energyTrim(q, direct, reverberant, result.valid, grid, true);
    result.wetTrim = trim;

    double fitError = 0.0;
    for (int i = 0; i < n; ++i)
    {
        if (! result.valid[(size_t) i])
            continue;
        for (int k = 0; k < bands; ++k)
        {
            const auto range = ranges[(size_t) k];
            double sum = 0.0;
            for (int m = range.first; m <= range.last; ++m)
                sum += q[(size_t) i][(size_t) m]
                     * (cd * direct[(size_t) i][(size_t) m] + trim * trim * cw * reverberant[(size_t) i][(size_t) m]);
            const int count = range.last - range.first + 1;
            // Same half-octave average as in the passes, compared with targetPower: an average of
            // 0.6 gives 0.79 dB and passes, while 0.65 gives 1.14 dB and fails. A sum of zero
            // gives an infinite error and is caught by the next test.
            const double error = std::abs(10.0 * std::log10(sum / (std::max(count, 1) * targetPower)));
            if (! std::isfinite(error))
                return failure(std::move(result), "Non-finite corrected field; previous calibration retained");
            // Keeps the worst band of the worst speaker, so a single bad band is enough to reject
            // the whole calibration.
            fitError = std::max(fitError, error);
        }
    }
    result.fitErrorDb = fitError;

    if (fitError > largestFitErrorDb)
        return failure(std::move(result), "Calibration did not converge within 1 dB; previous calibration retained");
    result.success = true;
    result.message = {};
    return result;
}
} // namespace hlv
