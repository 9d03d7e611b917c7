/*
 * Renders early room reflections of the loudspeaker feeds into a stereo wet bus. configure
 * calculates the image-source paths, gives them lasting slots, groups the slots into clusters and
 * publishes the tables through atomics once the cluster renderer has accepted its layout. process
 * reads a delay line per slot, applies the material bands, sums the slots into cluster channels,
 * renders those to two ears and mixes the result at two band levels. Generation counters tell
 * configure what has changed, and slot versions tell process which slots to restart. prepare comes
 * first, since it sizes the shared buffers.
 */
#include "engine/room/EarlyReflectionRenderer.h"

#include "engine/tracking/HeadRelativeLayout.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>

namespace hlv
{
namespace
{
    constexpr double twoPi = 6.283185307179586476925286766559;
    constexpr float wetMixGain = 0.7f;
    constexpr float soundingThreshold = 1e-5f;

    float dot(const Vec3& a, const Vec3& b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }
    float length(const Vec3& v) noexcept { return std::sqrt(dot(v, v)); }
    Vec3 scaled(const Vec3& v, float k) noexcept { return { v.x * k, v.y * k, v.z * k }; }
    Vec3 added(const Vec3& a, const Vec3& b) noexcept { return { a.x + b.x, a.y + b.y, a.z + b.z }; }

    // 1 - cos of the angle between two directions, 0..2.
    float directionDistance(const Vec3& a, const Vec3& b) noexcept
    {
        const float d = dot(a, b);
        // Rounding can push the dot product of two unit vectors slightly past 1 or -1; the limits
        // keep the result from turning negative or exceeding 2.
        return d < -1.0f ? 2.0f : 1.0f - std::min(d, 1.0f);
    }

    float roomExtent(float value, float fallback) noexcept
    {
        // A size of 1 becomes 2 and one of 50 becomes 20, while NaN or infinity gives the
        // fallback. The setters store raw values, so this is where they are brought into range.
        return std::isfinite(value) ? std::clamp(value, 2.0f, 20.0f) : fallback;
    }

    RoomPreset presetFor(bool custom, int presetRow, const std::array<int, roomSurfaceCount>& materials) noexcept
    {
        // Custom materials borrow presets[1] and replace its name and surface materials; whatever
        // else a preset holds stays as it is there. Without them, rows 0 to 2 are taken as given
        // and any other row, negative ones included, selects row 3.
        if (custom)
        {
            RoomPreset preset = presets[1];
            preset.name = customMaterialsPresetName;
            preset.surfaceMaterials = materials;
            return preset;
        }
        return presets[(presetRow >= 0 && presetRow <= 2) ? (size_t) presetRow : 3u];
    }

    void clearUnlessClear(juce::AudioBuffer<float>& buffer, int n) noexcept
    {
        // The flag speaks for the whole buffer, so a set flag saves the work. Otherwise clearing n
        // samples is enough, because the block that follows uses no more than these.
        if (! buffer.hasBeenCleared())
            buffer.clear(0, std::min(n, buffer.getNumSamples()));
    }
} // namespace

double CoherentFrequencyResponse::frequencyHz(int i) const noexcept
{
    return 20.0 * std::pow((double) maximumFrequencyHz / 20.0, (double) i / (double) (pointCount - 1));
}

EarlyReflectionRenderer::PathKey EarlyReflectionRenderer::PathKey::of(const ReflectionPath& path) noexcept
{
    return { path.speakerIndex, path.order, path.surfaces[0], path.surfaces[1] };
}

bool EarlyReflectionRenderer::PathKey::operator==(const PathKey& other) const noexcept
{
    // The second surface counts just for paths of order 2. Two first-order paths from the same
    // loudspeaker and surface are the same path, whatever their second entry holds.
    return speakerIndex == other.speakerIndex && order == other.order && first == other.first
           && (order < 2 || second == other.second);
}

int64_t EarlyReflectionRenderer::steadyClockNanoseconds() noexcept
{
    // A steady clock does not jump when the system time is set, so the minimum interval in
    // configure stays meaningful.
    return (int64_t) std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

EarlyReflectionRenderer::EarlyReflectionRenderer()
{
    // Gives the band filter coefficients from the start, because createCoherentFrequencyResponse
    // evaluates them and may be called before prepare.
    bandFilter.prepare(48000.0);
}

void EarlyReflectionRenderer::prepare(double newSampleRate, int newBlockSize)
{
    renderer.prepare(newSampleRate, newBlockSize);
    sampleRate = std::max(newSampleRate, 1.0);
    blockSize = newBlockSize;
    // Half a second of history plus two cells: 24002 at 48 kHz. configure limits delays to
    // delayLength - 2, here 24000, which leaves room for the sample being written and for the
    // neighbour that interpolation needs.
    delayLength = (int) std::max(std::ceil(0.5 * sampleRate), 0.0) + 2;
    delayMemory.assign((size_t) maximumSlots * (size_t) delayLength, 0.0f);
    const int samples = std::max(newBlockSize, 0);
    clusterBuffer.setSize(maximumClusters, samples, false, true, false);
    renderOutput.setSize(2, samples, false, true, false);
    // One row of a full block per slot; renderSlots uses the block size as the distance between
    // rows, so both must come from the same value.
    laneSignal.assign((size_t) samples * maximumSlots, 0.0f);
    laneOutput.assign((size_t) samples * maximumSlots, 0.0f);
    delaySmoothing = gainSmoothing = (float) (1.0 - std::exp(-1.0 / (0.02 * sampleRate)));
    // One-pole coefficient for a split at 320 Hz, about 0.041 at 48 kHz. The mix and the
    // calculated frequency response both use it.
    lowSplitCoefficient = (float) (1.0 - std::exp(-twoPi * 320.0 / sampleRate));
    bandFilter.prepare(sampleRate);
    reset();
}

void EarlyReflectionRenderer::reset()
{
    renderer.reset();
    clusterBuffer.clear();
    renderOutput.clear();
    std::fill(delayMemory.begin(), delayMemory.end(), 0.0f);
    slotDelayCurrent.fill(0.0f);
    slotGainCurrent.fill(0.0f);
    for (auto& target : speakerGainTarget)
        target.store(1.0f, std::memory_order_relaxed);
    speakerGain.fill(1.0f);
    speakerGainsChanged.store(false, std::memory_order_release);
    for (auto& band : slotBandGainsCurrent)
        band.fill(0.0f);
    bandFilterStates.reset();
    writeIndex = 0;
    // The levels jump to their targets here. If the high band is practically off, resetPending
    // below makes the next audible block start both levels from 0 instead.
    highBandLevelCurrent = highBandLevel;
    lowBandLevelCurrent = lowBandLevel;
    lowSplitState.fill(0.0f);
    slotsChanged = false;
    speakerGainsSmoothing = false;
    resetPending = highBandLevel <= 1e-5f;
    fill = 0;
    speakerHold.fill(0);
    // An empty mask means that nothing is filtered: configure then uses all enabled loudspeakers
    // until the sounding ones are known. The new generation makes it run again for this.
    speakerMask.store(0, std::memory_order_relaxed);
    speakerMaskGeneration.fetch_add(1, std::memory_order_release);
    // This largest value stands for a version not yet seen, so the next renderSlots restarts the
    // slots from their published values.
    seenSlotVersion.fill(std::numeric_limits<uint64_t>::max());
    slotFill.fill(0);
}

void EarlyReflectionRenderer::setRoomSize(float width, float length, float height) noexcept
{
    // The sizes are stored before the generation is raised with release order. configure loads the
    // generation first with acquire order, so once it sees the new number it also sees the new
    // sizes. If it catches a new size under the old number, the later number causes another run.
    roomWidth.store(width, std::memory_order_relaxed);
    roomLength.store(length, std::memory_order_relaxed);
    roomHeight.store(height, std::memory_order_relaxed);
    roomGeneration.fetch_add(1, std::memory_order_release);
}

void EarlyReflectionRenderer::selectPresetMaterials(int preset) noexcept
{
    const bool wasCustom = customMaterials.exchange(false);
    const int previous = presetIndex.exchange(preset);
    // Choosing the same preset again costs no new calculation, unless custom materials were active
    // and the surfaces really change.
    if (previous != preset || wasCustom)
        materialGeneration.fetch_add(1, std::memory_order_release);
}

void EarlyReflectionRenderer::selectCustomMaterials(const std::array<int, roomSurfaceCount>& codes) noexcept
{
    bool changed = ! customMaterials.exchange(true);
    // The exchange stands before the "or", so it runs for every surface. With the operands
    // swapped, the first change would cut the others short and leave their old codes in place.
    for (size_t k = 0; k < codes.size(); ++k)
        changed = (surfaceMaterials[k].exchange(codes[k]) != codes[k]) || changed;
    if (changed)
        materialGeneration.fetch_add(1, std::memory_order_release);
}

bool EarlyReflectionRenderer::publishSoundingSpeakers(const juce::AudioBuffer<float>& feeds, int activeSpeakers,
                                                      int numSamples) noexcept
{
    const int k = std::min(feeds.getNumSamples(), numSamples);
    const int active = std::min(feeds.getNumChannels(), activeSpeakers);
    const bool feedsSound = ! feeds.hasBeenCleared() && k >= 1;
    uint64_t mask = 0;
    for (int s = 0; s < speakerSlots; ++s)
    {
        // The hold keeps a loudspeaker in the mask through short pauses, so its paths do not lose
        // their slots between notes. With a hold of 3 blocks, a sounding block sets 3, two quiet
        // blocks count down to 2 and 1 and keep the bit, and the third reaches 0 and drops it.
        auto& hold = speakerHold[(size_t) s];
        const uint64_t bit = uint64_t { 1 } << s;
        if (feedsSound && s < active && feeds.getMagnitude(s, 0, k) > soundingThreshold)
        {
            hold = speakerHoldBlocks;
            mask |= bit;
        }
        else if (hold >= 1)
        {
            --hold;
            if (hold != 0)
                mask |= bit;
        }
    }
    // When everything has fallen silent the previous mask stays published, so the slots are
    // unchanged if the same loudspeakers sound again.
    if (mask == 0)
        return false;
    // An unchanged mask raises no generation, which spares configure a full reassignment. A result
    // of true means that the mask has changed and a new configuration is due.
    if (speakerMask.exchange(mask) == mask)
        return false;
    speakerMaskGeneration.fetch_add(1, std::memory_order_release);
    return true;
}

void EarlyReflectionRenderer::setSpeakerGainTargets(const std::array<float, speakerSlots>& gains) noexcept
{
    // While this flag is set, renderSlots keeps the slower mix that glides the loudspeaker gains.
    // The targets are held to 0..2.
    speakerGainsChanged.store(true, std::memory_order_release);
    for (size_t i = 0; i < gains.size(); ++i)
        speakerGainTarget[i].store(std::clamp(gains[i], 0.0f, 2.0f), std::memory_order_release);
}

void EarlyReflectionRenderer::restoreUnitSpeakerGains() noexcept
{
    // Clearing the flag does not cut a glide short: renderSlots goes on smoothing until the gains
    // in use have come back to within 1e-4 of 1.
    speakerGainsChanged.store(false, std::memory_order_release);
    for (auto& target : speakerGainTarget)
        target.store(1.0f, std::memory_order_release);
}

EarlyReflectionRenderer::ClusterSeeding EarlyReflectionRenderer::seedClusters(const Vec3* directions,
                                                                            const float* amplitudes, int slots,
                                                                            int clusters) noexcept
{
    ClusterSeeding seeding;
    slots = std::clamp(slots, 0, maximumSlots);
    clusters = std::clamp(clusters, 0, std::min(slots, maximumClusters));
    if (slots < 1 || clusters < 1)
        return seeding;

    // The strongest path first, then repeatedly the path farthest from every
    // seed, weighted towards strong paths.
    int first = 0;
    for (int s = 1; s < slots; ++s)
        if (amplitudes[s] > amplitudes[first])
            first = s;
    seeding.seeds[0] = first;
    seeding.seedCount = 1;
    // The floor avoids a division by zero when all amplitudes are 0; the seeds are then chosen by
    // direction alone.
    const float reference = std::max(amplitudes[first], 1e-6f);
    std::array<bool, maximumSlots> isSeed {};
    isSeed[(size_t) first] = true;
    // As clusters is at most slots, there is still an unused path for each further seed, even if
    // several paths share a direction and score 0.
    while (seeding.seedCount < clusters && slots >= 2)
    {
        int best = -1;
        float bestScore = 0.0f;
        for (int s = 0; s < slots; ++s)
        {
            if (isSeed[(size_t) s])
                continue;
            float nearest = std::numeric_limits<float>::infinity();
            for (int k = 0; k < seeding.seedCount; ++k)
                nearest = std::min(nearest, directionDistance(directions[s], directions[seeding.seeds[(size_t) k]]));
            // The offset of 0.25 lets weak paths count for something. A path as strong as the
            // first at 90 degrees scores 1 x 1.25, and a silent one on the opposite side 2 x 0.25
            // = 0.5, so the strong one wins.
            const float score = nearest * (amplitudes[s] / reference + 0.25f);
            if (best < 0 || score > bestScore)
            {
                best = s;
                bestScore = score;
            }
        }
        if (best < 0)
            break;
        seeding.seeds[(size_t) seeding.seedCount++] = best;
        isSeed[(size_t) best] = true;
    }

    // Each slot joins the seed with the largest cosine. Equal values go to the earlier seed, so a
    // seed that repeats an earlier direction can end up without slots; configure has a fallback
    // direction for that.
    for (int s = 0; s < slots; ++s)
    {
        int bestCluster = 0;
        float bestDot = 0.0f;
        for (int k = 0; k < seeding.seedCount; ++k)
        {
            const float d = dot(directions[s], directions[seeding.seeds[(size_t) k]]);
            if (k == 0 || d > bestDot)
            {
                bestCluster = k;
                bestDot = d;
            }
        }
        seeding.assignment[(size_t) s] = bestCluster;
    }
    return seeding;
}

bool EarlyReflectionRenderer::configure(const HrtfDataset& dataset, const SpeakerLayout& layout,
                                        const ListenerPose& pose, bool force, bool quick)
{
    if (blockSize < 1 || dataset.measurements.empty())
        return false;

    // The generations are noted before the values behind them are read. A change that arrives
    // during this run then carries a newer number than the one stored at the end, and the next
    // call picks it up.
    const uint64_t materialSeen = materialGeneration.load(std::memory_order_acquire);
    const uint64_t roomSeen = roomGeneration.load(std::memory_order_acquire);
    const uint64_t maskSeen = speakerMaskGeneration.load(std::memory_order_acquire);
    const bool changed = force || materialSeen != seenMaterialGeneration || roomSeen != seenRoomGeneration
                         || maskSeen != seenSpeakerMaskGeneration;

    // A pose within 50 ms of the last configuration waits: the caller comes
    // back with the newest pose, so the last one of a movement is applied.
    const int64_t now = clock();
    if (! quick && ! changed && lastRunTime != 0
        && (double) (now - lastRunTime) < minimumConfigureIntervalSeconds * 1.0e9)
        return false;

    // A run for a new pose alone keeps the path keys and clusters and just moves delays, gains and
    // directions, so nothing restarts in the audio. Slots are handed out again when materials,
    // room or mask changed, when forced, or on the first run.
    const bool reassign = changed || pathKeys.empty();

    std::array<int, roomSurfaceCount> customCodes {};
    for (size_t k = 0; k < customCodes.size(); ++k)
        customCodes[k] = surfaceMaterials[k].load(std::memory_order_relaxed);
    const RoomPreset preset = presetFor(customMaterials.load(std::memory_order_relaxed),
                                        presetIndex.load(std::memory_order_relaxed), customCodes);
    const auto surfaces = MaterialDatabase::createBroadbandSurfaceProperties(preset);

    SpeakerLayout masked = layout;
    // Bit i belongs to loudspeaker i. A mask of 0 leaves the layout as it is, and a set bit does
    // not switch on a disabled loudspeaker.
    const uint64_t mask = speakerMask.load(std::memory_order_acquire);
    if (mask != 0)
        for (size_t i = 0; i < masked.speakers.size(); ++i)
            masked.speakers[i].enabled = masked.speakers[i].enabled && ((mask >> (i % 64)) & 1u) != 0;

    const float width = roomExtent(roomWidth.load(std::memory_order_relaxed), 5.3f);
    const float depth = roomExtent(roomLength.load(std::memory_order_relaxed), 7.5f);
    const float height = roomExtent(roomHeight.load(std::memory_order_relaxed), 3.5f);
    // The room is centred on the origin with its floor at height 0: a width of 5.3 runs from -2.65
    // to 2.65.
    const RoomDescription room { { -width / 2.0f, -depth / 2.0f, 0.0f }, { width / 2.0f, depth / 2.0f, height } };

    ReflectionCalculationOptions options;
    options.maxOrder = 2;
    // On a pose run the longer list lets a path that already owns a slot be found even if it would
    // not make a list of maximumSlots entries.
    options.maxPaths = reassign ? maximumSlots : 2048;
    options.minimumLevelDb = -48.0f;
    options.speedOfSound = 343.0f;
    const auto result = ImageSourceReflectionBackend::calculate(room, surfaces, masked, pose.position, options);
    candidateCount.store(result.candidateCount, std::memory_order_relaxed);

    // Slots: paths that persist keep their slot; the others take free slots.
    std::vector<PathKey> keys = pathKeys;
    std::array<bool, maximumSlots> slotChanged {};
    if (reassign)
    {
        const size_t newCount = std::min(result.paths.size(), (size_t) maximumSlots);
        std::vector<bool> pathMatched(newCount, false);
        std::array<bool, maximumSlots> kept {};
        std::array<bool, maximumSlots> refilled {};
        // Matches known keys with the new paths first. A matched path is taken out of the search,
        // so it cannot hold two slots, and its slot goes on without a restart.
        for (size_t s = 0; s < keys.size(); ++s)
            for (size_t i = 0; i < newCount; ++i)
                if (! pathMatched[i] && PathKey::of(result.paths[i]) == keys[s])
                {
                    pathMatched[i] = true;
                    kept[s] = true;
                    break;
                }

        int lastFilled = -1;
        for (size_t i = 0; i < newCount; ++i)
        {
            if (pathMatched[i])
                continue;
            const PathKey key = PathKey::of(result.paths[i]);
            const int slots = (int) keys.size();
            int slot = -1;
            // Looks for a free slot from the one after the last filled, wrapping round. With four
            // slots of which 0 and 2 are kept, the new paths go to 1, then 3, and a third is
            // appended as slot 4 if the table has room. Without slots the loop does not run, so
            // the remainder is not taken by 0.
            for (int j = 0; j < slots; ++j)
            {
                const int candidate = (lastFilled + 1 + j) % slots;
                if (! kept[(size_t) candidate] && ! refilled[(size_t) candidate])
                {
                    slot = candidate;
                    break;
                }
            }
            if (slot >= 0)
            {
                if (keys[(size_t) slot] != key)
                    slotChanged[(size_t) slot] = true;
                keys[(size_t) slot] = key;
            }
            else if (slots < maximumSlots)
            {
                slot = slots;
                keys.push_back(key);
                slotChanged[(size_t) slot] = true;
            }
            else
            {
                // The table is full, so this path is left out.
                continue;
            }
            refilled[(size_t) slot] = true;
            lastFilled = slot;
        }
        // Returns before the seen generations are updated, so the next call tries again.
        if (keys.empty())
            return false;
    }
    const int slots = (int) keys.size();
    if (slots < 1)
        return false;

    // Every slot's path in this result (none when it is gone).
    std::array<const ReflectionPath*, maximumSlots> slotPaths {};
    for (int s = 0; s < slots; ++s)
        for (const auto& path : result.paths)
            if (PathKey::of(path) == keys[(size_t) s])
            {
                slotPaths[(size_t) s] = &path;
                break;
            }

    std::array<int, maximumSlots> speakers {};
    std::array<Vec3, maximumSlots> directions {};
    std::array<float, maximumSlots> amplitudes {};
    std::array<float, maximumSlots> delays {};
    std::array<float, maximumSlots> gains {};
    std::array<std::array<float, materialBandCount>, maximumSlots> bandGains {};
    const float maximumDelay = (float) (delayLength - 2);
    for (int s = 0; s < slots; ++s)
    {
        const auto* path = slotPaths[(size_t) s];
        if (path == nullptr)
        {
            speakers[(size_t) s] = keys[(size_t) s].speakerIndex;
            directions[(size_t) s] = { 0.0f, 1.0f, 0.0f };
            continue;
        }
        speakers[(size_t) s] = path->speakerIndex;
        directions[(size_t) s] = path->direction;
        amplitudes[(size_t) s] = path->amplitude;
        const float delay = (float) (sampleRate * (double) path->delaySeconds);
        // At 48 kHz a delay of 0.02 s becomes 960 samples. The limit keeps the read position
        // inside the line, and a value that is not finite becomes 0.
        delays[(size_t) s] = std::isfinite(delay) ? std::clamp(delay, 0.0f, maximumDelay) : 0.0f;
        // Level falls with path length from a reference of 2 m: 4 m gives 0.5, and the floor of
        // 0.1 m caps the gain at 20.
        gains[(size_t) s] = 2.0f / std::max(path->length, 0.1f);
        bandGains[(size_t) s] = calculateMaterialBandGains(*path, preset, layout);
    }

    // Clusters.
    const int clusters = std::min(slots, maximumClusters);
    bool anyUnchangedAudible = false;
    for (int s = 0; s < slots; ++s)
        anyUnchangedAudible = anyUnchangedAudible || (! slotChanged[(size_t) s] && amplitudes[(size_t) s] > 0.0f);
    // Clusters are formed afresh only if their number changes or no audible slot survives a
    // reassignment. Otherwise the old groups stay, since regrouping would make slots that are
    // still sounding jump to another direction.
    const bool recluster = clusters != clusterCount || (reassign && ! anyUnchangedAudible);

    std::array<int, maximumSlots> assignment = slotClusters;
    ClusterSeeding seeding;
    if (recluster)
    {
        seeding = seedClusters(directions.data(), amplitudes.data(), slots, clusters);
        assignment = seeding.assignment;
    }
    else if (reassign)
    {
        // Sums the surviving audible slots, weighted by amplitude. The direction of such a sum is
        // the mean direction of its cluster, against which new slots are compared.
        std::array<Vec3, maximumClusters> sums {};
        for (int s = 0; s < slots; ++s)
        {
            const int k = assignment[(size_t) s];
            if (! slotChanged[(size_t) s] && amplitudes[(size_t) s] > 0.0f && k >= 0 && k < clusters)
                sums[(size_t) k] = added(sums[(size_t) k], scaled(directions[(size_t) s], amplitudes[(size_t) s]));
        }
        for (int s = 0; s < slots; ++s)
        {
            if (! slotChanged[(size_t) s])
                continue;
            int bestCluster = 0;
            float bestScore = -std::numeric_limits<float>::infinity();
            for (int k = 0; k < clusters; ++k)
            {
                // A cluster without a clear direction scores -1.5, below the lowest cosine of -1,
                // so a new slot prefers a cluster that has one, even on the opposite side.
                const float sumLength = length(sums[(size_t) k]);
                const float score = sumLength < 1e-5f
                                        ? -1.5f
                                        : dot(scaled(sums[(size_t) k], 1.0f / sumLength), directions[(size_t) s]);
                if (k == 0 || score > bestScore)
                {
                    bestCluster = k;
                    bestScore = score;
                }
            }
            assignment[(size_t) s] = bestCluster;
            // The slot joins the mean at once, so slots handled later are compared with the
            // updated direction; the order of the slots therefore affects the result.
            sums[(size_t) bestCluster] = added(sums[(size_t) bestCluster],
                                               scaled(directions[(size_t) s], std::max(amplitudes[(size_t) s], 1e-5f)));
        }
    }

    // Cluster directions and the layout that renders them.
    SpeakerLayout clusterLayout;
    clusterLayout.name = "Clustered early reflection directions";
    for (int k = 0; k < clusters; ++k)
    {
        // The small floor on the weight lets a cluster of silent slots still point somewhere,
        // while next to an audible slot it has hardly any influence.
        Vec3 sum {};
        for (int s = 0; s < slots; ++s)
            if (assignment[(size_t) s] == k)
                sum = added(sum, scaled(directions[(size_t) s], std::max(amplitudes[(size_t) s], 1e-5f)));
        const float sumLength = length(sum);
        Vec3 direction = sumLength > 1e-8f ? scaled(sum, 1.0f / sumLength) : Vec3 {};
        // The sum is near zero when the cluster is empty or its directions cancel out. The seed of
        // the cluster then supplies the direction after new clustering, and otherwise the first
        // slot does.
        if (length(direction) < 1e-5f)
            direction = directions[recluster ? (size_t) seeding.seeds[(size_t) k] : 0u];

        VirtualSpeaker speaker;
        speaker.id = k;
        speaker.label = "ER cluster " + std::to_string(k + 1);
        // The clusters sit at the same 2 m from the listener, because the loss along the real path
        // is already in the slot gain.
        speaker.position = added(pose.position, scaled(direction, 2.0f));
        speaker.axis = {};
        speaker.role = 0;
        speaker.inputChannel = 0;
        speaker.azimuth = 0.0f;
        speaker.elevation = 0.0f;
        speaker.distance = 2.0f;
        speaker.gain = 1.0f;
        speaker.isLfe = false;
        speaker.enabled = true;
        speaker.alignmentDelay = 0.0f;
        speaker.radiatorSize = 0.12f;
        speaker.calibrationDistance = 2.0f;
        clusterLayout.speakers.push_back(std::move(speaker));
    }

    const auto headRelative = tracking::makeHeadRelativeLayout(clusterLayout, pose);
    // A refusal returns before anything is published: the audio side keeps the old slot tables,
    // and the seen generations stay old, so the next call repeats the attempt.
    if (! renderer.configure(dataset, headRelative, HrtfInterpolationMode::weightedNeighbours, false,
                             normalisationCount))
        return false;

    // Publish: the table, then the restarts, then the counts.
    if (recluster)
    {
        slotClusters = assignment;
        clusterCount = clusters;
    }
    else if (reassign)
    {
        slotClusters = assignment;
    }
    // These stores are relaxed because the release operations further down make them visible: a
    // reader that acquires a new slot version or path count also sees the values written here.
    for (int s = 0; s < slots; ++s)
    {
        const auto i = (size_t) s;
        slotSpeaker[i].store(speakers[i], std::memory_order_relaxed);
        slotCluster[i].store(assignment[i], std::memory_order_relaxed);
        slotDelaySamples[i].store(delays[i], std::memory_order_relaxed);
        slotGain[i].store(gains[i], std::memory_order_relaxed);
        for (size_t b = 0; b < (size_t) materialBandCount; ++b)
            slotBandGains[i][b].store(bandGains[i][b], std::memory_order_relaxed);
    }
    if (reassign)
    {
        pathKeys = std::move(keys);
        // The version rises after the slot's values are stored, so a restart in renderSlots starts
        // from the new path. Slots that kept their path get no new version and glide to their
        // values.
        for (int s = 0; s < slots; ++s)
            if (slotChanged[(size_t) s])
                slotVersion[(size_t) s].fetch_add(1, std::memory_order_release);
    }
    activeClusterCount.store(clusters, std::memory_order_release);
    activePathCount.store(slots, std::memory_order_release);

    // Stored after success alone, and from the numbers read at the start, so a change made in
    // between is not lost.
    seenMaterialGeneration = materialSeen;
    seenRoomGeneration = roomSeen;
    seenSpeakerMaskGeneration = maskSeen;
    lastRunTime = now;
    return true;
}

void EarlyReflectionRenderer::readGlidingDelay(float* line, const float* in, float* y, int n, int history,
                                               float target, float& delay) const noexcept
{
    const int length = delayLength;
    int w = writeIndex;
    for (int t = 0; t < n; ++t)
    {
        // Written before reading, so a delay of 0 returns the current sample. Without an input,
        // zeros go in, so old sound leaves the line at the right time.
        line[w] = in != nullptr ? in[t] : 0.0f;
        delay += delaySmoothing * (target - delay);
        float value = 0.0f;
        if ((float) (std::min(history + t, length) + 1) >= delay)
        {
            // With w = 10 and a delay of 2.25, r is 7.75 and the value is a quarter of line[7]
            // plus three quarters of line[8]. A negative r wraps to the end of the line.
            float r = (float) w - delay;
            while (r < 0.0f)
                r += (float) length;
            // Adding the length to a tiny negative r can round to exactly the length. The limit
            // then picks the last cell with a fraction of 1, which gives line[0], the correct
            // sample, without reading past the end.
            const int i0 = std::min((int) r, length - 1);
            const int i1 = i0 + 1 == length ? 0 : i0 + 1;
            value = line[i0] + (r - (float) i0) * (line[i1] - line[i0]);
        }
        y[t] = value;
        w = w + 1 == length ? 0 : w + 1;
    }
}

void EarlyReflectionRenderer::readSteadyDelay(float* line, const float* in, float* y, int n, int history,
                                              float delay) const noexcept
{
    // The delay no longer moves: each run is written first and read at a
    // fixed fraction. A run writing sample T + m overwrites sample T + m - L,
    // and the oldest sample a read at T needs is T - ceil(delay): runs of at
    // most L - ceil(delay) samples read only what the per-sample order would,
    // whatever the sub-block's length. (Only a read at a delay of exactly 0
    // touches the next sample, with weight 0.)
    const int length = delayLength;
    // With 24002 cells and a delay of 960.5, a run may have 23041 samples, so an ordinary block
    // passes in one run. The lower limit of 1 keeps the loop moving.
    const int longestRun = std::max(1, length - (int) std::ceil(delay));
    for (int done = 0; done < n;)
    {
        // writeIndex itself stays put here, as the other slots start from it too; renderSlots
        // advances it once after the last slot.
        const int run = std::min(n - done, longestRun);
        readSteadyRun(line, in != nullptr ? in + done : nullptr, y + done, run, history + done, delay,
                      (int) (((int64_t) writeIndex + done) % length));
        done += run;
    }
}

void EarlyReflectionRenderer::readSteadyRun(float* line, const float* in, float* y, int n, int history,
                                            float delay, int writeStart) const noexcept
{
    const int length = delayLength;
    // The run may cross the end of the line: with 100 cells, a start at 90 and 25 samples, 10 go
    // to the end and 15 to the beginning. The run must not be longer than the line, which
    // readSteadyDelay ensures.
    const int first = std::min(n, length - writeStart);
    if (in != nullptr)
    {
        std::copy_n(in, first, line + writeStart);
        std::copy_n(in + first, n - first, line);
    }
    else
    {
        std::fill_n(line + writeStart, first, 0.0f);
        std::fill_n(line, n - first, 0.0f);
    }

    int start = 0;
    // Applies the same history test as the gliding version, so switching between the two does not
    // change when a slot begins to sound.
    while (start < n && (float) (std::min(history + start, length) + 1) < delay)
        ++start;
    std::fill_n(y, start, 0.0f);
    if (start == n)
        return;

    // Worked out in double, since one position serves the whole run: the fraction stays fixed and
    // just the index moves on.
    double position = (double) writeStart + start - (double) delay;
    while (position < 0.0)
        position += length;
    while (position >= length)
        position -= length;
    int index = std::min((int) position, length - 1);
    const float fraction = (float) (position - index);

    int t = start;
    while (t < n)
    {
        // A run that reads neither across the end of the line.
        const int run = std::min(n - t, length - 1 - index);
        if (run > 0)
        {
            const float* a = line + index;
            float* out = y + t;
            // No wrap test is needed inside this loop, because the run stops one cell short of the
            // end and a[k + 1] is still in the line. That lets it be vectorised.
            for (int k = 0; k < run; ++k)
                out[k] = a[k] + fraction * (a[k + 1] - a[k]);
            t += run;
            index += run;
        }
        else
        {
            // The one pair that spans the end: the last cell and the first. Reading then goes on
            // from index 0.
            y[t] = line[length - 1] + fraction * (line[0] - line[length - 1]);
            ++t;
            index = 0;
        }
    }
}

bool EarlyReflectionRenderer::beginBlock(const juce::AudioBuffer<float>& wetBus, int n) noexcept
{
    if (n < 1 || n > blockSize || wetBus.getNumChannels() < 2)
        return false;

    // Idle needs both levels to be off and faded out. Setting fill to 0 declares the delay history
    // void without clearing the memory, and a slotsChanged of false lets the next renderSlots
    // start at the published values.
    if (highBandLevel <= 0.0f && lowBandLevel <= 0.0f && highBandLevelCurrent <= 1e-5f && lowBandLevelCurrent <= 1e-5f)
    {
        slotsChanged = false;
        highBandLevelCurrent = lowBandLevelCurrent = 0.0f;
        lowSplitState.fill(0.0f);
        resetPending = true;
        fill = 0;
        // A new bank still warms up and takes over; its output is not heard.
        if (renderer.pendingBank.load(std::memory_order_acquire) >= 0
            && activePathCount.load(std::memory_order_acquire) >= 1)
        {
            clearUnlessClear(clusterBuffer, n);
            renderer.process(clusterBuffer, activeClusterCount.load(std::memory_order_acquire), renderOutput, 0, n);
        }
        return false;
    }

    if (resetPending)
    {
        // The first block after idling begins at level 0, so the reflections fade in, and with an
        // empty low split left over from no earlier sound.
        fill = 0;
        resetPending = false;
        highBandLevelCurrent = lowBandLevelCurrent = 0.0f;
        lowSplitState.fill(0.0f);
    }

    // There is nothing to render before configure has published a path and the renderer has a bank
    // in use.
    return activePathCount.load(std::memory_order_acquire) >= 1
           && renderer.activeBank.load(std::memory_order_acquire) >= 0;
}

void EarlyReflectionRenderer::renderSlots(const juce::AudioBuffer<float>& feeds, int activeSpeakers, int n) noexcept
{
    const int paths = std::clamp(activePathCount.load(std::memory_order_acquire), 0, maximumSlots);
    const int sources = std::min(feeds.getNumChannels(), activeSpeakers);
    n = std::min(n, clusterBuffer.getNumSamples());
    if (paths < 1 || n < 1 || delayLength < 2)
        return;

    // The slots are added into the cluster channels below, so what the previous block left has to
    // go first.
    clearUnlessClear(clusterBuffer, n);

    // Slot restarts; or, the first time after idling, every slot starts at
    // its published values.
    bool anyRestart = false;
    for (int p = 0; p < paths; ++p)
    {
        const auto i = (size_t) p;
        const uint64_t version = slotVersion[i].load(std::memory_order_acquire);
        if (version == seenSlotVersion[i])
            continue;
        // A restarted slot carries a different path. Its delay jumps, because a glide from the old
        // one would bend the pitch; its gain starts at 0, so the new path fades in; and a history
        // of 0 hides the samples of the old path still in the line.
        slotDelayCurrent[i] = slotDelaySamples[i].load(std::memory_order_relaxed);
        slotGainCurrent[i] = 0.0f;
        bandFilterStates.reset(p);
        for (size_t b = 0; b < (size_t) materialBandCount; ++b)
            slotBandGainsCurrent[b][i] = slotBandGains[i][b].load(std::memory_order_relaxed);
        slotFill[i] = 0;
        seenSlotVersion[i] = version;
        anyRestart = true;
    }
    if (! anyRestart && ! slotsChanged)
        for (int p = 0; p < paths; ++p)
        {
            const auto i = (size_t) p;
            slotDelayCurrent[i] = slotDelaySamples[i].load(std::memory_order_relaxed);
            slotGainCurrent[i] = slotGain[i].load(std::memory_order_relaxed);
            for (size_t b = 0; b < (size_t) materialBandCount; ++b)
                slotBandGainsCurrent[b][i] = slotBandGains[i][b].load(std::memory_order_relaxed);
        }
    slotsChanged = true;

    const bool gainsChanged = speakerGainsChanged.load(std::memory_order_acquire);
    // Remembers a glide after the flag is cleared, until the check at the end of this method finds
    // the gains settled.
    speakerGainsSmoothing = speakerGainsSmoothing || gainsChanged;

    // The published values, read once for the sub-block.
    std::array<float, maximumSlots> delayTarget {};
    std::array<const float*, maximumSlots> source {};
    std::array<float*, maximumSlots> destination {};
    std::array<int, maximumSlots> speakerOfSlot {};
    std::array<float, speakerSlots> speakerTarget {};
    float* const* clusters = nullptr;
    for (int p = 0; p < paths; ++p)
    {
        const auto i = (size_t) p;
        delayTarget[i] = slotDelaySamples[i].load(std::memory_order_relaxed);
        slotWeights.gainTarget[i] = slotGain[i].load(std::memory_order_relaxed);
        for (size_t b = 0; b < (size_t) materialBandCount; ++b)
            slotWeights.bandTarget[b][i] = slotBandGains[i][b].load(std::memory_order_relaxed);
        const int s = slotSpeaker[i].load(std::memory_order_relaxed);
        // An invalid loudspeaker number gets gain index 0 to keep the lookup in range, and no
        // source, so silence enters its line.
        speakerOfSlot[i] = (s >= 0 && s < speakerSlots) ? s : 0;
        source[i] = (s >= 0 && s < sources) ? feeds.getReadPointer(s) : nullptr;
        const int k = slotCluster[i].load(std::memory_order_relaxed);
        // Without a valid cluster the destination stays null. The delay line and filter still run,
        // so their state stays current, but the output is not mixed.
        if (k >= 0 && k < maximumClusters)
        {
            if (clusters == nullptr)
                clusters = clusterBuffer.getArrayOfWritePointers();
            destination[i] = clusters[k];
        }
    }
    slotWeights.smoothing = gainSmoothing;
    if (speakerGainsSmoothing)
        for (size_t s = 0; s < (size_t) speakerSlots; ++s)
            speakerTarget[s] = speakerGainTarget[s].load(std::memory_order_acquire);

    // Each slot's delay line over the sub-block: the new feed samples are
    // written and read back at the smoothed delay, with linear interpolation
    // once the line holds that much history.
    const int length = delayLength;
    const auto stride = (size_t) blockSize;
    for (int p = 0; p < paths; ++p)
    {
        const auto i = (size_t) p;
        float* line = delayMemory.data() + i * (size_t) length;
        float* y = laneSignal.data() + i * stride;
        const float* in = source[i];
        const float target = delayTarget[i];
        float& delay = slotDelayCurrent[i];
        // The shorter history counts: fill starts again for all lines after idling, slotFill for
        // one slot after its restart. A slot restarted 256 samples ago may read no further back
        // than that, even if fill is at its limit.
        const int history = std::min(slotFill[i], fill);
        // Tests whether one more smoothing step would still change the float. If not, the gliding
        // version would hold the same delay for the whole block, so the faster one can replace it.
        if (delay + delaySmoothing * (target - delay) == delay)
            readSteadyDelay(line, in, y, n, history, delay);
        else
            readGlidingDelay(line, in, y, n, history, target, delay);
    }
    // The band filter runs lanes in groups of four: the spare lanes stay silent.
    for (int p = paths; p < std::min((paths + 3) / 4 * 4, maximumSlots); ++p)
        std::fill_n(laneSignal.data() + (size_t) p * stride, n, 0.0f);

    bandFilter.processLanes(laneSignal.data(), laneOutput.data(), n, blockSize, paths, bandFilterStates, slotWeights);

    // Into the cluster channels, with the loudspeaker gains while they move.
    if (speakerGainsSmoothing)
    {
        // Time has to be the outer loop. A loudspeaker's gain is shared by its slots and takes a
        // step for each of them; with the loops swapped, the first slot would get the whole glide
        // and the next ones its end value.
        for (int t = 0; t < n; ++t)
            for (int p = 0; p < paths; ++p)
            {
                float& g = speakerGain[(size_t) speakerOfSlot[(size_t) p]];
                g += gainSmoothing * (speakerTarget[(size_t) speakerOfSlot[(size_t) p]] - g);
                if (destination[(size_t) p] != nullptr)
                    destination[(size_t) p][t] += laneOutput[(size_t) p * stride + (size_t) t] * g;
            }
    }
    else
    {
        for (int p = 0; p < paths; ++p)
            if (destination[(size_t) p] != nullptr)
                juce::FloatVectorOperations::add(destination[(size_t) p], laneOutput.data() + (size_t) p * stride, n);
    }

    // Advanced once, after the slots have been read, because their lines share this position. The
    // 64-bit sum cannot overflow before the remainder is taken.
    writeIndex = (int) (((int64_t) writeIndex + n) % length);
    fill = std::min(fill + n, length);
    for (int p = 0; p < paths; ++p)
        slotFill[(size_t) p] = std::min(slotFill[(size_t) p] + n, length);

    if (speakerGainsSmoothing && ! gainsChanged)
    {
        // Smoothing ends once the gains of the loudspeakers in use are close to 1, since the plain
        // mix applies no gain at all. The negated comparison makes NaN count as not settled.
        bool settled = true;
        for (int p = 0; p < paths; ++p)
        {
            const int s = slotSpeaker[(size_t) p].load(std::memory_order_relaxed);
            if (s >= 0 && s < speakerSlots && ! (std::abs(speakerGain[(size_t) s] - 1.0f) < 1e-4f))
                settled = false;
        }
        if (settled)
            speakerGainsSmoothing = false;
    }
}

void EarlyReflectionRenderer::mixIntoWetBus(juce::AudioBuffer<float>& wetBus, int n) noexcept
{
    n = std::min({ n, renderOutput.getNumSamples(), wetBus.getNumSamples() });
    if (n < 1 || wetBus.getNumChannels() < 2 || renderOutput.getNumChannels() < 2)
        return;
    const float* in[2] { renderOutput.getReadPointer(0), renderOutput.getReadPointer(1) };
    float* out[2] { wetBus.getWritePointer(0), wetBus.getWritePointer(1) };
    for (int t = 0; t < n; ++t)
    {
        // The levels move once per sample and serve both ears, so a fade does not shift the stereo
        // balance.
        highBandLevelCurrent += gainSmoothing * (highBandLevel - highBandLevelCurrent);
        lowBandLevelCurrent += gainSmoothing * (lowBandLevel - lowBandLevelCurrent);
        for (size_t e = 0; e < 2; ++e)
        {
            const float x = in[e][t];
            // The state is the low band and the rest of the sample the high band, so equal levels
            // give back the full sample: with both at 1, 0.7 times x is added to the bus.
            lowSplitState[e] += lowSplitCoefficient * (x - lowSplitState[e]);
            out[e][t] += wetMixGain * (highBandLevelCurrent * (x - lowSplitState[e]) + lowBandLevelCurrent * lowSplitState[e]);
        }
    }
}

void EarlyReflectionRenderer::process(const juce::AudioBuffer<float>& feeds, int activeSpeakers,
                                      juce::AudioBuffer<float>& wetBus, int n) noexcept
{
    // When there is nothing to render, the wet bus stays as it came in.
    if (! beginBlock(wetBus, n))
        return;
    renderSlots(feeds, activeSpeakers, n);
    renderer.process(clusterBuffer, activeClusterCount.load(std::memory_order_acquire), renderOutput, 0, n);
    mixIntoWetBus(wetBus, n);
}

CoherentFrequencyResponse EarlyReflectionRenderer::createCoherentFrequencyResponse(
    const RoomDescription& room, const RoomPreset& preset, const SpeakerLayout& layout, const ListenerPose& pose,
    float reflectionLevel, float maximumFrequencyHz) const
{
    CoherentFrequencyResponse response;
    response.reflectionLevel = std::clamp(reflectionLevel, 0.0f, 3.0f);
    // The lower limit of 21 Hz keeps the span above 20 Hz positive; at 20 Hz the points would
    // coincide and the smoothing axis would have no length.
    response.maximumFrequencyHz = std::clamp(maximumFrequencyHz, 21.0f, 500.0f);

    const auto surfaces = MaterialDatabase::createBroadbandSurfaceProperties(preset);
    ReflectionCalculationOptions options;
    options.maxOrder = 1;
    options.maxPaths = maximumSlots;
    options.minimumLevelDb = -48.0f;
    options.speedOfSound = 343.0f;
    auto paths = ImageSourceReflectionBackend::calculate(room, surfaces, layout, pose.position, options).paths;
    // A short first-order result is calculated again with second-order paths: 58 paths are
    // replaced, 59 are kept. The new list includes the first order, so nothing is merged.
    if (paths.size() < 59)
    {
        options.maxOrder = 2;
        paths = ImageSourceReflectionBackend::calculate(room, surfaces, layout, pose.position, options).paths;
    }
    response.pathCount = (int) paths.size();

    // The position in this list is the channel index (left, centre, right) and the value the role
    // to look for. The first enabled loudspeaker with that role stands for the channel, and a
    // channel without one is skipped below.
    constexpr std::array<int, 3> roles { 1, 3, 2 };
    std::array<int, 3> channelSpeaker { -1, -1, -1 };
    for (size_t c = 0; c < roles.size(); ++c)
        for (size_t s = 0; s < layout.speakers.size(); ++s)
            if (layout.speakers[s].enabled && layout.speakers[s].role == roles[c])
            {
                channelSpeaker[c] = (int) s;
                response.hasChannel[c] = true;
                break;
            }

    const double fs = std::max(sampleRate, 1.0);
    const double c = std::clamp((double) lowSplitCoefficient, 0.0, 1.0);
    const double pathScale = 0.7 * (double) response.reflectionLevel * 0.17677669529663687;

    struct PathTerm
    {
        int speaker;
        std::array<float, materialBandCount> bandGains;
        double gain;
        double delaySeconds;
    };
    std::vector<PathTerm> terms;
    // Gains, delays and band gains do not depend on frequency, so they are worked out once and not
    // again for each of the 192 points.
    terms.reserve(paths.size());
    for (const auto& path : paths)
        terms.push_back({ path.speakerIndex, calculateMaterialBandGains(path, preset, layout),
                          (2.0 / std::max((double) path.length, 0.1)) * pathScale, (double) path.delaySeconds });

    constexpr int points = CoherentFrequencyResponse::pointCount;
    std::array<std::array<double, points>, 3> raw {};
    for (int i = 0; i < points; ++i)
    {
        const double f = response.frequencyHz(i);
        // z stands for a delay of one sample at frequency f. The low split below is the one-pole
        // from mixIntoWetBus in this form: its output is c times the input plus 1 - c times its
        // last output, which gives exactly 1 at 0 Hz.
        const std::complex<double> z = std::polar(1.0, -twoPi * f / fs);
        const std::complex<double> lowSplit = c / (1.0 - (1.0 - c) * z);
        const auto lp = [&](size_t k) { return bandFilter.lowPass[k].response(z); };
        const auto hp = [&](size_t k) { return bandFilter.highPass[k].response(z); };
        const auto ap = [&](size_t k) { return bandFilter.allPass[k].response(z); };
        // Each split squares its low-pass or high-pass. A band that leaves at an early split takes
        // the all-passes of the later ones, which give it the phase shift the other bands receive
        // there, so the bands add up without notches at the splits.
        const std::array<std::complex<double>, materialBandCount> bands {
            lp(0) * lp(0) * ap(1) * ap(2), hp(0) * hp(0) * lp(1) * lp(1) * ap(2),
            hp(0) * hp(0) * hp(1) * hp(1) * lp(2) * lp(2), hp(0) * hp(0) * hp(1) * hp(1) * hp(2) * hp(2)
        };

        for (size_t ch = 0; ch < 3; ++ch)
        {
            if (! response.hasChannel[ch])
                continue;
            const int s = channelSpeaker[ch];
            const auto& speaker = layout.speakers[(size_t) s];
            const double d = speaker.distance;
            // The direct sound as a complex number: its level falls from a reference of 2 m within
            // 0.25 to 4, and its phase follows from the travel time d / 343. The phase matters,
            // because the reflections add to it or cancel it.
            const std::complex<double> direct =
                (double) speaker.gain * std::clamp(2.0 / std::max(d, 0.1), 0.25, 4.0) * 0.7071067811865475
                * std::polar(1.0, -twoPi * f * std::max(d, 0.0) / 343.0);
            std::complex<double> reflections = 0.0;
            for (const auto& term : terms)
            {
                if (term.speaker != s)
                    continue;
                std::complex<double> coloured = 0.0;
                for (size_t b = 0; b < bands.size(); ++b)
                    coloured += (double) term.bandGains[b] * bands[b];
                reflections += lowSplit * coloured * term.gain * std::polar(1.0, -twoPi * f * term.delaySeconds);
            }
            // The floors prevent a division by zero and the logarithm of 0 under full
            // cancellation. Reflections equal to the direct sound and in phase give a ratio of 2,
            // about +6 dB.
            const double ratio = std::max(std::abs(direct + reflections), 1e-12) / std::max(std::abs(direct), 1e-12);
            raw[ch][(size_t) i] = std::clamp(20.0 * std::log10(ratio), -120.0, 120.0);
        }
    }

    // Gaussian of 1/12 octave full width at half maximum over log frequency.
    const double octaves = std::log2((double) response.maximumFrequencyHz / 20.0);
    // The half-maximum points of a Gaussian lie 1.1774 sigma from its centre, so the full width is
    // 2 x 1.1774 x 0.035388 = 0.0833 octave, or 1/12.
    const double sigma = 0.03538840834534839;
    for (size_t ch = 0; ch < 3; ++ch)
    {
        if (! response.hasChannel[ch])
            continue;
        for (int i = 0; i < points; ++i)
        {
            const double ui = (double) i / (double) (points - 1) * octaves;
            double weighted = 0.0, weights = 0.0;
            // Up to 500 Hz the grid covers 4.64 octaves in steps of about 0.024, so a few
            // neighbours carry nearly all the weight. Dividing by the sum of the weights keeps the
            // first and last points level, where half of the curve falls outside the grid.
            for (int k = 0; k < points; ++k)
            {
                const double uk = (double) k / (double) (points - 1) * octaves;
                const double x = (uk - ui) / sigma;
                const double w = std::exp(-0.5 * x * x);
                weighted += raw[ch][(size_t) k] * w;
                weights += w;
            }
            response.magnitudeDb[ch][(size_t) i] = (float) (weighted / std::max(weights, 1e-12));
        }
    }
    return response;
}
} // namespace hlv
