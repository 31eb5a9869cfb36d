// Reference counting, type identity, equality and hashing for every CF type,
// plus the two booleans and CFError.
#include "CFInternal.h"

#include <cstdio>
#include <cstdlib>

namespace cf {

// Hashes by identity. The shift drops low address bits that alignment tends to leave equal: 0x1000
// and 0x1010 give 0x100 and 0x101. A type whose equals compares contents must override this, or
// equal objects would hash differently.
CFHashCode Object::hash() const { return static_cast<CFHashCode>(reinterpret_cast<uintptr_t>(this) >> 4); }

// Does not return, and callers rely on that: CFRetain goes on to use the pointer it has just
// checked.
void fatal(const char* what)
{
    std::fprintf(stderr, "CoreFoundation: %s\n", what);
    std::abort();
}

CFHashCode hashBytes(const void* bytes, size_t length)
{
    // FNV-1a, 64 bit.
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint64_t h = 1469598103934665603ull;
    // With length 0 the loop never reads bytes, so any pointer will do. The multiplication wraps
    // modulo 2^64, which is defined for unsigned integers.
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return static_cast<CFHashCode>(h);
}

// These adapters give the CF functions the signatures that the collection callbacks need; the
// allocator is ignored.
const void* typeRetain(CFAllocatorRef, const void* value) { return CFRetain(value); }
void typeRelease(CFAllocatorRef, const void* value) { CFRelease(value); }
CFStringRef noDescription(const void*) { return nullptr; }
Boolean typeEqual(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode typeHash(const void* value) { return CFHash(value); }

} // namespace cf

using namespace cf;

struct __CFBoolean final : Object {
    static constexpr CFTypeID kTypeID = kTypeBoolean;
    // The second base argument makes the object immortal, so CFRetain and CFRelease leave its
    // count alone.
    explicit __CFBoolean(bool v) : Object(kTypeID, true), value(v) {}
    CFHashCode hash() const override { return value ? 1 : 0; }
    const bool value;
};

struct __CFError final : Object {
    static constexpr CFTypeID kTypeID = kTypeError;
    // Takes over the caller's reference to d without retaining it; the destructor releases it. d
    // must not be NULL, because CFRelease aborts on that.
    __CFError(CFIndex c, CFStringRef d) : Object(kTypeID, false), code(c), description(d) {}
    ~__CFError() override { CFRelease(description); }
    bool equals(const Object* other) const override
    {
        auto o = static_cast<const __CFError*>(other);
        return code == o->code && CFEqual(description, o->description);
    }
    // Equal errors have equal codes, so leaving the description out keeps the hash consistent with
    // equals.
    CFHashCode hash() const override { return static_cast<CFHashCode>(code); }
    const CFIndex code;
    const CFStringRef description;
};

CFErrorRef cf::makeError(CFIndex code, const std::string& description)
{
    CFStringRef d = makeString(description);
    // The fallback gives the error a description even when the text cannot become a string, which
    // the constructor and destructor depend on.
    if (d == nullptr)
        d = makeString("(description is not valid UTF-8)");
    return new __CFError(code, d);
}

// Never destroyed: a static destructor elsewhere may still release them.
const CFBooleanRef kCFBooleanTrue = new __CFBoolean(true);
const CFBooleanRef kCFBooleanFalse = new __CFBoolean(false);

CFTypeRef CFRetain(CFTypeRef cf)
{
    // The platform crashes here too; a clear message beats a wild pointer.
    if (cf == nullptr)
        fatal("CFRetain called with NULL");
    const Object* o = object(cf);
    // Relaxed order is enough here: the caller already holds a reference, so the object cannot go
    // away during the increment.
    if (!o->immortal)
        const_cast<Object*>(o)->refCount.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    if (cf == nullptr)
        fatal("CFRelease called with NULL");
    Object* o = const_cast<Object*>(object(cf));
    if (o->immortal)
        return;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference,
    // while 2 leaves one behind. The acquire and release order makes what other threads wrote
    // before their own release visible to the thread that deletes.
    CFIndex before = o->refCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1)
        delete o;
    else if (before <= 0)
        fatal("CFRelease of an object that was already freed");
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    if (cf == nullptr)
        return 0;
    const Object* o = object(cf);
    if (o->immortal)
        return static_cast<CFIndex>(0x7fffffffffffffffLL);
    // Only a snapshot: other threads may change the count before the caller looks at it, so no
    // decision about ownership should rest on it.
    return o->refCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf == nullptr ? 0 : object(cf)->typeID; }

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    // Also makes two NULLs equal, before the next test turns a single NULL into false.
    if (cf1 == cf2)
        return true;
    if (cf1 == nullptr || cf2 == nullptr)
        return false;
    const Object* a = object(cf1);
    const Object* b = object(cf2);
    // Must come before equals, whose overrides cast the other object to their own type without a
    // test.
    if (a->typeID != b->typeID)
        return false;
    return a->equals(b);
}

CFHashCode CFHash(CFTypeRef cf) { return cf == nullptr ? 0 : object(cf)->hash(); }

CFTypeID CFBooleanGetTypeID(void) { return kTypeBoolean; }

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    auto b = as<__CFBoolean>(boolean);
    return b != nullptr && b->value;
}

CFTypeID CFErrorGetTypeID(void) { return kTypeError; }

CFIndex CFErrorGetCode(CFErrorRef err)
{
    auto e = as<__CFError>(err);
    return e == nullptr ? 0 : e->code;
}

CFStringRef CFErrorCopyDescription(CFErrorRef err)
{
    auto e = as<__CFError>(err);
    if (e == nullptr)
        return nullptr;
    // The caller gets a reference of its own and must release it; the string may outlive the
    // error.
    return static_cast<CFStringRef>(CFRetain(e->description));
}
