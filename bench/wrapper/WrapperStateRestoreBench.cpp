// Restoring hostile host state through the built bundle's IComponent::setState:
// the plug-in's own chunk followed by the framework's private data with many
// distinct names, which the framework's value-tree reader would take in time
// quadratic in their number, at 64 KiB to 16 MiB in all; and the chunk with
// the wrapper's own private data for comparison.
#include "tests/support/HostileStateForms.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{
// A chunk as a host hands it over: a stream that can only be read and sought.
class ChunkStream final : public Steinberg::IBStream
{
public:
    explicit ChunkStream(const juce::MemoryBlock& chunk) : bytes(chunk) {}

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::IBStream::iid)
            || Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown::iid))
        {
            addRef();
            *object = this;
            return Steinberg::kResultOk;
        }
        *object = nullptr;
        return Steinberg::kNoInterface;
    }
    // Lives on the stack of the caller, which outlives every reference.
    Steinberg::uint32 PLUGIN_API addRef() override { return (Steinberg::uint32) ++references; }
    Steinberg::uint32 PLUGIN_API release() override { return (Steinberg::uint32) --references; }

    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesRead) override
    {
        const auto count = (Steinberg::int32) juce::jmin((juce::int64) juce::jmax(numBytes, 0), (juce::int64) bytes.getSize() - position);
        std::memcpy(buffer, static_cast<const char*>(bytes.getData()) + position, (size_t) count);
        position += count;
        if (numBytesRead != nullptr)
            *numBytesRead = count;
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API write(void*, Steinberg::int32, Steinberg::int32*) override { return Steinberg::kNotImplemented; }
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        const auto base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : (juce::int64) bytes.getSize();
        if (base + pos < 0 || base + pos > (juce::int64) bytes.getSize())
            return Steinberg::kResultFalse;
        position = base + pos;
        if (result != nullptr)
            *result = position;
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override
    {
        if (pos == nullptr)
            return Steinberg::kInvalidArgument;
        *pos = position;
        return Steinberg::kResultTrue;
    }

private:
    const juce::MemoryBlock& bytes;
    juce::int64 position = 0;
    std::atomic<int> references { 1 };
};

struct Bundle
{
    Bundle()
    {
        // The plug-in's update check goes to a closed port on this machine.
        setenv("https_proxy", "http://127.0.0.1:9", 1);
        setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
        juce::OwnedArray<juce::PluginDescription> descriptions;
        // The bundle holds its binary two folders down.
        const auto bundlePath = juce::File(HLV_VST3_BINARY_DIR).getParentDirectory().getParentDirectory();
        format.findAllTypesForFile(descriptions, bundlePath.getFullPathName());
        juce::String error;
        if (descriptions.size() == 1)
            instance = format.createInstanceFromDescription(*descriptions[0], 48000.0, 512, error);
        if (instance == nullptr)
            return;
        component = static_cast<Steinberg::Vst::IComponent*>(instance->getPlatformSpecificData());

        // The host's chunk wraps the component's state in its "IComponent"
        // element; the plug-in's own blob is its first 8 + length bytes.
        juce::MemoryBlock hostState, componentState;
        instance->getStateInformation(hostState);
        if (auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), (int) hostState.getSize()))
            if (auto* element = xml->getChildByName("IComponent"))
                componentState.fromBase64Encoding(element->getAllSubText());
        if (componentState.getSize() > 8)
            ownChunk = juce::MemoryBlock(componentState.getData(),
                                         8 + (size_t) juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(componentState.getData(), 4)));
    }

    juce::ScopedJuceInitialiser_GUI initialiser;
    juce::VST3PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    Steinberg::Vst::IComponent* component = nullptr;
    juce::MemoryBlock ownChunk;
};

// Lives until the process ends: the bundle must not be unloaded from the exit
// handlers.
Bundle& bundle()
{
    static auto* loaded = new Bundle();
    return *loaded;
}

void restore(benchmark::State& state, const juce::MemoryBlock& chunk)
{
    auto& loaded = bundle();
    for (auto _ : state)
    {
        ChunkStream stream(chunk);
        loaded.component->setState(&stream);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) chunk.getSize());
    state.counters["bytes"] = (double) chunk.getSize();
}

void restoreWithDistinctNames(benchmark::State& state, bool asChildren)
{
    auto& loaded = bundle();
    if (loaded.component == nullptr || loaded.ownChunk.isEmpty())
    {
        state.SkipWithError("the bundle did not load from " HLV_VST3_BINARY_DIR);
        return;
    }
    const int privateBytes = (int) state.range(0) - (int) loaded.ownChunk.getSize() - 64;
    const auto privateData = hlvtest::privateDataWithDistinctNames(asChildren, 1 << 30, privateBytes);
    restore(state, hlvtest::withPrivateData(loaded.ownChunk, privateData));
}

void WrapperRestoreDistinctProperties(benchmark::State& state) { restoreWithDistinctNames(state, false); }
void WrapperRestoreDistinctChildTrees(benchmark::State& state) { restoreWithDistinctNames(state, true); }

// The wrapper's own private data (bypass on), read as always.
void WrapperRestoreOwnPrivateData(benchmark::State& state)
{
    auto& loaded = bundle();
    if (loaded.component == nullptr || loaded.ownChunk.isEmpty())
    {
        state.SkipWithError("the bundle did not load from " HLV_VST3_BINARY_DIR);
        return;
    }
    restore(state, hlvtest::withPrivateData(loaded.ownChunk, hlvtest::privateDataWithDistinctNames(false, 0)));
}
} // namespace

BENCHMARK(WrapperRestoreDistinctProperties)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(WrapperRestoreDistinctChildTrees)->RangeMultiplier(4)->Range(1 << 16, 1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(WrapperRestoreOwnPrivateData)->Unit(benchmark::kMillisecond);
