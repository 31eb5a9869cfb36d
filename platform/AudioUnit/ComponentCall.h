// How a host call reaches a component: the instance record behind every
// handle, and the ComponentParameters record packed on the caller's stack.
// Private to the AudioUnit library.
#ifndef TARNBY_PLATFORM_AUDIOUNIT_COMPONENTCALL_H
#define TARNBY_PLATFORM_AUDIOUNIT_COMPONENTCALL_H

#include <AudioUnit/AudioUnit.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

// An instance handle is a number (slot and generation), never an address:
// the record behind it lives in a table that is never freed, so a closed,
// made-up or twice-closed handle is recognised and refused instead of
// dereferenced. ComponentInstanceRecord itself is never defined.
namespace tarnby_au {

struct InstanceSlot;
// Counts a call on the instance as running and hands out what the call
// needs; NULL, with nothing counted, for a handle that is not open. Takes
// no lock, allocates nothing: it runs on the render thread too.
InstanceSlot* EnterInstance(ComponentInstance instance, AudioComponentEntryProc& outEntry, Handle& outStorage);
// Ends the call; the last one out of an instance that was closed meanwhile
// finishes the close.
void LeaveInstance(InstanceSlot* slot);

static_assert(sizeof(long) == sizeof(void*), "an argument word must hold a pointer");

// One argument widened to a word. Unsigned integers are zero-extended and
// signed ones sign-extended, as a conversion to long does; a float keeps its
// bits in the low half so that -0.0 and NaN payloads survive.
inline long Word(UInt32 v) { return static_cast<long>(v); }
inline long Word(SInt16 v) { return static_cast<long>(v); }
inline long Word(Float32 v)
{
    UInt32 bits;
    std::memcpy(&bits, &v, sizeof bits);
    return static_cast<long>(bits);
}
template <class T>
inline long Word(T* p)
{
    return static_cast<long>(reinterpret_cast<std::intptr_t>(p));
}

// The record exactly as ComponentParameters lays it out, with room for N
// words after the header; the entry point reads it through that type.
template <std::size_t N>
class CallRecord {
public:
    CallRecord(SInt16 what, const long (&words)[N == 0 ? 1 : N])
    {
        ComponentParameters* cp = new (mBytes) ComponentParameters;
        cp->flags = 0;
        cp->paramSize = static_cast<UInt8>(N * sizeof(long));
        cp->what = what;
        cp->padding = 0;
        for (std::size_t i = 0; i < N; ++i) cp->params[i] = words[i];
        if (N == 0) cp->params[0] = 0;
    }
    ComponentParameters* get() { return std::launder(reinterpret_cast<ComponentParameters*>(mBytes)); }

private:
    static_assert(N * sizeof(long) <= 255, "paramSize is one byte");
    alignas(ComponentParameters) unsigned char mBytes[offsetof(ComponentParameters, params) +
                                                      sizeof(long) * (N == 0 ? 1 : N)];
};

// Packs the arguments and calls the entry; nothing here allocates or locks.
template <class... Args>
inline OSStatus CallEntry(AudioComponentEntryProc entry, SInt16 what, Handle storage, Args... args)
{
    constexpr std::size_t N = sizeof...(Args);
    const long words[N == 0 ? 1 : N] = {Word(args)...};
    CallRecord<N> record(what, words);
    return entry(record.get(), storage);
}

// A host call on an instance: paramErr for a NULL, closed or never-opened
// handle without calling anything.
template <class... Args>
inline OSStatus Send(ComponentInstance instance, SInt16 what, Args... args)
{
    if (instance == nullptr) return paramErr;
    AudioComponentEntryProc entry = nullptr;
    Handle storage = nullptr;
    InstanceSlot* slot = EnterInstance(instance, entry, storage);
    if (slot == nullptr) return paramErr;
    const OSStatus result = CallEntry(entry, what, storage, args...);
    LeaveInstance(slot);
    return result;
}

} // namespace tarnby_au

#endif
