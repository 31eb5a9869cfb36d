// The effect base: one kernel per channel, in-place processing, bypass.
#ifndef TARNBY_AUBASE_AUEFFECTBASE_H
#define TARNBY_AUBASE_AUEFFECTBASE_H

#include "AUBase.h"
#include "TAUBuffer.h"
#include <atomic>
#include <memory>
#include <vector>

class AUEffectBase;

// Per-channel processor owned by an AUEffectBase.
class AUKernelBase {
public:
    explicit AUKernelBase(AUEffectBase* inAudioUnit) : mAudioUnit(inAudioUnit), mChannel(0) {}
    virtual ~AUKernelBase() = default;
    virtual void Reset() {}
    // Reads inFramesToProcess samples from inSourceP and writes as many to
    // inDestP, both advancing by inNumChannels floats per sample (the stride).
    virtual void Process(const Float32* inSourceP, Float32* inDestP, UInt32 inFramesToProcess, UInt32 inNumChannels,
                         bool& ioSilence) = 0;

    void SetChannelNum(UInt32 inChan) { mChannel = inChan; }
    UInt32 GetChannel() const { return mChannel; }
    AUEffectBase* GetAudioUnit() const { return mAudioUnit; }

    AUKernelBase(const AUKernelBase&) = delete;
    AUKernelBase& operator=(const AUKernelBase&) = delete;

protected:
    AUEffectBase* mAudioUnit;
    UInt32 mChannel;
};

class AUEffectBase : public AUBase {
public:
    AUEffectBase(AudioComponentInstance inInstance, bool inProcessesInPlace = true);
    ~AUEffectBase() override;

    OSStatus Initialize() override;
    void Cleanup() override;
    OSStatus Reset(AudioUnitScope inScope, AudioUnitElement inElement) override;

    OSStatus GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                             UInt32& outDataSize, Boolean& outWritable) override;
    OSStatus GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                         void* outData) override;
    OSStatus SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                         const void* inData, UInt32 inDataSize) override;

    bool StreamFormatWritable(AudioUnitScope scope, AudioUnitElement element) override;
    OSStatus ChangeStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                const AudioStreamBasicDescription& inPrevFormat,
                                const AudioStreamBasicDescription& inNewFormat) override;

    OSStatus Render(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                    UInt32 inNumberFrames) override;
    // Runs every kernel over one slice (or passes the input through when bypassed).
    virtual OSStatus ProcessBufferLists(AudioUnitRenderActionFlags& ioActionFlags, const AudioBufferList& inBuffer,
                                        AudioBufferList& outBuffer, UInt32 inFramesToProcess);

    // The unit's factory for per-channel kernels; ownership passes to the kernel list.
    virtual AUKernelBase* NewKernel() { return nullptr; }
    // Brings the kernel list to the output channel count and numbers the kernels.
    void MaintainKernels();

    // The sample rate of output element 0.
    Float64 GetSampleRate();
    UInt32 GetNumberOfChannels();

    // Global-scope parameter store, element 0. GetParameter throws
    // kAudioUnitErr_InvalidParameter for an unknown ID.
    using AUBase::GetParameter;
    using AUBase::SetParameter;
    // Inline, so that a kernel's read of an indexed parameter is one relaxed load.
    AudioUnitParameterValue GetParameter(AudioUnitParameterID paramID) { return Globals()->GetParameter(paramID); }
    void SetParameter(AudioUnitParameterID paramID, AudioUnitParameterValue value);

    // Set on any control thread; a render reads each once, at its start.
    bool IsBypassEffect() const { return mBypassEffect.load(std::memory_order_acquire); }
    virtual void SetBypassEffect(bool inFlag) { mBypassEffect.store(inFlag, std::memory_order_release); }
    bool ProcessesInPlace() const { return mProcessesInPlace.load(std::memory_order_acquire); }
    void SetProcessesInPlace(bool inProcessesInPlace)
    {
        mProcessesInPlace.store(inProcessesInPlace, std::memory_order_release);
    }

protected:
    // One kernel per channel, owned here; NewKernel hands each one over.
    std::vector<std::unique_ptr<AUKernelBase>> mKernelList;
    // Buffer lists pointing into the middle of a render, for its slices;
    // sized at Initialize so that slicing never allocates.
    TAUBuffer<UInt8> mSliceInStorage;
    TAUBuffer<UInt8> mSliceOutStorage;
    UInt32 mSliceCapacity = 0;
    std::atomic<bool> mBypassEffect{false};
    std::atomic<bool> mProcessesInPlace;
    // A reset of an initialized unit is carried out by the render thread at
    // the start of its next render, so that it never runs beside a kernel's
    // Process; what it clears is only heard in a render anyway.
    std::atomic<bool> mKernelResetPending{false};
    // The bypass flag as the current render read it, for all of its slices.
    bool mRenderBypass = false;
};

#endif
