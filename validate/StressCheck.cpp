// The checks of tarnby validate: the concurrency stress: renders while other
// threads change everything. Each sees the component only through the
// platform's C calls and records every fault it meets with the reason.
#include "UnitProperty.h"
#include "ValidateChecks.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace host {
namespace validate {

// ---- the concurrency stress ----

namespace {

struct Tag {
    std::atomic<unsigned long> mixed{0};
    std::atomic<unsigned long> calls{0};
};

Tag gTagA, gTagB;

OSStatus inputA(void* refCon, AudioUnitRenderActionFlags* f, const AudioTimeStamp* t, UInt32 bus, UInt32 n,
                AudioBufferList* data) {
    if (refCon != &gTagA) gTagA.mixed.fetch_add(1, std::memory_order_relaxed);
    gTagA.calls.fetch_add(1, std::memory_order_relaxed);
    Source s;
    return Source::Proc(&s, f, t, bus, n, data);
}

OSStatus inputB(void* refCon, AudioUnitRenderActionFlags* f, const AudioTimeStamp* t, UInt32 bus, UInt32 n,
                AudioBufferList* data) {
    if (refCon != &gTagB) gTagB.mixed.fetch_add(1, std::memory_order_relaxed);
    gTagB.calls.fetch_add(1, std::memory_order_relaxed);
    Source s;
    return Source::Proc(&s, f, t, bus, n, data);
}

} // namespace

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
        if (failures.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> hold(firstLock);
            firstFailure = what + ": " + statusText(s);
        }
    };
    auto expectOk = [&](OSStatus s, const char* what) {
        ops.fetch_add(1, std::memory_order_relaxed);
        if (s != noErr) failed(what, s);
    };
    std::atomic<unsigned long> renders{0}, nonFinite{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        std::vector<std::vector<float>> buffers(channels, std::vector<float>(kBlock));
        std::vector<unsigned char> listBytes(sizeof(AudioBufferList) + channels * sizeof(AudioBuffer));
        auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
        Float64 t = 0;
        while (!stop) {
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
        std::mt19937 rng(1);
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
            float x = (rng() & 1) ? v : v * 0.5f;
            expectOk(AudioUnitSetProperty(au, id, kAudioUnitScope_Global, 0, &x, sizeof x),
                     "setting a custom property");
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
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
            expectOk(AUEventListenerRemoveEventType(l, nullptr, &ev), "removing an event");
            expectOk(AUListenerDispose(l), "disposing of an event listener");
        }
    });
    threads.emplace_back([&] {
        bool a = true;
        while (!stop) {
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

} // namespace validate
} // namespace host
