// The component dispatcher: unpacks a ComponentParameters record (params[i]
// is the i-th argument after the instance, one long each; a float travels as
// its bit pattern in the low 32 bits) and calls the unit. Every status thrown
// on the way becomes the call's result.
#include "AUBase.h"

#include <cstring>

namespace {

template <class T>
T Arg(const ComponentParameters* p, int i)
{
    return reinterpret_cast<T>(p->params[i]);
}

UInt32 ArgU32(const ComponentParameters* p, int i)
{
    return static_cast<UInt32>(static_cast<unsigned long>(p->params[i]) & 0xFFFFFFFFul);
}

Float32 ArgFloat(const ComponentParameters* p, int i)
{
    const UInt32 bits = ArgU32(p, i);
    Float32 value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The record's size must match the selector's argument count exactly.
bool HasArgs(const ComponentParameters* p, unsigned n) { return p->paramSize == n * sizeof(long); }

bool CanDo(long selector)
{
    switch (selector) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
    case kComponentCanDoSelect:
    case kComponentVersionSelect:
    case kAudioUnitInitializeSelect:
    case kAudioUnitUninitializeSelect:
    case kAudioUnitGetPropertyInfoSelect:
    case kAudioUnitGetPropertySelect:
    case kAudioUnitSetPropertySelect:
    case kAudioUnitGetParameterSelect:
    case kAudioUnitSetParameterSelect:
    case kAudioUnitResetSelect:
    case kAudioUnitAddPropertyListenerSelect:
    case kAudioUnitRenderSelect:
    case kAudioUnitAddRenderNotifySelect:
    case kAudioUnitRemoveRenderNotifySelect:
    case kAudioUnitScheduleParametersSelect:
    case kAudioUnitRemovePropertyListenerWithUserDataSelect: return true;
    default: return false;
    }
}

// Get-property: the caller's size says how much room it has. A smaller
// parameter-info record is filled through a full scratch copy (the fields the
// caller passed are kept, the answer is cut to its size); any other property
// that does not fit is refused, so a reference is never cut in half.
OSStatus GetPropertyForCaller(AUBase* unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* outData, UInt32* ioDataSize)
{
    if (ioDataSize == nullptr) return paramErr;
    UInt32 size = 0;
    Boolean writable = false;
    OSStatus result = unit->DispatchGetPropertyInfo(id, scope, element, size, writable);
    if (result != noErr) return result;
    if (outData == nullptr) {
        *ioDataSize = size;
        return noErr;
    }
    if (*ioDataSize >= size) {
        result = unit->DispatchGetProperty(id, scope, element, outData);
        if (result == noErr) *ioDataSize = size;
        return result;
    }
    if (id != kAudioUnitProperty_ParameterInfo) return paramErr;

    AudioUnitParameterInfo scratch;
    std::memset(&scratch, 0, sizeof(scratch));
    std::memcpy(&scratch, outData, *ioDataSize);
    result = unit->DispatchGetProperty(id, scope, element, &scratch);
    if (result != noErr) return result;
    std::memcpy(outData, &scratch, *ioDataSize);
    // The flags are past the cut: the caller cannot know to release the name.
    if ((scratch.flags & kAudioUnitParameterFlag_CFNameRelease) && scratch.cfNameString != nullptr)
        CFRelease(scratch.cfNameString);
    return noErr;
}

OSStatus GetPropertyInfoForCaller(const ComponentParameters* p, AUBase* This)
{
    UInt32 size = 0;
    Boolean writable = false;
    const OSStatus result = This->DispatchGetPropertyInfo(ArgU32(p, 0), ArgU32(p, 1), ArgU32(p, 2), size, writable);
    if (result != noErr) return result;
    if (UInt32* outSize = Arg<UInt32*>(p, 3)) *outSize = size;
    if (Boolean* outWritable = Arg<Boolean*>(p, 4)) *outWritable = writable;
    return noErr;
}

// NULL data with size 0 removes the property's value; NULL data with a size
// is a caller's mistake.
OSStatus SetPropertyForCaller(const ComponentParameters* p, AUBase* This)
{
    const void* data = Arg<const void*>(p, 3);
    const UInt32 size = ArgU32(p, 4);
    if (data == nullptr && size == 0)
        return This->DispatchRemovePropertyValue(ArgU32(p, 0), ArgU32(p, 1), ArgU32(p, 2));
    if (data == nullptr) return paramErr;
    return This->DispatchSetProperty(ArgU32(p, 0), ArgU32(p, 1), ArgU32(p, 2), data, size);
}

OSStatus GetParameterForCaller(const ComponentParameters* p, AUBase* This)
{
    AudioUnitParameterValue* outValue = Arg<AudioUnitParameterValue*>(p, 3);
    if (outValue == nullptr) return paramErr;
    AudioUnitParameterValue value = 0;
    const OSStatus result = This->GetParameter(ArgU32(p, 0), ArgU32(p, 1), ArgU32(p, 2), value);
    if (result == noErr) *outValue = value;
    return result;
}

OSStatus RenderForCaller(const ComponentParameters* p, AUBase* This, ThreadContract& threads)
{
    AudioUnitRenderActionFlags* flags = Arg<AudioUnitRenderActionFlags*>(p, 0);
    const AudioTimeStamp* timeStamp = Arg<const AudioTimeStamp*>(p, 1);
    AudioBufferList* ioData = Arg<AudioBufferList*>(p, 4);
    if (flags == nullptr || timeStamp == nullptr || ioData == nullptr) return paramErr;
    ThreadContract::RenderScope rendering(threads);
    return This->DoRender(*flags, *timeStamp, ArgU32(p, 2), ArgU32(p, 3), *ioData);
}

// Each selector with its argument count, and the thread rules of the
// lifecycle, render and scheduling calls.
OSStatus Dispatch(ComponentParameters* p, AUBase* This, ThreadContract& threads)
{
    switch (p->what) {
    case kComponentCloseSelect:
        if (!HasArgs(p, 1)) return paramErr;
        This->PreDestructor();
        delete This;
        return noErr;
    case kComponentCanDoSelect:
        if (!HasArgs(p, 1)) return paramErr;
        return CanDo(p->params[0]) ? 1 : 0;
    case kComponentVersionSelect:
        if (!HasArgs(p, 0)) return paramErr;
        return This->Version();
    case kAudioUnitInitializeSelect: {
        if (!HasArgs(p, 0)) return paramErr;
        ThreadContract::LifecycleScope lifecycle(threads, "AudioUnitInitialize");
        return This->DoInitialize();
    }
    case kAudioUnitUninitializeSelect: {
        if (!HasArgs(p, 0)) return paramErr;
        ThreadContract::LifecycleScope lifecycle(threads, "AudioUnitUninitialize");
        This->DoCleanup();
        return noErr;
    }
    case kAudioUnitGetPropertyInfoSelect: return HasArgs(p, 5) ? GetPropertyInfoForCaller(p, This) : paramErr;
    case kAudioUnitGetPropertySelect:
        if (!HasArgs(p, 5)) return paramErr;
        return GetPropertyForCaller(This, ArgU32(p, 0), ArgU32(p, 1), ArgU32(p, 2), Arg<void*>(p, 3),
                                    Arg<UInt32*>(p, 4));
    case kAudioUnitSetPropertySelect: return HasArgs(p, 5) ? SetPropertyForCaller(p, This) : paramErr;
    case kAudioUnitGetParameterSelect: return HasArgs(p, 4) ? GetParameterForCaller(p, This) : paramErr;
    case kAudioUnitSetParameterSelect:
        if (!HasArgs(p, 5)) return paramErr;
        return This->SetParameter(ArgU32(p, 0), ArgU32(p, 1), ArgU32(p, 2), ArgFloat(p, 3), ArgU32(p, 4));
    case kAudioUnitResetSelect:
        if (!HasArgs(p, 2)) return paramErr;
        return This->Reset(ArgU32(p, 0), ArgU32(p, 1));
    case kAudioUnitAddPropertyListenerSelect:
        if (!HasArgs(p, 3)) return paramErr;
        return This->AddPropertyListener(ArgU32(p, 0), Arg<AudioUnitPropertyListenerProc>(p, 1), Arg<void*>(p, 2));
    case kAudioUnitRemovePropertyListenerWithUserDataSelect:
        if (!HasArgs(p, 3)) return paramErr;
        return This->RemovePropertyListener(ArgU32(p, 0), Arg<AudioUnitPropertyListenerProc>(p, 1), Arg<void*>(p, 2),
                                            true);
    case kAudioUnitRenderSelect: return HasArgs(p, 5) ? RenderForCaller(p, This, threads) : paramErr;
    case kAudioUnitAddRenderNotifySelect:
        if (!HasArgs(p, 2)) return paramErr;
        return This->AddRenderNotification(Arg<AURenderCallback>(p, 0), Arg<void*>(p, 1));
    case kAudioUnitRemoveRenderNotifySelect:
        if (!HasArgs(p, 2)) return paramErr;
        return This->RemoveRenderNotification(Arg<AURenderCallback>(p, 0), Arg<void*>(p, 1));
    case kAudioUnitScheduleParametersSelect:
        if (!HasArgs(p, 2)) return paramErr;
        threads.CheckNoRenderElsewhere("AudioUnitScheduleParameters");
        return This->ScheduleParameter(Arg<const AudioUnitParameterEvent*>(p, 0), ArgU32(p, 1));
    default: return badComponentSelector;
    }
}

} // namespace

OSStatus AUBase::ComponentEntryDispatch(ComponentParameters* params, AUBase* This)
{
    if (params == nullptr || This == nullptr) return paramErr;
    return ComponentBase::CatchAll([&]() -> OSStatus { return Dispatch(params, This, This->mThreadContract); });
}
