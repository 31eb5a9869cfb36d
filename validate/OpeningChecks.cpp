// The checks of tarnby validate: open and close, calls on handles that are not
// open, selectors and identity. Each sees the component only through the
// platform's C calls and records every fault it meets with the reason.
#include "UnitProperty.h"
#include "ValidateChecks.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

#include <atomic>
#include <functional>
#include <thread>

namespace host {
namespace validate {

// ---- open and close ----

void openClose(const Context& ctx, Report& r) {
    // The threads make 4 x 25 = 100 opens together, as many as the sequential part.
    const int sequential = 100, threads = 4, perThread = 25;
    for (int i = 0; i < sequential; ++i) {
        AudioUnit au = nullptr;
        OSStatus s = AudioComponentInstanceNew(ctx.component.component, &au);
        if (!r.ok(s, "open " + std::to_string(i + 1))) return;
        // A success code alone does not prove there is an instance, and the calls below need one.
        if (!r.expect(au != nullptr, "an open answered noErr without an instance")) return;
        r.expect(AudioComponentInstanceGetComponent(au) == ctx.component.component,
                 "an instance does not name its component");
        if (!r.ok(AudioComponentInstanceDispose(au), "close " + std::to_string(i + 1))) return;
    }
    r.step("opening and closing from " + std::to_string(threads) + " threads at once");
    // The threads share this counter and leave the Report alone; the verdict is given by the
    // calling thread once they are done.
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                AudioUnit au = nullptr;
                if (AudioComponentInstanceNew(ctx.component.component, &au) != noErr || !au) {
                    // A failed open counts as one failure, and its read and close are skipped
                    // because there is no instance to make them on.
                    ++failures;
                    continue;
                }
                // A small read between open and close, so that the instances are used while other
                // threads open and close theirs. The value itself is not looked at.
                UInt32 size = sizeof(UInt32), frames = 0;
                if (AudioUnitGetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                         &frames, &size) != noErr)
                    ++failures;
                if (AudioComponentInstanceDispose(au) != noErr) ++failures;
            }
        });
    // Joining comes before the count is read, and before the locals the threads hold by reference
    // go away. Destroying a thread that is still joinable would end the program.
    for (auto& t : pool) t.join();
    // Three calls per round give 4 x 25 x 3 = 300 as the total.
    r.expect(failures == 0, std::to_string(failures.load()) + " of " + std::to_string(threads * perThread * 3) +
                                " concurrent opens, reads and closes failed");
    r.note(std::to_string(sequential) + " opens and closes in turn, " + std::to_string(threads) + " threads x " +
           std::to_string(perThread) + " at once");
}

// ---- calls on handles that are not open ----

namespace {

// Adds up over all the calls of callsOnHandle, so that closedHandles can state the number per
// handle without repeating the length of the table.
int gHandleCalls = 0;

// Does nothing; it gives the listener calls a valid proc, so that a refusal cannot be put down to
// a null one.
void noteCalled(void*, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {}

// Makes the same calls on whatever handle it is given and expects an error from each. The other
// arguments are well formed, so that the handle is the one thing left to refuse.
void callsOnHandle(AudioUnit au, const std::string& what, Report& r) {
    UInt32 size = 4, value = 512;
    Boolean writable = false;
    AudioUnitParameterValue pv = 0;
    AudioStreamBasicDescription f{};
    std::vector<float> samples(64);
    // One buffer of 64 floats, which matches the 64 frames the render call asks for.
    AudioBufferList list{1, {{1, 64 * sizeof(float), samples.data()}}};
    AudioTimeStamp stamp{};
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    AudioUnitParameterEvent ev{};
    ev.eventType = kParameterEvent_Immediate;
    UInt32 version = 0;
    // Pairs a call with its name for the messages. The lambdas hold the locals above by reference,
    // so they share size and the rest and must run before this function returns.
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
             // Set anew because the call before this one may have written to size.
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
        ++gHandleCalls;
        // The step is named before the call is made, so the name is already in place if the call
        // does not come back.
        r.step(std::string(c.name) + " on " + what);
        OSStatus s = c.call();
        r.expect(s != noErr, std::string(c.name) + " on " + what + " answered noErr");
    }
    r.step("AudioComponentInstanceCanDo on " + what);
    // This call and the next return no status, so they stand outside the table: the right answers
    // are no and a null component.
    r.expect(!AudioComponentInstanceCanDo(au, kAudioUnitInitializeSelect),
             "AudioComponentInstanceCanDo on " + what + " answered yes");
    r.step("AudioComponentInstanceGetComponent on " + what);
    r.expect(AudioComponentInstanceGetComponent(au) == nullptr,
             "AudioComponentInstanceGetComponent on " + what + " named a component");
}

} // namespace

void closedHandles(const Context& ctx, Report& r) {
    // The three kinds of handle go through the same calls. Null comes first, as it needs no
    // instance to exist.
    callsOnHandle(nullptr, "a null handle", r);
    AudioUnit au = nullptr;
    if (!r.ok(AudioComponentInstanceNew(ctx.component.component, &au), "opening an instance")) return;
    // Dispose takes the handle by value, so au keeps its old value after the close. That stale
    // value is what the next line passes on.
    if (!r.ok(AudioComponentInstanceDispose(au), "closing it")) return;
    callsOnHandle(au, "a closed handle", r);
    // Memory that never was an instance, zeroed so that a platform that reads
    // it at least reads nothing random.
    void* never = std::calloc(1, 4096);
    // The block is freed here and not by the platform, which is expected to refuse the dispose
    // call as well.
    callsOnHandle(static_cast<AudioUnit>(never), "a handle that was never opened", r);
    std::free(never);
    // The table has 14 calls, so three passes count 42, and 42 / 3 + 2 = 16, where the 2 are the
    // can-do and get-component questions outside the table.
    r.note(std::to_string(gHandleCalls / 3 + 2) +
           " calls each on a null, a closed and a never-opened handle answered an error");
}

// ---- selectors and identity ----

void selectors(const Context& ctx, Report& r) {
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening an instance")) return;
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
    // A no for one of these is no fault; the ones answered yes are just listed in the note. The
    // listeners and renderNotify checks ask about two of them again before they rely on them.
    const SInt16 optional[] = {kAudioUnitAddRenderNotifySelect, kAudioUnitRemoveRenderNotifySelect,
                               kAudioUnitScheduleParametersSelect, kAudioUnitRemovePropertyListenerWithUserDataSelect};
    std::string also;
    for (SInt16 s : optional)
        if (AudioComponentInstanceCanDo(inst.au, s)) also += (also.empty() ? "" : ", ") + std::to_string(s);
    // Values on both sides of zero, up to 0x7FFF, the largest an SInt16 holds, so a unit that says
    // yes to whatever it is asked is caught.
    const SInt16 unassigned[] = {0, 8, 12, 13, 19, 100, 0x7FFF, -5, -100};
    for (SInt16 s : unassigned)
        r.expect(!AudioComponentInstanceCanDo(inst.au, s),
                 "can-do answers yes for unassigned selector " + std::to_string(s));
    UInt32 version = 0;
    r.ok(AudioComponentInstanceGetVersion(inst.au, &version), "the version selector");
    r.note(std::to_string(std::size(required)) + " required selectors answered yes, " +
           std::to_string(std::size(unassigned)) + " unassigned no; also " + (also.empty() ? "none" : also));
}

namespace {

// Packs a four-character string into a code with the first character in the highest byte: "aufx"
// becomes 0x61756678. Anything that is not a string of exactly four bytes gives 0, so a malformed
// entry does not match a component whose codes are not 0.
OSType codeOf(CFTypeRef v) {
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return 0;
    std::string s = toStdString(static_cast<CFStringRef>(v));
    if (s.size() != 4) return 0;
    // The casts to unsigned char keep a byte of 0x80 or more from turning negative and setting the
    // bits above it.
    return (OSType(static_cast<unsigned char>(s[0])) << 24) | (OSType(static_cast<unsigned char>(s[1])) << 16) |
           (OSType(static_cast<unsigned char>(s[2])) << 8) | OSType(static_cast<unsigned char>(s[3]));
}

} // namespace

void version(const Context& ctx, Report& r) {
    const AudioComponentDescription& d = ctx.component.description;
    r.expect(d.componentType == kAudioUnitType_Effect,
             "the component's type is " + fourCC(d.componentType) + ", not an effect (aufx)");
    // The version is read from three places: the registration, the open instance and the
    // Info.plist. The instance's answer is the one the other two are compared with.
    UInt32 registry = 0, entry = 0;
    r.ok(AudioComponentGetVersion(ctx.component.component, &registry), "AudioComponentGetVersion");
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening an instance")) return;
    r.ok(AudioComponentInstanceGetVersion(inst.au, &entry), "the version selector");
    r.expect(entry == registry,
             "the unit answers version " + hexText(entry) + ", its registration says " + hexText(registry));

    // From here on the types are checked before each cast, because a property list can hold any
    // type under any key and a wrong cast would crash the check itself.
    CFBundleRef bundle = AudioComponentGetBundle(ctx.component.component);
    if (!r.expect(bundle != nullptr, "the component has no bundle")) return;
    CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
    CFTypeRef list = info ? entryValue(info, "AudioComponents") : nullptr;
    if (!r.expect(list && CFGetTypeID(list) == CFArrayGetTypeID(),
                  "the bundle's Info.plist has no AudioComponents array"))
        return;
    auto array = static_cast<CFArrayRef>(list);
    CFDictionaryRef mine = nullptr;
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        CFTypeRef e = CFArrayGetValueAtIndex(array, i);
        // An element that is not a dictionary is passed over, not reported; what counts is whether
        // some entry fits.
        if (!e || CFGetTypeID(e) != CFDictionaryGetTypeID()) continue;
        auto dict = static_cast<CFDictionaryRef>(e);
        // All three codes must match, as one bundle may list several components. The loop does not
        // stop at a match, so the last one is used.
        if (codeOf(entryValue(dict, "type")) == d.componentType &&
            codeOf(entryValue(dict, "subtype")) == d.componentSubType &&
            codeOf(entryValue(dict, "manufacturer")) == d.componentManufacturer)
            mine = dict;
    }
    if (!r.expect(mine != nullptr, "the bundle's Info.plist has no entry with the component's codes")) return;
    CFTypeRef v = entryValue(mine, "version");
    // Read as 64 bits so that a negative or oversized number stays different from the unit's
    // 32-bit version instead of being cut down to equal it. The message shows the low 32 bits.
    SInt64 plist = -1;
    if (r.expect(v && CFGetTypeID(v) == CFNumberGetTypeID(), "the Info.plist entry has no version number") &&
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &plist))
        r.expect(plist == static_cast<SInt64>(entry), "the unit answers version " + hexText(entry) +
                                                          ", its Info.plist says " +
                                                          hexText(static_cast<UInt32>(plist)));
    // A missing name, or one that is not a string, is passed over without a finding; only a name
    // that is there has to agree with the registry.
    CFTypeRef name = entryValue(mine, "name");
    if (name && CFGetTypeID(name) == CFStringGetTypeID())
        r.expect(toStdString(static_cast<CFStringRef>(name)) == ctx.component.name,
                 "the registry names the component '" + ctx.component.name + "', its Info.plist '" +
                     toStdString(static_cast<CFStringRef>(name)) + "'");
    r.note("version " + hexText(entry) + " from the unit, its registration and its Info.plist");
}

} // namespace validate
} // namespace host
