// The saved state: the class-info dictionary with its parameter blob, the
// present preset, factory presets and element names.
//
// A restore first checks everything it can check without changing anything:
// the identity keys, the kind of every entry it reads, the framing of the
// blob and the element-name keys. Input that fails there is refused with
// kAudioUnitErr_InvalidPropertyValue and leaves the unit as it was. Only a
// blob record for a scope that does not exist and a global entry past the
// parameter array stop a restore halfway, after the records before them.
#include "AUBase.h"
#include "AUBaseInternals.h"
#include "CFHolder.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

// Defined in AUElementState.cpp.
namespace AUStateFormat {
// Writes four bytes at p. SaveState builds the record headers with it and GetU32 reads them back,
// so the two must agree on byte order.
void PutU32(UInt8* p, UInt32 v);
// Reads four bytes with no bounds test of its own; the caller must know that they are there.
UInt32 GetU32(const UInt8* p);
bool IsString(const void* value);
// The caller owns the result. CheckSavedState hands it to a CFHolder at once.
CFStringRef CreateDecimalString(UInt32 value);
// The return value tells whether the key is usable. ValidScopeNames leaves outIndex uninitialized
// and looks at the return value alone.
bool ParseElementKey(const void* key, UInt32& outIndex);
} // namespace AUStateFormat

namespace {

// Written by SaveState and compared for equality by CheckSavedState, so raising it makes this code
// refuse the states saved before.
const SInt32 kStateVersion = 0;

// These strings are the saved format itself. Renaming one makes restores miss that entry in
// existing states: a required one refuses the restore, an optional one is silently passed over.
// They are constants and not owned by the caller.
CFStringRef KeyVersion() { return CFSTR("version"); }
// Saved, but not compared on restore: a state whose type differs is still accepted if version,
// subtype and manufacturer match.
CFStringRef KeyType() { return CFSTR("type"); }
CFStringRef KeySubtype() { return CFSTR("subtype"); }
CFStringRef KeyManufacturer() { return CFSTR("manufacturer"); }
CFStringRef KeyData() { return CFSTR("data"); }
CFStringRef KeyName() { return CFSTR("name"); }
CFStringRef KeyRenderQuality() { return CFSTR("render-quality"); }
CFStringRef KeyCPULoad() { return CFSTR("cpu-load"); }
CFStringRef KeyElementName() { return CFSTR("element-name"); }
// SaveState does not write this key. Its mere presence makes CheckSavedState refuse the
// dictionary, whatever its value.
CFStringRef KeyPart() { return CFSTR("part"); }
// Stands in wherever the preset has no name. Code that stores it or hands it out retains it first,
// as it would any other name.
CFStringRef Untitled() { return CFSTR("Untitled"); }

// NULL is tested first because CFGetTypeID needs a real object. A key missing from a dictionary
// comes back as NULL and so simply reads as the wrong kind.
bool IsKind(const void* value, CFTypeID kind) { return value != nullptr && CFGetTypeID(value) == kind; }

// The dictionary must have been made with the CF value callbacks: it then retains the number, and
// the reference created here can be released.
void SetSInt32(CFMutableDictionaryRef dict, CFStringRef key, SInt32 value)
{
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    CFDictionarySetValue(dict, key, number);
    CFRelease(number);
}

void SetFloat32(CFMutableDictionaryRef dict, CFStringRef key, Float32 value)
{
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloat32Type, &value);
    CFDictionarySetValue(dict, key, number);
    CFRelease(number);
}

// A number read as a 32-bit pattern: any integer from INT32_MIN to UINT32_MAX
// (a code may have been stored signed or unsigned), or a float holding one.
// Anything else -- not a number, a fraction, out of range -- is not a code.
bool Get32BitPattern(const void* value, UInt32& out)
{
    if (!IsKind(value, CFNumberGetTypeID())) return false;
    CFNumberRef number = static_cast<CFNumberRef>(value);
    SInt64 integer = 0;
    // Floats take their own path, because a fraction must be refused rather than cut off: 3.0
    // reads as 3 and 3.5 is not a code.
    if (CFNumberIsFloatType(number)) {
        Float64 real = 0.0;
        if (!CFNumberGetValue(number, kCFNumberFloat64Type, &real)) return false;
        // NaN and the infinities are refused here as well, since they have no integer to convert
        // to.
        if (!std::isfinite(real) || std::floor(real) != real) return false;
        // The range is tested while the value is still a double; casting one that does not fit in
        // the integer type is undefined.
        if (real < -2147483648.0 || real > 4294967295.0) return false;
        integer = static_cast<SInt64>(real);
    } else if (!CFNumberGetValue(number, kCFNumberSInt64Type, &integer)) {
        return false;
    }
    if (integer < -2147483648LL || integer > 4294967295LL) return false;
    // Keeps the low 32 bits, so both ways of storing a code meet: -1 and 4294967295 each give
    // 0xFFFFFFFF.
    out = static_cast<UInt32>(static_cast<UInt64>(integer));
    return true;
}

// Read at 64 bits and then narrowed. CFNumberGetValue reports a lossy conversion as failure, so
// asking for a Float32 directly would refuse a stored double such as 0.1. Integers that a double
// holds exactly are accepted too.
bool GetFloat32(const void* value, Float32& out)
{
    if (!IsKind(value, CFNumberGetTypeID())) return false;
    Float64 real = 0.0;
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &real)) return false;
    out = static_cast<Float32>(real);
    return true;
}

// True when the required entry is present and reads as the expected pattern.
bool Matches(CFDictionaryRef dict, CFStringRef key, UInt32 expected)
{
    // A missing key gives NULL, which Get32BitPattern refuses, so a required entry that is absent
    // counts as a mismatch.
    UInt32 pattern = 0;
    return Get32BitPattern(CFDictionaryGetValue(dict, key), pattern) && pattern == expected;
}

// One scope's element names: keys that read as element indexes, string values.
bool ValidScopeNames(const void* value)
{
    // An empty dictionary is valid. One bad key or value refuses the lot, so the apply step does
    // not meet a half-usable set of names.
    if (!IsKind(value, CFDictionaryGetTypeID())) return false;
    CFDictionaryRef names = static_cast<CFDictionaryRef>(value);
    const CFIndex n = CFDictionaryGetCount(names);
    std::vector<const void*> keys(static_cast<std::size_t>(n));
    std::vector<const void*> values(static_cast<std::size_t>(n));
    // Keys and values come back in matching positions. With no entries the call is left out, as
    // the vectors then have no storage to point to.
    if (n > 0) CFDictionaryGetKeysAndValues(names, keys.data(), values.data());
    for (CFIndex i = 0; i < n; ++i) {
        UInt32 index;
        if (!AUStateFormat::ParseElementKey(keys[static_cast<std::size_t>(i)], index)) return false;
        if (!AUStateFormat::IsString(values[static_cast<std::size_t>(i)])) return false;
    }
    return true;
}

// As in the property layer, the bytes are copied so that the host's buffer needs no alignment. It
// must have room for sizeof(T).
template <class T>
void WriteOut(void* outData, const T& value)
{
    std::memcpy(outData, &value, sizeof(T));
}

// The caller must have tested for NULL and for the size. For a CF reference this copies the
// pointer alone and takes no ownership.
template <class T>
T ReadIn(const void* inData)
{
    T value;
    std::memcpy(&value, inData, sizeof(T));
    return value;
}

} // namespace

// ---------------------------------------------------------------- save

OSStatus AUBase::SaveState(CFPropertyListRef* outData)
{
    // Builds a new dictionary that the caller must release. It is stored in outData as the last
    // step, so on any failure outData stays NULL.
    if (outData == nullptr) return paramErr;
    *outData = nullptr;
    // Only running out of memory can stop a save; nothing is left half made.
    return CatchAll([&]() -> OSStatus {
        AudioComponentDescription desc;
        GetComponentDescription(desc); // zeros when the platform cannot say

        CFMutableDictionaryRef dict =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        // Released on every way out until it is handed over.
        CFHolder<CFMutableDictionaryRef> holdDict(dict);

        SetSInt32(dict, KeyVersion(), kStateVersion);
        // Codes are stored signed and compared as patterns: a code of 0x80000001 is saved as
        // -2147483647 and still matches on restore.
        SetSInt32(dict, KeyType(), static_cast<SInt32>(desc.componentType));
        SetSInt32(dict, KeySubtype(), static_cast<SInt32>(desc.componentSubType));
        SetSInt32(dict, KeyManufacturer(), static_cast<SInt32>(desc.componentManufacturer));

        CFMutableDataRef blob = CFDataCreateMutable(nullptr, 0);
        CFHolder<CFMutableDataRef> holdBlob(blob);
        // Parameter values are saved for these three scopes only; for groups and parts the state
        // carries names, further down, but no values.
        AUScope* blobScopes[] = {&mGlobal, &mInputs, &mOutputs};
        for (AUScope* scope : blobScopes) {
            for (UInt32 e = 0; e < scope->GetNumberOfElements(); ++e) {
                const AUElement* element = scope->GetElement(e);
                // Elements without parameters write no record, which is why each header carries
                // its element number instead of relying on position.
                if (element == nullptr || element->GetNumberOfParameters() == 0) continue;
                UInt8 header[8];
                // A record is the scope, the element, a count and then entries of eight bytes. An
                // element with two parameters takes 8 + 4 + 2 * 8 = 28 bytes, the framing
                // CheckSavedState walks.
                AUStateFormat::PutU32(header, scope->GetScope());
                AUStateFormat::PutU32(header + 4, e);
                CFDataAppendBytes(blob, header, sizeof(header));
                element->SaveState(blob);
            }
        }
        // Stored even when no element wrote a record; a blob of length zero is read back as having
        // no records.
        CFDictionarySetValue(dict, KeyData(), blob);

        CFDictionarySetValue(dict, KeyName(),
                             mCurrentPreset.presetName != nullptr ? mCurrentPreset.presetName : Untitled());

        // Render quality and CPU load are saved only when the unit answers them,
        // with a value of exactly the expected size.
        auto askProperty = [this](AudioUnitPropertyID id, void* value) -> bool {
            // This has its own CatchAll, so a handler that refuses or throws only leaves its key
            // out and the save goes on.
            const OSStatus err = CatchAll([&]() -> OSStatus {
                UInt32 size = 0;
                Boolean writable = false;
                OSStatus r = DispatchGetPropertyInfo(id, kAudioUnitScope_Global, 0, size, writable);
                if (r != noErr) return r;
                // value points to a four-byte variable, so a handler announcing a larger size must
                // not be allowed to write to it.
                if (size != 4) return kAudioUnitErr_InvalidPropertyValue;
                return DispatchGetProperty(id, kAudioUnitScope_Global, 0, value);
            });
            return err == noErr;
        };
        UInt32 quality = 0;
        if (askProperty(kAudioUnitProperty_RenderQuality, &quality))
            SetSInt32(dict, KeyRenderQuality(), static_cast<SInt32>(quality));
        Float32 cpuLoad = 0.0f;
        if (askProperty(kAudioUnitProperty_CPULoad, &cpuLoad)) SetFloat32(dict, KeyCPULoad(), cpuLoad);

        AUScope* nameScopes[] = {&mGlobal, &mInputs, &mOutputs, &mGroups, &mParts};
        bool anyName = false;
        // Asked beforehand so that a unit without names saves no element-name key at all, rather
        // than an empty dictionary.
        for (AUScope* scope : nameScopes) anyName = anyName || scope->HasElementWithName();
        if (anyName) {
            CFMutableDictionaryRef names =
                CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            CFHolder<CFMutableDictionaryRef> holdNames(names);
            for (AUScope* scope : nameScopes) scope->AddElementNamesToDict(names);
            CFDictionarySetValue(dict, KeyElementName(), names);
        }

        *outData = holdDict.release();
        return noErr;
    });
}

// ---------------------------------------------------------------- restore

// The entries of a saved state that passed every check, as the apply step
// reads them. The dictionary it came from outlives it.
struct AUBase::SavedStateParts {
    // Borrowed from the dictionary and not retained; ApplySavedState retains it before keeping it.
    // NULL means the state had no name.
    CFStringRef name = nullptr;
    // A separate flag, since zero is a value the state may really hold and cannot stand for a
    // missing entry.
    bool haveQuality = false;
    UInt32 quality = 0;
    bool haveCPULoad = false;
    Float32 cpuLoad = 0.0f;
    CFDictionaryRef elementNames = nullptr;
    CFHolder<CFStringRef> scopeKeys[kNumScopes]; // made only with elementNames
    const UInt8* blob = nullptr;                 // the parameter records, NULL when there are none
    // One past the last byte of the blob; NULL together with blob.
    const UInt8* blobEnd = nullptr;
};

// All checking comes before the first change. CatchAll turns a throw from the apply step, such as
// an unknown scope, into the returned status. The caller in this layer, StateSetProperty, already
// holds the state lock.
OSStatus AUBase::RestoreState(CFPropertyListRef inData)
{
    return CatchAll([&]() -> OSStatus {
        SavedStateParts parts;
        const OSStatus err = CheckSavedState(inData, parts);
        if (err != noErr) return err;
        ApplySavedState(parts);
        return noErr;
    });
}

// Changes nothing in the unit. It fills outParts as it goes, so the contents are fit for use only
// when noErr is returned. The pointers stored there are valid while inData lives.
OSStatus AUBase::CheckSavedState(CFPropertyListRef inData, SavedStateParts& outParts)
{
    // NULL is refused here too, as IsKind is false for it.
    if (!IsKind(inData, CFDictionaryGetTypeID())) return kAudioUnitErr_InvalidPropertyValue;
    CFDictionaryRef dict = static_cast<CFDictionaryRef>(inData);

    AudioComponentDescription desc;
    GetComponentDescription(desc);

    if (CFDictionaryContainsKey(dict, KeyPart())) return kAudioUnitErr_InvalidPropertyValue;
    if (!Matches(dict, KeyVersion(), static_cast<UInt32>(kStateVersion))) return kAudioUnitErr_InvalidPropertyValue;
    if (!Matches(dict, KeySubtype(), desc.componentSubType)) return kAudioUnitErr_InvalidPropertyValue;
    if (!Matches(dict, KeyManufacturer(), desc.componentManufacturer)) return kAudioUnitErr_InvalidPropertyValue;

    // Every other entry that is read must be of its kind.
    const void* data = CFDictionaryGetValue(dict, KeyData());
    const void* name = CFDictionaryGetValue(dict, KeyName());
    const void* quality = CFDictionaryGetValue(dict, KeyRenderQuality());
    const void* cpuLoad = CFDictionaryGetValue(dict, KeyCPULoad());
    const void* elementNames = CFDictionaryGetValue(dict, KeyElementName());
    // From here on a missing entry is fine and one of the wrong kind refuses the restore; the
    // version, subtype and manufacturer above had to be present.
    if (data != nullptr && !IsKind(data, CFDataGetTypeID())) return kAudioUnitErr_InvalidPropertyValue;
    if (name != nullptr && !AUStateFormat::IsString(name)) return kAudioUnitErr_InvalidPropertyValue;
    outParts.name = static_cast<CFStringRef>(name);
    outParts.haveQuality = quality != nullptr;
    if (quality != nullptr && !Get32BitPattern(quality, outParts.quality)) return kAudioUnitErr_InvalidPropertyValue;
    outParts.haveCPULoad = cpuLoad != nullptr;
    if (cpuLoad != nullptr && !GetFloat32(cpuLoad, outParts.cpuLoad)) return kAudioUnitErr_InvalidPropertyValue;
    if (elementNames != nullptr) {
        if (!IsKind(elementNames, CFDictionaryGetTypeID())) return kAudioUnitErr_InvalidPropertyValue;
        outParts.elementNames = static_cast<CFDictionaryRef>(elementNames);
        for (UInt32 i = 0; i < kNumScopes; ++i) {
            // The names are keyed by scope number written in decimal: "0", "1" and so on. The
            // strings are kept in outParts because ApplySavedState looks up the same keys.
            outParts.scopeKeys[i].reset(AUStateFormat::CreateDecimalString(i));
            const void* names = CFDictionaryGetValue(outParts.elementNames, outParts.scopeKeys[i].get());
            // A scope without an entry is passed over. Keys that name no scope are not looked at.
            if (names != nullptr && !ValidScopeNames(names)) return kAudioUnitErr_InvalidPropertyValue;
        }
    }

    const UInt8* blob = nullptr;
    const UInt8* blobEnd = nullptr;
    if (data != nullptr) {
        CFDataRef bytes = static_cast<CFDataRef>(data);
        const CFIndex length = CFDataGetLength(bytes);
        // With empty data both pointers stay NULL, and neither this walk nor the one in
        // ApplySavedState starts.
        if (length > 0) {
            blob = CFDataGetBytePtr(bytes);
            blobEnd = blob + length;
        }
    }

    // The framing of the blob, as far as the apply step's walk will go: a
    // record header or entry list cut short by the end refuses the whole
    // restore.
    for (const UInt8* p = blob; p != nullptr && p < blobEnd;) {
        // A record needs its eight header bytes before they can be read. One to seven bytes left
        // over at the end therefore refuse the whole state.
        if (blobEnd - p < 8) return kAudioUnitErr_InvalidPropertyValue;
        AUScope* scope = FindScope(AUStateFormat::GetU32(p));
        // Stops where the apply step will stop, at an unknown scope or element. FindScope reports
        // an unknown scope as NULL, where GetScope in the apply step throws. Whatever follows this
        // record is not examined.
        if (scope == nullptr || scope->GetElement(AUStateFormat::GetU32(p + 4)) == nullptr) break;
        p += 8;
        if (blobEnd - p < 4) return kAudioUnitErr_InvalidPropertyValue;
        const UInt32 count = AUStateFormat::GetU32(p);
        p += 4;
        // Divides the space left instead of multiplying the count, which could wrap: 0x20000001 *
        // 8 in 32 bits is 8. With 20 bytes left, 20 / 8 = 2, so a count of 2 passes and 3 is
        // refused.
        if (static_cast<std::size_t>(blobEnd - p) / 8 < count) return kAudioUnitErr_InvalidPropertyValue;
        p += static_cast<std::size_t>(count) * 8;
    }
    outParts.blob = blob;
    outParts.blobEnd = blobEnd;
    return noErr;
}

// Relies on CheckSavedState having passed: the blob is read here without length tests. The order
// is values, preset, quality and load, then names; a throw among the values leaves the later steps
// undone.
void AUBase::ApplySavedState(const SavedStateParts& inParts)
{
    // Values. A record for a scope the unit does not have fails here (the
    // records before it stay restored), one for an element it does not have
    // ends the blob.
    for (const UInt8* p = inParts.blob; p != nullptr && p < inParts.blobEnd;) {
        const AudioUnitScope scopeID = AUStateFormat::GetU32(p);
        const AudioUnitElement elementID = AUStateFormat::GetU32(p + 4);
        AUElement* element = GetScope(scopeID).GetElement(elementID); // throws -10866
        if (element == nullptr) break;
        // The element starts at its count, just past the eight header bytes, and returns where the
        // next record begins. The end is passed so that it knows where the data stops.
        p = element->RestoreState(p + 8, inParts.blobEnd);
    }

    // The preset: always -1 after a restore, named as saved or "Untitled".
    CFStringRef newName = inParts.name != nullptr ? inParts.name : Untitled();
    // Retained before the old name is released, because both may be the same string object and
    // releasing first could destroy it.
    CFRetain(newName);
    if (mCurrentPreset.presetName != nullptr) CFRelease(mCurrentPreset.presetName);
    mCurrentPreset.presetName = newName;
    mCurrentPreset.presetNumber = -1;
    PropertyChanged(kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0);

    // Forwarded to the unit; whether it takes them does not matter.
    if (inParts.haveQuality) {
        UInt32 quality = inParts.quality;
        // The status is dropped on purpose. CatchAll also stops a throw from the unit's handler,
        // so the steps after this one still run.
        CatchAll([&]() -> OSStatus {
            return DispatchSetProperty(kAudioUnitProperty_RenderQuality, kAudioUnitScope_Global, 0, &quality,
                                       sizeof(quality));
        });
    }
    if (inParts.haveCPULoad) {
        Float32 cpuLoad = inParts.cpuLoad;
        CatchAll([&]() -> OSStatus {
            return DispatchSetProperty(kAudioUnitProperty_CPULoad, kAudioUnitScope_Global, 0, &cpuLoad,
                                       sizeof(cpuLoad));
        });
    }

    if (inParts.elementNames != nullptr) {
        for (UInt32 i = 0; i < kNumScopes; ++i) {
            const void* names = CFDictionaryGetValue(inParts.elementNames, inParts.scopeKeys[i].get());
            if (names == nullptr) continue;
            // A true result is announced as a change of that scope's element count; the names
            // themselves are not announced one by one.
            if (GetScope(i).RestoreElementNames(static_cast<CFDictionaryRef>(names)))
                PropertyChanged(kAudioUnitProperty_ElementCount, i, 0);
        }
    }
}

// ---------------------------------------------------------------- presets

OSStatus AUBase::GetPresets(CFArrayRef*) const { return kAudioUnitErr_InvalidProperty; }

// The default refuses any factory preset. StateSetProperty does not touch mCurrentPreset for
// factory numbers, so a unit that accepts one here has to record it as the current preset itself.
OSStatus AUBase::NewFactoryPresetSet(const AUPreset&) { return kAudioUnitErr_InvalidProperty; }

// ---------------------------------------------------------------- properties

bool AUBase::StatePropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                               UInt32& outDataSize, Boolean& outWritable, OSStatus& outResult)
{
    // The return value says whether the ID belongs to this layer; outResult carries the answer. A
    // throw is caught inside each case, so a bad address still returns true and does not fall
    // through to the other layers.
    switch (inID) {
    case kAudioUnitProperty_ClassInfo:
    case kAudioUnitProperty_PresentPreset:
        outResult = CatchAll([&]() -> OSStatus {
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            GetElement(inScope, inElement); // throws -10877
            outDataSize = inID == kAudioUnitProperty_ClassInfo ? static_cast<UInt32>(sizeof(CFPropertyListRef))
                                                               : static_cast<UInt32>(sizeof(AUPreset));
            outWritable = true;
            return noErr;
        });
        return true;
    case kAudioUnitProperty_FactoryPresets:
        outResult = CatchAll([&]() -> OSStatus {
            // NULL asks only whether the unit has factory presets. It comes before the scope test,
            // so a unit without them answers that the property does not exist on any scope.
            OSStatus err = GetPresets(nullptr);
            if (err != noErr) return err;
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            outDataSize = static_cast<UInt32>(sizeof(CFArrayRef));
            outWritable = false;
            return noErr;
        });
        return true;
    // Claimed here and refused, so the request does not reach the unit's own handlers. The get and
    // set functions do the same.
    case kAudioUnitProperty_CurrentPreset: outResult = kAudioUnitErr_InvalidProperty; return true;
    case kAudioUnitProperty_ElementName:
        outResult = CatchAll([&]() -> OSStatus {
            GetElement(inScope, inElement); // throws -10866 or -10877
            outDataSize = static_cast<UInt32>(sizeof(CFStringRef));
            outWritable = true;
            return noErr;
        });
        return true;
    default: return false;
    }
}

bool AUBase::StateGetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                              void* outData, OSStatus& outResult)
{
    // Property reads pass through here first, so the lock is created open and taken only for the
    // three IDs that read the shared state. Others go on without waiting for a save or restore.
    std::unique_lock<std::recursive_mutex> guard(mInternals->stateLock, std::defer_lock);
    if (inID == kAudioUnitProperty_ClassInfo || inID == kAudioUnitProperty_PresentPreset ||
        inID == kAudioUnitProperty_ElementName)
        guard.lock();
    switch (inID) {
    case kAudioUnitProperty_ClassInfo:
        outResult = CatchAll([&]() -> OSStatus {
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            GetElement(inScope, inElement);
            if (outData == nullptr) return paramErr;
            // Set to NULL first, so the caller does not find a stale reference if the save fails.
            WriteOut<CFPropertyListRef>(outData, nullptr);
            CFPropertyListRef state = nullptr;
            const OSStatus err = SaveState(&state);
            // The new dictionary goes to the caller with its one reference; nothing is retained
            // here and the caller must release it.
            WriteOut<CFPropertyListRef>(outData, state);
            return err;
        });
        return true;
    case kAudioUnitProperty_PresentPreset:
        outResult = CatchAll([&]() -> OSStatus {
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            GetElement(inScope, inElement);
            if (outData == nullptr) return paramErr;
            AUPreset preset = mCurrentPreset;
            if (preset.presetName == nullptr) preset.presetName = Untitled();
            CFRetain(preset.presetName); // the caller's to release
            WriteOut(outData, preset);
            return noErr;
        });
        return true;
    case kAudioUnitProperty_FactoryPresets:
        outResult = CatchAll([&]() -> OSStatus {
            if (outData == nullptr) return paramErr;
            CFArrayRef presets = nullptr;
            OSStatus err = GetPresets(&presets);
            if (err != noErr) return err;
            if (inScope != kAudioUnitScope_Global) {
                // The array came with a reference meant for the caller. As it is not handed over
                // on this path, it is released here.
                if (presets != nullptr) CFRelease(presets);
                return kAudioUnitErr_InvalidScope;
            }
            WriteOut(outData, presets);
            return noErr;
        });
        return true;
    case kAudioUnitProperty_CurrentPreset: outResult = kAudioUnitErr_InvalidProperty; return true;
    case kAudioUnitProperty_ElementName:
        outResult = CatchAll([&]() -> OSStatus {
            AUElement* element = GetElement(inScope, inElement);
            if (outData == nullptr) return paramErr;
            // An element without a name is an error, not a NULL name, so the caller can retain and
            // use what it gets on success.
            if (!element->HasName()) return kAudioUnitErr_InvalidPropertyValue;
            CFStringRef name = element->GetName();
            CFRetain(name); // the caller's to release
            WriteOut(outData, name);
            return noErr;
        });
        return true;
    default: return false;
    }
}

bool AUBase::StateSetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                              const void* inData, UInt32 inDataSize, OSStatus& outResult)
{
    // Held across a whole restore, including the notifications it sends. A listener that reads the
    // state on this thread enters the lock again, which is why it is recursive.
    std::unique_lock<std::recursive_mutex> guard(mInternals->stateLock, std::defer_lock);
    if (inID == kAudioUnitProperty_ClassInfo || inID == kAudioUnitProperty_PresentPreset ||
        inID == kAudioUnitProperty_ElementName)
        guard.lock();
    switch (inID) {
    case kAudioUnitProperty_ClassInfo:
        outResult = CatchAll([&]() -> OSStatus {
            // The size must match exactly, where the setters of the property layer accept a larger
            // one.
            if (inData == nullptr || inDataSize != sizeof(CFPropertyListRef)) return kAudioUnitErr_InvalidPropertyValue;
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            return RestoreState(ReadIn<CFPropertyListRef>(inData));
        });
        return true;
    case kAudioUnitProperty_PresentPreset:
        outResult = CatchAll([&]() -> OSStatus {
            if (inData == nullptr || inDataSize != sizeof(AUPreset)) return kAudioUnitErr_InvalidPropertyValue;
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            const AUPreset preset = ReadIn<AUPreset>(inData);
            // Numbers from zero up are factory presets and go to the unit. Negative ones are the
            // host's own and need just a name to be recorded.
            if (preset.presetNumber >= 0) {
                const OSStatus err = NewFactoryPresetSet(preset);
                if (err == noErr) PropertyChanged(kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0);
                return err;
            }
            if (!AUStateFormat::IsString(preset.presetName)) return kAudioUnitErr_InvalidPropertyValue;
            // Retained first: a host may set back the very string it was given, and releasing the
            // old one first could destroy it.
            CFRetain(preset.presetName);
            if (mCurrentPreset.presetName != nullptr) CFRelease(mCurrentPreset.presetName);
            mCurrentPreset.presetName = preset.presetName;
            // The host's negative number is kept as sent, whereas a restore sets -1.
            mCurrentPreset.presetNumber = preset.presetNumber;
            PropertyChanged(kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0);
            return noErr;
        });
        return true;
    case kAudioUnitProperty_FactoryPresets:
        outResult = CatchAll([&]() -> OSStatus {
            // A unit without factory presets answers that the property does not exist; one that
            // has them answers that it cannot be written.
            OSStatus err = GetPresets(nullptr);
            if (err != noErr) return err;
            return kAudioUnitErr_PropertyNotWritable;
        });
        return true;
    case kAudioUnitProperty_CurrentPreset: outResult = kAudioUnitErr_InvalidProperty; return true;
    case kAudioUnitProperty_ElementName:
        outResult = CatchAll([&]() -> OSStatus {
            AUElement* element = GetElement(inScope, inElement);
            if (inData == nullptr || inDataSize != sizeof(CFStringRef)) return kAudioUnitErr_InvalidPropertyValue;
            CFStringRef name = ReadIn<CFStringRef>(inData);
            if (!AUStateFormat::IsString(name)) return kAudioUnitErr_InvalidPropertyValue;
            element->SetName(name);
            PropertyChanged(kAudioUnitProperty_ElementName, inScope, inElement);
            return noErr;
        });
        return true;
    // Not a state property. outResult is left untouched and the dispatcher goes on to its own
    // switch.
    default: return false;
    }
}
