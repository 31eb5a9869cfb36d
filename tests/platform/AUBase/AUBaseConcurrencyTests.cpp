// The base classes under a host that calls from several threads at once:
// listeners added and removed while properties change, states restored and
// saved side by side, and the input source, bypass, in-place flag and reset
// changed while another thread renders. Each case finishes in well under a
// second; the sanitizer and thread-sanitizer builds run them too.
#include "BundleRegistration.h"
#include "GainProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the gain unit, loaded once from its bundle, from several threads at a time and checks
// that no call fails and no state is seen half changed. Threads add up what they meet in atomics,
// and the main thread judges the totals after joining them. Where calls have to overlap from the
// start, the threads spin on a counter until all have arrived. The fixture gives each of its tests
// a unit and that unit's probe; Buffers carries the output of a render, and the callbacks below
// serve as sources, listeners and notifications.
AudioComponent GainComponent()
{
    static AudioComponent component = testsupport::RegisteredComponent(GAIN_BUNDLE);
    return component;
}

// Two output channels and the list that points at them. AudioBufferList declares one buffer, so
// the list is laid out in raw bytes with room for two. The list holds plain pointers into left and
// right, so a copied object would still point at the first one's samples.
struct Buffers {
    explicit Buffers(UInt32 frames)
        : storage(offsetof(AudioBufferList, mBuffers) + 2 * sizeof(AudioBuffer)), left(frames), right(frames)
    {
        abl = reinterpret_cast<AudioBufferList*>(storage.data());
        abl->mNumberBuffers = 2;
        Float32* mem[2] = {left.data(), right.data()};
        for (int c = 0; c < 2; ++c) abl->mBuffers[c] = AudioBuffer{1, frames * 4, mem[c]};
    }
    // Needed before each render, because a render may leave its own pointers or sizes in the list.
    // frames must not exceed the count given to the constructor.
    void Rearm(UInt32 frames)
    {
        Float32* mem[2] = {left.data(), right.data()};
        for (int c = 0; c < 2; ++c) abl->mBuffers[c] = AudioBuffer{1, frames * 4, mem[c]};
    }
    std::vector<UInt8> storage;
    std::vector<Float32> left, right;
    AudioBufferList* abl;
};

class GainConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(GainComponent(), nullptr);
        ASSERT_EQ(AudioComponentInstanceNew(GainComponent(), &unit), noErr);
        UInt32 size = sizeof(probe);
        ASSERT_EQ(AudioUnitGetProperty(unit, kGainProperty_Probe, kAudioUnitScope_Global, 0, &probe, &size), noErr);
    }
    void TearDown() override
    {
        // A test that disposes of the unit itself sets it to null, so that it is not closed twice
        // here.
        if (unit != nullptr) {
            EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
        }
    }
    OSStatus SetU32(AudioUnitPropertyID id, UInt32 value)
    {
        return AudioUnitSetProperty(unit, id, kAudioUnitScope_Global, 0, &value, sizeof(value));
    }

    AudioUnit unit = nullptr;
    GainProbe* probe = nullptr;
};

// Never set back to zero, so a check compares the values before and after a change.
std::atomic<long> gHeard{0};
void CountingListener(void*, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement)
{
    gHeard.fetch_add(1, std::memory_order_relaxed);
}

// Each round adds 64 listeners from two threads during 32 property changes, checks that all are
// heard, then removes them from two threads and checks for silence.
TEST_F(GainConcurrency, ListenersComeAndGoWhilePropertiesChange)
{
    // A fresh unit each round, so that the listener list grows from nothing
    // while two threads add to it and a third announces changes.
    constexpr int kRounds = 200;
    constexpr int kPerThread = 32;
    // Only the addresses matter: each is the user data that tells one registration from the
    // others, as the callback is the same for all.
    std::vector<char> tags(2 * kPerThread);
    // A plain int will do, since only the main thread touches it.
    int wrongCounts = 0;
    std::atomic<int> failures{0};
    for (int round = 0; round < kRounds; ++round) {
        AudioUnit fresh = nullptr;
        ASSERT_EQ(AudioComponentInstanceNew(GainComponent(), &fresh), noErr);
        std::atomic<int> ready{0};
        // Waits until both adders and the setter have arrived, so that thread start-up time does
        // not keep their calls apart.
        auto add = [&](int first) {
            ++ready;
            while (ready.load() < 3) {
            }
            for (int i = first; i < first + kPerThread; ++i)
                if (AudioUnitAddPropertyListener(fresh, kGainProperty_Custom, &CountingListener, &tags[i]) != noErr)
                    ++failures;
        };
        std::thread a(add, 0), b(add, kPerThread);
        // How many listeners hear these changes depends on timing, so only the status is checked
        // here.
        std::thread setter([&] {
            ++ready;
            while (ready.load() < 3) {
            }
            UInt32 v = 1;
            for (int i = 0; i < kPerThread; ++i)
                if (AudioUnitSetProperty(fresh, kGainProperty_Custom, kAudioUnitScope_Global, 0, &v, sizeof(v)) !=
                    noErr)
                    ++failures;
        });
        a.join();
        b.join();
        setter.join();
        // Every registration is there exactly once.
        UInt32 v = 2;
        // The three threads have been joined, so the list no longer changes and the difference
        // must be exactly 64. A registration lost in a race gives fewer, a doubled one more.
        const long before = gHeard.load();
        ASSERT_EQ(AudioUnitSetProperty(fresh, kGainProperty_Custom, kAudioUnitScope_Global, 0, &v, sizeof(v)), noErr);
        if (gHeard.load() - before != 2 * kPerThread) ++wrongCounts;

        // Each thread takes out its own 32 tags, and a tag that is not found counts as a failure.
        auto remove = [&](int first) {
            for (int i = first; i < first + kPerThread; ++i)
                if (AudioUnitRemovePropertyListenerWithUserData(fresh, kGainProperty_Custom, &CountingListener,
                                                                &tags[i]) != noErr)
                    ++failures;
        };
        std::thread c(remove, 0), d(remove, kPerThread);
        c.join();
        d.join();
        // With the list empty, one more change must leave the count where it is.
        const long after = gHeard.load();
        ASSERT_EQ(AudioUnitSetProperty(fresh, kGainProperty_Custom, kAudioUnitScope_Global, 0, &v, sizeof(v)), noErr);
        if (gHeard.load() != after) ++wrongCounts;
        ASSERT_EQ(AudioComponentInstanceDispose(fresh), noErr);
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrongCounts, 0) << "of " << kRounds << " rounds";
}

// Four threads replace and read the unit's state and preset name at once. The name is a counted
// string, so a missing retain or a release too many shows up as a crash or as a wrong count at the
// end.
TEST_F(GainConcurrency, RestoresSavesAndPresetNamesSideBySide)
{
    CFPropertyListRef saved = nullptr;
    UInt32 size = sizeof(saved);
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &saved, &size),
              noErr);
    // A copy of the saved state that differs in its name, so the two restoring threads keep
    // replacing one name with another. Capacity 0 sets no limit on its size.
    CFMutableDictionaryRef named = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(saved));
    CFStringRef restoredName = CFStringCreateWithCString(nullptr, "Restored", kCFStringEncodingUTF8);
    // The dictionary retains the name, which now has two owners: this function and the dictionary.
    CFDictionarySetValue(named, CFSTR("name"), restoredName);

    constexpr int kRounds = 3000;
    std::atomic<int> failures{0};
    // The property's value is the reference itself, so the address and the size of the pointer are
    // passed.
    auto restore = [&](CFPropertyListRef state) {
        for (int i = 0; i < kRounds; ++i)
            if (AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state,
                                     sizeof(state)) != noErr)
                ++failures;
    };
    std::thread r1(restore, saved), r2(restore, static_cast<CFPropertyListRef>(named));
    // Each state read belongs to the reader and is released in every round. It must carry a name
    // whichever restore or preset came last.
    std::thread saver([&] {
        for (int i = 0; i < kRounds; ++i) {
            CFPropertyListRef state = nullptr;
            UInt32 n = sizeof(state);
            if (AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &n) !=
                noErr)
                ++failures;
            else if (CFDictionaryGetValue(static_cast<CFDictionaryRef>(state), CFSTR("name")) == nullptr)
                ++failures;
            if (state != nullptr) CFRelease(state);
        }
    });
    std::thread presets([&] {
        for (int i = 0; i < kRounds; ++i) {
            CFStringRef name =
                CFStringCreateWithCString(nullptr, ("Preset " + std::to_string(i)).c_str(), kCFStringEncodingUTF8);
            // A negative number marks a user preset, which is known by its name alone.
            AUPreset preset{-1, name};
            if (AudioUnitSetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &preset,
                                     sizeof(preset)) != noErr)
                ++failures;
            // Given up straight after the call, so the unit has to hold a reference of its own for
            // the name to stay valid.
            CFRelease(name);
            AUPreset now{0, nullptr};
            UInt32 n = sizeof(now);
            // The name comes back with a reference for the caller, which is released below. It may
            // be another thread's name by now, so only its presence is checked.
            if (AudioUnitGetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &now, &n) !=
                    noErr ||
                now.presetName == nullptr)
                ++failures;
            else
                CFRelease(now.presetName);
        }
    });
    r1.join();
    r2.join();
    saver.join();
    presets.join();
    EXPECT_EQ(failures.load(), 0);

    // Which thread wrote last is open, so the test asks only for some name that is not empty.
    AUPreset last{0, nullptr};
    size = sizeof(last);
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &last, &size),
              noErr);
    ASSERT_NE(last.presetName, nullptr);
    EXPECT_GT(CFStringGetLength(last.presetName), 0);
    CFRelease(last.presetName);
    // The string the restores handed around is held exactly as often as
    // before once the unit is gone: ours and the dictionary's.
    ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr);
    // Keeps TearDown from disposing of it a second time.
    unit = nullptr;
    // More than 2 would mean that a restore or a save kept a reference, fewer that one was
    // released too often.
    EXPECT_EQ(CFGetRetainCount(restoredName), 2);
    CFRelease(named);
    EXPECT_EQ(CFGetRetainCount(restoredName), 1);
    CFRelease(restoredName);
    CFRelease(saved);
}

// Two sources that each know their own refCon: a proc called with the other
// one's refCon is a torn read of the callback.
struct Tagged {
    std::atomic<long>* mixed;
    std::atomic<long>* calls;
    int which;
};
// The template argument fixes which source the function belongs to, and the refCon says which one
// it was called with. Proc 0 called with tagB finds 1 where it expects 0 and counts as mixed. The
// block is filled with Which + 1, so source 0 gives 1.0 and source 1 gives 2.0.
template <int Which>
OSStatus TaggedRender(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                      AudioBufferList* data)
{
    const Tagged* tag = static_cast<const Tagged*>(refCon);
    tag->calls->fetch_add(1, std::memory_order_relaxed);
    if (tag->which != Which) tag->mixed->fetch_add(1, std::memory_order_relaxed);
    for (UInt32 c = 0; c < data->mNumberBuffers; ++c)
        std::fill_n(static_cast<Float32*>(data->mBuffers[c].mData), frames, static_cast<Float32>(Which + 1));
    return noErr;
}

// One thread renders without pause while a second swaps the input source and a third switches
// bypass and in-place processing and resets the unit.
TEST_F(GainConcurrency, RenderSeesEachControlChangeWhole)
{
    constexpr UInt32 kFrames = 512;
    std::atomic<long> mixed{0}, calls{0};
    Tagged tagA{&mixed, &calls, 0}, tagB{&mixed, &calls, 1};
    // Each proc is paired with its own tag; the swapper installs one whole pair or the other.
    const AURenderCallbackStruct sources[2] = {{&TaggedRender<0>, &tagA}, {&TaggedRender<1>, &tagB}};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &sources[0],
                                   sizeof(sources[0])),
              noErr);
    // At gain 1 the processed and the bypassed signal are equal, so the output check need not know
    // which was in force.
    ASSERT_EQ(AudioUnitSetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, 1.0f, 0), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<long> renders{0};
    std::atomic<long> wrongOutput{0};
    std::thread renderer([&] {
        Buffers buffers(kFrames);
        AudioTimeStamp ts{};
        ts.mFlags = kAudioTimeStampSampleTimeValid;
        while (!done.load()) {
            buffers.Rearm(kFrames);
            AudioUnitRenderActionFlags flags = 0;
            if (AudioUnitRender(unit, &flags, &ts, 0, kFrames, buffers.abl) != noErr) ++failures;
            ts.mSampleTime += kFrames;
            ++renders;
            // Gain 1 and bypass pass the same values: whatever was switched,
            // the output is one source's block, whole.
            const Float32* left = static_cast<const Float32*>(buffers.abl->mBuffers[0].mData);
            const Float32 first = left[0];
            // Any value but 1 or 2 comes from neither source.
            if (first != 1.0f && first != 2.0f) ++wrongOutput;
            for (UInt32 i = 1; i < kFrames; ++i)
                if (left[i] != first) {
                    // One differing sample condemns the block, so the count stays close to the
                    // number of bad renders, not samples.
                    ++wrongOutput;
                    break;
                }
        }
    });
    // i & 1 alternates between the two pairs, so every call after the first replaces the other
    // source.
    std::thread swapper([&] {
        for (int i = 0; i < 40000; ++i)
            if (AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                     &sources[i & 1], sizeof(sources[0])) != noErr)
                ++failures;
    });
    std::thread toggler([&] {
        // Bypass follows the lowest bit of i and in-place the next one, so four rounds go through
        // all four combinations: 0 and 0, 1 and 0, 0 and 1, 1 and 1.
        for (int i = 0; i < 4000; ++i) {
            if (SetU32(kAudioUnitProperty_BypassEffect, i & 1) != noErr) ++failures;
            if (SetU32(kAudioUnitProperty_InPlaceProcessing, (i >> 1) & 1) != noErr) ++failures;
            if (AudioUnitReset(unit, kAudioUnitScope_Global, 0) != noErr) ++failures;
        }
    });
    swapper.join();
    toggler.join();
    // At least a few renders after the last change, so the last reset is carried out.
    const long seen = renders.load();
    while (renders.load() < seen + 3) std::this_thread::yield();
    done = true;
    renderer.join();

    EXPECT_EQ(failures.load(), 0);
    // Without a single pull, the zero expected for mixed would prove nothing.
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(mixed.load(), 0) << "of " << calls.load() << " pulls";
    EXPECT_EQ(wrongOutput.load(), 0) << "of " << renders.load() << " renders";
    // Read while the unit still exists, as TearDown disposes of it only after the test.
    EXPECT_EQ(__atomic_load_n(&probe->resetsDuringProcess, __ATOMIC_RELAXED), 0);
}

// One counter for each notification; its address is the refCon that tells the registrations apart.
std::atomic<long> gNotified[32];
OSStatus CountingNotify(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32, UInt32,
                        AudioBufferList*)
{
    // A notification is called both before and after a render. Counting only the first call makes
    // one render add exactly 1.
    if (*flags & kAudioUnitRenderAction_PreRender) static_cast<std::atomic<long>*>(refCon)->fetch_add(1);
    return noErr;
}
OSStatus FillRender(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                    AudioBufferList* data)
{
    for (UInt32 c = 0; c < data->mNumberBuffers; ++c)
        std::fill_n(static_cast<Float32*>(data->mBuffers[c].mData), frames, 0.5f);
    return noErr;
}

// Fills the table from two threads, checks it with one render, then empties it from two threads
// and checks again. The next round needs all 32 slots free, so a slot that was not given back
// shows up there as a refusal.
TEST_F(GainConcurrency, RenderNotificationsAddedFromTwoThreadsEachGetASlot)
{
    AURenderCallbackStruct cb{&FillRender, nullptr};
    ASSERT_EQ(
        AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb)),
        noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    Buffers buffers(64);
    AudioTimeStamp ts{};
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    // Called only while no other thread runs, since it shares buffers and ts between calls. It
    // returns the status and leaves the check to the caller.
    auto render = [&] {
        buffers.Rearm(64);
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus err = AudioUnitRender(unit, &flags, &ts, 0, 64, buffers.abl);
        ts.mSampleTime += 64;
        return err;
    };
    for (int round = 0; round < 300; ++round) {
        // Sixteen each, all at once: every one of the 32 slots is taken exactly once.
        std::atomic<int> ready{0}, refused{0};
        // Both threads wait for each other here, so that their first calls compete for the same
        // free slots.
        auto add = [&](int first) {
            ++ready;
            while (ready.load() < 2) {
            }
            for (int i = first; i < first + 16; ++i)
                if (AudioUnitAddRenderNotify(unit, &CountingNotify, &gNotified[i]) != noErr) ++refused;
        };
        std::thread a(add, 0), b(add, 16);
        a.join();
        b.join();
        ASSERT_EQ(refused.load(), 0);
        // The 33rd must be refused. It uses the counter of an existing registration, so had it
        // been taken after all, that counter would reach 2 in the render below.
        EXPECT_EQ(AudioUnitAddRenderNotify(unit, &CountingNotify, &gNotified[0]), memFullErr);
        for (auto& n : gNotified) n = 0;
        ASSERT_EQ(render(), noErr);
        // Counts the counters that stand at exactly 1. A slot that one thread overwrote leaves a
        // 0, and one registered twice leaves a 2; either brings the sum below 32.
        int heardOnce = 0;
        for (auto& n : gNotified) heardOnce += n.load() == 1;
        ASSERT_EQ(heardOnce, 32) << "round " << round;

        auto remove = [&](int first) {
            for (int i = first; i < first + 16; ++i)
                EXPECT_EQ(AudioUnitRemoveRenderNotify(unit, &CountingNotify, &gNotified[i]), noErr);
        };
        std::thread c(remove, 0), d(remove, 16);
        c.join();
        d.join();
        // Cleared again, so that anything heard in the next render comes from a notification that
        // outlived its removal.
        for (auto& n : gNotified) n = 0;
        ASSERT_EQ(render(), noErr);
        for (auto& n : gNotified) ASSERT_EQ(n.load(), 0);
    }
}

// A host that disposes of a unit while another of its threads is still
// calling it: every call answers noErr or, once the handle is closed,
// paramErr; the unit goes only after the last call that reached it returns.
TEST(GainDisposal, CallsRacingADisposalAnswerAStatus)
{
    ASSERT_NE(GainComponent(), nullptr);
    for (int round = 0; round < 50; ++round) {
        // Set before the threads start and not written again, so they keep calling with the same
        // handle after it is closed. Both are joined before the next round makes a unit, so an old
        // handle cannot reach a new one.
        AudioUnit unit = nullptr;
        ASSERT_EQ(AudioComponentInstanceNew(GainComponent(), &unit), noErr);
        AURenderCallbackStruct cb{&FillRender, nullptr};
        ASSERT_EQ(
            AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb)),
            noErr);
        ASSERT_EQ(AudioUnitInitialize(unit), noErr);
        // Shared by both threads; it tells the main thread that calls are under way.
        std::atomic<long> calls{0};
        std::atomic<int> unexpected{0};
        // Each thread has its own buffers and time stamp and shares only the unit and the two
        // counters.
        auto caller = [&](bool render) {
            Buffers buffers(256);
            AudioTimeStamp ts{};
            ts.mFlags = kAudioTimeStampSampleTimeValid;
            for (;;) {
                OSStatus err;
                if (render) {
                    buffers.Rearm(256);
                    AudioUnitRenderActionFlags flags = 0;
                    err = AudioUnitRender(unit, &flags, &ts, 0, 256, buffers.abl);
                    ts.mSampleTime += 256;
                } else {
                    Float32 gain = 0;
                    err = AudioUnitGetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, &gain);
                }
                ++calls;
                // The only way out of the loop, so the joins below return only if the closed
                // handle goes on answering paramErr.
                if (err == paramErr) return; // closed
                if (err != noErr) ++unexpected;
            }
        };
        std::thread renderer(caller, true), getter(caller, false);
        while (calls.load() < 200) std::this_thread::yield();
        // Both threads are still calling, as nothing has told them to stop. The 200 calls waited
        // for are a joint total, not 200 from each.
        EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
        renderer.join();
        getter.join();
        EXPECT_EQ(unexpected.load(), 0);
        // A second disposal of the closed handle must be refused like any other call on it.
        EXPECT_EQ(AudioComponentInstanceDispose(unit), paramErr);
    }
}

} // namespace
