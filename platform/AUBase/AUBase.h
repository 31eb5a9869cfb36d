// The generic Audio Unit: selector dispatch, properties, parameters,
// formats, the render road and the saved state. A unit derives from it
// (through AUEffectBase) and overrides the virtual operations it needs.
#ifndef TARNBY_AUBASE_AUBASE_H
#define TARNBY_AUBASE_AUBASE_H

#include "ComponentBase.h"
#include "AUScopeElement.h"
#include "ThreadContract.h"
#include <memory>
#include <vector>

class AUBase : public ComponentBase, public AUElementCreator {
public:
    enum {
        kNumScopes = 5
    };
    static constexpr UInt32 kDefaultMaxFramesPerSlice = 1156;
    // The largest slice a host may ask for: 2^20 frames (about 22 s at
    // 48 kHz, 4 MB per channel buffer) covers every host block size in use
    // and keeps each buffer's byte count far inside 32 bits.
    static constexpr UInt32 kMaxFramesPerSliceLimit = 1u << 20;

    AUBase(AudioComponentInstance inInstance, UInt32 numInputElements, UInt32 numOutputElements,
           UInt32 numGroupElements = 0);
    ~AUBase() override;

    // Creates the elements of every scope if they do not yet exist.
    void PostConstructor() override;
    // Uninitializes if needed.
    void PreDestructor() override;
    void CreateElements();
    virtual void CreateExtendedElements() {}
    AUElement* CreateElement(AudioUnitScope scope, AudioUnitElement element) override;

    // ---- lifecycle ----
    OSStatus DoInitialize();
    void DoCleanup();
    virtual OSStatus Initialize();
    virtual void Cleanup();
    virtual OSStatus Reset(AudioUnitScope inScope, AudioUnitElement inElement);
    bool IsInitialized() const { return mInitialized; }

    // ---- properties: the Dispatch* layer answers what the base classes know
    // and hands every other ID to the unit's GetPropertyInfo/GetProperty/SetProperty.
    virtual OSStatus DispatchGetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope,
                                             AudioUnitElement inElement, UInt32& outDataSize, Boolean& outWritable);
    virtual OSStatus DispatchGetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                         void* outData);
    virtual OSStatus DispatchSetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                         const void* inData, UInt32 inDataSize);
    virtual OSStatus DispatchRemovePropertyValue(AudioUnitPropertyID inID, AudioUnitScope inScope,
                                                 AudioUnitElement inElement);

    virtual OSStatus GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                     UInt32& outDataSize, Boolean& outWritable);
    virtual OSStatus GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                 void* outData);
    virtual OSStatus SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                 const void* inData, UInt32 inDataSize);
    virtual OSStatus RemovePropertyValue(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement);

    virtual OSStatus AddPropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                                         void* inProcRefCon);
    virtual OSStatus RemovePropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                                            void* inProcRefCon, bool refConSpecified);
    // Calls every listener registered for inID at once, on this thread.
    void PropertyChanged(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement);

    virtual OSStatus AddRenderNotification(AURenderCallback inProc, void* inRefCon);
    virtual OSStatus RemoveRenderNotification(AURenderCallback inProc, void* inRefCon);

    // ---- parameters ----
    virtual OSStatus GetParameterList(AudioUnitScope inScope, AudioUnitParameterID* outParameterList,
                                      UInt32& outNumParameters);
    virtual OSStatus GetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                      AudioUnitParameterInfo& outParameterInfo);
    virtual OSStatus GetParameterValueStrings(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                              CFArrayRef* outStrings);
    virtual OSStatus GetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                  AudioUnitParameterValue& outValue);
    virtual OSStatus SetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                  AudioUnitParameterValue inValue, UInt32 inBufferOffsetInFrames);
    virtual OSStatus ScheduleParameter(const AudioUnitParameterEvent* inParameterEvent, UInt32 inNumEvents);

    // ---- formats ----
    // Returns the number of channel configurations; *outInfo (if not NULL) the table.
    virtual UInt32 SupportedNumChannels(const AUChannelInfo** outInfo);
    virtual bool StreamFormatWritable(AudioUnitScope scope, AudioUnitElement element);
    // 32-bit float linear PCM, packed, non-interleaved, at any positive rate.
    virtual bool ValidFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                             const AudioStreamBasicDescription& inNewFormat);
    // Called only while uninitialized and only for a real change.
    virtual OSStatus ChangeStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                        const AudioStreamBasicDescription& inPrevFormat,
                                        const AudioStreamBasicDescription& inNewFormat);
    const AudioStreamBasicDescription& GetStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement);
    UInt32 GetMaxFramesPerSlice() const { return mMaxFramesPerSlice; }
    virtual bool SupportsTail() { return false; }
    virtual Float64 GetLatency() { return 0.0; }
    virtual Float64 GetTailTime() { return 0.0; }

    // ---- render ----
    OSStatus DoRender(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp, UInt32 inBusNumber,
                      UInt32 inNumberFrames, AudioBufferList& ioData);
    virtual OSStatus Render(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                            UInt32 inNumberFrames);

    // ---- saved state and presets ----
    virtual OSStatus SaveState(CFPropertyListRef* outData);
    virtual OSStatus RestoreState(CFPropertyListRef inData);
    virtual OSStatus GetPresets(CFArrayRef* outData) const;
    virtual OSStatus NewFactoryPresetSet(const AUPreset& inNewFactoryPreset);

    // ---- saved-state properties ----
    // Class info (0), factory presets (24), current preset (28), element name
    // (30) and present preset (36) are answered by these; the Dispatch* layer
    // routes exactly those IDs here before anything else. Each returns true
    // when it handled the ID, with the call's result in outResult.
    bool StatePropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                           UInt32& outDataSize, Boolean& outWritable, OSStatus& outResult);
    bool StateGetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement, void* outData,
                          OSStatus& outResult);
    bool StateSetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                          const void* inData, UInt32 inDataSize, OSStatus& outResult);

    // ---- scopes and elements ----
    AUScope& GetScope(AudioUnitScope inScope);                                 // throws kAudioUnitErr_InvalidScope
    AUElement* GetElement(AudioUnitScope inScope, AudioUnitElement inElement); // throws InvalidElement
    AUIOElement* GetIOElement(AudioUnitScope inScope, AudioUnitElement inElement);
    AUElement* Globals() { return mGlobalElement != nullptr ? mGlobalElement : mGlobal.SafeGetElement(0); }
    AUInputElement* GetInput(AudioUnitElement inElement);
    AUOutputElement* GetOutput(AudioUnitElement inElement);

    // The component dispatcher for every selector but open.
    static OSStatus ComponentEntryDispatch(ComponentParameters* params, AUBase* This);

    // Scheduled parameter events wait in a queue of fixed capacity (no
    // allocation on the render thread); ScheduleParameter refuses a batch that
    // would overflow it.
    static constexpr UInt32 kMaxScheduledEvents = 512;

protected:
    // NULL for a scope number the unit does not have (no exception).
    AUScope* FindScope(AudioUnitScope inScope);
    // The queued events of the next render and how they cut it into slices.
    bool HasScheduledEvents() const;
    // Slice starts of a render of inFrames frames: 0 first, then ascending and
    // distinct; each slice ends where the next one starts, the last at inFrames.
    UInt32 ScheduledSliceStarts(UInt32 inFrames, const UInt32*& outStarts);
    // Sets every queued event's value as it stands at frame inFrame.
    void ApplyScheduledEvents(UInt32 inFrame);
    void ClearScheduledEvents();

    // RestoreState in its two steps: everything the saved state must be is
    // checked before anything changes; then it is applied.
    struct SavedStateParts;
    OSStatus CheckSavedState(CFPropertyListRef inData, SavedStateParts& outParts);
    void ApplySavedState(const SavedStateParts& inParts);

    AUScope mGlobal;
    AUScope mInputs;
    AUScope mOutputs;
    AUScope mGroups;
    AUScope mParts;
    bool mInitialized = false;
    bool mElementsCreated = false;
    AUElement* mGlobalElement = nullptr; // global element 0 once the elements exist; it never goes
    UInt32 mMaxFramesPerSlice = kDefaultMaxFramesPerSlice;
    AUPreset mCurrentPreset{-1, nullptr}; // the name is "Untitled" once constructed

    struct Internals;                      // listeners, render notifications, scheduled events,
    std::unique_ptr<Internals> mInternals; // preset, last render time: the base's private state
    // Which calls may overlap which, checked by the dispatcher in builds with
    // assertions (ThreadContract.h).
    ThreadContract mThreadContract;

private:
    // DispatchSetProperty's steps for the properties whose change takes more
    // than a check and a store.
    OSStatus SetStreamFormatProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                     UInt32 inDataSize);
    OSStatus SetSampleRateProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                   UInt32 inDataSize);
    OSStatus SetElementCountProperty(AudioUnitScope inScope, const void* inData, UInt32 inDataSize);
    OSStatus SetMaximumFramesProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                      UInt32 inDataSize);
    // DispatchGetPropertyInfo's step for the parameters' list, descriptions
    // and value strings.
    OSStatus ParameterPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                   UInt32& outDataSize);

    // DoRender's steps: the call's checks (the output element on success),
    // the render notifications, and the render into the host's buffers.
    OSStatus CheckRenderCall(UInt32 inBusNumber, UInt32 inNumberFrames, const AudioBufferList& ioData,
                             AUIOElement*& outOutput);
    void NotifyRender(AudioUnitRenderActionFlags inFlags, const AudioTimeStamp& inTimeStamp, UInt32 inBusNumber,
                      UInt32 inNumberFrames, AudioBufferList& ioData) const;
    OSStatus RenderIntoBuffers(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                               UInt32 inNumberFrames, AUIOElement& output, AudioBufferList& ioData);
};

// The open path: construct T under the open lock, run its PostConstructor and
// register it with the instance; every other selector goes to the base.
template <class T>
class ComponentEntryPoint {
public:
    static OSStatus Dispatch(ComponentParameters* params, T* obj)
    {
        if (params == nullptr) return paramErr;
        if (params->what == kComponentOpenSelect) {
            ComponentInitLocker lock;
            AudioComponentInstance instance = reinterpret_cast<AudioComponentInstance>(params->params[0]);
            std::unique_ptr<T> created;
            OSStatus err = ComponentBase::CatchAll([&]() -> OSStatus {
                created.reset(new T(instance)); // memory is freed if the constructor throws
                created->PostConstructor();
                SetComponentInstanceStorage(instance, reinterpret_cast<Handle>(created.get()));
                return noErr;
            });
            // A registered instance belongs to the instance storage until the
            // close selector deletes it; one that failed is freed here.
            if (err == noErr) created.release();
            return err;
        }
        return AUBase::ComponentEntryDispatch(params, obj);
    }
};

#endif
