// The processor's HRTF side: requests, the loader job and the configuration
// of the binaural renderers.
#include "plugin/PluginProcessor.h"

#include "engine/binaural/BuiltinHrtf.h"
#include "engine/binaural/DiffuseFieldEqualization.h"
#include "engine/binaural/HrtfResampling.h"
#include "engine/tracking/HeadRelativeLayout.h"

#include <optional>

// An empty path stands for a built-in set throughout this code, so the index matters only then:
// index 3 gives "built-in HRTF3".
juce::String HalvoraAudioProcessor::hrtfDisplayName(const juce::File& file, int builtinIndex)
{
    if (file.getFullPathName().isEmpty())
        return "built-in HRTF" + juce::String(builtinIndex);
    return file.getFileName();
}

// A load goes stale in two ways: a new preparation moves the generation, and a newer choice moves
// the request counter. Both must still match.
bool HalvoraAudioProcessor::isCurrent(uint64_t generation, uint64_t requestId) const noexcept
{
    return generation == generationCounter.load(std::memory_order_acquire)
           && requestId == hrtfRequestCounter.load(std::memory_order_acquire);
}

// The empty status text selects the default "Loading..." and "Ready: ..." messages.
void HalvoraAudioProcessor::queueHrtfLoad(const juce::File& file, bool diffuseFieldEqualization, int builtinIndex)
{
    queueHrtfRequest(file, diffuseFieldEqualization, builtinIndex, {});
}

// Records the choice under hrtfLock, then leaves the work to the loader thread. Some callers
// already hold hrtfLock, which works because juce::CriticalSection is re-entrant.
void HalvoraAudioProcessor::queueHrtfRequest(const juce::File& file, bool diffuseFieldEqualization, int builtinIndex,
                                             const juce::String& statusText)
{
    const double rate = preparedSampleRate.load(std::memory_order_acquire);
    const bool builtin = file.getFullPathName().isEmpty();
    // A missing file returns before the request counter moves, so a load already running stays
    // current.
    if (! builtin && (! file.existsAsFile()))
        return;

    const uint64_t generation = generationCounter.load(std::memory_order_acquire);
    HrtfLoadRequest request;
    {
        const juce::ScopedLock lock(hrtfLock);
        // 0 means the built-in set recorded last. For a file, this index is kept as the fallback
        // that failHrtfLoad plays when nothing else is loaded.
        if (builtinIndex == 0)
            builtinIndex = hrtfBuiltinId;
        if (builtinIndex < 1 || builtinIndex > 8)
            return;

        // Makes every earlier request stale, which is why it follows the range check: a refused
        // index must not cancel a running load. fetch_add returns the old value, so a counter at 4
        // gives request 5.
        const uint64_t requestId = hrtfRequestCounter.fetch_add(1) + 1;
        hrtfFile = file;
        hrtfBuiltinId = builtinIndex;
        hrtfDiffuseFieldEqualization = diffuseFieldEqualization;
        // Each built-in set remembers its own equalization switch; loading a file leaves these
        // alone.
        if (builtin)
            builtinDiffuseFieldEqualization[(size_t) (builtinIndex - 1)] = diffuseFieldEqualization;

        // Without a rate there is nothing to decode for, so only the choice is stored and no job
        // is queued.
        if (! (rate > 0.0))
        {
            hrtfStatus = "HRTF selected; waiting for audio preparation";
            return;
        }
        hrtfStatus = statusText.isNotEmpty() ? statusText : "Loading " + hrtfDisplayName(file, builtinIndex) + "...";
        request = { file, rate, generation, requestId, builtin, diffuseFieldEqualization, builtinIndex, statusText };
    }
    // The job owns its copy of the request and does not depend on this call's locals.
    hrtfLoaderThread.addJob([this, job = std::move(request)] { runHrtfLoad(job); });
}

void HalvoraAudioProcessor::selectBuiltInHrtf(int builtinIndex)
{
    if (builtinIndex < 1 || builtinIndex > 8)
        return;
    // Held across the nested call, so the remembered switch cannot change between reading it and
    // recording the request.
    const juce::ScopedLock lock(hrtfLock);
    queueHrtfLoad({}, builtinDiffuseFieldEqualization[(size_t) (builtinIndex - 1)], builtinIndex);
}

// Only the newest request may write the status, so a slow older load cannot overwrite a newer
// message.
void HalvoraAudioProcessor::setHrtfStatus(juce::String status, uint64_t requestId)
{
    const juce::ScopedLock lock(hrtfLock);
    if (requestId == hrtfRequestCounter.load(std::memory_order_acquire))
        hrtfStatus = std::move(status);
}

// The returned pointer shares ownership, so the set stays alive for the caller even if a load
// replaces it.
std::shared_ptr<const hlv::HrtfDataset> HalvoraAudioProcessor::getCurrentHrtfDataset() const
{
    const juce::ScopedLock lock(hrtfLock);
    return currentHrtfDataset;
}

// The choice as last asked for; it changes when a request is queued, before its set is loaded.
HalvoraAudioProcessor::HrtfChoice HalvoraAudioProcessor::getRequestedHrtf() const
{
    const juce::ScopedLock lock(hrtfLock);
    return { hrtfFile, hrtfBuiltinId, hrtfDiffuseFieldEqualization };
}

// The choice belonging to the set in hand; it changes when a load publishes its result or is
// rolled back.
HalvoraAudioProcessor::HrtfChoice HalvoraAudioProcessor::getActiveHrtf() const
{
    const juce::ScopedLock lock(hrtfLock);
    return { activeHrtfFile, activeHrtfBuiltinId, activeHrtfDiffuseFieldEqualization };
}

// Decodes or parses the set, equalizes it if asked, then resamples where needed. Failure and
// cancellation both come back as a null dataset with a message, so the caller has one case to
// test.
hlv::HrtfLoadResult HalvoraAudioProcessor::loadHrtf(const HrtfLoadRequest& request)
{
    if (beforeHrtfParse)
        beforeHrtfParse();

    hlv::HrtfLoadResult result;
    if (request.builtin)
    {
        try
        {
            result = hlv::builtinHrtf::decodeSet(request.builtinIndex, request.sampleRate);
        }
        catch (const std::exception& e)
        {
            return { nullptr, -1, e.what() };
        }
    }
    else
    {
        // The callback turns true once this request is stale, letting the loader give up early.
        result = sofaLoader.load(request.file, request.sampleRate,
                                 [this, &request] { return ! isCurrent(request.generation, request.requestId); });
    }

    // Each in-process stage takes a while on a large set; a cancelled load
    // ends between them.
    const auto cancelled = [] { return hlv::JobThread::currentJobShouldExit(); };
    if (cancelled())
        return { nullptr, -1, "HRTF load cancelled" };

    if (result.dataset != nullptr && request.diffuseFieldEqualization)
    {
        try
        {
            // Ends early when the job is cancelled (a new preparation, the
            // processor going) or a newer request makes this one stale.
            const auto shouldStop = [this, &request] {
                if (duringDiffuseFieldEqualization)
                    duringDiffuseFieldEqualization();
                return hlv::JobThread::currentJobShouldExit() || ! isCurrent(request.generation, request.requestId);
            };
            result.dataset = hlv::hrtfEq::applyDiffuseFieldEqualization(
                *result.dataset, request.builtin && request.builtinIndex == 1, shouldStop);
            // A null set here means shouldStop ended the equalization, not that it failed.
            if (result.dataset == nullptr)
                return { nullptr, -1, "HRTF load cancelled" };
        }
        catch (const std::exception& e)
        {
            return { nullptr, -1, std::string("HRTF EQ preparation failed: ") + e.what() };
        }
    }

    if (cancelled())
        return { nullptr, -1, "HRTF load cancelled" };
    // Only built-in set 1 is resampled at this point, after equalization, so the equalization
    // works on the set as decoded.
    if (result.dataset != nullptr && request.builtin && request.builtinIndex == 1)
        result = hlv::resampleDataset(result.dataset, request.sampleRate);
    return result;
}

// Publishes the new set first, then configures the renderers and finally reports it ready. An
// exception after publishing puts the replaced set back.
void HalvoraAudioProcessor::runHrtfLoad(const HrtfLoadRequest& request)
{
    // A cheap exit for jobs overtaken while they waited in the queue.
    if (request.requestId != hrtfRequestCounter.load(std::memory_order_acquire))
        return;

    // The pool swallows exceptions: whatever throws takes the failure path,
    // or the status would stay at "Loading..." with fields naming a set
    // nobody hears.
    std::optional<HrtfInUse> replaced;
    try
    {
        const auto result = loadHrtf(request);
        if (result.dataset == nullptr)
        {
            failHrtfLoad(request, result.message, nullptr);
            return;
        }

        hlv::SpeakerLayout layout;
        {
            const juce::ScopedLock lock(hrtfLock);
            // Checked again under hrtfLock, where new requests are numbered, so no newer choice
            // can slip in between this test and the assignments below.
            if (! isCurrent(request.generation, request.requestId))
                return;
            // Filled only once publishing starts; a failure before that has nothing to roll back.
            replaced = HrtfInUse { currentHrtfDataset, activeHrtfFile, activeHrtfBuiltinId,
                                   activeHrtfDiffuseFieldEqualization };
            currentHrtfDataset = result.dataset;
            hrtfFile = activeHrtfFile = request.file;
            hrtfDiffuseFieldEqualization = activeHrtfDiffuseFieldEqualization = request.diffuseFieldEqualization;
            hrtfBuiltinId = activeHrtfBuiltinId = request.builtinIndex;
            layout = hrtfLayout;
        }

        if (beforeRendererConfiguration)
            beforeRendererConfiguration();

        // May wait for a long time. On false the request was cancelled or overtaken, so the status
        // is left to whoever comes next.
        if (configureRendererWithRetry(result.dataset, layout, request.generation, request.requestId))
        {
            setHrtfStatus(request.statusText.isNotEmpty()
                              ? request.statusText
                              : "Ready: " + hrtfDisplayName(request.file, request.builtinIndex),
                          request.requestId);
            // The new set was built for the base pose; a turned head gets it back.
            if (cameraBridgeClient.isEnabled())
                forceHeadPoseUpdate();
        }
    }
    catch (const std::exception& e)
    {
        failHrtfLoad(request, e.what(), replaced ? &*replaced : nullptr);
    }
    catch (...)
    {
        failHrtfLoad(request, "unexpected failure while loading the HRTF set", replaced ? &*replaced : nullptr);
    }
}

// Undoes a published set if there was one, then either starts the built-in fallback or returns the
// requested choice to the active one. A stale request changes nothing, since a newer one owns the
// fields.
void HalvoraAudioProcessor::failHrtfLoad(const HrtfLoadRequest& request, const juce::String& message,
                                         const HrtfInUse* replaced)
{
    const juce::ScopedLock lock(hrtfLock);
    if (! isCurrent(request.generation, request.requestId))
        return;

    if (replaced != nullptr)
    {
        currentHrtfDataset = replaced->dataset;
        activeHrtfFile = replaced->file;
        activeHrtfBuiltinId = replaced->builtinId;
        activeHrtfDiffuseFieldEqualization = replaced->diffuseFieldEqualization;
    }

    const auto errorText = "SOFA error: " + message;
    // Limited to file requests, so a failing built-in set cannot queue itself again without end.
    if (currentHrtfDataset == nullptr && ! request.builtin)
    {
        // Nothing plays yet (a session naming a damaged file): the built-in
        // set recorded with the request takes over, and the error stays the
        // status so the user learns why the file is not heard.
        const int set = request.builtinIndex;
        queueHrtfRequest({}, builtinDiffuseFieldEqualization[(size_t) (set - 1)], set, errorText);
        return;
    }

    // The requested fields go back to what is actually in hand, so the displayed choice matches
    // the sound.
    hrtfFile = activeHrtfFile;
    hrtfBuiltinId = activeHrtfBuiltinId;
    hrtfDiffuseFieldEqualization = activeHrtfDiffuseFieldEqualization;
    hrtfStatus = errorText;
}

// Offers the set to the direct, early and late renderers until all three have taken it, or until
// the job is cancelled or stale. It runs on the loader thread and may block there.
bool HalvoraAudioProcessor::configureRendererWithRetry(const std::shared_ptr<const hlv::HrtfDataset>& dataset,
                                                       const hlv::SpeakerLayout& layout, uint64_t generation,
                                                       uint64_t requestId)
{
    // While this is set, applyHeadPose returns at its first check and does not compete for the
    // renderers' banks.
    configuringRenderers.store(true);
    struct ResetFlag
    {
        std::atomic<bool>& flag;
        // Clears the flag on every way out, exceptions included; left set, it would block head
        // poses for good.
        ~ResetFlag() { flag.store(false); }
    } resetFlag { configuringRenderers };

    hlv::ListenerPose pose;
    {
        const juce::ScopedLock lock(listenerPoseLock);
        pose = listenerPose;
    }
    // Only the direct renderer gets the layout turned into the head's frame; the other two take
    // the room layout or the pose themselves.
    const auto headRelative = hlv::tracking::makeHeadRelativeLayout(layout, pose);

    if (! isCurrent(generation, requestId) || dataset == nullptr)
        return false;

    // Each renderer is configured once; a retry round tries those still missing.
    bool directDone = false, earlyDone = false, lateDone = false;
    auto tryRenderers = [&] {
        const juce::ScopedLock lock(rendererLock);
        // Preparation does not wait for a running load: it bumps the
        // generation before it takes this lock, so a stale set never lands
        // in renderers prepared for another rate.
        if (! isCurrent(generation, requestId))
            return false;
        // A pending bank of 0 or more has not been taken over yet, so configuring waits for a
        // negative index. The done flag keeps later rounds from configuring the same renderer
        // twice.
        if (! directDone)
            directDone = directRenderer.pendingBank.load(std::memory_order_acquire) < 0
                         && directRenderer.configure(*dataset, headRelative,
                                                     hlv::HrtfInterpolationMode::weightedNeighbours, true, 2);
        if (! earlyDone)
            earlyDone = earlyReflectionRenderer.renderer.pendingBank.load(std::memory_order_acquire) < 0
                        && earlyReflectionRenderer.configure(*dataset, layout, pose, true, true);
        if (! lateDone)
        {
            // A pending late bank counts as busy only while the directional amount is above zero,
            // the same rule as in roomRenderersBusy.
            const bool lateBusy = lateReverbRenderer.directionalAmount.load(std::memory_order_relaxed) > 0.0f
                                  && lateReverbRenderer.renderer.pendingBank.load(std::memory_order_acquire) >= 0;
            lateDone = ! lateBusy && lateReverbRenderer.configureDirectionalHrtf(*dataset, pose);
        }
        return directDone && earlyDone && lateDone;
    };

    if (tryRenderers())
        return true;
    if (! isCurrent(generation, requestId))
        return false;

    setHrtfStatus("HRTF loaded; waiting for audio processing", requestId);
    // There is no time limit, because banks may stay pending until audio runs. The renderer lock
    // is free during each 20 ms sleep, and staleness is checked again after it.
    for (;;)
    {
        if (hlv::JobThread::currentJobShouldExit())
            return false;
        juce::Thread::sleep(20);
        if (! isCurrent(generation, requestId))
            return false;
        if (tryRenderers())
            return true;
    }
}

// Carries a changed loudspeaker layout to everything derived from it. hrtfLayout must be replaced
// before the last two calls: the modal coupling reads it, and so does the head-pose callback that
// rebuilds the renderers.
void HalvoraAudioProcessor::updatePendingHrtfLayout()
{
    // A pending calibration request stays: the correction in force was
    // fitted for the layout before this one.
    const juce::ScopedLock preparation(preparationLock);
    roomCalibration.invalidate();
    geometricReverbExcitation.setScene(getRoomDescription(), speakerLayoutManager.layout,
                                       currentListenerPose().position);
    {
        const juce::ScopedLock lock(hrtfLock);
        hrtfLayout = speakerLayoutManager.layout;
    }
    updateLateReverbModalCoupling();
    forceHeadPoseUpdate();
}
