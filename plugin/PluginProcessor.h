#pragma once

#include "engine/binaural/BinauralRenderer.h"
#include "engine/binaural/HeadphoneEq.h"
#include "engine/binaural/HrtfDataset.h"
#include "engine/binaural/RoutingMatrix.h"
#include "engine/binaural/SofaHelperLoader.h"
#include "engine/binaural/SofaLoader.h"
#include "engine/room/DistanceDrrProcessor.h"
#include "engine/room/EarlyReflectionRenderer.h"
#include "engine/room/GeometricReverbExcitation.h"
#include "engine/room/LateReverbRenderer.h"
#include "engine/room/ModalResonatorBank.h"
#include "engine/room/RoomCalibration.h"
#include "engine/room/RoomModel.h"
#include "engine/room/UnifiedRoomController.h"
#include "engine/threads/JobThread.h"
#include "engine/binaural/SceneModel.h"
#include "engine/tracking/CameraBridgeClient.h"
#include "engine/tracking/HrtfPoseUpdateController.h"
#include "plugin/InputGathering.h"
#include "plugin/Parameters.h"
#include "plugin/RoomMix.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

class HalvoraAudioProcessor : public juce::AudioProcessor,
                              private juce::Thread,
                              private juce::AsyncUpdater
{
public:
    HalvoraAudioProcessor();
    // With other limits for the SOFA parser helper, or another helper (tests
    // give it a deadline of their own, or a stand-in).
    explicit HalvoraAudioProcessor(const hlv::ContainedProcess::Limits& sofaHelperLimits,
                                   std::string sofaHelperPath = hlv::SofaHelperLoader::defaultHelperPath());
    ~HalvoraAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed(juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int) override;
    const juce::String getProgramName(int) override;
    void changeProgramName(int, const juce::String&) override;
    void getStateInformation(juce::MemoryBlock&) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout&) const override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // Scene access for the editor and tests; callers on other threads than
    // the message thread take preparationLock.
    const hlv::SpeakerLayout& getSpeakerLayout() const noexcept { return speakerLayoutManager.layout; }
    hlv::RoutingMatrix& getRoutingMatrix() noexcept { return routingMatrix; }
    juce::CriticalSection& getPreparationLock() noexcept { return preparationLock; }
    hlv::HeadphoneEq& getHeadphoneEq() noexcept { return headphoneEq; }
    float getOutputPeakLeft() const noexcept { return outputPeakLeft.load(std::memory_order_relaxed); }
    float getOutputPeakRight() const noexcept { return outputPeakRight.load(std::memory_order_relaxed); }
    float getInputPeakLeft() const noexcept { return inputPeakLeft.load(std::memory_order_relaxed); }
    float getInputPeakRight() const noexcept { return inputPeakRight.load(std::memory_order_relaxed); }
    int getLastInputChannelCount() const noexcept { return lastInputChannelCount.load(std::memory_order_relaxed); }

    // HRTF choice: a SOFA file, or built-in set 1..8 (0 keeps the recorded set).
    void queueHrtfLoad(const juce::File& file, bool diffuseFieldEqualization, int builtinIndex);
    void selectBuiltInHrtf(int builtinIndex);
    void updatePendingHrtfLayout();

    // Room and loudspeaker setters (message thread). The room preset 0..3
    // switches custom materials off; a surface material (surface 0..5 in
    // slot order, material 2 or 3, anything else timber panel) switches them
    // on; the layout choice (preset 0..5) rebuilds the layout around the
    // listener, fitted to the room, with one-to-one routing; a moved
    // loudspeaker is kept inside the room and the layout stops following
    // its preset.
    void selectRoomPreset(int index);
    void setRoomSurfaceMaterial(int surface, int material);
    void selectSpeakerLayout(int preset);
    void setSpeakerPosition(int index, hlv::Vec3 position);

    // One-line summaries the editor polls; no lock.
    juce::String getRoomMaterialSummary() const;
    juce::String getEarlyReflectionsSummary() const;
    juce::String getLateReverbSummary() const;

    // Room synchronisation. The geometry and material functions push the
    // room-size and material parameters into the engines; they also run on
    // the audio thread (allocation-free, no lock; `notify` forces a
    // head-pose update once prepared). The audio thread passes its block's
    // values; the forms without them take the parameters as they are now.
    // The spatial one rebuilds the whole scene from the parameters
    // (construction, restore).
    void synchroniseRoomGeometryState(const hlv::parameters::BlockValues& parameters, bool notify) noexcept;
    void synchroniseRoomMaterialState(const hlv::parameters::BlockValues& parameters, bool notify) noexcept;
    void synchroniseRoomGeometryState(bool notify) noexcept;
    void synchroniseRoomMaterialState(bool notify) noexcept;
    void synchroniseSpatialStateFromParameters();
    // Moves the listener and the loudspeakers after a room-size change; does
    // nothing when the size is the one the scene was last placed for. The
    // editor calls it after it has set the room-size parameters.
    void updateSceneForRoomDimensions();
    // Fitting the layout to the room (also the editor's Reset Speakers).
    void expandDefaultSpeakerLayoutToRoom();
    void constrainCurrentSpeakerLayoutToRoom(bool unused = false);
    std::shared_ptr<const hlv::HrtfDataset> getCurrentHrtfDataset() const;

    struct HrtfChoice
    {
        juce::File file;
        int builtinId = 1;
        bool diffuseFieldEqualization = true;
    };
    HrtfChoice getRequestedHrtf() const;
    HrtfChoice getActiveHrtf() const;

    // Test seam: runs on the loader thread before a set is parsed.
    std::function<void()> beforeHrtfParse;
    // Test seam: runs on the loader thread each time the diffuse-field stage
    // asks whether to stop.
    std::function<void()> duringDiffuseFieldEqualization;
    // Test seam: runs on the loader thread after a set was stored, before the
    // renderers are configured with it.
    std::function<void()> beforeRendererConfiguration;
    bool hasActiveHrtfBank() const noexcept { return directRenderer.activeBank.load(std::memory_order_acquire) >= 0; }
    // A binaural renderer (direct path, early reflections or the late
    // reverb's directions) still fades in a new bank.
    bool hasPendingHrtfBank() const noexcept
    {
        return directRenderer.pendingBank.load(std::memory_order_acquire) >= 0
               || earlyReflectionRenderer.renderer.pendingBank.load(std::memory_order_acquire) >= 0
               || lateReverbRenderer.renderer.pendingBank.load(std::memory_order_acquire) >= 0;
    }

    // Head tracking (message thread): switching on starts the camera bridge
    // with a camera index; either way the renderers are rebuilt for the pose.
    void setTrackingEnabled(bool enabled, int cameraIndex);
    hlv::TrackingSnapshot getTrackingSnapshot() const;
    // The head-pose thread's callback: true when the renderers now use this pose.
    bool applyHeadPose(const hlv::HeadPoseAngles& angles);
    // Makes the head-pose thread apply the current pose whatever its movement;
    // safe on the audio thread.
    void forceHeadPoseUpdate() noexcept;
    hlv::MacCameraBridgeClient& getCameraBridgeClient() noexcept { return cameraBridgeClient; }
    const hlv::HrtfPoseUpdateController& getHeadPoseController() const noexcept { return hrtfPoseUpdateController; }
    // The listener's reference pose; only the message thread replaces it.
    hlv::ListenerPose getListenerPose() const { return currentListenerPose(); }

    // Room engines, for the editor's summaries and tests; fields written by the
    // audio thread are read as it publishes them.
    const hlv::LateReverbRenderer& getLateReverbRenderer() const noexcept { return lateReverbRenderer; }
    const hlv::UnifiedRoomController& getUnifiedRoomController() const noexcept { return unifiedRoomController; }
    const hlv::GeometricReverbExcitation& getGeometricReverbExcitation() const noexcept { return geometricReverbExcitation; }
    const hlv::RoomCalibration& getRoomCalibration() const noexcept { return roomCalibration; }
    juce::String getRoomCalibrationStatus() const { return roomCalibration.getStatus(); }

    double getPreparedSampleRate() const noexcept { return preparedSampleRate.load(std::memory_order_acquire); }
    int getPreparedBlockSize() const noexcept { return preparedBlockSize.load(std::memory_order_acquire); }
    juce::String getHrtfStatus() const;

    // The room from the size parameters (always valid) and the preset the
    // room engine uses: a built-in row, or the custom surface materials.
    hlv::RoomDescription getRoomDescription() const;
    hlv::RoomPreset getEffectiveRoomPreset() const;
    static hlv::RoomDescription getRoomDescription(const hlv::parameters::BlockValues& parameters) noexcept;
    static hlv::RoomPreset getEffectiveRoomPreset(const hlv::parameters::BlockValues& parameters) noexcept;

    // The room-mode peaking gains (and the late reverb's band levels) from
    // the coherent response of the current room, layout and listener. Any
    // thread but the audio thread.
    void updateLateReverbModalCoupling();
    // Message thread: the room-mode graph's coherent response for a room,
    // layout and listener of the editor's choosing, with the effective room
    // preset. It reads the early-reflection renderer's rate and filters,
    // which a preparation rewrites under rendererLock: while anything holds
    // that lock this returns false at once, leaving `response` alone, and
    // the caller tries again at its next refresh.
    bool tryCreateRoomModeResponse(const hlv::RoomDescription& room, const hlv::SpeakerLayout& layout,
                                   const hlv::ListenerPose& listener, float reflectionLevel, float maximumFrequencyHz,
                                   hlv::CoherentFrequencyResponse& response) const;
    // Read-only views for the editor and tests.
    const hlv::EarlyReflectionRenderer& getEarlyReflectionRenderer() const noexcept { return earlyReflectionRenderer; }
    const hlv::ModalResonatorBank& getModalResonatorBank() const noexcept { return modalResonatorBank; }
    juce::String getCurrentPresetName() const;
    void setCurrentPresetName(juce::String name);

    // Reads a headphone-EQ text file and installs it, keeping the curve
    // preset; false with one of the file reader's two messages otherwise.
    bool loadHeadphoneEqFile(const juce::File& file, juce::String& error);

    juce::AudioProcessorValueTreeState parameterState;

private:
    // The editor's scene actions edit the layout, the routing and the room
    // flags in place, as the processor's own operations do.
    friend class HalvoraAudioProcessorEditor;

    void handleAsyncUpdate() override;
    // A host change of "speakerLayout": noticed per block on the audio
    // thread, passed on by the room-model thread, applied on the message thread.
    void noticeHostSpeakerLayout() noexcept;
    void forwardHostSpeakerLayoutRequest();
    void followHostSpeakerLayout();
    // The "speakerLayout" value in a copy of the parameter state while the
    // message thread has not followed it yet; -1 when the layout in force is
    // that value.
    int unfollowedHostSpeakerLayout(const juce::ValueTree& savedParameters) const;
    void run() override;
    friend class RoomSideTestAccess;

    // The room-model thread's two jobs and their wake-up.
    void scheduleRequestedCalibration();
    void recomputeRoomModel(double sampleRate, int blockSize);
    void requestRoomModelUpdate() noexcept;
    void wakeRoomModelThread() noexcept;
    // The signatures of the current parameter values, or of a block's.
    int64_t currentRoomSizeSignature() const noexcept;
    int64_t currentMaterialSignature() const noexcept;
    static int64_t roomSizeSignatureOf(const hlv::parameters::BlockValues& parameters) noexcept;
    static int64_t materialSignatureOf(const hlv::parameters::BlockValues& parameters) noexcept;
    // The layout preset k rebuilt around the listener and fitted to the room.
    void resetLayoutToPreset(int preset);
    // The modal bank, the distance stage and the routing delays follow the layout.
    void publishLayoutToRoomEngines(const hlv::Vec3& listener);

    static BusesProperties makeDefaultBuses();

    struct HrtfLoadRequest
    {
        juce::File file;
        double sampleRate = 0.0;
        uint64_t generation = 0;
        uint64_t requestId = 0;
        bool builtin = true;
        bool diffuseFieldEqualization = true;
        int builtinIndex = 1;
        // Status while loading and once ready; empty for the usual texts.
        juce::String statusText;
    };
    // The choice whose set was in use before a job stored its own.
    struct HrtfInUse
    {
        std::shared_ptr<const hlv::HrtfDataset> dataset;
        juce::File file;
        int builtinId = 1;
        bool diffuseFieldEqualization = true;
    };
    friend class HrtfLoaderJob;
    void queueHrtfRequest(const juce::File& file, bool diffuseFieldEqualization, int builtinIndex,
                          const juce::String& statusText);
    void runHrtfLoad(const HrtfLoadRequest& request);
    void failHrtfLoad(const HrtfLoadRequest& request, const juce::String& message, const HrtfInUse* replaced);
    hlv::HrtfLoadResult loadHrtf(const HrtfLoadRequest& request);
    bool configureRendererWithRetry(const std::shared_ptr<const hlv::HrtfDataset>& dataset,
                                    const hlv::SpeakerLayout& layout, uint64_t generation, uint64_t requestId);
    void setHrtfStatus(juce::String status, uint64_t requestId);
    bool isCurrent(uint64_t generation, uint64_t requestId) const noexcept;
    static juce::String hrtfDisplayName(const juce::File& file, int builtinIndex);
    void updateRoutingSpeakerDelays();
    void applyRestoredState(juce::ValueTree state);
    void restoreSpeakerPositionsFromState(const juce::ValueTree& positions);
    void restoreRoomCalibrationFromState(const juce::ValueTree& state);
    void restoreHrtfChoiceFromState(const juce::ValueTree& state);
    // Scene rebuild after a restore: the whole scene from the restored
    // parameters, then fitted to the restored room size.
    void rebuildSceneAfterRestore();
    void prepareLocked(double sampleRate, int maximumExpectedSamplesPerBlock);
    hlv::ListenerPose currentListenerPose() const;
    bool renderersBusy() const noexcept;
    bool roomRenderersBusy() const noexcept;
    bool configureRoomRenderersForPose(const hlv::HrtfDataset& dataset, const hlv::SpeakerLayout& roomLayout,
                                       const hlv::ListenerPose& pose);
    void moveRoomListener(const hlv::SpeakerLayout& roomLayout, const hlv::Vec3& position);
    void moveModalListener(const hlv::Vec3& position);
    void prepareModalBank(double sampleRate, int preparedBlock);
    void prepareEarlyReflections(double sampleRate, int preparedBlock);
    void releaseEarlyReflections() noexcept;
    void applyEarlyAndModalBlockControl(const hlv::parameters::BlockValues& parameters, bool modalLocked) noexcept;
    void publishSoundingSpeakers(const juce::AudioBuffer<float>& feeds, int speakers, int n) noexcept;
    void renderDebugDownmix(const juce::AudioBuffer<float>& feeds, int speakers, bool enabled, float* left, float* right,
                            int n) noexcept;

    // The room side of the audio path.
    struct RoomBlock
    {
        float reverbGain = 0.0f;
        std::array<float, 64> reverbSend {};
    };
    void prepareRoomStages(double sampleRate, int blockSize);
    void releaseRoomStages();
    // Per-block control of the late reverb, the wet bus and the room mix.
    RoomBlock controlRoomForBlock(const hlv::parameters::BlockValues& parameters, float distanceAmount) noexcept;
    // After the direct render of a sub-block: the wet bus, its high cut and
    // the mix into the direct signal at [start, start + n).
    void renderRoomSubBlock(juce::AudioBuffer<float>& hostStereo, int start, int n,
                            const juce::AudioBuffer<float>& currentFeeds, int speakers, const RoomBlock& block) noexcept;

    hlv::parameters::CachedValues cachedParameters;
    hlv::BusFacts busFacts;
    // Preset index of the layout in force, for the audio thread; the value
    // it last asked the message thread for (audio thread only, -1 for none).
    std::atomic<int> speakerLayoutInForce { 0 };
    int lastAskedSpeakerLayout = -1;
    std::atomic<bool> hostSpeakerLayoutPending { false };
    std::atomic<int> lastInputChannelCount { 0 };
    std::atomic<float> inputPeakLeft { 0.0f }, inputPeakRight { 0.0f };
    std::atomic<float> outputPeakLeft { 0.0f }, outputPeakRight { 0.0f };
    juce::AudioBuffer<float> stereoScratch;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> debugDownmixGain { 0.0f };
    hlv::HeadphoneEq headphoneEq;
    hlv::ListenerPose listenerPose;
    // Guards listenerPose against a copy taken by a loader job while the
    // message thread moves the listener.
    juce::CriticalSection listenerPoseLock;
    hlv::SpeakerLayoutManager speakerLayoutManager;
    hlv::RoutingMatrix routingMatrix;
    hlv::BinauralRenderer directRenderer;
    hlv::ModalResonatorBank modalResonatorBank;
    hlv::EarlyReflectionRenderer earlyReflectionRenderer;
    // Renders on the direct renderer's loader queue, so it goes before it.
    hlv::LateReverbRenderer lateReverbRenderer { directRenderer.loaderQueue() };
    hlv::GeometricReverbExcitation geometricReverbExcitation;
    hlv::DistanceDrrProcessor distanceDrrProcessor;
    hlv::RoomCalibration roomCalibration;

    juce::CriticalSection preparationLock;
    std::atomic<bool> calibrationRequested { true };

    hlv::UnifiedRoomController unifiedRoomController;
    juce::AudioBuffer<float> excitationBuffer;
    juce::AudioBuffer<float> wetBus;
    hlv::LinearSmoothedGain dryMixGain { 0.0f };
    hlv::LinearSmoothedGain wetMixGain { 0.0f };
    float dryEnergy = 0.0f;
    float wetEnergy = 0.0f;
    float energyMatchGain = 1.0f;
    float energyMatchTarget = 1.0f;

    // Files chosen by the user are parsed in the SOFA parser helper process:
    // a malformed file can crash or hang libmysofa. Built-in sets stay in process.
    hlv::SofaHelperLoader sofaLoader;
    hlv::MacCameraBridgeClient cameraBridgeClient;
    hlv::HrtfPoseUpdateController hrtfPoseUpdateController { cameraBridgeClient.poseMailbox,
                                                             [this](const hlv::HeadPoseAngles& angles)
                                                             { return applyHeadPose(angles); } };
    // Stopped without a time-out: a host may remove the plug-in mid-load.
    hlv::JobThread hrtfLoaderThread { "HLV HRTF load" };
    juce::CriticalSection hrtfLock;
    juce::CriticalSection presetNameLock;
    juce::String currentPresetName { "default" };
    juce::CriticalSection rendererLock;
    juce::CriticalSection modalLock;
    juce::CriticalSection roomModelLock;
    // Serialises updateLateReverbModalCoupling.
    juce::CriticalSection modalCouplingLock;

    std::shared_ptr<const hlv::HrtfDataset> currentHrtfDataset;
    hlv::SpeakerLayout hrtfLayout;
    juce::File hrtfFile;
    bool hrtfDiffuseFieldEqualization = true;
    int hrtfBuiltinId = 1;
    std::array<bool, 8> builtinDiffuseFieldEqualization { true, true, true, true, true, true, true, true };
    juce::File activeHrtfFile;
    int activeHrtfBuiltinId = 1;
    bool activeHrtfDiffuseFieldEqualization = true;
    juce::String hrtfStatus { "Waiting for audio preparation" };

    std::atomic<double> preparedSampleRate { 0.0 };
    std::atomic<int> preparedBlockSize { 0 };
    juce::WaitableEvent roomModelWakeEvent;
    std::atomic<uint64_t> roomModelGeneration { 0 };
    std::atomic<uint64_t> generationCounter { 0 };
    std::atomic<uint64_t> hrtfRequestCounter { 0 };
    std::atomic<bool> configuringRenderers { false };
    std::atomic<bool> directionalFieldActive { false };
    bool distanceStageActive = false;
    bool speakerLayoutFollowsPreset = true;
    std::atomic<int> appliedRoomPresetIndex { -1 };
    std::atomic<int64_t> appliedMaterialSignature { -1 };
    std::atomic<int64_t> appliedRoomSizeSignature { -1 };
    std::atomic<int64_t> sceneRoomSizeSignature { -1 };
    // Room-model thread activity, for tests: passes, waits, schedulings.
    std::atomic<uint64_t> roomModelPassCount { 0 };
    std::atomic<uint64_t> roomModelWaitCount { 0 };
    std::atomic<uint64_t> calibrationSchedulingCount { 0 };
    // Test seam: runs on the room-model thread inside each recomputation.
    std::function<void()> duringRoomModelPass;
    // Test seam: runs on the audio thread right after a block has read its
    // parameters.
    std::function<void()> afterBlockParametersRead;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HalvoraAudioProcessor)
};
