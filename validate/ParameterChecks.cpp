// The checks of tarnby validate: every parameter's info, range, strings and
// values. Each sees the component only through the platform's C calls and
// records every fault it meets with the reason.
#include "UnitProperty.h"
#include "ValidateChecks.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

#include <cmath>

namespace host {
namespace validate {

// ---- parameters ----

void parameters(const Context& ctx, Report& r) {
    // Nothing is rendered or initialized here: the values are set and read on an instance that has
    // only been opened.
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
        // The list need not be in order of ID, so the highest is tracked for the unknown ID tried
        // at the end.
        highest = std::max(highest, p.id);
        // Compares with the earlier entries only, so a pair with the same ID is reported once and
        // not from both sides.
        for (size_t k = 0; k < i; ++k)
            r.expect(params[k].id != p.id, "parameter " + std::to_string(p.id) + " is listed twice");
        r.expect(!p.name.empty(), who + " has no name");
        r.expect(in.flags & kAudioUnitParameterFlag_IsReadable, who + " is not readable");
        // The order test already fails for NaN, but an infinite maximum would pass it, hence
        // isfinite. Equal bounds are allowed.
        r.expect(std::isfinite(in.minValue) && std::isfinite(in.maxValue) && std::isfinite(in.defaultValue) &&
                     in.minValue <= in.defaultValue && in.defaultValue <= in.maxValue,
                 who + ": min " + num(in.minValue) + ", default " + num(in.defaultValue) + ", max " + num(in.maxValue));
        // NaN equals nothing, so a get that answers noErr without writing a value fails the
        // comparison below.
        AudioUnitParameterValue v = NAN;
        if (r.ok(AudioUnitGetParameter(au, p.id, kAudioUnitScope_Global, 0, &v), "getting " + who))
            r.expect(v == in.defaultValue, who + " starts at " + num(v) + ", its default is " + num(in.defaultValue));
        if (in.flags & kAudioUnitParameterFlag_IsWritable) {
            // The default comes last, so a parameter that takes its values is back at its default
            // when the next one is looked at.
            for (float bound : {in.minValue, in.maxValue, in.defaultValue}) {
                if (!r.ok(AudioUnitSetParameter(au, p.id, kAudioUnitScope_Global, 0, bound, 0),
                          "setting " + who + " to " + num(bound)))
                    continue;
                v = NAN;
                // The status is not needed: if the get fails and leaves v alone, v is still NaN
                // and the comparison reports it.
                AudioUnitGetParameter(au, p.id, kAudioUnitScope_Global, 0, &v);
                // Exact equality, so a unit that rounds or rescales its bounds on the way in and
                // out is reported.
                r.expect(v == bound, who + " set to " + num(bound) + " reads " + num(v));
            }
        }
        UInt32 size = 0;
        Boolean writable = false;
        // For this property the parameter's ID goes in as the element. An error just means there
        // are no value strings, which is allowed.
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
                // An indexed parameter needs a string for every whole step, both ends included:
                // 0..3 gives (3 - 0) + 1 = 4.
                if (in.unit == kAudioUnitParameterUnit_Indexed)
                    r.expect(n == static_cast<CFIndex>(in.maxValue - in.minValue) + 1,
                             who + " is indexed " + num(in.minValue) + ".." + num(in.maxValue) + " but has " +
                                 std::to_string(n) + " value strings");
            }
            // The array a get hands over belongs to the caller, so it is released even when its
            // contents were found wrong. It is still null if the get gave nothing.
            if (strings) CFRelease(strings);
        }
    }
    r.step("unknown parameters");
    // One above the highest listed ID, so it is not in the list; with an empty list this is 1.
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
    // A listed ID is used where there is one, so that the scope is the only thing wrong with the
    // call.
    r.expect(AudioUnitGetParameter(au, params.empty() ? 0 : params[0].id, 9, 0, &v) != noErr,
             "a parameter in scope 9 answers noErr");
    // Skipped for an empty list, since an unknown ID would be refused anyway and say nothing about
    // the null pointer.
    if (!params.empty())
        r.expect(AudioUnitGetParameter(au, params[0].id, kAudioUnitScope_Global, 0, nullptr) != noErr,
                 "a get with no value pointer answers noErr");
    r.note(std::to_string(params.size()) +
           " parameters: info, range, default, and set and read back at min, max and default");
}

} // namespace validate
} // namespace host
