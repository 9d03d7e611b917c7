// Loads the built VST3 bundle the way a host does and checks what a host
// relies on: the factory, the description, parameters, buses, audio, bypass
// and the editor in a host window.
#include "TestDisplay.h"
#include "tests/support/HangBound.h"
#include "tests/support/HostileStateForms.h"
#include "tools/unloadcheck/UnloadCheck.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <dlfcn.h>
#include <cmath>
#include <functional>
#include <vector>
#include <iostream>
#include <memory>
#include <random>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace
{
using Set = juce::AudioChannelSet;

// Both counters belong to the whole run: check() raises one of them per call, and main turns them
// into the summary line and the exit code. A failed check does not stop anything, so one run can
// report several failures.
int passed = 0;
int failed = 0;

// The text in `what` is built before the call, also when the check passes, so its expressions have
// to be valid in both cases. Nothing is thrown and nothing is returned: a caller that needs the
// tested pointer afterwards has to test it again and leave by itself, as the callers here do.
void check(bool ok, const juce::String& what)
{
    if (ok)
        ++passed;
    else
    {
        ++failed;
        std::cout << "FAILED: " << what << "\n";
    }
}

// One row of the parameter list a host sees. The range is given in plain units, while the VST3
// side works with values from 0 to 1; normalisedDefault() converts between them. `skew` is the
// exponent of that conversion, so 1 means linear.
struct ExpectedParameter
{
    const char* name;
    float start, end, skew, defaultValue;
    int choices; // 0 for floats, 2 for switches, n for lists
};

// The order is part of what is tested: row i is compared with the host's parameter i, and the
// index constants further down (4, 6, 16, 18, 21, 22) point at the same positions. Inserting a row
// shifts those constants and the count of 28 in checkParameters().
const ExpectedParameter expectedParameters[] = {
    { "Debug Downmix Fallback", 0, 1, 1, 1, 2 },
    { "Enable HRTF Output", 0, 1, 1, 1, 2 },
    { "Input Gain", -24, 6, 1, 0, 0 },
    { "Output Gain", -24, 6, 1, 0, 0 },
    { "Speaker Layout", 0, 5, 1, 0, 6 },
    { "Room Modes Amount", 0, 100, 1, 30, 0 },
    { "Room Preset", 0, 3, 1, 0, 4 },
    { "Reverb", 0, 100, 1, 100, 0 },
    { "Low Cut", 20, 500, 0.45f, 80, 0 },
    { "High Cut", 1000, 20000, 0.45f, 16000, 0 },
    { "Room Modes Max Frequency", 20, 500, 0.45f, 300, 0 },
    { "Modal Damping", 0, 100, 1, 0, 0 },
    { "Early Reflections Amount", 0, 100, 1, 30, 0 },
    { "Distance", 0, 100, 1, 100, 0 },
    { "Directional Reverb Amount", 0, 100, 1, 100, 0 },
    { "Ambience", 0, 100, 1, 100, 0 },
    { "Reflection Mix", 0, 100, 1, 30, 0 },
    { "Room Influence Frequency", 20, 20000, 0.25f, 20000, 0 },
    { "Room X", 2, 20, 1, 5.3f, 0 },
    { "Room Y", 2, 20, 1, 7.0f, 0 },
    { "Room Z", 2, 20, 1, 3.8f, 0 },
    { "Use Custom Room Materials", 0, 1, 1, 0, 2 },
    { "Room Surface Material 1", 0, 3, 1, 0, 4 },
    { "Room Surface Material 2", 0, 3, 1, 0, 4 },
    { "Room Surface Material 3", 0, 3, 1, 0, 4 },
    { "Room Surface Material 4", 0, 3, 1, 0, 4 },
    { "Room Surface Material 5", 0, 3, 1, 0, 4 },
    { "Room Surface Material 6", 0, 3, 1, 0, 4 },
};

float normalisedDefault(const ExpectedParameter& p)
{
    // Lists and switches are spaced evenly with the last entry at 1, so n choices have n - 1
    // steps: a switch that is on gives 1 / 1 = 1. A list with a single choice would divide by
    // zero, so `choices` is either 0 or at least 2.
    if (p.choices > 0)
        return p.defaultValue / float(p.choices - 1);
    return std::pow((p.defaultValue - p.start) / (p.end - p.start), p.skew);
}

// Writes the 16 bytes in memory order as 32 upper-case digits. The cast through unsigned char
// matters because TUID holds plain chars: a byte 0xEB would otherwise be sign-extended and print
// as ffffffeb. The padding keeps a byte such as 0x01 at two digits.
juce::String hex(const Steinberg::TUID id)
{
    juce::String text;
    for (int i = 0; i < 16; ++i)
        text << juce::String::toHexString((int) (unsigned char) id[i]).paddedLeft('0', 2).toUpperCase();
    return text;
}

// The library's name follows from the bundle's folder name: Name.vst3 leads to
// Name.vst3/Contents/x86_64-linux/Name.so. A bundle folder renamed on its own therefore no longer
// leads to its binary.
juce::File bundleBinary(const juce::File& bundle)
{
    return bundle.getChildFile("Contents/x86_64-linux").getChildFile(bundle.getFileNameWithoutExtension() + ".so");
}

// Reads the factory directly through the C entry point rather than through the framework's host
// classes, so names, class count and class IDs are seen as the binary exports them. If the library
// or the entry point is absent, the checks that depend on it are skipped after the failure is
// counted.
void checkFactory(const juce::File& bundle)
{
    // RTLD_NOW resolves the library's undefined functions at once, so a missing symbol shows up as
    // a failed load here and not as a crash at a later call. RTLD_LOCAL keeps its symbols out of
    // the lookup of libraries loaded afterwards.
    void* library = dlopen(bundleBinary(bundle).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    check(library != nullptr, "bundle binary loads with dlopen");
    if (library == nullptr)
        return;
    // Linux bundles export ModuleEntry/ModuleExit where macOS has bundleEntry/bundleExit.
    check(dlsym(library, "ModuleEntry") != nullptr && dlsym(library, "ModuleExit") != nullptr,
          "ModuleEntry and ModuleExit are exported");
    using GetFactory = Steinberg::IPluginFactory* (*)();
    // dlsym yields an untyped pointer, so this signature is taken on trust by the compiler and has
    // to match the VST3 SDK's declaration of the entry point.
    auto getFactory = reinterpret_cast<GetFactory>(dlsym(library, "GetPluginFactory"));
    check(getFactory != nullptr, "GetPluginFactory is exported");
    if (getFactory != nullptr)
    {
        // The entry point hands over a reference to the factory, which release() gives back once
        // the classes have been read.
        if (auto* factory = getFactory())
        {
            Steinberg::PFactoryInfo info;
            factory->getFactoryInfo(&info);
            check(juce::String(info.vendor) == "Brennik", "factory vendor is Brennik");
            check(factory->countClasses() == 2, "factory offers two classes");
            bool sawProcessor = false, sawController = false;
            // Classes are recognised by their category and not by their position, so the factory
            // may list them in either order. A further class of another category is skipped here;
            // the count above is what reports it.
            for (int i = 0; i < factory->countClasses(); ++i)
            {
                Steinberg::PClassInfo classInfo;
                factory->getClassInfo(i, &classInfo);
                const auto cid = hex(classInfo.cid);
                const juce::String category(classInfo.category);
                if (category == "Audio Module Class")
                {
                    sawProcessor = true;
                    // Hosts find a saved plug-in again by this ID. A changed value would make
                    // existing sessions and presets lose the plug-in even though it loads and
                    // runs, which is why the bytes are pinned here.
                    check(cid == "ABCDEF019182FAEB486C76504B717231", "processor class ID, got " + cid);
                    check(juce::String(classInfo.name) == "Halvora (HLV)", "processor class name");
                }
                else if (category == "Component Controller Class")
                {
                    sawController = true;
                    check(cid == "ABCDEF011234ABCD486C76504B717231", "controller class ID, got " + cid);
                }
            }
            check(sawProcessor && sawController, "factory has the audio module and its controller");
            factory->release();
        }
    }
    // The library stays loaded: the framework's host may share it.
}

// Uniform noise between -0.5 and 0.5. The generator is the caller's and moves on with each sample,
// so successive buffers differ while a fixed seed makes the whole sequence repeat from run to run.
juce::AudioBuffer<float> noise(int channels, int samples, std::mt19937& random)
{
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    juce::AudioBuffer<float> buffer(channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < samples; ++k)
            buffer.setSample(c, k, uniform(random));
    return buffer;
}

// Stops at the first NaN or infinity. A buffer without channels or samples counts as finite.
bool allFinite(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int k = 0; k < buffer.getNumSamples(); ++k)
            if (! std::isfinite(buffer.getSample(c, k)))
                return false;
    return true;
}

// Compares current values as well as defaults, so it has to run before a check that changes
// parameters on the same instance. main calls it ahead of the layout, audio and bypass checks for
// that reason.
void checkParameters(juce::AudioPluginInstance& instance)
{
    const auto& parameters = instance.getParameters();
    check(parameters.size() == 29, "28 parameters plus the wrapper's Bypass, got " + juce::String(parameters.size()));
    // The smaller of the two counts keeps the loop inside both the table and the host's list. If
    // the plug-in offered 20 parameters, those 20 would still be compared by name and value, with
    // the count already reported as wrong above.
    for (int i = 0; i < juce::jmin(28, parameters.size()); ++i)
    {
        const auto& expected = expectedParameters[i];
        check(parameters[i]->getName(100) == expected.name,
              "parameter " + juce::String(i) + " is " + expected.name + ", got " + parameters[i]->getName(100));
        // The tolerance is on the 0 to 1 scale, which allows for rounding in the conversion. For
        // Input Gain with its range of 30 dB it comes to 0.003 dB.
        check(std::abs(parameters[i]->getDefaultValue() - normalisedDefault(expected)) < 1.0e-4f,
              juce::String("default of ") + expected.name);
        check(std::abs(parameters[i]->getValue() - normalisedDefault(expected)) < 1.0e-4f,
              juce::String("current value of ") + expected.name);
    }
    // With Bypass in the last place, the plug-in's own parameters keep the indices 0 to 27 that
    // the table and the constants rely on.
    if (parameters.size() == 29)
        check(parameters[28] == instance.getBypassParameter() && parameters[28]->getName(100) == "Bypass",
              "the last parameter is the wrapper's Bypass");
}

// The default buses are read first, because the rows below change the layout of this same
// instance.
void checkLayouts(juce::AudioPluginInstance& instance)
{
    check(instance.getBusCount(true) == 1 && instance.getBusCount(false) == 1, "one input and one output bus");
    check(instance.getChannelLayoutOfBus(true, 0) == Set::stereo()
              && instance.getChannelLayoutOfBus(false, 0) == Set::stereo(),
          "default buses are stereo in and out");
    // Without an input bus this name check is passed over; the bus count above has then already
    // failed.
    if (auto* bus = instance.getBus(true, 0))
        check(bus->getName() == "Main Input", "input bus is named Main Input, got " + bus->getName());

    struct Row
    {
        const char* what;
        Set in, out;
        bool accepted;
    };
    // Accepted are equal layouts on both sides and mono into stereo. Refused are a fold-down from
    // 7.1.4 to stereo, a mono output, 65 discrete channels and ambisonics. Keep stereo / stereo as
    // the last row: it leaves the instance in the layout for which checkAudio() builds its
    // two-channel buffers.
    const Row rows[] = {
        { "7.1.4 / 7.1.4", Set::create7point1point4(), Set::create7point1point4(), true },
        { "mono / stereo", Set::mono(), Set::stereo(), true },
        { "9.1.6 / 9.1.6", Set::create9point1point6(), Set::create9point1point6(), true },
        { "7.1.4 / stereo", Set::create7point1point4(), Set::stereo(), false },
        { "mono / mono", Set::mono(), Set::mono(), false },
        { "65 channels", Set::discreteChannels(65), Set::discreteChannels(65), false },
        { "ambisonic", Set::ambisonic(1), Set::ambisonic(1), false },
        { "stereo / stereo", Set::stereo(), Set::stereo(), true },
    };
    for (const auto& row : rows)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(row.in);
        layout.outputBuses.add(row.out);
        const bool accepted = instance.setBusesLayout(layout);
        check(accepted == row.accepted, juce::String("layout ") + row.what + (row.accepted ? " accepted" : " refused"));
    }
}

// Prepares once for blocks of up to 4096 samples and then changes the block size without preparing
// again, as a host may. Sizes 1 and 7 are the short and uneven cases, 4096 is the announced limit
// and must not be exceeded.
void checkAudio(juce::AudioPluginInstance& instance)
{
    std::mt19937 random(7);
    instance.prepareToPlay(48000.0, 4096);
    juce::MidiBuffer midi;
    for (int blockSize : { 1, 7, 512, 4096 })
    {
        // The result is gathered over eight blocks, so each block size yields one pass or failure
        // instead of eight.
        bool finite = true;
        for (int repeat = 0; repeat < 8; ++repeat)
        {
            auto buffer = noise(2, blockSize, random);
            instance.processBlock(buffer, midi);
            finite = finite && allFinite(buffer);
        }
        check(finite, "finite output at block size " + juce::String(blockSize));
    }
    instance.releaseResources();
}

// Puts a different constant on each input channel, so a swapped, missing or scaled channel shows
// in a single output sample. The second half checks that the bypass switch itself survives saving
// and restoring.
void checkBypass(juce::AudioPluginInstance& instance)
{
    auto* bypass = instance.getBypassParameter();
    check(bypass != nullptr, "the instance has a bypass parameter");
    if (bypass == nullptr)
        return;

    struct Row
    {
        const char* what;
        Set in, out;
        // Maps an output channel to the constant it must carry. With 7.1.4 on both sides, output
        // 11 must hold 12; from mono, both outputs must hold 1.
        std::function<float(int outChannel)> expected; // input channel c carries c + 1
    };
    // The last row is stereo again, the layout that checkState() needs for its two-channel noise
    // on the same instance.
    const Row rows[] = {
        { "7.1.4 passes unchanged", Set::create7point1point4(), Set::create7point1point4(), [](int c) { return float(c + 1); } },
        { "mono feeds both outputs", Set::mono(), Set::stereo(), [](int) { return 1.0f; } },
        { "stereo passes unchanged", Set::stereo(), Set::stereo(), [](int c) { return float(c + 1); } },
    };
    juce::MidiBuffer midi;
    for (const auto& row : rows)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(row.in);
        layout.outputBuses.add(row.out);
        if (! instance.setBusesLayout(layout))
        {
            check(false, juce::String("bypass layout ") + row.what);
            continue;
        }
        instance.prepareToPlay(48000.0, 256);
        bypass->setValueNotifyingHost(1.0f);
        // processBlock works in place, so the buffer needs as many channels as the wider side.
        // Mono into stereo takes two, although just one of them carries input.
        const int channels = juce::jmax(row.in.size(), row.out.size());
        juce::AudioBuffer<float> buffer(channels, 256);
        bool ok = true;
        // The change of the bypass parameter reaches the hosted plug-in with a processed block.
        // Only the fourth block is inspected, so a transition within the first three, 768 samples
        // or 16 ms, does not affect the result.
        for (int repeat = 0; repeat < 4; ++repeat)
        {
            // The previous pass left its output in this buffer, so the input is written anew each
            // time. Clearing also silences channels beyond the input: in the mono row channel 1
            // starts at 0, and a 1 found there must have come from the plug-in.
            buffer.clear();
            for (int c = 0; c < row.in.size(); ++c)
                juce::FloatVectorOperations::fill(buffer.getWritePointer(c), float(c + 1), 256);
            instance.processBlock(buffer, midi);
        }
        // The input is constant over the block, so sample 100 stands for the rest. Small whole
        // numbers are exact as floats, which makes the comparison with == a fair test of an
        // unchanged signal.
        for (int c = 0; c < row.out.size(); ++c)
            ok = ok && buffer.getSample(c, 100) == row.expected(c);
        check(ok, juce::String("bypass: ") + row.what);
        // Bypass goes off again before the next row, and later checks that share this instance
        // expect to hear processed audio.
        bypass->setValueNotifyingHost(0.0f);
        instance.releaseResources();
    }

    // The wrapper keeps bypass in its private data at the end of the chunk.
    for (const bool bypassed : { true, false })
    {
        bypass->setValueNotifyingHost(bypassed ? 1.0f : 0.0f);
        juce::MemoryBlock saved;
        instance.getStateInformation(saved);
        // Flipping the switch after the save is what gives the test its force: a restore that left
        // bypass alone would keep the flipped value and fail.
        bypass->setValueNotifyingHost(bypassed ? 0.0f : 1.0f);
        instance.setStateInformation(saved.getData(), (int) saved.getSize());
        check((bypass->getValue() >= 0.5f) == bypassed, bypassed ? "bypass on restored from a save" : "bypass off restored from a save");
    }
}
// The host's chunk wraps the plug-in's own blob in its "IComponent" element.
juce::MemoryBlock componentState(const juce::MemoryBlock& hostBlob)
{
    // Stays empty when the data is not the framework's binary XML or has no such element. Two
    // empty blocks compare as equal, so callers also test the size of what they get before they
    // rely on a comparison.
    juce::MemoryBlock component;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(hostBlob.getData(), (int) hostBlob.getSize()))
        if (auto* element = xml->getChildByName("IComponent"))
            component.fromBase64Encoding(element->getAllSubText());
    return component;
}

// The inverse of componentState(), used to hand chosen bytes to the plug-in through the host's
// normal restore path. The text is JUCE's own encoding with the byte count in front, not plain
// base64, so both directions have to go through MemoryBlock. Controller state is left out of the
// chunk.
juce::MemoryBlock hostBlobFor(const juce::MemoryBlock& component)
{
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")->addTextElement(component.toBase64Encoding());
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary(state, blob);
    return blob;
}

// Renders 94 blocks of 512 samples, 48128 in all, because the loop rounds up to whole blocks. The
// seed is fixed here, so each call sends the same noise. The instance must be prepared for blocks
// of 512 and have stereo buses.
bool oneSecondFinite(juce::AudioPluginInstance& instance)
{
    std::mt19937 random(11);
    juce::MidiBuffer midi;
    bool finite = true;
    for (int done = 0; done < 48000; done += 512)
    {
        auto buffer = noise(2, 512, random);
        instance.processBlock(buffer, midi);
        finite = finite && allFinite(buffer);
    }
    return finite;
}

// Covers three things in turn: that the host's chunk holds the plug-in's blob, that a new instance
// saves the same bytes it was given, and that damaged or oversized blobs leave the plug-in with a
// usable state, finite audio and the right bypass setting.
void checkState(juce::AudioPluginInstance& instance, juce::AudioPluginFormat& format,
                const juce::PluginDescription& description)
{
    instance.prepareToPlay(48000.0, 512);
    juce::MemoryBlock first;
    instance.getStateInformation(first);
    const auto ours = componentState(first);
    // The blob begins with a four-byte magic number and a four-byte text length, both
    // little-endian, and the text follows at offset 8. The size is tested first, so the magic
    // number is not read from an empty block.
    check(ours.getSize() > 9 && juce::ByteOrder::littleEndianInt(ours.getData()) == 0x21324356,
          "the host's chunk carries the plug-in's state blob");

    juce::String error;
    // A new instance is used because restoring into the one that saved would also pass if the
    // restore did nothing.
    auto second = format.createInstanceFromDescription(description, 48000.0, 512, error);
    check(second != nullptr, "second instance for the state round trip");
    if (second != nullptr)
    {
        second->prepareToPlay(48000.0, 512);
        second->setStateInformation(first.getData(), (int) first.getSize());
        juce::MemoryBlock again;
        second->getStateInformation(again);
        check(componentState(again) == ours, "state saved, restored into a new instance and saved again: same bytes");
        second->releaseResources();
    }

    auto* bypass = instance.getBypassParameter();
    // Hostile chunks through the bundle's IComponent::setState. The
    // baseline holds a finished room calibration: restoring one without it
    // asks for a run, which would change the next save while a slow row is
    // still being read.
    const auto hasCalibration = [](const juce::MemoryBlock& hostState) {
        // Two layers are unwrapped: the host's chunk gives the blob, and the blob gives the
        // plug-in's XML. A failure at either layer counts as no calibration, and so does a
        // calibration element with fewer than two children.
        const auto component = componentState(hostState);
        const auto xml = juce::AudioProcessor::getXmlFromBinary(component.getData(), (int) component.getSize());
        const auto* calibration = xml != nullptr ? xml->getChildByName("ROOM_CALIBRATION") : nullptr;
        return calibration != nullptr && calibration->getNumChildElements() >= 2;
    };
    // Polls the saved state, since that is where the finished calibration becomes visible from
    // outside. If the bound passes first, the check after the loop fails and the rows still run
    // from the last state read.
    juce::MemoryBlock settled;
    const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
    do
    {
        juce::Thread::sleep(20);
        instance.getStateInformation(settled);
    } while (! hasCalibration(settled) && juce::Time::getMillisecondCounter() < deadline);
    check(hasCalibration(settled), "the room calibration finishes after preparation");
    // The fixed point of the rows below: each of them starts by restoring `settled` and must get
    // exactly these component bytes back.
    const auto settledComponent = componentState(settled);
    // The plug-in's blob alone, without the wrapper's trailer.
    const juce::MemoryBlock ownChunk(settledComponent.getData(),
                                     8 + (size_t) juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(settledComponent.getData(), 4)));
    // createTempFile picks an unused name without creating the file, which leaves mkfifo free to
    // create it. Opening a FIFO for reading normally blocks until a writer appears, and none does
    // here, so a loader that simply opened the path would hang.
    const juce::File fifo = juce::File::createTempFile(".sofa");
    const bool haveFifo = mkfifo(fifo.getFullPathName().toRawUTF8(), 0600) == 0;
    // Takes the XML text out of the blob by the length stored at offset 4.
    juce::String everyNumberNan = juce::String::fromUTF8(static_cast<const char*>(ours.getData()) + 8,
                                                         (int) juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(ours.getData(), 4)));
    // The prefixes are put in front of the existing digits, so value="0.5" turns into
    // value="nan0.5" and x="1" into x="inf1". The match is on the end of the attribute name, so
    // other names ending in these letters are changed too.
    everyNumberNan = everyNumberNan.replace("value=\"", "value=\"nan").replace("x=\"", "x=\"inf");

    struct Row
    {
        const char* what;
        juce::MemoryBlock bytes;
        // When true, the component state saved afterwards must equal the one saved before. That
        // holds for a blob that is turned away, and also for the plug-in's own chunk with unusable
        // private data, which restores the very values already in place. When false, the new
        // content may be taken over and just saving, bypass and audio are checked.
        bool refused;
        bool bypassed = false; // the baseline has bypass off
    };
    // Private data as large as the chunk may be: 16 MiB in all.
    const int largestPrivateData = 16 * 1024 * 1024 - (int) ownChunk.getSize() - 64;
    // Each row differs from a valid blob in one respect. For the huge length, byte 7 is the top
    // byte of the little-endian length, so 0x90 makes it at least 0x90000000, about 2.4 billion
    // and negative when read as a signed int. The sizes near 16 MiB subtract 64 bytes to leave
    // room for the header and the wrapper's additions.
    const Row rows[] = {
        { "short blob", juce::MemoryBlock(ours.getData(), 6), true },
        { "wrong magic", [] { auto b = hlvtest::blobFromText("<HLV_STATE presetName=\"x\"/>"); static_cast<char*>(b.getData())[0] = 1; return b; }(), true },
        { "huge length", [] { auto b = hlvtest::blobFromText("<HLV_STATE presetName=\"x\"/>"); static_cast<uint8_t*>(b.getData())[7] = 0x90; return b; }(), true },
        { "broken XML", hlvtest::blobFromText("<HLV_STATE presetName=\"x"), true },
        { "deep XML", hlvtest::blobFromText("<HLV_STATE>" + juce::String::repeatedString("<a>", 100000) + "</HLV_STATE>"), true },
        // A million elements behind a quote outside a value, a comment or a
        // processing instruction inside a tag: the XML reader would recurse
        // once per element.
        { "stray quote in a tag", hlvtest::blobFromText("<HLV_STATE><a '" + juce::String::repeatedString("<x>", 1000000)), true },
        { "comment inside a tag", hlvtest::blobFromText("<HLV_STATE><a <!-- \" --> >" + juce::String::repeatedString("<x>", 1000000)), true },
        { "processing instruction inside a tag",
          hlvtest::blobFromText("<HLV_STATE><a <?p \" ?> >" + juce::String::repeatedString("<x>", 1000000)), true },
        { "processing instruction followed by text", hlvtest::blobFromText("<HLV_STATE><?p?>x</HLV_STATE>"), true },
        { "16 MiB of empty elements", hlvtest::blobFromText(hlvtest::manyEmptyElements(16 * 1024 * 1024 - 64)), true },
        // Texts the framework's XML reader reads in quadratic time, at sizes
        // that took it seconds and at the largest size.
        { "50,000 '&' without ';'", hlvtest::blobFromText(hlvtest::unendedAmpersands(50000)), true },
        { "20,000 unterminated instructions in a tag", hlvtest::blobFromText(hlvtest::unendedInstructionsInTag(100000)), true },
        { "20,000 unterminated comments in a tag", hlvtest::blobFromText(hlvtest::unendedCommentsInTag(140000)), true },
        { "40,000 attributes", hlvtest::blobFromText(hlvtest::distinctAttributes(400000)), true },
        { "16 MiB of '&'", hlvtest::blobFromText(hlvtest::unendedAmpersands(16 * 1024 * 1024 - 64)), true },
        { "16 MiB of unterminated instructions in a tag", hlvtest::blobFromText(hlvtest::unendedInstructionsInTag(16 * 1024 * 1024 - 64)), true },
        { "16 MiB of unterminated comments in a tag", hlvtest::blobFromText(hlvtest::unendedCommentsInTag(16 * 1024 * 1024 - 64)), true },
        { "16 MiB of attributes", hlvtest::blobFromText(hlvtest::distinctAttributes(16 * 1024 * 1024 - 64)), true },
        { "65,535 distinct element names", hlvtest::blobFromText(hlvtest::distinctElementNames(23 + 12 * 65535)), true },
        { "own chunk with 65,000 elements of long names",
          hlvtest::blobFromText(hlvtest::longElementNames(hlvtest::textOfBlob(ownChunk), 16 * 1024 * 1024 - 64)), true },
        // The plug-in's own chunk with a private-data trailer whose size points
        // outside it: the wrapper takes the chunk as having no trailer, and the
        // plug-in restores what it saved.
        { "own chunk, trailer size 2^40 before it",
          hlvtest::withPrivateDataTrailer(ownChunk, hlvtest::trailerSizeBeforeTheChunk(ownChunk.getSize())), true },
        { "own chunk, trailer size past its end", hlvtest::withPrivateDataTrailer(ownChunk, hlvtest::trailerSizeAfterTheChunk()), true },
        // A trailer that fits but whose value tree claims more than its bytes
        // or nests without end: the wrapper ignores the private data.
        { "own chunk, private data claiming 2^30 children", hlvtest::withPrivateData(ownChunk, hlvtest::treeClaimingChildren()), true },
        { "own chunk, private data claiming 2^30 properties", hlvtest::withPrivateData(ownChunk, hlvtest::treeClaimingProperties()), true },
        { "own chunk, private data nested 1,000,000 levels", hlvtest::withPrivateData(ownChunk, hlvtest::treeNested(1000000)), true },
        { "own chunk, private data value claiming 2^30 bytes", hlvtest::withPrivateData(ownChunk, hlvtest::treeClaimingALargeValue()), true },
        // Private data the wrapper never writes, with bypass on among many new
        // names: the framework's reader is quadratic in them, so the wrapper
        // ignores it unread and bypass stays off.
        { "own chunk, private data with 160,000 distinct properties",
          hlvtest::withPrivateData(ownChunk, hlvtest::privateDataWithDistinctNames(false, 160000)), true },
        { "own chunk, private data with 160,000 distinct child trees",
          hlvtest::withPrivateData(ownChunk, hlvtest::privateDataWithDistinctNames(true, 160000)), true },
        { "own chunk, 16 MiB of private data with distinct properties",
          hlvtest::withPrivateData(ownChunk, hlvtest::privateDataWithDistinctNames(false, 1 << 30, largestPrivateData)), true },
        // The wrapper's own private data is still read.
        { "own chunk, the wrapper's private data with bypass on",
          hlvtest::withPrivateData(ownChunk, hlvtest::privateDataWithDistinctNames(false, 0)), false, true },
        { "data claiming 2 GB", hlvtest::blobFromText("<HLV_STATE presetName=\"hostile\"><HPEQ data=\"2000000000.AAAA\"/></HLV_STATE>"), false },
        { "FIFO as SOFA file", hlvtest::blobFromText("<HLV_STATE presetName=\"fifo\" hrtfFilePath=\"" + fifo.getFullPathName() + "\"/>"), false },
        { "non-finite numbers", hlvtest::blobFromText(everyNumberNan), false },
    };
    for (const auto& row : rows)
    {
        // Going back to the baseline before each row keeps one row's leftovers out of the next. It
        // also switches bypass off again after the row that turns it on.
        instance.setStateInformation(settled.getData(), (int) settled.getSize());
        juce::MemoryBlock before;
        instance.getStateInformation(before);
        const auto hostBlob = hostBlobFor(row.bytes);
        instance.setStateInformation(hostBlob.getData(), (int) hostBlob.getSize());
        juce::MemoryBlock after;
        instance.getStateInformation(after);
        // Guards the comparison that follows. If the baseline had drifted, for example through a
        // background result that arrived late, an unchanged state would prove nothing about this
        // row.
        check(componentState(before) == settledComponent, juce::String("baseline restored before: ") + row.what);
        if (row.refused)
            check(componentState(after) == componentState(before), juce::String("hostile state refused unchanged: ") + row.what);
        check(componentState(after).getSize() > 9, juce::String("state still saves after: ") + row.what);
        // The bypass setting travels in the wrapper's private data and not in the compared XML
        // alone, so it is read from the parameter itself. A missing parameter counts as off.
        check((bypass != nullptr && bypass->getValue() >= 0.5f) == row.bypassed,
              juce::String(row.bypassed ? "bypass on after: " : "bypass still off after: ") + row.what);
        // Audio is rendered under whatever state is now in force, so a value that was accepted but
        // spoils the processing is caught here and not by the byte comparison.
        check(oneSecondFinite(instance), juce::String("finite audio after hostile state: ") + row.what);
    }
    // The FIFO has to exist until the loop is over, because its row is restored and rendered
    // there.
    if (haveFifo)
        fifo.deleteFile();
    instance.releaseResources();
}

// What one ear received. `firstSample` holds the position of the largest magnitude, not of the
// first sound, and stays at -1 for a silent ear. Code that compares two ears has to allow for that
// value.
struct EarOnset
{
    int firstSample = -1;
    double energy = 0.0;
};

// Arrival: the position of the ear's strongest sample.
EarOnset onset(const std::vector<float>& ear)
{
    // The strict comparison keeps the earliest of several equal peaks. The samples 0, 0.5, -0.8,
    // 0.8 give position 2 and an energy of 0.25 + 0.64 + 0.64 = 1.53. In silence nothing exceeds
    // 0, so the position remains -1.
    EarOnset result;
    float peak = 0.0f;
    for (size_t k = 0; k < ear.size(); ++k)
    {
        result.energy += (double) ear[k] * ear[k];
        if (std::abs(ear[k]) > peak)
        {
            peak = std::abs(ear[k]);
            result.firstSample = (int) k;
        }
    }
    return result;
}

// Declared ahead because checkDamagedSofaInFreshSession() uses it before its definition.
bool leftLouderAtLeftEar(juce::AudioPluginInstance& instance);

// Parameter indices in the host's list (ours first, in their order).
constexpr int speakerLayoutParameter = 4;
// These positions match the rows of expectedParameters. checkParameters() compares the names
// there, so a reordered plug-in is reported before a later check turns the wrong control.
constexpr int roomPresetParameter = 6;
constexpr int reflectionMixParameter = 16;
// The three room dimensions are adjacent: callers add 1 and 2 to reach Room Y and Room Z.
constexpr int roomWidthParameter = 18;
constexpr int customMaterialsParameter = 21;
// The six surfaces follow one another, so indices 22 to 27 are reached by adding 0 to 5.
constexpr int firstMaterialParameter = 22;

// Takes the host's scale of 0 to 1, not plain units; for a list that is the entry divided by the
// number of entries less one. The index is used without a range test.
void setParameter(juce::AudioPluginInstance& instance, int index, float normalised)
{
    instance.getParameters()[index]->setValueNotifyingHost(normalised);
}

struct EarPair
{
    EarOnset left, right;
    bool binaural = false; // the ears differ: not the debug downmix
};

// An impulse on one input channel: both ears over four blocks.
EarPair renderImpulse(juce::AudioPluginInstance& instance, int channels, int input, int leftEar, int rightEar,
                      int block)
{
    // Sends a single 1 at the start of the first block and collects four blocks, so with 512
    // samples it hears the first 2048, about 43 ms at 48 kHz. Positions count from the impulse and
    // include the plug-in's delay, which is why they are compared between the ears rather than
    // read as absolute times.
    juce::MidiBuffer midi;
    std::vector<float> l, r;
    for (int b = 0; b < 4; ++b)
    {
        juce::AudioBuffer<float> buffer(channels, block);
        buffer.clear();
        if (b == 0)
            buffer.setSample(input, 0, 1.0f);
        instance.processBlock(buffer, midi);
        for (int k = 0; k < block; ++k)
        {
            l.push_back(buffer.getSample(leftEar, k));
            r.push_back(buffer.getSample(rightEar, k));
        }
    }
    EarPair pair { onset(l), onset(r), false };
    // An exact comparison of the samples: a downmix puts identical values on both ears and fails
    // it. The energy test keeps a silent left ear from counting as a result.
    pair.binaural = pair.left.energy > 0.0 && l != r;
    return pair;
}

// Runs whole blocks, so the length is rounded up: 48000 samples in blocks of 512 become 94 blocks.
// `block` must not exceed the size the instance was prepared for.
void processSilence(juce::AudioPluginInstance& instance, int channels, int block, int samples)
{
    juce::MidiBuffer midi;
    for (int done = 0; done < samples; done += block)
    {
        juce::AudioBuffer<float> silence(channels, block);
        silence.clear();
        instance.processBlock(silence, midi);
    }
}

// Until the input renders binaurally and its ear leads on two runs in a row
// (the first binaural run can still carry a fading downmix or bank); the
// bound only catches a hang.
EarPair waitForSideLeading(juce::AudioPluginInstance& instance, int channels, int input, int leftEar, int rightEar,
                           int block, bool leftSide)
{
    // Holds the latest attempt, which is returned even when the bound has passed. Callers
    // therefore test the returned pair again and do not take the return itself as success.
    EarPair pair;
    int leadingRuns = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
    while (leadingRuns < 2 && juce::Time::getMillisecondCounter() < deadline)
    {
        pair = renderImpulse(instance, channels, input, leftEar, rightEar, block);
        const auto& near = leftSide ? pair.left : pair.right;
        const auto& far = leftSide ? pair.right : pair.left;
        // The near ear must peak strictly earlier and carry more than twice the energy, about 3
        // dB. A silent far ear has position -1, which no valid near position can undercut, so a
        // sound in one ear alone does not count as leading.
        const bool leading = pair.binaural && near.firstSample >= 0 && near.firstSample < far.firstSample
                             && near.energy > 2.0 * far.energy;
        // A run that does not lead sets the count back to zero, so the two runs must be
        // consecutive. Sleeping only after a failed run gives background loading time without
        // delaying the confirming run.
        leadingRuns = leading ? leadingRuns + 1 : 0;
        if (! leading)
            juce::Thread::sleep(20);
    }
    return pair;
}

// Returns -1 for left, 1 for right and 0 for the rest. The cases cover the side channels of 9.1.6;
// a type outside them, such as the plain leftSurround of 5.1, falls under 0 and would be treated
// like the centre.
int sideOf(Set::ChannelType type)
{
    switch (type)
    {
        case Set::left: case Set::leftSurroundSide: case Set::leftSurroundRear: case Set::wideLeft:
        case Set::topFrontLeft: case Set::topSideLeft: case Set::topRearLeft:
            return -1;
        case Set::right: case Set::rightSurroundSide: case Set::rightSurroundRear: case Set::wideRight:
        case Set::topFrontRight: case Set::topSideRight: case Set::topRearRight:
            return 1;
        default:
            return 0;
    }
}

// A 9.1.6 input rendered with the built-in HRTF after the host switched the
// loudspeaker layout through its parameter alone: every input but the LFE is
// heard, the left side leading at the left ear and the right side at the right.
void checkBinauralRender(juce::AudioPluginInstance& instance)
{
    // Leaves main's shared instance in 9.1.6 with the reflections off and another loudspeaker
    // layout chosen. main runs it as the last check on that instance; the later ones create their
    // own.
    const auto layout = Set::create9point1point6();
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add(layout);
    buses.outputBuses.add(layout);
    if (! instance.setBusesLayout(buses))
    {
        check(false, "9.1.6 layout for the render check");
        return;
    }
    constexpr int block = 512;
    const int channels = layout.size();
    instance.prepareToPlay(48000.0, block);
    // The binaural pair is expected in the bus's left and right channels, so the ears are looked
    // up by type instead of being assumed to be 0 and 1.
    const int leftEar = layout.getChannelIndexForType(Set::left);
    const int rightEar = layout.getChannelIndexForType(Set::right);

    // Direct sound only, so the room's reflections do not blur the onsets.
    setParameter(instance, reflectionMixParameter, 0.0f);
    // A hosted VST3 receives parameter changes with the next processed block.
    setParameter(instance, speakerLayoutParameter, 1.0f);

    // The waiting loop also delivers the two parameter changes above, since they travel with
    // processed blocks. The side surround is a clear case for it: the source is well off the
    // centre line, so the ears differ strongly.
    const int surround = layout.getChannelIndexForType(Set::leftSurroundSide);
    const auto first = waitForSideLeading(instance, channels, surround, leftEar, rightEar, block, true);
    check(first.binaural, "9.1.6 input renders to a binaural pair");
    check(first.left.firstSample >= 0 && first.left.firstSample < first.right.firstSample,
          "left-surround impulse arrives earlier at the left ear (" + juce::String(first.left.firstSample) + " vs "
              + juce::String(first.right.firstSample) + ")");
    check(first.left.energy > 2.0 * first.right.energy, "left-surround impulse is louder at the left ear");

    for (int input = 0; input < channels; ++input)
    {
        const auto type = layout.getTypeOfChannel(input);
        if (type == Set::LFE)
            continue;
        const auto name = Set::getAbbreviatedChannelTypeName(type);
        // One second of silence lets the previous loudspeaker's response run out. renderImpulse()
        // would otherwise add its remains to the next input's energy and could move the peak.
        processSilence(instance, channels, block, 48000);
        const auto pair = renderImpulse(instance, channels, input, leftEar, rightEar, block);
        // A centre loudspeaker of a symmetric set reaches both ears alike.
        const int side = sideOf(type);
        // The impulse has energy 1, so the limit of 1.0e-4 means no more than 40 dB of loss at
        // either ear. Channels on the centre line are excused from differing between the ears, but
        // still have to be heard.
        check((side == 0 || pair.binaural) && pair.left.energy > 1.0e-4 && pair.right.energy > 1.0e-4,
              "9.1.6 input " + name + " is heard at both ears");
        if (side == 0)
            continue;
        const auto& near = side < 0 ? pair.left : pair.right;
        const auto& far = side < 0 ? pair.right : pair.left;
        // Here more energy is enough, while the waiting loop asks for twice as much: this test
        // applies to every side position, including the front and height channels.
        check(near.firstSample < far.firstSample && near.energy > far.energy,
              "9.1.6 input " + name + " leads at the " + (side < 0 ? "left" : "right") + " ear (onsets "
                  + juce::String(pair.left.firstSample) + " / " + juce::String(pair.right.firstSample) + ")");
    }
    instance.releaseResources();
}

// A negative `seconds` means that no tail could be measured. `level` is then 0 as well, which lets
// callers detect the case by the level alone.
struct RoomTail
{
    double seconds = -1.0; // from 10 ms after the strongest sample until the tail is 30 dB down
    double level = 0.0;    // tail energy over the energy of the whole response
};

// The tail of an impulse response (both ears): what remains 10 ms after the
// direct sound's strongest sample, and the time its backward-integrated
// energy takes to fall 30 dB.
RoomTail roomTail(const std::vector<float>& left, const std::vector<float>& right, double sampleRate)
{
    // remaining[k] is the energy from sample k to the end, summed over both ears. The extra last
    // element is 0, so remaining[k + 1] is valid for the last sample. Energies of 0, 4, 1, 1 give
    // 6, 6, 2, 1, 0.
    std::vector<double> remaining(left.size() + 1, 0.0);
    size_t peak = 0;
    // Counts down with an unsigned index: the test happens before the decrement takes effect, so k
    // = 0 is still handled and the loop then ends without wrapping round.
    for (size_t k = left.size(); k-- > 0;)
    {
        const double e = (double) left[k] * left[k] + (double) right[k] * right[k];
        remaining[k] = remaining[k + 1] + e;
        // Because the loop runs backwards, >= moves the peak to the earliest of equal samples. In
        // the energies 0, 4, 1, 1 it goes from 3 to 2 to 1 and stays there.
        if (e >= (double) left[peak] * left[peak] + (double) right[peak] * right[peak])
            peak = k;
    }
    RoomTail tail;
    // At 48 kHz the tail begins 480 samples after the peak. The limit to the length keeps the
    // index inside `remaining`; a peak too near the end lands on the final 0 and returns the empty
    // result.
    const size_t start = std::min(left.size(), peak + (size_t) (0.01 * sampleRate));
    if (remaining[0] <= 0.0 || remaining[start] <= 0.0)
        return tail;
    tail.level = remaining[start] / remaining[0];
    // This is the value when the tail does not fall far enough within the recording, so it then
    // means at least this long. The loop replaces it at the first sample whose remaining energy is
    // below a thousandth of the start, which is 30 dB down.
    tail.seconds = (double) (left.size() - start) / sampleRate;
    for (size_t k = start; k < left.size(); ++k)
        if (remaining[k] < remaining[start] * 1.0e-3)
        {
            tail.seconds = (double) (k - start) / sampleRate;
            break;
        }
    return tail;
}

// A stereo impulse in a fresh instance with the room at its defaults but for
// the preset: the tail of its binaural response.
RoomTail roomTailFor(juce::VST3PluginFormat& format, const juce::PluginDescription& description, int preset)
{
    // A new instance for each preset keeps the decay of one room out of the measurement of
    // another. If it cannot be created, the default result with level 0 makes the caller's level
    // check fail.
    juce::String error;
    auto instance = format.createInstanceFromDescription(description, 48000.0, 512, error);
    if (instance == nullptr)
        return {};
    constexpr int block = 512;
    const int channels = instance->getTotalNumOutputChannels();
    instance->prepareToPlay(48000.0, block);
    // Room Preset has four entries, so entry 2 becomes 2 / 3 on the host's scale.
    setParameter(*instance, roomPresetParameter, (float) preset / 3.0f);
    waitForSideLeading(*instance, channels, 0, 0, 1, block, true);
    // The attempts to find the binaural rendering sent impulses of their own. Three seconds of
    // silence let their tails fade before the measured one is sent.
    processSilence(*instance, channels, block, 3 * 48000);

    juce::MidiBuffer midi;
    std::vector<float> left, right;
    // Records 282 blocks, 144384 samples or slightly over three seconds. The upper limit on the
    // decay time in checkRoomTailFollowsPreset() depends on this length.
    for (int done = 0; done < 3 * 48000; done += block)
    {
        juce::AudioBuffer<float> buffer(channels, block);
        buffer.clear();
        if (done == 0)
            buffer.setSample(0, 0, 1.0f);
        instance->processBlock(buffer, midi);
        for (int k = 0; k < block; ++k)
        {
            left.push_back(buffer.getSample(0, k));
            right.push_back(buffer.getSample(1, k));
        }
    }
    instance->releaseResources();
    return roomTail(left, right, 48000.0);
}

// With the room on, an impulse leaves a tail that decays, and the tail of a
// hard room outlasts the tail of a treated one.
void checkRoomTailFollowsPreset(juce::VST3PluginFormat& format, const juce::PluginDescription& description)
{
    const auto concrete = roomTailFor(format, description, 2);
    const auto treated = roomTailFor(format, description, 3);
    check(treated.level > 1.0e-6 && concrete.level > 1.0e-6,
          "an impulse leaves a room tail (" + juce::String(treated.level, 5) + " and " + juce::String(concrete.level, 5)
              + " of the energy)");
    // A tail that did not decay would be reported as nearly the full recording, close to 3.0 s.
    // The limit of 2.9 s separates that from a measured decay, so it has to stay below the
    // recording length.
    check(treated.seconds > 0.0 && treated.seconds < 2.9, "the treated room's tail decays within the render ("
                                                              + juce::String(treated.seconds, 3) + " s to -30 dB)");
    // The factor of 1.5 asks for a clear difference, so small changes in either room's decay do
    // not decide the result.
    check(concrete.seconds > 1.5 * treated.seconds, "the Concrete Room's tail (" + juce::String(concrete.seconds, 3)
                                                        + " s) outlasts the Heavy Polyester Treatment's ("
                                                        + juce::String(treated.seconds, 3) + " s)");
    std::cout << "room tails: Concrete Room " << concrete.seconds << " s, Heavy Polyester Treatment " << treated.seconds
              << " s to -30 dB\n";
}

// Host changes of the layout, the room size, the preset and the materials:
// the instance renders the new layout before it is saved, and its state
// survives a restore into a new instance byte for byte.
void checkHostChangesRoundTrip(juce::VST3PluginFormat& format, const juce::PluginDescription& description)
{
    const auto layout = Set::create5point1();
    juce::String error;
    // Makes an instance in the order a host uses: buses first, then preparation. Null stands for
    // both a failed creation and refused buses. Both sides of the round trip come from here, so
    // they differ in nothing but the state.
    const auto prepared = [&]() -> std::unique_ptr<juce::AudioPluginInstance> {
        auto instance = format.createInstanceFromDescription(description, 48000.0, 512, error);
        if (instance == nullptr)
            return nullptr;
        juce::AudioProcessor::BusesLayout buses;
        buses.inputBuses.add(layout);
        buses.outputBuses.add(layout);
        if (! instance->setBusesLayout(buses))
            return nullptr;
        instance->prepareToPlay(48000.0, 512);
        return instance;
    };
    auto first = prepared();
    check(first != nullptr, "an instance with 5.1 buses for the host-change round trip");
    if (first == nullptr)
        return;

    setParameter(*first, speakerLayoutParameter, 0.2f); // "5.1"
    // Room sizes run linearly from 2 to 20, so 0.25, 0.5 and 0.1 select 6.5, 11 and 3.8.
    setParameter(*first, roomWidthParameter, 0.25f);
    setParameter(*first, roomWidthParameter + 1, 0.5f);
    setParameter(*first, roomWidthParameter + 2, 0.1f);
    setParameter(*first, roomPresetParameter, 2.0f / 3.0f);
    setParameter(*first, customMaterialsParameter, 1.0f);
    // The surfaces get the materials 0, 1, 2, 3, 0, 1, so each of the four list entries is stored
    // at least once and neighbouring surfaces differ.
    for (int surface = 0; surface < 6; ++surface)
        setParameter(*first, firstMaterialParameter + surface, (float) (surface % 4) / 3.0f);
    setParameter(*first, reflectionMixParameter, 0.0f);

    const int channels = layout.size();
    // The blocks rendered here carry the parameter changes into the plug-in. Without them the save
    // below could still describe the instance as it was before.
    const auto pair = waitForSideLeading(*first, channels, layout.getChannelIndexForType(Set::leftSurround),
                                         layout.getChannelIndexForType(Set::left),
                                         layout.getChannelIndexForType(Set::right), 512, true);
    check(pair.binaural && pair.left.firstSample < pair.right.firstSample && pair.left.energy > 2.0 * pair.right.energy,
          "after the host chose 5.1, a left-surround impulse leads at the left ear");

    // The room fitting and the calibration run on their own threads, so the
    // first saves may still change. Each attempt restores into a new
    // instance, as opening a session does: a restore into an instance that
    // was restored before would hide a change the first restore makes.
    bool same = false;
    for (auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
         ! same && juce::Time::getMillisecondCounter() < deadline;)
    {
        auto second = prepared();
        if (second == nullptr)
        {
            check(false, "a new instance with 5.1 buses to restore into");
            break;
        }
        juce::MemoryBlock saved;
        // Saved anew on each attempt, because background work in `first` may have changed its
        // state since the last comparison.
        first->getStateInformation(saved);
        second->setStateInformation(saved.getData(), (int) saved.getSize());
        juce::MemoryBlock again;
        second->getStateInformation(again);
        second->releaseResources();
        // The assignment is intended: it stores the result that ends the loop, and its negation
        // decides whether to wait before trying again.
        if (! (same = componentState(again) == componentState(saved)))
            juce::Thread::sleep(200);
    }
    check(same, "host-changed state restored into a new instance and saved again: same bytes");
    first->releaseResources();
}

// A session naming a SOFA file that cannot be loaded, opened in a fresh
// instance: the built-in set the session names plays instead, binaurally,
// and the state names that set from then on.
void checkDamagedSofaInFreshSession(juce::VST3PluginFormat& format, const juce::PluginDescription& description,
                                    const juce::File& damagedSofa)
{
    juce::String error;
    auto source = format.createInstanceFromDescription(description, 48000.0, 512, error);
    // `source` merely supplies a valid state to edit. `fresh` has processed nothing yet, so no
    // earlier set can be playing when the damaged file is named.
    auto fresh = format.createInstanceFromDescription(description, 48000.0, 512, error);
    check(source != nullptr && fresh != nullptr, "instances for the damaged-SOFA session");
    if (source == nullptr || fresh == nullptr)
        return;
    juce::MemoryBlock hostState;
    source->getStateInformation(hostState);
    const auto component = componentState(hostState);
    auto xml = juce::AudioProcessor::getXmlFromBinary(component.getData(), (int) component.getSize());
    check(xml != nullptr, "the plug-in's state is binary XML");
    if (xml == nullptr)
        return;
    // Both attributes are set together: the file is the request and the built-in ID is what to
    // play when the file fails. Using a particular ID lets the end of this check tell the named
    // set from another one.
    xml->setAttribute("hrtfFilePath", damagedSofa.getFullPathName());
    xml->setAttribute("hrtfBuiltinId", 2);
    juce::MemoryBlock withDamagedFile;
    juce::AudioProcessor::copyXmlToBinary(*xml, withDamagedFile);
    const auto blob = hostBlobFor(withDamagedFile);

    // As a host opens a session: state first, then activation.
    fresh->setStateInformation(blob.getData(), (int) blob.getSize());
    // Between attempts the loop below sleeps, and each attempt renders audio itself, so the load
    // can finish and its result can be taken over.
    fresh->prepareToPlay(48000.0, 512);
    bool binaural = false;
    for (auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
         ! binaural && juce::Time::getMillisecondCounter() < deadline;)
        if (! (binaural = leftLouderAtLeftEar(*fresh)))
            juce::Thread::sleep(20);
    check(binaural, "a session naming a damaged SOFA file renders binaurally with its built-in set");

    juce::MemoryBlock after;
    fresh->getStateInformation(after);
    const auto afterComponent = componentState(after);
    auto afterXml = juce::AudioProcessor::getXmlFromBinary(afterComponent.getData(), (int) afterComponent.getSize());
    // The path must be gone and the ID kept. A path left in the state would make the next session
    // ask for the damaged file again.
    check(afterXml != nullptr && afterXml->getStringAttribute("hrtfFilePath").isEmpty()
              && afterXml->getIntAttribute("hrtfBuiltinId") == 2,
          "the state names the built-in set that plays");
    fresh->releaseResources();
}

// Receives the hosted plug-in's VST3 component through the framework's visitor. It stores a plain
// pointer without taking a reference, so the pointer is valid no longer than the instance. For an
// instance that is not VST3 it stays null.
struct ComponentFinder : juce::ExtensionsVisitor
{
    Steinberg::Vst::IComponent* component = nullptr;
    void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
};

// The program list as a VST3 host reads it through the unit-info interface.
void checkProgramList(juce::AudioPluginInstance& instance)
{
    ComponentFinder finder;
    instance.getExtensions(finder);
    check(finder.component != nullptr, "the hosted instance exposes its VST3 component");
    if (finder.component == nullptr)
        return;
    // A successful queryInterface adds a reference, which the release() at the end of the function
    // gives back. A return added in between would have to release it too.
    Steinberg::Vst::IUnitInfo* unitInfo = nullptr;
    if (finder.component->queryInterface(Steinberg::Vst::IUnitInfo::iid, reinterpret_cast<void**>(&unitInfo))
            != Steinberg::kResultOk
        || unitInfo == nullptr)
    {
        check(false, "the component offers IUnitInfo");
        return;
    }
    check(unitInfo->getProgramListCount() == 1, "one program list");
    Steinberg::Vst::ProgramListInfo list {};
    // The count is read only once the call has succeeded. The list's ID is then used to ask for
    // the program's name, as programs are addressed by list and index.
    check(unitInfo->getProgramListInfo(0, list) == Steinberg::kResultTrue && list.programCount == 1,
          "the program list holds one program");
    Steinberg::Vst::String128 name {};
    const bool read = unitInfo->getProgramName(list.id, 0, name) == Steinberg::kResultTrue;
    juce::String text;
    // The name is UTF-16 in a fixed array of 128 units. The limit ends the loop even if no
    // terminator was written.
    for (int i = 0; i < 128 && name[i] != 0; ++i)
        text += juce::String::charToString((juce::juce_wchar) name[i]);
    check(read && text.isNotEmpty(), "program 0 has a name, got \"" + text + "\"");
    check(text == "Default", "program 0 is named Default");
    unitInfo->release();
}

// A fresh instance renders with the built-in HRTF at common host rates: the
// left loudspeaker of the stereo default sounds louder at the left ear.
void checkFreshInstanceRates(juce::VST3PluginFormat& format, const juce::PluginDescription& description)
{
    // The instance is created and prepared anew for each rate, so its filters have to be made
    // ready for that rate from the start and not carried over from 48 kHz.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription(description, rate, 512, error);
        if (instance == nullptr)
        {
            check(false, "instance at " + juce::String(rate));
            continue;
        }
        instance->prepareToPlay(rate, 512);
        juce::MidiBuffer midi;
        // Direct sound only: the room's wet bus would reach both ears alike.
        setParameter(*instance, reflectionMixParameter, 0.0f);
        // A tenth of a second, for example 4410 samples at 44.1 kHz, rounded up to whole blocks.
        // These blocks also deliver the parameter change above before the first impulse is sent.
        processSilence(*instance, 2, 512, (int) rate / 10);
        bool binaural = false;
        double left = 0.0, right = 0.0;
        const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
        while (! binaural && juce::Time::getMillisecondCounter() < deadline)
        {
            // Each attempt sums its own energy; carrying sums over would let early downmix blocks
            // hide a later difference between the ears.
            left = right = 0.0;
            for (int b = 0; b < 4; ++b)
            {
                juce::AudioBuffer<float> buffer(2, 512);
                buffer.clear();
                if (b == 0)
                    buffer.setSample(0, 0, 1.0f);
                instance->processBlock(buffer, midi);
                for (int k = 0; k < 512; ++k)
                {
                    left += (double) buffer.getSample(0, k) * buffer.getSample(0, k);
                    right += (double) buffer.getSample(1, k) * buffer.getSample(1, k);
                }
            }
            // The first asymmetric blocks can still be a fade into the first bank.
            binaural = left > 0.0 && left > 2.0 * right;
            if (! binaural)
                juce::Thread::sleep(20);
        }
        check(binaural,
              "fresh instance at " + juce::String(rate) + " Hz renders the left loudspeaker binaurally");
        instance->releaseResources();
    }
}

// Expects a stereo instance prepared at 48 kHz for blocks of at least 512 samples. Each call
// renders three seconds of silence and then 2048 samples with an impulse on the left input, so a
// loop that polls it pushes a good deal of audio through the plug-in.
bool leftLouderAtLeftEar(juce::AudioPluginInstance& instance)
{
    juce::MidiBuffer midi;
    // Three seconds of silence first: the room's tail of earlier audio fades.
    for (int done = 0; done < 3 * 48000; done += 512)
    {
        juce::AudioBuffer<float> silence(2, 512);
        silence.clear();
        instance.processBlock(silence, midi);
    }
    double left = 0.0, right = 0.0;
    for (int b = 0; b < 4; ++b)
    {
        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        if (b == 0)
            buffer.setSample(0, 0, 1.0f);
        instance.processBlock(buffer, midi);
        for (int k = 0; k < 512; ++k)
        {
            left += (double) buffer.getSample(0, k) * buffer.getSample(0, k);
            right += (double) buffer.getSample(1, k) * buffer.getSample(1, k);
        }
    }
    // The left ear must have more than twice the energy, but the right one must hear something
    // too. A left signal passed straight through, with the right side silent, is therefore not
    // taken for a binaural rendering.
    return right > 0.0 && left > 2.0 * right;
}

// An empty result means that the state names no file. An unreadable state gives a text that is
// neither empty nor a path, so it passes neither as a refusal nor as a pending request.
juce::String hrtfFileInState(juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock hostState;
    instance.getStateInformation(hostState);
    const auto component = componentState(hostState);
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(component.getData(), (int) component.getSize()))
        return xml->getStringAttribute("hrtfFilePath");
    return "<no state>";
}

// A state chunk naming a SOFA file that crashes the SOFA library: the plug-in
// parses it in its helper process, so the host keeps running, the request falls
// back to the set in use, and the audio stays binaural.
void checkCrashingSofaFromState(juce::VST3PluginFormat& format, const juce::PluginDescription& description,
                                const juce::File& crashingSofa)
{
    // Runs inside this process on purpose: a crash of the parser in the host would end the program
    // without its summary, so reaching the checks at the end is already part of the result.
    juce::String error;
    auto fresh = format.createInstanceFromDescription(description, 48000.0, 512, error);
    check(fresh != nullptr, "fresh instance for the crashing SOFA file");
    if (fresh == nullptr)
        return;
    auto& instance = *fresh;
    instance.prepareToPlay(48000.0, 512);
    std::mt19937 random(13);
    juce::MidiBuffer midi;
    // A built-in set must be rendering first, because the refused request is meant to fall back to
    // the set in use.
    bool binaural = false;
    for (auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
         ! binaural && juce::Time::getMillisecondCounter() < deadline;)
        if (! (binaural = leftLouderAtLeftEar(instance)))
            juce::Thread::sleep(20);
    check(binaural, "built-in set renders before the crashing file is restored");

    juce::MemoryBlock hostState;
    instance.getStateInformation(hostState);
    const auto component = componentState(hostState);
    auto xml = juce::AudioProcessor::getXmlFromBinary(component.getData(), (int) component.getSize());
    check(xml != nullptr, "the plug-in's state is binary XML");
    if (xml == nullptr)
        return;
    // Only the file path changes and the rest of the saved state stays, so what happens next can
    // be put down to this file.
    xml->setAttribute("hrtfFilePath", crashingSofa.getFullPathName());
    juce::MemoryBlock withCrashingFile;
    juce::AudioProcessor::copyXmlToBinary(*xml, withCrashingFile);
    const auto blob = hostBlobFor(withCrashingFile);
    instance.setStateInformation(blob.getData(), (int) blob.getSize());
    // The request must appear in the state straight after the restore. Otherwise the loop below
    // could find an empty path at once and take it for a refusal.
    check(hrtfFileInState(instance) == crashingSofa.getFullPathName(), "the restored state requests the crashing file");

    // The request returns to the set in use once the load has failed.
    bool finite = true, refused = false;
    for (auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
         ! refused && juce::Time::getMillisecondCounter() < deadline;)
    {
        // Audio keeps running between the polls, so finite output is tested while the file is
        // being parsed and not just after it.
        for (int b = 0; b < 8; ++b)
        {
            auto buffer = noise(2, 512, random);
            instance.processBlock(buffer, midi);
            finite = finite && allFinite(buffer);
        }
        refused = hrtfFileInState(instance).isEmpty();
        if (! refused)
            juce::Thread::sleep(10);
    }
    check(refused, "the crashing SOFA file from a state chunk is refused (the host survived its parse)");
    check(finite, "finite audio while the crashing file is parsed");
    check(oneSecondFinite(instance), "finite audio after the crashing file was refused");
    check(leftLouderAtLeftEar(instance), "the set in use keeps rendering binaurally");
    instance.releaseResources();
}

// A host's editor window: the plug-in's view attached to an X window of the
// host, with the host's run loop driving the plug-in's timers and events.
struct HostWindow : private juce::ComponentListener
{
    // Position, size and the listener are set up before the window goes onto the desktop, so a
    // size change made by the view while attaching is already followed. Without an editor the
    // constructor stops early and leaves no window, and callers have to test `editor`.
    HostWindow(juce::AudioPluginInstance& instance, juce::Point<int> where)
        : editor(instance.createEditorIfNeeded()), position(where)
    {
        if (editor == nullptr)
            return;
        frame.setTopLeftPosition(position);
        frame.setSize(editor->getWidth(), editor->getHeight());
        frame.addAndMakeVisible(*editor);
        editor->addComponentListener(this);
        // On X11 JUCE creates temporary windows outside the window manager's control. Nothing then
        // moves or decorates the window, and `position` remains the screen origin that the pixel
        // checks count from.
        frame.addToDesktop(juce::ComponentPeer::windowIsTemporary);
        frame.setVisible(true);
    }

    ~HostWindow() override
    {
        // As a host closes a plug-in window: the view first, then the window
        // it was attached to.
        if (editor != nullptr)
            editor->removeComponentListener(this);
        // The listener is removed before the editor goes, so no callback reaches this object while
        // the view is being taken down.
        editor.reset();
        frame.removeFromDesktop();
    }

    // The host window follows the size the view settles on.
    void componentMovedOrResized(juce::Component&, bool, bool wasResized) override
    {
        // Only size changes matter here. The frame has no layout code that sizes its child, so
        // following the view does not resize the view in turn.
        if (wasResized)
            frame.setSize(editor->getWidth(), editor->getHeight());
    }

    juce::Component frame;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::Point<int> position;
};

// Dispatches messages on the calling thread, which has to be the message thread. The plug-in's
// timers, painting and window events run in here, so nothing on the screen advances between calls.
void runHostLoop(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// Runs the host's message loop until `done` holds (the bound only catches a
// hang): the X server paints and configures windows at its own pace.
bool runHostLoopUntil(const std::function<bool()>& done)
{
    // `done` is tested before each step and once more for the result, so it may run many times and
    // must not change anything. If it holds from the start, the message loop is not run at all.
    const auto deadline = juce::Time::getMillisecondCounter() + hlv::test::hangBoundMilliseconds;
    while (! done() && juce::Time::getMillisecondCounter() < deadline)
        runHostLoop(20);
    return done();
}

// The header colour of the plug-in's window, read from the screen at design
// point (600, 6) of a window with scale s and offset (tx, ty).
bool showsPluginHeader(const hlvtest::DisplayForTests& display, juce::Point<int> origin, float s, float tx, float ty)
{
    // The colour must match exactly, as red, green and blue in one number. For a window at (40,
    // 30) with scale 1 and no offset the pixel read is (640, 36); at scale 1600 / 1240 the design
    // point moves to 774 across and 8 down.
    constexpr long header = 0x303237;
    return display.screenPixelAt(origin.x + juce::roundToInt(tx + 600.0f * s), origin.y + juce::roundToInt(ty + 6.0f * s))
        == header;
}

void checkEditor(juce::VST3PluginFormat& format, const juce::PluginDescription& description,
                 const hlvtest::DisplayForTests& display)
{
    juce::String error;
    // Two instances from one library show that their views can be open together without sharing a
    // size or a window.
    auto first = format.createInstanceFromDescription(description, 48000.0, 512, error);
    auto second = format.createInstanceFromDescription(description, 48000.0, 512, error);
    check(first != nullptr && second != nullptr, "two instances for the editor check");
    if (first == nullptr || second == nullptr)
        return;
    check(first->hasEditor(), "the plug-in has an editor");

    // The second round opens a view on an instance that has already closed one, so anything the
    // first view left behind in the instance shows up.
    for (int round = 0; round < 2; ++round)
    {
        const juce::String when = round == 0 ? " (first opening)" : " (second opening)";
        {
            // The enclosing block destroys both windows before the check that no editor is active.
            // Within it the second window goes first.
            HostWindow window(*first, { 40, 30 });
            check(window.editor != nullptr, "the host window holds the plug-in's view" + when);
            if (window.editor == nullptr)
                return;
            // The result is not used: the checks that follow test size and colour separately, so a
            // timeout is reported by the condition that failed.
            runHostLoopUntil([&] {
                return window.editor->getWidth() == 1240 && window.editor->getHeight() == 852
                    && showsPluginHeader(display, window.position, 1.0f, 0.0f, 0.0f);
            });
            check(window.editor->getWidth() == 1240 && window.editor->getHeight() == 852,
                  "the view opens at 1240 x 852, got " + juce::String(window.editor->getWidth()) + " x "
                      + juce::String(window.editor->getHeight()) + when);
            check(showsPluginHeader(display, window.position, 1.0f, 0.0f, 0.0f), "the plug-in paints its window" + when);

            // The host resizes within the view's constraint: the aspect ratio holds.
            window.editor->setSize(1600, 1000);
            // 1240 / 852 is about 1.455, while the requested 1600 x 1000 is 1.6, so the view
            // itself has to correct the size; 1600 x 1099, for example, would satisfy the test.
            // The width condition excludes a view that simply kept its old size.
            const auto resizedWithRatio = [&] {
                const float r = (float) window.editor->getWidth() / (float) window.editor->getHeight();
                return std::abs(r - 1240.0f / 852.0f) < 0.01f && window.editor->getWidth() > 1240;
            };
            runHostLoopUntil([&] {
                return resizedWithRatio()
                    && showsPluginHeader(display, window.position, (float) window.editor->getWidth() / 1240.0f, 0.0f, 0.0f);
            });
            const float ratio = (float) window.editor->getWidth() / (float) window.editor->getHeight();
            check(std::abs(ratio - 1240.0f / 852.0f) < 0.01f && window.editor->getWidth() > 1240,
                  "resized with the aspect ratio kept, got " + juce::String(window.editor->getWidth()) + " x "
                      + juce::String(window.editor->getHeight()) + when);
            // The actual width gives the scale, since the view and not the caller decides the
            // final size.
            const float s = (float) window.editor->getWidth() / 1240.0f;
            check(showsPluginHeader(display, window.position, s, 0.0f, 0.0f),
                  "the plug-in paints its resized window" + when);

            // A second window of another instance open at the same time.
            HostWindow other(*second, { 200, 120 });
            check(other.editor != nullptr, "a second instance's view opens beside the first" + when);
            runHostLoopUntil([&] { return other.editor == nullptr || other.editor->getWidth() == 1240; });
            if (other.editor != nullptr)
                check(other.editor->getWidth() == 1240, "the second view opens at its own size" + when);
        }
        // The instances are asked directly, because an editor that is gone from the window may
        // still be registered with its processor.
        runHostLoopUntil([&] { return first->getActiveEditor() == nullptr && second->getActiveEditor() == nullptr; });
        check(first->getActiveEditor() == nullptr && second->getActiveEditor() == nullptr,
              "both views closed" + when);
    }

    first.reset();
    second.reset();
    // Gives messages posted while the instances were taken down a chance to be delivered before
    // main goes on.
    runHostLoop(100);
}
} // namespace

int main(int argc, char** argv)
{
    // The two special modes are handled before the proxy settings, the display and the framework
    // are set up. They receive the arguments from their flag onwards.
    if (argc >= 2 && std::strcmp(argv[1], unloadCheckFlag) == 0)
        return runUnloadCheck(argc - 1, argv + 1);
    if (argc >= 2 && std::strcmp(argv[1], quitDuringTlsFlag) == 0)
        return runQuitDuringTlsCheck(argc - 1, argv + 1);

    // The plug-in's update check must not leave this machine: its requests
    // go to a closed port on the loopback address.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    // An exemption inherited from the environment could let requests go round the proxy, so both
    // spellings are removed. This has to happen before the plug-in is loaded, so that it finds the
    // settings in place.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");

    const bool describeOnly = argc == 3 && juce::String(argv[1]) == "--describe";
    const bool withCrashingSofa = argc == 4 && juce::String(argv[1]) == "--crashing-sofa";
    std::unique_ptr<hlvtest::DisplayForTests> display;
    // Created before the framework's GUI initialiser, which needs a display to connect to, and
    // declared before it too, so it is destroyed later. With --describe it stays null; that mode
    // returns before the pointer is used.
    if (! describeOnly)
        display = std::make_unique<hlvtest::DisplayForTests>();
    juce::ScopedJuceInitialiser_GUI init;
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    if (argc != 2 && ! describeOnly && ! withCrashingSofa)
    {
        std::cerr << "usage: hlv_hostcheck [--describe | --crashing-sofa FILE] BUNDLE.vst3\n";
        return 2;
    }
    // The bundle is the last argument in each of the accepted forms. An absolute path is used as
    // it stands and a relative one starts at the working directory.
    const juce::File bundle(cwd.getChildFile(argv[argc - 1]));

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile(descriptions, bundle.getFullPathName());
    // Exactly one is required because everything below works with the first description. The scan
    // loads the bundle, so a binary that cannot be loaded also ends here with nothing found.
    if (descriptions.size() != 1)
    {
        std::cout << "FAILED: expected one plug-in in " << bundle.getFullPathName() << ", found " << descriptions.size() << "\n";
        return 1;
    }
    const auto& description = *descriptions[0];

    juce::String error;
    auto instance = format.createInstanceFromDescription(description, 48000.0, 512, error);
    if (instance == nullptr)
    {
        std::cout << "FAILED: instantiation: " << error << "\n";
        return 1;
    }

    // This mode prints what the host sees and leaves with 0 without running a check.
    if (describeOnly)
    {
        std::cout << description.name << " by " << description.manufacturerName << ", version " << description.version
                  << " (" << description.category << ")\n"
                  << instance->getParameters().size() << " parameters; buses: "
                  << instance->getChannelLayoutOfBus(true, 0).getDescription() << " in, "
                  << instance->getChannelLayoutOfBus(false, 0).getDescription() << " out\n";
        return 0;
    }

    check(description.name == "Halvora (HLV)", "plug-in name, got " + description.name);
    check(description.manufacturerName == "Brennik", "vendor, got " + description.manufacturerName);
    check(description.version == HLV_EXPECTED_VERSION, "version, got " + description.version);
    check(description.category.contains("Fx"), "category Fx, got " + description.category);
    check(! description.isInstrument, "an effect, not an instrument");

    // The order matters for the checks that share this instance: defaults are compared before
    // anything is changed, the layout and bypass checks each end in stereo for the one that
    // follows, and the 9.1.6 rendering comes last.
    checkFactory(bundle);
    checkParameters(*instance);
    checkLayouts(*instance);
    checkAudio(*instance);
    checkBypass(*instance);
    checkState(*instance, format, description);
    checkProgramList(*instance);
    checkBinauralRender(*instance);
    checkFreshInstanceRates(format, description);
    checkHostChangesRoundTrip(format, description);
    checkRoomTailFollowsPreset(format, description);
    if (withCrashingSofa)
    {
        // The same file serves both checks: first restored into an instance that is already
        // playing, then opened as part of a new session.
        checkCrashingSofaFromState(format, description, cwd.getChildFile(argv[2]));
        checkDamagedSofaInFreshSession(format, description, cwd.getChildFile(argv[2]));
    }
    check(display->isAvailable(), "an X display for the editor (xvfb-run, or Xvfb installed)");
    if (display->isAvailable())
        checkEditor(format, description, *display);

    // The instance goes while the framework and the display still exist, and before the summary is
    // printed, so a crash on closing cannot follow a line that reports success.
    instance.reset();
    std::cout << "HostCheck: " << passed << " passed, " << failed << " failed\n";
    // The exit code is 0 when nothing failed and 1 otherwise; wrong arguments have already
    // returned 2.
    return failed == 0 ? 0 : 1;
}
