// The saved-state half of elements and scopes: an element's parameter entries
// in the state blob, and element names in the state dictionary.
#include "AUScopeElement.h"
#include "AUBase.h"
#include "ComponentBase.h"

#include <cstdio>
#include <cstring>
#include <vector>

// Helpers shared with AUBaseState.cpp, which declares them itself.
namespace AUStateFormat {

// Group and part scopes grow on request up to this many elements.
constexpr UInt32 kMaxRestoredElements = 1024;

void PutU32(UInt8* p, UInt32 v)
{
    p[0] = static_cast<UInt8>(v >> 24);
    p[1] = static_cast<UInt8>(v >> 16);
    p[2] = static_cast<UInt8>(v >> 8);
    p[3] = static_cast<UInt8>(v);
}

UInt32 GetU32(const UInt8* p)
{
    return (static_cast<UInt32>(p[0]) << 24) | (static_cast<UInt32>(p[1]) << 16) | (static_cast<UInt32>(p[2]) << 8) |
           static_cast<UInt32>(p[3]);
}

bool IsString(const void* value) { return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID(); }

CFStringRef CreateDecimalString(UInt32 value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(value));
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

// An element key is a string of 1 to 10 ASCII digits whose value fits 32 bits.
bool ParseElementKey(const void* key, UInt32& outIndex)
{
    if (!IsString(key)) return false;
    CFStringRef string = static_cast<CFStringRef>(key);
    const CFIndex length = CFStringGetLength(string);
    if (length < 1 || length > 10) return false;
    char text[16];
    if (!CFStringGetCString(string, text, sizeof(text), kCFStringEncodingUTF8)) return false;
    UInt64 value = 0;
    std::size_t digits = 0;
    for (const char* c = text; *c != '\0'; ++c, ++digits) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<UInt64>(*c - '0');
    }
    if (digits == 0 || value > 0xFFFFFFFFull) return false;
    outIndex = static_cast<UInt32>(value);
    return true;
}

// How many elements a scope may have after restoring names. The global scope
// has one element and the input and output scopes have the buses the unit was
// built with, so names never grow them; group and part scopes grow, but not
// past the bound that also caps their element-count property.
UInt32 MaxRestoredElementCount(AudioUnitScope scope, UInt32 current)
{
    if (scope == kAudioUnitScope_Group || scope == kAudioUnitScope_Part)
        return current > kMaxRestoredElements ? current : kMaxRestoredElements;
    return current;
}

} // namespace AUStateFormat

// ---------------------------------------------------------------- AUElement

void AUElement::SaveState(CFMutableDataRef data) const
{
    const UInt32 count = GetNumberOfParameters();
    std::vector<AudioUnitParameterID> ids(count);
    if (count > 0) GetParameterList(ids.data());

    std::vector<UInt8> bytes(4 + static_cast<std::size_t>(count) * 8);
    UInt8* p = bytes.data();
    AUStateFormat::PutU32(p, count);
    p += 4;
    for (AudioUnitParameterID id : ids) {
        const AudioUnitParameterValue value = GetParameter(id);
        UInt32 bits;
        std::memcpy(&bits, &value, sizeof(bits));
        AUStateFormat::PutU32(p, id);
        AUStateFormat::PutU32(p + 4, bits);
        p += 8;
    }
    CFDataAppendBytes(data, bytes.data(), static_cast<CFIndex>(bytes.size()));
}

const UInt8* AUElement::RestoreState(const UInt8* state, const UInt8* end)
{
    // The whole record is checked against the end before any entry is taken,
    // so a short blob never changes a value and never reads past its end.
    if (state == nullptr || end < state || end - state < 4) ThrowStatus(kAudioUnitErr_InvalidPropertyValue);
    const UInt32 count = AUStateFormat::GetU32(state);
    state += 4;
    const std::size_t remaining = static_cast<std::size_t>(end - state);
    if (remaining / 8 < count) ThrowStatus(kAudioUnitErr_InvalidPropertyValue);

    for (UInt32 i = 0; i < count; ++i, state += 8) {
        const AudioUnitParameterID id = AUStateFormat::GetU32(state);
        const UInt32 bits = AUStateFormat::GetU32(state + 4);
        AudioUnitParameterValue value;
        std::memcpy(&value, &bits, sizeof(value));
        // An indexed element throws for an ID past its array; a map element
        // takes a new ID only while the unit is uninitialized.
        SetParameter(id, value, false);
    }
    return state;
}

void AUElement::SetName(CFStringRef name)
{
    if (name != nullptr) CFRetain(name);
    if (mElementName != nullptr) CFRelease(mElementName);
    mElementName = name;
}

// ---------------------------------------------------------------- AUScope

bool AUScope::HasElementWithName() const
{
    for (const auto& element : mElements)
        if (element != nullptr && element->HasName()) return true;
    return false;
}

void AUScope::AddElementNamesToDict(CFMutableDictionaryRef& inNameDict) const
{
    if (inNameDict == nullptr || !HasElementWithName()) return;

    CFMutableDictionaryRef names =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (std::size_t i = 0; i < mElements.size(); ++i) {
        const AUElement* element = mElements[i].get();
        if (element == nullptr || !element->HasName()) continue;
        CFStringRef key = AUStateFormat::CreateDecimalString(static_cast<UInt32>(i));
        CFDictionarySetValue(names, key, element->GetName());
        CFRelease(key);
    }
    CFStringRef scopeKey = AUStateFormat::CreateDecimalString(mScope);
    CFDictionarySetValue(inNameDict, scopeKey, names);
    CFRelease(scopeKey);
    CFRelease(names);
}

bool AUScope::RestoreElementNames(CFDictionaryRef inNameDict)
{
    if (inNameDict == nullptr || CFGetTypeID(inNameDict) != CFDictionaryGetTypeID()) return false;

    const CFIndex n = CFDictionaryGetCount(inNameDict);
    std::vector<const void*> keys(static_cast<std::size_t>(n));
    std::vector<const void*> values(static_cast<std::size_t>(n));
    if (n > 0) CFDictionaryGetKeysAndValues(inNameDict, keys.data(), values.data());

    // Only the group and part scopes grow, and only up to a bound; names for
    // elements beyond what the scope can hold are left out.
    const UInt32 limit = AUStateFormat::MaxRestoredElementCount(mScope, GetNumberOfElements());

    bool any = false;
    UInt32 largest = 0;
    for (CFIndex i = 0; i < n; ++i) {
        UInt32 index;
        if (!AUStateFormat::ParseElementKey(keys[static_cast<std::size_t>(i)], index)) continue;
        if (!AUStateFormat::IsString(values[static_cast<std::size_t>(i)])) continue;
        if (index >= limit) continue;
        if (!any || index > largest) largest = index;
        any = true;
    }

    bool grew = false;
    if (any && GetNumberOfElements() <= largest) {
        SetNumberOfElements(largest + 1);
        grew = true;
    }

    for (CFIndex i = 0; i < n; ++i) {
        UInt32 index;
        if (!AUStateFormat::ParseElementKey(keys[static_cast<std::size_t>(i)], index)) continue;
        const void* value = values[static_cast<std::size_t>(i)];
        if (!AUStateFormat::IsString(value)) continue;
        if (AUElement* element = GetElement(index)) element->SetName(static_cast<CFStringRef>(value));
    }
    return grew;
}
