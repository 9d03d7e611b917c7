// The editor's file actions: SOFA and headphone-EQ files, preset files. The
// buttons open a chooser; what happens with the chosen file lives in the
// functions that take it.
#include "ui/PluginEditor.h"

#include "engine/io/BoundedFileRead.h"
#include "plugin/PluginProcessor.h"
#include "plugin/StateBlob.h"

namespace
{
constexpr int openFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
constexpr int saveFlags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                          | juce::FileBrowserComponent::warnAboutOverwriting;
// Includes the dot, as getFileExtension() returns it, so the same constant serves both for
// comparing an extension and for appending one.
const char* const presetExtension = ".hlvpreset";
} // namespace

// Sets the two dialog callables that the file actions go through. Both return at once with their
// box still open, so a caller carries on before the user has answered; anything that depends on
// the answer belongs in the callback.
void HalvoraAudioProcessorEditor::installDefaultDialogs()
{
    showAlert = [](const juce::String& title, const juce::String& message) {
        juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, title, message);
    };
    // The answer function is captured by copy because it runs after this lambda has returned.
    // Cancel yields 0, so it is passed on as false.
    confirmReplace = [](const juce::File& file, std::function<void(bool)> answer) {
        juce::AlertWindow::showOkCancelBox(
            juce::MessageBoxIconType::WarningIcon, "Replace preset?",
            "A file named \"" + file.getFileName() + "\" already exists. Do you want to replace it?", "Replace",
            "Cancel", nullptr, juce::ModalCallbackFunction::create([answer](int result) { answer(result != 0); }));
    };
}

//==============================================================================
void HalvoraAudioProcessorEditor::sofaButtonClicked()
{
    // The button is a toggle: with a SOFA file active a click goes back to the built-in set,
    // otherwise it opens the chooser. The lock covers just the path check and is released before
    // any button or dialog work.
    bool sofaActive;
    {
        const juce::ScopedLock lock(audioProcessor.hrtfLock);
        sofaActive = audioProcessor.hrtfFile.getFullPathName().isNotEmpty();
    }
    if (sofaActive)
    {
        {
            const juce::ScopedLock lock(audioProcessor.hrtfLock);
            audioProcessor.selectBuiltInHrtf(audioProcessor.hrtfBuiltinId);
        }
        if (loadSofaButton.getButtonText() != "Load SOFA")
        {
            loadSofaButton.setButtonText("Load SOFA");
            loadSofaButton.repaint();
        }
        return;
    }

    // Held in a member because the dialog outlives this call, and destroying a FileChooser takes
    // its dialog down. Another click replaces the earlier chooser.
    sofaFileChooser = std::make_unique<juce::FileChooser>("Select a SimpleFreeFieldHRIR SOFA file", juce::File(),
                                                          "*.sofa", true, false, nullptr);
    // The editor may be deleted while the dialog is open. The SafePointer then reads null and the
    // callback does nothing; capturing a plain this would leave it dangling.
    juce::Component::SafePointer<HalvoraAudioProcessorEditor> safe(this);
    sofaFileChooser->launchAsync(openFlags, [safe](const juce::FileChooser& chooser) {
        if (safe != nullptr)
            safe->loadSofaFile(chooser.getResult());
    });
}

void HalvoraAudioProcessorEditor::loadSofaFile(const juce::File& file)
{
    // A cancelled chooser returns an empty File, for which existsAsFile() is false, so cancelling
    // queues nothing.
    if (file.existsAsFile())
        audioProcessor.queueHrtfLoad(file, false, 0);
}

//==============================================================================
void HalvoraAudioProcessorEditor::hpeqButtonClicked()
{
    // Same toggle as the SOFA button: a click drops a loaded calibration, or opens the chooser
    // when there is none. A configuration without a source file name does not count as loaded, so
    // it leads to the chooser as well.
    auto& eq = audioProcessor.headphoneEq;
    bool fileLoaded;
    {
        const juce::ScopedLock lock(eq.lock);
        fileLoaded = eq.config.has_value() && eq.config->sourceFileName.isNotEmpty();
    }
    if (fileLoaded)
    {
        {
            const juce::ScopedLock lock(eq.lock);
            // Clears the configuration but hands the current curvePreset back in, so that choice
            // is carried over. It is read under the same lock as the call that takes it.
            eq.setConfiguration(std::nullopt, eq.curvePreset);
        }
        // Runs the timer's handler directly, after the lock is released, so the display need not
        // wait for the next tick.
        timerCallback();
        return;
    }

    hpeqFileChooser = std::make_unique<juce::FileChooser>("Load headphone EQ calibration", juce::File(), "*.txt", true,
                                                          false, nullptr);
    juce::Component::SafePointer<HalvoraAudioProcessorEditor> safe(this);
    hpeqFileChooser->launchAsync(openFlags, [safe](const juce::FileChooser& chooser) {
        if (safe != nullptr)
            safe->loadHeadphoneEqFile(chooser.getResult());
    });
}

// Takes the chooser's result, where a cancelled dialog shows up as a file that does not exist and
// ends the call silently. A successful load opens the settings; a failed one shows the text the
// processor left in error.
void HalvoraAudioProcessorEditor::loadHeadphoneEqFile(const juce::File& file)
{
    if (! file.existsAsFile())
        return;
    juce::String error;
    if (audioProcessor.loadHeadphoneEqFile(file, error))
    {
        timerCallback();
        showHpeqSettings();
    }
    else
    {
        showAlert("Load HPEQ", error);
    }
}

//==============================================================================
void HalvoraAudioProcessorEditor::savePresetClicked()
{
    // Suggests the current preset name in the documents folder: a preset called "Wide" is offered
    // as "Wide.hlvpreset".
    const auto initial = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory)
                             .getChildFile(audioProcessor.getCurrentPresetName() + presetExtension);
    // Saving and loading share this member, so opening either dialog discards the chooser of the
    // other.
    presetFileChooser = std::make_unique<juce::FileChooser>("Save Halvora preset", initial, "*.hlvpreset", true, false,
                                                            nullptr);
    juce::Component::SafePointer<HalvoraAudioProcessorEditor> safe(this);
    presetFileChooser->launchAsync(saveFlags, [safe](const juce::FileChooser& chooser) {
        if (safe != nullptr)
            safe->savePresetFile(chooser.getResult());
    });
}

// The dialog warned about the name it returned; a name this action derives
// from it (".hlvpreset" appended) is asked about again before it is replaced.
void HalvoraAudioProcessorEditor::savePresetFile(const juce::File& chosen)
{
    // An empty path means the dialog was cancelled.
    if (chosen.getFullPathName().isEmpty())
        return;
    // Letter case is ignored, so "Mix.HLVPRESET" is written under exactly that name. The dialog
    // has already asked about replacing it, so no second question follows.
    if (chosen.getFileExtension().equalsIgnoreCase(presetExtension))
    {
        writePresetFile(chosen);
        return;
    }

    // Appends to the whole file name instead of swapping the extension: "Mix.v2" becomes
    // "Mix.v2.hlvpreset" in the same folder, and the user's ".v2" survives.
    const auto derived = chosen.getSiblingFile(chosen.getFileName() + presetExtension);
    if (! derived.exists())
    {
        writePresetFile(derived);
        return;
    }
    juce::Component::SafePointer<HalvoraAudioProcessorEditor> safe(this);
    // The answer can arrive after this function has returned, so derived is captured by copy and
    // the editor is checked again before writing.
    confirmReplace(derived, [safe, derived](bool replace) {
        if (safe != nullptr && replace)
            safe->writePresetFile(derived);
    });
}

void HalvoraAudioProcessorEditor::writePresetFile(const juce::File& file)
{
    const auto kept = audioProcessor.getCurrentPresetName();
    // The name has to change before the state is collected, so that the state is taken under the
    // new name. "Mix.v2.hlvpreset" gives "Mix.v2", as just the last extension is dropped. If the
    // write fails, the kept name is put back, so the editor does not show a preset that was not
    // saved.
    audioProcessor.setCurrentPresetName(file.getFileNameWithoutExtension());
    juce::MemoryBlock block;
    audioProcessor.getStateInformation(block);
    if (! file.replaceWithData(block.getData(), block.getSize()))
    {
        audioProcessor.setCurrentPresetName(kept);
        showAlert("Preset save failed", "The preset file could not be written.");
    }
    timerCallback();
}

//==============================================================================
void HalvoraAudioProcessorEditor::loadPresetClicked()
{
    presetFileChooser = std::make_unique<juce::FileChooser>("Load Halvora preset", juce::File(), "*.hlvpreset", true,
                                                            false, nullptr);
    juce::Component::SafePointer<HalvoraAudioProcessorEditor> safe(this);
    presetFileChooser->launchAsync(openFlags, [safe](const juce::FileChooser& chooser) {
        if (safe != nullptr)
            safe->loadPresetFile(chooser.getResult());
    });
}

void HalvoraAudioProcessorEditor::loadPresetFile(const juce::File& file)
{
    // Cancelling ends here, before the layout and refresh steps that follow both a successful and
    // a failed load.
    if (! file.existsAsFile())
        return;

    // Stays empty on success; each failing branch sets its own text, and one alert after the
    // branches reports it.
    juce::String failure;
    // A regular file only (a FIFO would block this thread, a device read
    // without end), and never more than the largest state read into memory.
    auto read = hlv::io::readRegularFile(file, hlv::state::maximumBlobBytes);
    const auto& data = read.bytes;
    if (read.status != hlv::io::BoundedReadStatus::ok)
    {
        failure = "The selected preset file could not be read.";
    }
    else
    {
        // The processor's own bounded reader: the state type as root (letter
        // case aside), nesting and sizes checked before anything is parsed.
        const auto tree = hlv::state::readStateBlob(data.getData(), (int) data.getSize());
        if (! tree.isValid())
        {
            failure = "This is not a Halvora preset file.";
        }
        else
        {
            // The tree serves to validate the data and to look up the name; the processor is given
            // the raw bytes. A name of blanks is trimmed to empty and counts as missing.
            const auto name = tree.getProperty("presetName").toString().trim();
            audioProcessor.setStateInformation(data.getData(), (int) data.getSize());
            // Must follow setStateInformation(), so that the file name has the last word when the
            // preset carries no name of its own.
            if (name.isEmpty())
                audioProcessor.setCurrentPresetName(file.getFileNameWithoutExtension());
        }
    }
    if (failure.isNotEmpty())
        showAlert("Preset load failed", failure);

    // The channel counts may differ after a load, so the grid's size is worked out from them
    // again. They are read after the state has been applied; reading them earlier would size the
    // grid for the previous preset.
    auto& matrix = audioProcessor.routingMatrix;
    const auto wanted = hlv::RoutingMatrixComponent::boundsFor(matrix.inputCount.load(std::memory_order_acquire),
                                                            matrix.speakerCount.load(std::memory_order_acquire));
    if (routingGrid.getWidth() != wanted.getWidth() || routingGrid.getHeight() != wanted.getHeight())
        routingGrid.setSize(wanted.getWidth(), wanted.getHeight());
    // Resizing the child grid does not call the editor's own resized(), so the layout is run
    // explicitly.
    resized();
    timerCallback();
}
