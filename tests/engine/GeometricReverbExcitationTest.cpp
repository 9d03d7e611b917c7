/*
 * Checks the delay, band gains and output that the excitation derives from a room, a loudspeaker
 * layout and a listener. The geometry tests compare arrival times with referenceArrival, a
 * separate double-precision calculation. The signal tests bypass the scene: they call prepare,
 * write a slot with setSlot, and feed a synthetic signal through excite, which returns the output
 * sample by sample. The signals are chosen so that the right output can be worked out by hand.
 */
#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"
#include "engine/room/GeometricReverbExcitation.h"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using hlv::GeometricReverbExcitation;
using hlv::RoomDescription;
using hlv::Vec3;

namespace
{
// A slot with unit gains and unit send comes out scaled by this factor, so the expected levels
// below carry it.
constexpr float sqrtHalf = 0.70710677f;

// Mean free path plus the 1/d^2-weighted first-order image distances, in
// double precision and written out per surface.
double referenceArrival(const RoomDescription& room, Vec3 s, Vec3 l)
{
    const double w = room.maximum.x - room.minimum.x, len = room.maximum.y - room.minimum.y,
                 h = room.maximum.z - room.minimum.z;
    // Four times the volume over the surface area. The 20 x 30 x 8 m room used below has 4800
    // cubic metres and 2000 square metres, which gives 9.6 m.
    const double meanFreePath = 4.0 * w * len * h / (2.0 * (len * h + w * len + w * h));
    const double images[6][3] = {
        { 2.0 * room.minimum.x - s.x, s.y, s.z }, { 2.0 * room.maximum.x - s.x, s.y, s.z },
        { s.x, 2.0 * room.minimum.y - s.y, s.z }, { s.x, 2.0 * room.maximum.y - s.y, s.z },
        { s.x, s.y, 2.0 * room.minimum.z - s.z }, { s.x, s.y, 2.0 * room.maximum.z - s.z },
    };
    double weighted = 0.0, weights = 0.0;
    for (const auto& image : images)
    {
        // The floor of 0.1 m keeps the weight finite when an image falls on the listener.
        const double d = std::max(std::hypot(image[0] - l.x, image[1] - l.y, image[2] - l.z), 0.1);
        // Near images dominate the mean: distances of 2 m and 4 m get weights 0.25 and 0.0625, so
        // the result is 0.75 / 0.3125 = 2.4 m, not 3 m.
        weighted += (1.0 / (d * d)) * d;
        weights += 1.0 / (d * d);
    }
    return (meanFreePath + weighted / weights) / 343.0;
}

hlv::SpeakerLayout layoutOf(std::vector<Vec3> positions)
{
    hlv::SpeakerLayout layout;
    for (const auto& p : positions)
    {
        hlv::VirtualSpeaker speaker;
        speaker.position = p;
        layout.speakers.push_back(speaker);
    }
    return layout;
}

// Writes a slot directly, without a scene. The delay is stored in seconds using the excitation's
// own sample rate, so prepare has to come first: 200 samples at 48 kHz become about 4.17 ms.
void setSlot(GeometricReverbExcitation& excitation, int slot, float delaySamples, std::array<float, 4> gains)
{
    excitation.delaySeconds[(size_t) slot] = delaySamples / (float) excitation.sampleRate;
    for (size_t b = 0; b < 4; ++b)
        excitation.bandGains[(size_t) slot][b] = gains[b];
}

std::array<float, 64> sendsOf(float value)
{
    std::array<float, 64> sends {};
    sends.fill(value);
    return sends;
}

// Runs one source through the excitation in blocks and returns channel 0.
template <typename Signal>
std::vector<float> excite(GeometricReverbExcitation& excitation, int total, int block, Signal signal,
                          const std::array<float, 64>& sends, int sources = 1,
                          const std::function<void(int)>& beforeBlock = {})
{
    std::vector<float> result;
    juce::AudioBuffer<float> feeds(sources, block), out(1, block);
    // The signal callback gets the absolute sample index, so the block size does not change what
    // is fed in. beforeBlock runs ahead of process with the index of the block's first sample, and
    // the last block is shortened when total is not a multiple of block.
    for (int done = 0; done < total; done += block)
    {
        if (beforeBlock)
            beforeBlock(done);
        const int n = std::min(block, total - done);
        for (int ch = 0; ch < sources; ++ch)
            for (int t = 0; t < n; ++t)
                feeds.setSample(ch, t, signal(ch, done + t));
        excitation.process(feeds, sources, out, n, sends);
        for (int t = 0; t < n; ++t)
            result.push_back(out.getSample(0, t));
    }
    return result;
}
} // namespace

TEST(GeometricReverbExcitation, ArrivalOfTheReferenceExample)
{
    const auto room = hlv::fixedRoomDescription;
    const Vec3 speaker { -1.0f, 2.632f, 1.2f }, listener { 0.0f, 0.9f, 1.2f };

    const float raw = GeometricReverbExcitation::unclampedArrivalSeconds(room, speaker, listener);
    EXPECT_NEAR(raw, 0.02233f, 2e-5f);
    // 0.02233 s is a path of about 7.66 m, and taking off the mean free path leaves the 4.37 m of
    // the weighted images.
    EXPECT_NEAR(raw * 343.0f - 3.291f, 4.37f, 0.01f) << "mean free path 3.291 m plus the weighted image distance";
    EXPECT_NEAR(raw, referenceArrival(room, speaker, listener), 1e-6);
    // The raw 0.0223 s lies below the minimum of 0.0297 s, so the clamped value is exactly that
    // minimum.
    EXPECT_EQ(GeometricReverbExcitation::arrivalSeconds(room, speaker, listener), 0.0297f);
}

TEST(GeometricReverbExcitation, ArrivalClampsAndFallsBack)
{
    const RoomDescription large { { 0.0f, 0.0f, 0.0f }, { 20.0f, 30.0f, 8.0f } };
    const Vec3 corner { 1.0f, 2.0f, 1.5f }, listener { 10.0f, 15.0f, 1.2f };
    const float arrival = GeometricReverbExcitation::arrivalSeconds(large, corner, listener);
    EXPECT_GT(arrival, 0.0297f);
    EXPECT_NEAR(arrival, referenceArrival(large, corner, listener), 1e-6);

    const RoomDescription huge { { 0.0f, 0.0f, 0.0f }, { 400.0f, 400.0f, 400.0f } };
    // The mean free path of a 400 m cube is about 267 m, or 0.78 s, so the 0.5 s cap applies
    // whatever the image distances are.
    EXPECT_EQ(GeometricReverbExcitation::arrivalSeconds(huge, corner, { 200.0f, 200.0f, 200.0f }), 0.5f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A room without width and a room with a NaN bound have no usable mean free path. Both must
    // give the minimum arrival, not a NaN that would spread into the delays.
    for (const RoomDescription& invalid : { RoomDescription { { 3.0f, 0.0f, 0.0f }, { 3.0f, 5.0f, 3.0f } },
                                            RoomDescription { { 0.0f, 0.0f, 0.0f }, { 5.0f, nan, 3.0f } } })
        EXPECT_EQ(GeometricReverbExcitation::arrivalSeconds(invalid, corner, listener), 0.0297f);
    EXPECT_EQ(GeometricReverbExcitation::arrivalSeconds(large, { nan, 1.0f, 1.0f }, listener), 0.0297f);

    // Outside the room counts as on its nearest boundary.
    EXPECT_EQ(GeometricReverbExcitation::unclampedArrivalSeconds(large, { -5.0f, 40.0f, 1.5f }, listener),
              GeometricReverbExcitation::unclampedArrivalSeconds(large, { 0.0f, 30.0f, 1.5f }, listener));
}

TEST(GeometricReverbExcitation, SceneGivesDelaysAndAirGainsPerSlot)
{
    const RoomDescription room { { -6.0f, -9.0f, 0.0f }, { 6.0f, 9.0f, 5.0f } };
    const Vec3 listener { 0.0f, 0.9f, 1.2f };
    std::vector<Vec3> positions;
    for (int i = 0; i < 10; ++i)
        positions.push_back({ -5.0f + (float) i, 8.0f - 1.5f * (float) i, 1.0f + 0.3f * (float) i });

    GeometricReverbExcitation excitation;
    excitation.setScene(room, layoutOf(positions), listener);

    const std::array<double, 4> decibelsPerMetre { 0.0002811205, 0.002018942, 0.0072758743, 0.067478225 };
    for (int i = 0; i < 64; ++i)
    {
        // Ten loudspeakers fill slots 0 to 9. The other slots have no position and are expected to
        // hold the minimum arrival, which makes their delay zero because delays are stored
        // relative to 0.0297 s.
        const double arrival = i < 10 ? std::clamp(referenceArrival(room, positions[(size_t) i], listener), 0.0297, 0.5)
                                      : 0.0297;
        EXPECT_NEAR(excitation.delaySeconds[(size_t) i].load(), arrival - 0.0297, 2e-6) << "slot " << i;
        // Air loss is dB per metre times the travelled path, turned into an amplitude factor. An
        // empty slot still has the 10.19 m of the minimum arrival, so its top band loses 0.69 dB
        // and holds about 0.924, not 1.
        for (size_t b = 0; b < 4; ++b)
            EXPECT_NEAR(excitation.bandGains[(size_t) i][b].load(),
                        std::pow(10.0, -decibelsPerMetre[b] * 343.0 * arrival / 20.0), 1e-6)
                << "slot " << i << " band " << b;
    }
    EXPECT_EQ(excitation.delaySeconds[10].load(), 0.0f);
    EXPECT_NEAR(343.0f * 0.0297f, 10.19f, 0.01f);
}

TEST(GeometricReverbExcitation, ImpulseComesOutDelayedAndScaled)
{
    GeometricReverbExcitation excitation;
    excitation.prepare(48000.0);
    // At 48 kHz this is the longest arrival of 0.5 s, 24000 samples, plus two more. The cross-fade
    // of 2400 samples lasts 50 ms.
    EXPECT_EQ(excitation.delayLength, 24002);
    EXPECT_EQ(excitation.crossfadeSamples, 2400);

    struct Row
    {
        float delay;
        float send;
        float expectedScale;
    };
    // A fractional delay splits the impulse over two samples by linear interpolation: 300.25
    // samples puts 0.75 at sample 307 and 0.25 at sample 308, each then halved by the send. The
    // last two rows pin the send limits, with 20 cut to 8 and -1 raised to 0.
    for (const auto& row : { Row { 200.0f, 1.0f, 1.0f }, Row { 100.5f, 1.0f, 1.0f }, Row { 300.25f, 0.5f, 0.5f },
                             Row { 50.0f, 20.0f, 8.0f }, Row { 50.0f, -1.0f, 0.0f } })
    {
        // Without the reset, the previous row's delay would still be current and the new one would
        // be faded in, which would smear the impulse over both positions.
        excitation.reset();
        // With four equal gains the bands must add up to the input again, otherwise the single
        // impulse would grow a tail.
        setSlot(excitation, 0, row.delay, { 1.0f, 1.0f, 1.0f, 1.0f });
        const auto out = excite(excitation, 1024, 256, [](int, int t) { return t == 7 ? 1.0f : 0.0f; },
                                sendsOf(row.send));
        const int whole = (int) std::floor(row.delay);
        const float fraction = row.delay - (float) whole;
        for (int t = 0; t < 1024; ++t)
        {
            float expected = 0.0f;
            if (t == 7 + whole)
                expected = 1.0f - fraction;
            else if (t == 8 + whole)
                expected = fraction;
            ASSERT_NEAR(out[(size_t) t], expected * row.expectedScale * sqrtHalf, 1e-4f)
                << "delay " << row.delay << " send " << row.send << " sample " << t;
        }
    }
}

TEST(GeometricReverbExcitation, BandGainsWeightTheirBands)
{
    GeometricReverbExcitation excitation;
    excitation.prepare(48000.0);
    const auto constant = [](int, int) { return 1.0f; };
    const auto alternating = [](int, int t) { return t % 2 ? -1.0f : 1.0f; };

    // One-pole low-pass at the Nyquist frequency: c / (2 - c).
    const auto nyquistGain = [](double hz) {
        const double c = 1.0 - std::exp(-2.0 * 3.14159265358979323846 * hz / 48000.0);
        return (float) (c / (2.0 - c));
    };
    // The low-pass at 180 Hz leaves about 0.012 of a Nyquist signal and the one at 2800 Hz about
    // 0.181. These small leaks are why the expected Nyquist values below are not simply 0 or the
    // band gain.
    const float low180 = nyquistGain(180.0), low2800 = nyquistGain(2800.0);

    // Steady-state output at DC and at the Nyquist frequency.
    struct Row
    {
        std::array<float, 4> gains;
        float dc;
        float nyquist;
    };
    // Band 0 is what the 180 Hz low-pass lets through and band 3 is what the 2800 Hz low-pass
    // holds back. With equal gains on bands 1 and 2 the frequency that divides them cancels out,
    // which leaves the difference of the two low-passes, about 0.169 at Nyquist.
    for (const auto& row : { Row { { 0.5f, 0.0f, 0.0f, 0.0f }, 0.5f, 0.5f * low180 },
                             Row { { 0.0f, 0.0f, 0.0f, 0.25f }, 0.0f, 0.25f * (1.0f - low2800) },
                             Row { { 0.0f, 1.0f, 1.0f, 0.0f }, 0.0f, low2800 - low180 } })
    {
        for (const bool dc : { true, false })
        {
            excitation.reset();
            setSlot(excitation, 0, 0.0f, row.gains);
            // One second of signal is far longer than the low-passes need to settle, so the last
            // sample is the steady state.
            const auto out = dc ? excite(excitation, 48000, 512, constant, sendsOf(1.0f))
                                : excite(excitation, 48000, 512, alternating, sendsOf(1.0f));
            const float expected = (dc ? row.dc : row.nyquist) * sqrtHalf;
            // The alternating input ends on a negative sample, so only the magnitude is compared.
            EXPECT_NEAR(std::abs(out.back()), expected, 1e-4f) << (dc ? "DC " : "Nyquist ") << row.gains[0] << ", "
                                                               << row.gains[1] << ", " << row.gains[3];
        }
    }
}

TEST(GeometricReverbExcitation, DelayChangesCrossFadeOnlyAboveATenthOfASample)
{
    GeometricReverbExcitation excitation;
    excitation.prepare(48000.0);
    setSlot(excitation, 0, 100.0f, { 1.0f, 1.0f, 1.0f, 1.0f });
    // On a ramp, a delay shows up as a constant offset in level, and a linear cross-fade between
    // two delays shows up as a delay moving evenly from one to the other. That makes the current
    // delay readable at each sample.
    const auto ramp = [](int, int t) { return (float) t * 1e-3f; };
    const int block = 240;

    float newDelay = 100.0f;
    const auto out = excite(excitation, 9600, block, ramp, sendsOf(1.0f), 1, [&](int done) {
        // 2400 and 4800 are multiples of the 240-sample block, so each change takes effect exactly
        // at the start of a block.
        if (done == 2400)
            newDelay = 100.05f;
        if (done == 4800)
            newDelay = 101.0f;
        setSlot(excitation, 0, newDelay, { 1.0f, 1.0f, 1.0f, 1.0f });
    });

    // The delay the output shows: input time minus output value.
    const auto delayAt = [&](int t) { return (double) t - (double) out[(size_t) t] / (sqrtHalf * 1e-3); };
    // Starting at 1000 stays clear of the first 100 samples, where the delayed ramp has not
    // arrived yet.
    for (int t = 1000; t < 4800; t += 97)
        ASSERT_NEAR(delayAt(t), 100.0, 0.05) << "a change of 0.05 samples is ignored, sample " << t;
    // excite has already run all 9600 samples, so this reads the state after the fade to 101 has
    // ended.
    EXPECT_EQ(excitation.slots[0].crossfadeLeft, 0);
    for (int t = 4800; t < 7200; t += 97)
    {
        // Halfway, at sample 6000, progress is 0.5 and the output shows a delay of 100.5 samples.
        const double progress = (double) (t - 4800) / 2400.0;
        ASSERT_NEAR(delayAt(t), 100.0 + progress, 0.05) << "linear cross-fade over 50 ms, sample " << t;
    }
    for (int t = 7200; t < 9600; t += 97)
        ASSERT_NEAR(delayAt(t), 101.0, 0.05) << "sample " << t;
    EXPECT_NEAR(excitation.slots[0].currentDelay, 101.0f, 1e-3f);
}

TEST(GeometricReverbExcitation, ChannelIsReplacedAndInactiveSlotsStartAfresh)
{
    GeometricReverbExcitation excitation;
    excitation.prepare(48000.0);
    for (int i = 0; i < 3; ++i)
        setSlot(excitation, i, 10.0f, { 1.0f, 1.0f, 1.0f, 1.0f });

    juce::AudioBuffer<float> feeds(3, 64), out(1, 64);
    feeds.clear();
    for (int i = 0; i < 3; ++i)
        feeds.setSample(i, 0, 1.0f);
    // A leftover value in the output buffer would survive here if process added to the channel.
    out.setSample(0, 20, 5.0f);
    excitation.process(feeds, 3, out, 64, sendsOf(1.0f));
    EXPECT_NEAR(out.getSample(0, 10), 3.0f * sqrtHalf, 1e-5f);
    EXPECT_NEAR(out.getSample(0, 20), 0.0f, 1e-6f) << "channel 0 is replaced";
    EXPECT_TRUE(excitation.slots[2].initialised);

    excitation.process(feeds, 1, out, 64, sendsOf(1.0f));
    EXPECT_FALSE(excitation.slots[2].initialised);
    EXPECT_EQ(excitation.slots[2].filled, 0) << "an inactive slot forgets its history";

    // A negative source count behaves like zero sources: the output is silent and slot 0 is
    // dropped as well.
    excitation.process(feeds, -3, out, 64, sendsOf(1.0f));
    EXPECT_EQ(out.getMagnitude(0, 0, 64), 0.0f);
    EXPECT_FALSE(excitation.slots[0].initialised);
}

TEST(GeometricReverbExcitation, NonFiniteFeedOnlyDisturbsItsOwnWindow)
{
    GeometricReverbExcitation excitation;
    excitation.prepare(48000.0);
    setSlot(excitation, 0, 0.0f, { 1.0f, 1.0f, 1.0f, 1.0f });
    const auto out = excite(excitation, 96000, 512, [](int, int t) {
        return t == 100 ? std::numeric_limits<float>::quiet_NaN() : 0.5f;
    }, sendsOf(1.0f));
    // A recursive filter that takes in one NaN keeps it for good. After two seconds the output
    // must be back at the constant level, so the bad sample may not remain in the filter state or
    // the delay line.
    EXPECT_NEAR(out.back(), 0.5f * sqrtHalf, 1e-4f);
}

TEST(GeometricReverbExcitation, ProcessingAllocatesNothing)
{
    GeometricReverbExcitation excitation;
    excitation.prepare(48000.0);
    excitation.setScene(hlv::fixedRoomDescription, layoutOf({ { 1, 1, 1 }, { -1, 2, 1 } }), { 0.0f, 0.9f, 1.2f });
    juce::AudioBuffer<float> feeds(16, 512), out(1, 512);
    feeds.clear();
    // Counting starts after prepare, setScene and the buffers, which may allocate. sendsOf returns
    // a fixed-size array and adds nothing to the count.
    hlv::test::AllocationCounter counter;
    for (int block = 0; block < 10; ++block)
        excitation.process(feeds, 16, out, 512, sendsOf(1.0f));
    EXPECT_EQ(counter.count(), 0);
}
