// The render road after Initialize takes no memory and no lock: every
// allocation and mutex call of the rendering thread, in the component and the
// platform libraries too, is counted while the host calls of one render cycle
// run (render with scheduled events, a bypassed render, a repeat at the same
// time, parameter calls on the render thread).
#include "AllocationHooks.h"
#include "BundleRegistration.h"
#include "GainProbe.h"
#include "ParameterEvents.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

OSStatus FillInput(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                   AudioBufferList* data)
{
    for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
        Float32* out = static_cast<Float32*>(data->mBuffers[c].mData);
        for (UInt32 i = 0; i < frames; ++i) out[i] = 0.25f * static_cast<Float32>(i % 7);
    }
    return noErr;
}

OSStatus Notified(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32, AudioBufferList*)
{
    ++*static_cast<int*>(refCon);
    return noErr;
}

TEST(AUBaseRealtime, RenderingAllocatesAndLocksNothing)
{
    AudioComponent component = nullptr;
    ASSERT_EQ(testsupport::RegisterBundle(GAIN_BUNDLE, &component), noErr);
    AudioUnit unit = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(component, &unit), noErr);
    AURenderCallbackStruct cb{&FillInput, nullptr};
    ASSERT_EQ(
        AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb)),
        noErr);
    int notifications = 0;
    ASSERT_EQ(AudioUnitAddRenderNotify(unit, &Notified, &notifications), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);

    // Everything the host needs is made before counting starts.
    const UInt32 frames = 1156;
    std::vector<Float32> left(frames), right(frames);
    std::vector<UInt8> storage(offsetof(AudioBufferList, mBuffers) + 2 * sizeof(AudioBuffer));
    AudioBufferList* abl = reinterpret_cast<AudioBufferList*>(storage.data());
    abl->mNumberBuffers = 2;
    const AudioUnitParameterEvent events[3] = {testsupport::Immediate(kGainParam_Gain, 100, 0.5f),
                                               testsupport::Ramp(kGainParam_Gain, -10, 500, 0.0f, 1.0f),
                                               testsupport::Immediate(kGainParam_Gain, 900, 0.5f)};
    const UInt32 bypassOn = 1;

    Float64 time = 0.0;
    auto renderOnce = [&](bool hostBuffers) {
        abl->mNumberBuffers = 2;
        abl->mBuffers[0] = AudioBuffer{1, frames * 4, hostBuffers ? left.data() : nullptr};
        abl->mBuffers[1] = AudioBuffer{1, frames * 4, hostBuffers ? right.data() : nullptr};
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp ts{};
        ts.mSampleTime = time;
        ts.mFlags = kAudioTimeStampSampleTimeValid;
        return AudioUnitRender(unit, &flags, &ts, 0, frames, abl);
    };

    // One round first, so that anything made lazily on a first call is made.
    ASSERT_EQ(renderOnce(true), noErr);
    time += frames;

    HookCounts counts;
    OSStatus results[8];
    Float32 gain = 0.0f;
    {
        ScopedCallCounter counter;
        results[0] = AudioUnitScheduleParameters(unit, events, 3);
        results[1] = renderOnce(true);
        results[2] = renderOnce(true); // the same time again
        time += frames;
        results[3] = renderOnce(false);
        time += frames;
        results[4] = AudioUnitSetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, 0.75f, 0);
        results[5] = AudioUnitGetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, &gain);
        counter.Pause(); // a property call is no part of the render road
        results[6] = AudioUnitSetProperty(unit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &bypassOn,
                                          sizeof(bypassOn));
        counter.Resume();
        results[7] = renderOnce(true);
        counts = counter.Counts();
    }

    for (OSStatus r : results) EXPECT_EQ(r, noErr);
    EXPECT_EQ(counts.mallocs + counts.callocs + counts.reallocs + counts.news, 0);
    EXPECT_EQ(counts.frees + counts.deletes, 0);
    EXPECT_EQ(counts.mutexLocks + counts.mutexTryLocks, 0);
    EXPECT_EQ(notifications, 10); // 5 renders, before and after each

    EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
}

} // namespace
