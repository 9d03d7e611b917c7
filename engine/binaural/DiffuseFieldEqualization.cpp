/*
 * Builds a minimum-phase filter that inverts a tabulated diffuse-field response and convolves it
 * with the left and right responses of each measurement in a dataset. The filter is designed once
 * per call at the dataset's rate, transformed once, and multiplied into each response's spectrum.
 * Lengths are defined at 48 kHz and scaled with the rate, so the filter covers about the same time
 * at any rate. The input is left unchanged: the result is a new dataset, or null if a stop was
 * requested.
 */
#include "engine/binaural/DiffuseFieldEqualization.h"
#include "engine/SampleRateLimits.h"
#include "engine/binaural/HrtfSizeLimits.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>

namespace hlv::hrtfEq
{
namespace
{
struct ReferencePoint
{
    double frequency; // Hz
    double gain;      // dB
};

// Diffuse-field reference; the equaliser applies the negated gain.
constexpr ReferencePoint table[] = {
    { 97, 0.0 },    { 103, 0.0 },   { 109, 0.0 },   { 115, 0.0 },   { 122, 0.0 },   { 130, 0.0 },
    { 137, 0.0 },   { 145, 0.0 },   { 154, 0.0 },   { 163, 0.0 },   { 173, 0.0 },   { 183, 0.0 },
    { 194, 0.0 },   { 205, 0.1 },   { 218, 0.2 },   { 230, 0.3 },   { 244, 0.4 },   { 259, 0.5 },
    { 274, 0.5 },   { 290, 0.5 },   { 307, 0.5 },   { 325, 0.6 },   { 345, 0.7 },   { 365, 0.8 },
    { 387, 0.9 },   { 410, 1.1 },   { 434, 1.2 },   { 460, 1.3 },   { 487, 1.4 },   { 516, 1.6 },
    { 546, 1.7 },   { 579, 1.8 },   { 613, 1.9 },   { 649, 2.2 },   { 688, 2.7 },   { 729, 3.2 },
    { 772, 3.7 },   { 818, 4.1 },   { 866, 4.3 },   { 917, 4.6 },   { 972, 4.9 },   { 1029, 5.2 },
    { 1090, 5.5 },  { 1155, 5.9 },  { 1223, 6.3 },  { 1296, 6.7 },  { 1372, 7.0 },  { 1454, 7.4 },
    { 1540, 7.7 },  { 1631, 8.2 },  { 1728, 8.8 },  { 1830, 9.4 },  { 1939, 10.1 }, { 2054, 10.9 },
    { 2175, 11.7 }, { 2304, 12.6 }, { 2441, 13.6 }, { 2585, 13.7 }, { 2738, 13.3 }, { 2901, 12.8 },
    { 3073, 12.2 }, { 3255, 11.9 }, { 3447, 11.8 }, { 3652, 11.7 }, { 3868, 11.6 }, { 4097, 11.5 },
    { 4340, 11.3 }, { 4597, 11.2 }, { 4870, 11.1 }, { 5158, 10.6 }, { 5464, 9.9 },  { 5788, 9.2 },
    { 6131, 8.4 },  { 6494, 7.8 },  { 6879, 7.5 },  { 7286, 7.1 },  { 7718, 6.7 },  { 8175, 6.9 },
    { 8660, 7.8 },  { 9173, 8.8 },  { 9716, 9.9 },  { 10292, 9.7 }, { 10902, 8.2 }, { 11548, 6.5 },
    { 12232, 4.7 }, { 12957, 3.6 }, { 13725, 3.0 }, { 14538, 2.3 }, { 15399, 1.5 }, { 16312, 0.7 },
    { 17278, -0.1 }, { 18302, -1.0 }, { 19387, -1.9 }, { 20535, -2.9 }, { 21752, -3.9 },
};
static_assert(std::size(table) == 95);

constexpr double referenceRate = 48000.0;
constexpr int filterTapsAtReference = 512;
constexpr int setOneSamplesAtReference = 256;

using Complex = std::complex<float>;

void checkRate(double sampleRate)
{
    if (! isWithinSampleRateLimits(sampleRate))
        throw std::invalid_argument("Unsupported HRTF EQ sample rate");
}

// Rounds up so the duration is never shorter than at the reference rate: 512 samples become 471 at
// 44.1 kHz (470.4 before rounding) and 1024 at 96 kHz.
int scaledLength(double sampleRate, int samplesAtReference)
{
    return static_cast<int>(std::ceil(sampleRate * samplesAtReference / referenceRate));
}

// Exponent of the smallest power of two not below size: 8192 gives 13, 8193 gives 14.
int orderForAtLeast(int size)
{
    int order = 0;
    while ((1 << order) < size)
        ++order;
    return order;
}

// Interpolates the gain linearly over log frequency and holds the last value above the table.
// Callers must pass a frequency above the first entry. Between 205 Hz (0.1 dB) and 218 Hz (0.2 dB)
// the geometric middle, about 211.4 Hz, gives 0.15 dB.
double referenceGain(double frequency)
{
    const auto last = std::size(table) - 1;
    if (frequency >= table[last].frequency)
        return table[last].gain;

    size_t i = 1;
    while (table[i].frequency < frequency)
        ++i;

    const auto& lower = table[i - 1];
    const auto& upper = table[i];
    return lower.gain + (upper.gain - lower.gain) * std::log(frequency / lower.frequency)
                            / std::log(upper.frequency / lower.frequency);
}
} // namespace

const char* const tooLargeMessage = "HRTF set too large to equalise";

int filterLength(double sampleRate)
{
    return scaledLength(sampleRate, filterTapsAtReference);
}

// Uses the cepstral method: log magnitude, inverse transform, folding, forward transform,
// exponential, and inverse transform back to an impulse response. Throws for an unsupported rate.
std::vector<float> designDiffuseFieldFilter(double sampleRate)
{
    checkRate(sampleRate);

    const int length = filterLength(sampleRate);
    // The cepstrum wraps around in a finite transform, and a size of at least 16 filter lengths
    // keeps that error small. At 48 kHz this is 16 * 512 = 8192 points, order 13.
    const int order = orderForAtLeast(16 * length);
    const int size = 1 << order;
    juce::dsp::FFT fft(order);

    // Log magnitude of the inverse reference, mirrored about Nyquist.
    std::vector<Complex> logMagnitude(static_cast<size_t>(size));
    for (int k = 0; k < size; ++k)
    {
        // Bins k and size - k get the same frequency, which makes the spectrum symmetric and the
        // filter real. With 8192 points at 48 kHz, bins 1 and 8191 both stand for about 5.86 Hz.
        const double frequency = std::min(k, size - k) * sampleRate / size;
        const double gain = frequency <= table[0].frequency ? 0.0 : referenceGain(frequency);
        // Converts decibels to a natural logarithm with the sign flipped: a reference gain of 13.7
        // dB becomes about -1.577, an amplitude factor of about 0.207.
        logMagnitude[static_cast<size_t>(k)] = Complex(static_cast<float>(-gain * std::log(10.0) / 20.0), 0.0f);
    }

    std::vector<Complex> cepstrum(static_cast<size_t>(size));
    fft.perform(logMagnitude.data(), cepstrum.data(), true);

    // Folding the cepstrum onto positive quefrencies gives the minimum phase.
    for (int n = 1; n < size / 2; ++n)
        cepstrum[static_cast<size_t>(n)] *= 2.0f;
    // Bins 0 and size / 2 are their own mirror images, so they are neither doubled nor cleared.
    for (int n = size / 2 + 1; n < size; ++n)
        cepstrum[static_cast<size_t>(n)] = 0.0f;

    std::vector<Complex> spectrum(static_cast<size_t>(size));
    fft.perform(cepstrum.data(), spectrum.data(), false);
    // The complex exponential turns the real part into magnitude and the imaginary part, created
    // by the folding, into phase.
    for (auto& bin : spectrum)
        bin = std::exp(bin);

    std::vector<Complex> impulse(static_cast<size_t>(size));
    fft.perform(spectrum.data(), impulse.data(), true);

    std::vector<float> taps(static_cast<size_t>(length));
    // A minimum-phase response has its energy gathered at the start, so the first taps are kept
    // and the long tail is dropped.
    for (int n = 0; n < length; ++n)
        taps[static_cast<size_t>(n)] = impulse[static_cast<size_t>(n)].real();
    return taps;
}

// Set one gets a fixed length, 256 samples at 48 kHz, whatever its input length. Other sets keep
// the full convolution: 200 samples with a 512-tap filter give 711.
int outputLength(const HrtfDataset& dataset, bool builtInSetOne)
{
    if (builtInSetOne)
        return scaledLength(dataset.sampleRate, setOneSamplesAtReference);
    return std::max(dataset.irLength, 0) + filterLength(dataset.sampleRate) - 1;
}

// The factor 2 counts both ears. The casts make the product 64-bit, so large sets are not compared
// after an int overflow.
bool fitsWithinLimits(const HrtfDataset& dataset, bool builtInSetOne)
{
    const auto samples = 2 * static_cast<uint64_t>(dataset.measurements.size())
                         * static_cast<uint64_t>(outputLength(dataset, builtInSetOne));
    return samples <= hrtfLimits::maximumSamples;
}

// Throws for an unsupported rate or a result above the size limit, both before the filter is
// designed or any response is allocated.
std::shared_ptr<const HrtfDataset> applyDiffuseFieldEqualization(const HrtfDataset& dataset, bool builtInSetOne,
                                                                 const StopCheck& shouldStop)
{
    const double sampleRate = dataset.sampleRate;
    checkRate(sampleRate);
    if (! fitsWithinLimits(dataset, builtInSetOne))
        throw std::length_error(tooLargeMessage);

    const auto stopRequested = [&shouldStop] { return shouldStop && shouldStop(); };
    if (stopRequested())
        return nullptr;

    const auto taps = designDiffuseFieldFilter(sampleRate);
    if (stopRequested())
        return nullptr;

    const int irLength = std::max(dataset.irLength, 0);
    // The transform must hold the whole convolution, or its tail would wrap onto the start: 200 +
    // 512 - 1 = 711 samples need 1024 points.
    const int fullLength = irLength + static_cast<int>(taps.size()) - 1;
    const auto length = static_cast<size_t>(outputLength(dataset, builtInSetOne));
    const int order = orderForAtLeast(fullLength);
    const auto size = static_cast<size_t>(1) << order;
    juce::dsp::FFT fft(order);

    // The inner scope frees the padded copy once the spectrum, reused for each response, is ready.
    std::vector<Complex> filterSpectrum(size);
    {
        std::vector<Complex> padded(size);
        std::copy(taps.begin(), taps.end(), padded.begin());
        fft.perform(padded.data(), filterSpectrum.data(), false);
    }

    // Everything but the responses is copied now; each response is written
    // once at its new length, so the input's responses are never duplicated.
    auto result = std::make_shared<HrtfDataset>();
    result->sampleRate = dataset.sampleRate;
    result->irLength = static_cast<int32_t>(length);
    result->name = dataset.name;
    result->sofaConventions = dataset.sofaConventions;
    result->neighbourCount = dataset.neighbourCount;
    result->azimuthSpacing = dataset.azimuthSpacing;
    // Measurements are added below in their original order with unchanged directions, so the
    // search structure is copied, not rebuilt.
    result->index = dataset.index;
    result->rootNode = dataset.rootNode;
    result->measurements.reserve(dataset.measurements.size());

    std::vector<Complex> work(size);
    std::vector<Complex> transformed(size);

    const auto equalise = [&](const std::vector<float>& response)
    {
        // The buffer still holds the previous response's output, which would otherwise leak into
        // the zero padding.
        std::fill(work.begin(), work.end(), Complex());
        // A response longer than the transform is cut to its size.
        std::copy_n(response.begin(), std::min(response.size(), size), work.begin());
        fft.perform(work.data(), transformed.data(), false);
        for (size_t k = 0; k < size; ++k)
            transformed[k] *= filterSpectrum[k];
        fft.perform(transformed.data(), work.data(), true);

        // Set one's shorter length cuts the convolution's tail here; if length exceeds the
        // transform size, the remainder stays zero.
        std::vector<float> equalised(length, 0.0f);
        const auto computed = std::min(length, size);
        // Both factors are spectra of real signals, so the imaginary parts hold only rounding
        // error.
        for (size_t n = 0; n < computed; ++n)
            equalised[n] = work[n].real();
        return equalised;
    };

    // One measurement is four transforms: under 2 ms at 384 kHz, so a stop
    // is seen within a few milliseconds whatever the set's size.
    for (const auto& measurement : dataset.measurements)
    {
        if (stopRequested())
            return nullptr;
        HrirMeasurement& out = result->measurements.emplace_back();
        out.azimuth = measurement.azimuth;
        out.elevation = measurement.elevation;
        out.distance = measurement.distance;
        // Delays carry over as they are: both ears get the same filter, which leaves the timing
        // between them unchanged.
        out.delayLeft = measurement.delayLeft;
        out.delayRight = measurement.delayRight;
        out.left = equalise(measurement.left);
        out.right = equalise(measurement.right);
    }
    return result;
}
} // namespace hlv::hrtfEq
