// The thread rules the dispatcher checks in builds with assertions
// (ThreadContract.h): a call that overlaps a render where no host may let it
// stops the process with a message, and the overlaps hosts do make pass.
#include "BundleRegistration.h"
#include "GainProbe.h"
#include "ThreadContract.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace {

AudioComponent GainComponent()
{
    // The static is filled by the first call, so the bundle is registered once per process and
    // each later call gets the same component.
    static AudioComponent component = testsupport::RegisteredComponent(GAIN_BUNDLE);
    return component;
}

// What the input callback does while the unit renders.
struct InRender {
    AudioUnit unit = nullptr;
    enum {
        Fill,
        RenderAgain,
        Uninitialize,
        Schedule,
        Wait
    } action = Fill;
    // The test thread and the render thread pass control through these two flags, so they are
    // atomic. Nothing sets them back to false, so one fixture object can hold a render once.
    std::atomic<bool> entered{false}, release{false};
    // Starts at a value that is not noErr, so a callback that never reaches the Schedule branch
    // cannot pass for a successful schedule.
    OSStatus scheduled = 1;
};

// Declared ahead because Input and Render call each other. The default frame count belongs to this
// declaration alone.
OSStatus Render(AudioUnit unit, UInt32 frames = 64);

OSStatus Input(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
               AudioBufferList* data)
{
    InRender& r = *static_cast<InRender*>(refCon);
    for (UInt32 c = 0; c < data->mNumberBuffers; ++c)
        for (UInt32 i = 0; i < frames; ++i) static_cast<Float32*>(data->mBuffers[c].mData)[i] = 0.25f;
    switch (r.action) {
    case InRender::Fill: break;
    // The action stays RenderAgain, so the nested render would enter this branch again. It is the
    // dispatcher's check that ends the recursion.
    case InRender::RenderAgain: Render(r.unit); break;
    case InRender::Uninitialize: AudioUnitUninitialize(r.unit); break;
    case InRender::Schedule: {
        AudioUnitParameterEvent event{};
        event.scope = kAudioUnitScope_Global;
        event.parameter = kGainParam_Gain;
        event.eventType = kParameterEvent_Immediate;
        event.eventValues.immediate.bufferOffset = 0;
        event.eventValues.immediate.value = 0.5f;
        r.scheduled = AudioUnitScheduleParameters(r.unit, &event, 1);
        break;
    }
    case InRender::Wait: {
        r.entered = true;
        // The deadline ends the callback after five seconds if nobody releases it, so that a
        // failing test does not hang in join.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!r.release && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        break;
    }
    }
    return noErr;
}

OSStatus Render(AudioUnit unit, UInt32 frames)
{
    std::vector<Float32> left(frames), right(frames);
    // AudioBufferList declares one buffer in its trailing array, so room for two is computed from
    // the array's offset. With 64-bit pointers that is 8 + 2 * 16 = 40 bytes.
    std::vector<UInt8> storage(offsetof(AudioBufferList, mBuffers) + 2 * sizeof(AudioBuffer));
    AudioBufferList* list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = 2;
    list->mBuffers[0] = AudioBuffer{1, frames * 4, left.data()};
    list->mBuffers[1] = AudioBuffer{1, frames * 4, right.data()};
    // Shared by all threads and advanced by the frame count, so successive 64-frame renders are
    // stamped 0, 64, 128 and no two carry the same time.
    static std::atomic<long> sampleTime{0};
    AudioTimeStamp ts{};
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    ts.mSampleTime = static_cast<Float64>(sampleTime.fetch_add(frames));
    AudioUnitRenderActionFlags flags = 0;
    return AudioUnitRender(unit, &flags, &ts, 0, frames, list);
}

class ThreadContractTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip happens before the unit is opened. TearDown still runs, which is why it tests
        // for null.
        if (!TARNBY_THREAD_CONTRACTS) {
            GTEST_SKIP() << "thread contracts are checked only where assertions are on";
        }
        // In this style the child process starts the test binary anew and runs this test up to the
        // death statement. A bare fork would be unreliable here, because the statements start
        // threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_NE(GainComponent(), nullptr);
        ASSERT_EQ(AudioComponentInstanceNew(GainComponent(), &unit), noErr);
        in.unit = unit;
        // The unit keeps a pointer to the member in, which outlives it: TearDown disposes of the
        // unit before the fixture is destroyed.
        AURenderCallbackStruct cb{&Input, &in};
        ASSERT_EQ(
            AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb)),
            noErr);
        ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    }
    void TearDown() override
    {
        if (unit != nullptr) {
            EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
        }
    }

    // A render on a thread of its own, held inside its input callback until
    // the returned thread is released and joined.
    std::thread RenderHeld()
    {
        // Set before the thread starts, so the callback sees it without further synchronisation.
        in.action = InRender::Wait;
        std::thread renderer([this] { Render(unit); });
        while (!in.entered) std::this_thread::yield();
        // Reached once the callback has reported in, so whatever the caller does next surely
        // overlaps the render.
        return renderer;
    }
    void Release(std::thread& renderer)
    {
        // The order matters: release lets the callback return, join waits until the render has
        // ended, and only then is the plain field action written again.
        in.release = true;
        renderer.join();
        in.action = InRender::Fill;
    }

    AudioUnit unit = nullptr;
    InRender in;
};

TEST_F(ThreadContractTest, CallsThatOverlapARenderStopTheProcess)
{
    // The child process repeats this assignment on its way to the death statement. The parent
    // never runs the statement itself, so its unit stays usable for the next check.
    in.action = InRender::RenderAgain;
    EXPECT_DEATH(Render(unit), "AudioUnitRender called from within a render of the same instance");
    in.action = InRender::Uninitialize;
    EXPECT_DEATH(Render(unit), "AudioUnitUninitialize called from within a render");
    in.action = InRender::Fill;

    // From another thread while the render runs.
    EXPECT_DEATH(
        {
            std::thread renderer = RenderHeld();
            AudioUnitUninitialize(unit);
            Release(renderer);
        },
        "AudioUnitUninitialize called while another thread renders");
    // Release is reached only if the overlapping call returns. The statement then finishes without
    // dying and EXPECT_DEATH reports a failure.
    EXPECT_DEATH(
        {
            std::thread renderer = RenderHeld();
            Render(unit);
            Release(renderer);
        },
        "AudioUnitRender called on two threads at once");
    EXPECT_DEATH(
        {
            std::thread renderer = RenderHeld();
            AudioUnitParameterEvent event{};
            event.scope = kAudioUnitScope_Global;
            event.parameter = kGainParam_Gain;
            event.eventType = kParameterEvent_Immediate;
            AudioUnitScheduleParameters(unit, &event, 1);
            Release(renderer);
        },
        "AudioUnitScheduleParameters called while another thread renders");
}

TEST_F(ThreadContractTest, WhatHostsDoBesideARenderPasses)
{
    // Parameters, properties and a reset from another thread during a render.
    std::thread renderer = RenderHeld();
    // The renderer is parked inside Input from here until Release, so each of these calls runs in
    // the middle of a render and must still succeed.
    EXPECT_EQ(AudioUnitSetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, 0.5f, 0), noErr);
    Float32 gain = 0;
    EXPECT_EQ(AudioUnitGetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, &gain), noErr);
    UInt32 bypass = 1;
    EXPECT_EQ(
        AudioUnitSetProperty(unit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &bypass, sizeof(bypass)),
        noErr);
    EXPECT_EQ(AudioUnitReset(unit, kAudioUnitScope_Global, 0), noErr);
    Release(renderer);

    // Events scheduled from within the render, on its own thread.
    in.action = InRender::Schedule;
    // The callback stores the result of its schedule call in the same thread, so it can be read as
    // soon as Render returns.
    EXPECT_EQ(Render(unit), noErr);
    EXPECT_EQ(in.scheduled, noErr);
    in.action = InRender::Fill;

    // A render thread that changes between renders, and Initialize and
    // Uninitialize from different threads.
    for (int i = 0; i < 3; ++i) {
        // Joined before the next render, so the thread changes but no two renders overlap.
        std::thread other([this] { EXPECT_EQ(Render(unit), noErr); });
        other.join();
        EXPECT_EQ(Render(unit), noErr);
    }
    std::thread uninitialize([this] { EXPECT_EQ(AudioUnitUninitialize(unit), noErr); });
    uninitialize.join();
    EXPECT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(Render(unit), noErr);
}

} // namespace
