/*
 * The object model shared by every CF type in this library. Not installed:
 * clients see only opaque references.
 */
#ifndef TARNBY_PLATFORM_CFINTERNAL_H
#define TARNBY_PLATFORM_CFINTERNAL_H

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>

namespace cf {

enum : CFTypeID {
    kTypeString = 7,
    kTypeNumber,
    kTypeBoolean,
    kTypeData,
    kTypeArray,
    kTypeDictionary,
    kTypeURL,
    kTypeBundle,
    kTypeError,
    kTypeRunLoop,
    kTypeRunLoopSource,
    kTypeRunLoopTimer,
};

// Every instance starts with one reference owned by its creator. Immortal
// objects (CFSTR strings, the booleans) ignore retain and release, so they can
// be handed out from any thread without ever being freed.
struct Object {
    Object(CFTypeID type, bool immortal) : typeID(type), immortal(immortal) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Called only with another object of the same type.
    virtual bool equals(const Object* other) const { return this == other; }
    virtual CFHashCode hash() const;

    const CFTypeID typeID;
    const bool immortal;
    std::atomic<CFIndex> refCount{1};
};

inline const Object* object(CFTypeRef cf) { return static_cast<const Object*>(cf); }

// The object behind cf if it is of type T, else nullptr: accessors answer a
// NULL or mistyped reference with their neutral result instead of crashing.
template <class T>
inline T* as(CFTypeRef cf)
{
    const Object* o = object(cf);
    if (o == nullptr || o->typeID != T::kTypeID)
        return nullptr;
    return const_cast<T*>(static_cast<const T*>(o));
}

// Misuse that the platform treats as fatal (over-release, mutating an
// immutable collection): report and stop rather than corrupt memory.
[[noreturn]] void fatal(const char* what);

CFHashCode hashBytes(const void* bytes, size_t length);

// The standard collection callbacks: CFRetain/CFRelease ownership, CFEqual and
// CFHash comparison. Shared by arrays and dictionaries.
const void* typeRetain(CFAllocatorRef, const void* value);
void typeRelease(CFAllocatorRef, const void* value);
CFStringRef noDescription(const void* value);
Boolean typeEqual(const void* a, const void* b);
CFHashCode typeHash(const void* value);

// UTF-16 length of valid UTF-8 text, or -1 when the bytes are not valid UTF-8.
CFIndex utf16LengthOfUTF8(const char* bytes, size_t length);

CFStringRef makeString(const std::string& utf8); // NULL for invalid UTF-8
const std::string& stringUTF8(CFStringRef s);    // empty for NULL / non-strings

CFErrorRef makeError(CFIndex code, const std::string& description);

} // namespace cf

#endif
