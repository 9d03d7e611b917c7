/*
 * Turns a room, a loudspeaker layout and a listener position into resonator coefficients, mode
 * couplings and propagation delays, and separately runs a cascade of peaking filters over a stereo
 * buffer. prepare() works in dependency order: modes first, then buffers, layout, listener,
 * couplings and coefficients, with reset() last to hand the results to the audio-side fields.
 * Listener moves arrive under a spin lock and bump a sequence counter, which
 * updateListenerCouplings() compares to see whether its work is stale. The peaking filters share
 * none of that setup: resetPeakingFilters() gives them frequencies and a rate, and
 * processPeakingFilters() then glides towards targets and atomic gains. The two free functions at
 * the end reduce a frequency response to band levels and to a gain at one frequency.
 */
#include "engine/room/ModalResonatorBank.h"

#include "engine/room/EarlyReflectionRenderer.h"

#include <algorithm>
#include <cmath>

namespace hlv
{
namespace
{
    constexpr double twoPi = 6.283185307179586476925286766559;

    // Re-allocates only when the size changes; otherwise clears (unless clear).
    // A new buffer is zeroed by the allocator and marked clear, so pages that
    // nothing writes are never touched.
    void sizeBuffer(juce::AudioBuffer<float>& buffer, int channels, int samples)
    {
        if (buffer.getNumChannels() != channels || buffer.getNumSamples() != samples)
        {
            // Shrinking to nothing first lets clear() set the clear flag without writing samples;
            // the setSize() after it then requests zeroed memory and the flag stays valid.
            buffer.setSize(0, 0);
            buffer.clear();
            buffer.setSize(channels, samples, false, true, false);
        }
        else if (! buffer.hasBeenCleared())
        {
            buffer.clear();
        }
    }

    void clearUnlessClear(juce::AudioBuffer<float>& buffer) noexcept
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();
    }

    float distance(float x, float y, float z, Vec3 p) noexcept
    {
        const float dx = x - p.x, dy = y - p.y, dz = z - p.z;
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }
} // namespace

// Both vectors get their full size once, so a mode index below maximumModes fits whatever room is
// prepared later. The coupling matrices stay empty until prepare().
ModalResonatorBank::ModalResonatorBank()
    : resonators((size_t) maximumModes), listenerCouplings((size_t) maximumModes, 0.0f)
{
}

// Spaces the filters evenly in log frequency: k = 0 gives 20 Hz, k = 3 about 79.5 Hz and k = 7
// gives 500 Hz.
float ModalResonatorBank::peakFrequencyFor(int k) noexcept
{
    return (float) (20.0 * std::pow(25.0, (double) k / 7.0));
}

void ModalResonatorBank::prepare(double newSampleRate, int newBlockSize, const RoomDescription& newRoom,
                                 const SpeakerLayout& layout)
{
    sampleRate = std::max(newSampleRate, 1.0);
    blockSize = std::max(newBlockSize, 1);
    room = newRoom.isValid() ? newRoom : fixedRoomDescription;

    RoomModeCalculationOptions options;
    options.maximumFrequencyHz = maximumModeFrequencyHz;
    options.speedOfSound = speedOfSound;
    options.maximumModeCount = maximumModes;
    modes = RoomModeCalculator::calculate(room, options);
    // The resonators and coupling tables have maximumModes rows, so a longer list would index past
    // their ends.
    if ((int) modes.size() > maximumModes)
        modes.resize((size_t) maximumModes);
    modeCount = (int) modes.size();
    // Taking the last entry relies on the modes being in ascending frequency order, as does the
    // binary search in reset().
    highestModeFrequencyHz = modes.empty() ? 0.0 : modes.back().frequencyHz;

    couplingMatrix.assign((size_t) maximumModes * speakerSlots, 0.0f);
    couplingMatrixAudio.assign((size_t) maximumModes * speakerSlots, 0.0f);

    sizeBuffer(modeBuffer, std::max(modeCount, 1), blockSize);
    sizeBuffer(monoBuffer, 1, blockSize);
    // Holds 0.12 s plus two samples: 5762 at 48 kHz. computeSpeakerDelays() caps delays at 5760
    // there, a path of about 41 m. The length must be set before setSpeakerLayout(), which
    // computes delays from it.
    delayLength = (int) std::ceil(0.12 * sampleRate) + 2;
    sizeBuffer(delayLines, speakerSlots, delayLength);
    sizeBuffer(speakerBuffer, speakerSlots, blockSize);
    longDelayLength = (int) std::ceil(0.5 * sampleRate) + 2;
    sizeBuffer(longDelayLines, speakerSlots, longDelayLength);

    // One-pole coefficients of the form 1 - exp(-2 pi f / rate), with f = 150 and 320 Hz. The
    // amount and level smoothing below uses a 20 ms time constant instead, about 0.00104 per
    // sample at 48 kHz.
    smoothing150 = (float) (1.0 - std::exp(-942.4777960769379 / sampleRate));
    smoothing320 = (float) (1.0 - std::exp(-2010.6192982974676 / sampleRate));
    amountSmoothing = levelSmoothing = (float) (1.0 - std::exp(-1.0 / (0.02 * sampleRate)));

    // Needs the new modes, room and matrix size from above. The delays it computes use the
    // previous listener position and are replaced in the locked block below.
    setSpeakerLayout(layout);

    {
        const juce::SpinLock::ScopedLockType lock(listenerLock);
        listenerSequence.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        listenerPosition = coordinates::referenceListeningPosition;
        computeSpeakerDelays(listenerPosition);
        listenerSequence.fetch_add(1, std::memory_order_release);
    }

    // No counter value converts to -1 here, so the couplings are recomputed for the new modes even
    // if the listener has not moved.
    seenListenerSequence = -1;
    updateListenerCouplings();

    preparedDamping = damping;
    // Damping is clamped to 0..1, so -1 defeats the early return. That matters because the
    // coefficients also depend on the modes and rate, which may have changed while damping did
    // not.
    coefficientDamping = -1.0f;
    computeResonatorCoefficients();

    reset();
}

// Designs a band-pass with unity gain at each mode's frequency; its b1 is 0 and therefore not
// stored. Damping sets the sharpness linearly: 0 gives Q = 80, 0.45 gives 46.7 and 1 gives 6.
void ModalResonatorBank::computeResonatorCoefficients() noexcept
{
    const float d = std::clamp(damping, 0.0f, 1.0f);
    if (std::abs(d - coefficientDamping) < 1e-4f)
        return;
    const float q = 80.0f - 74.0f * d;
    for (size_t m = 0; m < modes.size(); ++m)
    {
        const float w0 = (float) (twoPi * modes[m].frequencyHz / sampleRate);
        const float alpha = std::sin(w0) / (2.0f * q);
        auto& r = resonators[m];
        r.b0 = alpha / (1.0f + alpha);
        r.b2 = -r.b0;
        r.a1 = -2.0f * std::cos(w0) / (1.0f + alpha);
        r.a2 = (1.0f - alpha) / (1.0f + alpha);
    }
    coefficientDamping = d;
}

// Fills all 64 slots whatever the layout holds: missing loudspeakers get the default position and
// zero coupling, and entries past the 64th are ignored. A disabled loudspeaker keeps its position
// and slot but couples with 0. The audio-side matrix is left alone until reset() copies the new
// values.
void ModalResonatorBank::setSpeakerLayout(const SpeakerLayout& layout)
{
    const auto& speakers = layout.speakers;
    for (int i = 0; i < speakerSlots; ++i)
    {
        const Vec3 p = i < (int) speakers.size() ? speakers[(size_t) i].position : Vec3 {};
        speakerX[(size_t) i] = p.x;
        speakerY[(size_t) i] = p.y;
        speakerZ[(size_t) i] = p.z;
    }

    for (size_t m = 0; m < modes.size(); ++m)
        for (int k = 0; k < speakerSlots; ++k)
        {
            float coupling = 0.0f;
            if (k < (int) speakers.size() && speakers[(size_t) k].enabled)
            {
                const auto& speaker = speakers[(size_t) k];
                coupling = RoomModeSpatialModel::pressureCoupling(modes[m], room, speaker.position) * speaker.gain
                           * 0.70710677f;
            }
            couplingMatrix[m * speakerSlots + (size_t) k] = coupling;
        }

    activeSpeakerCount.store(std::clamp((int) speakers.size(), 0, speakerSlots), std::memory_order_release);
    computeSpeakerDelays(listenerPosition);
}

// Converts distance to a fractional sample count, so 3.43 m at 48 kHz becomes 480. Before the
// first prepare() delayLength is 0, the limit is 0 and so are the delays.
void ModalResonatorBank::computeSpeakerDelays(Vec3 listener) noexcept
{
    const float limit = (float) (std::max(delayLength, 2) - 2);
    for (size_t i = 0; i < (size_t) speakerSlots; ++i)
    {
        const float d = (float) (distance(speakerX[i], speakerY[i], speakerZ[i], listener) / speedOfSound * sampleRate);
        speakerDelaySamples[i].store(std::clamp(d, 0.0f, limit), std::memory_order_release);
    }
}

void ModalResonatorBank::setListenerPosition(Vec3 position) noexcept
{
    const juce::SpinLock::ScopedLockType lock(listenerLock);
    // The counter turns odd before the data changes and even again after the last delay is stored.
    // The release fence keeps those stores from becoming visible ahead of the odd value, so this
    // order must stay.
    listenerSequence.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    listenerPosition = position;
    computeSpeakerDelays(position);
    listenerSequence.fetch_add(1, std::memory_order_release);
}

Vec3 ModalResonatorBank::getListenerPosition() const noexcept
{
    const juce::SpinLock::ScopedLockType lock(listenerLock);
    return listenerPosition;
}

// Copies the position under the lock and evaluates the modes outside it, so setListenerPosition()
// never waits for that loop. If the listener moves meanwhile, the older sequence number is what
// gets recorded, and the next call recomputes.
void ModalResonatorBank::updateListenerCouplings() noexcept
{
    // The writers hold the spin lock for the whole update, so under it the
    // counter is even and matches the position.
    uint64_t sequence = 0;
    Vec3 listener;
    {
        const juce::SpinLock::ScopedLockType lock(listenerLock);
        sequence = listenerSequence.load(std::memory_order_relaxed);
        listener = listenerPosition;
    }
    if ((int64_t) sequence == seenListenerSequence)
        return;

    for (size_t m = 0; m < modes.size(); ++m)
    {
        listenerCouplings[m] = RoomModeSpatialModel::pressureCoupling(modes[m], room, listener);
        resonators[m].listenerCoupling = listenerCouplings[m];
    }
    seenListenerSequence = (int64_t) sequence;
}

void ModalResonatorBank::reset() noexcept
{
    clearUnlessClear(modeBuffer);
    clearUnlessClear(monoBuffer);
    clearUnlessClear(speakerBuffer);
    clearUnlessClear(delayLines);
    clearUnlessClear(longDelayLines);
    writeIndex = 0;
    longWriteIndex = 0;
    speakerLevels.fill(0.0f);
    speakerStates.fill(0.0f);
    for (auto& r : resonators)
        r.state1 = r.state2 = 0.0f;

    // The current amount jumps to its setting instead of gliding, since the signal states have
    // just been cleared.
    amountCurrent = amount;
    bypassed = amount <= 1e-5f;

    // Finds the first mode strictly above the limit, so one exactly on it counts as active: modes
    // at 100, 300 and 310 Hz with a 300 Hz limit give 2. The enabled flags below use the same
    // inclusive test and must agree with this count.
    const auto firstAbove = std::upper_bound(modes.begin(), modes.end(), (double) maximumFrequencyHz,
                                             [](double f, const RoomMode& m) { return f < m.frequencyHz; });
    activeModeCount = (int) (firstAbove - modes.begin());

    const int speakers = activeSpeakerCount.load(std::memory_order_acquire);
    if (! modes.empty() && speakers > 0)
        for (size_t m = 0; m < modes.size(); ++m)
            std::copy_n(couplingMatrix.begin() + (std::ptrdiff_t) (m * speakerSlots), speakers,
                        couplingMatrixAudio.begin() + (std::ptrdiff_t) (m * speakerSlots));

    for (size_t m = 0; m < modes.size(); ++m)
    {
        resonators[m].listenerCoupling = listenerCouplings[m];
        resonators[m].enabled = modes[m].frequencyHz <= (double) maximumFrequencyHz ? 1.0f : 0.0f;
    }
}

// Returns the cascade to identity with zero gains, so it fades in from flat. The frequency limit
// snaps to its target, while the targets and the requested gains in peakGainDb are kept.
void ModalResonatorBank::resetPeakingState() noexcept
{
    peakGainCurrentDb.fill(0.0f);
    for (auto& filter : peakState)
        for (auto& channel : filter)
            channel.fill(0.0f);
    peakB0.fill(1.0f);
    peakB1.fill(0.0f);
    peakB2.fill(0.0f);
    peakA1.fill(0.0f);
    peakA2.fill(0.0f);
    peakAmount = 0.0f;
    peakMaximumFrequency = peakMaximumFrequencyTarget;
}

void ModalResonatorBank::resetPeakingFilters(double newSampleRate) noexcept
{
    for (int k = 0; k < peakCount; ++k)
        peakFrequencyHz[(size_t) k] = peakFrequencyFor(k);
    // The 1000 Hz floor keeps the highest filter, at 500 Hz, no higher than half the rate.
    peakSampleRate = std::max(newSampleRate, 1000.0);
    resetPeakingState();
}

// The gain at the centre is a squared, hence the division by 40: +6 dB gives a = 1.4125 and a peak
// of about 1.995. At 0 dB numerator and denominator match, so the filter passes its input
// unchanged.
ModalResonatorBank::PeakCoefficients ModalResonatorBank::peakingCoefficients(float frequencyHz, float gainDb,
                                                                             double rate) noexcept
{
    const float a = std::pow(10.0f, gainDb / 40.0f);
    const float w0 = (float) (twoPi * (double) frequencyHz / rate);
    const float alpha = std::sin(w0) / 1.41421356f;
    const float a0 = std::max(1.0f + alpha / a, 1e-12f);
    PeakCoefficients c;
    c.b0 = (1.0f + alpha * a) / a0;
    c.b1 = c.a1 = -2.0f * std::cos(w0) / a0;
    c.b2 = (1.0f - alpha * a) / a0;
    c.a2 = (1.0f - alpha / a) / a0;
    return c;
}

void ModalResonatorBank::processPeakingFilters(juce::AudioBuffer<float>& stereo, int start, int n) noexcept
{
    if (n < 1 || stereo.getNumChannels() != 2)
        return;

    // One step covers n samples of a 20 ms glide, so its speed does not depend on block size: 480
    // samples at 48 kHz give c = 0.393.
    const float c = (float) (1.0 - std::exp(-(double) n / (0.02 * peakSampleRate)));
    peakAmount += c * (peakAmountTarget - peakAmount);
    peakMaximumFrequency += c * (peakMaximumFrequencyTarget - peakMaximumFrequency);

    bool finite = true;
    for (size_t k = 0; k < (size_t) peakCount; ++k)
    {
        // An amount of 3 applies the requested gain in full, so 6 dB at amount 1.5 becomes 3 dB.
        // Filters above the limit head for 0 dB and fade out instead of switching off; at 300 Hz
        // these are the top two, near 316 and 500 Hz.
        const float target = peakFrequencyHz[k] > peakMaximumFrequency
                                 ? 0.0f
                                 : peakGainDb[k].load(std::memory_order_relaxed) * peakAmount / 3.0f;
        peakGainCurrentDb[k] += c * (target - peakGainCurrentDb[k]);
        finite = finite && std::isfinite(peakGainCurrentDb[k]);
        const auto coefficients = peakingCoefficients(peakFrequencyHz[k], peakGainCurrentDb[k], peakSampleRate);
        peakB0[k] = coefficients.b0;
        peakB1[k] = coefficients.b1;
        peakB2[k] = coefficients.b2;
        peakA1[k] = coefficients.a1;
        peakA2[k] = coefficients.a2;
    }

    // Written as a negated comparison so that a NaN amount also lands here. The buffer is left
    // untouched, and the reset discards non-finite gains that the smoothing would otherwise carry
    // into later calls.
    if (! (std::abs(peakAmount) > 1e-5f) || ! finite)
    {
        resetPeakingState();
        return;
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        float* samples = stereo.getWritePointer(ch, start);
        for (int t = 0; t < n; ++t)
        {
            float x = samples[t];
            float y = 0.0f;
            for (size_t k = 0; k < (size_t) peakCount; ++k)
            {
                auto& s = peakState[k][(size_t) ch];
                // Transposed direct form II: s[0] must take the old s[1] before the next line
                // overwrites it. Each filter's output becomes the next one's input.
                y = peakB0[k] * x + s[0];
                s[0] = peakB1[k] * x - peakA1[k] * y + s[1];
                s[1] = peakB2[k] * x - peakA2[k] * y;
                x = std::isfinite(y) ? y : 0.0f;
            }
            samples[t] = x;
        }
    }
}

std::array<float, 4> lateReverbModalBandLevels(const CoherentFrequencyResponse& response) noexcept
{
    constexpr std::array<std::array<double, 2>, 4> bands { { { 20.0, 180.0 }, { 180.0, 700.0 }, { 700.0, 2800.0 },
                                                             { 2800.0, 20000.0 } } };
    constexpr int points = CoherentFrequencyResponse::pointCount;
    const double maximum = response.maximumFrequencyHz;

    std::array<float, 4> levels { 1.0f, 1.0f, 1.0f, 1.0f };
    for (size_t b = 0; b < bands.size(); ++b)
    {
        const double lo = bands[b][0];
        // A band reaching past the response is cut at its maximum, and one starting at or above it
        // keeps level 1. With a 500 Hz maximum the second band covers 180 to 500 Hz and the upper
        // two are skipped; a NaN maximum skips all four.
        const double top = std::min(maximum, bands[b][1]);
        if (! (top > lo))
            continue;
        double sum = 0.0;
        int count = 0;
        for (int j = 0; j < points; ++j)
        {
            // Rebuilds the logarithmic grid from 20 Hz to the maximum. Both band edges are
            // inclusive, so a point exactly on a shared edge counts in both bands.
            const double f = 20.0 * std::pow(maximum / 20.0, (double) j / (double) (points - 1));
            if (! (lo <= f && f <= top))
                continue;
            double channelSum = 0.0;
            int channels = 0;
            for (size_t c = 0; c < 3; ++c)
                if (response.hasChannel[c])
                {
                    channelSum += response.magnitudeDb[c][(size_t) j];
                    ++channels;
                }
            if (channels == 0)
                continue;
            sum += channelSum / channels;
            ++count;
        }
        // Averaging happens in decibels, first over channels and then over points, before
        // conversion to a linear level: points at 0 and 12 dB give 6 dB, about 2.0.
        if (count > 0)
            levels[b] = (float) std::pow(10.0, (sum / count) / 20.0);
    }
    return levels;
}

float roomModePeakGainDb(const CoherentFrequencyResponse& response, float frequencyHz) noexcept
{
    constexpr int last = CoherentFrequencyResponse::pointCount - 1;
    // The 21 Hz floor keeps the logarithm positive, so the division below never meets a zero or
    // negative span.
    const double span = std::log(std::max((double) response.maximumFrequencyHz, 21.0) / 20.0);
    // Maps 20 Hz to 0 and the maximum to 1 in log frequency: 100 Hz with a 500 Hz maximum gives
    // 0.5, the middle of the grid. Frequencies outside the range take the nearest end point.
    const double position = std::log((double) frequencyHz / 20.0) / span;
    // A frequency of 0 (before the first preparation) gives the lowest point.
    const double x = (std::isnan(position) ? 0.0 : std::clamp(position, 0.0, 1.0)) * last;
    const int i0 = std::clamp((int) std::floor(x), 0, last);
    // Capping at last - 1 before adding 1 keeps the upper neighbour inside the array. At x = last
    // both indices are last and the interpolation term is 0; at x = 4.25 the neighbours are 4 and
    // 5, with weight 0.25 on the upper.
    const int i1 = std::clamp((int) std::floor(x), 0, last - 1) + 1;

    double sum = 0.0;
    int channels = 0;
    for (size_t c = 0; c < 3; ++c)
    {
        if (! response.hasChannel[c])
            continue;
        const auto& m = response.magnitudeDb[c];
        sum += m[(size_t) i0] + (x - i0) * (m[(size_t) i1] - m[(size_t) i0]);
        ++channels;
    }
    return channels > 0 ? (float) (sum / channels) : 0.0f;
}
} // namespace hlv
