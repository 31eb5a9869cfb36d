// Hosting a stereo effect through the platform's C calls: the one way the
// render command, the live client, the plug-in adapters and the benchmarks
// set a unit up and render through it. It opens nothing and owns no unit;
// every call answers a status and throws nothing, so that a plug-in may use
// it as it stands and a program turns the statuses into its own errors.
//
// Header only: the plug-in modules compile everything they hold into one
// self-contained module with hidden symbols, and the programs link the
// platform libraries; both include this and link nothing more.
#ifndef TARNBY_HOSTKIT_STEREORENDER_H
#define TARNBY_HOSTKIT_STEREORENDER_H

#include <AudioUnit/AudioUnit.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace hostkit {

// An AudioBufferList with room for both buffers of a stereo render.
struct StereoBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[2];

    AudioBufferList* list() noexcept { return reinterpret_cast<AudioBufferList*>(this); }
};
static_assert(offsetof(StereoBufferList, mBuffers) == offsetof(AudioBufferList, mBuffers),
              "StereoBufferList must lay out as an AudioBufferList");

// Native 32-bit float, one buffer per channel, at this rate.
inline AudioStreamBasicDescription floatFormat(double rate, UInt32 channels) noexcept
{
    AudioStreamBasicDescription f;
    std::memset(&f, 0, sizeof f);
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
    f.mBytesPerPacket = sizeof(Float32);
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = sizeof(Float32);
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

inline AudioStreamBasicDescription stereoFloatFormat(double rate) noexcept { return floatFormat(rate, 2); }

class StereoRender {
public:
    // The set-up step that failed, for the caller's message.
    enum class Step {
        None,
        InputFormat,
        OutputFormat,
        MaximumFrames,
        Memory,
        Callback
    };

    // The unit stays the caller's and must outlive this.
    explicit StereoRender(AudioUnit unit) noexcept : mUnit(unit) {}
    ~StereoRender() { delete[] mScratch; }
    StereoRender(const StereoRender&) = delete;
    StereoRender& operator=(const StereoRender&) = delete;
    // For an owner that opens its unit after making this; configure again after.
    void setUnit(AudioUnit unit) noexcept
    {
        mUnit = unit;
        mMaxFrames = 0;
    }

    // Control thread, the unit uninitialized and nothing rendering through
    // this: both stream formats at rate, the unit's maximum frames per slice
    // raised to at least frames (a larger one is kept), this input callback,
    // and the time back at zero. The caller initializes the unit after its
    // own settings. On failure failedStep() names the step; the unit keeps
    // what was set before it.
    OSStatus configure(double rate, UInt32 frames) noexcept
    {
        mFailed = Step::None;
        const AudioStreamBasicDescription format = stereoFloatFormat(rate);
        OSStatus status = AudioUnitSetProperty(mUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                               &format, sizeof format);
        if (status != noErr) return fail(Step::InputFormat, status);
        status = AudioUnitSetProperty(mUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format,
                                      sizeof format);
        if (status != noErr) return fail(Step::OutputFormat, status);

        UInt32 most = 0, size = sizeof most;
        if (AudioUnitGetProperty(mUnit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &most,
                                 &size) != noErr ||
            size != sizeof most)
            most = 0;
        if (most < frames) {
            status = AudioUnitSetProperty(mUnit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                          &frames, sizeof frames);
            if (status != noErr) return fail(Step::MaximumFrames, status);
            most = frames;
        }
        if (most > mScratchFrames) {
            delete[] mScratch;
            mScratchFrames = 0;
            mScratch = new (std::nothrow) float[2 * static_cast<size_t>(most)];
            if (!mScratch) return fail(Step::Memory, memFullErr);
            mScratchFrames = most;
        }
        mMaxFrames = most;

        AURenderCallbackStruct callback{supplyInput, this};
        status = AudioUnitSetProperty(mUnit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                      sizeof callback);
        if (status != noErr) return fail(Step::Callback, status);
        mSampleTime = 0;
        return noErr;
    }

    Step failedStep() const noexcept { return mFailed; }
    // The longest piece one AudioUnitRender is given; 0 before configure.
    UInt32 maximumFrames() const noexcept { return mMaxFrames; }
    // The sample time of the next render.
    Float64 sampleTime() const noexcept { return mSampleTime; }
    // Frames that passed without a render (a plug-in's own bypass).
    void skip(UInt32 frames) noexcept { mSampleTime += frames; }

    // Render thread: frames (at most maximumFrames()) of input through the
    // unit into the output, which may be the input itself. Allocates, locks
    // and calls the system for nothing. A render the unit refuses, or one
    // that hands back no buffer, leaves silence in the output. The time goes
    // on either way: the unit skips a render whose time it has seen.
    OSStatus renderPiece(const float* inL, const float* inR, float* outL, float* outR, UInt32 frames) noexcept
    {
        mInput[0] = inL;
        mInput[1] = inR;
        mInputFrames = frames;
        const UInt32 bytes = frames * static_cast<UInt32>(sizeof(float));
        StereoBufferList list;
        list.mNumberBuffers = 2;
        list.mBuffers[0] = AudioBuffer{1, bytes, outL};
        list.mBuffers[1] = AudioBuffer{1, bytes, outR};
        AudioTimeStamp stamp;
        std::memset(&stamp, 0, sizeof stamp);
        stamp.mSampleTime = mSampleTime;
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        OSStatus status = AudioUnitRender(mUnit, &flags, &stamp, 0, frames, list.list());
        mSampleTime += frames;
        mInputFrames = 0;
        float* out[2] = {outL, outR};
        for (int c = 0; c < 2 && status == noErr; ++c)
            if (!list.mBuffers[c].mData || list.mBuffers[c].mDataByteSize < bytes)
                status = kAudioUnitErr_CannotDoInCurrentContext;
        for (int c = 0; c < 2; ++c) {
            if (status != noErr)
                std::memset(out[c], 0, bytes);
            else if (list.mBuffers[c].mData != out[c])
                std::memmove(out[c], list.mBuffers[c].mData, bytes);
        }
        return status;
    }

    // Render thread: a block of any length in pieces of at most
    // maximumFrames(), beforePiece(offset, frames) called ahead of each (to
    // schedule the parameter events that fall into it; it must not throw).
    // Every piece is rendered; one that fails is silent. Answers the first
    // failure, or noErr.
    template <class BeforePiece>
    OSStatus render(const float* inL, const float* inR, float* outL, float* outR, UInt32 frames,
                    BeforePiece&& beforePiece) noexcept
    {
        if (mMaxFrames == 0) {
            std::memset(outL, 0, frames * sizeof(float));
            std::memset(outR, 0, frames * sizeof(float));
            return kAudioUnitErr_Uninitialized;
        }
        OSStatus first = noErr;
        for (UInt32 done = 0; done < frames;) {
            const UInt32 n = frames - done < mMaxFrames ? frames - done : mMaxFrames;
            beforePiece(done, n);
            const OSStatus status = renderPiece(inL + done, inR + done, outL + done, outR + done, n);
            if (first == noErr) first = status;
            done += n;
        }
        return first;
    }
    OSStatus render(const float* inL, const float* inR, float* outL, float* outR, UInt32 frames) noexcept
    {
        return render(inL, inR, outL, outR, frames, [](UInt32, UInt32) noexcept {});
    }

    // The unit pulls its input here, and it is always copied: into the
    // unit's own buffers where it offers them (in place those are the output
    // buffers; input already there is left as it is), into this renderer's
    // scratch where it offers none. The caller's input is never handed over,
    // so that no unit can write into memory it was only lent (a plug-in
    // host's or an audio server's input, which the host may read again, or
    // the other channel's buffer). Our own base classes always offer
    // buffers, so the copy rule costs nothing there (bench/README.md).
    static OSStatus supplyInput(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                                AudioBufferList* ioData) noexcept
    {
        auto* self = static_cast<StereoRender*>(refCon);
        if (!ioData || ioData->mNumberBuffers > 2 || frames > self->mInputFrames) return paramErr;
        const size_t bytes = frames * sizeof(float);
        for (UInt32 b = 0; b < ioData->mNumberBuffers; ++b) {
            AudioBuffer& buffer = ioData->mBuffers[b];
            if (!buffer.mData) {
                if (frames > self->mScratchFrames) return paramErr;
                buffer.mData = self->mScratch + static_cast<size_t>(b) * self->mScratchFrames;
            }
            if (buffer.mData != self->mInput[b]) std::memmove(buffer.mData, self->mInput[b], bytes);
            buffer.mDataByteSize = static_cast<UInt32>(bytes);
        }
        return noErr;
    }

private:
    OSStatus fail(Step step, OSStatus status) noexcept
    {
        mFailed = step;
        return status;
    }

    AudioUnit mUnit;
    Step mFailed = Step::None;
    UInt32 mMaxFrames = 0;
    float* mScratch = nullptr; // both channels, mScratchFrames each
    UInt32 mScratchFrames = 0;
    Float64 mSampleTime = 0;
    // This piece's input, read by supplyInput during the render only.
    const float* mInput[2] = {nullptr, nullptr};
    UInt32 mInputFrames = 0;
};

} // namespace hostkit

#endif
