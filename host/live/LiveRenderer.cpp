#include "LiveRenderer.h"

#include "Component.h"
#include "Status.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace host::live {

namespace {

// Room for two buffers, laid out as an AudioBufferList.
struct StereoBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[2];
};
static_assert(offsetof(StereoBufferList, mBuffers) == offsetof(AudioBufferList, mBuffers),
              "StereoBufferList must lay out as an AudioBufferList");

// The unit pulls its input here. Where it offers buffers of its own (in place,
// those are the output buffers) the input is copied in; where it offers none
// it gets copies, never the server's input buffers themselves, which belong
// to whoever feeds them and which an in-place unit would write over.
extern "C" OSStatus supplyLiveInput(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                                    UInt32 frames, AudioBufferList* ioData) {
    auto* input = static_cast<LiveRenderer::Input*>(refCon);
    if (!ioData || frames > input->frames || ioData->mNumberBuffers > 2) return paramErr;
    for (UInt32 b = 0; b < ioData->mNumberBuffers; ++b) {
        AudioBuffer& buffer = ioData->mBuffers[b];
        if (!buffer.mData) buffer.mData = input->scratch[b];
        if (buffer.mData != input->channel[b]) std::memcpy(buffer.mData, input->channel[b], frames * sizeof(float));
        buffer.mDataByteSize = frames * sizeof(float);
    }
    return noErr;
}

void silence(float* outL, float* outR, UInt32 frames) {
    std::memset(outL, 0, frames * sizeof(float));
    std::memset(outR, 0, frames * sizeof(float));
}

} // namespace

LiveRenderer::LiveRenderer(AudioUnit unit) : mUnit(unit) {}

LiveRenderer::~LiveRenderer() {
    try {
        stop();
    } catch (...) {
        // The unit is closed by its owner next, which uninitializes it anyway.
    }
}

void LiveRenderer::pause() {
    for (;;) {
        int expected = Ready;
        if (mState.compare_exchange_weak(expected, Paused, std::memory_order_acquire)) return;
        if (expected == Stopped || expected == Paused) {
            mState.store(Paused, std::memory_order_relaxed);
            return;
        }
        // A render is under way; it lasts less than one period.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void LiveRenderer::stop() {
    pause();
    if (mInitialized) {
        mInitialized = false;
        check(AudioUnitUninitialize(mUnit), "uninitializing the unit");
    }
    mState.store(Stopped, std::memory_order_release);
}

void LiveRenderer::configure(double sampleRate) {
    if (mInitialized && sampleRate == mRate.load(std::memory_order_relaxed)) return;
    stop();

    AudioStreamBasicDescription format = floatFormat(sampleRate, 2);
    std::string described = " (" + std::to_string(static_cast<long>(sampleRate)) + " Hz, 2 channels, 32-bit float)";
    check(
        AudioUnitSetProperty(mUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, sizeof format),
        "setting the input stream format" + described);
    check(
        AudioUnitSetProperty(mUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format, sizeof format),
        "setting the output stream format" + described);

    UInt32 maxFrames = 0, size = sizeof maxFrames;
    if (AudioUnitGetProperty(mUnit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &maxFrames,
                             &size) != noErr)
        maxFrames = 0;
    if (maxFrames < kSliceFrames) {
        UInt32 frames = kSliceFrames;
        check(AudioUnitSetProperty(mUnit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames,
                                   sizeof frames),
              "raising the maximum frames per slice to " + std::to_string(frames));
        maxFrames = frames;
    }
    for (auto& s : mScratch) s.assign(maxFrames, 0.0f);
    mInput.scratch[0] = mScratch[0].data();
    mInput.scratch[1] = mScratch[1].data();

    AURenderCallbackStruct callback{supplyLiveInput, &mInput};
    check(AudioUnitSetProperty(mUnit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                               sizeof callback),
          "setting the render callback");
    check(AudioUnitInitialize(mUnit), "initializing the unit" + described);
    mInitialized = true;
    mSetUps.fetch_add(1, std::memory_order_relaxed);
    mRate.store(sampleRate, std::memory_order_relaxed);
    mMaxFrames.store(maxFrames, std::memory_order_relaxed);
    mState.store(Ready, std::memory_order_release);
}

OSStatus LiveRenderer::renderSlice(const float* inL, const float* inR, float* outL, float* outR,
                                   UInt32 frames) noexcept {
    mInput.channel[0] = inL;
    mInput.channel[1] = inR;
    mInput.frames = frames;
    StereoBufferList list{};
    list.mNumberBuffers = 2;
    list.mBuffers[0] = AudioBuffer{1, frames * static_cast<UInt32>(sizeof(float)), outL};
    list.mBuffers[1] = AudioBuffer{1, frames * static_cast<UInt32>(sizeof(float)), outR};
    AudioTimeStamp stamp{};
    stamp.mSampleTime = mSampleTime;
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    OSStatus status = AudioUnitRender(mUnit, &flags, &stamp, 0, frames, reinterpret_cast<AudioBufferList*>(&list));
    // The time goes on also after a failed render: the unit skips a render
    // whose time it has seen already.
    mSampleTime += frames;
    if (status != noErr) return status;
    float* out[2] = {outL, outR};
    for (int c = 0; c < 2; ++c) {
        const AudioBuffer& b = list.mBuffers[c];
        if (!b.mData || b.mDataByteSize < frames * sizeof(float)) return kAudioUnitErr_CannotDoInCurrentContext;
        if (b.mData != out[c]) std::memcpy(out[c], b.mData, frames * sizeof(float));
    }
    return noErr;
}

bool LiveRenderer::process(const float* inL, const float* inR, float* outL, float* outR, UInt32 frames,
                           double sampleRate, const Change* changes, size_t changeCount) noexcept {
    int expected = Ready;
    if (!mState.compare_exchange_strong(expected, Rendering, std::memory_order_acquire)) {
        silence(outL, outR, frames);
        mSilentPeriods.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (sampleRate != mRate.load(std::memory_order_relaxed)) {
        mState.store(Ready, std::memory_order_release);
        silence(outL, outR, frames);
        mSilentPeriods.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    const UInt32 most = mMaxFrames.load(std::memory_order_relaxed);
    OSStatus status = noErr;
    size_t next = 0;
    if (changeCount > kMaxChanges) changeCount = kMaxChanges;
    for (UInt32 done = 0; done < frames && status == noErr;) {
        UInt32 n = frames - done < most ? frames - done : most;
        // The unit cuts its render at each scheduled change itself.
        UInt32 scheduled = 0;
        for (; next < changeCount && changes[next].frame < done + n; ++next) {
            AudioUnitParameterEvent& e = mEvents[scheduled++];
            e.scope = kAudioUnitScope_Global;
            e.element = 0;
            e.parameter = changes[next].id;
            e.eventType = kParameterEvent_Immediate;
            e.eventValues.immediate.bufferOffset = changes[next].frame > done ? changes[next].frame - done : 0;
            e.eventValues.immediate.value = changes[next].value;
        }
        if (scheduled > 0 && AudioUnitScheduleParameters(mUnit, mEvents, scheduled) != noErr)
            mFailedChanges.fetch_add(scheduled, std::memory_order_relaxed);
        status = renderSlice(inL + done, inR + done, outL + done, outR + done, n);
        done += n;
    }
    mState.store(Ready, std::memory_order_release);
    if (status != noErr) {
        silence(outL, outR, frames);
        mFailedRenders.fetch_add(1, std::memory_order_relaxed);
        mLastError.store(status, std::memory_order_relaxed);
        return false;
    }
    return true;
}

} // namespace host::live
