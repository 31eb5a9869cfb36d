// The render road after Initialize takes no memory and no lock: every
// allocation and mutex call of the process is counted while the host calls
// of one render cycle run (render with scheduled events, a bypassed render,
// a repeat at the same time, parameter calls on the render thread).
#include "GainProbe.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};
std::atomic<int> gFrees{0};
std::atomic<int> gLocks{0};

using MutexProc = int (*)(pthread_mutex_t*);
MutexProc gRealLock = nullptr;
MutexProc gRealTryLock = nullptr;

// Resolved before main, so that no lookup happens while counting.
__attribute__((constructor)) void ResolveMutexCalls()
{
    gRealLock = reinterpret_cast<MutexProc>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    gRealTryLock = reinterpret_cast<MutexProc>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
}
} // namespace

// Interposed for the whole process: the component's code and the platform
// libraries call these too.
extern "C" {
void* malloc(size_t n)
{
    if (gCounting.load(std::memory_order_relaxed)) ++gAllocations;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    if (gCounting.load(std::memory_order_relaxed)) ++gAllocations;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    if (gCounting.load(std::memory_order_relaxed)) ++gAllocations;
    return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n)
{
    if (gCounting.load(std::memory_order_relaxed)) ++gAllocations;
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n)
{
    if (gCounting.load(std::memory_order_relaxed)) ++gAllocations;
    *out = __libc_memalign(alignment, n);
    return *out != nullptr ? 0 : 12;
}
void* aligned_alloc(size_t alignment, size_t n)
{
    if (gCounting.load(std::memory_order_relaxed)) ++gAllocations;
    return __libc_memalign(alignment, n);
}
void free(void* p)
{
    if (p != nullptr && gCounting.load(std::memory_order_relaxed)) ++gFrees;
    __libc_free(p);
}
int pthread_mutex_lock(pthread_mutex_t* m)
{
    if (gCounting.load(std::memory_order_relaxed)) ++gLocks;
    if (gRealLock == nullptr) ResolveMutexCalls();
    return gRealLock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m)
{
    if (gCounting.load(std::memory_order_relaxed)) ++gLocks;
    if (gRealTryLock == nullptr) ResolveMutexCalls();
    return gRealTryLock(m);
}
}

namespace {

OSStatus FillInput(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames, AudioBufferList* data)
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
    const std::string path = GAIN_BUNDLE;
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                           static_cast<CFIndex>(path.size()), true);
    AudioComponent component = nullptr;
    ASSERT_EQ(AudioComponentRegisterBundle(url, &component), noErr);
    CFRelease(url);
    AudioUnit unit = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(component, &unit), noErr);
    AURenderCallbackStruct cb{&FillInput, nullptr};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb)),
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
    AudioUnitParameterEvent events[3] = {};
    for (auto& e : events) {
        e.scope = kAudioUnitScope_Global;
        e.parameter = kGainParam_Gain;
    }
    events[0].eventType = kParameterEvent_Immediate;
    events[0].eventValues.immediate.bufferOffset = 100;
    events[0].eventValues.immediate.value = 0.5f;
    events[1].eventType = kParameterEvent_Ramped;
    events[1].eventValues.ramp.startBufferOffset = -10;
    events[1].eventValues.ramp.durationInFrames = 500;
    events[1].eventValues.ramp.startValue = 0.0f;
    events[1].eventValues.ramp.endValue = 1.0f;
    events[2] = events[0];
    events[2].eventValues.immediate.bufferOffset = 900;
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

    gCounting = true;
    OSStatus results[8];
    Float32 gain = 0.0f;
    results[0] = AudioUnitScheduleParameters(unit, events, 3);
    results[1] = renderOnce(true);
    results[2] = renderOnce(true); // the same time again
    time += frames;
    results[3] = renderOnce(false);
    time += frames;
    results[4] = AudioUnitSetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, 0.75f, 0);
    results[5] = AudioUnitGetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, &gain);
    gCounting = false; // a property call is no part of the render road
    results[6] = AudioUnitSetProperty(unit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &bypassOn,
                                      sizeof(bypassOn));
    gCounting = true;
    results[7] = renderOnce(true);
    gCounting = false;

    for (OSStatus r : results) EXPECT_EQ(r, noErr);
    EXPECT_EQ(gAllocations.load(), 0);
    EXPECT_EQ(gFrees.load(), 0);
    EXPECT_EQ(gLocks.load(), 0);
    EXPECT_EQ(notifications, 10); // 5 renders, before and after each

    EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
}

} // namespace
