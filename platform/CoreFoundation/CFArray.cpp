/*
 * Implements fixed and mutable CF arrays as one reference-counted object around a vector of raw
 * pointers. The callbacks given at creation decide whether values are retained, released and
 * compared by content; without them the array holds bare pointers that the caller must keep alive.
 * Both kinds are filled through the same append, and the destructor gives back what append
 * retained. No lock guards the vector, so a caller who appends while others read must provide one.
 */
#include "CFInternal.h"

#include <vector>

using namespace cf;

// Values stored under these callbacks must be CF objects and not NULL, because typeRetain ends in
// CFRetain, which aborts on NULL.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, typeRetain, typeRelease, noDescription, typeEqual};

struct __CFArray final : Object {
    static constexpr CFTypeID kTypeID = kTypeArray;
    __CFArray(const CFArrayCallBacks* cb, bool isMutable)
        : Object(kTypeID, false), callBacks(cb ? *cb : CFArrayCallBacks{0, nullptr, nullptr, nullptr, nullptr}),
          isMutable(isMutable)
    {
    }
    ~__CFArray() override
    {
        if (callBacks.release)
            for (const void* v : values)
                callBacks.release(nullptr, v);
    }
    // Keeps what retain returns rather than v, since a retain callback may answer with a different
    // pointer. That pointer is the one released later.
    void append(const void* v) { values.push_back(callBacks.retain ? callBacks.retain(nullptr, v) : v); }
    bool equals(const Object* other) const override
    {
        // The cast relies on CFEqual having compared the type IDs first.
        auto o = static_cast<const __CFArray*>(other);
        if (values.size() != o->values.size())
            return false;
        for (size_t i = 0; i < values.size(); ++i) {
            bool same = callBacks.equal ? callBacks.equal(values[i], o->values[i]) : values[i] == o->values[i];
            if (!same)
                return false;
        }
        return true;
    }
    // Cheap and consistent with equals.
    CFHashCode hash() const override { return static_cast<CFHashCode>(values.size()); }

    // A copy, so the caller's callback structure need not outlive the create call.
    const CFArrayCallBacks callBacks;
    const bool isMutable;
    std::vector<const void*> values;
};

CFTypeID CFArrayGetTypeID(void) { return kTypeArray; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks)
{
    // NULL values are accepted together with a count of 0, which makes an empty array.
    if (numValues < 0 || (values == nullptr && numValues > 0))
        return nullptr;
    auto a = new __CFArray(callBacks, false);
    a->values.reserve(static_cast<size_t>(numValues));
    for (CFIndex i = 0; i < numValues; ++i)
        a->append(values[i]);
    return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks* callBacks)
{
    auto a = new __CFArray(callBacks, true);
    // The capacity only reserves memory; it is no limit on later appends.
    if (capacity > 0)
        a->values.reserve(static_cast<size_t>(capacity));
    return a;
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value)
{
    auto a = as<__CFArray>(theArray);
    if (a == nullptr)
        return;
    if (!a->isMutable)
        fatal("CFArrayAppendValue on an immutable array");
    a->append(value);
}

CFIndex CFArrayGetCount(CFArrayRef theArray)
{
    auto a = as<__CFArray>(theArray);
    return a == nullptr ? 0 : static_cast<CFIndex>(a->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx)
{
    auto a = as<__CFArray>(theArray);
    if (a == nullptr || idx < 0 || static_cast<size_t>(idx) >= a->values.size())
        return nullptr;
    // The value is borrowed: a caller who wants it to outlive the array must retain it.
    return a->values[static_cast<size_t>(idx)];
}
