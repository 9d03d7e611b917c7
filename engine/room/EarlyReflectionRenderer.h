#pragma once

#include "engine/binaural/BinauralRenderer.h"
#include "engine/binaural/HrtfDataset.h"
#include "engine/binaural/SceneModel.h"
#include "engine/room/ImageSourceReflectionBackend.h"
#include "engine/room/MaterialBandFilter.h"
#include "engine/room/RoomModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace hlv
{
// Direct sound plus early reflections of the left, centre and right
// loudspeakers relative to the direct sound alone, on a logarithmic grid.
struct CoherentFrequencyResponse
{
    static constexpr int pointCount = 192;
    static constexpr int left = 0;
    static constexpr int centre = 1;
    static constexpr int right = 2;

    std::array<std::array<float, pointCount>, 3> magnitudeDb {};
    std::array<bool, 3> hasChannel {};
    float reflectionLevel = 0.0f;
    float maximumFrequencyHz = 0.0f;
    int pathCount = 0;

    // Frequency of point i: 20 x (maximumFrequencyHz / 20)^(i / 191) Hz.
    double frequencyHz(int i) const noexcept;
};

// The binaural early reflections. configure() (off the audio thread, under
// the owner's renderer lock) computes the image-source paths of the room,
// keeps up to 64 of them in stable slots, groups the slots into up to 16
// direction clusters and configures its binaural renderer with one virtual
// loudspeaker per cluster. On the audio thread, each slot delays its
// loudspeaker's feed by the path delay, colours it with the path's four band
// gains and adds it to its cluster channel; the clusters are rendered to the
// two ears and mixed into the wet bus.
class EarlyReflectionRenderer
{
public:
    static constexpr int maximumSlots = 64;
    static constexpr int maximumClusters = 16;
    static constexpr int speakerSlots = 64;
    static constexpr int normalisationCount = 32;
    static constexpr int speakerHoldBlocks = 32;
    static constexpr double minimumConfigureIntervalSeconds = 0.05;

    // A path's identity across recomputations.
    struct PathKey
    {
        int speakerIndex = 0;
        int order = 1;
        RoomSurface first = RoomSurface::leftWall;
        RoomSurface second = RoomSurface::leftWall;

        static PathKey of(const ReflectionPath& path) noexcept;
        // The second surface counts only from order 2 on.
        bool operator==(const PathKey& other) const noexcept;
        bool operator!=(const PathKey& other) const noexcept { return ! (*this == other); }
    };

    // Seeds and slot-to-cluster assignment of a re-clustering.
    struct ClusterSeeding
    {
        std::array<int, maximumSlots> assignment {};
        std::array<int, maximumClusters> seeds {};
        int seedCount = 0;
    };

    // Seed 0 is the strongest slot; each further seed is the slot with the
    // largest distance to its nearest seed times (amplitude / strongest +
    // 0.25) (first on ties); every slot joins the seed nearest in direction.
    static ClusterSeeding seedClusters(const Vec3* directions, const float* amplitudes, int slots,
                                       int clusters) noexcept;

    using ClockFunction = int64_t (*)() noexcept;
    static int64_t steadyClockNanoseconds() noexcept;

    EarlyReflectionRenderer();

    EarlyReflectionRenderer(const EarlyReflectionRenderer&) = delete;
    EarlyReflectionRenderer& operator=(const EarlyReflectionRenderer&) = delete;

    // Message thread, audio thread stopped: rate, block size, delay lines,
    // buffers, smoothing, the band filter and the binaural renderer; then reset().
    void prepare(double newSampleRate, int newBlockSize);

    // Restarts every slot's audio state; the published slot table, the path
    // keys and the clusters stay.
    void reset();

    // Recomputes paths, slots and clusters for the room-frame layout and the
    // listener pose, and reconfigures the binaural renderer. `force`
    // re-selects as after a room change; `quick` bypasses the 50 ms rate
    // limit. False when nothing was published: not prepared, no measurements,
    // no slot, the renderer refused, or (without `quick`) within 50 ms of the
    // last configuration with no input change; the caller tries again later,
    // so the last pose of a movement is applied once the limit allows.
    bool configure(const HrtfDataset& dataset, const SpeakerLayout& layout, const ListenerPose& pose, bool force,
                   bool quick);

    // Direct sound plus reflections (order 1, or up to 2 when order 1 gives
    // fewer than 59 paths) for the left, centre and right loudspeakers, with
    // the same factors as the audio path, smoothed over 1/12 octave.
    CoherentFrequencyResponse createCoherentFrequencyResponse(const RoomDescription& room, const RoomPreset& preset,
                                                              const SpeakerLayout& layout, const ListenerPose& pose,
                                                              float reflectionLevel, float maximumFrequencyHz) const;

    // Processor inputs (any thread). Each change makes the next configure()
    // re-select its paths.
    void setRoomSize(float width, float length, float height) noexcept;
    void selectPresetMaterials(int preset) noexcept;
    // Material codes per surface, in RoomSurface order.
    void selectCustomMaterials(const std::array<int, roomSurfaceCount>& codes) noexcept;

    // Audio thread: the loudspeakers whose feed (first numSamples samples)
    // peaks above 1e-5, held for 31 further calls. Publishes a non-empty
    // mask; true when the published mask changed.
    bool publishSoundingSpeakers(const juce::AudioBuffer<float>& feeds, int activeSpeakers, int numSamples) noexcept;

    // Audio thread: per-loudspeaker gain targets (clamped to 0..2), or back to 1.
    void setSpeakerGainTargets(const std::array<float, speakerSlots>& gains) noexcept;
    void restoreUnitSpeakerGains() noexcept;

    // Audio thread, one sub-block of n samples: the early-reflection stage
    // from the loudspeaker feeds (the first min(channels, activeSpeakers)
    // are read) into channels 0 and 1 of the wet bus (added).
    void process(const juce::AudioBuffer<float>& feeds, int activeSpeakers, juce::AudioBuffer<float>& wetBus,
                 int n) noexcept;

    // The parts of process(): beginBlock() handles the idle and restart
    // states and says whether the slots run; renderSlots() fills the cluster
    // channels; the binaural renderer turns them into renderOutput;
    // mixIntoWetBus() adds renderOutput, split at 320 Hz and weighted by the
    // band levels, to the wet bus.
    bool beginBlock(const juce::AudioBuffer<float>& wetBus, int n) noexcept;
    void renderSlots(const juce::AudioBuffer<float>& feeds, int activeSpeakers, int n) noexcept;
    void mixIntoWetBus(juce::AudioBuffer<float>& wetBus, int n) noexcept;

    // The slot's band-filter memory.
    MaterialBandFilter::State bandFilterState(int slot) const noexcept { return bandFilterStates.get(slot); }

    BinauralRenderer renderer;
    std::vector<PathKey> pathKeys;
    std::array<int, maximumSlots> slotClusters {};
    int clusterCount = 0;

    // Published slot table (configure writes, the audio thread reads).
    std::array<std::atomic<int>, maximumSlots> slotSpeaker {};
    std::array<std::atomic<int>, maximumSlots> slotCluster {};
    std::array<std::atomic<float>, maximumSlots> slotDelaySamples {};
    std::array<std::atomic<float>, maximumSlots> slotGain {};
    std::array<std::array<std::atomic<float>, materialBandCount>, maximumSlots> slotBandGains {};

    // Audio side of the slots. The smoothed gains live with the band
    // filter's weighting, band gains by band, then slot.
    std::array<float, maximumSlots> slotDelayCurrent {};
    MaterialBandFilter::LaneWeights slotWeights;
    std::array<float, maximumSlots>& slotGainCurrent = slotWeights.gain;
    std::array<std::atomic<float>, speakerSlots> speakerGainTarget {};
    std::array<float, speakerSlots> speakerGain {};
    std::atomic<bool> speakerGainsChanged { false };
    std::array<std::array<float, maximumSlots>, materialBandCount>& slotBandGainsCurrent = slotWeights.bandWeight;

    MaterialBandFilter bandFilter;
    MaterialBandFilter::StateLanes bandFilterStates;

    std::atomic<int> activePathCount { 0 };
    std::atomic<int> activeClusterCount { 0 };
    std::array<std::atomic<uint64_t>, maximumSlots> slotVersion {};
    // Candidates of the last path computation, for display.
    std::atomic<int> candidateCount { 0 };

    // Output level targets above and below the 320 Hz split (audio thread).
    float highBandLevel = 0.0f;
    float lowBandLevel = 0.0f;

    // Inputs written by the processor.
    std::atomic<int> presetIndex { 0 };
    std::atomic<uint64_t> materialGeneration { 0 };
    std::atomic<float> roomWidth { 5.3f };
    std::atomic<float> roomLength { 7.5f };
    std::atomic<float> roomHeight { 3.5f };
    std::atomic<uint64_t> roomGeneration { 0 };
    std::array<std::atomic<int>, roomSurfaceCount> surfaceMaterials {};
    std::atomic<bool> customMaterials { false };
    uint64_t seenMaterialGeneration = 0;
    uint64_t seenRoomGeneration = 0;
    // Bit i: loudspeaker i sounds; 0 = no mask.
    std::atomic<uint64_t> speakerMask { 0 };
    std::atomic<uint64_t> speakerMaskGeneration { 0 };
    uint64_t seenSpeakerMaskGeneration = 0;

    std::array<int, speakerSlots> speakerHold {};

    juce::AudioBuffer<float> clusterBuffer;
    juce::AudioBuffer<float> renderOutput;
    // One delay line per slot.
    std::vector<float> delayMemory;

    double sampleRate = 48000.0;
    int blockSize = 0;
    int delayLength = 0;
    int writeIndex = 0;
    float delaySmoothing = 1.0f;
    float gainSmoothing = 1.0f;
    float highBandLevelCurrent = 0.0f;
    float lowBandLevelCurrent = 0.0f;
    std::array<float, 2> lowSplitState {};
    float lowSplitCoefficient = 1.0f;

    std::array<uint64_t, maximumSlots> seenSlotVersion {};
    std::array<int, maximumSlots> slotFill {};
    bool slotsChanged = false;
    bool speakerGainsSmoothing = false;
    bool resetPending = true;
    int fill = 0;
    // Steady-clock nanoseconds of the last successful configuration; 0 = never.
    int64_t lastRunTime = 0;
    // The clock of the rate limit (tests replace it).
    ClockFunction clock = steadyClockNanoseconds;

private:
    // A slot's delay line over a sub-block into y: per sample while the
    // delay glides; a fixed read position once it has settled.
    void readGlidingDelay(float* line, const float* in, float* y, int n, int history, float target,
                          float& delay) const noexcept;
    void readSteadyDelay(float* line, const float* in, float* y, int n, int history, float delay) const noexcept;
    // One run of the settled read that starts at line position `start` and is
    // short enough that none of its writes lands on a sample it still reads.
    void readSteadyRun(float* line, const float* in, float* y, int n, int history, float delay,
                       int start) const noexcept;

    // The slots' delayed signals and their weighted bands over a sub-block,
    // one row of block-size samples per slot.
    std::vector<float> laneSignal;
    std::vector<float> laneOutput;
};
} // namespace hlv
