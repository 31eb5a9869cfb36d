// A unit just big enough for the listener services: a table of parameters,
// a few float properties, and a property listener list that it calls
// synchronously on the thread that set the property.
#include "ListenerTestUnit.h"

#include <AudioUnit/AudioUnit.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// One registration. The id, proc and userData together form its identity: removal compares all
// three, while a property set matches on id alone.
struct PropertyListener {
    AudioUnitPropertyID id;
    AudioUnitPropertyListenerProc proc;
    void* userData;
};

struct TestUnit {
    ComponentInstance self;
    // Guards parameters, properties and listeners. It is not recursive, so it must not be held
    // while a listener runs.
    std::mutex mutex;
    Float32 parameters[kTestParameterCount] = {};
    // Indexed by ID minus kTestProperty_First, so ID 1002 lives in slot 2.
    Float32 properties[kTestProperty_Last - kTestProperty_First + 1] = {};
    std::vector<PropertyListener> listeners;
};

template <class T>
T Arg(const ComponentParameters* p, int i)
{
    return reinterpret_cast<T>(p->params[i]);
}
UInt32 U32(const ComponentParameters* p, int i) { return static_cast<UInt32>(p->params[i]); }
// The float travels as a raw bit pattern in an integer slot, so the bits are copied rather than
// converted: 0x3F800000 gives 1.0, where a numeric cast would give 1065353216.
Float32 F32(const ComponentParameters* p, int i)
{
    UInt32 bits = U32(p, i);
    Float32 v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Must pass before id is used as an index into parameters; IDs 0 to 3 qualify.
bool IsParameter(UInt32 id, UInt32 scope, UInt32 element)
{
    return id < kTestParameterCount && scope == kAudioUnitScope_Global && element == 0;
}
// Both ends of the range are inclusive. The element is not tested, so all elements of an ID share
// one stored value.
bool IsFloatProperty(UInt32 id, UInt32 scope)
{
    return id >= kTestProperty_First && id <= kTestProperty_Last && scope == kAudioUnitScope_Global;
}

OSStatus SetProperty(TestUnit* u, UInt32 id, UInt32 scope, UInt32 element, const void* data, UInt32 size)
{
    if (!IsFloatProperty(id, scope)) return kAudioUnitErr_InvalidProperty;
    // A larger buffer is accepted, but only its first four bytes are used.
    if (data == nullptr || size < sizeof(Float32)) return kAudioUnitErr_InvalidPropertyValue;
    // Matching listeners are copied under the lock and called after it is released. A listener can
    // therefore get or set properties, or add and remove listeners, without deadlocking or
    // invalidating the loop. Listener changes made during these calls take effect from the next
    // set.
    std::vector<PropertyListener> toCall;
    {
        std::lock_guard<std::mutex> lock(u->mutex);
        std::memcpy(&u->properties[id - kTestProperty_First], data, sizeof(Float32));
        for (const PropertyListener& l : u->listeners)
            if (l.id == id) toCall.push_back(l);
    }
    for (const PropertyListener& l : toCall) l.proc(l.userData, u->self, id, scope, element);
    return noErr;
}

OSStatus GetProperty(TestUnit* u, UInt32 id, UInt32 scope, UInt32 element, void* data, UInt32* size)
{
    if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
    // size is in-out: the caller's capacity on entry, and 4 on success.
    if (data == nullptr || size == nullptr || *size < 4) return kAudioUnitErr_InvalidPropertyValue;
    std::lock_guard<std::mutex> lock(u->mutex);
    // Here the element carries the property ID to count, not an element number. With two listeners
    // on 1001, asking with element 1001 yields 2; an ID with none yields 0.
    if (id == kTestProperty_ListenerCount) {
        UInt32 n = static_cast<UInt32>(std::count_if(u->listeners.begin(), u->listeners.end(),
                                                     [&](const PropertyListener& l) { return l.id == element; }));
        std::memcpy(data, &n, 4);
    } else if (IsFloatProperty(id, scope)) {
        std::memcpy(data, &u->properties[id - kTestProperty_First], 4);
    } else {
        return kAudioUnitErr_InvalidProperty;
    }
    *size = 4;
    return noErr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult ListenerTestUnitEntry(ComponentParameters* p,
                                                                                        void* storage)
{
    // Open is handled before the storage check because the unit's storage does not exist until
    // this branch creates it.
    if (p->what == kComponentOpenSelect) {
        TestUnit* u = new (std::nothrow) TestUnit;
        if (u == nullptr) return memFullErr;
        u->self = Arg<ComponentInstance>(p, 0);
        // Hands the object to the component instance, which passes it back as storage on later
        // calls until close deletes it.
        SetComponentInstanceStorage(u->self, reinterpret_cast<Handle>(u));
        return noErr;
    }
    TestUnit* u = static_cast<TestUnit*>(storage);
    if (u == nullptr) return paramErr;
    switch (p->what) {
    case kComponentCloseSelect: delete u; return noErr;
    case kAudioUnitGetParameterSelect: {
        UInt32 id = U32(p, 0), scope = U32(p, 1), element = U32(p, 2);
        Float32* out = Arg<Float32*>(p, 3);
        if (!IsParameter(id, scope, element)) return kAudioUnitErr_InvalidParameter;
        if (out == nullptr) return paramErr;
        std::lock_guard<std::mutex> lock(u->mutex);
        *out = u->parameters[id];
        return noErr;
    }
    case kAudioUnitSetParameterSelect: {
        UInt32 id = U32(p, 0), scope = U32(p, 1), element = U32(p, 2);
        if (!IsParameter(id, scope, element)) return kAudioUnitErr_InvalidParameter;
        std::lock_guard<std::mutex> lock(u->mutex);
        // Slot 3 holds the value's bits, hence F32 rather than an integer read.
        u->parameters[id] = F32(p, 3);
        return noErr;
    }
    case kAudioUnitSetPropertySelect:
        return SetProperty(u, U32(p, 0), U32(p, 1), U32(p, 2), Arg<const void*>(p, 3), U32(p, 4));
    case kAudioUnitGetPropertySelect:
        return GetProperty(u, U32(p, 0), U32(p, 1), U32(p, 2), Arg<void*>(p, 3), Arg<UInt32*>(p, 4));
    case kAudioUnitAddPropertyListenerSelect: {
        UInt32 id = U32(p, 0);
        auto proc = reinterpret_cast<AudioUnitPropertyListenerProc>(p->params[1]);
        if (proc == nullptr) return paramErr;
        // Other IDs are accepted even if the unit has no such property; their listeners are
        // counted but never called.
        if (id == kTestProperty_NoListeners) return kAudioUnitErr_InvalidProperty;
        std::lock_guard<std::mutex> lock(u->mutex);
        // Duplicates are kept, so registering the same triple twice means two calls per set and a
        // count of 2.
        u->listeners.push_back({id, proc, Arg<void*>(p, 2)});
        return noErr;
    }
    case kAudioUnitRemovePropertyListenerWithUserDataSelect: {
        UInt32 id = U32(p, 0);
        auto proc = reinterpret_cast<AudioUnitPropertyListenerProc>(p->params[1]);
        void* userData = Arg<void*>(p, 2);
        std::lock_guard<std::mutex> lock(u->mutex);
        // Erases every entry equal in all three fields, duplicates included. Finding no match
        // still returns noErr.
        u->listeners.erase(std::remove_if(u->listeners.begin(), u->listeners.end(),
                                          [&](const PropertyListener& l) {
                                              return l.id == id && l.proc == proc && l.userData == userData;
                                          }),
                           u->listeners.end());
        return noErr;
    }
    default: return badComponentSelector;
    }
}
