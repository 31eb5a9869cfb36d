// The render road as the host sees it: checks, floating-point mode, render
// notifications, the same-time rule, and the output buffers handed back.
// Nothing here allocates, frees, locks or makes a system call.
#include "AUBase.h"
#include "AUBaseInternals.h"
#include "FloatingPointModeGuard.h"

#include <cstdint>
#include <cstring>

OSStatus AUBase::CheckRenderCall(UInt32 inBusNumber, UInt32 inNumberFrames, const AudioBufferList& ioData,
                                 AUIOElement*& outOutput)
{
    if (!mInitialized) return kAudioUnitErr_Uninitialized;
    if (inNumberFrames > mMaxFramesPerSlice) return kAudioUnitErr_TooManyFramesToProcess;
    AUIOElement* output = mOutputs.GetIOElement(inBusNumber);
    if (output == nullptr) return kAudioUnitErr_InvalidElement;
    if (mInputs.GetNumberOfElements() > 0) {
        AUInputElement* input = static_cast<AUInputElement*>(mInputs.GetIOElement(0));
        if (input == nullptr || !input->IsActive()) return kAudioUnitErr_NoConnection;
    }
    // One buffer per channel, each large enough where the host provides it.
    // The frames are at most kMaxFramesPerSliceLimit, so the byte count fits
    // a buffer's 32-bit size; it is compared in 64 bits all the same.
    const std::uint64_t wantBytes = static_cast<std::uint64_t>(inNumberFrames) * sizeof(Float32);
    if (ioData.mNumberBuffers != output->NumberChannels()) return paramErr;
    for (UInt32 i = 0; i < ioData.mNumberBuffers; ++i)
        if (ioData.mBuffers[i].mData != nullptr && ioData.mBuffers[i].mDataByteSize < wantBytes) return paramErr;
    outOutput = output;
    return noErr;
}

void AUBase::NotifyRender(AudioUnitRenderActionFlags inFlags, const AudioTimeStamp& inTimeStamp, UInt32 inBusNumber,
                          UInt32 inNumberFrames, AudioBufferList& ioData) const
{
    const Internals& internals = *mInternals;
    if (internals.renderNotificationCount.load(std::memory_order_acquire) == 0) return;
    const Internals::RenderNotification* slots = internals.renderNotifications;
    const UInt32 used = internals.renderNotificationSlotsUsed.load(std::memory_order_acquire);
    for (UInt32 i = 0; i < used; ++i) {
        AURenderCallback proc = slots[i].proc.load(std::memory_order_acquire);
        if (proc == nullptr) continue;
        AudioUnitRenderActionFlags f = inFlags;
        proc(slots[i].refCon.load(std::memory_order_relaxed), &f, &inTimeStamp, inBusNumber, inNumberFrames, &ioData);
    }
}

OSStatus AUBase::RenderIntoBuffers(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                                   UInt32 inNumberFrames, AUIOElement& output, AudioBufferList& ioData)
{
    const UInt32 bytes = inNumberFrames * static_cast<UInt32>(sizeof(Float32));
    // The output list: the host's buffers where it gave them, the unit's own where it gave NULL.
    AudioBufferList& own = output.PrepareBuffer(inNumberFrames);
    for (UInt32 i = 0; i < ioData.mNumberBuffers; ++i) {
        if (ioData.mBuffers[i].mData != nullptr) own.mBuffers[i].mData = ioData.mBuffers[i].mData;
        own.mBuffers[i].mDataByteSize = bytes;
        own.mBuffers[i].mNumberChannels = 1;
    }

    OSStatus status = noErr;
    if (mInternals->timeResetPending.load(std::memory_order_relaxed) &&
        mInternals->timeResetPending.exchange(false, std::memory_order_acquire))
        mInternals->hasLastRenderTime = false;
    const bool sameTime = mInternals->hasLastRenderTime && mInternals->lastRenderSampleTime == inTimeStamp.mSampleTime;
    if (!sameTime) {
        status = Render(ioActionFlags, inTimeStamp, inNumberFrames);
        if (status == noErr) {
            mInternals->hasLastRenderTime = true;
            mInternals->lastRenderSampleTime = inTimeStamp.mSampleTime;
        }
    }
    if (status != noErr) return status;

    const AudioBufferList& rendered = output.GetBufferList();
    for (UInt32 i = 0; i < ioData.mNumberBuffers; ++i) {
        AudioBuffer& dest = ioData.mBuffers[i];
        const AudioBuffer& src = rendered.mBuffers[i];
        if (dest.mData == nullptr)
            dest.mData = src.mData;
        else if (!sameTime && dest.mData != src.mData && src.mData != nullptr)
            std::memcpy(dest.mData, src.mData, bytes); // the source handed back buffers of its own
        dest.mDataByteSize = bytes;
        dest.mNumberChannels = 1;
    }
    return noErr;
}

OSStatus AUBase::DoRender(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                          UInt32 inBusNumber, UInt32 inNumberFrames, AudioBufferList& ioData)
{
    AUIOElement* output = nullptr;
    const OSStatus refused = CheckRenderCall(inBusNumber, inNumberFrames, ioData, output);
    if (refused != noErr) return refused;

    FloatingPointModeGuard fpMode;
    NotifyRender(ioActionFlags | kAudioUnitRenderAction_PreRender, inTimeStamp, inBusNumber, inNumberFrames, ioData);
    // Every refusal comes before the pre-render notification, so that a host
    // told a render begins always hears how it ended: whatever fails from
    // here, a throw included, still gets its post-render notification.
    const OSStatus result = ComponentBase::CatchAll(
        [&]() -> OSStatus { return RenderIntoBuffers(ioActionFlags, inTimeStamp, inNumberFrames, *output, ioData); });
    AudioUnitRenderActionFlags postFlags = ioActionFlags | kAudioUnitRenderAction_PostRender;
    if (result != noErr) postFlags |= kAudioUnitRenderAction_PostRenderError;
    NotifyRender(postFlags, inTimeStamp, inBusNumber, inNumberFrames, ioData);
    return result;
}
