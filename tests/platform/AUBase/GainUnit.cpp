// A small effect on the base classes: each kernel multiplies its channel by
// the gain parameter and records how it was called. Built into a component
// bundle of its own so that the tests reach it only through the host calls.
#include "AUEffectBase.h"
#include "GainProbe.h"

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Kept outside the unit because the failure has to be chosen before an instance exists. The value
// stays in force for each later open until it is set again.
std::atomic<int> gOpenFailure{kOpenOK};
// Raised as the last step of the constructor and lowered in the destructor. A constructor that
// throws does neither, so the count stays balanced.
std::atomic<int> gLiveInstances{0};

class GainUnit;

class GainKernel : public AUKernelBase {
public:
    GainKernel(AUEffectBase* unit, GainProbe& probe) : AUKernelBase(unit), mProbe(probe) { ++mProbe.kernelsMade; }
    ~GainKernel() override { ++mProbe.kernelsDeleted; }
    void Reset() override
    {
        ++mProbe.kernelResets;
        // The probe field is a plain int, hence the builtin: this Reset may run on a different
        // thread from the Process it interrupts.
        if (mInProcess.load()) __atomic_fetch_add(&mProbe.resetsDuringProcess, 1, __ATOMIC_RELAXED);
    }
    void Process(const Float32* src, Float32* dst, UInt32 frames, UInt32 stride, bool& silence) override
    {
        // Marks the kernel as busy for the whole of Process and clears the mark on every way out
        // of the function.
        struct Inside {
            std::atomic<bool>& flag;
            explicit Inside(std::atomic<bool>& f) : flag(f) { flag.store(true); }
            ~Inside() { flag.store(false); }
        } inside(mInProcess);
        // Read once per call, so one gain applies to the whole block and is the value recorded.
        const Float32 gain = GetAudioUnit()->GetParameter(kGainParam_Gain);
        // 1.0e-40 lies below the smallest normal float, about 1.18e-38. volatile keeps the
        // multiplication from being folded at compile time, so the result shows the floating-point
        // mode of the thread that runs Process.
        volatile Float32 subnormal = 1.0e-40f;
        const bool flushed = subnormal * 1.0f == 0.0f;
        // After 64 calls the recording stops but the audio is still processed, so the array cannot
        // be overrun.
        if (mProbe.numCalls < GainProbe::kMaxCalls)
            mProbe.calls[mProbe.numCalls++] =
                GainProcessCall{GetChannel(), frames, stride, gain, silence, src == dst, flushed};
        // With a stride of 2, frame 3 is read and written at index 6. Each sample is read before
        // its own slot is written, so src and dst may be the same memory.
        for (UInt32 i = 0; i < frames; ++i) dst[i * stride] = src[i * stride] * gain;
    }

private:
    GainProbe& mProbe;
    std::atomic<bool> mInProcess{false};
};

// Has static storage because SupportedNumChannels hands out a pointer to it.
const AUChannelInfo kChannelTable[] = {{1, 1}, {2, 2}};

class GainUnit : public AUEffectBase {
public:
    explicit GainUnit(AudioComponentInstance instance) : AUEffectBase(instance)
    {
        // Thrown before any element is made. The casts fix the type of the exception, since a
        // handler matches on type without converting one integer type to another.
        switch (gOpenFailure.load()) {
        case kOpenBadAlloc: throw std::bad_alloc();
        case kOpenThrowsStatus: throw static_cast<OSStatus>(kAudioUnitErr_FailedInitialization);
        case kOpenThrowsOSErr: throw static_cast<OSErr>(fnfErr);
        case kOpenThrowsOther: throw std::runtime_error("refused");
        default: break;
        }
        // The elements come first because Globals() refers to one of them, and the parameters are
        // laid out before values are stored in them.
        CreateElements();
        Globals()->UseIndexedParameters(kGainNumParams);
        SetParameter(kGainParam_Gain, 1.0f);
        SetParameter(kGainParam_Mode, 0.0f);
        std::memset(&mProbe, 0, sizeof(mProbe));
        // The zero left by memset would refuse the very first kernel, whose index is 0, so "no
        // refusal" has to be written explicitly.
        mProbe.throwOnKernel = -1;
        ++gLiveInstances;
    }
    ~GainUnit() override { --gLiveInstances; }

    void PostConstructor() override
    {
        AUEffectBase::PostConstructor();
        // By now the constructor has finished and the instance is counted, so the live count drops
        // back only when the object is deleted.
        if (gOpenFailure.load() == kOpenPostConstructorThrows)
            throw static_cast<OSStatus>(kAudioUnitErr_InvalidElement);
    }

    OSStatus Version() override { return 0x00020304; }
    bool SupportsTail() override { return mOfferTail; }
    // The result is the number of table entries. A null outInfo asks for the count alone, and with
    // publishing off outInfo is left untouched.
    UInt32 SupportedNumChannels(const AUChannelInfo** outInfo) override
    {
        if (!mPublishChannels) return 0;
        if (outInfo != nullptr) *outInfo = kChannelTable;
        return 2;
    }

    AUKernelBase* NewKernel() override
    {
        // The size of the list before the new kernel is added serves as its index. With
        // throwOnKernel at 1 the first kernel is made and the second throws.
        const UInt32 index = static_cast<UInt32>(mKernelList.size());
        if (mProbe.throwOnKernel >= 0 && index == static_cast<UInt32>(mProbe.throwOnKernel)) throw std::bad_alloc();
        GainKernel* kernel = new GainKernel(this, mProbe);
        // The probe has four slots, so kernels from index 4 on leave no sample rate.
        if (index < 4) mProbe.kernelSampleRate[index] = GetSampleRate();
        return kernel;
    }

    OSStatus Initialize() override
    {
        OSStatus result;
        try {
            result = AUEffectBase::Initialize();
        } catch (...) {
            // The view is refreshed on failure too, so a test can see how many kernels a failed
            // Initialize left behind. The exception then travels on unchanged.
            UpdateKernelView();
            throw;
        }
        UpdateKernelView();
        return result;
    }
    void Cleanup() override
    {
        AUEffectBase::Cleanup();
        // Taken after the base class has cleaned up, so the probe shows what is left of the list.
        UpdateKernelView();
    }

    OSStatus ChangeStreamFormat(AudioUnitScope scope, AudioUnitElement element, const AudioStreamBasicDescription& prev,
                                const AudioStreamBasicDescription& next) override
    {
        // Counted before the base class decides, so refused format changes count as well.
        ++mProbe.changeFormatCalls;
        return AUEffectBase::ChangeStreamFormat(scope, element, prev, next);
    }

    OSStatus GetParameterInfo(AudioUnitScope scope, AudioUnitParameterID id, AudioUnitParameterInfo& info) override
    {
        if (scope != kAudioUnitScope_Global || id >= kGainNumParams) return kAudioUnitErr_InvalidParameter;
        std::strcpy(info.name, id == kGainParam_Gain ? "Gain" : "Mode");
        info.unit = id == kGainParam_Gain ? kAudioUnitParameterUnit_Generic : kAudioUnitParameterUnit_Indexed;
        info.minValue = 0.0f;
        info.maxValue = id == kGainParam_Gain ? 4.0f : 1.0f;
        info.defaultValue = id == kGainParam_Gain ? 1.0f : 0.0f;
        info.flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable;
        return noErr;
    }

    OSStatus GetParameterValueStrings(AudioUnitScope scope, AudioUnitParameterID id, CFArrayRef* outStrings) override
    {
        if (scope != kAudioUnitScope_Global || id != kGainParam_Mode) return kAudioUnitErr_InvalidProperty;
        // A null outStrings only asks whether the parameter has strings. Otherwise the caller
        // receives a newly created array and has to release it.
        if (outStrings != nullptr) {
            const void* names[] = {CFSTR("Off"), CFSTR("On")};
            *outStrings = CFArrayCreate(nullptr, names, 2, &kCFTypeArrayCallBacks);
        }
        return noErr;
    }

    OSStatus GetPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, UInt32& size,
                             Boolean& writable) override
    {
        if (scope == kAudioUnitScope_Global) {
            switch (id) {
            case kGainProperty_Probe:
                size = sizeof(GainProbe*);
                writable = false;
                return noErr;
            case kGainProperty_Custom:
            case kGainProperty_Tail:
            case kGainProperty_Channels:
                size = sizeof(UInt32);
                writable = true;
                return noErr;
            default: break;
            }
        }
        return AUEffectBase::GetPropertyInfo(id, scope, element, size, writable);
    }

    OSStatus GetProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data) override
    {
        if (scope == kAudioUnitScope_Global) {
            switch (id) {
            case kGainProperty_Probe: {
                // Hands out the address of the live probe, not a snapshot. It is valid as long as
                // this instance exists, and later calls show through it.
                GainProbe* probe = &mProbe;
                std::memcpy(data, &probe, sizeof(probe));
                return noErr;
            }
            case kGainProperty_Custom: std::memcpy(data, &mCustom, sizeof(mCustom)); return noErr;
            default: break;
            }
        }
        return AUEffectBase::GetProperty(id, scope, element, data);
    }

    OSStatus SetProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                         UInt32 size) override
    {
        if (scope == kAudioUnitScope_Global &&
            (id == kGainProperty_Custom || id == kGainProperty_Tail || id == kGainProperty_Channels)) {
            // The size is checked before the copy, so exactly four bytes are read from the
            // caller's data. memcpy makes no demand on their alignment.
            if (size != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
            UInt32 value;
            std::memcpy(&value, data, sizeof(value));
            if (id == kGainProperty_Custom) mCustom = value;
            if (id == kGainProperty_Tail) mOfferTail = value != 0;
            if (id == kGainProperty_Channels) mPublishChannels = value != 0;
            return noErr;
        }
        return AUEffectBase::SetProperty(id, scope, element, data, size);
    }

private:
    void UpdateKernelView()
    {
        mProbe.kernelsInList = static_cast<UInt32>(mKernelList.size());
        // A null entry becomes 0xFFFFFFFF to tell it from channel 0. Slots beyond the list keep
        // their old values, so readers must go by kernelsInList.
        for (size_t i = 0; i < mKernelList.size() && i < 4; ++i)
            mProbe.kernelChannels[i] = mKernelList[i] != nullptr ? mKernelList[i]->GetChannel() : 0xFFFFFFFFu;
    }

    GainProbe mProbe;
    UInt32 mCustom = 0;
    bool mOfferTail = true;
    bool mPublishChannels = false;
};

} // namespace

extern "C" {

// Exported with C linkage so that it can be found by its plain name in the bundle.
__attribute__((visibility("default"))) ComponentResult AUBaseTestGainEntry(ComponentParameters* params, void* obj)
{
    return ComponentEntryPoint<GainUnit>::Dispatch(params, static_cast<GainUnit*>(obj));
}

__attribute__((visibility("default"))) void AUBaseTestSetOpenFailure(int failure) { gOpenFailure.store(failure); }

__attribute__((visibility("default"))) int AUBaseTestLiveInstances(void) { return gLiveInstances.load(); }
}
