// The host's calls on a unit instance. Each is a ComponentParameters record on
// the stack and one call of the component's entry point: these run on the
// render thread too, so they take no lock, allocate nothing and make no
// system call.

#include <AudioUnit/AudioUnit.h>

#include "ComponentCall.h"

using tarnby_au::Send;

extern "C" {

// A call without arguments still sends one zero word in its record, but paramSize says 0. The
// component's own result goes back to the host unchanged, here and in most of the functions below.
OSStatus AudioUnitInitialize(AudioUnit inUnit) { return Send(inUnit, kAudioUnitInitializeSelect); }

OSStatus AudioUnitUninitialize(AudioUnit inUnit) { return Send(inUnit, kAudioUnitUninitializeSelect); }

OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, UInt32* outDataSize, Boolean* outWritable)
{
    // The words are packed in the order the arguments are written here, so changing that order
    // changes what the component receives. Five words of 8 bytes make a paramSize of 40.
    return Send(inUnit, kAudioUnitGetPropertyInfoSelect, inID, inScope, inElement, outDataSize, outWritable);
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize)
{
    return Send(inUnit, kAudioUnitGetPropertySelect, inID, inScope, inElement, outData, ioDataSize);
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize)
{
    // The size travels by value because nothing comes back through it. AudioUnitGetProperty passes
    // a pointer instead, so that the component can write the size there.
    return Send(inUnit, kAudioUnitSetPropertySelect, inID, inScope, inElement, inData, inDataSize);
}

OSStatus AudioUnitAddPropertyListener(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                                      void* inProcUserData)
{
    return Send(inUnit, kAudioUnitAddPropertyListenerSelect, inID, inProc, inProcUserData);
}

OSStatus AudioUnitRemovePropertyListenerWithUserData(AudioUnit inUnit, AudioUnitPropertyID inID,
                                                     AudioUnitPropertyListenerProc inProc, void* inProcUserData)
{
    return Send(inUnit, kAudioUnitRemovePropertyListenerWithUserDataSelect, inID, inProc, inProcUserData);
}

OSStatus AudioUnitAddRenderNotify(AudioUnit inUnit, AURenderCallback inProc, void* inProcUserData)
{
    return Send(inUnit, kAudioUnitAddRenderNotifySelect, inProc, inProcUserData);
}

OSStatus AudioUnitRemoveRenderNotify(AudioUnit inUnit, AURenderCallback inProc, void* inProcUserData)
{
    return Send(inUnit, kAudioUnitRemoveRenderNotifySelect, inProc, inProcUserData);
}

OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue)
{
    return Send(inUnit, kAudioUnitGetParameterSelect, inID, inScope, inElement, outValue);
}

OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue inValue,
                               UInt32 inBufferOffsetInFrames)
{
    // inValue is a Float32 and picks the Word overload that copies its bits: 0.5 is sent as
    // 0x3F000000. A plain conversion to long would send 0.
    return Send(inUnit, kAudioUnitSetParameterSelect, inID, inScope, inElement, inValue, inBufferOffsetInFrames);
}

OSStatus AudioUnitScheduleParameters(AudioUnit inUnit, const AudioUnitParameterEvent* inParameterEvent,
                                     UInt32 inNumParamEvents)
{
    // Only the pointer and the count go into the record, not the events, so the array must stay
    // valid until the call returns. The count is passed on unchecked.
    return Send(inUnit, kAudioUnitScheduleParametersSelect, inParameterEvent, inNumParamEvents);
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData)
{
    // Send keeps the instance entered until the entry point has returned, so the storage handed to
    // the component belongs to a counted call for the whole render.
    return Send(inUnit, kAudioUnitRenderSelect, ioActionFlags, inTimeStamp, inOutputBusNumber, inNumberFrames, ioData);
}

OSStatus AudioUnitReset(AudioUnit inUnit, AudioUnitScope inScope, AudioUnitElement inElement)
{
    return Send(inUnit, kAudioUnitResetSelect, inScope, inElement);
}

Boolean AudioComponentInstanceCanDo(AudioComponentInstance inInstance, SInt16 inSelectorID)
{
    if (inInstance == nullptr) return false;
    // Only a positive answer means yes, so paramErr (-50) for a closed handle becomes false just
    // as 0 does. The selector is sign-extended, so -1 arrives as -1 and not as 65535.
    return Send(inInstance, kComponentCanDoSelect, inSelectorID) > 0;
}

OSStatus AudioComponentInstanceGetVersion(AudioComponentInstance inInstance, UInt32* outVersion)
{
    // Checked before Send, so a missing output pointer never reaches the component.
    if (outVersion == nullptr) return paramErr;
    // The version comes back as the result of the call itself, which is why a negative answer has
    // to be read as an error. Version 0x00010203 is stored as 66051, and on an error *outVersion
    // is left untouched.
    OSStatus answer = Send(inInstance, kComponentVersionSelect);
    if (answer < 0) return answer;
    *outVersion = static_cast<UInt32>(answer);
    return noErr;
}

} // extern "C"
