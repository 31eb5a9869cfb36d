// The parameter and event listener services: one registry per process, shared
// by the host, every component and every editor bundle through this library.
//
// Posting (AUParameterSet, the ...Notify calls, a unit's property listener)
// only records the event under the registry lock and signals the listener's
// run-loop source. The listener's own run loop delivers: the source performs
// what is due now, and a re-armable one-shot timer performs what the
// notification interval holds back. No callback ever runs under the lock, and
// none runs on the poster's stack.

#include <AudioToolbox/AudioToolbox.h>

#include "CBoundary.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A fire date that never comes, kept small enough for any clock conversion.
constexpr CFTimeInterval kFarFuture = 3.0e8;
// A timer may fire a hair early; what falls due within this is due now.
constexpr CFTimeInterval kDueSlack = 0.001;

struct Key {
    AudioUnitEventType type;
    AudioUnit unit;
    UInt32 id;
    AudioUnitScope scope;
    AudioUnitElement element;
    bool operator==(const Key& o) const
    {
        return type == o.type && unit == o.unit && id == o.id && scope == o.scope && element == o.element;
    }
};

struct KeyHash {
    size_t operator()(const Key& k) const
    {
        size_t h = std::hash<const void*>()(k.unit);
        for (UInt32 v : {k.type, k.id, k.scope, k.element}) h = h * 1000003u ^ std::hash<UInt32>()(v);
        return h;
    }
};

bool IsParameterEvent(AudioUnitEventType t)
{
    return t == kAudioUnitEvent_ParameterValueChange || t == kAudioUnitEvent_BeginParameterChangeGesture ||
           t == kAudioUnitEvent_EndParameterChangeGesture;
}

bool KeyOf(const AudioUnitEvent* e, Key* out)
{
    if (e == nullptr) return false;
    if (IsParameterEvent(e->mEventType)) {
        const AudioUnitParameter& p = e->mArgument.mParameter;
        *out = {e->mEventType, p.mAudioUnit, p.mParameterID, p.mScope, p.mElement};
    } else if (e->mEventType == kAudioUnitEvent_PropertyChange) {
        const AudioUnitProperty& p = e->mArgument.mProperty;
        *out = {e->mEventType, p.mAudioUnit, p.mPropertyID, p.mScope, p.mElement};
    } else {
        return false;
    }
    return out->unit != nullptr;
}

AudioUnitEvent EventOf(const Key& k)
{
    AudioUnitEvent e{};
    e.mEventType = k.type;
    if (k.type == kAudioUnitEvent_PropertyChange)
        e.mArgument.mProperty = {k.unit, k.id, k.scope, k.element};
    else
        e.mArgument.mParameter = {k.unit, k.id, k.scope, k.element};
    return e;
}

UInt64 HostTimeNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<UInt64>(ts.tv_sec) * 1000000000u + static_cast<UInt64>(ts.tv_nsec);
}

struct Listener;

struct Registration {
    Listener* listener; // valid while alive: a listener's registrations die before it does
    AUEventListenerRef handle;
    void* object;
    Key key;
    bool alive = true;
    // Coalescing state, used when the listener's interval is not 0.
    bool queued = false;
    CFAbsoluteTime due = 0;         // when the queued event may be delivered
    CFAbsoluteTime nextAllowed = 0; // end of the interval opened by the last delivery
    UInt64 seq = 0;                 // order of first posting, kept across coalesced updates
    Float32 value = 0;
    UInt64 hostTime = 0;
};
using RegistrationPtr = std::shared_ptr<Registration>;

struct Delivery {
    RegistrationPtr reg;
    Float32 value;
    UInt64 hostTime;
};

struct Listener {
    AUEventListenerRef handle;
    AUEventListenerProc proc;
    void* userData;
    CFTimeInterval interval;
    CFRunLoopRef runLoop = nullptr; // retained until disposal
    CFStringRef mode = nullptr;     // retained until disposal
    CFRunLoopSourceRef source = nullptr;
    CFRunLoopTimerRef timer = nullptr;
    bool disposed = false;
    bool signalled = false; // the source has been signalled and not yet performed
    CFAbsoluteTime armedFor = -1;
    std::vector<RegistrationPtr> registrations;
    std::deque<Delivery> fifo;               // interval 0: every event, in order
    std::vector<RegistrationPtr> queued;     // interval > 0: registrations holding an event
    std::vector<std::thread::id> delivering; // threads inside a callback run of this listener

    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Disposal takes the references; only a creation that stopped part way
    // (out of memory) leaves any here.
    ~Listener()
    {
        if (source) CFRelease(source);
        if (timer) CFRelease(timer);
        if (runLoop) CFRelease(runLoop);
        if (mode) CFRelease(mode);
    }
};
using ListenerPtr = std::shared_ptr<Listener>;

struct Registry {
    // Serializes changes of registrations with the installing and removing of
    // the unit property listeners they need. Never held while a callback runs
    // nor while waiting for one.
    std::mutex installMutex;
    // Guards everything below; never held across a call into a unit, a
    // callback or the run loop.
    std::mutex mutex;
    std::condition_variable deliveryDone;
    std::unordered_map<AUEventListenerRef, ListenerPtr> listeners;
    std::unordered_map<Key, std::vector<RegistrationPtr>, KeyHash> byKey;
    std::unordered_map<Key, long, KeyHash> propertyInstalls; // key: unit and property ID only
    uintptr_t nextHandle = 1;
    UInt64 nextSeq = 1;
};

// Deliberately never destroyed: a unit or a thread may still post while the
// process exits.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

// The address of this token is the user data of every unit property listener
// installed here, so that removal finds exactly ours.
char gPropertyListenerToken;

Key InstallKey(const Key& k) { return {kAudioUnitEvent_PropertyChange, k.unit, k.id, 0, 0}; }

ListenerPtr FindListener(Registry& r, AUEventListenerRef handle)
{
    auto it = r.listeners.find(handle);
    return it == r.listeners.end() ? nullptr : it->second;
}

struct Wake {
    CFRunLoopSourceRef source;
    CFRunLoopRef runLoop;
};

void SignalLocked(Listener& l, std::vector<Wake>& wakes)
{
    if (l.signalled || l.source == nullptr) return;
    wakes.push_back({l.source, l.runLoop}); // first: it may run out of memory
    CFRetain(l.source);
    CFRetain(l.runLoop);
    l.signalled = true;
}

void WakeAll(const std::vector<Wake>& wakes)
{
    for (const Wake& w : wakes) {
        CFRunLoopSourceSignal(w.source);
        CFRunLoopWakeUp(w.runLoop);
        CFRelease(w.source);
        CFRelease(w.runLoop);
    }
}

void PostLocked(Registry& r, const Key& key, Float32 value, AUEventListenerRef sendingListener, void* sendingObject,
                std::vector<Wake>& wakes)
{
    auto it = r.byKey.find(key);
    if (it == r.byKey.end()) return;
    UInt64 hostTime = HostTimeNow();
    CFAbsoluteTime now = -1;
    for (const RegistrationPtr& reg : it->second) {
        if (sendingListener != nullptr && reg->handle == sendingListener && reg->object == sendingObject) continue;
        Listener& l = *reg->listener;
        if (l.interval <= 0) {
            l.fifo.push_back({reg, value, hostTime});
            SignalLocked(l, wakes);
            continue;
        }
        reg->value = value;
        reg->hostTime = hostTime;
        if (reg->queued) continue; // the waiting delivery now carries the latest value
        if (now < 0) now = CFAbsoluteTimeGetCurrent();
        reg->queued = true;
        reg->seq = r.nextSeq++;
        reg->due = std::max(now, reg->nextAllowed);
        l.queued.push_back(reg);
        SignalLocked(l, wakes);
    }
}

void Post(const Key& key, Float32 value, AUEventListenerRef sendingListener, void* sendingObject)
{
    Registry& r = TheRegistry();
    std::vector<Wake> wakes;
    try {
        std::lock_guard<std::mutex> lock(r.mutex);
        PostLocked(r, key, value, sendingListener, sendingObject, wakes);
    } catch (const std::bad_alloc&) {
        WakeAll(wakes); // signals the listeners found before memory ran out and drops their references
        throw;
    }
    WakeAll(wakes);
}

void UnqueueLocked(Listener& l, const RegistrationPtr& reg)
{
    reg->queued = false;
    l.queued.erase(std::remove(l.queued.begin(), l.queued.end(), reg), l.queued.end());
}

// Takes a registration out of every index; the caller holds the lock.
void DropLocked(Registry& r, Listener& l, const RegistrationPtr& reg)
{
    reg->alive = false;
    UnqueueLocked(l, reg);
    auto it = r.byKey.find(reg->key);
    if (it != r.byKey.end()) {
        auto& v = it->second;
        v.erase(std::remove(v.begin(), v.end(), reg), v.end());
        if (v.empty()) r.byKey.erase(it);
    }
    l.registrations.erase(std::remove(l.registrations.begin(), l.registrations.end(), reg), l.registrations.end());
}

// Counts a property registration's use of the unit property listener; true
// when this was the last one and the unit listener is to be removed.
bool ReleaseInstallLocked(Registry& r, const Key& key)
{
    auto it = r.propertyInstalls.find(InstallKey(key));
    if (it == r.propertyInstalls.end()) return false;
    if (--it->second > 0) return false;
    r.propertyInstalls.erase(it);
    return true;
}

void UnitPropertyChanged(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                         AudioUnitElement element)
{
    if (refCon != &gPropertyListenerToken) return;
    Post({kAudioUnitEvent_PropertyChange, unit, id, scope, element}, 0, nullptr, nullptr);
}

void UninstallPropertyListener(const Key& key)
{
    AudioUnitRemovePropertyListenerWithUserData(key.unit, key.id, UnitPropertyChanged, &gPropertyListenerToken);
}

void ArmTimer(Registry& r, const ListenerPtr& l)
{
    CFRunLoopTimerRef timer = nullptr;
    CFAbsoluteTime fire = 0;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (l->disposed || l->timer == nullptr || l->interval <= 0) return;
        bool any = false;
        for (const RegistrationPtr& reg : l->queued)
            if (!any || reg->due < fire) fire = reg->due, any = true;
        if (!any) {
            if (l->armedFor >= 0) return; // a far date is already set
            fire = CFAbsoluteTimeGetCurrent() + kFarFuture;
        }
        if (fire == l->armedFor) return;
        l->armedFor = fire;
        timer = static_cast<CFRunLoopTimerRef>(const_cast<void*>(CFRetain(l->timer)));
    }
    CFRunLoopTimerSetNextFireDate(timer, fire);
    CFRelease(timer);
}

// Runs on the listener's run loop, from its source or its timer.
void Flush(AUEventListenerRef handle, bool fromTimer)
{
    Registry& r = TheRegistry();
    ListenerPtr l;
    std::vector<Delivery> batch;
    AudioUnitEvent event;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        l = FindListener(r, handle);
        if (l == nullptr) return;
        l->signalled = false;
        if (fromTimer) l->armedFor = -1; // the one shot is spent
        if (l->interval <= 0) {
            batch.assign(l->fifo.begin(), l->fifo.end());
            l->fifo.clear();
        } else {
            CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
            std::vector<RegistrationPtr> due;
            for (const RegistrationPtr& reg : l->queued)
                if (reg->due <= now + kDueSlack) due.push_back(reg);
            std::sort(due.begin(), due.end(),
                      [](const RegistrationPtr& a, const RegistrationPtr& b) { return a->seq < b->seq; });
            for (const RegistrationPtr& reg : due) {
                UnqueueLocked(*l, reg);
                reg->nextAllowed = now + l->interval;
                batch.push_back({reg, reg->value, reg->hostTime});
            }
        }
        l->delivering.push_back(std::this_thread::get_id());
    }
    for (const Delivery& d : batch) {
        {
            // A disposal or removal made by an earlier callback of this batch,
            // or by another thread meanwhile, stops the rest.
            std::lock_guard<std::mutex> lock(r.mutex);
            if (l->disposed || !d.reg->alive) continue;
        }
        event = EventOf(d.reg->key);
        l->proc(l->userData, d.reg->object, &event, d.hostTime, d.value);
    }
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto me = std::find(l->delivering.begin(), l->delivering.end(), std::this_thread::get_id());
        if (me != l->delivering.end()) l->delivering.erase(me);
    }
    r.deliveryDone.notify_all();
    ArmTimer(r, l);
}

void SourcePerform(void* info) { Flush(static_cast<AUEventListenerRef>(info), false); }
void TimerFired(CFRunLoopTimerRef, void* info) { Flush(static_cast<AUEventListenerRef>(info), true); }

bool ValidInterval(Float32 v) { return std::isfinite(v) && v >= 0; }

OSStatus AddRegistration(AUEventListenerRef handle, void* object, const Key& key)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> install(r.installMutex);
    bool needInstall = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        ListenerPtr l = FindListener(r, handle);
        if (l == nullptr) return kAudio_ParamError;
        for (const RegistrationPtr& reg : l->registrations)
            if (reg->object == object && reg->key == key) return noErr; // already registered: one registration
        needInstall = key.type == kAudioUnitEvent_PropertyChange && r.propertyInstalls.count(InstallKey(key)) == 0;
    }
    if (needInstall) {
        OSStatus status = AudioUnitAddPropertyListener(key.unit, key.id, UnitPropertyChanged, &gPropertyListenerToken);
        if (status != noErr) return status;
    }
    // Disposal takes installMutex too, so the listener is still there; the
    // lookup is repeated only because the pointer was not kept across the
    // unit call.
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (ListenerPtr l = FindListener(r, handle)) {
            auto reg = std::make_shared<Registration>();
            reg->listener = l.get();
            reg->handle = handle;
            reg->object = object;
            reg->key = key;
            l->registrations.push_back(reg);
            r.byKey[key].push_back(reg);
            if (key.type == kAudioUnitEvent_PropertyChange) ++r.propertyInstalls[InstallKey(key)];
            return noErr;
        }
    }
    if (needInstall) UninstallPropertyListener(key);
    return kAudio_ParamError;
}

// Removes the listener's registrations for object whose key satisfies match;
// kAudio_ParamError when there is none.
template <class Match>
OSStatus RemoveRegistrations(AUEventListenerRef handle, void* object, Match match)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> install(r.installMutex);
    std::vector<Key> uninstall;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        ListenerPtr l = FindListener(r, handle);
        if (l == nullptr) return kAudio_ParamError;
        std::vector<RegistrationPtr> doomed;
        for (const RegistrationPtr& reg : l->registrations)
            if (reg->object == object && match(reg->key)) doomed.push_back(reg);
        if (doomed.empty()) return kAudio_ParamError;
        for (const RegistrationPtr& reg : doomed) {
            DropLocked(r, *l, reg);
            if (reg->key.type == kAudioUnitEvent_PropertyChange && ReleaseInstallLocked(r, reg->key))
                uninstall.push_back(reg->key);
        }
    }
    for (const Key& k : uninstall) UninstallPropertyListener(k);
    return noErr;
}

// A unit being disposed takes every registration on it along: its handle
// is dead from now on, and a later removal or disposal must not reach it.
// Its unit property listeners die with the unit, so none is removed.
void UnitDisposed(AudioComponentInstance unit)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> install(r.installMutex);
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& entry : r.listeners) {
        Listener& l = *entry.second;
        std::vector<RegistrationPtr> doomed;
        for (const RegistrationPtr& reg : l.registrations)
            if (reg->key.unit == unit) doomed.push_back(reg);
        for (const RegistrationPtr& reg : doomed) DropLocked(r, l, reg);
    }
    for (auto it = r.propertyInstalls.begin(); it != r.propertyInstalls.end();)
        it = it->first.unit == unit ? r.propertyInstalls.erase(it) : std::next(it);
}

__attribute__((constructor)) void ObserveUnitDisposal() { AudioComponentInstanceObserveDisposal(&UnitDisposed); }

} // namespace

using tarnby_platform::AnswerOnNoMemory;

extern "C" {

OSStatus AUEventListenerCreate(AUEventListenerProc inProc, void* inUserData, CFRunLoopRef inRunLoop,
                               CFStringRef inRunLoopMode, Float32 inNotificationInterval,
                               Float32 inValueChangeGranularity, AUEventListenerRef* outListener)
{
    return AnswerOnNoMemory<OSStatus>(memFullErr, [&]() -> OSStatus {
        if (outListener == nullptr) return paramErr;
        *outListener = nullptr;
        if (inProc == nullptr || inRunLoop == nullptr || !ValidInterval(inNotificationInterval) ||
            !ValidInterval(inValueChangeGranularity))
            return paramErr;
        CFStringRef mode = inRunLoopMode != nullptr ? inRunLoopMode : kCFRunLoopDefaultMode;

        Registry& r = TheRegistry();
        auto l = std::make_shared<Listener>();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            // Handles are numbers, never addresses, and never reused: a disposed
            // or made-up handle is recognised as unknown instead of dereferenced.
            l->handle = reinterpret_cast<AUEventListenerRef>(r.nextHandle++);
        }
        l->proc = inProc;
        l->userData = inUserData;
        l->interval = inNotificationInterval;
        l->runLoop = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(inRunLoop)));
        l->mode = static_cast<CFStringRef>(CFRetain(mode));

        CFRunLoopSourceContext sourceContext{};
        sourceContext.version = 0;
        sourceContext.info = l->handle;
        sourceContext.perform = SourcePerform;
        l->source = CFRunLoopSourceCreate(nullptr, 0, &sourceContext);
        CFRunLoopTimerContext timerContext{};
        timerContext.version = 0;
        timerContext.info = l->handle;
        l->armedFor = CFAbsoluteTimeGetCurrent() + kFarFuture;
        l->timer = CFRunLoopTimerCreate(nullptr, l->armedFor, 0, 0, 0, TimerFired, &timerContext);
        if (l->source == nullptr || l->timer == nullptr) return memFullErr; // l releases what it holds
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.listeners.emplace(l->handle, l);
        }
        try {
            CFRunLoopAddSource(l->runLoop, l->source, l->mode);
            CFRunLoopAddTimer(l->runLoop, l->timer, l->mode);
        } catch (const std::bad_alloc&) {
            // Not left half made: out of the registry and off the run loop.
            {
                std::lock_guard<std::mutex> lock(r.mutex);
                r.listeners.erase(l->handle);
            }
            CFRunLoopSourceInvalidate(l->source);
            CFRunLoopTimerInvalidate(l->timer);
            return memFullErr;
        }
        *outListener = l->handle;
        return noErr;
    });
}

OSStatus AUEventListenerAddEventType(AUEventListenerRef inListener, void* inObject, const AudioUnitEvent* inEvent)
{
    return AnswerOnNoMemory<OSStatus>(memFullErr, [&]() -> OSStatus {
        Key key;
        if (!KeyOf(inEvent, &key)) return kAudio_ParamError;
        return AddRegistration(inListener, inObject, key);
    });
}

OSStatus AUEventListenerRemoveEventType(AUEventListenerRef inListener, void* inObject, const AudioUnitEvent* inEvent)
{
    return AnswerOnNoMemory<OSStatus>(memFullErr, [&]() -> OSStatus {
        Key key;
        if (!KeyOf(inEvent, &key)) return kAudio_ParamError;
        return RemoveRegistrations(inListener, inObject, [&](const Key& k) { return k == key; });
    });
}

OSStatus AUListenerRemoveParameter(AUParameterListenerRef inListener, void* inObject,
                                   const AudioUnitParameter* inParameter)
{
    return AnswerOnNoMemory<OSStatus>(memFullErr, [&]() -> OSStatus {
        if (inParameter == nullptr || inParameter->mAudioUnit == nullptr) return kAudio_ParamError;
        const AudioUnitParameter p = *inParameter;
        return RemoveRegistrations(inListener, inObject, [&](const Key& k) {
            return IsParameterEvent(k.type) && k.unit == p.mAudioUnit && k.id == p.mParameterID &&
                   k.scope == p.mScope && k.element == p.mElement;
        });
    });
}

OSStatus AUListenerDispose(AUParameterListenerRef inListener)
{
    return AnswerOnNoMemory<OSStatus>(memFullErr, [&]() -> OSStatus {
        Registry& r = TheRegistry();
        ListenerPtr l;
        {
            std::lock_guard<std::mutex> install(r.installMutex);
            std::vector<Key> uninstall;
            {
                std::lock_guard<std::mutex> lock(r.mutex);
                l = FindListener(r, inListener);
                if (l == nullptr) return kAudio_ParamError;
                r.listeners.erase(inListener);
                l->disposed = true;
                while (!l->registrations.empty()) {
                    RegistrationPtr reg = l->registrations.back();
                    DropLocked(r, *l, reg);
                    if (reg->key.type == kAudioUnitEvent_PropertyChange && ReleaseInstallLocked(r, reg->key))
                        uninstall.push_back(reg->key);
                }
                l->fifo.clear();
                l->queued.clear();
            }
            for (const Key& k : uninstall) UninstallPropertyListener(k);
        }
        {
            // A callback already running on another thread finishes before
            // disposal returns; one running on this thread (disposal from inside
            // a callback) cannot be waited for, and its batch stops at the flag.
            std::unique_lock<std::mutex> lock(r.mutex);
            std::thread::id me = std::this_thread::get_id();
            r.deliveryDone.wait(lock, [&] {
                return std::all_of(l->delivering.begin(), l->delivering.end(),
                                   [&](std::thread::id t) { return t == me; });
            });
        }
        CFRunLoopSourceInvalidate(l->source);
        CFRunLoopTimerInvalidate(l->timer);
        CFRunLoopSourceRef source;
        CFRunLoopTimerRef timer;
        CFRunLoopRef runLoop;
        CFStringRef mode;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            source = std::exchange(l->source, nullptr);
            timer = std::exchange(l->timer, nullptr);
            runLoop = std::exchange(l->runLoop, nullptr);
            mode = std::exchange(l->mode, nullptr);
        }
        CFRelease(source);
        CFRelease(timer);
        CFRelease(runLoop);
        CFRelease(mode);
        return noErr;
    });
}

OSStatus AUParameterSet(AUParameterListenerRef inSendingListener, void* inSendingObject,
                        const AudioUnitParameter* inParameter, AudioUnitParameterValue inValue,
                        UInt32 inBufferOffsetInFrames)
{
    return AnswerOnNoMemory<OSStatus>(memFullErr, [&]() -> OSStatus {
        if (inParameter == nullptr || inParameter->mAudioUnit == nullptr) return paramErr;
        const AudioUnitParameter p = *inParameter;
        OSStatus status =
            AudioUnitSetParameter(p.mAudioUnit, p.mParameterID, p.mScope, p.mElement, inValue, inBufferOffsetInFrames);
        if (status != noErr) return status;
        Post({kAudioUnitEvent_ParameterValueChange, p.mAudioUnit, p.mParameterID, p.mScope, p.mElement}, inValue,
             inSendingListener, inSendingObject);
        return noErr;
    });
}

OSStatus AUEventListenerNotify(AUEventListenerRef inSendingListener, void* inSendingObject,
                               const AudioUnitEvent* inEvent)
{
    return AnswerOnNoMemory<OSStatus>(memFullErr, [&]() -> OSStatus {
        Key key;
        if (!KeyOf(inEvent, &key)) return paramErr;
        Float32 value = 0;
        if (IsParameterEvent(key.type)) {
            OSStatus status = AudioUnitGetParameter(key.unit, key.id, key.scope, key.element, &value);
            if (status != noErr) return status;
        }
        Post(key, value, inSendingListener, inSendingObject);
        return noErr;
    });
}

OSStatus AUParameterListenerNotify(AUParameterListenerRef inSendingListener, void* inSendingObject,
                                   const AudioUnitParameter* inParameter)
{
    if (inParameter == nullptr) return paramErr;
    AudioUnitEvent event{};
    event.mEventType = kAudioUnitEvent_ParameterValueChange;
    event.mArgument.mParameter = *inParameter;
    return AUEventListenerNotify(inSendingListener, inSendingObject, &event);
}

} // extern "C"
