/*
 * Computes the impulse responses of both ears for a sound direction, from a spherical head with
 * pinna and shoulder echoes. Each ear's geometry is first reduced to a set of gains and delays,
 * which then become a spectrum, and an inverse transform turns that into the samples returned.
 * Directions enter in degrees, lengths are in metres and delays in seconds. The built-in heads and
 * the direction grid supply inputs for the rendering.
 */
#include "tools/headmodel/StructuralHeadModel.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace hlv::headmodel
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double speedOfSound = 343.0;
constexpr double degrees = pi / 180.0;
// Must be a power of two for inverseTransform, and is also the upper limit for the taps a caller
// may ask for.
constexpr int transformSize = 1024;

// Brown and Duda's head-shadow parameters.
constexpr double minimumShadowAlpha = 0.1;
constexpr double minimumShadowAngle = 150.0 * degrees;

// Pinna echoes of the structural model: reflection, delay amplitude and
// offset (samples at 44.1 kHz) and the elevation factor.
struct PinnaEcho
{
    double reflection, amplitude, offset, elevationFactor;
};
constexpr PinnaEcho pinnaEchoes[] = {
    { 0.5, 1.0, 2.0, 1.0 },
    { -1.0, 5.0, 4.0, 0.5 },
    { 0.5, 5.0, 7.0, 0.5 },
    { -0.25, 5.0, 11.0, 0.5 },
    { 0.25, 5.0, 13.0, 0.5 },
};
constexpr double pinnaDelayRate = 44100.0;

constexpr double shoulderCutoffHz = 3000.0;
// Room before the earliest arrival: a delay of a fractional number of samples spreads ahead of its
// peak, and without the gap that part would wrap round to the end of the buffer.
constexpr double leadInSeconds = 0.00025;
constexpr double outputGain = 0.5;
constexpr int fadeOutSamples = 32;

using Complex = std::complex<double>;

struct Vector
{
    double x, y, z;
};

// x points ahead, y to azimuth 90, which is the left side, and z up.
Vector direction(double azimuthDegrees, double elevationDegrees)
{
    const double az = azimuthDegrees * degrees;
    const double el = elevationDegrees * degrees;
    return { std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el) };
}

double angleBetween(const Vector& a, const Vector& b)
{
    // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN.
    return std::acos(std::clamp(a.x * b.x + a.y * b.y + a.z * b.z, -1.0, 1.0));
}

void inverseTransform(std::vector<Complex>& data)
{
    const size_t n = data.size();
    // Bit-reversed reordering: j counts up from the top bit, so for n = 8 the indices 1, 2, 3 pair
    // with 4, 2, 6. Swapping only when i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(data[i], data[j]);
    }

    for (size_t length = 2; length <= n; length <<= 1)
    {
        // The positive angle makes this the inverse direction; the division by n at the end
        // completes it.
        const Complex step = std::polar(1.0, 2.0 * pi / static_cast<double>(length));
        for (size_t start = 0; start < n; start += length)
        {
            Complex twiddle = 1.0;
            for (size_t k = 0; k < length / 2; ++k)
            {
                const Complex even = data[start + k];
                const Complex odd = data[start + k + length / 2] * twiddle;
                data[start + k] = even + odd;
                data[start + k + length / 2] = even - odd;
                twiddle *= step;
            }
        }
    }

    for (auto& value : data)
        value /= static_cast<double>(n);
}

// One ear's transfer function: head shadow and head delay for the angle
// between source and ear axis, pinna echoes, shoulder echo.
struct EarPath
{
    double shadowAlpha;
    double headDelay;
    std::vector<std::pair<double, double>> echoes; // reflection, delay (s)
    double shoulderReflection;
    double shoulderDelay;
};

EarPath earPath(const HeadGeometry& head, const Vector& source, double earAzimuthDegrees,
                double sourceAzimuthDegrees, double elevationDegrees)
{
    const Vector ear = direction(earAzimuthDegrees, head.earElevationDegrees);
    const double incidence = angleBetween(source, ear);
    // A radius of 0.0875 m gives 0.255 ms. The head delay then exceeds the lead-in by 0 facing the
    // ear, 0.255 ms at 90 degrees and 0.656 ms at 180.
    const double radiusTime = head.headRadius / speedOfSound;

    EarPath path {};
    // High-frequency gain: 2.0 facing the ear, down to 0.1 at 150 degrees, then up again to about
    // 0.28 directly opposite.
    path.shadowAlpha = (1.0 + minimumShadowAlpha / 2.0)
                       + (1.0 - minimumShadowAlpha / 2.0) * std::cos(incidence / minimumShadowAngle * pi);
    // Woodworth's path around the sphere, shifted so the earliest ear is at 0.
    path.headDelay = leadInSeconds + radiusTime
                     + (incidence < pi / 2 ? -radiusTime * std::cos(incidence) : radiusTime * (incidence - pi / 2));

    // Wrapped before halving, so that 270 degrees counts as -90 and its cosine is 0.71, as on the
    // other side, instead of -0.71.
    const double halfAzimuth = std::remainder(sourceAzimuthDegrees, 360.0) * degrees / 2.0;
    for (const auto& echo : pinnaEchoes)
    {
        // Straight ahead at elevation 0, the second echo gets 5 * sin(45 degrees) + 4 = 7.54
        // samples, or 0.171 ms at a pinna scale of 1.
        const double samples = echo.amplitude * std::cos(halfAzimuth)
                                   * std::sin(echo.elevationFactor * (90.0 - elevationDegrees) * degrees)
                               + echo.offset;
        path.echoes.emplace_back(echo.reflection, head.pinnaScale * samples / pinnaDelayRate);
    }

    // The torso hides the shoulder from sources well below the ear.
    const double visibility = std::clamp((elevationDegrees + 45.0) / 45.0, 0.0, 1.0);
    path.shoulderReflection = head.shoulderReflection * visibility;
    // Extra delay over the direct sound: at a distance of 0.17 m it is 0.50 ms at ear level and
    // twice that overhead.
    path.shoulderDelay = head.shoulderDistance * (1.0 + std::sin(elevationDegrees * degrees)) / speedOfSound;
    return path;
}

std::vector<float> impulseResponse(const HeadGeometry& head, const EarPath& path, double sampleRate, int taps)
{
    std::vector<Complex> spectrum(transformSize);
    const double shadowCorner = 2.0 * speedOfSound / head.headRadius;
    const double shoulderDelay = path.headDelay + path.shoulderDelay;

    for (int k = 0; k <= transformSize / 2; ++k)
    {
        const double frequency = k * sampleRate / transformSize;
        const double omega = 2.0 * pi * frequency;
        // A delay as a phase turn, so it need not be a whole number of samples.
        const auto delayed = [omega](double seconds) { return std::polar(1.0, -omega * seconds); };

        // The gain is 1 at low frequencies and tends to shadowAlpha far above the corner.
        const Complex shadow = Complex(1.0, path.shadowAlpha * omega / shadowCorner) / Complex(1.0, omega / shadowCorner);
        Complex pinna = 1.0;
        for (const auto& [reflection, delay] : path.echoes)
            pinna += reflection * delayed(delay);

        const Complex shoulderLowPass = 1.0 / Complex(1.0, frequency / shoulderCutoffHz);
        const Complex direct = shadow * pinna * delayed(path.headDelay);
        const Complex shoulder = path.shoulderReflection * shoulderLowPass * shadow * delayed(shoulderDelay);

        spectrum[static_cast<size_t>(k)] = outputGain * (direct + shoulder);
    }

    // A real signal needs a real bin at half the sample rate and conjugate values in the upper
    // half.
    spectrum[transformSize / 2] = spectrum[transformSize / 2].real();
    for (int k = 1; k < transformSize / 2; ++k)
        spectrum[static_cast<size_t>(transformSize - k)] = std::conj(spectrum[static_cast<size_t>(k)]);

    inverseTransform(spectrum);

    std::vector<float> response(static_cast<size_t>(taps));
    for (int i = 0; i < taps; ++i)
    {
        double value = spectrum[static_cast<size_t>(i)].real();
        const int fromEnd = taps - 1 - i;
        // Tapers the cut end to avoid a step: the last sample gets 0, the one 16 before it 0.5,
        // and those 32 or more from the end stay as they are.
        if (fromEnd < fadeOutSamples)
            value *= 0.5 - 0.5 * std::cos(pi * fromEnd / fadeOutSamples);
        response[static_cast<size_t>(i)] = static_cast<float>(value);
    }
    return response;
}
} // namespace

const std::array<HeadGeometry, 7>& builtinHeads()
{
    // Radius, ear azimuth and elevation, pinna scale, shoulder distance and reflection.
    static const std::array<HeadGeometry, 7> heads { {
        { 0.0875, 90.0, 0.0, 1.00, 0.17, 0.35 },
        { 0.0820, 90.0, 0.0, 0.90, 0.15, 0.30 },
        { 0.0920, 90.0, 0.0, 1.10, 0.19, 0.40 },
        { 0.0850, 95.0, -5.0, 0.95, 0.16, 0.35 },
        { 0.0900, 100.0, -8.0, 1.05, 0.18, 0.30 },
        { 0.0855, 85.0, 5.0, 0.92, 0.16, 0.40 },
        { 0.0890, 98.0, -3.0, 1.15, 0.20, 0.35 },
    } };
    return heads;
}

std::vector<std::array<double, 3>> directionGrid()
{
    constexpr double radius = 1.2;
    std::vector<std::array<double, 3>> grid;
    for (int elevation = -40; elevation <= 90; elevation += 10)
    {
        // Fewer azimuths towards the pole keep the spacing roughly even: 36 at elevation 0, 18 at
        // 60, and the minimum of one at 90.
        const int count = std::max(1, static_cast<int>(std::lround(36.0 * std::cos(elevation * degrees))));
        for (int i = 0; i < count; ++i)
            grid.push_back({ 360.0 * i / count, static_cast<double>(elevation), radius });
    }
    return grid;
}

EarResponses renderDirection(const HeadGeometry& head, double azimuthDegrees, double elevationDegrees,
                             double sampleRate, int taps)
{
    const Vector source = direction(azimuthDegrees, elevationDegrees);
    const auto left = earPath(head, source, head.earAzimuthDegrees, azimuthDegrees, elevationDegrees);
    // The right ear is the left one mirrored, so a source at azimuth 0 gives both ears the same
    // response.
    const auto right = earPath(head, source, -head.earAzimuthDegrees, azimuthDegrees, elevationDegrees);
    return { impulseResponse(head, left, sampleRate, taps), impulseResponse(head, right, sampleRate, taps) };
}
} // namespace hlv::headmodel
