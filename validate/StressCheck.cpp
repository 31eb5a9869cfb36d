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
#include <utility>
#include <vector>

namespace host {
namespace validate {

// ---- the concurrency stress ----

namespace {

struct Tag {
    std::atomic<unsigned long> mixed{0};
    std::atomic<unsigned long> calls{0};
};

Tag gTagA, gTagB;

// The render callback the stress swaps in, one per tag: it counts its calls,
// and those that came with another callback's refCon.
template <Tag& kTag>
OSStatus input(void* refCon, AudioUnitRenderActionFlags* f, const AudioTimeStamp* t, UInt32 bus, UInt32 n,
               AudioBufferList* data) {
    if (refCon != &kTag) kTag.mixed.fetch_add(1, std::memory_order_relaxed);
    kTag.calls.fetch_add(1, std::memory_order_relaxed);
    Source s;
    return Source::Proc(&s, f, t, bus, n, data);
}

// The threads of the stress, each calling one kind of thing on one
// initialized instance until told to stop; every failed call is counted, the
// first kept with its status.
class Stress {
public:
    Stress(AudioComponent component, AudioUnit unit, UInt32 channels, std::vector<Parameter> params)
        : mComponent(component), mUnit(unit), mChannels(channels), mParams(std::move(params)),
          mCustom(customControls(unit)) {}

    // All of them at once for that long.
    void run(double seconds) {
        std::vector<std::thread> threads;
        for (void (Stress::*loop)() :
             {&Stress::renderLoop, &Stress::parameterLoop, &Stress::customLoop, &Stress::stateLoop,
              &Stress::listenerLoop, &Stress::callbackLoop, &Stress::switchLoop, &Stress::openCloseLoop})
            threads.emplace_back(loop, this);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        mStop = true;
        for (auto& t : threads) t.join();
    }

    unsigned long calls() const { return mOps.load(); }
    unsigned long failures() const { return mFailures.load(); }
    unsigned long renders() const { return mRenders.load(); }
    const std::string& firstFailure() const { return mFirstFailure; }

private:
    void expectOk(OSStatus s, const char* what) {
        mOps.fetch_add(1, std::memory_order_relaxed);
        if (s == noErr || mFailures.fetch_add(1) != 0) return;
        std::lock_guard<std::mutex> hold(mFirstLock);
        mFirstFailure = std::string(what) + ": " + statusText(s);
    }

    // Renders one block after another into the host's buffers.
    void renderLoop() {
        std::vector<std::vector<float>> buffers(mChannels, std::vector<float>(kBlock));
        std::vector<unsigned char> listBytes(sizeof(AudioBufferList) + mChannels * sizeof(AudioBuffer));
        auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
        Float64 t = 0;
        while (!mStop) {
            list->mNumberBuffers = mChannels;
            for (UInt32 c = 0; c < mChannels; ++c)
                list->mBuffers[c] = AudioBuffer{1, kBlock * sizeof(float), buffers[c].data()};
            AudioTimeStamp stamp{};
            stamp.mSampleTime = t;
            stamp.mFlags = kAudioTimeStampSampleTimeValid;
            AudioUnitRenderActionFlags flags = 0;
            expectOk(AudioUnitRender(mUnit, &flags, &stamp, 0, kBlock, list), "rendering");
            mRenders.fetch_add(1, std::memory_order_relaxed);
            t += kBlock;
        }
    }

    // Sets and gets parameters at random values within their ranges.
    void parameterLoop() {
        std::mt19937 rng(1);
        while (!mStop && !mParams.empty()) {
            const Parameter& p = mParams[rng() % mParams.size()];
            std::uniform_real_distribution<float> value(p.info.minValue, p.info.maxValue);
            expectOk(AudioUnitSetParameter(mUnit, p.id, kAudioUnitScope_Global, 0, value(rng), 0),
                     "setting a parameter");
            AudioUnitParameterValue v;
            expectOk(AudioUnitGetParameter(mUnit, p.id, kAudioUnitScope_Global, 0, &v), "getting a parameter");
        }
    }

    // Sets the unit's own float properties to their values and half of them.
    void customLoop() {
        std::mt19937 rng(2);
        while (!mStop && !mCustom.empty()) {
            auto [id, v] = mCustom[rng() % mCustom.size()];
            float x = (rng() & 1) ? v : v * 0.5f;
            expectOk(AudioUnitSetProperty(mUnit, id, kAudioUnitScope_Global, 0, &x, sizeof x),
                     "setting a mCustom property");
        }
    }

    // Saves the state and restores it.
    void stateLoop() {
        while (!mStop) {
            CFPropertyListRef s = nullptr;
            UInt32 size = sizeof s;
            OSStatus st =
                AudioUnitGetProperty(mUnit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &s, &size);
            expectOk(st, "saving the state");
            if (st == noErr && s) {
                expectOk(restoreState(mUnit, s), "restoring the state");
                CFRelease(s);
            }
        }
    }

    // Adds and removes a property listener, makes event listeners and drops them.
    void listenerLoop() {
        Heard heard;
        heard.unit = mUnit;
        HeardEvent events;
        bool withUserData = AudioComponentInstanceCanDo(mUnit, kAudioUnitRemovePropertyListenerWithUserDataSelect);
        while (!mStop) {
            if (withUserData) {
                expectOk(AudioUnitAddPropertyListener(mUnit, kAudioUnitProperty_PresentPreset, Heard::Proc, &heard),
                         "adding a property listener");
                expectOk(AudioUnitRemovePropertyListenerWithUserData(mUnit, kAudioUnitProperty_PresentPreset,
                                                                     Heard::Proc, &heard),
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
                AudioUnitParameter{mUnit, mParams.empty() ? 0 : mParams[0].id, kAudioUnitScope_Global, 0};
            expectOk(AUEventListenerAddEventType(l, nullptr, &ev), "adding an event");
            ev.mEventType = kAudioUnitEvent_PropertyChange;
            ev.mArgument.mProperty =
                AudioUnitProperty{mUnit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0};
            expectOk(AUEventListenerAddEventType(l, nullptr, &ev), "adding an event");
            expectOk(AUEventListenerRemoveEventType(l, nullptr, &ev), "removing an event");
            expectOk(AUListenerDispose(l), "disposing of an event listener");
        }
    }

    // Swaps the render callback between two whose refCon each knows.
    void callbackLoop() {
        bool a = true;
        while (!mStop) {
            AURenderCallbackStruct cb =
                a ? AURenderCallbackStruct{input<gTagA>, &gTagA} : AURenderCallbackStruct{input<gTagB>, &gTagB};
            a = !a;
            expectOk(AudioUnitSetProperty(mUnit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                                          sizeof cb),
                     "swapping the render callback");
        }
    }

    // Resets, and switches bypass and in-place processing where the unit lets it.
    void switchLoop() {
        UInt32 on = 0;
        UInt32 size = 0;
        Boolean writable = false;
        bool haveBypass = AudioUnitGetPropertyInfo(mUnit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0,
                                                   &size, &writable) == noErr;
        // In-place processing is switched too where the unit lets a host do
        // so while it mRenders; a unit may keep it fixed once initialized.
        UInt32 inPlace = 1;
        bool switchInPlace = AudioUnitSetProperty(mUnit, kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global,
                                                  0, &inPlace, sizeof inPlace) == noErr;
        while (!mStop) {
            expectOk(AudioUnitReset(mUnit, kAudioUnitScope_Global, 0), "resetting");
            if (haveBypass) {
                on ^= 1;
                expectOk(AudioUnitSetProperty(mUnit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &on,
                                              sizeof on),
                         "switching bypass");
            }
            if (switchInPlace) {
                inPlace ^= 1;
                expectOk(AudioUnitSetProperty(mUnit, kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0,
                                              &inPlace, sizeof inPlace),
                         "switching in-place processing");
            }
            std::this_thread::yield();
        }
    }

    // Opens and closes other instances of the component.
    void openCloseLoop() {
        while (!mStop) {
            AudioUnit other = nullptr;
            OSStatus st = AudioComponentInstanceNew(mComponent, &other);
            expectOk(st, "opening another instance");
            if (st == noErr) expectOk(AudioComponentInstanceDispose(other), "closing another instance");
        }
    }

    const AudioComponent mComponent;
    const AudioUnit mUnit;
    const UInt32 mChannels;
    const std::vector<Parameter> mParams;
    const std::vector<std::pair<AudioUnitPropertyID, float>> mCustom;
    std::atomic<bool> mStop{false};
    std::atomic<unsigned long> mOps{0}, mFailures{0}, mRenders{0};
    std::mutex mFirstLock;
    std::string mFirstFailure;
};

} // namespace

void stress(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening")) return;
    UInt32 channels = channelsFor(probe.au);
    std::vector<Parameter> params = readParameters(probe.au, r);
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr || !r.ok(rig.initialize(), "initializing")) return;

    Stress stress(ctx.component.component, rig.au(), channels, std::move(params));
    r.step("the stress, " + num(ctx.options.seconds) + " s");
    stress.run(ctx.options.seconds);
    if (stress.failures())
        r.fail(std::to_string(stress.failures()) + " of " + std::to_string(stress.calls()) +
               " calls failed, the first " + stress.firstFailure());
    unsigned long mixed = gTagA.mixed + gTagB.mixed;
    r.expect(mixed == 0, "the render callback was called with the other callback's refCon " + std::to_string(mixed) +
                             " times of " + std::to_string(gTagA.calls + gTagB.calls));
    r.expect(stress.renders() > 0, "no render completed");
    r.note(std::to_string(stress.calls()) + " calls in " + num(ctx.options.seconds) + " s on 8 threads (" +
           std::to_string(stress.renders()) + " renders of 512 frames), none failed, no callback mixed");
}

} // namespace validate
} // namespace host
