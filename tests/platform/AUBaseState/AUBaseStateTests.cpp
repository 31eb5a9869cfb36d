// Saved state of the AU base classes: the class-info dictionary and its blob,
// the checks and partial effects of a restore, presets and element names.
#include "BundleRegistration.h"
#include "CFHolder.h"
#include "StateFixtureUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------- CF helpers

using Ref = CFHolder<CFTypeRef>;

// Each of these wraps the reference that a CF create function returns. The holder owns it, so a
// temporary lives to the end of its expression.
Ref Int(SInt64 v) { return Ref(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v)); }
Ref Real(Float64 v) { return Ref(CFNumberCreate(nullptr, kCFNumberFloat64Type, &v)); }
Ref Str(const char* s) { return Ref(CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8)); }
Ref Bytes(const std::vector<UInt8>& b) { return Ref(CFDataCreate(nullptr, b.data(), static_cast<CFIndex>(b.size()))); }
// Returns a plain owned reference. The caller has to release it or pass it to a Ref. The type
// callbacks make the dictionary retain what is put in and compare keys by content.
CFMutableDictionaryRef NewDict()
{
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}
// The dictionary retains key and value, so both holders may go away afterwards. An existing entry
// under the key is replaced.
void Set(CFMutableDictionaryRef d, const char* key, const Ref& value)
{
    Ref k = Str(key);
    CFDictionarySetValue(d, k.get(), value.get());
}

std::string Text(CFTypeRef s)
{
    // Null and foreign types give a marker text, so a missing entry shows up as a failed
    // comparison instead of a crash. The buffer limits the text to 255 bytes and the terminator.
    if (s == nullptr || CFGetTypeID(s) != CFStringGetTypeID()) return "<not a string>";
    char buf[256];
    if (!CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof(buf), kCFStringEncodingUTF8)) return "<too long>";
    return buf;
}

SInt64 IntValue(CFTypeRef n)
{
    // The starting value stands for "not a number". Zero would not do, because many tests expect a
    // stored 0 and an absent entry must not look like one.
    SInt64 v = std::numeric_limits<SInt64>::min();
    if (n != nullptr && CFGetTypeID(n) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt64Type, &v);
    return v;
}

// The result is borrowed from the dictionary: it must not be released, is valid only while the
// dictionary keeps it, and is null for an absent key.
const void* Get(CFDictionaryRef d, const char* key)
{
    Ref k = Str(key);
    return CFDictionaryGetValue(d, k.get());
}

std::vector<UInt8> DataBytes(CFTypeRef data)
{
    // Something that is not data yields an empty vector, the same as data of length zero.
    if (data == nullptr || CFGetTypeID(data) != CFDataGetTypeID()) return {};
    CFDataRef d = static_cast<CFDataRef>(data);
    const UInt8* p = CFDataGetBytePtr(d);
    return std::vector<UInt8>(p, p + CFDataGetLength(d));
}

// Gives the bit pattern, for the blob and for comparisons where == is not enough: -0.0 equals 0.0,
// and a NaN does not equal itself.
UInt32 Bits(float f)
{
    UInt32 b;
    std::memcpy(&b, &f, sizeof(b));
    return b;
}

// A parameter blob, written by hand.
struct Blob {
    std::vector<UInt8> bytes;
    Blob& U32(UInt32 v)
    {
        // Writes the highest byte first whatever the byte order of the machine, so 14 becomes 00
        // 00 00 0E.
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<UInt8>(v >> shift));
        return *this;
    }
    // A record is a header of three words (scope, element, count) followed by pairs of ID and
    // float bits. It takes 12 + 8 * n bytes, so all 14 parameters give 12 + 112 = 124.
    Blob& Record(UInt32 scope, UInt32 element, const std::vector<std::pair<UInt32, float>>& entries)
    {
        U32(scope).U32(element).U32(static_cast<UInt32>(entries.size()));
        for (const auto& e : entries) U32(e.first).U32(Bits(e.second));
        return *this;
    }
};

// Values a test restores: distinct from every default.
float Restored(UInt32 id) { return 10.0f + static_cast<float>(id); }

std::vector<std::pair<UInt32, float>> AllRestored()
{
    std::vector<std::pair<UInt32, float>> entries;
    for (UInt32 id = 0; id < StateFixtureUnit::kNumberOfParameters; ++id) entries.emplace_back(id, Restored(id));
    return entries;
}

// ---------------------------------------------------------------- listeners

struct Call {
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
};

struct Calls {
    std::vector<Call> calls;
    // Counts by property alone. Scope and element are ignored, so tests that care about them look
    // at the recorded call.
    int Count(AudioUnitPropertyID id) const
    {
        int n = 0;
        for (const Call& c : calls) n += c.id == id ? 1 : 0;
        return n;
    }
};

// refCon names the Calls object to append to, which lets two units in one test be listened to
// separately.
void Listen(void* refCon, AudioUnit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element)
{
    static_cast<Calls*>(refCon)->calls.push_back(Call{id, scope, element});
}

// ---------------------------------------------------------------- fixture

class StateTest : public ::testing::Test {
protected:
    // Also called by hand from the table loops, so it has to give a fully fresh start: a new unit
    // with default values, an empty record and new listeners.
    void SetUp() override
    {
        // Opened without a component instance. The tests below expect such a unit to save 0 for
        // its type, subtype and manufacturer.
        unit = std::make_unique<StateFixtureUnit>(nullptr);
        heard.calls.clear();
        for (AudioUnitPropertyID id : {kAudioUnitProperty_ClassInfo, kAudioUnitProperty_ElementCount,
                                       kAudioUnitProperty_ElementName, kAudioUnitProperty_PresentPreset})
            ASSERT_EQ(unit->AddPropertyListener(id, Listen, &heard), noErr);
    }
    void TearDown() override
    {
        // Has to come while the object is still whole: once a base destructor runs, virtual calls
        // no longer reach the derived class. Units made on the stack below are treated the same
        // way.
        unit->PreDestructor();
        unit.reset();
    }

    Ref Save(StateFixtureUnit& u)
    {
        // SaveState hands over a reference, which the returned holder releases. On failure the
        // holder is left with whatever is in state, at first null.
        CFPropertyListRef state = nullptr;
        EXPECT_EQ(u.SaveState(&state), noErr);
        return Ref(state);
    }
    Ref Save() { return Save(*unit); }

    float Param(UInt32 id) { return unit->Globals()->GetParameter(id); }

    std::vector<float> Params()
    {
        std::vector<float> v;
        for (UInt32 id = 0; id < StateFixtureUnit::kNumberOfParameters; ++id) v.push_back(Param(id));
        return v;
    }

    // The property's value is the reference itself, so the address of the local value is passed,
    // not the object. Scope and size can be overridden to try wrong addresses and lengths.
    OSStatus SetClassInfo(CFTypeRef value, AudioUnitScope scope = kAudioUnitScope_Global,
                          UInt32 size = sizeof(CFPropertyListRef))
    {
        return unit->DispatchSetProperty(kAudioUnitProperty_ClassInfo, scope, 0, &value, size);
    }

    // Goes through the same dispatch as a host's call. The name is borrowed: the caller's holder
    // must live at least until the call returns.
    OSStatus SetPreset(SInt32 number, CFStringRef name, AudioUnitScope scope = kAudioUnitScope_Global,
                       UInt32 size = sizeof(AUPreset))
    {
        AUPreset preset{number, name};
        return unit->DispatchSetProperty(kAudioUnitProperty_PresentPreset, scope, 0, &preset, size);
    }

    std::string PresetName() { return Text(unit->CurrentPreset().presetName); }

    OSStatus NameElement(AudioUnitScope scope, AudioUnitElement element, CFStringRef name)
    {
        return unit->DispatchSetProperty(kAudioUnitProperty_ElementName, scope, element, &name, sizeof(name));
    }

    // Tells a missing element from one without a name, so a comparison that fails says which it
    // was.
    std::string ElementName(AudioUnitScope scope, AudioUnitElement element)
    {
        AUElement* e = unit->GetScope(scope).GetElement(element);
        if (e == nullptr) return "<no element>";
        return e->HasName() ? Text(e->GetName()) : "<no name>";
    }

    std::unique_ptr<StateFixtureUnit> unit;
    Calls heard;
};

// A complete state as another instance would have saved it, with every value
// different from this unit's.
CFMutableDictionaryRef ValidState()
{
    // The four zeros agree with what a unit without a component instance expects, so the state is
    // accepted as it stands and each row can break one thing at a time. The caller owns the
    // result.
    CFMutableDictionaryRef d = NewDict();
    Set(d, "version", Int(0));
    Set(d, "type", Int(0));
    Set(d, "subtype", Int(0));
    Set(d, "manufacturer", Int(0));
    Set(d, "data", Bytes(Blob().Record(0, 0, AllRestored()).bytes));
    Set(d, "name", Str("Restored"));
    CFMutableDictionaryRef names = NewDict();
    // Names are nested by scope and then by element, both as decimal strings: {"0": {"0":
    // "Global"}} names element 0 of the global scope.
    CFMutableDictionaryRef global = NewDict();
    Set(global, "0", Str("Global"));
    CFDictionarySetValue(names, CFSTR("0"), global);
    CFDictionarySetValue(d, CFSTR("element-name"), names);
    // The outer dictionaries hold their own references by now, so the ones from NewDict are given
    // back.
    CFRelease(global);
    CFRelease(names);
    return d;
}

// ---------------------------------------------------------------- the saved dictionary

TEST_F(StateTest, FreshUnitSavesTheDocumentedDictionaryAndBlob)
{
    Ref state = Save();
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(CFGetTypeID(state.get()), CFDictionaryGetTypeID());
    CFDictionaryRef d = static_cast<CFDictionaryRef>(state.get());

    // The six are version, type, subtype, manufacturer, data and name.
    EXPECT_EQ(CFDictionaryGetCount(d), 6); // no quality, load or element names
    for (const char* key : {"version", "type", "subtype", "manufacturer"}) EXPECT_EQ(IntValue(Get(d, key)), 0) << key;
    EXPECT_EQ(Text(Get(d, "name")), "Untitled");

    // Written out byte by byte so that the format is tested without help from Blob. For example 42
    // FE 00 00 is 127: the exponent bits are 133, giving 2^6, and 64 * 1.984375 = 127.
    const std::vector<UInt8> expected = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, // scope 0, element 0, 14
        0x00, 0x00, 0x00, 0x00, 0x42, 0xFE, 0x00, 0x00,                         // 0: 127
        0x00, 0x00, 0x00, 0x01, 0x42, 0xFE, 0x00, 0x00,                         // 1: 127
        0x00, 0x00, 0x00, 0x02, 0x42, 0x48, 0x00, 0x00,                         // 2: 50
        0x00, 0x00, 0x00, 0x03, 0xC2, 0x48, 0x00, 0x00,                         // 3: -50
        0x00, 0x00, 0x00, 0x04, 0xC2, 0x8C, 0x00, 0x00,                         // 4: -70
        0x00, 0x00, 0x00, 0x05, 0x40, 0xC0, 0x00, 0x00,                         // 5: 6
        0x00, 0x00, 0x00, 0x06, 0x42, 0xFE, 0x00, 0x00,                         // 6: 127
        0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00};
    // Guards the table itself: 12 header bytes and 14 entries of 8.
    ASSERT_EQ(expected.size(), 124u);
    EXPECT_EQ(DataBytes(Get(d, "data")), expected);
}

TEST_F(StateTest, SaveRestoreSaveGivesAnEqualDictionary)
{
    // Values outside every published range and special floats travel unchanged.
    const float odd[] = {1000.0f, -0.0f, std::numeric_limits<float>::infinity(), 40.0f, 6.7f, -128.0f, 1e-40f};
    for (UInt32 i = 0; i < 7; ++i) unit->Globals()->SetParameter(i, odd[i]);
    // A NaN with extra bits set in its fraction. It is moved with memcpy and compared by bits at
    // the end, so a save that replaced it by some other NaN would be noticed.
    UInt32 nanBits = 0x7FC01234;
    float nan;
    std::memcpy(&nan, &nanBits, sizeof(nan));
    unit->Globals()->SetParameter(7, nan);
    // The input element has no parameters at first, so this adds an ID to it and the saved blob
    // gains a second record.
    unit->GetInput(0)->SetParameter(3, 2.5f);
    Ref presetName = Str("My Preset");
    ASSERT_EQ(SetPreset(-1, static_cast<CFStringRef>(presetName.get())), noErr);
    for (AudioUnitScope s : {kAudioUnitScope_Global, kAudioUnitScope_Input, kAudioUnitScope_Output}) {
        Ref name = Str(("element of " + std::to_string(s)).c_str());
        ASSERT_EQ(NameElement(s, 0, static_cast<CFStringRef>(name.get())), noErr);
    }
    Ref first = Save();

    StateFixtureUnit fresh(nullptr);
    Calls freshHeard;
    // Listens for growth on the second unit. The named elements all exist there already, so
    // restoring their names must not report a new element count.
    fresh.AddPropertyListener(kAudioUnitProperty_ElementCount, Listen, &freshHeard);
    ASSERT_EQ(fresh.RestoreState(first.get()), noErr);
    Ref second = Save(fresh);

    // Compares by content through all levels. The comparison of the blobs below repeats part of
    // it, but prints the bytes when they differ.
    EXPECT_TRUE(CFEqual(first.get(), second.get()));
    CFDictionaryRef d1 = static_cast<CFDictionaryRef>(first.get());
    CFDictionaryRef d2 = static_cast<CFDictionaryRef>(second.get());
    EXPECT_EQ(DataBytes(Get(d1, "data")), DataBytes(Get(d2, "data")));
    // The second part is the input record: 12 bytes of header and one entry of 8.
    EXPECT_EQ(DataBytes(Get(d1, "data")).size(), 124u + 20u);
    EXPECT_EQ(Bits(fresh.Globals()->GetParameter(7)), nanBits);
    EXPECT_EQ(Text(Get(d2, "name")), "My Preset");
    EXPECT_EQ(fresh.CurrentPreset().presetNumber, -1);
    EXPECT_EQ(freshHeard.Count(kAudioUnitProperty_ElementCount), 0);
    fresh.PreDestructor();
}

// ---------------------------------------------------------------- every result of a restore

struct RestoreRow {
    const char* what;
    // Turns a valid state into the value handed to the set.
    std::function<Ref(CFMutableDictionaryRef)> make;
    OSStatus status;
    // The parameters that end up with their restored value (all others keep theirs).
    std::vector<UInt32> applied;
    // The preset name after the call; "Before" means untouched (and no notification).
    const char* presetName;
    // Whether global element 0 carries the name "Global" after the call.
    bool elementNamed;
    AudioUnitScope scope = kAudioUnitScope_Global;
    // The right size by default; a row overrides it to hand in a value of the wrong length.
    UInt32 size = sizeof(CFPropertyListRef);
};

// Takes a reference of its own, so the test can release the dictionary it made while the returned
// holder keeps it alive.
Ref Keep(CFMutableDictionaryRef d) { return Ref(CFRetain(d)); }

std::function<Ref(CFMutableDictionaryRef)> With(const char* key, std::function<Ref()> value)
{
    // Captures by copy because the closure outlives this call. value runs when the row is tried,
    // so each try gets a new object. The key is kept as a pointer, which suits the string literals
    // used here.
    return [=](CFMutableDictionaryRef d) {
        Set(d, key, value());
        return Keep(d);
    };
}

std::function<Ref(CFMutableDictionaryRef)> Without(const char* key)
{
    return [=](CFMutableDictionaryRef d) {
        Ref k = Str(key);
        CFDictionaryRemoveValue(d, k.get());
        return Keep(d);
    };
}

// The blob is passed and captured by value, since the rows build theirs as temporaries.
std::function<Ref(CFMutableDictionaryRef)> WithBlob(Blob blob)
{
    return With("data", [blob] { return Bytes(blob.bytes); });
}

// The element-name entry replaced by {scopeKey: {elementKey: value}}.
std::function<Ref(CFMutableDictionaryRef)> WithName(const char* scopeKey, std::function<Ref()> elementKey,
                                                    std::function<Ref()> value)
{
    return [=](CFMutableDictionaryRef d) {
        CFMutableDictionaryRef names = NewDict();
        CFMutableDictionaryRef scope = NewDict();
        Ref k = elementKey();
        Ref v = value();
        // Stored directly and not through Set, because Set turns each key into a string and one
        // row needs a number as its key.
        CFDictionarySetValue(scope, k.get(), v.get());
        Ref sk = Str(scopeKey);
        CFDictionarySetValue(names, sk.get(), scope);
        CFDictionarySetValue(d, CFSTR("element-name"), names);
        CFRelease(scope);
        CFRelease(names);
        return Keep(d);
    };
}

// Lists each ID from 0 to 13, so it has to be kept in step with the number of parameters of the
// fixture unit.
const std::vector<UInt32> kAll = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
const std::vector<UInt32> kNone = {};

std::vector<RestoreRow> RestoreRows()
{
    auto same = [](CFMutableDictionaryRef d) { return Keep(d); };
    // Record returns a reference to the temporary Blob. auto copies it, so the bytes are still
    // there when the row is built.
    auto recordWithSome = Blob().Record(0, 0, {{5, Restored(5)}, {2, Restored(2)}});
    // The rows fix how far a refused restore gets. With ID 14 between 0 and 1, parameter 0 is
    // applied, parameter 1 is not, and the preset name stays. A record for a missing element is no
    // error: the walk ends there, later records are ignored, and the names are still restored.
    // Wrong kinds and cut blobs are found earlier and leave everything as it was. A count of
    // 0xFFFFFFFF times 8 bytes would wrap in 32 bits, so it also tries the length check.
    return {
        // The set itself.
        {"size of the data is not one reference", same, kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false,
         kAudioUnitScope_Global, 4},
        {"scope is not global", same, kAudioUnitErr_InvalidScope, kNone, "Before", false, kAudioUnitScope_Input},
        // Identity.
        {"value is not a dictionary", [](CFMutableDictionaryRef) { return Str("state"); },
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"part present", With("part", [] { return Int(0); }), kAudioUnitErr_InvalidPropertyValue, kNone, "Before",
         false},
        {"version absent", Without("version"), kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"version 1", With("version", [] { return Int(1); }), kAudioUnitErr_InvalidPropertyValue, kNone, "Before",
         false},
        {"subtype absent", Without("subtype"), kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"subtype different", With("subtype", [] { return Int(0x54624563); }), kAudioUnitErr_InvalidPropertyValue,
         kNone, "Before", false},
        {"manufacturer absent", Without("manufacturer"), kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"manufacturer different", With("manufacturer", [] { return Int(-1); }), kAudioUnitErr_InvalidPropertyValue,
         kNone, "Before", false},
        {"type different", With("type", [] { return Int(0x61756d75); }), noErr, kAll, "Restored", true},
        {"type of another kind", With("type", [] { return Str("aufx"); }), noErr, kAll, "Restored", true},
        // The blob walk.
        {"record for scope 5 after a good one",
         WithBlob(Blob().Record(0, 0, {{0, Restored(0)}, {1, Restored(1)}}).Record(5, 0, {{0, 1.0f}})),
         kAudioUnitErr_InvalidScope,
         {0, 1},
         "Before",
         false},
        {"global entry with ID 14",
         WithBlob(Blob().Record(0, 0, {{0, Restored(0)}, {14, 1.0f}, {1, Restored(1)}})),
         kAudioUnitErr_InvalidParameter,
         {0},
         "Before",
         false},
        {"record for an element that does not exist",
         WithBlob(Blob().Record(0, 0, {{3, Restored(3)}}).Record(0, 1, {{4, 1.0f}}).Record(0, 0, {{4, 1.0f}})),
         noErr,
         {3},
         "Restored",
         true},
        {"missing element, then bytes that are no record", WithBlob(Blob().U32(2).U32(9).U32(7).U32(1)), noErr, kNone,
         "Restored", true},
        {"only some IDs, out of order", WithBlob(recordWithSome), noErr, {2, 5}, "Restored", true},
        {"data absent", Without("data"), noErr, kNone, "Restored", true},
        {"data empty", WithBlob(Blob()), noErr, kNone, "Restored", true},
        {"name absent", Without("name"), noErr, kAll, "Untitled", true},
        {"element names absent", Without("element-name"), noErr, kAll, "Restored", false},
        {"render-quality present", With("render-quality", [] { return Int(127); }), noErr, kAll, "Restored", true},
        {"cpu-load present", With("cpu-load", [] { return Real(0.5); }), noErr, kAll, "Restored", true},
        {"version as a float holding 0", With("version", [] { return Real(0.0); }), noErr, kAll, "Restored", true},
        // Cut blobs are refused before anything changes.
        {"blob ends inside a record header", WithBlob(Blob().U32(0).U32(0)), kAudioUnitErr_InvalidPropertyValue, kNone,
         "Before", false},
        {"count runs past the end", WithBlob(Blob().U32(0).U32(0).U32(0xFFFFFFFF).U32(0).U32(Bits(1.0f))),
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        // Entries of the wrong kind are refused before anything changes.
        {"version a string", With("version", [] { return Str("0"); }), kAudioUnitErr_InvalidPropertyValue, kNone,
         "Before", false},
        {"version a fraction", With("version", [] { return Real(0.5); }), kAudioUnitErr_InvalidPropertyValue, kNone,
         "Before", false},
        {"subtype data",
         With("subtype",
              [] {
                  // As raw memory these four bytes equal the expected code 0. The row shows that
                  // the kind of the entry decides, not its content.
                  return Bytes({0, 0, 0, 0});
              }),
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"manufacturer a string", With("manufacturer", [] { return Str("0"); }), kAudioUnitErr_InvalidPropertyValue,
         kNone, "Before", false},
        {"data a string", With("data", [] { return Str("blob"); }), kAudioUnitErr_InvalidPropertyValue, kNone, "Before",
         false},
        {"name a number", With("name", [] { return Int(3); }), kAudioUnitErr_InvalidPropertyValue, kNone, "Before",
         false},
        {"render-quality a string", With("render-quality", [] { return Str("127"); }),
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"cpu-load data", With("cpu-load", [] { return Bytes({1}); }), kAudioUnitErr_InvalidPropertyValue, kNone,
         "Before", false},
        {"element-name a string", With("element-name", [] { return Str("names"); }), kAudioUnitErr_InvalidPropertyValue,
         kNone, "Before", false},
        {"scope entry a string",
         With("element-name",
              [] {
                  CFMutableDictionaryRef names = NewDict();
                  Set(names, "0", Str("Global"));
                  // The holder takes over the reference from NewDict, so no release is needed
                  // here.
                  return Ref(names);
              }),
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"element key not decimal",
         WithName(
             "0", [] { return Str("x"); }, [] { return Str("n"); }),
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"element key negative",
         WithName(
             "0", [] { return Str("-1"); }, [] { return Str("n"); }),
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"element key past 32 bits",
         WithName(
             "0", [] { return Str("4294967296"); }, [] { return Str("n"); }),
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"element key a number",
         WithName(
             "0", [] { return Int(0); }, [] { return Str("n"); }),
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"element name a number",
         WithName(
             "0", [] { return Str("0"); }, [] { return Int(7); }),
         kAudioUnitErr_InvalidPropertyValue, kNone, "Before", false},
        {"unknown scope key is not read",
         WithName(
             "7", [] { return Str("x"); }, [] { return Int(7); }),
         noErr, kAll, "Restored", false},
    };
}

TEST_F(StateTest, EveryRestoreResultChangesExactlyWhatItShould)
{
    for (const RestoreRow& row : RestoreRows()) {
        SCOPED_TRACE(row.what);
        // Each row needs a unit with default values. The framework's own TearDown then disposes of
        // the unit of the last row.
        TearDown();
        SetUp();
        Ref before = Str("Before");
        // Both name and number differ from what a restore leaves, which is "Restored" or
        // "Untitled" with -1, so either one shows whether the preset was touched.
        ASSERT_EQ(SetPreset(-7, static_cast<CFStringRef>(before.get())), noErr);
        // Setting the preset has just notified, and that call must not be counted for the restore.
        heard.calls.clear();

        CFMutableDictionaryRef state = ValidState();
        Ref value = row.make(state);
        // Done before the set, so the value is held by its Ref alone. In the row that ignores the
        // dictionary this frees it.
        CFRelease(state);
        EXPECT_EQ(SetClassInfo(value.get(), row.scope, row.size), row.status);

        std::vector<float> expected(StateFixtureUnit::kDefaults, StateFixtureUnit::kDefaults + 14);
        // Starts from the defaults and overwrites the applied IDs. Comparing all 14 values also
        // catches a parameter that changed without being listed.
        for (UInt32 id : row.applied) expected[id] = Restored(id);
        EXPECT_EQ(Params(), expected);

        // The name and the notification go together: a restore that gets as far as the preset
        // notifies once, and one that stops earlier not at all.
        const bool presetTouched = std::string(row.presetName) != "Before";
        EXPECT_EQ(PresetName(), row.presetName);
        EXPECT_EQ(unit->CurrentPreset().presetNumber, presetTouched ? -1 : -7);
        EXPECT_EQ(heard.Count(kAudioUnitProperty_PresentPreset), presetTouched ? 1 : 0);
        EXPECT_EQ(ElementName(kAudioUnitScope_Global, 0), row.elementNamed ? "Global" : "<no name>");
        // A set of the class info never notifies by itself, and nothing grew.
        EXPECT_EQ(heard.Count(kAudioUnitProperty_ClassInfo), 0);
        EXPECT_EQ(heard.Count(kAudioUnitProperty_ElementCount), 0);
        EXPECT_EQ(unit->GetInput(0)->GetNumberOfParameters(), 0u);
    }
}

TEST_F(StateTest, EveryCutOfABlobEitherEndsOnARecordOrIsRefusedUnchanged)
{
    // Two records: 124 bytes for the global scope, then 12 + 8 = 20 for one parameter of the
    // output element.
    const std::vector<UInt8> whole = Blob().Record(0, 0, AllRestored()).Record(2, 0, {{7, 3.0f}}).bytes;
    ASSERT_EQ(whole.size(), 144u);
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TearDown();
        SetUp();
        CFMutableDictionaryRef state = ValidState();
        // The prefix of the given length. Cut 0 gives empty data and the last cut the whole blob,
        // so 145 lengths are tried.
        Set(state, "data", Bytes(std::vector<UInt8>(whole.begin(), whole.begin() + static_cast<long>(cut))));
        const OSStatus status = unit->RestoreState(state);
        CFRelease(state);

        // The three lengths at which a record has just ended: none, one or both. A cut at 130,
        // say, ends inside the second header.
        const bool onBoundary = cut == 0 || cut == 124 || cut == 144;
        EXPECT_EQ(status, onBoundary ? noErr : kAudioUnitErr_InvalidPropertyValue);
        // A refused blob changes nothing, also not the records before the cut.
        const bool globalApplied = onBoundary && cut >= 124;
        // IDs 13 and 0 are the last and the first entry of the global record, so a half-applied
        // record would show in one of them.
        EXPECT_EQ(Param(13), globalApplied ? Restored(13) : StateFixtureUnit::kDefaults[13]);
        EXPECT_EQ(Param(0), globalApplied ? Restored(0) : StateFixtureUnit::kDefaults[0]);
        // The output element starts without parameters and gains ID 7 only if the second record
        // was read.
        EXPECT_EQ(unit->GetOutput(0)->GetNumberOfParameters(), cut == 144 ? 1u : 0u);
        EXPECT_EQ(heard.Count(kAudioUnitProperty_PresentPreset), onBoundary ? 1 : 0);
    }
}

// ---------------------------------------------------------------- map elements

TEST_F(StateTest, MapElementsTakeNewIDsOnlyWhileUninitialized)
{
    for (bool initialized : {false, true}) {
        SCOPED_TRACE(initialized ? "initialized" : "uninitialized");
        TearDown();
        SetUp();
        if (initialized) {
            ASSERT_EQ(unit->DoInitialize(), noErr);
        }

        CFMutableDictionaryRef state = ValidState();
        // The first record addresses parameters that exist. The second brings the input element an
        // ID it does not have, which is the case under test.
        Set(state, "data", Bytes(Blob().Record(0, 0, AllRestored()).Record(1, 0, {{7, 5.0f}}).bytes));
        EXPECT_EQ(unit->RestoreState(state), noErr);
        CFRelease(state);

        AUElement* input = unit->GetInput(0);
        // Once initialized, the unknown ID is dropped without an error: the restore returned noErr
        // and the global values still arrived.
        EXPECT_EQ(input->HasParameterID(7), !initialized);
        EXPECT_EQ(Param(13), Restored(13));
        // A restore neither resets nor changes the lifecycle.
        EXPECT_EQ(unit->IsInitialized(), initialized);
        EXPECT_EQ(unit->ResetCount(), 0);

        Ref saved = Save();
        // What was dropped must not turn up in the saved blob either. Only the uninitialized pass
        // adds the input record, 20 bytes after the global one.
        std::vector<UInt8> expected = Blob().Record(0, 0, AllRestored()).bytes;
        if (!initialized) {
            const std::vector<UInt8> second = Blob().Record(1, 0, {{7, 5.0f}}).bytes;
            expected.insert(expected.end(), second.begin(), second.end());
        }
        EXPECT_EQ(DataBytes(Get(static_cast<CFDictionaryRef>(saved.get()), "data")), expected);

        // An ID the element already has takes the value either way.
        if (!initialized) {
            // From here both passes run on an initialized unit. In this pass ID 7 was added
            // before, so the unit has to accept the new value 9 for it.
            ASSERT_EQ(unit->DoInitialize(), noErr);
        }
        state = ValidState();
        Set(state, "data", Bytes(Blob().Record(1, 0, {{7, 9.0f}}).bytes));
        EXPECT_EQ(unit->RestoreState(state), noErr);
        CFRelease(state);
        // In the other pass the element still lacks ID 7, so only the result of the restore is
        // checked there.
        if (!initialized) {
            EXPECT_EQ(input->GetParameter(7), 9.0f);
        }
    }
}

// ---------------------------------------------------------------- element names

struct NameRow {
    const char* scopeKey;
    std::vector<const char*> elementKeys;
    AudioUnitScope scope;
    UInt32 countAfter;
    // Whether the scope gets more elements, and so whether one element-count notification is due.
    bool grows;
    std::vector<AudioUnitElement> named; // elements that carry a name afterwards
};

TEST_F(StateTest, RestoredNamesGrowOnlyGroupAndPartScopesAndOnlyUpToTheBound)
{
    // Growth reaches the highest key: "5" and "2" give six group elements, of which 2 and 5 are
    // named. Index 1023 makes 1024 elements, while 1024 and above are skipped without an error.
    // "0007" is read as decimal 7. The global, input and output scopes do not grow, yet in the
    // input row key "0" still takes effect beside the skipped "3".
    const std::vector<NameRow> rows = {
        {"0", {"0"}, kAudioUnitScope_Global, 1, false, {0}},
        {"0", {"1"}, kAudioUnitScope_Global, 1, false, {}},
        {"1", {"0", "3"}, kAudioUnitScope_Input, 1, false, {0}},
        {"2", {"1"}, kAudioUnitScope_Output, 1, false, {}},
        {"3", {"5", "2"}, kAudioUnitScope_Group, 6, true, {2, 5}},
        {"4", {"1023"}, kAudioUnitScope_Part, 1024, true, {1023}},
        {"4", {"1024", "4294967295"}, kAudioUnitScope_Part, 0, false, {}},
        {"4", {"0007", "1"}, kAudioUnitScope_Part, 8, true, {1, 7}},
    };
    for (const NameRow& row : rows) {
        SCOPED_TRACE(std::string(row.scopeKey) + ":" + row.elementKeys.front());
        TearDown();
        SetUp();
        CFMutableDictionaryRef state = ValidState();
        CFMutableDictionaryRef names = NewDict();
        CFMutableDictionaryRef scope = NewDict();
        for (const char* key : row.elementKeys) Set(scope, key, Str((std::string("name ") + key).c_str()));
        Ref scopeKey = Str(row.scopeKey);
        CFDictionarySetValue(names, scopeKey.get(), scope);
        CFDictionarySetValue(state, CFSTR("element-name"), names);
        CFRelease(scope);
        CFRelease(names);
        EXPECT_EQ(unit->RestoreState(state), noErr);
        CFRelease(state);

        AUScope& s = unit->GetScope(row.scope);
        EXPECT_EQ(s.GetNumberOfElements(), row.countAfter);
        UInt32 namedCount = 0;
        for (UInt32 e = 0; e < s.GetNumberOfElements(); ++e) namedCount += s.GetElement(e)->HasName() ? 1 : 0;
        // The total is compared first, so a name on an element outside the list is noticed as
        // well.
        EXPECT_EQ(namedCount, row.named.size());
        for (AudioUnitElement e : row.named) EXPECT_TRUE(s.GetElement(e)->HasName()) << e;

        // One notification even where two keys lie beyond the end, whatever order the dictionary
        // yields them in. It is an assertion because calls.back() below needs at least one entry.
        ASSERT_EQ(heard.Count(kAudioUnitProperty_ElementCount), row.grows ? 1 : 0);
        if (row.grows) {
            // Taking the last call also fixes the order: the notification about the restored
            // preset has to come before this one.
            const Call& c = heard.calls.back();
            EXPECT_EQ(c.id, static_cast<AudioUnitPropertyID>(kAudioUnitProperty_ElementCount));
            EXPECT_EQ(c.scope, row.scope);
            EXPECT_EQ(c.element, 0u);
        }
    }
}

TEST_F(StateTest, ElementNamesRoundTripThroughThePropertyAndTheState)
{
    Ref inputName = Str("Input Bus");
    Ref old = Str("Old");
    ASSERT_EQ(NameElement(kAudioUnitScope_Input, 0, static_cast<CFStringRef>(old.get())), noErr);
    ASSERT_EQ(NameElement(kAudioUnitScope_Input, 0, static_cast<CFStringRef>(inputName.get())), noErr);
    EXPECT_EQ(CFGetRetainCount(old.get()), 1); // the replaced name was released
    // Naming an unnamed element and renaming it each notify once.
    ASSERT_EQ(heard.Count(kAudioUnitProperty_ElementName), 2);
    EXPECT_EQ(heard.calls.back().scope, static_cast<AudioUnitScope>(kAudioUnitScope_Input));
    EXPECT_EQ(heard.calls.back().element, 0u);

    CFStringRef got = nullptr;
    ASSERT_EQ(unit->DispatchGetProperty(kAudioUnitProperty_ElementName, kAudioUnitScope_Input, 0, &got), noErr);
    // The same object comes back, not a copy with equal text.
    EXPECT_EQ(got, inputName.get());
    // Compared relative to the count after the get: releasing once lowers it by one, so the get
    // had handed over a reference for the caller to release.
    const CFIndex held = CFGetRetainCount(got);
    CFRelease(got); // the caller's reference
    EXPECT_EQ(CFGetRetainCount(inputName.get()), held - 1);

    Ref saved = Save();
    CFTypeRef names = Get(static_cast<CFDictionaryRef>(saved.get()), "element-name");
    ASSERT_NE(names, nullptr);
    // Just the input scope appears; scopes whose elements have no name leave no entry.
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(names)), 1);
    CFTypeRef input = Get(static_cast<CFDictionaryRef>(names), "1");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(Text(Get(static_cast<CFDictionaryRef>(input), "0")), "Input Bus");

    StateFixtureUnit fresh(nullptr);
    ASSERT_EQ(fresh.RestoreState(saved.get()), noErr);
    EXPECT_EQ(Text(fresh.GetInput(0)->GetName()), "Input Bus");
    fresh.PreDestructor();
}

struct PropertyCallRow {
    const char* what;
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
    // The expected results of the three calls at the same address: asking for the property's info,
    // reading it and writing it.
    OSStatus info, get, set;
};

TEST_F(StateTest, StatePropertiesAnswerTheirAddressingErrors)
{
    const OSStatus bad = kAudioUnitErr_InvalidPropertyValue;
    // The element is checked for info and get of the class info and the present preset but not for
    // their set, which returns noErr for element 1. Element 0 of the group scope is refused
    // because that scope starts empty. An unnamed element has valid info and can be named, but
    // there is no name to read.
    const std::vector<PropertyCallRow> rows = {
        {"class info, input scope", kAudioUnitProperty_ClassInfo, kAudioUnitScope_Input, 0, kAudioUnitErr_InvalidScope,
         kAudioUnitErr_InvalidScope, kAudioUnitErr_InvalidScope},
        // The element of a class-info set is not looked at.
        {"class info, element 1", kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 1, kAudioUnitErr_InvalidElement,
         kAudioUnitErr_InvalidElement, noErr},
        {"present preset, part scope", kAudioUnitProperty_PresentPreset, kAudioUnitScope_Part, 0,
         kAudioUnitErr_InvalidScope, kAudioUnitErr_InvalidScope, kAudioUnitErr_InvalidScope},
        {"present preset, element 1", kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 1,
         kAudioUnitErr_InvalidElement, kAudioUnitErr_InvalidElement, noErr},
        {"factory presets", kAudioUnitProperty_FactoryPresets, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty,
         kAudioUnitErr_InvalidProperty, kAudioUnitErr_InvalidProperty},
        {"current preset", kAudioUnitProperty_CurrentPreset, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty,
         kAudioUnitErr_InvalidProperty, kAudioUnitErr_InvalidProperty},
        {"element name, output 1", kAudioUnitProperty_ElementName, kAudioUnitScope_Output, 1,
         kAudioUnitErr_InvalidElement, kAudioUnitErr_InvalidElement, kAudioUnitErr_InvalidElement},
        {"element name, group 0 (none)", kAudioUnitProperty_ElementName, kAudioUnitScope_Group, 0,
         kAudioUnitErr_InvalidElement, kAudioUnitErr_InvalidElement, kAudioUnitErr_InvalidElement},
        {"element name, scope 5", kAudioUnitProperty_ElementName, 5, 0, kAudioUnitErr_InvalidScope,
         kAudioUnitErr_InvalidScope, kAudioUnitErr_InvalidScope},
        {"element name, unnamed global", kAudioUnitProperty_ElementName, kAudioUnitScope_Global, 0, noErr, bad, noErr},
    };
    for (const PropertyCallRow& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        UInt32 size = 0;
        Boolean writable = false;
        EXPECT_EQ(unit->DispatchGetPropertyInfo(row.id, row.scope, row.element, size, writable), row.info);

        // Large enough and aligned for either kind of value read here, a reference or an AUPreset.
        // The get is given no size, so the buffer has to fit the largest.
        alignas(16) UInt8 out[32] = {};
        const OSStatus got = unit->DispatchGetProperty(row.id, row.scope, row.element, out);
        EXPECT_EQ(got, row.get);
        // A successful get would hand over a reference. The rows above expect each class-info get
        // to fail, so this serves rows added later.
        if (got == noErr && row.id == kAudioUnitProperty_ClassInfo) CFRelease(*reinterpret_cast<CFTypeRef*>(out));

        // A value each property accepts at its proper address.
        Ref name = Str("n");
        // state stays a plain variable because its address is the property's value. holdState owns
        // the reference and releases it at the end of the row.
        CFPropertyListRef state = ValidState();
        Ref holdState(state);
        AUPreset preset{-2, static_cast<CFStringRef>(name.get())};
        const void* in = &state;
        UInt32 inSize = sizeof(state);
        // Chooses the value by property, so that a refusal is due to the address and not to the
        // data. The name inside the preset doubles as the value for the element name, and any
        // other property gets the state.
        if (row.id == kAudioUnitProperty_PresentPreset) {
            in = &preset;
            inSize = sizeof(preset);
        } else if (row.id == kAudioUnitProperty_ElementName) {
            in = &preset.presetName;
            inSize = sizeof(CFStringRef);
        }
        EXPECT_EQ(unit->DispatchSetProperty(row.id, row.scope, row.element, in, inSize), row.set);
    }
}

TEST_F(StateTest, ElementNameSetRefusesWhatIsNotOneString)
{
    Ref number = Int(1);
    CFStringRef null = nullptr;
    // A valid CF object of the wrong type, which can be told from a string only by its type ID.
    CFTypeRef notString = number.get();
    EXPECT_EQ(unit->DispatchSetProperty(kAudioUnitProperty_ElementName, 0, 0, &null, sizeof(null)),
              kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(unit->DispatchSetProperty(kAudioUnitProperty_ElementName, 0, 0, &notString, sizeof(notString)),
              kAudioUnitErr_InvalidPropertyValue);
    Ref name = Str("n");
    CFTypeRef ok = name.get();
    // The string is acceptable this time; only the size is wrong, being half of a 64-bit
    // reference.
    EXPECT_EQ(unit->DispatchSetProperty(kAudioUnitProperty_ElementName, 0, 0, &ok, 4),
              kAudioUnitErr_InvalidPropertyValue);
    // Checked after all three refusals, so none of them may have stored a name or notified.
    EXPECT_EQ(ElementName(0, 0), "<no name>");
    EXPECT_EQ(heard.Count(kAudioUnitProperty_ElementName), 0);

    UInt32 size = 0;
    Boolean writable = false;
    ASSERT_EQ(unit->DispatchGetPropertyInfo(kAudioUnitProperty_ElementName, 2, 0, size, writable), noErr);
    EXPECT_EQ(size, sizeof(CFStringRef));
    EXPECT_TRUE(writable);
}

// ---------------------------------------------------------------- class info and presets

TEST_F(StateTest, ClassInfoGetHandsANewDictionaryToTheCaller)
{
    UInt32 size = 0;
    Boolean writable = false;
    ASSERT_EQ(unit->DispatchGetPropertyInfo(kAudioUnitProperty_ClassInfo, 0, 0, size, writable), noErr);
    EXPECT_EQ(size, sizeof(CFPropertyListRef));
    EXPECT_TRUE(writable);

    // The second pass initializes the same unit, so reading and setting the state is tried in both
    // phases of its life.
    for (bool initialized : {false, true}) {
        if (initialized) {
            ASSERT_EQ(unit->DoInitialize(), noErr);
        }
        CFPropertyListRef got = reinterpret_cast<CFPropertyListRef>(&size); // garbage the get must replace
        ASSERT_EQ(unit->DispatchGetProperty(kAudioUnitProperty_ClassInfo, 0, 0, &got), noErr);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(CFGetTypeID(got), CFDictionaryGetTypeID());
        // A count of one means that the unit kept no reference and the dictionary belongs to the
        // caller alone.
        EXPECT_EQ(CFGetRetainCount(got), 1);
        // What a unit hands out it must also accept, here its own state with nothing changed.
        EXPECT_EQ(SetClassInfo(got), noErr);
        CFRelease(got);
    }
    EXPECT_EQ(heard.Count(kAudioUnitProperty_ClassInfo), 0);
}

TEST_F(StateTest, PresentPresetNamesTheStateAndNotifies)
{
    UInt32 size = 0;
    Boolean writable = false;
    ASSERT_EQ(unit->DispatchGetPropertyInfo(kAudioUnitProperty_PresentPreset, 0, 0, size, writable), noErr);
    EXPECT_EQ(size, sizeof(AUPreset));
    EXPECT_TRUE(writable);

    AUPreset got{0, nullptr};
    ASSERT_EQ(unit->DispatchGetProperty(kAudioUnitProperty_PresentPreset, 0, 0, &got), noErr);
    EXPECT_EQ(got.presetNumber, -1);
    EXPECT_EQ(Text(got.presetName), "Untitled");
    // The get passes a reference to the name along with the struct, and the caller has to release
    // it.
    CFRelease(got.presetName);

    Ref first = Str("First");
    Ref second = Str("Second");
    ASSERT_EQ(SetPreset(-3, static_cast<CFStringRef>(first.get())), noErr);
    ASSERT_EQ(SetPreset(-4, static_cast<CFStringRef>(second.get())), noErr);
    EXPECT_EQ(CFGetRetainCount(first.get()), 1); // released when replaced
    // One notification for each successful set.
    ASSERT_EQ(heard.Count(kAudioUnitProperty_PresentPreset), 2);
    EXPECT_EQ(heard.calls.back().scope, static_cast<AudioUnitScope>(kAudioUnitScope_Global));
    EXPECT_EQ(heard.calls.back().element, 0u);

    ASSERT_EQ(unit->DispatchGetProperty(kAudioUnitProperty_PresentPreset, 0, 0, &got), noErr);
    EXPECT_EQ(got.presetNumber, -4);
    // The unit returns the very string it was given.
    EXPECT_EQ(got.presetName, second.get());
    EXPECT_EQ(CFGetRetainCount(second.get()), 3); // ours, the unit's, the caller's
    CFRelease(got.presetName);

    Ref saved = Save();
    EXPECT_EQ(Text(Get(static_cast<CFDictionaryRef>(saved.get()), "name")), "Second");

    // Refusals change nothing and notify nobody.
    heard.calls.clear();
    Ref other = Str("Other");
    // The five refusals are a null name, number 0, a positive number, a wrong scope and a struct
    // one byte short. Number 5 comes with a null name and still gives InvalidProperty, so the
    // number is judged before the name.
    EXPECT_EQ(SetPreset(-1, nullptr), kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(SetPreset(0, static_cast<CFStringRef>(other.get())), kAudioUnitErr_InvalidProperty);
    EXPECT_EQ(SetPreset(5, nullptr), kAudioUnitErr_InvalidProperty);
    EXPECT_EQ(SetPreset(-1, static_cast<CFStringRef>(other.get()), kAudioUnitScope_Output), kAudioUnitErr_InvalidScope);
    EXPECT_EQ(SetPreset(-1, static_cast<CFStringRef>(other.get()), kAudioUnitScope_Global, sizeof(AUPreset) - 1),
              kAudioUnitErr_InvalidPropertyValue);
    EXPECT_EQ(PresetName(), "Second");
    EXPECT_EQ(unit->CurrentPreset().presetNumber, -4);
    EXPECT_EQ(heard.Count(kAudioUnitProperty_PresentPreset), 0);
    // Our holder has the only reference, so the refused calls did not leave one behind.
    EXPECT_EQ(CFGetRetainCount(other.get()), 1);
}

// ---------------------------------------------------------------- a registered component

TEST(StateComponentTest, SavedCodesAreTheRegistrationsAndOnlySubtypeAndManufacturerMustMatch)
{
    AudioComponent component = nullptr;
    ASSERT_EQ(testsupport::RegisterBundle(STATE_FIXTURE_BUNDLE, &component), noErr);
    // Two instances of one component: a supplies the state, b receives the edited copies.
    AudioComponentInstance a = nullptr, b = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(component, &a), noErr);
    ASSERT_EQ(AudioComponentInstanceNew(component, &b), noErr);

    // Differs from -70, the default of parameter 4, so its arrival in b proves that the state was
    // applied.
    const float changed = 33.0f;
    ASSERT_EQ(AudioUnitSetParameter(a, 4, kAudioUnitScope_Global, 0, changed, 0), noErr);
    CFPropertyListRef state = nullptr;
    UInt32 size = sizeof(state);
    ASSERT_EQ(AudioUnitGetProperty(a, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size), noErr);
    Ref holdState(state);
    CFDictionaryRef d = static_cast<CFDictionaryRef>(state);
    EXPECT_EQ(IntValue(Get(d, "type")), 0x61756678);         // 'aufx'
    EXPECT_EQ(IntValue(Get(d, "subtype")), 0x53744678);      // 'StFx'
    EXPECT_EQ(IntValue(Get(d, "manufacturer")), 0x53745465); // 'StTe'

    struct Case {
        const char* key;
        SInt64 value;
        OSStatus status;
    };
    // The refused codes differ from the registered ones in their last byte alone, so near matches
    // are rejected too. The null key stands for a state passed on unedited, which shows that the
    // copying itself does no harm.
    const Case cases[] = {
        {"type", 0x61756d75, noErr},
        {"subtype", 0x53744679, kAudioUnitErr_InvalidPropertyValue},
        {"manufacturer", 0x53745466, kAudioUnitErr_InvalidPropertyValue},
        {nullptr, 0, noErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key != nullptr ? c.key : "unchanged");
        // Put back before each case, so a value left by an earlier successful restore cannot make
        // this one look applied.
        ASSERT_EQ(AudioUnitSetParameter(b, 4, kAudioUnitScope_Global, 0, -70.0f, 0), noErr);
        // Each case edits a copy of its own, and d keeps the saved codes for the next one.
        CFMutableDictionaryRef edited = CFDictionaryCreateMutableCopy(nullptr, 0, d);
        if (c.key != nullptr) Set(edited, c.key, Int(c.value));
        CFPropertyListRef value = edited;
        EXPECT_EQ(
            AudioUnitSetProperty(b, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &value, sizeof(value)),
            c.status);
        CFRelease(edited);
        AudioUnitParameterValue feedback = 0;
        ASSERT_EQ(AudioUnitGetParameter(b, 4, kAudioUnitScope_Global, 0, &feedback), noErr);
        // A refused state must leave the parameter at the value set above.
        EXPECT_EQ(feedback, c.status == noErr ? changed : -70.0f);
    }
    EXPECT_EQ(AudioComponentInstanceDispose(a), noErr);
    EXPECT_EQ(AudioComponentInstanceDispose(b), noErr);
}

} // namespace
