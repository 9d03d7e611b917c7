/*
 * Connects the host's audio callbacks to the binaural and room engines. Preparation sizes the
 * engines under preparationLock, then leaves the slow work to background threads: loading an HRTF
 * set, calibrating and recomputing the room model. Each audio block goes from input channels
 * through the routing matrix to loudspeaker feeds, then to a stereo pair that gets the room sound,
 * headphone EQ and output gain. A prepared block size of 0 marks the processor as unprepared, and
 * the callback then outputs silence. While no HRTF bank is active, an optional plain downmix
 * stands in for the binaural render.
 */
#include "plugin/PluginProcessor.h"
#include "plugin/BusLayouts.h"
#include "plugin/BypassPassThrough.h"
#include "plugin/InputGathering.h"
#include "plugin/OutputStage.h"
#include "plugin/RoutingMix.h"
#include "engine/SampleRateLimits.h"
#include "ui/PluginEditor.h"

HalvoraAudioProcessor::HalvoraAudioProcessor() : HalvoraAudioProcessor(hlv::SofaHelperLoader::defaultLimits()) {}

HalvoraAudioProcessor::HalvoraAudioProcessor(const hlv::ContainedProcess::Limits& sofaHelperLimits,
                                             std::string sofaHelperPath)
    : juce::AudioProcessor(makeDefaultBuses()),
      juce::Thread("HLV room-model updates"),
      parameterState(*this, nullptr, "HLV_STATE", createParameterLayout()),
      sofaLoader(std::move(sofaHelperPath), sofaHelperLimits)
{
    // The pose comes first because the preset layout is built around it.
    listenerPose.position = hlv::coordinates::referenceListeningPosition;
    speakerLayoutManager.presetIndex = 0;
    speakerLayoutManager.layout = hlv::createSpeakerLayoutPreset(0, listenerPose);
    routingMatrix.resetToDiagonal(16, 2, true);

    cachedParameters.attach(parameterState);
    busFacts = hlv::findBusFacts(*this);
    hrtfPoseUpdateController.start();
    synchroniseSpatialStateFromParameters();
    // Started last, so the thread finds the scene and the parameter cache already set up.
    startThread(juce::Thread::Priority::low);
}

HalvoraAudioProcessor::~HalvoraAudioProcessor()
{
    // Every worker is asked to stop and then joined without a time-out: a
    // thread killed by force can leave locks held and take the host down.
    signalThreadShouldExit();
    // The thread may be waiting on this event, so it is signalled before the join; otherwise the
    // join without a time-out could wait for a wake-up that nobody sends.
    roomModelWakeEvent.signal();
    stopThread(-1);
    // Only after the join: the room-model thread passes layout requests on to the message thread,
    // and could post another update if it were still running.
    cancelPendingUpdate();
    cameraBridgeClient.stop();
    hrtfPoseUpdateController.stop();
    // Makes a load that is still running stale before the loader is stopped.
    generationCounter.fetch_add(1);
    // A job still parsing would write into the members destroyed after this
    // body: it is told to end and waited for.
    hrtfLoaderThread.stop();
}

juce::AudioProcessor::BusesProperties HalvoraAudioProcessor::makeDefaultBuses()
{
    const auto description = hlv::host::describeBuses(hlv::host::defaultBusesForCurrentHost());
    BusesProperties properties;
    for (const auto& input : description.inputs)
        properties = properties.withInput(input.name, input.layout, true);
    return properties.withOutput(description.output.name, description.output.layout, true);
}

const juce::String HalvoraAudioProcessor::getName() const { return "Halvora (HLV)"; }
double HalvoraAudioProcessor::getTailLengthSeconds() const { return 3.0; }
bool HalvoraAudioProcessor::acceptsMidi() const { return false; }
bool HalvoraAudioProcessor::producesMidi() const { return false; }
bool HalvoraAudioProcessor::isMidiEffect() const { return false; }
bool HalvoraAudioProcessor::hasEditor() const { return true; }
int HalvoraAudioProcessor::getNumPrograms() { return 1; }
int HalvoraAudioProcessor::getCurrentProgram() { return 0; }
void HalvoraAudioProcessor::setCurrentProgram(int) {}
// The VST3 wrapper lists a program whenever there is one; hosts and the SDK's
// validator expect every listed program to have a name.
const juce::String HalvoraAudioProcessor::getProgramName(int index) { return index == 0 ? "Default" : juce::String(); }
void HalvoraAudioProcessor::changeProgramName(int, const juce::String&) {}

juce::AudioProcessorValueTreeState::ParameterLayout HalvoraAudioProcessor::createParameterLayout()
{
    return hlv::parameters::createLayout();
}

bool HalvoraAudioProcessor::isBusesLayoutSupported(const BusesLayout& layout) const
{
    return hlv::host::isLayoutSupported(wrapperType, getBusCount(true), layout);
}

juce::AudioProcessorEditor* HalvoraAudioProcessor::createEditor()
{
    // The VST3 wrapper catches nothing: an editor that cannot be built means
    // no window, never an exception inside the host.
    try
    {
        // The unique_ptr owns the editor only until release(); after that the caller has to delete
        // it.
        return std::make_unique<HalvoraAudioProcessorEditor>(*this).release();
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

// The range test is a negated "inside" test so that NaN, which fails both comparisons, becomes 0
// as well.
void HalvoraAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // A rate that is not finite, negative or beyond what the engines are sized
    // for would reach their float-to-integer conversions: it prepares as a
    // rate of 0 does (unprepared: no HRTF set loads, the room model waits).
    if (! (sampleRate >= 0.0 && sampleRate <= hlv::maximumSampleRate))
        sampleRate = 0.0;
    // Shared with releaseResources(), so preparing and releasing never overlap.
    const juce::ScopedLock preparation(preparationLock);
    try
    {
        prepareLocked(sampleRate, maximumExpectedSamplesPerBlock);
    }
    catch (const std::exception&)
    {
        // A failed allocation must not unwind into the host: stay unprepared,
        // which makes the audio callback output silence.
        preparedSampleRate.store(0.0);
        // processBlock() tests this value and clears the buffer when it is below 1.
        preparedBlockSize.store(0);
    }
}

// The caller holds preparationLock. An exception may leave here halfway through; prepareToPlay()
// then marks the processor unprepared.
void HalvoraAudioProcessor::prepareLocked(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // A running load is told to stop and not waited for: it is stale from
    // here on and stores nothing, and the queue runs the new one after it.
    generationCounter.fetch_add(1);
    hrtfLoaderThread.cancelAll(0);

    busFacts = hlv::findBusFacts(*this);
    // A host that announces 0 samples still gets a block of 1, so a stored 0 keeps its single
    // meaning of unprepared.
    const int preparedBlock = std::max(1, maximumExpectedSamplesPerBlock);
    preparedSampleRate.store(sampleRate);
    preparedBlockSize.store(preparedBlock);

    stereoScratch.setSize(2, preparedBlock, false, false, false);
    // The downmix gain ramps over 20 ms: 960 steps at 48000 Hz. A rate of 0 gives no steps, and
    // the gain then jumps straight to its target.
    debugDownmixGain.reset(std::max(0, (int) std::floor(0.02 * sampleRate)));
    debugDownmixGain.setCurrentAndTargetValue(0.0f);

    headphoneEq.prepare(sampleRate);
    // A calibration that this preparation cancels, or one that never
    // finished, is asked for again below.
    const auto calibrationStatus = roomCalibration.getStatus();
    // The test relies on how the status texts begin, so rewording them in the calibration would
    // stop the restart below.
    const bool calibrationCancelled = calibrationStatus.startsWith("Calibrating")
                                      || calibrationStatus.startsWith("Calibration cancelled");
    roomCalibration.prepare(sampleRate, preparedBlock);

    const int speakers = (int) speakerLayoutManager.layout.speakers.size();
    routingMatrix.prepare(sampleRate, preparedBlock, getTotalNumInputChannels(), speakers);

    prepareModalBank(sampleRate, preparedBlock);

    {
        // Held over all the renderers, so that a thread taking this lock never sees some prepared
        // for the new rate and others for the old one.
        const juce::ScopedLock renderers(rendererLock);
        directRenderer.prepare(sampleRate, preparedBlock);
        prepareEarlyReflections(sampleRate, preparedBlock);
        hlv::ListenerPose pose;
        {
            // Taken inside rendererLock and only for the copy. Code that already holds
            // listenerPoseLock must not ask for rendererLock, or the two could deadlock.
            const juce::ScopedLock poseLock(listenerPoseLock);
            pose = listenerPose;
        }
        distanceDrrProcessor.prepare(sampleRate, preparedBlock, speakerLayoutManager.layout, pose.position);
        prepareRoomStages(sampleRate, preparedBlock);
    }

    updateRoutingSpeakerDelays();
    updatePendingHrtfLayout();

    juce::File storedFile;
    bool storedFlag = true;
    {
        // The choice is copied out so that the file check below touches the disk without holding
        // hrtfLock.
        const juce::ScopedLock lock(hrtfLock);
        storedFile = hrtfFile;
        storedFlag = hrtfDiffuseFieldEqualization;
    }
    // A chosen file that no longer exists falls through to the built-in set.
    if (storedFile.getFullPathName().isNotEmpty() && storedFile.existsAsFile())
        queueHrtfLoad(storedFile, storedFlag, 0);
    else
    {
        // The lock stays held during the call; juce::CriticalSection is re-entrant, so the same
        // thread may take it again. Ids count from 1 and the array from 0: id 3 reads entry 2, and
        // an id must stay within 1 to 8.
        const juce::ScopedLock lock(hrtfLock);
        queueHrtfLoad({}, builtinDiffuseFieldEqualization[(size_t) (hrtfBuiltinId - 1)], hrtfBuiltinId);
    }

    // The "REFERENCE" child plus one per stored source, as a restore counts.
    const auto calibrationState = roomCalibration.createState();
    if (! calibrationState.isValid() || calibrationState.getNumChildren() < 2 || calibrationCancelled
        || calibrationRequested.load(std::memory_order_acquire))
    {
        // The flag is set before the wake-up, so the woken thread finds the request.
        calibrationRequested.store(true, std::memory_order_release);
        wakeRoomModelThread();
    }
    requestRoomModelUpdate();
}

// Copies the layout's alignment delays into the routing matrix. Every slot is written, so entries
// beyond the current layout return to 0 instead of keeping the delays of a larger one. A delay of
// 0.5 is stored as 0.12, while NaN and infinity become 0 rather than the limit.
void HalvoraAudioProcessor::updateRoutingSpeakerDelays()
{
    const auto& speakers = speakerLayoutManager.layout.speakers;
    for (int s = 0; s < hlv::RoutingMatrix::maxChannels; ++s)
    {
        const float delay = s < (int) speakers.size() ? speakers[(size_t) s].alignmentDelay : 0.0f;
        routingMatrix.speakerDelay[(size_t) s].store(std::isfinite(delay) ? juce::jlimit(0.0f, 0.12f, delay) : 0.0f,
                                                     std::memory_order_release);
    }
}

void HalvoraAudioProcessor::releaseResources()
{
    const juce::ScopedLock preparation(preparationLock);
    roomCalibration.invalidate();
    preparedSampleRate.store(0.0);
    // From here on new audio blocks are silent. The routing matrix keeps its blockSize, which is
    // why processBlock() tests the prepared size as well.
    preparedBlockSize.store(0);
    if (! stereoScratch.hasBeenCleared())
        stereoScratch.clear();
    debugDownmixGain.setCurrentAndTargetValue(0.0f);
    // The delay memory, feeds and write position are reset together, so the next playback does not
    // start with old audio.
    std::fill(routingMatrix.delayMemory.begin(), routingMatrix.delayMemory.end(), 0.0f);
    routingMatrix.feedBuffer.clear();
    routingMatrix.writePosition = 0;

    {
        // Has its own scope so that modalLock is released before rendererLock is taken.
        const juce::ScopedLock modal(modalLock);
        modalResonatorBank.reset();
    }

    const juce::ScopedLock renderers(rendererLock);
    directRenderer.reset();
    releaseEarlyReflections();
    distanceDrrProcessor.reset();
    releaseRoomStages();
}

void HalvoraAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Decaying filter and reverb tails reach denormal values, which can be very slow to compute.
    juce::ScopedNoDenormals noDenormals;
    using P = hlv::parameters::Cached;

    // The limit of 64 matches the size of the input pointer array below.
    const int inputChannels = juce::jlimit(0, 64, getTotalNumInputChannels());
    lastInputChannelCount.store(inputChannels, std::memory_order_relaxed);
    if (routingMatrix.inputCount.load(std::memory_order_acquire) != inputChannels)
    {
        routingMatrix.inputCount.store(inputChannels, std::memory_order_release);
        const int speakers = routingMatrix.speakerCount.load(std::memory_order_acquire);
        routingMatrix.speakerCount.store(juce::jlimit(0, 64, speakers), std::memory_order_release);
    }

    // Worked out at preparation; a layout changed since is worked out here,
    // without allocating.
    const auto facts = busFacts.describes(*this) ? busFacts : hlv::findBusFacts(*this);
    const auto gathered = hlv::gatherInputs(facts, buffer);
    const int leftIndex = facts.leftIndex, rightIndex = facts.rightIndex, outputChannels = facts.outputChannels;
    // The host may deliver more samples than it announced, so the block is cut into pieces the
    // routing matrix was prepared for.
    const int subBlock = routingMatrix.blockSize;
    // A sub-block size of 0 would keep the loop below from ever advancing, and an ear index
    // outside the buffer would give an invalid write pointer.
    if (subBlock < 1 || getPreparedBlockSize() < 1 || getBusCount(false) < 1 || leftIndex < 0 || rightIndex < 0
        || leftIndex >= outputChannels || rightIndex >= outputChannels || rightIndex >= buffer.getNumChannels()
        || leftIndex >= buffer.getNumChannels())
    {
        // The buffer still holds the host's input, which would otherwise be heard as output.
        if (! buffer.hasBeenCleared())
            buffer.clear();
        return;
    }

    // Only tried, because waiting for another thread here could cause a dropout. The result is
    // passed to the modal block control below, and a lock that was obtained is held until the
    // method returns.
    const juce::GenericScopedTryLock<juce::CriticalSection> modalTryLock(modalLock);

    noticeHostSpeakerLayout();

    // Read once, so that all stages of this block work from the same values even if the host
    // changes a parameter meanwhile.
    const auto parameters = cachedParameters.readBlock();
    if (afterBlockParametersRead)
        afterBlockParametersRead();

    // -20 dB gives 0.1; -100 dB and below give exactly 0, so the bottom of the range is true
    // silence.
    auto decibelsToGain = [](float db) { return db <= -100.0f ? 0.0f : std::pow(10.0f, db / 20.0f); };
    const float inputGain = decibelsToGain(parameters.get(P::inputGainDb));
    const float outputGain = decibelsToGain(parameters.get(P::debugOutputGainDb));
    // A percentage becomes 0 to 1: 50 gives 0.5 and 150 is held at 1. The same amount drives the
    // distance stage, the near field and the room control.
    const float distanceAmount = juce::jlimit(0.0f, 1.0f, parameters.get(P::distanceDrrAmount) * 0.01f);
    distanceDrrProcessor.setAmount(distanceAmount);
    directRenderer.nearFieldAmount = distanceAmount;
    const auto room = controlRoomForBlock(parameters, distanceAmount);
    applyEarlyAndModalBlockControl(parameters, modalTryLock.isLocked());
    const bool debugDownmixEnabled = parameters.getSwitch(P::debugDownmixEnabled);

    const int samples = buffer.getNumSamples();
    const int outputOffset = getChannelIndexInProcessBlockBuffer(false, 0, 0);
    float* left = buffer.getWritePointer(outputOffset + leftIndex);
    float* right = buffer.getWritePointer(outputOffset + rightIndex);

    // Inputs and outputs share the host's channels: each sub-block reads its
    // inputs into the routing rings before it writes the same range of output.
    float* pair[2] = { left, right };
    // Wraps the host's own channel memory without copying, so whatever is rendered into it is
    // already in the output.
    juce::AudioBuffer<float> hostStereo(pair, 2, samples);

    float peakLeft = 0.0f, peakRight = 0.0f;
    // With 1100 samples and a sub-block of 512 the passes take 512, 512 and 76 samples.
    for (int start = 0; start < samples; start += subBlock)
    {
        const int n = std::min(samples - start, subBlock);

        std::array<const float*, 64> inputs {};
        for (int i = 0; i < gathered.count; ++i)
        {
            const float* source = gathered.channels[(size_t) i];
            inputs[(size_t) i] = source != nullptr ? source + start : nullptr;
            if (source == nullptr)
                continue;
            // The level is the larger of the maximum and the negated minimum. With gain 2 and
            // samples from -0.9 to 0.5 these are 1.0 and 1.8, so the meter shows 1.8. Even inputs
            // feed the left meter, odd ones the right.
            const float peak = std::abs(inputGain) * juce::FloatVectorOperations::findMaximum(source + start, n);
            const float trough = std::abs(inputGain) * -juce::FloatVectorOperations::findMinimum(source + start, n);
            float& meter = (i % 2 == 0) ? peakLeft : peakRight;
            meter = std::max({ meter, peak, trough });
        }

        hlv::mixRoutingMatrix(routingMatrix, inputs.data(), gathered.count, inputGain, n);
        const int speakers = routingMatrix.speakerCount.load(std::memory_order_acquire);
        publishSoundingSpeakers(routingMatrix.feedBuffer, speakers, n);

        // Points to the newest version of the feeds. A stage that returns false has nothing to
        // replace, and the previous buffer stays in use.
        const juce::AudioBuffer<float>* currentFeeds = &routingMatrix.feedBuffer;
        if (roomCalibration.process(*currentFeeds, speakers, n))
            currentFeeds = &roomCalibration.getWorkBuffer();

        const int distanceSpeakers = std::min({ currentFeeds->getNumChannels(), speakers, 64 });
        // Kept apart from currentFeeds: the distance-treated signal goes only to the direct
        // render, while the room stage below receives the feeds from before this step.
        const auto* renderInput = distanceDrrProcessor.process(*currentFeeds, n, distanceSpeakers)
                                      ? &distanceDrrProcessor.getWorkBuffer()
                                      : currentFeeds;

        // A negative index means no HRTF bank is active yet.
        if (directRenderer.activeBank.load(std::memory_order_acquire) >= 0)
            directRenderer.process(*renderInput, speakers, hostStereo, start, n);
        else
            renderDebugDownmix(*renderInput, speakers, debugDownmixEnabled, left + start, right + start, n);

        // Runs before the room is mixed in, so these filters do not act on the wet signal.
        modalResonatorBank.processPeakingFilters(hostStereo, start, n);
        renderRoomSubBlock(hostStereo, start, n, *currentFeeds, speakers, room);
    }
    inputPeakLeft.store(peakLeft, std::memory_order_relaxed);
    // With a single input the right meter repeats the left one instead of staying at zero.
    inputPeakRight.store(gathered.count > 1 ? peakRight : peakLeft, std::memory_order_relaxed);

    // Runs once over the whole block, after every sub-block has been rendered.
    hlv::OutputStage::process(headphoneEq, buffer, outputChannels, leftIndex, rightIndex, outputGain,
                              { outputPeakLeft, outputPeakRight });
}

// Sums all feeds into the same signal for both ears. It overwrites the outputs even when disabled,
// because they still hold the host's input.
void HalvoraAudioProcessor::renderDebugDownmix(const juce::AudioBuffer<float>& feeds, int speakers, bool enabled,
                                               float* left, float* right, int n) noexcept
{
    const int sources = std::min(feeds.getNumChannels(), speakers);
    const int k = std::min(feeds.getNumSamples(), n);
    if (k <= 0)
        return;
    // Setting an unchanged target does not restart the ramp, so this may run for every sub-block.
    // Three feeds at 0.2 sum to 0.6 and leave at 0.3 once the gain has reached 0.5.
    debugDownmixGain.setTargetValue(enabled ? 0.5f : 0.0f);
    for (int t = 0; t < k; ++t)
    {
        float sum = 0.0f;
        for (int s = 0; s < sources; ++s)
            sum += feeds.getSample(s, t);
        const float value = sum * debugDownmixGain.getNextValue();
        left[t] = value;
        right[t] = value;
    }
}

void HalvoraAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    hlv::host::applyBypassPassThrough(*this, buffer);
}

juce::String HalvoraAudioProcessor::getHrtfStatus() const
{
    // The text is copied under the lock, since another thread may replace it at any time.
    const juce::ScopedLock lock(hrtfLock);
    return hrtfStatus;
}

juce::String HalvoraAudioProcessor::getCurrentPresetName() const
{
    const juce::ScopedLock lock(presetNameLock);
    return currentPresetName;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The JUCE plug-in wrapper calls this factory and owns the returned processor.
    return new HalvoraAudioProcessor();
}
