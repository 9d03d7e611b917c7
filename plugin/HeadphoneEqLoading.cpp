/*
 * Loads a chosen file straight into the processor's headphone-EQ holder.
 */
#include "plugin/PluginProcessor.h"

#include "engine/binaural/HeadphoneEqFile.h"

bool HalvoraAudioProcessor::loadHeadphoneEqFile(const juce::File& file, juce::String& error)
{
    return hlv::HeadphoneEqFile::load(file, headphoneEq, error);
}
