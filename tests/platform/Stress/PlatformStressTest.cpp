// The real component under a host that does everything at once, through the
// host calls only: one thread renders 48000 Hz stereo in 512-frame blocks
// while others set parameters and band values, save and restore the state,
// name presets, add and remove property and event listeners, swap the render
// callback, reset, toggle bypass and in-place processing, and open, render
// and close other instances. Its worth is in the thread-sanitizer build,
// which sees any data race the mix reaches; everywhere it also checks that
// every call answered noErr and that the render never mixed one source's
// proc with another's refCon.
//
// TARNBY_STRESS_SECONDS sets how long it runs (default 2).
#include "BundleRegistration.h"
#include "StreamFormats.h"
#include "TarnbyIdentity.h"

#include <AudioToolbox/AudioToolbox.h>
#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UInt32 kFrames = 512;
constexpr Float64 kRate = 48000.0;
constexpr UInt32 kFirstBandProperty = kProperty_Band0;

// Text that atof can't read gives 0, and so does "0", so both fall back to 2 seconds like an unset
// variable. Values above 60 fall back as well instead of being capped: "90" runs for 2 seconds,
// "0.5" for half a second.
double Seconds()
{
    const char* s = std::getenv("TARNBY_STRESS_SECONDS");
    const double v = s != nullptr ? std::atof(s) : 2.0;
    return v > 0 && v <= 60 ? v : 2.0;
}

// The function-local static registers the bundle once, and its initialisation is thread-safe. A
// refused registration is kept as null for the rest of the process.
AudioComponent Tarnby()
{
    static AudioComponent c = testsupport::RegisteredComponent(TARNBY_COMPONENT_BUNDLE_PATH);
    return c;
}

// Owns one stereo, non-interleaved buffer list together with its sample memory. abl points into
// storage, so a copy would still refer to the original's bytes; keep each object where it was
// made.
struct StereoBuffers {
    // AudioBufferList declares room for a single AudioBuffer, so the space for two is worked out
    // by hand: with 64-bit pointers, 8 bytes up to mBuffers plus 2 * 16 gives 40.
    StereoBuffers()
        : storage(offsetof(AudioBufferList, mBuffers) + 2 * sizeof(AudioBuffer)), left(kFrames), right(kFrames)
    {
        abl = reinterpret_cast<AudioBufferList*>(storage.data());
    }
    // A render may change the sizes and data pointers in the list it is given, so every field is
    // written again before each call. Each channel holds 512 * 4 = 2048 bytes.
    AudioBufferList* Rearm()
    {
        abl->mNumberBuffers = 2;
        abl->mBuffers[0] = AudioBuffer{1, kFrames * 4, left.data()};
        abl->mBuffers[1] = AudioBuffer{1, kFrames * 4, right.data()};
        return abl;
    }
    std::vector<UInt8> storage;
    std::vector<Float32> left, right;
    AudioBufferList* abl;
};

// A source that knows which of the two it is; a call with the other one's
// refCon is a torn read of the callback.
struct Source {
    int which;
    // Both sources point at the same counter, so one check at the end covers a mismatch in either
    // direction.
    std::atomic<long>* mixed;
};
// Which is compiled into the proc while s->which arrives through refCon, so comparing them shows
// whether the two belong together. The phase comes from the absolute sample time, which keeps the
// sine continuous across blocks without any state in the source. Source 1 on channel 1 advances
// 0.01 + 0.003 + 0.001 = 0.014 radians per frame.
template <int Which>
OSStatus Pull(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, UInt32, UInt32 frames,
              AudioBufferList* data)
{
    const Source* s = static_cast<const Source*>(refCon);
    if (s->which != Which) s->mixed->fetch_add(1, std::memory_order_relaxed);
    for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
        Float32* out = static_cast<Float32*>(data->mBuffers[c].mData);
        for (UInt32 i = 0; i < frames; ++i)
            out[i] = 0.25f * static_cast<Float32>(std::sin((ts->mSampleTime + i) * (0.01 + 0.003 * Which + 0.001 * c)));
    }
    return noErr;
}

// Formats and callback are set before AudioUnitInitialize, because initialising is where a unit
// settles its resources for the chosen format. The first error skips the remaining steps and is
// returned; disposing the instance stays with the caller.
OSStatus Prepare(AudioUnit unit, const AURenderCallbackStruct& source)
{
    const AudioStreamBasicDescription f = testsupport::FloatFormat(kRate);
    OSStatus err = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof f);
    if (err == noErr)
        err = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, sizeof f);
    if (err == noErr)
        err = AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &source,
                                   sizeof source);
    if (err == noErr) err = AudioUnitInitialize(unit);
    return err;
}

// The listeners do nothing on purpose: what is exercised is registering, notifying and removing
// them while other threads work.
void NoteProperty(void*, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {}
void NoteEvent(void*, void*, const AudioUnitEvent*, UInt64, AudioUnitParameterValue) {}

TEST(PlatformStress, EverythingAtOnceThroughTheHostCalls)
{
    ASSERT_NE(Tarnby(), nullptr);
    AudioUnit unit = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(Tarnby(), &unit), noErr);
    std::atomic<long> mixed{0};
    Source a{0, &mixed}, b{1, &mixed};
    const AURenderCallbackStruct sources[2] = {{&Pull<0>, &a}, {&Pull<1>, &b}};
    ASSERT_EQ(Prepare(unit, sources[0]), noErr);

    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds());
    auto running = [&] { return std::chrono::steady_clock::now() < until; };
    // The render thread watches this flag instead of the deadline, so it keeps rendering until the
    // other threads have finished their last calls.
    std::atomic<bool> stop{false};
    std::atomic<long> operations{0}, failures{0}, renders{0};
    // fetch_add returns the count before the addition, so failures seeing 0 to 9 are printed and
    // the eleventh, seeing 10, is only counted. A noErr answer never reaches that addition.
    auto check = [&](OSStatus err, const char* what) {
        operations.fetch_add(1, std::memory_order_relaxed);
        if (err != noErr && failures.fetch_add(1) < 10) std::fprintf(stderr, "%s answered %d\n", what, int(err));
    };

    std::vector<std::thread> threads;
    // The render thread has to stay the first one added: the joins below treat index 0 separately.
    threads.emplace_back([&] {
        StereoBuffers buffers;
        AudioTimeStamp ts{};
        ts.mFlags = kAudioTimeStampSampleTimeValid;
        while (!stop.load()) {
            AudioUnitRenderActionFlags flags = 0;
            check(AudioUnitRender(unit, &flags, &ts, 0, kFrames, buffers.Rearm()), "render");
            ts.mSampleTime += kFrames;
            renders.fetch_add(1, std::memory_order_relaxed);
        }
    });
    threads.emplace_back([&] {
        // The fixed seed repeats the same sequence of values in each run; only the interleaving
        // with the other threads varies.
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> id(0, 13), value(-128, 127), band(0, 4);
        while (running()) {
            const int p = id(rng);
            // Parameter 5 gets just the low four bits, which maps the drawn range onto 0 to 15: -1
            // becomes 15 and -128 becomes 0.
            const Float32 v = p == 5 ? static_cast<Float32>(value(rng) & 15) : static_cast<Float32>(value(rng));
            check(AudioUnitSetParameter(unit, p, kAudioUnitScope_Global, 0, v, 0), "set parameter");
            // Shifts -128..127 to 0..255 before scaling, so band values run from 0 to 255 / 128,
            // just under 2.
            const Float32 bandValue = static_cast<Float32>(value(rng) + 128) / 128.0f;
            check(AudioUnitSetProperty(unit, kFirstBandProperty + band(rng), kAudioUnitScope_Global, 0, &bandValue,
                                       sizeof bandValue),
                  "set band");
        }
    });
    threads.emplace_back([&] {
        // An editor reading the bands back while the host sets them.
        for (UInt32 i = 0; running(); ++i) {
            Float32 read = 0;
            UInt32 size = sizeof read;
            check(AudioUnitGetProperty(unit, kFirstBandProperty + i % 5, kAudioUnitScope_Global, 0, &read, &size),
                  "get band");
            const Float32 value = static_cast<Float32>(i % 3) * 0.5f;
            // Writes two bands away from the one just read, wrapping within the five: i = 4 reads
            // band 4, then sets band 1 to 0.5. The random setter writes the same bands, so two
            // writers also meet here.
            check(AudioUnitSetProperty(unit, kFirstBandProperty + (i + 2) % 5, kAudioUnitScope_Global, 0, &value,
                                       sizeof value),
                  "set band");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; running(); ++i) {
            CFPropertyListRef state = nullptr;
            UInt32 size = sizeof state;
            check(AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size),
                  "save");
            if (state != nullptr) {
                check(AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state,
                                           sizeof state),
                      "restore");
                // The class info comes back as a reference the caller owns, so each pass has to
                // release it after restoring or the loop would leak one state per turn.
                CFRelease(state);
            }
            CFStringRef name =
                CFStringCreateWithCString(nullptr, ("Stress " + std::to_string(i)).c_str(), kCFStringEncodingUTF8);
            // A negative preset number marks a user preset, identified by its name and not by an
            // entry in the factory list.
            AUPreset preset{-1, name};
            check(AudioUnitSetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &preset,
                                       sizeof preset),
                  "name preset");
            CFRelease(name);
        }
    });
    threads.emplace_back([&] {
        // Only the addresses matter: each serves as user data that tells one registration from the
        // next, since removal matches on proc and user data together. The bypass thread keeps
        // setting the property listened to, so notifications can coincide with the list changing.
        int tags[4];
        while (running()) {
            for (int& t : tags)
                check(AudioUnitAddPropertyListener(unit, kAudioUnitProperty_BypassEffect, &NoteProperty, &t),
                      "add listener");
            for (int& t : tags)
                check(AudioUnitRemovePropertyListenerWithUserData(unit, kAudioUnitProperty_BypassEffect, &NoteProperty,
                                                                  &t),
                      "remove listener");
        }
    });
    threads.emplace_back([&] {
        // Event listeners deliver on this thread's own loop.
        AUEventListenerRef listener = nullptr;
        // The listener is tied to the run loop of the thread that creates it, so creation has to
        // happen in here and not before the thread starts.
        check(AUEventListenerCreate(&NoteEvent, nullptr, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0.01f, 0.01f,
                                    &listener),
              "create event listener");
        AudioUnitEvent parameter{}, property{};
        parameter.mEventType = kAudioUnitEvent_ParameterValueChange;
        parameter.mArgument.mParameter = {unit, 4, kAudioUnitScope_Global, 0};
        property.mEventType = kAudioUnitEvent_PropertyChange;
        property.mArgument.mProperty = {unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0};
        while (running()) {
            check(AUEventListenerAddEventType(listener, nullptr, &parameter), "add parameter event");
            check(AUEventListenerAddEventType(listener, nullptr, &property), "add property event");
            const AudioUnitParameter p{unit, 4, kAudioUnitScope_Global, 0};
            check(AUParameterSet(listener, nullptr, &p, -70.0f, 0), "AUParameterSet");
            // Runs the loop for about a millisecond between adding and removing the events, which
            // gives queued notifications a chance to be delivered while they are still registered.
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.001, false);
            check(AUEventListenerRemoveEventType(listener, nullptr, &parameter), "remove parameter event");
            check(AUEventListenerRemoveEventType(listener, nullptr, &property), "remove property event");
        }
        check(AUListenerDispose(listener), "dispose event listener");
    });
    threads.emplace_back([&] {
        // Proc and refCon travel in one struct, and the two entries alternate, so a render that
        // picked up half of each would be counted in mixed by Pull.
        for (int i = 0; running(); ++i)
            check(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                       &sources[i & 1], sizeof sources[0]),
                  "swap callback");
    });
    threads.emplace_back([&] {
        for (UInt32 i = 0; running(); ++i) {
            check(AudioUnitReset(unit, kAudioUnitScope_Global, 0), "reset");
            // The two lowest bits of i step through all four combinations of bypass and in-place:
            // off/off, on/off, off/on, on/on.
            const UInt32 bypass = i & 1, inPlace = (i >> 1) & 1;
            check(AudioUnitSetProperty(unit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &bypass,
                                       sizeof bypass),
                  "bypass");
            check(AudioUnitSetProperty(unit, kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0, &inPlace,
                                       sizeof inPlace),
                  "in place");
            std::this_thread::yield();
        }
    });
    // Takes a separate instance through its whole life on each pass while the shared one renders.
    // It has its own unit and buffers but uses the same source 1.
    threads.emplace_back([&] {
        StereoBuffers buffers;
        while (running()) {
            AudioUnit other = nullptr;
            check(AudioComponentInstanceNew(Tarnby(), &other), "open other");
            // The failed open is already counted by check; there is no instance to prepare or
            // close.
            if (other == nullptr) continue;
            check(Prepare(other, sources[1]), "prepare other");
            AudioUnitRenderActionFlags flags = 0;
            AudioTimeStamp ts{};
            ts.mFlags = kAudioTimeStampSampleTimeValid;
            check(AudioUnitRender(other, &flags, &ts, 0, kFrames, buffers.Rearm()), "render other");
            check(AudioComponentInstanceDispose(other), "close other");
        }
    });

    // The order matters: first the threads bound by the deadline, then the flag, then the
    // renderer. Every thread uses unit or the locals captured by reference, so unit is disposed
    // only after the last join.
    for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
    stop = true;
    threads[0].join();
    EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);

    std::printf("stress: %ld operations, %ld renders of %u frames in %.1f s\n", operations.load(), renders.load(),
                kFrames, Seconds());
    // Guards against an empty pass: without a single render, the mixed count would be zero for no
    // good reason.
    EXPECT_GT(renders.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}

} // namespace
