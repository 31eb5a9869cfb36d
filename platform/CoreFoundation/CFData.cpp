/*
 * Keeps a run of bytes in a vector behind an opaque reference and fixes at creation whether it may
 * grow. Callers' bytes are copied in, by CFDataCreate or by later appends, while the pointer
 * accessors expose the object's own storage. Such a pointer holds until the next append, which may
 * move the vector. A null or mistyped reference reads as length 0 and a null pointer.
 */
#include "CFInternal.h"

#include <vector>

using namespace cf;

struct __CFData final : Object {
    static constexpr CFTypeID kTypeID = kTypeData;
    __CFData(std::vector<UInt8> b, bool isMutable) : Object(kTypeID, false), bytes(std::move(b)), isMutable(isMutable)
    {
    }
    // Mutability plays no part: mutable and immutable data with the same bytes are equal, and
    // hash() agrees because it reads those same bytes.
    bool equals(const Object* other) const override { return bytes == static_cast<const __CFData*>(other)->bytes; }
    CFHashCode hash() const override { return hashBytes(bytes.data(), bytes.size()); }

    std::vector<UInt8> bytes;
    const bool isMutable;
};

namespace {
// Callers may read from the pointer of an empty data object; give them a real address.
const UInt8 kNoBytes[1] = {0};
} // namespace

CFTypeID CFDataGetTypeID(void) { return kTypeData; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    if (length < 0 || (bytes == nullptr && length > 0))
        return nullptr;
    return new __CFData(std::vector<UInt8>(bytes, bytes + length), false);
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity)
{
    std::vector<UInt8> b;
    if (capacity > 0)
        b.reserve(static_cast<size_t>(capacity));
    // Moving the vector keeps the reserved capacity, which a copy need not.
    return new __CFData(std::move(b), true);
}

void CFDataAppendBytes(CFMutableDataRef theData, const UInt8* bytes, CFIndex length)
{
    auto d = as<__CFData>(theData);
    if (d == nullptr || length <= 0 || bytes == nullptr)
        return;
    if (!d->isMutable)
        fatal("CFDataAppendBytes on immutable data");
    // The source may be this object's own storage, which growing would move.
    std::vector<UInt8> copy(bytes, bytes + length);
    d->bytes.insert(d->bytes.end(), copy.begin(), copy.end());
}

CFIndex CFDataGetLength(CFDataRef theData)
{
    auto d = as<__CFData>(theData);
    return d == nullptr ? 0 : static_cast<CFIndex>(d->bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef theData)
{
    auto d = as<__CFData>(theData);
    if (d == nullptr)
        return nullptr;
    return d->bytes.empty() ? kNoBytes : d->bytes.data();
}

UInt8* CFDataGetMutableBytePtr(CFMutableDataRef theData)
{
    auto d = as<__CFData>(theData);
    if (d == nullptr || !d->isMutable)
        return nullptr;
    return d->bytes.data();
}
