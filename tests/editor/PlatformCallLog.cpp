/*
 * Stands in for the audio platform calls so that a test can see what the editor asked for and make
 * a chosen call appear to fail. The wrappers share one path: run the real function, note the
 * arguments for the calls that are logged, then let Outcome pick the status handed back. One mutex
 * guards the log and the armed failures, and it is not held while the real function runs. The log
 * therefore follows the order in which the real calls returned: one made from inside another is
 * listed before it.
 */
#include "PlatformCallLog.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>

namespace {

struct Injection {
    // With failCall's nth of 2, the next call lowers this to 1 and keeps its own status; the one
    // after lowers it to 0 and reports the armed status.
    int remaining = 0;  // calls to let pass before the failing one, plus one
    OSStatus status = noErr;
};

std::mutex gMutex;
std::vector<PlatformCall> gCalls;
std::map<std::string, Injection> gInjections;

template <typename F>
F Next(const char* name)
{
    // RTLD_NEXT starts the search after the object that holds this code. A plain lookup could find
    // the wrapper of the same name, which would then call itself without end.
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        abort();  // the real framework is not linked: nothing to test against
    }
    return reinterpret_cast<F>(symbol);
}

// By the time this runs the real call is complete, because its status is an argument. Only the
// status can change: side effects and filled-in outputs stay as the real call left them.
OSStatus Outcome(const char* name, OSStatus real)
{
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gInjections.find(name);
    // An entry armed with zero or a negative count never fires; it stays in the map until it is
    // replaced or reset.
    if (found == gInjections.end() || found->second.remaining <= 0) {
        return real;
    }
    if (--found->second.remaining == 0) {
        // The status is copied out first because erase destroys the entry it lives in. Erasing
        // makes the failure happen once; later calls report their real status again.
        OSStatus status = found->second.status;
        gInjections.erase(found);
        return status;
    }
    return real;
}

void Record(PlatformCall call)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back(std::move(call));
}

// Gives parameter calls the same event form as the listener calls, so a test can compare both
// through the one event field.
AudioUnitEvent EventFor(const AudioUnitParameter& parameter)
{
    AudioUnitEvent event{};
    event.mEventType = kAudioUnitEvent_ParameterValueChange;
    event.mArgument.mParameter = parameter;
    return event;
}

}  // namespace

namespace PlatformCallLog {

void reset()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.clear();
    gInjections.clear();
}

std::vector<PlatformCall> calls()
{
    std::lock_guard<std::mutex> lock(gMutex);
    // Returns a copy made under the lock, so the caller can walk it while new calls are being
    // added.
    return gCalls;
}

std::vector<PlatformCall> callsNamed(const std::string& name)
{
    std::vector<PlatformCall> named;
    // The lock is taken inside calls(). Taking it here as well would deadlock, since std::mutex is
    // not recursive.
    for (const PlatformCall& call : calls()) {
        if (call.name == name) {
            named.push_back(call);
        }
    }
    return named;
}

void failCall(const std::string& name, int nth, OSStatus status)
{
    std::lock_guard<std::mutex> lock(gMutex);
    // There is one entry for each name, so arming a name again replaces the earlier count and
    // status instead of queueing a second failure.
    gInjections[name] = Injection{nth, status};
}

}  // namespace PlatformCallLog

extern "C" {

OSStatus AUEventListenerCreate(AUEventListenerProc inProc, void* inUserData, CFRunLoopRef inRunLoop,
                               CFStringRef inRunLoopMode, Float32 inNotificationInterval,
                               Float32 inValueChangeGranularity, AUEventListenerRef* outListener)
{
    // A static local is set up once, on the first call, so the symbol search is not repeated; the
    // other wrappers do the same.
    static auto real = Next<decltype(&AUEventListenerCreate)>("AUEventListenerCreate");
    OSStatus status = real(inProc, inUserData, inRunLoop, inRunLoopMode, inNotificationInterval,
                           inValueChangeGranularity, outListener);
    PlatformCall call;
    call.name = "AUEventListenerCreate";
    // Read after the real call, which is what stores the new listener there. The notification
    // interval goes into value below; run loop, mode and granularity are not kept.
    call.listener = outListener != nullptr ? *outListener : nullptr;
    call.object = inUserData;
    call.value = inNotificationInterval;
    Record(call);
    return Outcome("AUEventListenerCreate", status);
}

OSStatus AUEventListenerAddEventType(AUEventListenerRef inListener, void* inObject, const AudioUnitEvent* inEvent)
{
    static auto real = Next<decltype(&AUEventListenerAddEventType)>("AUEventListenerAddEventType");
    OSStatus status = real(inListener, inObject, inEvent);
    PlatformCall call;
    call.name = "AUEventListenerAddEventType";
    call.listener = inListener;
    call.object = inObject;
    // The event is copied because the caller's pointer may not outlive the call. A null one leaves
    // the zeroed event, whose type 0 also means a parameter value change.
    if (inEvent != nullptr) {
        call.event = *inEvent;
    }
    Record(call);
    return Outcome("AUEventListenerAddEventType", status);
}

OSStatus AUEventListenerRemoveEventType(AUEventListenerRef inListener, void* inObject, const AudioUnitEvent* inEvent)
{
    static auto real = Next<decltype(&AUEventListenerRemoveEventType)>("AUEventListenerRemoveEventType");
    OSStatus status = real(inListener, inObject, inEvent);
    PlatformCall call;
    call.name = "AUEventListenerRemoveEventType";
    call.listener = inListener;
    call.object = inObject;
    if (inEvent != nullptr) {
        call.event = *inEvent;
    }
    Record(call);
    return Outcome("AUEventListenerRemoveEventType", status);
}

OSStatus AUListenerRemoveParameter(AUParameterListenerRef inListener, void* inObject,
                                   const AudioUnitParameter* inParameter)
{
    static auto real = Next<decltype(&AUListenerRemoveParameter)>("AUListenerRemoveParameter");
    OSStatus status = real(inListener, inObject, inParameter);
    PlatformCall call;
    call.name = "AUListenerRemoveParameter";
    call.listener = inListener;
    call.object = inObject;
    if (inParameter != nullptr) {
        call.event = EventFor(*inParameter);
    }
    Record(call);
    return Outcome("AUListenerRemoveParameter", status);
}

OSStatus AUListenerDispose(AUParameterListenerRef inListener)
{
    static auto real = Next<decltype(&AUListenerDispose)>("AUListenerDispose");
    OSStatus status = real(inListener);
    PlatformCall call;
    call.name = "AUListenerDispose";
    // The listener is already disposed of here, so the logged pointer serves only to match this
    // entry with earlier ones and must not be used as a listener.
    call.listener = inListener;
    Record(call);
    return Outcome("AUListenerDispose", status);
}

OSStatus AUParameterSet(AUParameterListenerRef inSendingListener, void* inSendingObject,
                        const AudioUnitParameter* inParameter, AudioUnitParameterValue inValue,
                        UInt32 inBufferOffsetInFrames)
{
    static auto real = Next<decltype(&AUParameterSet)>("AUParameterSet");
    OSStatus status = real(inSendingListener, inSendingObject, inParameter, inValue, inBufferOffsetInFrames);
    PlatformCall call;
    call.name = "AUParameterSet";
    call.listener = inSendingListener;
    call.object = inSendingObject;
    if (inParameter != nullptr) {
        call.event = EventFor(*inParameter);
    }
    call.value = inValue;
    Record(call);
    return Outcome("AUParameterSet", status);
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize)
{
    static auto real = Next<decltype(&AudioUnitSetProperty)>("AudioUnitSetProperty");
    OSStatus status = real(inUnit, inID, inScope, inElement, inData, inDataSize);
    PlatformCall call;
    call.name = "AudioUnitSetProperty";
    call.event.mEventType = kAudioUnitEvent_PropertyChange;
    call.event.mArgument.mProperty = AudioUnitProperty{inUnit, inID, inScope, inElement};
    // Only four-byte payloads are kept, and their bits are read as a Float32 whatever the
    // property's real type is. Other sizes leave value at 0.
    if (inData != nullptr && inDataSize == sizeof(Float32)) {
        memcpy(&call.value, inData, sizeof(Float32));
    }
    Record(call);
    return Outcome("AudioUnitSetProperty", status);
}

OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue)
{
    static auto real = Next<decltype(&AudioUnitGetParameter)>("AudioUnitGetParameter");
    // A forced failure still leaves the real value in outValue, so a test sees whether the caller
    // heeds the status.
    return Outcome("AudioUnitGetParameter", real(inUnit, inID, inScope, inElement, outValue));
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize)
{
    static auto real = Next<decltype(&AudioUnitGetProperty)>("AudioUnitGetProperty");
    return Outcome("AudioUnitGetProperty", real(inUnit, inID, inScope, inElement, outData, ioDataSize));
}

}  // extern "C"
