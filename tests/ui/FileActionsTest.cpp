// The editor's file actions through the functions that take the chosen
// file: SOFA and headphone-EQ files, preset save and load, their alerts.

#include "EditorTestSupport.h"
#include "engine/binaural/HeadphoneEqFile.h"
#include "plugin/StateBlob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Access = HalvoraEditorTestAccess;
using Page = HalvoraAudioProcessorEditor::Page;

// One showAlert call as the fixture recorded it, in call order within the vector.
struct Alert
{
    juce::String title, message;
};

// An editor whose alert and replace questions are answered by the test instead of by dialogs. Both
// are recorded, so a test can check what was shown or asked and also that nothing was.
struct FileFixture : hlvtest::EditorFixture
{
    FileFixture()
    {
        folder.createDirectory();
        editor->showAlert = [this](const juce::String& title, const juce::String& message) {
            alerts.push_back({ title, message });
        };
        // The answer is given inside the call, so a test can check the result as soon as
        // savePresetFile returns.
        editor->confirmReplace = [this](const juce::File& file, std::function<void(bool)> answer) {
            asked.push_back(file);
            answer(replaceAnswer);
        };
    }
    ~FileFixture() { folder.deleteRecursively(); }

    // The whole serialised processor state. Comparing two of these blocks shows whether an action
    // changed anything that gets saved.
    juce::MemoryBlock state() const
    {
        juce::MemoryBlock block;
        processor->getStateInformation(block);
        return block;
    }
    // Returns the value in the parameter's own units, such as Hz. The id must name an existing
    // parameter because the returned pointer is dereferenced directly.
    float raw(const char* id) const { return processor->parameterState.getRawParameterValue(id)->load(); }
    // Takes the value in the parameter's own units; setValueNotifyingHost expects 0 to 1, hence
    // the conversion.
    void setParameter(const char* id, float value)
    {
        auto* parameter = processor->parameterState.getParameter(id);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    }

    Access a = access();
    // createTempFile only picks an unused name, so the constructor still has to create the
    // directory. The destructor removes it with everything in it.
    juce::File folder = juce::File::createTempFile("hlv-file-actions");
    std::vector<Alert> alerts;
    std::vector<juce::File> asked;
    // Declining is the default, so a question a test did not expect leaves the existing file
    // alone.
    bool replaceAnswer = false;
};

juce::File dataFolder() { return juce::File(HLV_SOURCE_DIR).getChildFile("tests/data"); }

//==============================================================================
TEST(FileActions, PresetNamesTakeTheExtensionOnce)
{
    struct Case
    {
        const char* chosen;
        const char* written;
        const char* presetName;
    };
    // Only the preset extension counts as already present, and its case does not matter. "mix.txt"
    // therefore keeps its .txt and gains a second extension, while "mix.HLVPRESET" is written
    // under exactly the chosen name.
    const Case cases[] = { { "mix", "mix.hlvpreset", "mix" },
                           { "mix.txt", "mix.txt.hlvpreset", "mix.txt" },
                           { "mix.HLVPRESET", "mix.HLVPRESET", "mix" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.chosen);
        // A new fixture for each case gives an empty folder, which the file count below relies on.
        FileFixture f;
        f.editor->savePresetFile(f.folder.getChildFile(c.chosen));

        const auto written = f.folder.getChildFile(c.written);
        ASSERT_TRUE(written.existsAsFile());
        // Counting the files also catches a stray second file, for instance one left under the
        // name without the extension.
        EXPECT_EQ(f.folder.getNumberOfChildFiles(juce::File::findFiles), 1);
        EXPECT_EQ(f.processor->getCurrentPresetName(), c.presetName);
        EXPECT_EQ(f.a.presetNameLabel().getText(), c.presetName) << "the display follows at once";
        juce::MemoryBlock data;
        ASSERT_TRUE(written.loadFileAsData(data));
        const auto tree = hlv::state::readStateBlob(data.getData(), (int) data.getSize());
        ASSERT_TRUE(tree.isValid());
        EXPECT_EQ(tree.getProperty("presetName").toString(), c.presetName) << "the file carries the new name";
        EXPECT_TRUE(f.alerts.empty());
        EXPECT_TRUE(f.asked.empty());
    }
}

TEST(FileActions, ADerivedNameAsksBeforeReplacingAnExistingFile)
{
    FileFixture f;
    const auto existing = f.folder.getChildFile("mix.hlvpreset");
    ASSERT_TRUE(existing.replaceWithText("keep me"));

    f.replaceAnswer = false;
    // The user chose "mix", but the file to be written is "mix.hlvpreset", which already exists
    // and which the user did not pick. That difference is what triggers the question.
    f.editor->savePresetFile(f.folder.getChildFile("mix"));
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0], existing);
    EXPECT_EQ(existing.loadFileAsString(), "keep me") << "declined: the file stays";
    // A declined save must not rename the preset either, so the processor still has the name it
    // started with.
    EXPECT_EQ(f.processor->getCurrentPresetName(), "default");

    f.replaceAnswer = true;
    f.editor->savePresetFile(f.folder.getChildFile("mix"));
    EXPECT_EQ(f.asked.size(), 2u);
    EXPECT_NE(existing.loadFileAsString(), "keep me");
    EXPECT_EQ(f.processor->getCurrentPresetName(), "mix");

    // The name the dialog returned was already confirmed there.
    f.editor->savePresetFile(existing);
    // The count stays at 2 although the file exists, because the chosen name already had the
    // extension and was used unchanged.
    EXPECT_EQ(f.asked.size(), 2u);
}

TEST(FileActions, AnUnwritableFolderAlertsAndKeepsThePresetName)
{
    FileFixture f;
    // A successful save first gives the preset a name of its own, so the checks below can tell
    // "kept" from "never set".
    f.editor->savePresetFile(f.folder.getChildFile("first"));
    ASSERT_EQ(f.processor->getCurrentPresetName(), "first");

    // A folder that cannot hold files (a plain file stands where it should be;
    // permissions alone do not stop a test that runs as root).
    const auto notAFolder = f.folder.getChildFile("locked");
    ASSERT_TRUE(notAFolder.replaceWithText("x"));
    // The target's parent is a plain file, so the path cannot be created whatever rights the test
    // runs with.
    f.editor->savePresetFile(notAFolder.getChildFile("mix"));

    ASSERT_EQ(f.alerts.size(), 1u);
    EXPECT_EQ(f.alerts[0].title, "Preset save failed");
    EXPECT_EQ(f.alerts[0].message, "The preset file could not be written.");
    EXPECT_EQ(f.processor->getCurrentPresetName(), "first");
    EXPECT_EQ(f.a.presetNameLabel().getText(), "first");
}

TEST(FileActions, PresetRoundTripRestoresParametersAndName)
{
    FileFixture f;
    f.setParameter("reverbLowCutHz", 180.0f);
    const auto file = f.folder.getChildFile("club.hlvpreset");
    f.editor->savePresetFile(file);
    ASSERT_EQ(f.processor->getCurrentPresetName(), "club");

    // Parameter, name and grid size are all moved away from the saved state, so each check after
    // the load fails unless the load itself restores it.
    f.setParameter("reverbLowCutHz", 90.0f);
    f.processor->setCurrentPresetName("other");
    f.a.routingGrid().setSize(10, 10);
    f.editor->loadPresetFile(file);

    EXPECT_NEAR(f.raw("reverbLowCutHz"), 180.0f, 1e-3f);
    EXPECT_EQ(f.processor->getCurrentPresetName(), "club");
    EXPECT_EQ(f.a.presetNameLabel().getText(), "club");
    EXPECT_TRUE(f.alerts.empty());
    auto& m = f.processor->getRoutingMatrix();
    // The expected width is computed from the counts the matrix holds after the load, so it
    // follows the restored routing instead of a fixed number.
    EXPECT_EQ(f.a.routingGrid().getBounds().getWidth(),
              hlv::RoutingMatrixComponent::boundsFor(m.inputCount.load(), m.speakerCount.load()).getWidth());
}

TEST(FileActions, APresetWithoutANameIsNamedAfterItsFile)
{
    FileFixture f;
    // Both temporary blocks live until the end of the statement, so the data pointer stays valid
    // while the blob is read.
    auto tree = hlv::state::readStateBlob(f.state().getData(), (int) f.state().getSize());
    ASSERT_TRUE(tree.isValid());
    // Writing the tree back without this property gives a valid preset that differs from a normal
    // one only in lacking its name.
    tree.removeProperty("presetName", nullptr);
    juce::MemoryBlock blob;
    hlv::state::writeStateBlob(tree, blob);
    const auto file = f.folder.getChildFile("late night.hlvpreset");
    ASSERT_TRUE(file.replaceWithData(blob.getData(), blob.getSize()));

    f.editor->loadPresetFile(file);
    EXPECT_EQ(f.processor->getCurrentPresetName(), "late night");
    EXPECT_TRUE(f.alerts.empty());
}

TEST(FileActions, FilesThatAreNotPresetsAlertAndChangeNothing)
{
    struct Case
    {
        const char* name;
        std::function<bool(const juce::File&)> write;
        const char* message;
    };
    // Three ways to fail: plain text without the binary wrapping, a well-formed blob whose root
    // element has another name, and a file over the size limit. The first two are read and then
    // rejected, the last counts as unreadable and gets the other message.
    const Case cases[] = {
        { "notes.hlvpreset", [](const juce::File& file) { return file.replaceWithText("<HLV_STATE/>"); },
          "This is not a Halvora preset file." },
        { "other.hlvpreset",
          [](const juce::File& file) {
              juce::MemoryBlock block;
              juce::AudioProcessor::copyXmlToBinary(juce::XmlElement("OTHER_STATE"), block);
              return file.replaceWithData(block.getData(), block.getSize());
          },
          "This is not a Halvora preset file." },
        { "huge.hlvpreset",
          [](const juce::File& file) {
              juce::FileOutputStream out(file);
              // Seeking to the limit and writing one byte makes the file exactly one byte too
              // long, without writing the bytes before it.
              return out.openedOk() && out.setPosition(hlv::state::maximumBlobBytes) && out.writeByte(0);
          },
          "The selected preset file could not be read." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FileFixture f;
        const auto file = f.folder.getChildFile(c.name);
        ASSERT_TRUE(c.write(file));
        const auto before = f.state();
        // A width of 10 is a marker: if it is still there after the failed load, the grid was not
        // laid out again.
        f.a.routingGrid().setSize(10, 10);

        f.editor->loadPresetFile(file);

        ASSERT_EQ(f.alerts.size(), 1u);
        EXPECT_EQ(f.alerts[0].title, "Preset load failed");
        EXPECT_EQ(f.alerts[0].message, c.message);
        EXPECT_EQ(f.state(), before) << "the processor is untouched";
        EXPECT_NE(f.a.routingGrid().getWidth(), 10) << "the grid is still resized";
    }

    FileFixture f;
    f.editor->loadPresetFile(f.folder.getChildFile("missing.hlvpreset"));
    // The folder itself stands for a choice that exists but is not a file; like the missing file
    // it is ignored without an alert.
    f.editor->loadPresetFile(f.folder);
    EXPECT_TRUE(f.alerts.empty()) << "a cancelled or vanished choice does nothing";
}

// A FIFO blocks inside open until a writer comes, a device reads without end,
// a file over the bound is never read in. Each gives the read-failure alert
// and returns at once. Should a load get stuck on the FIFO, a watchdog opens
// its other end so that the test fails instead of hanging.
TEST(FileActions, PresetLoadRefusesFifosDevicesAndOversizedFilesWithoutBlocking)
{
    FileFixture f;
    const auto fifo = f.folder.getChildFile("pipe.hlvpreset");
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    // The links have an ordinary preset name but lead to a FIFO or a device, so the refusal has to
    // depend on what the link points to.
    const auto fifoLink = f.folder.getChildFile("pipe-link.hlvpreset");
    ASSERT_EQ(::symlink(fifo.getFullPathName().toRawUTF8(), fifoLink.getFullPathName().toRawUTF8()), 0);
    const auto zeroLink = f.folder.getChildFile("zero.hlvpreset");
    ASSERT_EQ(::symlink("/dev/zero", zeroLink.getFullPathName().toRawUTF8()), 0);
    const auto big = f.folder.getChildFile("big.hlvpreset");
    {
        juce::FileOutputStream out(big);
        // Writing one byte at offset 20 MiB minus 1 makes the file exactly 20 MiB long, 20971520
        // bytes, while little of it needs disk space.
        ASSERT_TRUE(out.openedOk() && out.setPosition(20 * 1024 * 1024 - 1) && out.writeByte(0));
    }

    const juce::File files[] = { fifo, fifoLink, juce::File("/dev/zero"), zeroLink, big };
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.getFullPathName());
        // The fixture is shared by all the files here, so alerts from the previous pass must go
        // before exactly one is expected.
        f.alerts.clear();
        const auto before = f.state();

        juce::WaitableEvent finished;
        std::atomic<bool> freedByWatchdog { false };
        std::thread watchdog([&] {
            // Two minutes is far longer than a refusal takes, so a slow machine does not trip the
            // watchdog. A true result means the load came back in time.
            if (finished.wait(120000))
                return;
            freedByWatchdog = true;
            do
            {
                // With O_NONBLOCK this open fails at once while nobody has the FIFO open for
                // reading, so the watchdog cannot get stuck itself. When a reader is waiting, the
                // open succeeds and releases it, and the close then gives it end of file. The loop
                // repeats until the load has returned.
                const int writer = ::open(fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0)
                    ::close(writer);
            } while (! finished.wait(100));
        });
        f.editor->loadPresetFile(file);
        // The signal must come before the join, or the join would wait out the watchdog's two
        // minutes. The event keeps the signal until a wait takes it, so a watchdog thread that
        // starts late still sees it.
        finished.signal();
        watchdog.join();

        EXPECT_FALSE(freedByWatchdog.load()) << "the load blocked the message thread";
        ASSERT_EQ(f.alerts.size(), 1u);
        EXPECT_EQ(f.alerts[0].title, "Preset load failed");
        EXPECT_EQ(f.alerts[0].message, "The selected preset file could not be read.");
        EXPECT_EQ(f.state(), before) << "the processor is untouched";
    }
}

//==============================================================================
TEST(FileActions, SofaLoadAndUnloadReturnToTheLastBuiltInSet)
{
    FileFixture f;
    f.processor->queueHrtfLoad({}, false, 3); // built-in set 3 without equalisation
    const auto sofa = f.folder.getChildFile("room.sofa");
    ASSERT_TRUE(sofa.replaceWithText("not parsed until audio is prepared"));

    f.editor->loadSofaFile(sofa);
    // The request still names built-in set 3 beside the file, which gives the unload below a set
    // to return to.
    auto requested = f.processor->getRequestedHrtf();
    EXPECT_EQ(requested.file, sofa);
    EXPECT_FALSE(requested.diffuseFieldEqualization) << "a SOFA file starts with its own curve";
    EXPECT_EQ(requested.builtinId, 3);
    // After a load the button text is refreshed by the tick, whereas the unload below changes it
    // immediately.
    f.a.tick();
    EXPECT_EQ(f.a.loadSofaButton().getButtonText(), "Unload SOFA");

    // This request carries set 0 and equalisation on. Unloading must still come back to set 3 with
    // equalisation off, so those values have to be remembered from the last built-in request and
    // not taken from the current one.
    f.processor->queueHrtfLoad(sofa, true, 0); // its curve switched in the popup
    f.a.loadSofaButton().onClick();
    requested = f.processor->getRequestedHrtf();
    EXPECT_EQ(requested.file, juce::File());
    EXPECT_EQ(requested.builtinId, 3);
    EXPECT_FALSE(requested.diffuseFieldEqualization) << "the built-in set keeps its own setting";
    EXPECT_EQ(f.a.loadSofaButton().getButtonText(), "Load SOFA") << "at once, before the next tick";

    // A file that does not exist queues nothing, so the request keeps its empty file.
    f.editor->loadSofaFile(f.folder.getChildFile("missing.sofa"));
    EXPECT_EQ(f.processor->getRequestedHrtf().file, juce::File());
}

TEST(FileActions, HeadphoneEqFilesLoadThroughTheButtonAndOpenThePopupOnMain)
{
    const char* const names[] = { "in_ear.txt", "studio_over_ear.txt", "studio_over_ear_bom_crlf.txt" };
    for (const auto* name : names)
    {
        SCOPED_TRACE(name);
        FileFixture f;
        auto& eq = f.processor->getHeadphoneEq();
        {
            // The lock covers reading and changing the configuration. The inner block releases it
            // before the editor installs the file.
            const juce::ScopedLock lock(eq.lock);
            eq.setConfiguration(std::nullopt, morvel::CurvePreset::overEar5128);
        }
        // Starting on another page makes the switch to Main visible.
        f.editor->setActivePage(Page::routing);

        f.editor->loadHeadphoneEqFile(dataFolder().getChildFile("headphone_eq").getChildFile(name));

        EXPECT_TRUE(f.alerts.empty());
        EXPECT_EQ(f.a.activePage(), Page::main);
        ASSERT_NE(f.a.hpeqPopup(), nullptr);
        EXPECT_TRUE(f.a.hpeqPopup()->isVisible());
        EXPECT_EQ(f.a.hpeqPopup()->getPreset(), morvel::CurvePreset::overEar5128);
        {
            const juce::ScopedLock lock(eq.lock);
            ASSERT_TRUE(eq.config.has_value());
            EXPECT_EQ(eq.config->sourceFileName, name);
            EXPECT_EQ(eq.curvePreset, morvel::CurvePreset::overEar5128) << "the curve choice stays";
        }
        EXPECT_EQ(f.a.loadHpeqButton().getButtonText(), "Unload HPEQ");

        // The button now unloads, keeping the curve.
        f.a.loadHpeqButton().onClick();
        {
            const juce::ScopedLock lock(eq.lock);
            EXPECT_FALSE(eq.config.has_value());
            EXPECT_EQ(eq.curvePreset, morvel::CurvePreset::overEar5128);
        }
        EXPECT_EQ(f.a.loadHpeqButton().getButtonText(), "Load HPEQ");
    }
}

TEST(FileActions, AnInvalidHeadphoneEqFileAlertsWithTheProcessorsMessage)
{
    FileFixture f;
    const auto good = dataFolder().getChildFile("headphone_eq/in_ear.txt");
    f.editor->loadHeadphoneEqFile(good);
    // Loading the good file opened the popup. Dropping it here means that a popup seen after a
    // failed load was opened by that load.
    f.a.hpeqPopup().reset();

    struct Case
    {
        const char* name;
        const char* text;
        const char* message;
    };
    // The two cases fail in different ways: the first has content that is rejected as badly
    // formed, the second has no content and is reported as a size error.
    const Case cases[] = { { "bad.txt", "Preamp: -3 dB\nFilter 2: ON PK Fc 100 Hz Gain 1 dB Q 1\n",
                             hlv::HeadphoneEqFile::formatMessage },
                           { "empty.txt", "", hlv::HeadphoneEqFile::sizeMessage } };
    for (const auto& c : cases)
    {
        const auto file = f.folder.getChildFile(c.name);
        ASSERT_TRUE(file.replaceWithText(c.text));
        f.alerts.clear();
        f.editor->loadHeadphoneEqFile(file);
        ASSERT_EQ(f.alerts.size(), 1u) << c.name;
        EXPECT_EQ(f.alerts[0].title, "Load HPEQ");
        EXPECT_EQ(f.alerts[0].message, c.message);
        EXPECT_EQ(f.a.hpeqPopup(), nullptr) << "the popup stays closed";
        auto& eq = f.processor->getHeadphoneEq();
        // Taken inside the loop body, so it is released again before the next file is loaded.
        const juce::ScopedLock lock(eq.lock);
        ASSERT_TRUE(eq.config.has_value());
        EXPECT_EQ(eq.config->sourceFileName, "in_ear.txt") << "the previous file stays installed";
    }
}

// The same rules checked on the processor alone, without an editor: the result is the return
// value, and the reason for a failure comes back through the error argument.
TEST(ProcessorHeadphoneEq, LoadHeadphoneEqFileKeepsTheCurveAndReportsBothMessages)
{
    HalvoraAudioProcessor processor;
    juce::String error;
    auto& eq = processor.getHeadphoneEq();
    {
        const juce::ScopedLock lock(eq.lock);
        eq.setConfiguration(std::nullopt, morvel::CurvePreset::inEar5128);
    }
    EXPECT_TRUE(processor.loadHeadphoneEqFile(dataFolder().getChildFile("headphone_eq/studio_over_ear.txt"), error));
    EXPECT_TRUE(error.isEmpty());
    {
        const juce::ScopedLock lock(eq.lock);
        EXPECT_EQ(eq.curvePreset, morvel::CurvePreset::inEar5128);
        EXPECT_EQ(eq.config->sourceFileName, "studio_over_ear.txt");
    }
    EXPECT_FALSE(processor.loadHeadphoneEqFile(dataFolder().getChildFile("headphone_eq/in_ear_with_notes.txt"), error));
    EXPECT_EQ(error, hlv::HeadphoneEqFile::formatMessage);
    // An empty juce::File names no file at all and reports the same size message as an empty one.
    EXPECT_FALSE(processor.loadHeadphoneEqFile(juce::File(), error));
    EXPECT_EQ(error, hlv::HeadphoneEqFile::sizeMessage);
    const juce::ScopedLock lock(eq.lock);
    // Two failed loads later the first file is still installed, so a failure does not clear the
    // configuration.
    EXPECT_EQ(eq.config->sourceFileName, "studio_over_ear.txt");
}
} // namespace
