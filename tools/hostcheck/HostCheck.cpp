#include <juce_audio_processors/juce_audio_processors.h>
#include <iostream>

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI init;
    if (argc < 2) { std::cerr << "usage: hlv_hostcheck BUNDLE\n"; return 2; }
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, argv[1]);
    for (auto* d : found)
        std::cout << d->name << " " << d->manufacturerName << " " << d->version << "\n";
    return found.isEmpty() ? 1 : 0;
}
