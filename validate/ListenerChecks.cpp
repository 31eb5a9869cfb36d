// The checks of tarnby validate: property, event and render listeners, and
// reset. Each sees the component only through the platform's C calls and
// records every fault it meets with the reason.
#include "UnitProperty.h"
#include "ValidateChecks.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

#include <atomic>

namespace host {
namespace validate {

// ---- listeners ----

void listeners(const Context& ctx, Report& r) {
    // The check sets one property again and again and compares how often the listeners were called
    // before and after each step: both added, one removed, both removed, then an event listener on
    // the same property.
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening")) return;
    AudioUnit au = inst.au;
    Heard one, two;
    one.unit = two.unit = au;
    UInt32 frames = 2048;
    auto setFrames = [&] {
        // A new value every time, 2049 on the first call, 2050 on the next, because a unit may
        // stay silent when a property is set to the value it already has.
        ++frames;
        return AudioUnitSetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames,
                                    sizeof frames);
    };
    const AudioUnitPropertyID id = kAudioUnitProperty_MaximumFramesPerSlice;
    if (!r.ok(AudioUnitAddPropertyListener(au, id, Heard::Proc, &one), "adding a property listener") ||
        !r.ok(AudioUnitAddPropertyListener(au, id, Heard::Proc, &two), "adding a second listener"))
        return;
    r.ok(setFrames(), "changing the maximum frames");
    // At least one call, not exactly one: a unit that announces the same change twice still
    // passes.
    r.expect(one.calls >= 1 && two.calls >= 1, "a change of the maximum frames reached " +
                                                   std::to_string(one.calls.load()) + " and " +
                                                   std::to_string(two.calls.load()) + " times the two listeners");
    r.expect(!one.wrong && !two.wrong, "a listener was called with another unit, property or scope");
    // The counts so far may be above one, so the later steps compare with these and not with fixed
    // numbers.
    int before1 = one.calls, before2 = two.calls;
    // Removal by proc and user data is an optional selector; a unit without it skips this part and
    // keeps both listeners to the end.
    if (AudioComponentInstanceCanDo(au, kAudioUnitRemovePropertyListenerWithUserDataSelect)) {
        r.ok(AudioUnitRemovePropertyListenerWithUserData(au, id, Heard::Proc, &one), "removing the first listener");
        // The result is not reported here, but a failed set would show up just below, where the
        // second listener must have been called again.
        setFrames();
        r.expect(one.calls == before1, "a removed listener was called");
        r.expect(two.calls > before2, "removing one listener silenced the other");
        r.ok(AudioUnitRemovePropertyListenerWithUserData(au, id, Heard::Proc, &two), "removing the second listener");
        before2 = two.calls;
        setFrames();
        r.expect(two.calls == before2, "a removed listener was called");
        r.step("removing a listener that was never added");
        // Same proc, but user data that no listener was added with. Units may answer this
        // differently, so the result is ignored and the call only has to come back.
        AudioUnitRemovePropertyListenerWithUserData(au, id, Heard::Proc, &frames);
    }
    r.step("adding a null listener");
    r.expect(AudioUnitAddPropertyListener(au, id, nullptr, nullptr) != noErr, "a null listener proc was accepted");
    setFrames();

    r.step("an event listener");
    HeardEvent heard;
    // The event listener is served by this thread's run loop, so nothing reaches heard until the
    // loop is run below. It keeps the address of heard, which is why it is disposed of before
    // heard leaves scope.
    AUEventListenerRef listener = nullptr;
    if (r.ok(AUEventListenerCreate(HeardEvent::Proc, &heard, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0.01f, 0.0f,
                                   &listener),
             "creating an event listener")) {
        AudioUnitEvent ev{};
        ev.mEventType = kAudioUnitEvent_PropertyChange;
        ev.mArgument.mProperty = AudioUnitProperty{au, id, kAudioUnitScope_Global, 0};
        if (r.ok(AUEventListenerAddEventType(listener, nullptr, &ev), "adding a property event")) {
            setFrames();
            // Waits in turns of at most 0.02 s and stops at the first event, so a silent unit
            // costs about 50 x 0.02 = 1 s. A single turn could end before the event has come
            // through.
            for (int i = 0; i < 50 && heard.calls == 0; ++i) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true);
            r.expect(heard.calls > 0, "an event listener heard nothing of a property change");
            // Takes the same object, here null, and the same event as the add did, since these
            // together identify the registration.
            r.ok(AUEventListenerRemoveEventType(listener, nullptr, &ev), "removing the property event");
        }
        r.ok(AUListenerDispose(listener), "disposing of the event listener");
    }
    r.note("property listeners called on a change and silent once removed; an event listener hears the change");
}

namespace {

// Counts the calls made to one registration. Its address is the refCon, so two objects with the
// same Proc are told apart. The counters are atomic because a unit may call from another thread
// than the one that reads them.
struct Notified {
    std::atomic<int> pre{0}, post{0}, wrong{0};
    static OSStatus Proc(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32,
                         UInt32 frames, AudioBufferList* data) {
        auto* self = static_cast<Notified*>(refCon);
        // Every render in renderNotify asks for kBlock frames, so another count is a wrong
        // argument. Faults are counted and not reported here, as the callback may run inside a
        // render.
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

} // namespace

void renderNotify(const Context& ctx, Report& r) {
    // This instance only answers questions, namely whether notifications are supported and how
    // many channels to use. The renders run on the rig's own unit.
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
    // t moves on by one block per render and is left at 3 * kBlock, so the render after the
    // removal carries on where these end.
    Float64 t = 0;
    for (int i = 0; i < 3; ++i, t += kBlock)
        if (!r.ok(rig.render(t, kBlock, b, false, r), "rendering with render notifications")) return;
    // Exactly three here, unlike the property listeners: one call before and one after each render
    // is what hosts count on.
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
    // By now both registrations are gone, so the unit no longer holds the address of one or two,
    // which are destroyed before the rig.
    r.ok(AudioUnitRemoveRenderNotify(rig.au(), Notified::Proc, &two), "removing the second render notification");
    r.note("two render notifications called before and after each render, silent once removed");
}

void reset(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening")) return;
    UInt32 channels = channelsFor(probe.au);
    r.step("a reset before initializing");
    AudioUnitReset(probe.au, kAudioUnitScope_Global, 0); // may be refused; must answer
    // Two rigs with the same rate, channels and block: a gets a history and then a reset, b stays
    // fresh as the reference.
    Rig a(ctx.component.component, kRate, channels, kBlock), b(ctx.component.component, kRate, channels, kBlock);
    if (a.setup(r) != noErr || b.setup(r) != noErr || !r.ok(a.initialize(), "initializing") ||
        !r.ok(b.initialize(), "initializing"))
        return;
    const int blocks = 40;
    Block x, y;
    for (int i = 0; i < blocks; ++i)
        if (!r.ok(a.render(i * kBlock, kBlock, x, false, r), "rendering")) return;
    if (!r.ok(AudioUnitReset(a.au(), kAudioUnitScope_Global, 0), "resetting")) return;
    // Unit b renders its first block at the stamp a has reached, 40 * kBlock, so both are asked
    // for the same stretch of time. Starting b at 0 would compare different stretches.
    for (int i = blocks; i < blocks + 4; ++i) {
        if (!r.ok(a.render(i * kBlock, kBlock, x, false, r), "rendering after the reset") ||
            !r.ok(b.render(i * kBlock, kBlock, y, false, r), "rendering"))
            return;
        // Negative when the blocks are equal, else the place of the first difference. In the
        // message it counts from the reset: i = 41 and d = 5 give kBlock + 5.
        long d = firstDifference(x, y);
        if (!r.expect(d < 0, "after a reset the output differs from a fresh instance's at frame " +
                                 std::to_string((i - blocks) * kBlock + d)))
            return;
    }
    r.note("after " + std::to_string(blocks * kBlock) + " frames and a reset the unit sounds as a fresh one");
}

} // namespace validate
} // namespace host
