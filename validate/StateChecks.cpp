// The checks of tarnby validate: saved state: save, restore, damaged states.
// Each sees the component only through the platform's C calls and records every
// fault it meets with the reason.
#include "UnitProperty.h"
#include "ValidateChecks.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

#include <cmath>

namespace host {
namespace validate {

// ---- saved state ----

namespace {

// Gives back an empty CFRef both when the get fails and when it succeeds with null; each is
// recorded as its own fault, so callers only test for empty before using the result. The get hands
// its caller a reference to release, which the CFRef takes over.
CFRef saveState(AudioUnit au, Report& r) {
    CFPropertyListRef state = nullptr;
    UInt32 size = sizeof state;
    if (!r.ok(AudioUnitGetProperty(au, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size),
              "saving the state"))
        return CFRef();
    r.expect(state != nullptr, "the saved state is null");
    return CFRef(state);
}

// Every writable parameter a third of the way from its minimum.
void moveParameters(AudioUnit au, const std::vector<Parameter>& params) {
    // A range of 0 to 12 gives 4, and -60 to 0 gives -40. Read-only parameters keep their values,
    // and the result of each set is not looked at here.
    for (const Parameter& p : params)
        if (p.info.flags & kAudioUnitParameterFlag_IsWritable)
            AudioUnitSetParameter(au, p.id, kAudioUnitScope_Global, 0,
                                  p.info.minValue + (p.info.maxValue - p.info.minValue) / 3, 0);
}

} // namespace

// Takes one state from a and puts it into three other instances: b directly, c by way of XML, and
// running once initialized. Each is then saved again and compared with the first state. A failed
// restore skips only its own comparison, so the later routes are still tried.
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
    // The cast below is unchecked, so the type has to be settled first.
    if (!r.expect(CFGetTypeID(first.get()) == CFDictionaryGetTypeID(), "the saved state is not a dictionary")) return;
    auto dict = static_cast<CFDictionaryRef>(first.get());
    struct Key {
        const char* key;
        SInt32 value;
    };
    // The codes are unsigned 32-bit values and the cast keeps their bits, so the message prints a
    // code as a decimal: 'aufx' reads as 1635083896.
    for (Key k : {Key{"version", 0}, Key{"type", SInt32(d.componentType)}, Key{"subtype", SInt32(d.componentSubType)},
                  Key{"manufacturer", SInt32(d.componentManufacturer)}}) {
        SInt32 v = 0;
        CFTypeRef n = entryValue(dict, k.key);
        // The order matters: CFGetTypeID must not be given null, and the cast needs a number.
        // CFNumberGetValue returns false when the number does not fit 32 bits, so an oversized
        // value fails too.
        r.expect(n && CFGetTypeID(n) == CFNumberGetTypeID() &&
                     CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt32Type, &v) && v == k.value,
                 std::string("the saved state's \"") + k.key + "\" is not " + std::to_string(k.value));
    }
    r.step("restoring into a fresh instance");
    if (r.ok(restoreState(b.au, first.get()), "restoring a saved state into a fresh instance")) {
        for (const Parameter& p : params) {
            // NAN equals nothing, itself included, so if a get fails and leaves its output
            // untouched the comparison fails instead of passing on two equal leftovers.
            AudioUnitParameterValue x = NAN, y = NAN;
            AudioUnitGetParameter(a.au, p.id, kAudioUnitScope_Global, 0, &x);
            AudioUnitGetParameter(b.au, p.id, kAudioUnitScope_Global, 0, &y);
            r.expect(x == y, p.name + " restored as " + num(y) + ", saved as " + num(x));
        }
        // Comparing whole dictionaries by content also catches entries that no parameter shows.
        CFRef second = saveState(b.au, r);
        r.expect(second && CFEqual(first.get(), second.get()),
                 "save, restore into a fresh instance, save: the states differ");
    }
    r.step("restoring through the XML form");
    CFErrorRef error = nullptr;
    CFRef xml(CFPropertyListCreateData(nullptr, first.get(), kCFPropertyListXMLFormat_v1_0, 0, &error));
    // CFRelease must not be given null, hence the test.
    if (error) CFRelease(error);
    if (r.expect(bool(xml), "the saved state cannot be written as XML")) {
        // Cleared because the old error may already be released; a stale pointer here would be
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
    // The parameters of this instance were never moved, so an equal save shows that the restore
    // took effect.
    if (r.ok(AudioUnitInitialize(running.au), "initializing") &&
        r.ok(restoreState(running.au, first.get()), "restoring into an initialized instance")) {
        CFRef fourth = saveState(running.au, r);
        r.expect(fourth && CFEqual(first.get(), fourth.get()),
                 "a restore into an initialized instance saves differently");
    }
    r.note("save, restore into fresh and initialized instances, save again: equal, also through XML");
}

namespace {

// The copy is shallow and has no size limit (capacity 0). Its entries can be changed without
// touching the original, and the caller owns it. The argument must already be known to be a
// dictionary.
CFMutableDictionaryRef mutableCopy(CFTypeRef d) {
    return CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(d));
}

// Adds the entry or replaces the one there. The dictionary retains key and number, so the local
// references can go on return.
void setNumber(CFMutableDictionaryRef d, const char* key, SInt32 v) {
    CFRef k(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
    CFRef n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
    CFDictionarySetValue(d, k.get(), n.get());
}

void removeKey(CFMutableDictionaryRef d, const char* key) {
    CFRef k(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
    CFDictionaryRemoveValue(d, k.get());
}

} // namespace

// One instance takes every damaged state in turn, with its own good state as the baseline: each
// restore must return an error and leave the next save equal to that baseline.
void damagedState(const Context& ctx, Report& r) {
    const AudioComponentDescription& d = ctx.component.description;
    Instance a(ctx.component.component);
    if (!r.ok(a.status, "opening")) return;
    std::vector<Parameter> params = readParameters(a.au, r);
    // Moved first so that a refusal which puts the unit back to its defaults shows up in the
    // comparison.
    moveParameters(a.au, params);
    CFRef good = saveState(a.au, r);
    // A state that is not a dictionary ends this check without a fault, since state() records that
    // one.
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
    // Each variant starts from a new copy of the good state, so it carries a single damage. The
    // list takes ownership of the copy once it has been changed.
    auto variant = [&](const std::string& what, auto change) {
        CFMutableDictionaryRef m = mutableCopy(good.get());
        change(m);
        damages.push_back({what, CFRef(m)});
    };
    variant("no version", [](CFMutableDictionaryRef m) { removeKey(m, "version"); });
    variant("version 1", [](CFMutableDictionaryRef m) { setNumber(m, "version", 1); });
    // Flipping the lowest bit always gives a different code: a last letter 'b' (0x62) becomes 'c'
    // (0x63).
    variant("another subtype",
            [&](CFMutableDictionaryRef m) { setNumber(m, "subtype", SInt32(d.componentSubType ^ 1)); });
    variant("another manufacturer",
            [&](CFMutableDictionaryRef m) { setNumber(m, "manufacturer", SInt32(d.componentManufacturer ^ 1)); });
    variant("no subtype", [](CFMutableDictionaryRef m) { removeKey(m, "subtype"); });
    variant("no manufacturer", [](CFMutableDictionaryRef m) { removeKey(m, "manufacturer"); });
    // The unit is not put back between rounds, so after one damage has changed it, later rounds
    // can report a difference as well.
    for (const Damage& damage : damages) {
        r.step("restoring " + damage.what);
        OSStatus s = restoreState(a.au, damage.state.get());
        r.expect(s != noErr, "a state with " + damage.what + " was accepted");
        CFRef after = saveState(a.au, r);
        r.expect(after && CFEqual(good.get(), after.get()),
                 "refusing a state with " + damage.what + " changed the unit");
    }
    r.step("a restore of the wrong size");
    // The reference itself is good, so only the size is wrong: 4 bytes cannot hold a 64-bit
    // pointer.
    CFTypeRef ref = good.get();
    r.expect(AudioUnitSetProperty(a.au, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &ref, 4) != noErr,
             "a class-info set of 4 bytes was accepted");
    r.expect(restoreState(a.au, nullptr) != noErr, "a null state was accepted");
    CFRef after = saveState(a.au, r);
    r.expect(after && CFEqual(good.get(), after.get()), "refused restores changed the unit");
    // The 2 are the short set and the null state, tried outside the list: 9 + 2 = 11.
    r.note(std::to_string(damages.size() + 2) + " damaged states refused, the unit unchanged after each");
}

} // namespace validate
} // namespace host
