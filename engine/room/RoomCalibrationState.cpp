/*
 * Turns the calibration into a tree for saving and back into live gains. One method records the
 * measured scene and fit results as a reference subtree, another writes that subtree together with
 * one source child per gain slot, and the restore reads both back and publishes the filters.
 * Saving and restoring hold calibrationLock from start to end, because both work on storedGains
 * and reference. A source that fails a check is skipped alone, while the other sources of the same
 * state still load.
 */
#include "engine/room/RoomCalibration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace hlv
{
namespace
{
    // These names are the saved format. Renaming one makes existing states read as if the entry
    // were missing, so a renamed gain would silently load as 0 dB.
    const juce::Identifier stateType { "ROOM_CALIBRATION" }, referenceType { "REFERENCE" }, sourceType { "SOURCE" },
        positionType { "POSITION" }, versionName { "version" }, indexName { "index" };
    // A state with another version loses its sources on restore, though its reference is still
    // taken over.
    constexpr int stateVersion = 1;

    juce::Identifier gainName(int band) { return juce::Identifier("g" + juce::String(band)); }

    // A gain read back from state text is parsed correctly rounded (the
    // framework's reader can be an ulp off), so that a restored calibration
    // is saved again as the same text.
    double readGain(const juce::var& value)
    {
        // Properties loaded from text arrive as strings and need the exact parse, while those set
        // in memory are already doubles and go straight to the conversion at the end.
        if (value.isString())
        {
            const auto text = value.toString().toStdString();
            double parsed = 0.0;
            // The whole text must be consumed, so "1.5x" is not accepted here and falls through to
            // the framework's conversion. Words such as "inf" and "nan" do parse, which is why the
            // caller tests for finite values.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
            if (error == std::errc() && end == text.data() + text.size())
                return parsed;
        }
        return value.isVoid() ? 0.0 : (double) value;
    }

    // Missing gains read as 0 dB; a gain that is not a finite number drops the
    // source; the others are held within the correction bound.
    bool readFiniteGains(const juce::ValueTree& source, ResponseEq::Gains& gains)
    {
        for (int band = 0; band < ResponseEq::numBands; ++band)
        {
            const double gain = readGain(source.getProperty(gainName(band)));
            // Tested before the clamp, which would turn infinity into a plausible 24 dB and let
            // NaN through. On failure the bands already written stay in gains, so the caller must
            // discard them.
            if (! std::isfinite(gain))
                return false;
            gains[(size_t) band] = std::clamp(gain, -maximumCorrectionGainDb, maximumCorrectionGainDb);
        }
        return true;
    }

    bool readIndex(const juce::ValueTree& source, int& index)
    {
        // The default of -1 makes a missing index fail the range test.
        const double number = source.getProperty(indexName, -1.0);
        // Written as a negated range so that NaN is rejected too, and done before the cast so that
        // only values that fit an int reach it. A fraction is cut off: 2.7 selects slot 2.
        if (! (number >= 0.0 && number < RoomCalibration::maxSpeakers))
            return false;
        index = (int) number;
        return true;
    }
} // namespace

juce::ValueTree RoomCalibration::buildReference(const RoomCalibrationScene& scene, const RoomCalibrationResult& result)
{
    juce::ValueTree tree(referenceType);
    const auto set = [&tree](const char* name, const juce::var& value) { tree.setProperty(name, value, nullptr); };
    set("distance", (double) scene.distance);
    set("mix", (double) scene.mix);
    set("early", (double) scene.early);
    set("late", (double) scene.late);
    set("x", (double) scene.room.maximum.x - (double) scene.room.minimum.x);
    set("y", (double) scene.room.maximum.y - (double) scene.room.minimum.y);
    set("z", (double) scene.room.maximum.z - (double) scene.room.minimum.z);
    set("listenerX", (double) scene.listener.x);
    set("listenerY", (double) scene.listener.y);
    set("listenerZ", (double) scene.listener.z);
    set("directional", (double) scene.directional);
    set("lowCut", (double) scene.lowCut);
    set("highCut", (double) scene.highCut);
    set("influence", (double) scene.influence);
    set("wetTrim", result.wetTrim);
    set("fitErrorDb", result.fitErrorDb);
    // Stored as material0 to material5, in the slot order of RoomSurface.
    for (int m = 0; m < roomSurfaceCount; ++m)
        tree.setProperty("material" + juce::String(m), scene.preset.surfaceMaterials[(size_t) m], nullptr);
    for (const auto& speaker : scene.layout.speakers)
    {
        juce::ValueTree position(positionType);
        position.setProperty("id", (int) speaker.id, nullptr);
        position.setProperty("x", (double) speaker.position.x, nullptr);
        position.setProperty("y", (double) speaker.position.y, nullptr);
        position.setProperty("z", (double) speaker.position.z, nullptr);
        tree.appendChild(position, nullptr);
    }
    return tree;
}

juce::ValueTree RoomCalibration::createState() const
{
    const juce::ScopedLock lock(calibrationLock);
    juce::ValueTree state(stateType);
    state.setProperty(versionName, stateVersion, nullptr);
    // A ValueTree is a handle to shared data and can have only one parent, so a copy is attached.
    // The caller can then edit the result without changing the reference held here.
    if (reference.isValid())
        state.appendChild(reference.createCopy(), nullptr);
    for (size_t slot = 0; slot < storedGains.size(); ++slot)
    {
        juce::ValueTree source(sourceType);
        // The slot is written explicitly, so the restore does not depend on the order of the
        // children.
        source.setProperty(indexName, (int) slot, nullptr);
        for (int band = 0; band < ResponseEq::numBands; ++band)
            source.setProperty(gainName(band), storedGains[slot][(size_t) band], nullptr);
        state.appendChild(source, nullptr);
    }
    return state;
}

void RoomCalibration::restoreState(const juce::ValueTree& state)
{
    const juce::ScopedLock lock(calibrationLock);
    generation.fetch_add(1);
    // Cleared before any check, so a state that is invalid or of another version ends as "Not
    // calibrated" and does not keep the old gains.
    storedGains.clear();

    // Before the first usable preparation the gains are checked at 48 kHz;
    // the preparation designs them again for its rate.
    const double designRate = std::isfinite(sampleRate) && sampleRate > 0.0 ? sampleRate : 48000.0;
    // A missing version reads as 0 and fails.
    if (state.isValid() && std::trunc((double) state.getProperty(versionName, 0.0)) == stateVersion)
    {
        for (const auto& child : state)
        {
            int index = -1;
            ResponseEq::Gains gains {};
            // The order matters: the two readers fill index and gains, and the stability test then
            // designs filters from those gains.
            if (! child.hasType(sourceType) || ! readIndex(child, index) || ! readFiniteGains(child, gains)
                || ! ResponseEq::isStableAndFinite(ResponseEq::make(designRate, gains)))
                continue;
            // Sources may come in any order and leave gaps. Index 3 on an empty list makes four
            // slots, and slots 0 to 2 keep default gains unless a later child fills them.
            if (storedGains.size() <= (size_t) index)
                storedGains.resize((size_t) index + 1, ResponseEq::Gains {});
            // If two children carry the same index, the later one wins.
            storedGains[(size_t) index] = gains;
        }
    }

    const auto storedReference = state.getChildWithName(referenceType);
    reference = storedReference.isValid() ? storedReference.createCopy() : juce::ValueTree();

    // Runs after the gains are final and while the lock is still held.
    publishStoredDesigns();
    status = storedGains.empty() ? "Not calibrated" : "Restored room calibration";
}
} // namespace hlv
