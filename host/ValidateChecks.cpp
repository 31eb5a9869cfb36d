// The checks of tarnby validate. Each sees the component only through the
// platform's C calls and records every fault it meets with the reason; the
// contract they hold a unit to is that of an effect as hosts rely on it.
#include "UnitProperty.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace host {
namespace validate {
namespace {

// The common rate and block length for checks that do not vary them. 48000 / 512 is 93.75, so a
// whole second need not fall on a block boundary, and checks that speak in seconds round down to
// blocks.
constexpr double kRate = 48000;
constexpr UInt32 kBlock = 512;

// ---- open and close ----

void openClose(const Context& ctx, Report& r) {
    // The first part works in turn and returns at the first failed open or close, since a unit
    // that cannot manage one instance would only repeat the message. The second part opens from 4
    // threads, 25 times each, which can bring out state shared between instances that one thread
    // at a time would not disturb.
    const int sequential = 100, threads = 4, perThread = 25;
    for (int i = 0; i < sequential; ++i) {
        AudioUnit au = nullptr;
        OSStatus s = AudioComponentInstanceNew(ctx.component.component, &au);
        if (!r.ok(s, "open " + std::to_string(i + 1))) return;
        // Success with a null instance is a fault of its own. Without this test the next calls
        // would be made on a null handle and the wrong step would be blamed.
        if (!r.expect(au != nullptr, "an open answered noErr without an instance")) return;
        r.expect(AudioComponentInstanceGetComponent(au) == ctx.component.component,
                 "an instance does not name its component");
        if (!r.ok(AudioComponentInstanceDispose(au), "close " + std::to_string(i + 1))) return;
    }
    r.step("opening and closing from " + std::to_string(threads) + " threads at once");
    // The worker threads report through this counter and leave the Report alone, so that the
    // Report is used from this thread only.
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                AudioUnit au = nullptr;
                // A failed open counts once and skips the read and the close, as there is no
                // handle to make them on. A full round makes three calls, so the total named below
                // is 4 x 25 x 3 = 300.
                if (AudioComponentInstanceNew(ctx.component.component, &au) != noErr || !au) {
                    ++failures;
                    continue;
                }
                // Reading a property in between shows that an instance opened beside others really
                // answers, and not merely that a handle came back.
                UInt32 size = sizeof(UInt32), frames = 0;
                if (AudioUnitGetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                         &frames, &size) != noErr)
                    ++failures;
                if (AudioComponentInstanceDispose(au) != noErr) ++failures;
            }
        });
    // The threads hold references to failures and ctx, so they must be joined before the count is
    // read and before this function returns.
    for (auto& t : pool) t.join();
    r.expect(failures == 0, std::to_string(failures.load()) + " of " + std::to_string(threads * perThread * 3) +
                                " concurrent opens, reads and closes failed");
    r.note(std::to_string(sequential) + " opens and closes in turn, " + std::to_string(threads) + " threads x " +
           std::to_string(perThread) + " at once");
}

// ---- calls on handles that are not open ----

int gHandleCalls = 0;

// Does nothing. It gives the listener calls a proc that is not null, so that a refusal can come
// from the handle and not from the proc.
void noteCalled(void*, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {}

// Makes one fixed series of calls on a handle that stands for no open instance, and expects a
// refusal from each. The other arguments are of the right type and size, which leaves the handle
// as the thing to object to. Dispose comes last in the table, so the calls before it meet the
// handle as it was passed in.
void callsOnHandle(AudioUnit au, const std::string& what, Report& r) {
    UInt32 size = 4, value = 512;
    Boolean writable = false;
    AudioUnitParameterValue pv = 0;
    AudioStreamBasicDescription f{};
    std::vector<float> samples(64);
    // One mono buffer of 64 floats, 256 bytes, to match the 64 frames asked of AudioUnitRender
    // below.
    AudioBufferList list{1, {{1, 64 * sizeof(float), samples.data()}}};
    AudioTimeStamp stamp{};
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    AudioUnitParameterEvent ev{};
    ev.eventType = kParameterEvent_Immediate;
    UInt32 version = 0;
    // A name for the messages and a closure to run. The closures capture the locals above by
    // reference, so the table must not outlive this call.
    struct Call {
        const char* name;
        std::function<OSStatus()> call;
    };
    const Call calls[] = {
        {"AudioUnitGetPropertyInfo",
         [&] {
             return AudioUnitGetPropertyInfo(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &size,
                                             &writable);
         }},
        {"AudioUnitGetProperty",
         [&] {
             // size is shared with the info call before it, which may have changed it, so it is
             // set again to the room that f offers.
             size = sizeof f;
             return AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, &size);
         }},
        {"AudioUnitSetProperty",
         [&] {
             return AudioUnitSetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                         &value, sizeof value);
         }},
        {"AudioUnitGetParameter", [&] { return AudioUnitGetParameter(au, 0, kAudioUnitScope_Global, 0, &pv); }},
        {"AudioUnitSetParameter", [&] { return AudioUnitSetParameter(au, 0, kAudioUnitScope_Global, 0, 1.0f, 0); }},
        {"AudioUnitInitialize", [&] { return AudioUnitInitialize(au); }},
        {"AudioUnitRender", [&] { return AudioUnitRender(au, &flags, &stamp, 0, 64, &list); }},
        {"AudioUnitReset", [&] { return AudioUnitReset(au, kAudioUnitScope_Global, 0); }},
        {"AudioUnitScheduleParameters", [&] { return AudioUnitScheduleParameters(au, &ev, 1); }},
        {"AudioUnitAddPropertyListener",
         [&] { return AudioUnitAddPropertyListener(au, kAudioUnitProperty_StreamFormat, noteCalled, nullptr); }},
        {"AudioUnitRemovePropertyListenerWithUserData",
         [&] {
             return AudioUnitRemovePropertyListenerWithUserData(au, kAudioUnitProperty_StreamFormat, noteCalled,
                                                                nullptr);
         }},
        {"AudioUnitUninitialize", [&] { return AudioUnitUninitialize(au); }},
        {"AudioComponentInstanceGetVersion", [&] { return AudioComponentInstanceGetVersion(au, &version); }},
        {"AudioComponentInstanceDispose", [&] { return AudioComponentInstanceDispose(au); }},
    };
    for (const Call& c : calls) {
        // Adds up over the handles tried. closedHandles passes three, so 14 entries give 42, and
        // its note says 42 / 3 + 2 = 16; the 2 are the questions asked after this loop.
        ++gHandleCalls;
        r.step(std::string(c.name) + " on " + what);
        OSStatus s = c.call();
        r.expect(s != noErr, std::string(c.name) + " on " + what + " answered noErr");
    }
    // These last two calls have no status to answer with, so a refusal shows as false from one and
    // as a null component from the other.
    r.step("AudioComponentInstanceCanDo on " + what);
    r.expect(!AudioComponentInstanceCanDo(au, kAudioUnitInitializeSelect),
             "AudioComponentInstanceCanDo on " + what + " answered yes");
    r.step("AudioComponentInstanceGetComponent on " + what);
    r.expect(AudioComponentInstanceGetComponent(au) == nullptr,
             "AudioComponentInstanceGetComponent on " + what + " named a component");
}

// Tries three kinds of handle: null, one that was valid until it was closed, and memory that never
// held an instance. The closed one keeps its old pointer value, so it can be told from an open one
// only by looking it up, not by its looks. A failed open or close ends the check, as there is then
// no closed handle to try.
void closedHandles(const Context& ctx, Report& r) {
    callsOnHandle(nullptr, "a null handle", r);
    AudioUnit au = nullptr;
    if (!r.ok(AudioComponentInstanceNew(ctx.component.component, &au), "opening an instance")) return;
    if (!r.ok(AudioComponentInstanceDispose(au), "closing it")) return;
    callsOnHandle(au, "a closed handle", r);
    // Memory that never was an instance, zeroed so that a platform that reads
    // it at least reads nothing random.
    void* never = std::calloc(1, 4096);
    callsOnHandle(static_cast<AudioUnit>(never), "a handle that was never opened", r);
    // The Dispose call in the series is expected to refuse this block, which leaves it to be freed
    // here.
    std::free(never);
    r.note(std::to_string(gHandleCalls / 3 + 2) +
           " calls each on a null, a closed and a never-opened handle answered an error");
}

// ---- selectors and identity ----

void selectors(const Context& ctx, Report& r) {
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening an instance")) return;
    // Selectors that a unit has to claim. A missing one is recorded and the loop goes on, so that
    // one run names each that is missing. The optional ones further down are merely listed in the
    // note, and a no for them is no fault.
    const SInt16 required[] = {kComponentVersionSelect,
                               kComponentCanDoSelect,
                               kComponentCloseSelect,
                               kComponentOpenSelect,
                               kAudioUnitInitializeSelect,
                               kAudioUnitUninitializeSelect,
                               kAudioUnitGetPropertyInfoSelect,
                               kAudioUnitGetPropertySelect,
                               kAudioUnitSetPropertySelect,
                               kAudioUnitGetParameterSelect,
                               kAudioUnitSetParameterSelect,
                               kAudioUnitResetSelect,
                               kAudioUnitAddPropertyListenerSelect,
                               kAudioUnitRenderSelect};
    for (SInt16 s : required)
        r.expect(AudioComponentInstanceCanDo(inst.au, s), "can-do answers no for selector " + std::to_string(s));
    const SInt16 optional[] = {kAudioUnitAddRenderNotifySelect, kAudioUnitRemoveRenderNotifySelect,
                               kAudioUnitScheduleParametersSelect, kAudioUnitRemovePropertyListenerWithUserDataSelect};
    std::string also;
    for (SInt16 s : optional)
        if (AudioComponentInstanceCanDo(inst.au, s)) also += (also.empty() ? "" : ", ") + std::to_string(s);
    // A unit that says yes to whatever number it is asked would pass the required list, and is
    // caught here. The values include 0, negative numbers and 0x7FFF, the largest an SInt16 holds.
    const SInt16 unassigned[] = {0, 8, 12, 13, 19, 100, 0x7FFF, -5, -100};
    for (SInt16 s : unassigned)
        r.expect(!AudioComponentInstanceCanDo(inst.au, s),
                 "can-do answers yes for unassigned selector " + std::to_string(s));
    UInt32 version = 0;
    r.ok(AudioComponentInstanceGetVersion(inst.au, &version), "the version selector");
    r.note(std::to_string(std::size(required)) + " required selectors answered yes, " +
           std::to_string(std::size(unassigned)) + " unassigned no; also " + (also.empty() ? "none" : also));
}

// Looks up a string key and gives its value, or null when it is absent. The value is borrowed from
// the dictionary: callers must not release it, and must keep the dictionary alive while they use
// it.
CFTypeRef entryValue(CFDictionaryRef d, const char* key) {
    CFRef k(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
    const void* v = nullptr;
    return CFDictionaryGetValueIfPresent(d, k.get(), &v) ? v : nullptr;
}

// Packs a four-character string into a code, first character in the highest byte: "aufx" gives
// 0x61756678. A value that is no string, or does not have exactly four bytes in UTF-8, gives 0.
// The casts to unsigned char keep a byte above 0x7F from spreading its sign into the higher bytes.
OSType codeOf(CFTypeRef v) {
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return 0;
    std::string s = toStdString(static_cast<CFStringRef>(v));
    if (s.size() != 4) return 0;
    return (OSType(static_cast<unsigned char>(s[0])) << 24) | (OSType(static_cast<unsigned char>(s[1])) << 16) |
           (OSType(static_cast<unsigned char>(s[2])) << 8) | OSType(static_cast<unsigned char>(s[3]));
}

// Compares the version from three places: the registration, an opened instance and the bundle's
// Info.plist. The later steps depend on the earlier ones, so a missing bundle, array or entry is
// recorded and ends the check there.
void version(const Context& ctx, Report& r) {
    const AudioComponentDescription& d = ctx.component.description;
    r.expect(d.componentType == kAudioUnitType_Effect,
             "the component's type is " + fourCC(d.componentType) + ", not an effect (aufx)");
    UInt32 registry = 0, entry = 0;
    r.ok(AudioComponentGetVersion(ctx.component.component, &registry), "AudioComponentGetVersion");
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening an instance")) return;
    r.ok(AudioComponentInstanceGetVersion(inst.au, &entry), "the version selector");
    r.expect(entry == registry,
             "the unit answers version " + hexText(entry) + ", its registration says " + hexText(registry));

    CFBundleRef bundle = AudioComponentGetBundle(ctx.component.component);
    if (!r.expect(bundle != nullptr, "the component has no bundle")) return;
    CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
    // The info dictionary and what is read out of it are borrowed from the bundle, so nothing here
    // is released.
    CFTypeRef list = info ? entryValue(info, "AudioComponents") : nullptr;
    if (!r.expect(list && CFGetTypeID(list) == CFArrayGetTypeID(),
                  "the bundle's Info.plist has no AudioComponents array"))
        return;
    auto array = static_cast<CFArrayRef>(list);
    CFDictionaryRef mine = nullptr;
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        CFTypeRef e = CFArrayGetValueAtIndex(array, i);
        // An entry of another type is passed over, because the cast below checks nothing at run
        // time.
        if (!e || CFGetTypeID(e) != CFDictionaryGetTypeID()) continue;
        auto dict = static_cast<CFDictionaryRef>(e);
        // One bundle can list several components, so type, subtype and manufacturer must agree
        // together. There is no break: of two entries with the same codes the later one is used.
        if (codeOf(entryValue(dict, "type")) == d.componentType &&
            codeOf(entryValue(dict, "subtype")) == d.componentSubType &&
            codeOf(entryValue(dict, "manufacturer")) == d.componentManufacturer)
            mine = dict;
    }
    if (!r.expect(mine != nullptr, "the bundle's Info.plist has no entry with the component's codes")) return;
    CFTypeRef v = entryValue(mine, "version");
    // Read as 64 bits, so that a number too large for a version is not cut down to one that
    // happens to match: in 32 bits 0x100010000 would become 0x10000.
    SInt64 plist = -1;
    if (r.expect(v && CFGetTypeID(v) == CFNumberGetTypeID(), "the Info.plist entry has no version number") &&
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &plist))
        r.expect(plist == static_cast<SInt64>(entry), "the unit answers version " + hexText(entry) +
                                                          ", its Info.plist says " +
                                                          hexText(static_cast<UInt32>(plist)));
    CFTypeRef name = entryValue(mine, "name");
    // An entry without a name, or with one that is not a string, passes; a name that differs from
    // the registry's is recorded.
    if (name && CFGetTypeID(name) == CFStringGetTypeID())
        r.expect(toStdString(static_cast<CFStringRef>(name)) == ctx.component.name,
                 "the registry names the component '" + ctx.component.name + "', its Info.plist '" +
                     toStdString(static_cast<CFStringRef>(name)) + "'");
    r.note("version " + hexText(entry) + " from the unit, its registration and its Info.plist");
}

// ---- properties ----

struct PropertyCase {
    // One row of the table in properties(): what to ask for and what the answer must look like.
    // Where required is false a refusal is accepted and the writable flag is not judged, but a
    // property that does answer still has its size checked.
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    const char* name;
    UInt32 size; // exact size, or 0 for whole records of recordSize
    UInt32 recordSize;
    bool required;
    bool writable; // what the info must say when required
};

// Takes each row through the same steps: the info, with its size and writable flag, then a get
// into a guarded buffer, then a look at values that must be released or have a lower limit. A bad
// size or a failed get skips the rest of that row and not the rows after it. Requests that a unit
// should turn down follow the table.
void properties(const Context& ctx, Report& r) {
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening an instance")) return;
    AudioUnit au = inst.au;
    const PropertyCase cases[] = {
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, "input stream format",
         sizeof(AudioStreamBasicDescription), 0, true, true},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, "output stream format",
         sizeof(AudioStreamBasicDescription), 0, true, true},
        {kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, "output sample rate", sizeof(Float64), 0, false, true},
        {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, "maximum frames per slice", sizeof(UInt32),
         0, true, true},
        {kAudioUnitProperty_Latency, kAudioUnitScope_Global, "latency", sizeof(Float64), 0, true, false},
        {kAudioUnitProperty_TailTime, kAudioUnitScope_Global, "tail time", sizeof(Float64), 0, false, false},
        {kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, "bypass", sizeof(UInt32), 0, false, true},
        {kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, "in-place processing", sizeof(UInt32), 0, false,
         true},
        {kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, "supported channels", 0,
         sizeof(AUChannelInfo), false, false},
        {kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, "parameter list", 0, sizeof(AudioUnitParameterID),
         false, false},
        {kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, "class info", sizeof(CFPropertyListRef), 0, true, true},
        {kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, "present preset", sizeof(AUPreset), 0, false, true},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, "input element count", sizeof(UInt32), 0, true, false},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Output, "output element count", sizeof(UInt32), 0, true,
         false},
    };
    int answered = 0;
    for (const PropertyCase& c : cases) {
        r.step(std::string("reading the ") + c.name);
        UInt32 size = 0;
        Boolean writable = false;
        OSStatus s = AudioUnitGetPropertyInfo(au, c.id, c.scope, 0, &size, &writable);
        if (s != noErr) {
            if (c.required) r.fail(std::string("the ") + c.name + " is missing: " + statusText(s));
            continue;
        }
        ++answered;
        // A fixed-size property must match exactly. A list must hold whole records and at most 1
        // MiB, which also bounds the buffer allocated below. With records of 4 bytes, 12 bytes
        // pass and 10 do not.
        bool sizeOk = c.size ? size == c.size : (size % c.recordSize == 0 && size <= 1 << 20);
        if (!r.expect(sizeOk, std::string("the ") + c.name + " claims " + std::to_string(size) + " bytes")) continue;
        if (c.required && writable != c.writable)
            r.fail(std::string("the ") + c.name + " is said to be " + (writable ? "writable" : "read-only"));
        // The answer must stay inside the room given: guard bytes after it.
        const size_t guard = 64;
        // The buffer is 64 bytes longer than the size the unit is told, and filled with 0xA5. A
        // changed byte in that tail shows a write past the end, which stays inside this buffer as
        // long as it is no longer than the guard.
        std::vector<unsigned char> buffer(size + guard, 0xA5);
        UInt32 got = size;
        s = AudioUnitGetProperty(au, c.id, c.scope, 0, buffer.data(), &got);
        if (!r.ok(s, std::string("getting the ") + c.name)) continue;
        r.expect(got <= size, std::string("the ") + c.name + " answered " + std::to_string(got) + " bytes into " +
                                  std::to_string(size));
        for (size_t i = size; i < size + guard; ++i)
            if (buffer[i] != 0xA5) {
                r.fail(std::string("getting the ") + c.name + " wrote past the " + std::to_string(size) +
                       " bytes given");
                break;
            }
        if (c.id == kAudioUnitProperty_ClassInfo) {
            CFPropertyListRef state;
            // Copied out with memcpy because a byte buffer must not be read through a pointer of
            // another type. The get hands over a reference that belongs to the caller, so it is
            // released here; the same holds for the name in the present preset below.
            std::memcpy(&state, buffer.data(), sizeof state);
            if (r.expect(state != nullptr, "the class info is null")) CFRelease(state);
        } else if (c.id == kAudioUnitProperty_PresentPreset) {
            AUPreset p;
            std::memcpy(&p, buffer.data(), sizeof p);
            if (p.presetName) CFRelease(p.presetName);
        } else if (c.id == kAudioUnitProperty_ElementCount) {
            UInt32 n;
            std::memcpy(&n, buffer.data(), sizeof n);
            r.expect(n >= 1, std::string("the ") + c.name + " is 0");
        }
    }

    r.step("properties asked wrongly");
    UInt32 size = 0;
    Boolean writable = false;
    // From here on each request is wrong in one way: an unknown ID, a scope or an element that
    // does not exist, too little room, a missing pointer, or a write to something read-only.
    r.expect(AudioUnitGetPropertyInfo(au, 0x7FFF1234, kAudioUnitScope_Global, 0, &size, &writable) != noErr,
             "an unknown property (0x7FFF1234) answers noErr");
    AudioStreamBasicDescription f{};
    size = sizeof f;
    r.expect(AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, 77, 0, &f, &size) != noErr,
             "the stream format in scope 77 answers noErr");
    size = sizeof f;
    r.expect(AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 99, &f, &size) != noErr,
             "the stream format of output element 99 answers noErr");
    // Room for 4 bytes in a vector of 68. The format takes 40, so a unit that ignores the size it
    // is given writes over bytes 4 to 39, and the loop below finds them changed.
    std::vector<unsigned char> small(4 + 64, 0xA5);
    size = 4;
    OSStatus s =
        AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, small.data(), &size);
    r.expect(s != noErr, "the stream format into a 4-byte buffer answers noErr");
    for (size_t i = 4; i < small.size(); ++i)
        if (small[i] != 0xA5) {
            r.fail("the stream format asked into 4 bytes wrote past them");
            break;
        }
    // No data pointer: either refused, or answered with the size alone.
    size = 4;
    if (AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, nullptr, &size) == noErr)
        r.expect(size == sizeof f, "a get with no data pointer answers a size of " + std::to_string(size));
    r.expect(AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, nullptr) != noErr,
             "a get with no size pointer answers noErr");
    r.expect(AudioUnitSetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, nullptr, sizeof f) !=
                 noErr,
             "a set with no data answers noErr");
    // A value of the right type and size, so that what is left to refuse is the write itself.
    Float64 latency = 1;
    r.expect(AudioUnitSetProperty(au, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &latency,
                                  sizeof latency) != noErr,
             "the read-only latency can be set");
    r.note(std::to_string(answered) + " standard properties answered in size, 9 wrong asks refused");
}

// ---- formats ----

void formats(const Context& ctx, Report& r) {
    // The parts share one instance and depend on their order. The default formats are read before
    // anything is set, the accepted rates leave the last one in place, and the refusals are
    // measured against that state. The unit has to stay uninitialized while formats are set, which
    // is why the trial initialization in the middle is undone at once.
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening an instance")) return;
    AudioUnit au = inst.au;
    const UInt32 channels = channelsFor(au);
    auto get = [&](AudioUnitScope scope, AudioStreamBasicDescription& f) {
        UInt32 size = sizeof f;
        return AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, scope, 0, &f, &size);
    };
    // The size can be given separately so that a later step can pass a valid format with too few
    // bytes.
    auto set = [&](AudioUnitScope scope, const AudioStreamBasicDescription& f, UInt32 size = sizeof f) {
        return AudioUnitSetProperty(au, kAudioUnitProperty_StreamFormat, scope, 0, &f, size);
    };
    // Indexed by the scope's value: 0 is global, 1 input and 2 output.
    const char* scopeNames[] = {"global", "input", "output"};
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
        AudioStreamBasicDescription f{};
        if (!r.ok(get(scope, f), std::string("reading the default ") + scopeNames[scope] + " format")) return;
        r.expect(f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) &&
                     (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && f.mBitsPerChannel == 32 &&
                     f.mChannelsPerFrame > 0 && std::isfinite(f.mSampleRate) && f.mSampleRate > 0,
                 std::string("the default ") + scopeNames[scope] + " format is " + describe(f) +
                     ", not 32-bit float non-interleaved PCM");
    }
    // The status can be dropped here: readPropertyArray leaves configs empty when the unit
    // refuses, and countAllowed then allows just the channel count in use. A list beyond the bound
    // throws instead.
    std::vector<AUChannelInfo> configs;
    readPropertyArray(au, kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0, kMaxChannelConfigurations,
                      "channel configurations", configs);
    // A negative count is treated as a wildcard, so one such entry allows whatever n is asked.
    // Input and output are not told apart: a count allowed on either side is not tried as a bad
    // one on the other. With configurations 1-1 and 2-2, counts 3 and 8 are left to be refused.
    auto countAllowed = [&](UInt32 n) {
        if (configs.empty()) return n == channels;
        for (const AUChannelInfo& c : configs)
            if (c.inChannels < 0 || c.outChannels < 0 || UInt32(c.inChannels) == n || UInt32(c.outChannels) == n)
                return true;
        return false;
    };

    const double rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    for (double rate : rates) {
        r.step("accepting " + num(rate) + " Hz");
        AudioStreamBasicDescription f = floatFormat(rate, channels), back{};
        for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
            // After a refusal the loop moves on without reading back, as the comparison would be
            // with the format set before.
            if (!r.ok(set(scope, f), std::string("refused the valid ") + scopeNames[scope] + " format " + describe(f)))
                continue;
            if (r.ok(get(scope, back), "reading the format back"))
                r.expect(sameFormat(f, back), std::string("set ") + describe(f) + ", read back " + describe(back));
        }
    }
    r.step("initializing after the accepted formats");
    // Shows that the last accepted format can be used and not merely stored. The unit is
    // uninitialized again straight away, so that the sets below are judged on the format and not
    // on the unit's state.
    if (r.ok(AudioUnitInitialize(au), "initializing at " + num(rates[std::size(rates) - 1]) + " Hz"))
        AudioUnitUninitialize(au);

    struct Bad {
        std::string what;
        AudioStreamBasicDescription f;
    };
    std::vector<Bad> bad;
    const AudioStreamBasicDescription base = floatFormat(kRate, channels);
    // Zero channels skips the question to countAllowed, since a wildcard configuration would let
    // it through; it is a bad format whatever the unit supports.
    for (UInt32 n : {1u, 3u, 8u, 0u}) {
        if (n != 0 && countAllowed(n)) continue;
        AudioStreamBasicDescription f = base;
        f.mChannelsPerFrame = n;
        bad.push_back({std::to_string(n) + " channels", f});
    }
    {
        AudioStreamBasicDescription f = base;
        // An interleaved frame holds a sample of each channel, so the byte counts change with the
        // flag: 4 x 2 = 8 for two channels. That keeps the format consistent in itself and leaves
        // the layout as the reason to refuse it. The 16-bit and 64-bit formats have their byte
        // counts adapted for the same reason.
        f.mFormatFlags &= ~kAudioFormatFlagIsNonInterleaved;
        f.mBytesPerFrame = f.mBytesPerPacket = 4 * channels;
        bad.push_back({"interleaved float", f});
        f = base;
        f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
        f.mBitsPerChannel = 16;
        f.mBytesPerFrame = f.mBytesPerPacket = 2;
        bad.push_back({"16-bit integer", f});
        f = base;
        f.mBitsPerChannel = 64;
        f.mBytesPerFrame = f.mBytesPerPacket = 8;
        bad.push_back({"64-bit float", f});
        f = base;
        f.mFormatFlags |= kAudioFormatFlagIsBigEndian;
        bad.push_back({"big-endian float", f});
        f = base;
        f.mFormatID = 0x61616320; // 'aac '
        bad.push_back({"a compressed format", f});
        // NaN and infinity need cases of their own: a unit that tests only for a rate <= 0 refuses
        // the first two, but that test is false for both of the others.
        for (double rate : {0.0, -48000.0, std::nan(""), HUGE_VAL}) {
            f = base;
            f.mSampleRate = rate;
            bad.push_back({"a rate of " + num(rate), f});
        }
    }
    for (const Bad& b : bad) {
        r.step("refusing " + b.what);
        for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
            // The format is read before and after the attempt. A unit that stores part of a
            // format, and only then finds the fault and answers an error, fails the second
            // expectation though it passes the first.
            AudioStreamBasicDescription before{}, after{};
            get(scope, before);
            OSStatus s = set(scope, b.f);
            get(scope, after);
            r.expect(s != noErr, std::string("accepted ") + b.what + " on the " + scopeNames[scope]);
            r.expect(sameFormat(before, after), std::string("refusing ") + b.what + " changed the " +
                                                    scopeNames[scope] + " format to " + describe(after));
        }
    }
    r.step("a format of too few bytes");
    AudioStreamBasicDescription before{}, after{};
    get(kAudioUnitScope_Input, before);
    // The contents are valid, and just the size is wrong: 20 bytes out of the 40 that the
    // structure takes.
    AudioStreamBasicDescription other = floatFormat(44100, channels);
    r.expect(set(kAudioUnitScope_Input, other, 20) != noErr, "a 20-byte stream format was accepted");

    r.step("a format change while initialized");
    if (r.ok(AudioUnitInitialize(au), "initializing after the refusals")) {
        get(kAudioUnitScope_Input, before);
        AudioStreamBasicDescription changed = before;
        // The new rate has to differ from the present one, or the set would change nothing and a
        // unit might well accept it. With 192000 Hz left from the list of rates, 44100 is tried.
        changed.mSampleRate = before.mSampleRate == 44100 ? 48000 : 44100;
        r.expect(set(kAudioUnitScope_Input, changed) != noErr, "the input rate changed while initialized");
        get(kAudioUnitScope_Input, after);
        r.expect(sameFormat(before, after), "a refused change while initialized changed the format");
        AudioUnitUninitialize(au);
    }
    r.note(std::to_string(std::size(rates)) + " rates accepted at " + std::to_string(channels) + " channels, " +
           std::to_string(bad.size() + 1) + " invalid formats refused on both sides, nothing changed by a refusal");
}

// ---- maximum frames ----

void maxFrames(const Context& ctx, Report& r) {
    // A short-lived instance tells the channel count and goes out of scope before the rig is
    // built. If it does not open, 2 is used and the failure is left to the rig's setup.
    const UInt32 channels = [&] {
        Instance probe(ctx.component.component);
        return probe.au ? channelsFor(probe.au) : 2;
    }();
    Rig rig(ctx.component.component, kRate, channels, 1);
    if (rig.setup(r) != noErr) return;
    AudioUnit au = rig.au();
    auto setMax = [&](UInt32 v) {
        return AudioUnitSetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &v,
                                    sizeof v);
    };
    auto getMax = [&] {
        UInt32 v = 0, size = sizeof v;
        AudioUnitGetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &v, &size);
        return v;
    };
    // 0x40000010 frames of 4 bytes are 2^32 + 64 bytes, which wraps to 64 in a 32-bit count: a
    // unit that multiplies without a check would make a tiny buffer for a huge maximum. The other
    // two values are the ends of the 32-bit range.
    for (UInt32 v : {0u, 0x40000010u, 0xFFFFFFFFu}) {
        r.step("a maximum of " + std::to_string(v) + " frames");
        UInt32 before = getMax();
        if (setMax(v) == noErr)
            r.fail("accepts a maximum of " + std::to_string(v) + " frames per slice" +
                   (v ? ": a float buffer of that many frames does not fit an AudioBuffer's 32-bit byte count" : ""));
        else
            r.expect(getMax() == before, "a refused maximum changed it to " + std::to_string(getMax()));
        // Back to 1 whatever the answer was, so that a value taken wrongly does not carry over
        // into the next turn.
        setMax(1);
    }
    Block out;
    r.step("rendering at a maximum of 1 frame");
    if (r.ok(setMax(1), "a maximum of 1 frame") && r.ok(rig.initialize(), "initializing at a maximum of 1 frame")) {
        r.ok(rig.render(0, 1, out, true, r), "rendering 1 frame at a maximum of 1");
        // The nearest count that is too large. A unit whose buffers were sized for 1 frame has to
        // refuse it and not write a second frame.
        OSStatus s = rig.render(1, 2, out, true, r);
        r.expect(s != noErr, "rendered 2 frames at a maximum of 1");
        // A unit may size its buffers when it is initialized, so a later change of the maximum
        // must be refused, and the value read afterwards must still be 1.
        r.expect(setMax(64) != noErr, "the maximum changed while initialized");
        r.expect(getMax() == 1, "the maximum reads " + std::to_string(getMax()) + " after a refused change");
        AudioUnitUninitialize(au);
    }
    const UInt32 large = 16384;
    r.step("rendering at a maximum of " + std::to_string(large));
    // The maximum can be raised here because the step before uninitialized the unit. This render
    // asks for exactly the maximum, which must succeed where one frame more need not.
    if (r.ok(setMax(large), "a maximum of " + std::to_string(large)) && r.ok(rig.initialize(), "initializing")) {
        if (r.ok(rig.render(0, large, out, false, r), "rendering " + std::to_string(large) + " frames"))
            r.expect(firstNonFinite(out) < 0, "a render of the maximum is not finite");
        AudioUnitUninitialize(au);
    }
    r.note("0, 2^30+16 and 2^32-1 refused; 1 and " + std::to_string(large) +
           " render, one more than the maximum refused");
}

// ---- rendering ----

struct RenderRun {
    // The output of a series of renders joined end to end, so that series cut into different block
    // sizes can be compared frame by frame. When ok is false, all holds just what came before the
    // failure and must not be compared.
    Block all;
    bool ok = true;
};

// Renders the given sizes one after another on a rig of its own, so that each series starts from a
// fresh instance. Time moves on by the frames rendered, which makes the series continuous. The rig
// is made for the largest size in the list. inPlace is 0 or 1 to set that property, and negative
// to leave the unit's own choice alone.
RenderRun renderSequence(const Context& ctx, double rate, UInt32 channels, const std::vector<UInt32>& sizes,
                         bool hostBuffers, int inPlace, Report& r) {
    RenderRun run;
    UInt32 maxSize = 0;
    for (UInt32 s : sizes) maxSize = std::max(maxSize, s);
    Rig rig(ctx.component.component, rate, channels, maxSize);
    // The comma expression sets the flag and then yields run, so a failed step returns what was
    // rendered up to then, marked as not usable.
    if (rig.setup(r) != noErr) return run.ok = false, run;
    if (inPlace >= 0) {
        // A refusal here puts no fault in the report, since a unit may decline this property; the
        // caller sees ok as false and leaves out the comparison.
        UInt32 v = static_cast<UInt32>(inPlace);
        if (AudioUnitSetProperty(rig.au(), kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0, &v,
                                 sizeof v) != noErr)
            return run.ok = false, run;
    }
    if (!r.ok(rig.initialize(), "initializing at " + num(rate) + " Hz")) return run.ok = false, run;
    Float64 t = 0;
    for (UInt32 frames : sizes) {
        Block b;
        if (!r.ok(rig.render(t, frames, b, hostBuffers, r),
                  "rendering " + std::to_string(frames) + " frames at " + num(rate) + " Hz" +
                      (hostBuffers ? " into the host's buffers" : " into the unit's buffers")))
            return run.ok = false, run;
        append(run.all, b);
        t += frames;
    }
    return run;
}

// Renders the same stretch of input in several ways and expects the same output from each. The
// series of odd sizes in the unit's own buffers is the reference; the host's buffers, even blocks,
// and in-place processing off and on are each compared with it.
void render(const Context& ctx, Report& r) {
    UInt32 channels;
    {
        Instance probe(ctx.component.component);
        if (!r.ok(probe.status, "opening an instance")) return;
        channels = channelsFor(probe.au);
    }
    // These sizes add up to 5523 frames and put single frames at the start and right after the
    // largest block. The even series below covers the same frames: 5523 / 512 gives 10 full
    // blocks, and the 403 frames left over make an eleventh.
    const std::vector<UInt32> odd = {1, 7, 64, 333, 512, 4096, 1, 509};
    UInt32 total = 0;
    for (UInt32 s : odd) total += s;
    std::vector<UInt32> even(total / 512, 512);
    if (total % 512) even.push_back(total % 512);
    int renders = 0;
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        r.step("rendering at " + num(rate) + " Hz");
        RenderRun unitBuffers = renderSequence(ctx, rate, channels, odd, false, -1, r);
        RenderRun hostBuffers = renderSequence(ctx, rate, channels, odd, true, -1, r);
        RenderRun blocks = renderSequence(ctx, rate, channels, even, false, -1, r);
        // Per rate this adds 2 x 8 + 11 = 27. Each in-place setting that renders adds 8 more, so a
        // unit that takes both comes to 43 per rate and 129 over the three rates.
        renders += static_cast<int>(2 * odd.size() + even.size());
        // A series that failed is shorter than the others, so comparing it would report missing
        // frames as a difference in sound.
        if (!unitBuffers.ok || !hostBuffers.ok || !blocks.ok) continue;
        // A negative result means that nothing was found, here and from firstDifference; otherwise
        // it is the frame number, counted over the joined series.
        long bad = firstNonFinite(unitBuffers.all);
        r.expect(bad < 0, "output not finite at frame " + std::to_string(bad) + " (" + num(rate) + " Hz)");
        long d = firstDifference(unitBuffers.all, hostBuffers.all);
        r.expect(d < 0, "the unit's own buffers and the host's give different output from frame " + std::to_string(d) +
                            " (" + num(rate) + " Hz)");
        d = firstDifference(unitBuffers.all, blocks.all);
        r.expect(d < 0, "renders of 1, 7, 64, 333, ... frames and of 512 differ from frame " + std::to_string(d) +
                            " (" + num(rate) + " Hz)");
        for (int inPlace : {0, 1}) {
            RenderRun p = renderSequence(ctx, rate, channels, odd, true, inPlace, r);
            if (!p.ok) continue; // a unit may keep the in-place choice to itself
            renders += static_cast<int>(odd.size());
            d = firstDifference(unitBuffers.all, p.all);
            r.expect(d < 0, std::string("in-place processing ") + (inPlace ? "on" : "off") +
                                " changes the output from frame " + std::to_string(d) + " (" + num(rate) + " Hz)");
        }
    }
    r.note(std::to_string(renders) + " renders of 1 to 4096 frames at 44100, 48000 and 96000 Hz, " +
           std::to_string(channels) + " channels: the unit's buffers, the host's, in place and not, all alike");
}

// Bypass is optional, so a unit without the property gets a note and no fault. Where it exists it
// is switched on before initializing, and later off and on while initialized, and both ways have
// to work. The output is compared with the generated input itself, not with a second render.
void bypass(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening an instance")) return;
    UInt32 channels = channelsFor(probe.au), size = 0;
    Boolean writable = false;
    if (AudioUnitGetPropertyInfo(probe.au, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &size,
                                 &writable) != noErr) {
        r.note("the unit offers no bypass");
        return;
    }
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr) return;
    auto setBypass = [&](UInt32 on) {
        return AudioUnitSetProperty(rig.au(), kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &on,
                                    sizeof on);
    };
    if (!r.ok(setBypass(1), "switching bypass on") || !r.ok(rig.initialize(), "initializing")) return;
    UInt32 on = 0;
    size = sizeof on;
    AudioUnitGetProperty(rig.au(), kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &on, &size);
    r.expect(on == 1, "bypass reads " + std::to_string(on) + " after switching it on");
    Float64 t = 0;
    // Renders a number of blocks from t onwards and moves t along, so that a later call goes on
    // where this one stopped. The comparison is exact, as a bypassed unit has nothing to compute,
    // and a NaN also counts as different. It returns at the first wrong sample, because a whole
    // wrong block would add hundreds of lines.
    auto expectInput = [&](int blocks, bool hostBuffers) {
        for (int i = 0; i < blocks; ++i, t += kBlock) {
            Block b;
            if (!r.ok(rig.render(t, kBlock, b, hostBuffers, r), "rendering bypassed")) return;
            for (UInt32 c = 0; c < channels; ++c)
                for (UInt32 k = 0; k < kBlock; ++k)
                    if (b.channels[c][k] != inputSample(c, t + k)) {
                        r.fail("bypassed output differs from the input at frame " + std::to_string(t + k) +
                               ", channel " + std::to_string(c));
                        return;
                    }
        }
    };
    // Eight blocks bring t to 4096. The block with bypass off covers frames 4096 to 4607, and the
    // last two bypassed blocks start at 4608. The bypassed ones come to 4 + 4 + 2 = 10, the number
    // in the note.
    expectInput(4, false);
    expectInput(4, true);
    r.step("bypass off and on while rendering");
    if (r.ok(setBypass(0), "switching bypass off while initialized")) {
        Block b;
        if (r.ok(rig.render(t, kBlock, b, false, r), "rendering after bypass"))
            r.expect(firstNonFinite(b) < 0, "output after bypass is not finite");
        t += kBlock;
    }
    if (r.ok(setBypass(1), "switching bypass on again")) expectInput(2, false);
    r.note("10 bypassed renders give the input bit for bit; bypass switches while initialized");
}

// Two instances get the same input, but a renders block 0 twice and b once. If the repeat moved
// a's inner state forward, such as a filter's memory, its blocks 1 to 3 would differ from b's. The
// output of the repeat itself is not compared; it just has to succeed.
void sameTimeStamp(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening an instance")) return;
    UInt32 channels = channelsFor(probe.au);
    Rig a(ctx.component.component, kRate, channels, kBlock), b(ctx.component.component, kRate, channels, kBlock);
    if (a.setup(r) != noErr || b.setup(r) != noErr) return;
    if (!r.ok(a.initialize(), "initializing") || !r.ok(b.initialize(), "initializing")) return;
    Block x, y, first, again;
    if (!r.ok(a.render(0, kBlock, first, false, r), "rendering") ||
        !r.ok(b.render(0, kBlock, x, false, r), "rendering"))
        return;
    r.ok(a.render(0, kBlock, again, false, r), "rendering the same time stamp again");
    for (int i = 1; i < 4; ++i) {
        if (!r.ok(a.render(i * kBlock, kBlock, x, false, r), "rendering") ||
            !r.ok(b.render(i * kBlock, kBlock, y, false, r), "rendering"))
            return;
        long d = firstDifference(x, y);
        if (!r.expect(d < 0, "a render repeated at the same time stamp changed the next block " + std::to_string(i) +
                                 " from frame " + std::to_string(d)))
            return;
    }
    r.note("a repeated time stamp succeeds and leaves the following blocks as they were");
}

// The first writable parameter with a range, for the checks that move one.
const Parameter* movable(const std::vector<Parameter>& params) {
    // The result points into params, so that vector must stay alive and unchanged while it is
    // used. It is null when no parameter is writable with a maximum above its minimum.
    for (const Parameter& p : params)
        if ((p.info.flags & kAudioUnitParameterFlag_IsWritable) && p.info.maxValue > p.info.minValue) return &p;
    return nullptr;
}

// Checks events on instance a against a plain parameter change on instance b. An event at frame
// 100 of a 512-frame render must sound like a render of 100 frames, a set, and a render of the
// other 412. The ramps and the bad events then go on with a alone, from frame 512.
void scheduledEvents(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening an instance")) return;
    UInt32 channels = channelsFor(probe.au);
    if (!AudioComponentInstanceCanDo(probe.au, kAudioUnitScheduleParametersSelect)) {
        r.note("the unit takes no scheduled parameters");
        return;
    }
    std::vector<Parameter> params = readParameters(probe.au, r);
    const Parameter* p = movable(params);
    if (!p) {
        r.note("no writable parameter to schedule");
        return;
    }
    // A quarter of the way up the range, so that it is a legal value away from both ends: 25 for a
    // range of 0 to 100.
    const float v = p->info.minValue + (p->info.maxValue - p->info.minValue) * 0.25f;
    const UInt32 offset = 100;
    auto param = [](AudioUnit au, AudioUnitParameterID id) {
        // NaN equals nothing, itself included, so a get that fails and leaves x untouched cannot
        // pass the comparisons made with the result.
        AudioUnitParameterValue x = NAN;
        AudioUnitGetParameter(au, id, kAudioUnitScope_Global, 0, &x);
        return x;
    };

    r.step("an immediate event inside a render");
    Rig a(ctx.component.component, kRate, channels, kBlock), b(ctx.component.component, kRate, channels, kBlock);
    if (a.setup(r) != noErr || b.setup(r) != noErr || !r.ok(a.initialize(), "initializing") ||
        !r.ok(b.initialize(), "initializing"))
        return;
    AudioUnitParameterEvent ev{};
    ev.scope = kAudioUnitScope_Global;
    ev.parameter = p->id;
    ev.eventType = kParameterEvent_Immediate;
    ev.eventValues.immediate.bufferOffset = offset;
    ev.eventValues.immediate.value = v;
    Block scheduled, head, tail, split;
    if (r.ok(AudioUnitScheduleParameters(a.au(), &ev, 1), "scheduling an immediate event") &&
        r.ok(a.render(0, kBlock, scheduled, false, r), "rendering with an immediate event")) {
        r.expect(param(a.au(), p->id) == v, "after an immediate event to " + num(v) + ", parameter " + p->name +
                                                " reads " + num(param(a.au(), p->id)));
        r.ok(b.render(0, offset, head, false, r), "rendering");
        // The set falls between the two renders, exactly where the event at frame 100 acts on the
        // other instance.
        AudioUnitSetParameter(b.au(), p->id, kAudioUnitScope_Global, 0, v, 0);
        r.ok(b.render(offset, kBlock - offset, tail, false, r), "rendering");
        // Joined, the head holds frames 0 to 99 and the tail 100 to 511, so they line up with the
        // single block. A difference below frame 100 lies before the event was due.
        append(split, head);
        append(split, tail);
        long d = firstDifference(scheduled, split);
        r.expect(d < 0, "an event at frame " + std::to_string(offset) +
                            " does not sound as a change there: output differs from frame " + std::to_string(d));
    }

    r.step("ramps");
    AudioUnitParameterEvent ramp{};
    ramp.scope = kAudioUnitScope_Global;
    ramp.parameter = p->id;
    ramp.eventType = kParameterEvent_Ramped;
    // The ramp covers frames 0 to 255 of a 512-frame render. It is finished when the render
    // returns, so the parameter must then read exactly the end value.
    ramp.eventValues.ramp.startBufferOffset = 0;
    ramp.eventValues.ramp.durationInFrames = 256;
    ramp.eventValues.ramp.startValue = p->info.minValue;
    ramp.eventValues.ramp.endValue = p->info.maxValue;
    Block out;
    Float64 t = kBlock;
    if (r.ok(AudioUnitScheduleParameters(a.au(), &ramp, 1), "scheduling a ramp") &&
        r.ok(a.render(t, kBlock, out, false, r), "rendering a ramp")) {
        r.expect(firstNonFinite(out) < 0, "a ramp gives output that is not finite");
        r.expect(param(a.au(), p->id) == p->info.maxValue, "after a ramp to " + num(p->info.maxValue) +
                                                               " that ends inside the render, " + p->name + " reads " +
                                                               num(param(a.au(), p->id)));
    }
    t += kBlock;
    // 2048 frames, of which the render covers the first 512. What becomes of the rest is not
    // judged here: the calls must succeed and the output must be finite.
    ramp.eventValues.ramp.durationInFrames = 4 * kBlock;
    ramp.eventValues.ramp.startValue = p->info.maxValue;
    ramp.eventValues.ramp.endValue = p->info.defaultValue;
    if (r.ok(AudioUnitScheduleParameters(a.au(), &ramp, 1), "scheduling a ramp longer than the render") &&
        r.ok(a.render(t, kBlock, out, false, r), "rendering a ramp longer than the render"))
        r.expect(firstNonFinite(out) < 0, "a long ramp gives output that is not finite");
    t += kBlock;

    r.step("events outside the render and bad events");
    // Frame 5120 lies far beyond the 512 that are rendered. The unit may refuse such an event, but
    // once it has taken it the next render must still succeed.
    ev.eventValues.immediate.bufferOffset = 10 * kBlock;
    if (AudioUnitScheduleParameters(a.au(), &ev, 1) == noErr)
        r.ok(a.render(t, kBlock, out, false, r), "rendering with an event after its end");
    AudioUnitParameterEvent wrong = ev;
    wrong.parameter = 0x7FFFFFF0;
    r.expect(AudioUnitScheduleParameters(a.au(), &wrong, 1) != noErr, "an event for an unknown parameter was taken");
    wrong = ev;
    wrong.eventType = 7;
    r.expect(AudioUnitScheduleParameters(a.au(), &wrong, 1) != noErr, "an event of type 7 was taken");
    r.expect(AudioUnitScheduleParameters(a.au(), nullptr, 1) != noErr, "a null event list was taken");
    r.note(
        "an immediate event acts at its frame as a change there does; ramps end at their value; 3 bad events refused");
}

// ---- parameters ----

void parameters(const Context& ctx, Report& r) {
    // The instance is opened here and nothing is set on a parameter before it is first read,
    // because its starting value is held against its default. After the listed parameters come
    // requests for one that is not listed, and requests with a bad scope or pointer.
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening an instance")) return;
    AudioUnit au = inst.au;
    std::vector<Parameter> params = readParameters(au, r);
    AudioUnitParameterID highest = 0;
    for (size_t i = 0; i < params.size(); ++i) {
        const Parameter& p = params[i];
        const AudioUnitParameterInfo& in = p.info;
        std::string who = "parameter " + std::to_string(p.id) + (p.name.empty() ? "" : " (" + p.name + ")");
        r.step(who);
        // One more than the highest ID seen is used after the loop as an ID that is not in the
        // list.
        highest = std::max(highest, p.id);
        // Looks at the earlier entries alone, so that each pair of equal IDs is reported once and
        // a parameter is not compared with itself.
        for (size_t k = 0; k < i; ++k)
            r.expect(params[k].id != p.id, "parameter " + std::to_string(p.id) + " is listed twice");
        r.expect(!p.name.empty(), who + " has no name");
        r.expect(in.flags & kAudioUnitParameterFlag_IsReadable, who + " is not readable");
        // The order test alone would accept an infinite minimum or maximum, so the three values
        // are checked for being finite as well.
        r.expect(std::isfinite(in.minValue) && std::isfinite(in.maxValue) && std::isfinite(in.defaultValue) &&
                     in.minValue <= in.defaultValue && in.defaultValue <= in.maxValue,
                 who + ": min " + num(in.minValue) + ", default " + num(in.defaultValue) + ", max " + num(in.maxValue));
        AudioUnitParameterValue v = NAN;
        if (r.ok(AudioUnitGetParameter(au, p.id, kAudioUnitScope_Global, 0, &v), "getting " + who))
            r.expect(v == in.defaultValue, who + " starts at " + num(v) + ", its default is " + num(in.defaultValue));
        if (in.flags & kAudioUnitParameterFlag_IsWritable) {
            // Minimum, maximum, then default: ending on the default puts the parameter back before
            // the next one is tried. The value read back must be the same float, with no allowance
            // for rounding.
            for (float bound : {in.minValue, in.maxValue, in.defaultValue}) {
                if (!r.ok(AudioUnitSetParameter(au, p.id, kAudioUnitScope_Global, 0, bound, 0),
                          "setting " + who + " to " + num(bound)))
                    continue;
                // Cleared first, so that a get that fails cannot leave the value from the last
                // turn in v and pass with it.
                v = NAN;
                AudioUnitGetParameter(au, p.id, kAudioUnitScope_Global, 0, &v);
                r.expect(v == bound, who + " set to " + num(bound) + " reads " + num(v));
            }
        }
        UInt32 size = 0;
        Boolean writable = false;
        // For this property the parameter's ID goes where the element number usually stands. A
        // unit that has no strings for a parameter refuses the info, which is no fault.
        if (AudioUnitGetPropertyInfo(au, kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global, p.id, &size,
                                     &writable) == noErr) {
            CFArrayRef strings = nullptr;
            size = sizeof strings;
            if (r.ok(AudioUnitGetProperty(au, kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global, p.id,
                                          &strings, &size),
                     "getting the value strings of " + who) &&
                r.expect(strings && CFGetTypeID(strings) == CFArrayGetTypeID(),
                         "the value strings of " + who + " are not an array")) {
                CFIndex n = CFArrayGetCount(strings);
                for (CFIndex k = 0; k < n; ++k) {
                    CFTypeRef s = CFArrayGetValueAtIndex(strings, k);
                    if (!r.expect(s && CFGetTypeID(s) == CFStringGetTypeID(),
                                  "value string " + std::to_string(k) + " of " + who + " is not a string"))
                        break;
                }
                // Indexed values run in steps of one from minimum to maximum, both included, so a
                // range of 0 to 3 needs 4 strings. Parameters in other units may have strings
                // without this rule.
                if (in.unit == kAudioUnitParameterUnit_Indexed)
                    r.expect(n == static_cast<CFIndex>(in.maxValue - in.minValue) + 1,
                             who + " is indexed " + num(in.minValue) + ".." + num(in.maxValue) + " but has " +
                                 std::to_string(n) + " value strings");
            }
            // The get hands over the array, so it is released here even when it turned out to be
            // of another type. The strings inside are borrowed from it and are not released.
            if (strings) CFRelease(strings);
        }
    }
    r.step("unknown parameters");
    AudioUnitParameterID unknown = highest + 1;
    AudioUnitParameterValue v = 0;
    r.expect(AudioUnitGetParameter(au, unknown, kAudioUnitScope_Global, 0, &v) != noErr,
             "getting the unlisted parameter " + std::to_string(unknown) + " answers noErr");
    r.expect(AudioUnitSetParameter(au, unknown, kAudioUnitScope_Global, 0, 1.0f, 0) != noErr,
             "setting the unlisted parameter " + std::to_string(unknown) + " answers noErr");
    AudioUnitParameterInfo info{};
    UInt32 size = sizeof info;
    r.expect(AudioUnitGetProperty(au, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, unknown, &info,
                                  &size) != noErr,
             "the info of the unlisted parameter " + std::to_string(unknown) + " answers noErr");
    r.expect(AudioUnitGetParameter(au, params.empty() ? 0 : params[0].id, 9, 0, &v) != noErr,
             "a parameter in scope 9 answers noErr");
    if (!params.empty())
        r.expect(AudioUnitGetParameter(au, params[0].id, kAudioUnitScope_Global, 0, nullptr) != noErr,
                 "a get with no value pointer answers noErr");
    r.note(std::to_string(params.size()) +
           " parameters: info, range, default, and set and read back at min, max and default");
}

// ---- saved state ----

CFRef saveState(AudioUnit au, Report& r) {
    // Reads the class info and returns it in a holder that releases it. A failed get gives an
    // empty holder, and so does a null state answered with noErr, which is recorded as well.
    // Callers must therefore test the result before they use it.
    CFPropertyListRef state = nullptr;
    UInt32 size = sizeof state;
    if (!r.ok(AudioUnitGetProperty(au, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size),
              "saving the state"))
        return CFRef();
    r.expect(state != nullptr, "the saved state is null");
    return CFRef(state);
}

// The property's value is the reference itself, so its address and the size of a pointer are
// passed. For a null state the data pointer is still valid and only the value behind it is null,
// which is the case damagedState tries.
OSStatus restoreState(AudioUnit au, CFTypeRef state) {
    return AudioUnitSetProperty(au, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, sizeof state);
}

// Every writable parameter a third of the way from its minimum.
void moveParameters(AudioUnit au, const std::vector<Parameter>& params) {
    // For a range of 0 to 90 this sets 30. Moving the values off their defaults matters: a restore
    // that did nothing would go unnoticed if the saved state were that of a fresh instance. The
    // status is ignored, as the checks compare what was saved.
    for (const Parameter& p : params)
        if (p.info.flags & kAudioUnitParameterFlag_IsWritable)
            AudioUnitSetParameter(au, p.id, kAudioUnitScope_Global, 0,
                                  p.info.minValue + (p.info.maxValue - p.info.minValue) / 3, 0);
}

// Uses four instances: a is changed and saved, b takes that state as it is, c takes it after a
// trip through XML, and running takes it while initialized. Each is then saved again and compared
// with the first state by CFEqual, which looks at the contents and not at the object. Without a
// dictionary from a there is nothing to compare, and the check ends.
void state(const Context& ctx, Report& r) {
    const AudioComponentDescription& d = ctx.component.description;
    Instance a(ctx.component.component), b(ctx.component.component), c(ctx.component.component),
        running(ctx.component.component);
    if (!r.ok(a.status, "opening") || !r.ok(b.status, "opening") || !r.ok(c.status, "opening") ||
        !r.ok(running.status, "opening"))
        return;
    std::vector<Parameter> params = readParameters(a.au, r);
    moveParameters(a.au, params);
    CFRef first = saveState(a.au, r);
    if (!first) return;
    if (!r.expect(CFGetTypeID(first.get()) == CFDictionaryGetTypeID(), "the saved state is not a dictionary")) return;
    auto dict = static_cast<CFDictionaryRef>(first.get());
    struct Key {
        const char* key;
        SInt32 value;
    };
    // The codes are unsigned and the numbers are read as signed 32-bit values, so they are cast
    // for the comparison, which keeps their bits. Since v starts at 0 and the version must be 0,
    // it is the type test and the result of CFNumberGetValue that tell a stored 0 from a missing
    // one.
    for (Key k : {Key{"version", 0}, Key{"type", SInt32(d.componentType)}, Key{"subtype", SInt32(d.componentSubType)},
                  Key{"manufacturer", SInt32(d.componentManufacturer)}}) {
        SInt32 v = 0;
        CFTypeRef n = entryValue(dict, k.key);
        r.expect(n && CFGetTypeID(n) == CFNumberGetTypeID() &&
                     CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt32Type, &v) && v == k.value,
                 std::string("the saved state's \"") + k.key + "\" is not " + std::to_string(k.value));
    }
    r.step("restoring into a fresh instance");
    if (r.ok(restoreState(b.au, first.get()), "restoring a saved state into a fresh instance")) {
        // Compared one by one so that a fault names the parameter; the comparison of whole states
        // below would say only that something differs.
        for (const Parameter& p : params) {
            AudioUnitParameterValue x = NAN, y = NAN;
            AudioUnitGetParameter(a.au, p.id, kAudioUnitScope_Global, 0, &x);
            AudioUnitGetParameter(b.au, p.id, kAudioUnitScope_Global, 0, &y);
            r.expect(x == y, p.name + " restored as " + num(y) + ", saved as " + num(x));
        }
        CFRef second = saveState(b.au, r);
        r.expect(second && CFEqual(first.get(), second.get()),
                 "save, restore into a fresh instance, save: the states differ");
    }
    r.step("restoring through the XML form");
    CFErrorRef error = nullptr;
    CFRef xml(CFPropertyListCreateData(nullptr, first.get(), kCFPropertyListXMLFormat_v1_0, 0, &error));
    // An error that is set belongs to the caller and is released at once. Whether the conversion
    // worked is judged by the data that came back.
    if (error) CFRelease(error);
    if (r.expect(bool(xml), "the saved state cannot be written as XML")) {
        // Set back to null before it is used again: it may still hold the address of the error
        // released above, and a call that succeeds need not write to it, so that error would be
        // released twice.
        error = nullptr;
        CFRef back(CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(xml.get()), kCFPropertyListImmutable,
                                                nullptr, &error));
        if (error) CFRelease(error);
        if (r.expect(bool(back), "the XML form of the state does not read back") &&
            r.ok(restoreState(c.au, back.get()), "restoring the XML form")) {
            CFRef third = saveState(c.au, r);
            r.expect(third && CFEqual(first.get(), third.get()), "the XML form of the state restores differently");
        }
    }
    r.step("restoring into an initialized instance");
    // The same state must also be taken while the unit is ready to render, and give the same
    // values there, not just on an instance that was never initialized.
    if (r.ok(AudioUnitInitialize(running.au), "initializing") &&
        r.ok(restoreState(running.au, first.get()), "restoring into an initialized instance")) {
        CFRef fourth = saveState(running.au, r);
        r.expect(fourth && CFEqual(first.get(), fourth.get()),
                 "a restore into an initialized instance saves differently");
    }
    r.note("save, restore into fresh and initialized instances, save again: equal, also through XML");
}

// A capacity of 0 sets no limit. The copy belongs to the caller. It is shallow, so its values are
// shared with the original: a change has to replace or remove an entry, not alter a value in
// place.
CFMutableDictionaryRef mutableCopy(CFTypeRef d) {
    return CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(d));
}

// Adds the key or replaces its value. The key and the number are released when this returns, so
// the dictionary has to hold references of its own.
void setNumber(CFMutableDictionaryRef d, const char* key, SInt32 v) {
    CFRef k(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
    CFRef n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
    CFDictionarySetValue(d, k.get(), n.get());
}

// Removing a key that is absent does nothing, and the copy then stays equal to the state it was
// made from.
void removeKey(CFMutableDictionaryRef d, const char* key) {
    CFRef k(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
    CFDictionaryRemoveValue(d, k.get());
}

// The bad states are tried one after another on a single instance whose state was saved
// beforehand. After each try the state is saved again and must equal the first, which catches a
// unit that applies some values before it finds the fault. The good state must be a dictionary,
// because the variants are copies of it.
void damagedState(const Context& ctx, Report& r) {
    const AudioComponentDescription& d = ctx.component.description;
    Instance a(ctx.component.component);
    if (!r.ok(a.status, "opening")) return;
    std::vector<Parameter> params = readParameters(a.au, r);
    moveParameters(a.au, params);
    CFRef good = saveState(a.au, r);
    if (!good || CFGetTypeID(good.get()) != CFDictionaryGetTypeID()) return;

    struct Damage {
        std::string what;
        CFRef state;
    };
    std::vector<Damage> damages;
    damages.push_back({"a string", CFRef(CFStringCreateWithCString(nullptr, "not a state", kCFStringEncodingUTF8))});
    SInt32 seven = 7;
    damages.push_back({"a number", CFRef(CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven))});
    damages.push_back(
        {"an empty dictionary", CFRef(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks))});
    // Copies the good state, applies one change and queues the result; the holder that is stored
    // takes over the copy. With one change per variant, a state accepted wrongly points to the key
    // concerned.
    auto variant = [&](const std::string& what, auto change) {
        CFMutableDictionaryRef m = mutableCopy(good.get());
        change(m);
        damages.push_back({what, CFRef(m)});
    };
    variant("no version", [](CFMutableDictionaryRef m) { removeKey(m, "version"); });
    variant("version 1", [](CFMutableDictionaryRef m) { setNumber(m, "version", 1); });
    // The ^ 1 flips the lowest bit of the code, which gives one that differs in its last character
    // alone: an x (0x78) would become a y (0x79). The manufacturer is changed in the same way.
    variant("another subtype",
            [&](CFMutableDictionaryRef m) { setNumber(m, "subtype", SInt32(d.componentSubType ^ 1)); });
    variant("another manufacturer",
            [&](CFMutableDictionaryRef m) { setNumber(m, "manufacturer", SInt32(d.componentManufacturer ^ 1)); });
    variant("no subtype", [](CFMutableDictionaryRef m) { removeKey(m, "subtype"); });
    variant("no manufacturer", [](CFMutableDictionaryRef m) { removeKey(m, "manufacturer"); });
    for (const Damage& damage : damages) {
        r.step("restoring " + damage.what);
        OSStatus s = restoreState(a.au, damage.state.get());
        r.expect(s != noErr, "a state with " + damage.what + " was accepted");
        CFRef after = saveState(a.au, r);
        r.expect(after && CFEqual(good.get(), after.get()),
                 "refusing a state with " + damage.what + " changed the unit");
    }
    r.step("a restore of the wrong size");
    // The state is good and the pointer valid, so the size of 4 bytes, half of a 64-bit pointer,
    // is the one thing wrong.
    CFTypeRef ref = good.get();
    r.expect(AudioUnitSetProperty(a.au, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &ref, 4) != noErr,
             "a class-info set of 4 bytes was accepted");
    r.expect(restoreState(a.au, nullptr) != noErr, "a null state was accepted");
    CFRef after = saveState(a.au, r);
    r.expect(after && CFEqual(good.get(), after.get()), "refused restores changed the unit");
    r.note(std::to_string(damages.size() + 2) + " damaged states refused, the unit unchanged after each");
}

// ---- listeners ----

struct Heard {
    // Counts the calls, and remembers whether one came for another unit, property or scope than
    // expected. unit has to be set before the listener is added, since Proc compares with it. The
    // fields that Proc writes are atomic, so it may be called from another thread.
    std::atomic<int> calls{0};
    AudioUnit unit = nullptr;
    std::atomic<bool> wrong{false};
    static void Proc(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement) {
        auto* self = static_cast<Heard*>(refCon);
        if (unit != self->unit || id != kAudioUnitProperty_MaximumFramesPerSlice || scope != kAudioUnitScope_Global)
            self->wrong = true;
        ++self->calls;
    }
};

struct HeardEvent {
    // Counts the events and looks at nothing else. Its address is the refCon, so the object must
    // outlive the listener it was given to.
    std::atomic<int> calls{0};
    static void Proc(void* refCon, void*, const AudioUnitEvent*, UInt64, AudioUnitParameterValue) {
        ++static_cast<HeardEvent*>(refCon)->calls;
    }
};

// Two listeners share one proc and differ in their refCon, so a removal has to match on both: a
// unit that goes by the proc alone would drop the wrong listener, or both. Each step changes the
// property and then looks at which counts moved.
void listeners(const Context& ctx, Report& r) {
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening")) return;
    AudioUnit au = inst.au;
    Heard one, two;
    one.unit = two.unit = au;
    // Raised by one before each set, giving 2049, 2050 and so on, so that each set is a real
    // change. A unit may stay silent when the value stays the same.
    UInt32 frames = 2048;
    auto setFrames = [&] {
        ++frames;
        return AudioUnitSetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames,
                                    sizeof frames);
    };
    const AudioUnitPropertyID id = kAudioUnitProperty_MaximumFramesPerSlice;
    if (!r.ok(AudioUnitAddPropertyListener(au, id, Heard::Proc, &one), "adding a property listener") ||
        !r.ok(AudioUnitAddPropertyListener(au, id, Heard::Proc, &two), "adding a second listener"))
        return;
    r.ok(setFrames(), "changing the maximum frames");
    // At least one call is asked for, not exactly one, so a unit that reports a change more than
    // once still passes.
    r.expect(one.calls >= 1 && two.calls >= 1, "a change of the maximum frames reached " +
                                                   std::to_string(one.calls.load()) + " and " +
                                                   std::to_string(two.calls.load()) + " times the two listeners");
    r.expect(!one.wrong && !two.wrong, "a listener was called with another unit, property or scope");
    int before1 = one.calls, before2 = two.calls;
    if (AudioComponentInstanceCanDo(au, kAudioUnitRemovePropertyListenerWithUserDataSelect)) {
        r.ok(AudioUnitRemovePropertyListenerWithUserData(au, id, Heard::Proc, &one), "removing the first listener");
        setFrames();
        r.expect(one.calls == before1, "a removed listener was called");
        r.expect(two.calls > before2, "removing one listener silenced the other");
        r.ok(AudioUnitRemovePropertyListenerWithUserData(au, id, Heard::Proc, &two), "removing the second listener");
        before2 = two.calls;
        setFrames();
        r.expect(two.calls == before2, "a removed listener was called");
        r.step("removing a listener that was never added");
        // &frames was not registered as a refCon, so nothing matches it. The status is not judged:
        // the call has to return and leave the unit usable.
        AudioUnitRemovePropertyListenerWithUserData(au, id, Heard::Proc, &frames);
    }
    r.step("adding a null listener");
    r.expect(AudioUnitAddPropertyListener(au, id, nullptr, nullptr) != noErr, "a null listener proc was accepted");
    // One more change after the null proc was offered: a unit that stored it would call through a
    // null pointer here.
    setFrames();

    r.step("an event listener");
    HeardEvent heard;
    AUEventListenerRef listener = nullptr;
    if (r.ok(AUEventListenerCreate(HeardEvent::Proc, &heard, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0.01f, 0.0f,
                                   &listener),
             "creating an event listener")) {
        AudioUnitEvent ev{};
        ev.mEventType = kAudioUnitEvent_PropertyChange;
        ev.mArgument.mProperty = AudioUnitProperty{au, id, kAudioUnitScope_Global, 0};
        if (r.ok(AUEventListenerAddEventType(listener, nullptr, &ev), "adding a property event")) {
            setFrames();
            // Events for this listener are delivered through the run loop, so it has to be run for
            // the proc to be called. Up to 50 turns of 0.02 s wait for about a second at the most,
            // and the loop ends with the first event.
            for (int i = 0; i < 50 && heard.calls == 0; ++i) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true);
            r.expect(heard.calls > 0, "an event listener heard nothing of a property change");
            r.ok(AUEventListenerRemoveEventType(listener, nullptr, &ev), "removing the property event");
        }
        r.ok(AUListenerDispose(listener), "disposing of the event listener");
    }
    r.note("property listeners called on a change and silent once removed; an event listener hears the change");
}

// Counts the calls around a render, told apart by the flag bits for before and after. A frame
// count other than kBlock counts as wrong, so whoever registers this must render blocks of that
// size. The output buffers are looked at after the render only.
struct Notified {
    std::atomic<int> pre{0}, post{0}, wrong{0};
    static OSStatus Proc(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32,
                         UInt32 frames, AudioBufferList* data) {
        auto* self = static_cast<Notified*>(refCon);
        if (!flags || !time || frames != kBlock) ++self->wrong;
        if (flags && (*flags & kAudioUnitRenderAction_PreRender)) ++self->pre;
        if (flags && (*flags & kAudioUnitRenderAction_PostRender)) {
            ++self->post;
            // After the render the output is there to be read.
            if (!data || data->mNumberBuffers == 0 || !data->mBuffers[0].mData) ++self->wrong;
        }
        return noErr;
    }
};

// Registers one proc twice with different refCons. Three renders must give exactly three calls
// before and three after for each, so here an extra call is a fault too. One registration is then
// removed, and a fourth render shows that it has gone silent while the other goes on.
void renderNotify(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening")) return;
    if (!AudioComponentInstanceCanDo(probe.au, kAudioUnitAddRenderNotifySelect)) {
        r.note("the unit takes no render notifications");
        return;
    }
    UInt32 channels = channelsFor(probe.au);
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr || !r.ok(rig.initialize(), "initializing")) return;
    Notified one, two;
    if (!r.ok(AudioUnitAddRenderNotify(rig.au(), Notified::Proc, &one), "adding a render notification") ||
        !r.ok(AudioUnitAddRenderNotify(rig.au(), Notified::Proc, &two), "adding a second render notification"))
        return;
    Block b;
    Float64 t = 0;
    for (int i = 0; i < 3; ++i, t += kBlock)
        if (!r.ok(rig.render(t, kBlock, b, false, r), "rendering with render notifications")) return;
    r.expect(one.pre == 3 && one.post == 3 && two.pre == 3 && two.post == 3,
             "3 renders gave " + std::to_string(one.pre.load()) + " and " + std::to_string(two.pre.load()) +
                 " pre-render, " + std::to_string(one.post.load()) + " and " + std::to_string(two.post.load()) +
                 " post-render notifications");
    r.expect(one.wrong == 0 && two.wrong == 0, "a render notification came with wrong arguments");
    r.ok(AudioUnitRemoveRenderNotify(rig.au(), Notified::Proc, &one), "removing a render notification");
    int before = two.pre;
    if (r.ok(rig.render(t, kBlock, b, false, r), "rendering")) {
        r.expect(one.pre == 3 && one.post == 3, "a removed render notification was called");
        r.expect(two.pre == before + 1, "removing one render notification silenced the other");
    }
    r.expect(AudioUnitAddRenderNotify(rig.au(), nullptr, nullptr) != noErr, "a null render notification was accepted");
    // The unit holds the addresses of one and two, which are destroyed before the rig because they
    // were declared after it. A registration left in place would point at dead memory.
    r.ok(AudioUnitRemoveRenderNotify(rig.au(), Notified::Proc, &two), "removing the second render notification");
    r.note("two render notifications called before and after each render, silent once removed");
}

// Instance a renders 40 blocks and is reset, then renders blocks 40 to 43 beside b, which has
// rendered nothing before. Both get the same time stamps and so the same input, and a difference
// shows state that the reset left behind.
void reset(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening")) return;
    UInt32 channels = channelsFor(probe.au);
    r.step("a reset before initializing");
    AudioUnitReset(probe.au, kAudioUnitScope_Global, 0); // may be refused; must answer
    Rig a(ctx.component.component, kRate, channels, kBlock), b(ctx.component.component, kRate, channels, kBlock);
    if (a.setup(r) != noErr || b.setup(r) != noErr || !r.ok(a.initialize(), "initializing") ||
        !r.ok(b.initialize(), "initializing"))
        return;
    const int blocks = 40;
    Block x, y;
    // These 20480 frames, about 0.43 s, are there to fill the unit's memory, such as delays and
    // filters; their output is not looked at.
    for (int i = 0; i < blocks; ++i)
        if (!r.ok(a.render(i * kBlock, kBlock, x, false, r), "rendering")) return;
    if (!r.ok(AudioUnitReset(a.au(), kAudioUnitScope_Global, 0), "resetting")) return;
    for (int i = blocks; i < blocks + 4; ++i) {
        if (!r.ok(a.render(i * kBlock, kBlock, x, false, r), "rendering after the reset") ||
            !r.ok(b.render(i * kBlock, kBlock, y, false, r), "rendering"))
            return;
        // d counts within the block, and the message counts from the reset: a difference at frame
        // 10 of block 41 is reported as 1 x 512 + 10 = 522.
        long d = firstDifference(x, y);
        if (!r.expect(d < 0, "after a reset the output differs from a fresh instance's at frame " +
                                 std::to_string((i - blocks) * kBlock + d)))
            return;
    }
    r.note("after " + std::to_string(blocks * kBlock) + " frames and a reset the unit sounds as a fresh one");
}

// ---- the concurrency stress ----

struct Tag {
    // Counts for one of the two callbacks below. The object's address is the refCon that its
    // callback must be given, and mixed counts the calls that came with another one.
    std::atomic<unsigned long> mixed{0};
    std::atomic<unsigned long> calls{0};
};
Tag gTagA, gTagB;

// Has to be called with &gTagA. Another refCon means that the render took the proc from one set
// and the refCon from the other. The pointer is compared and not followed, so a wrong one is
// counted without harm. The input comes from a Source local to the call, so calls share nothing
// but the counters.
OSStatus inputA(void* refCon, AudioUnitRenderActionFlags* f, const AudioTimeStamp* t, UInt32 bus, UInt32 n,
                AudioBufferList* data) {
    if (refCon != &gTagA) gTagA.mixed.fetch_add(1, std::memory_order_relaxed);
    gTagA.calls.fetch_add(1, std::memory_order_relaxed);
    Source s;
    return Source::Proc(&s, f, t, bus, n, data);
}

// The mirror of inputA, bound to gTagB. Both make their input in the same way, so a wrong pairing
// shows in the counts and not in the sound.
OSStatus inputB(void* refCon, AudioUnitRenderActionFlags* f, const AudioTimeStamp* t, UInt32 bus, UInt32 n,
                AudioBufferList* data) {
    if (refCon != &gTagB) gTagB.mixed.fetch_add(1, std::memory_order_relaxed);
    gTagB.calls.fetch_add(1, std::memory_order_relaxed);
    Source s;
    return Source::Proc(&s, f, t, bus, n, data);
}

// Eight threads run until stop is set. Seven work on one initialized unit: they render, set
// parameters, set custom properties, save and restore, add and remove listeners, swap the input
// callback, and reset while switching modes. The eighth opens and closes other instances. Calls
// must succeed and the callbacks must keep their refCon; the output is not compared. The threads
// do not touch the Report and pass their results through the atomics and firstFailure.
void stress(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening")) return;
    UInt32 channels = channelsFor(probe.au);
    std::vector<Parameter> params = readParameters(probe.au, r);
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr || !r.ok(rig.initialize(), "initializing")) return;
    AudioUnit au = rig.au();

    std::vector<std::pair<AudioUnitPropertyID, float>> custom = customControls(au);

    std::atomic<bool> stop{false};
    std::atomic<unsigned long> ops{0}, failures{0};
    std::mutex firstLock;
    std::string firstFailure;
    auto failed = [&](const std::string& what, OSStatus s) {
        // fetch_add gives the old count, so one thread alone sees 0 and writes the text. It is
        // read after the threads have been joined.
        if (failures.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> hold(firstLock);
            firstFailure = what + ": " + statusText(s);
        }
    };
    auto expectOk = [&](OSStatus s, const char* what) {
        // A bare count that no other data depends on, so relaxed order is enough; joining the
        // threads makes the final value visible.
        ops.fetch_add(1, std::memory_order_relaxed);
        if (s != noErr) failed(what, s);
    };
    std::atomic<unsigned long> renders{0}, nonFinite{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        std::vector<std::vector<float>> buffers(channels, std::vector<float>(kBlock));
        // AudioBufferList already contains one AudioBuffer, so this gives room for one more than
        // is used.
        std::vector<unsigned char> listBytes(sizeof(AudioBufferList) + channels * sizeof(AudioBuffer));
        auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
        Float64 t = 0;
        while (!stop) {
            // The list is written anew for each render, since a unit may change the sizes and
            // pointers in it.
            list->mNumberBuffers = channels;
            for (UInt32 c = 0; c < channels; ++c)
                list->mBuffers[c] = AudioBuffer{1, kBlock * sizeof(float), buffers[c].data()};
            AudioTimeStamp stamp{};
            stamp.mSampleTime = t;
            stamp.mFlags = kAudioTimeStampSampleTimeValid;
            AudioUnitRenderActionFlags flags = 0;
            expectOk(AudioUnitRender(au, &flags, &stamp, 0, kBlock, list), "rendering");
            renders.fetch_add(1, std::memory_order_relaxed);
            t += kBlock;
        }
    });
    threads.emplace_back([&] {
        // Fixed seeds give the same series of choices in each run, although the way the threads
        // interleave still varies.
        std::mt19937 rng(1);
        // params does not change once the threads run, so it is read without a lock. An empty list
        // ends the thread at once; otherwise the % below would divide by zero.
        while (!stop && !params.empty()) {
            const Parameter& p = params[rng() % params.size()];
            std::uniform_real_distribution<float> value(p.info.minValue, p.info.maxValue);
            expectOk(AudioUnitSetParameter(au, p.id, kAudioUnitScope_Global, 0, value(rng), 0), "setting a parameter");
            AudioUnitParameterValue v;
            expectOk(AudioUnitGetParameter(au, p.id, kAudioUnitScope_Global, 0, &v), "getting a parameter");
        }
    });
    threads.emplace_back([&] {
        std::mt19937 rng(2);
        while (!stop && !custom.empty()) {
            auto [id, v] = custom[rng() % custom.size()];
            // The full or the half value at random, so that the property keeps changing while the
            // unit renders.
            float x = (rng() & 1) ? v : v * 0.5f;
            expectOk(AudioUnitSetProperty(au, id, kAudioUnitScope_Global, 0, &x, sizeof x),
                     "setting a custom property");
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            // The state is saved and written straight back while another thread moves the
            // parameters. The reference belongs to this thread and is released once the restore
            // has returned.
            CFPropertyListRef s = nullptr;
            UInt32 size = sizeof s;
            OSStatus st = AudioUnitGetProperty(au, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &s, &size);
            expectOk(st, "saving the state");
            if (st == noErr && s) {
                expectOk(restoreState(au, s), "restoring the state");
                CFRelease(s);
            }
        }
    });
    threads.emplace_back([&] {
        // Both objects live outside the loop, and each turn takes back what it registered, so they
        // outlive the registrations that point at them.
        Heard heard;
        heard.unit = au;
        HeardEvent events;
        bool withUserData = AudioComponentInstanceCanDo(au, kAudioUnitRemovePropertyListenerWithUserDataSelect);
        while (!stop) {
            if (withUserData) {
                expectOk(AudioUnitAddPropertyListener(au, kAudioUnitProperty_PresentPreset, Heard::Proc, &heard),
                         "adding a property listener");
                expectOk(AudioUnitRemovePropertyListenerWithUserData(au, kAudioUnitProperty_PresentPreset, Heard::Proc,
                                                                     &heard),
                         "removing a property listener");
            }
            AUEventListenerRef l = nullptr;
            // This thread does not run its run loop, so it waits for no events. What is tried is
            // registering and unregistering while other threads change the unit.
            OSStatus st = AUEventListenerCreate(HeardEvent::Proc, &events, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode,
                                                0.05f, 0.0f, &l);
            expectOk(st, "creating an event listener");
            if (st != noErr) continue;
            AudioUnitEvent ev{};
            ev.mEventType = kAudioUnitEvent_ParameterValueChange;
            ev.mArgument.mParameter =
                AudioUnitParameter{au, params.empty() ? 0 : params[0].id, kAudioUnitScope_Global, 0};
            expectOk(AUEventListenerAddEventType(l, nullptr, &ev), "adding an event");
            ev.mEventType = kAudioUnitEvent_PropertyChange;
            ev.mArgument.mProperty = AudioUnitProperty{au, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0};
            expectOk(AUEventListenerAddEventType(l, nullptr, &ev), "adding an event");
            // The property event is removed by hand, while the parameter event is left for the
            // disposal, so a listener is also disposed of with a registration still in place.
            expectOk(AUEventListenerRemoveEventType(l, nullptr, &ev), "removing an event");
            expectOk(AUListenerDispose(l), "disposing of an event listener");
        }
    });
    threads.emplace_back([&] {
        bool a = true;
        while (!stop) {
            // Proc and refCon travel in one structure, and the unit has to take them over as a
            // pair while it renders. Switching sides each turn makes each set a change.
            AURenderCallbackStruct cb =
                a ? AURenderCallbackStruct{inputA, &gTagA} : AURenderCallbackStruct{inputB, &gTagB};
            a = !a;
            expectOk(AudioUnitSetProperty(au, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                                          sizeof cb),
                     "swapping the render callback");
        }
    });
    threads.emplace_back([&] {
        UInt32 on = 0;
        UInt32 size = 0;
        // Whether the unit offers bypass is found out once before the loop, as calls it does not
        // support would otherwise be counted as failures. The same goes for the in-place trial
        // below.
        Boolean writable = false;
        bool haveBypass = AudioUnitGetPropertyInfo(au, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0,
                                                   &size, &writable) == noErr;
        // In-place processing is switched too where the unit lets a host do
        // so while it renders; a unit may keep it fixed once initialized.
        UInt32 inPlace = 1;
        bool switchInPlace = AudioUnitSetProperty(au, kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0,
                                                  &inPlace, sizeof inPlace) == noErr;
        while (!stop) {
            expectOk(AudioUnitReset(au, kAudioUnitScope_Global, 0), "resetting");
            if (haveBypass) {
                // Flips between 0 and 1, beginning with a switch to on.
                on ^= 1;
                expectOk(AudioUnitSetProperty(au, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &on,
                                              sizeof on),
                         "switching bypass");
            }
            if (switchInPlace) {
                inPlace ^= 1;
                expectOk(AudioUnitSetProperty(au, kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0,
                                              &inPlace, sizeof inPlace),
                         "switching in-place processing");
            }
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            AudioUnit other = nullptr;
            OSStatus st = AudioComponentInstanceNew(ctx.component.component, &other);
            expectOk(st, "opening another instance");
            if (st == noErr) expectOk(AudioComponentInstanceDispose(other), "closing another instance");
        }
    });
    r.step("the stress, " + num(ctx.options.seconds) + " s");
    std::this_thread::sleep_for(std::chrono::duration<double>(ctx.options.seconds));
    // The threads use the rig and the locals above by reference, so they are stopped and joined
    // before a result is read or anything is destroyed.
    stop = true;
    for (auto& t : threads) t.join();
    (void)nonFinite;
    if (failures)
        r.fail(std::to_string(failures.load()) + " of " + std::to_string(ops.load()) + " calls failed, the first " +
               firstFailure);
    unsigned long mixed = gTagA.mixed + gTagB.mixed;
    r.expect(mixed == 0, "the render callback was called with the other callback's refCon " + std::to_string(mixed) +
                             " times of " + std::to_string(gTagA.calls + gTagB.calls));
    r.expect(renders > 0, "no render completed");
    r.note(std::to_string(ops.load()) + " calls in " + num(ctx.options.seconds) + " s on 8 threads (" +
           std::to_string(renders.load()) + " renders of 512 frames), none failed, no callback mixed");
}

// ---- finite output ----

void finiteOutput(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening")) return;
    UInt32 channels = channelsFor(probe.au);
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr || !r.ok(rig.initialize(), "initializing")) return;
    // 10 x 48000 / 512 is 937.5, which is cut to 937 blocks or 479744 frames, just under 10 s.
    const int blocks = static_cast<int>(10 * kRate / kBlock);
    Block b;
    for (int i = 0; i < blocks; ++i) {
        if (!r.ok(rig.render(i * Float64(kBlock), kBlock, b, false, r), "rendering")) return;
        // The check ends at the first bad sample, and the message gives its time: frame 0 of block
        // 100 is 51200 / 48000, about 1.07 s.
        long bad = firstNonFinite(b);
        if (!r.expect(bad < 0, "at the default settings the output is not finite at " +
                                   num((i * kBlock + bad) / kRate) + " s of noise"))
            return;
    }
    r.note("10 s of noise at the default settings, every sample finite");
}

// A filter with feedback that takes a NaN into its memory gives out NaN from then on, unless the
// unit clears it. The bad sample at frame 48000 falls into block 93, and blocks that start before
// 3 s are rendered but not judged, which leaves the unit two seconds to recover.
void nanRecovery(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening")) return;
    UInt32 channels = channelsFor(probe.au);
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr || !r.ok(rig.initialize(), "initializing")) return;
    rig.source().nanAt = kRate; // one NaN at 1 s
    // 5 x 48000 / 512 is 468.75, cut to 468 blocks. The first one judged is block 282, which
    // starts at frame 144384; block 281 starts at 143872, just before the 144000 of recovered.
    const int blocks = static_cast<int>(5 * kRate / kBlock);
    const Float64 recovered = 3 * kRate;
    Block b;
    for (int i = 0; i < blocks; ++i) {
        Float64 t = i * Float64(kBlock);
        if (!r.ok(rig.render(t, kBlock, b, false, r), "rendering")) return;
        long bad = firstNonFinite(b);
        if (t >= recovered && !r.expect(bad < 0, "one NaN in the input at 1 s still makes the output not finite at " +
                                                     num((t + bad) / kRate) + " s"))
            return;
    }
    r.note("one NaN in the input at 1 s: finite output again from 3 s to 5 s");
}

} // namespace

// The table of checks: a short key, a line that describes the check, and the function that runs
// it. It is built on the first call and lives until the program ends, so the reference stays
// valid. The functions share one signature, and a check that is not listed here is not part of
// what this returns.
const std::vector<Check>& checks() {
    static const std::vector<Check> all = {
        {"open-close", "open and close many times, in turn and from several threads", openClose},
        {"closed-handles", "every call on a null, closed or never-opened handle answers an error", closedHandles},
        {"selectors", "can-do answers for the required and the unassigned selectors", selectors},
        {"version", "type, version and name agree between the unit, its registration and its Info.plist", version},
        {"properties", "standard properties answer in size and within the room given; wrong asks refused", properties},
        {"formats", "valid stream formats accepted at many rates, invalid ones refused without change", formats},
        {"max-frames", "maximum frames per slice at its bounds, and renders there", maxFrames},
        {"render", "renders of many sizes and rates, the unit's buffers and the host's, in place or not, alike",
         render},
        {"bypass", "bypassed output is the input, bit for bit", bypass},
        {"same-timestamp", "a render repeated at the same time stamp changes nothing after it", sameTimeStamp},
        {"scheduled-events", "immediate events and ramps inside a render", scheduledEvents},
        {"parameters", "every parameter's info, range, value strings, and set and get at its bounds", parameters},
        {"state", "save, restore into a fresh instance and save again give equal states", state},
        {"damaged-state", "damaged states are refused and change nothing", damagedState},
        {"listeners", "property and event listeners added, called, removed", listeners},
        {"render-notify", "render notifications before and after each render, added and removed", renderNotify},
        {"reset", "after a reset the unit sounds as a fresh instance", reset},
        {"stress",
         "render while other threads set, save, restore, listen, swap callbacks, reset, switch bypass and in-place, open and close",
         stress},
        {"finite-output", "no NaN or infinity out of the default settings", finiteOutput},
        {"nan-recovery", "one NaN in the input does not latch", nanRecovery},
        {"block-sizes", "the same input in blocks of 1, 7, 64, 512 and 4096 frames gives the same bits", blockSizes},
        {"restore-sound", "a saved state restored into a fresh instance renders the same bits", stateSound},
        {"silence-tail", "silence in gives silence out once the reported tail time has passed", silenceAfterTail},
        {"parameter-effect", "every writable parameter moved from its default changes the output", parameterEffect},
        {"event-split", "a change scheduled at a frame sounds as the render split there with the change between",
         eventSplit},
        {"extremes", "finite output within +40 dBFS at the parameters' extremes, 8000 to 192000 Hz", extremes},
        {"uninitialized", "a render before initializing answers kAudioUnitErr_Uninitialized", uninitializedRender},
        {"short-buffers", "a buffer list that cannot hold the frames is refused and not written past", shortBuffers},
    };
    return all;
}

} // namespace validate
} // namespace host
