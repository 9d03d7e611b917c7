// The one-line room summaries the editor's timer polls. They read parameters,
// the room tables and single values the renderers publish, without a lock.
#include "plugin/PluginProcessor.h"

namespace
{
// A string_view need not end in a zero, so the length is passed along with the pointer.
juce::String nameOf(std::string_view name) { return juce::String(name.data(), name.size()); }
} // namespace

juce::String HalvoraAudioProcessor::getRoomMaterialSummary() const
{
    // The preset and the room size are read from the parameters separately, so a change between
    // the two reads can mix old and new until the next poll. Without a valid estimate the text is
    // the preset name alone.
    const auto preset = getEffectiveRoomPreset();
    const auto estimate = hlv::ReverbEstimator::estimate(getRoomDescription(), preset);
    auto text = nameOf(preset.name);
    if (estimate.valid)
        text << " | RT60 125 Hz " << juce::String(estimate.bands[1].rt60Seconds, 2) << " s | 1 kHz "
             << juce::String(estimate.bands[4].rt60Seconds, 2) << " s";
    return text;
}

juce::String HalvoraAudioProcessor::getEarlyReflectionsSummary() const
{
    // The two counts are loaded independently and may belong to different updates, which suits a
    // display only. The 20 Hz is fixed text, not a measurement.
    return "Early reflections: " + juce::String(earlyReflectionRenderer.activePathCount.load(std::memory_order_relaxed))
           + " active paths / " + juce::String(earlyReflectionRenderer.candidateCount.load(std::memory_order_relaxed))
           + " candidates / geometry " + juce::String(20) + " Hz";
}

juce::String HalvoraAudioProcessor::getLateReverbSummary() const
{
    const int network = lateReverbRenderer.activeNetwork.load(std::memory_order_relaxed);
    // The custom network is tested before the clamp, which would otherwise show it under a
    // built-in preset's name.
    const auto name = network == hlv::LateReverbRenderer::customNetwork
                          ? nameOf(hlv::customMaterialsPresetName)
                          : nameOf(hlv::presets[(size_t) juce::jlimit(0, 3, network)].name);
    const bool directional = lateReverbRenderer.directionalAmount.load(std::memory_order_relaxed) > 0.0f;
    return "Late reverb: " + name + " / 4 bands / 32 delay lines / directional field "
           + (directional ? "8 world directions" : "CPU bypassed");
}
