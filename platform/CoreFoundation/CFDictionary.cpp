/*
 * Maps opaque keys to opaque values in a hash table whose hashing, comparison and ownership come
 * from callback tables copied into each dictionary. Insertions pass through the retain callbacks,
 * and removal, replacement and destruction pass through the matching release callbacks. Lookups
 * return borrowed pointers and retain nothing. The changing functions ignore a null or mistyped
 * reference, but stop the program on an immutable dictionary.
 */
#include "CFInternal.h"

#include <unordered_map>
#include <utility>
#include <vector>

using namespace cf;

namespace {

// Used as a key's retain callback: the dictionary stores whatever string this returns instead of
// the caller's pointer, and typeRelease later gives that string up.
const void* copyStringKey(CFAllocatorRef, const void* value)
{
    return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(value));
}

const CFDictionaryKeyCallBacks kNoKeyCallBacks = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryValueCallBacks kNoValueCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

// Without a hash callback the key is hashed by its address, which matches KeyEqual falling back to
// pointer identity.
struct KeyHash {
    CFDictionaryHashCallBack hash;
    size_t operator()(const void* key) const { return hash ? hash(key) : std::hash<const void*>()(key); }
};

struct KeyEqual {
    CFDictionaryEqualCallBack equal;
    // Identical pointers match before the callback is asked, so the callback sees distinct
    // pointers alone.
    bool operator()(const void* a, const void* b) const { return a == b || (equal && equal(a, b)); }
};

} // namespace

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,         typeRetain, typeRelease, noDescription,
                                                                typeEqual, typeHash};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, copyStringKey, typeRelease, noDescription, typeEqual, typeHash};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, typeRetain, typeRelease, noDescription,
                                                                    typeEqual};

struct __CFDictionary final : Object {
    static constexpr CFTypeID kTypeID = kTypeDictionary;
    using Map = std::unordered_map<const void*, const void*, KeyHash, KeyEqual>;

    // A null callback table means no retain or release and comparison by address. The tables are
    // copied, so the caller's structs need not outlive this call.
    __CFDictionary(const CFDictionaryKeyCallBacks* kcb, const CFDictionaryValueCallBacks* vcb, bool isMutable)
        : Object(kTypeID, false), keyCallBacks(kcb ? *kcb : kNoKeyCallBacks),
          valueCallBacks(vcb ? *vcb : kNoValueCallBacks), isMutable(isMutable),
          map(0, KeyHash{keyCallBacks.hash}, KeyEqual{keyCallBacks.equal})
    {
    }
    ~__CFDictionary() override { releaseAll(std::move(map)); }

    const void* retainKey(const void* k) const { return keyCallBacks.retain ? keyCallBacks.retain(nullptr, k) : k; }
    const void* retainValue(const void* v) const
    {
        return valueCallBacks.retain ? valueCallBacks.retain(nullptr, v) : v;
    }
    void releaseKey(const void* k) const
    {
        if (keyCallBacks.release)
            keyCallBacks.release(nullptr, k);
    }
    void releaseValue(const void* v) const
    {
        if (valueCallBacks.release)
            valueCallBacks.release(nullptr, v);
    }
    // Takes the map by value, so callers move their entries in and the release callbacks run over
    // a map that is no longer the dictionary's own.
    void releaseAll(Map entries) const
    {
        for (auto& e : entries) {
            releaseKey(e.first);
            releaseValue(e.second);
        }
    }
    bool sameValue(const void* a, const void* b) const
    {
        return a == b || (valueCallBacks.equal && valueCallBacks.equal(a, b));
    }
    void add(const void* key, const void* value)
    {
        // An existing entry is left as it is, and neither the new key nor the new value is
        // retained.
        if (map.find(key) != map.end())
            return;
        map.emplace(retainKey(key), retainValue(value));
    }
    // Replacing a value keeps the key already stored, so the key passed in is not retained in that
    // case.
    void set(const void* key, const void* value)
    {
        auto found = map.find(key);
        if (found == map.end()) {
            map.emplace(retainKey(key), retainValue(value));
            return;
        }
        // Retain first: the new value may be the one being replaced.
        const void* old = found->second;
        found->second = retainValue(value);
        releaseValue(old);
    }
    void checkMutable(const char* what) const
    {
        if (!isMutable)
            fatal(what);
    }

    bool equals(const Object* other) const override
    {
        // With equal sizes a one-way check is enough, since keys are distinct: {a:1, b:2} against
        // {a:1, c:2} fails when b is not found. Keys are matched by the other dictionary's
        // callbacks, values by this one's.
        auto o = static_cast<const __CFDictionary*>(other);
        if (map.size() != o->map.size())
            return false;
        for (auto& e : map) {
            auto found = o->map.find(e.first);
            if (found == o->map.end() || !sameValue(e.second, found->second))
                return false;
        }
        return true;
    }
    // Equal dictionaries have equal counts, so this agrees with equals(). Different dictionaries
    // of the same size collide, which costs speed but not correctness.
    CFHashCode hash() const override { return static_cast<CFHashCode>(map.size()); }

    // Must stay declared above map: members are initialised in declaration order, and map's hash
    // and equality objects are built from this table.
    const CFDictionaryKeyCallBacks keyCallBacks;
    const CFDictionaryValueCallBacks valueCallBacks;
    const bool isMutable;
    Map map;
};

CFTypeID CFDictionaryGetTypeID(void) { return kTypeDictionary; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks)
{
    if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr)))
        return nullptr;
    auto d = new __CFDictionary(keyCallBacks, valueCallBacks, false);
    d->map.reserve(static_cast<size_t>(numValues));
    // Going through set() means a repeated key keeps its first key pointer and its last value:
    // keys a, a with values 1, 2 give one entry, a to 2.
    for (CFIndex i = 0; i < numValues; ++i)
        d->set(keys[i], values[i]);
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks)
{
    auto d = new __CFDictionary(keyCallBacks, valueCallBacks, true);
    if (capacity > 0)
        d->map.reserve(static_cast<size_t>(capacity));
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex capacity, CFDictionaryRef theDict)
{
    auto src = as<__CFDictionary>(theDict);
    if (src == nullptr)
        return nullptr;
    auto d = new __CFDictionary(&src->keyCallBacks, &src->valueCallBacks, true);
    size_t wanted = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    // The capacity is a hint, not a limit: asking for 2 when the source holds 10 entries reserves
    // room for 10.
    d->map.reserve(wanted > src->map.size() ? wanted : src->map.size());
    // The copy shares the source's callbacks, under which the keys are already distinct, so
    // entries go in without a search. Each key and value gets its own retain, because both
    // dictionaries will release them.
    for (auto& e : src->map)
        d->map.emplace(d->retainKey(e.first), d->retainValue(e.second));
    return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict)
{
    auto d = as<__CFDictionary>(theDict);
    return d == nullptr ? 0 : static_cast<CFIndex>(d->map.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key)
{
    // Stays null when the key is absent. A stored null looks the same here;
    // CFDictionaryGetValueIfPresent tells the two apart.
    const void* value = nullptr;
    CFDictionaryGetValueIfPresent(theDict, key, &value);
    return value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value)
{
    auto d = as<__CFDictionary>(theDict);
    if (d == nullptr)
        return false;
    auto found = d->map.find(key);
    if (found == d->map.end())
        return false;
    // On a miss the caller's variable is left untouched.
    if (value)
        *value = found->second;
    return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key)
{
    return CFDictionaryGetValueIfPresent(theDict, key, nullptr);
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values)
{
    auto d = as<__CFDictionary>(theDict);
    if (d == nullptr)
        return;
    // Both arrays are filled in the map's own order, so keys[i] belongs to values[i] but the order
    // means nothing. Each array passed must have room for CFDictionaryGetCount entries.
    size_t i = 0;
    for (auto& e : d->map) {
        if (keys)
            keys[i] = e.first;
        if (values)
            values[i] = e.second;
        ++i;
    }
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    auto d = as<__CFDictionary>(theDict);
    if (d == nullptr)
        return;
    d->checkMutable("CFDictionaryAddValue on an immutable dictionary");
    d->add(key, value);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    auto d = as<__CFDictionary>(theDict);
    if (d == nullptr)
        return;
    d->checkMutable("CFDictionarySetValue on an immutable dictionary");
    d->set(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key)
{
    auto d = as<__CFDictionary>(theDict);
    if (d == nullptr)
        return;
    d->checkMutable("CFDictionaryRemoveValue on an immutable dictionary");
    auto found = d->map.find(key);
    if (found == d->map.end())
        return;
    // The pair is copied because erase destroys the node. Releasing comes last, so no stored key
    // can be freed while the map still holds it.
    std::pair<const void*, const void*> entry = *found;
    d->map.erase(found);
    d->releaseKey(entry.first);
    d->releaseValue(entry.second);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict)
{
    auto d = as<__CFDictionary>(theDict);
    if (d == nullptr)
        return;
    d->checkMutable("CFDictionaryRemoveAllValues on an immutable dictionary");
    // Swapping exchanges the hash and equality objects too, so the empty map must carry the same
    // ones. The dictionary is already empty when the release callbacks run.
    __CFDictionary::Map entries(0, d->map.hash_function(), d->map.key_eq());
    entries.swap(d->map);
    d->releaseAll(std::move(entries));
}
