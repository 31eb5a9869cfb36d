// The checks of tarnby validate: rendering: sizes and rates, bypass, the same
// time stamp, scheduled events. Each sees the component only through the
// platform's C calls and records every fault it meets with the reason.
#include "UnitProperty.h"
#include "ValidateChecks.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

#include <cmath>

namespace host {
namespace validate {

// ---- rendering ----

namespace {

// The blocks of a sequence joined end to end. ok starts true and an early return clears it; all
// then stops before the failed block and must not be compared.
struct RenderRun {
    Block all;
    bool ok = true;
};

// Renders the sizes one after the other on a fresh rig and joins the output, so that runs cut into
// different blocks can be compared frame by frame. inPlace has three meanings: negative leaves the
// unit's setting alone, 0 switches it off and 1 on.
RenderRun renderSequence(const Context& ctx, double rate, UInt32 channels, const std::vector<UInt32>& sizes,
                         bool hostBuffers, int inPlace, Report& r) {
    RenderRun run;
    UInt32 maxSize = 0;
    // The largest block becomes the rig's maximum: 4096 for the mixed list in render, 512 for the
    // even one.
    for (UInt32 s : sizes) maxSize = std::max(maxSize, s);
    Rig rig(ctx.component.component, rate, channels, maxSize);
    if (rig.setup(r) != noErr) return run.ok = false, run;
    // Set before initializing. A refusal is not recorded as a fault, because the property is
    // optional; the caller sees ok false and skips the comparison.
    if (inPlace >= 0) {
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
        // A block starts where the last one ended: 0, 1, 8, 72, 405 and so on for the mixed list.
        t += frames;
    }
    return run;
}

} // namespace

// The mixed sizes in the unit's own buffers are the reference, and the other runs at the same rate
// are compared with it. A fault in the reference can therefore show up in several messages.
void render(const Context& ctx, Report& r) {
    UInt32 channels;
    {
        Instance probe(ctx.component.component);
        if (!r.ok(probe.status, "opening an instance")) return;
        channels = channelsFor(probe.au);
    }
    // Jumps from 1 to 4096 and back, with odd lengths between, bring out state that is kept per
    // render instead of per frame. The sum is 5523 frames.
    const std::vector<UInt32> odd = {1, 7, 64, 333, 512, 4096, 1, 509};
    UInt32 total = 0;
    for (UInt32 s : odd) total += s;
    // The same 5523 frames as 10 blocks of 512 and one of 403, so that both outputs have the same
    // length.
    std::vector<UInt32> even(total / 512, 512);
    if (total % 512) even.push_back(total % 512);
    int renders = 0;
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        r.step("rendering at " + num(rate) + " Hz");
        RenderRun unitBuffers = renderSequence(ctx, rate, channels, odd, false, -1, r);
        RenderRun hostBuffers = renderSequence(ctx, rate, channels, odd, true, -1, r);
        RenderRun blocks = renderSequence(ctx, rate, channels, even, false, -1, r);
        // 8 mixed renders twice and 11 even ones make 27 for a rate; both in-place runs bring it
        // to 43.
        renders += static_cast<int>(2 * odd.size() + even.size());
        // The failed run has already recorded its fault, and comparing a shortened output would
        // add a misleading one.
        if (!unitBuffers.ok || !hostBuffers.ok || !blocks.ok) continue;
        long bad = firstNonFinite(unitBuffers.all);
        r.expect(bad < 0, "output not finite at frame " + std::to_string(bad) + " (" + num(rate) + " Hz)");
        long d = firstDifference(unitBuffers.all, hostBuffers.all);
        r.expect(d < 0, "the unit's own buffers and the host's give different output from frame " + std::to_string(d) +
                            " (" + num(rate) + " Hz)");
        d = firstDifference(unitBuffers.all, blocks.all);
        r.expect(d < 0, "renders of 1, 7, 64, 333, ... frames and of 512 differ from frame " + std::to_string(d) +
                            " (" + num(rate) + " Hz)");
        // Both settings use the host's buffers, so against the hostBuffers run only the in-place
        // switch has changed.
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

// Compares the output with inputSample at the absolute frame and not with a second render, so a
// bypass that delays the sound by a single frame fails too.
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
    // Switched on before initializing, so that the first block is bypassed already, with no
    // earlier sound to die away.
    if (!r.ok(setBypass(1), "switching bypass on") || !r.ok(rig.initialize(), "initializing")) return;
    // Starts at 0, so a failed read counts as not switched on.
    UInt32 on = 0;
    size = sizeof on;
    AudioUnitGetProperty(rig.au(), kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &on, &size);
    r.expect(on == 1, "bypass reads " + std::to_string(on) + " after switching it on");
    // The lambda captures t by reference, so time runs on through the changes of buffers and
    // bypass: 4 blocks, 4 blocks, 1 through the effect, then 2 more.
    Float64 t = 0;
    auto expectInput = [&](int blocks, bool hostBuffers) {
        for (int i = 0; i < blocks; ++i, t += kBlock) {
            Block b;
            if (!r.ok(rig.render(t, kBlock, b, hostBuffers, r), "rendering bypassed")) return;
            for (UInt32 c = 0; c < channels; ++c)
                for (UInt32 k = 0; k < kBlock; ++k)
                    if (b.channels[c][k] != inputSample(c, t + k)) {
                        // One fault and out, as a wrong bypass could otherwise report nearly the
                        // whole block frame by frame.
                        r.fail("bypassed output differs from the input at frame " + std::to_string(t + k) +
                               ", channel " + std::to_string(c));
                        return;
                    }
        }
    };
    expectInput(4, false);
    expectInput(4, true);
    r.step("bypass off and on while rendering");
    // What the effect should sound like is unknown here, so finite output is all that can be
    // asked.
    if (r.ok(setBypass(0), "switching bypass off while initialized")) {
        Block b;
        if (r.ok(rig.render(t, kBlock, b, false, r), "rendering after bypass"))
            r.expect(firstNonFinite(b) < 0, "output after bypass is not finite");
        // Time moves on even after a failed render, so the next block does not repeat its time
        // stamp.
        t += kBlock;
    }
    // The block before went through the effect, and the very next one must be the bare input from
    // its first frame: a fade between the two would fail.
    if (r.ok(setBypass(1), "switching bypass on again")) expectInput(2, false);
    r.note("10 bypassed renders give the input bit for bit; bypass switches while initialized");
}

// Both rigs get the same renders, except that a renders time 0 twice. If the repeat moved a's
// state on, its later blocks part from b's.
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
    // The repeat has to succeed, but its output is not compared. A failure is recorded and the
    // following blocks are still looked at.
    r.ok(a.render(0, kBlock, again, false, r), "rendering the same time stamp again");
    // Three blocks are compared because a disturbed state need not be heard in the first. The
    // first difference ends the check, as later ones may just follow from it.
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

namespace {

// The first writable parameter with a range, for the checks that move one.
const Parameter* movable(const std::vector<Parameter>& params) {
    // The pointer goes into the caller's vector, which must stay alive and unchanged while it is
    // used. The answer is null when nothing can be moved.
    for (const Parameter& p : params)
        if ((p.info.flags & kAudioUnitParameterFlag_IsWritable) && p.info.maxValue > p.info.minValue) return &p;
    return nullptr;
}

AudioUnitParameterValue valueOf(AudioUnit au, AudioUnitParameterID id) {
    // NaN equals nothing, so when the get fails the caller's comparison fails as well.
    AudioUnitParameterValue x = NAN;
    AudioUnitGetParameter(au, id, kAudioUnitScope_Global, 0, &x);
    return x;
}

AudioUnitParameterEvent immediateEvent(AudioUnitParameterID id, UInt32 offset, float value) {
    // Zeroed first, so that the element and the other fields not set below are 0.
    AudioUnitParameterEvent ev{};
    ev.scope = kAudioUnitScope_Global;
    ev.parameter = id;
    ev.eventType = kParameterEvent_Immediate;
    ev.eventValues.immediate.bufferOffset = offset;
    ev.eventValues.immediate.value = value;
    return ev;
}

// An event at a frame of the render in a, against b's render split there
// with the change set between the two halves.
void immediateAgainstSplit(Rig& a, Rig& b, const Parameter& p, const AudioUnitParameterEvent& ev, Report& r) {
    // Both rigs must be fresh, so that they start at time 0 in the same state. Afterwards a stands
    // at kBlock, where scheduledEvents lets the ramps begin.
    const UInt32 offset = ev.eventValues.immediate.bufferOffset;
    const float v = ev.eventValues.immediate.value;
    Block scheduled, head, tail, split;
    if (!r.ok(AudioUnitScheduleParameters(a.au(), &ev, 1), "scheduling an immediate event") ||
        !r.ok(a.render(0, kBlock, scheduled, false, r), "rendering with an immediate event"))
        return;
    // Compared exactly: the float that went in with the event has to come back.
    r.expect(valueOf(a.au(), p.id) == v, "after an immediate event to " + num(v) + ", parameter " + p.name + " reads " +
                                             num(valueOf(a.au(), p.id)));
    // With an offset of 100 this gives frames 0 to 99 at the old value, and the second render
    // gives the other kBlock - 100 at the new one. Joined, they are as long as the scheduled
    // block.
    r.ok(b.render(0, offset, head, false, r), "rendering");
    AudioUnitSetParameter(b.au(), p.id, kAudioUnitScope_Global, 0, v, 0);
    r.ok(b.render(offset, kBlock - offset, tail, false, r), "rendering");
    append(split, head);
    append(split, tail);
    long d = firstDifference(scheduled, split);
    r.expect(d < 0, "an event at frame " + std::to_string(offset) +
                        " does not sound as a change there: output differs from frame " + std::to_string(d));
}

// A ramp that ends inside the render at t, then one longer than the render
// after it; answers the time after both.
Float64 ramps(Rig& a, const Parameter& p, Float64 t, Report& r) {
    AudioUnitParameterEvent ramp{};
    ramp.scope = kAudioUnitScope_Global;
    ramp.parameter = p.id;
    ramp.eventType = kParameterEvent_Ramped;
    ramp.eventValues.ramp.startBufferOffset = 0;
    // Shorter than the block, so the ramp is over when the render returns and the parameter must
    // read the end value exactly.
    ramp.eventValues.ramp.durationInFrames = 256;
    ramp.eventValues.ramp.startValue = p.info.minValue;
    ramp.eventValues.ramp.endValue = p.info.maxValue;
    Block out;
    if (r.ok(AudioUnitScheduleParameters(a.au(), &ramp, 1), "scheduling a ramp") &&
        r.ok(a.render(t, kBlock, out, false, r), "rendering a ramp")) {
        r.expect(firstNonFinite(out) < 0, "a ramp gives output that is not finite");
        r.expect(valueOf(a.au(), p.id) == p.info.maxValue, "after a ramp to " + num(p.info.maxValue) +
                                                               " that ends inside the render, " + p.name + " reads " +
                                                               num(valueOf(a.au(), p.id)));
    }
    t += kBlock;
    // Four blocks long while one is rendered, so the ramp is still under way at the end and no
    // value can be asked for. It starts at the maximum, where the first ramp stopped.
    ramp.eventValues.ramp.durationInFrames = 4 * kBlock;
    ramp.eventValues.ramp.startValue = p.info.maxValue;
    ramp.eventValues.ramp.endValue = p.info.defaultValue;
    if (r.ok(AudioUnitScheduleParameters(a.au(), &ramp, 1), "scheduling a ramp longer than the render") &&
        r.ok(a.render(t, kBlock, out, false, r), "rendering a ramp longer than the render"))
        r.expect(firstNonFinite(out) < 0, "a long ramp gives output that is not finite");
    // t has moved on once already, so a start at kBlock answers 3 * kBlock.
    return t + kBlock;
}

// An event past the render's end is harmless; bad events are refused.
void eventsOutside(Rig& a, AudioUnitParameterEvent ev, Float64 t, Report& r) {
    Block out;
    // ev is a copy, so the caller's event keeps its offset. The event lies ten blocks on while one
    // is rendered. The unit may refuse it, but if it takes it the render must still succeed.
    ev.eventValues.immediate.bufferOffset = 10 * kBlock;
    if (AudioUnitScheduleParameters(a.au(), &ev, 1) == noErr)
        r.ok(a.render(t, kBlock, out, false, r), "rendering with an event after its end");
    AudioUnitParameterEvent wrong = ev;
    wrong.parameter = 0x7FFFFFF0;
    r.expect(AudioUnitScheduleParameters(a.au(), &wrong, 1) != noErr, "an event for an unknown parameter was taken");
    // Starts from ev again, so that the parameter is valid and the type is the one thing wrong.
    wrong = ev;
    wrong.eventType = 7;
    r.expect(AudioUnitScheduleParameters(a.au(), &wrong, 1) != noErr, "an event of type 7 was taken");
    r.expect(AudioUnitScheduleParameters(a.au(), nullptr, 1) != noErr, "a null event list was taken");
}

} // namespace

// Leaving with a note is no fault here: a unit need not take scheduled events or have a parameter
// to move.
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
    // A quarter of the way up the range, which is 2 for a range of 0 to 8.
    const float v = p->info.minValue + (p->info.maxValue - p->info.minValue) * 0.25f;

    r.step("an immediate event inside a render");
    Rig a(ctx.component.component, kRate, channels, kBlock), b(ctx.component.component, kRate, channels, kBlock);
    if (a.setup(r) != noErr || b.setup(r) != noErr || !r.ok(a.initialize(), "initializing") ||
        !r.ok(b.initialize(), "initializing"))
        return;
    const AudioUnitParameterEvent ev = immediateEvent(p->id, 100, v);
    immediateAgainstSplit(a, b, *p, ev, r);
    r.step("ramps");
    const Float64 t = ramps(a, *p, kBlock, r);
    r.step("events outside the render and bad events");
    eventsOutside(a, ev, t, r);
    r.note(
        "an immediate event acts at its frame as a change there does; ramps end at their value; 3 bad events refused");
}

} // namespace validate
} // namespace host
