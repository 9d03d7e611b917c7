#include "plugin/PluginProcessor.h"
#include "plugin/BusLayouts.h"
#include "plugin/BypassPassThrough.h"
#include "ui/PluginEditor.h"

HalvoraAudioProcessor::HalvoraAudioProcessor()
    : juce::AudioProcessor(makeDefaultBuses()),
      juce::Thread("HLV room-model updates"),
      parameterState(*this, nullptr, "HLV_STATE", createParameterLayout())
{
    cachedParameters.attach(parameterState);
    startThread(juce::Thread::Priority::low);
}

HalvoraAudioProcessor::~HalvoraAudioProcessor()
{
    signalThreadShouldExit();
    roomModelWakeEvent.signal();
    stopThread(5000);
    cancelPendingUpdate();
    generationCounter.fetch_add(1);
    hrtfLoaderPool.removeAllJobs(true, 10000);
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
const juce::String HalvoraAudioProcessor::getProgramName(int) { return {}; }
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
        return std::make_unique<HalvoraAudioProcessorEditor>(*this).release();
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

void HalvoraAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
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
        preparedBlockSize.store(0);
    }
}

void HalvoraAudioProcessor::prepareLocked(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    generationCounter.fetch_add(1);
    hrtfLoaderPool.removeAllJobs(true, 10000);

    const int preparedBlock = std::max(1, maximumExpectedSamplesPerBlock);
    preparedSampleRate.store(sampleRate);
    preparedBlockSize.store(preparedBlock);

    stereoScratch.setSize(2, preparedBlock, false, false, false);
    debugDownmixGain.reset((int) std::floor(0.02 * sampleRate));
    debugDownmixGain.setCurrentAndTargetValue(0.0f);

    roomModelGeneration.fetch_add(1);
    roomModelWakeEvent.signal();
}

void HalvoraAudioProcessor::releaseResources()
{
    const juce::ScopedLock preparation(preparationLock);
    preparedSampleRate.store(0.0);
    preparedBlockSize.store(0);
    if (! stereoScratch.hasBeenCleared())
        stereoScratch.clear();
    debugDownmixGain.setCurrentAndTargetValue(0.0f);
}

void HalvoraAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    buffer.clear();
}

void HalvoraAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    hlv::host::applyBypassPassThrough(*this, buffer);
}

void HalvoraAudioProcessor::getStateInformation(juce::MemoryBlock&) {}
void HalvoraAudioProcessor::setStateInformation(const void*, int) {}

juce::String HalvoraAudioProcessor::getHrtfStatus() const
{
    const juce::ScopedLock lock(hrtfLock);
    return hrtfStatus;
}

juce::String HalvoraAudioProcessor::getCurrentPresetName() const
{
    const juce::ScopedLock lock(presetNameLock);
    return currentPresetName;
}

void HalvoraAudioProcessor::handleAsyncUpdate() {}

void HalvoraAudioProcessor::run()
{
    while (! threadShouldExit())
        roomModelWakeEvent.wait(1000);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new HalvoraAudioProcessor();
}
