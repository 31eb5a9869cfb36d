// AUEffectBase: one kernel per channel, in-place processing and bypass.
#include "AUEffectBase.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Runs an effect with one input and one output by giving each channel its own kernel and passing
// the pulled input through those kernels into the output buffers. Initialize checks the channel
// counts, allocates the buffer lists used for slices and builds the kernels; Render depends on all
// of that, and Cleanup takes it down again. Render pulls the input, cuts the buffer where
// scheduled parameter events fall, and hands each piece to ProcessBufferLists, which copies when
// bypassed and otherwise calls the kernels. Control calls reach the render through flags: a
// pending kernel reset, bypass and in-place, each picked up at the start of the next Render.
AUEffectBase::AUEffectBase(AudioComponentInstance inInstance, bool inProcessesInPlace)
    : AUBase(inInstance, 1, 1), mProcessesInPlace(inProcessesInPlace)
{
}

AUEffectBase::~AUEffectBase()
{
    // The kernels go before the unit's other members, which they may reach.
    mKernelList.clear();
}

// ---------------------------------------------------------------- lifecycle

OSStatus AUEffectBase::Initialize()
{
    const UInt32 inChannels = GetInput(0)->NumberChannels();
    const UInt32 outChannels = GetOutput(0)->NumberChannels();
    // Each kernel turns input channel i into output channel i.
    if (inChannels != outChannels) return kAudioUnitErr_FormatNotSupported;

    // A unit that reports no table is held only to equal counts on both sides. Otherwise one entry
    // must match both sides at once: with entries 1/1 and 2/2, a stereo unit passes on the second
    // entry and a 4/4 unit is refused.
    const AUChannelInfo* table = nullptr;
    const UInt32 count = SupportedNumChannels(&table);
    if (count > 0 && table != nullptr) {
        bool matched = false;
        for (UInt32 i = 0; i < count && !matched; ++i) {
            // A negative count in the table stands for any count.
            const bool inOK = table[i].inChannels < 0 || static_cast<UInt32>(table[i].inChannels) == inChannels;
            const bool outOK = table[i].outChannels < 0 || static_cast<UInt32>(table[i].outChannels) == outChannels;
            matched = inOK && outOK;
        }
        if (!matched) return kAudioUnitErr_FormatNotSupported;
    }

    // Sized here so that Render can build its slice lists without allocating. AudioBufferList is a
    // variable-length struct, so the size is the header up to mBuffers plus one AudioBuffer per
    // channel and one spare: stereo gets room for three.
    const std::size_t listBytes = offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (outChannels + 1);
    mSliceInStorage.AllocateClear(listBytes);
    mSliceOutStorage.AllocateClear(listBytes);
    mSliceCapacity = outChannels;

    MaintainKernels();
    return noErr;
}

// Undoes Initialize. A reset still pending is dropped with the kernels it was meant for, because
// the next Initialize fills the empty list with new ones.
void AUEffectBase::Cleanup()
{
    mKernelList.clear();
    mSliceInStorage.Deallocate();
    mSliceOutStorage.Deallocate();
    mSliceCapacity = 0;
    mKernelResetPending.store(false, std::memory_order_relaxed);
}

// While initialized, the kernels are not touched here: the flag asks the next Render to reset them
// before it processes, so a kernel is not reset in the middle of its own Process call.
// Uninitialized, they are reset at once. Scope and element do not narrow the kernel reset; they
// matter only to the base class, which runs in both cases.
OSStatus AUEffectBase::Reset(AudioUnitScope inScope, AudioUnitElement inElement)
{
    if (IsInitialized()) {
        mKernelResetPending.store(true, std::memory_order_release);
    } else {
        for (const auto& kernel : mKernelList)
            if (kernel != nullptr) kernel->Reset();
    }
    return AUBase::Reset(inScope, inElement);
}

// Makes the list as long as the output channel count and keeps the kernels that still have a
// channel. Going from 2 to 4 channels adds two at the end, going back removes those two, so kernel
// i goes on serving channel i.
void AUEffectBase::MaintainKernels()
{
    const UInt32 nChannels = GetNumberOfChannels();
    if (mKernelList.size() < nChannels) {
        // Reserved first: a kernel handed over by NewKernel is never lost to a
        // failing emplace_back. Kernels made before one that throws stay listed.
        mKernelList.reserve(nChannels);
        while (mKernelList.size() < nChannels) mKernelList.emplace_back(NewKernel());
    } else {
        while (mKernelList.size() > nChannels) mKernelList.pop_back();
    }
    for (UInt32 i = 0; i < nChannels; ++i)
        if (mKernelList[i] != nullptr) mKernelList[i]->SetChannelNum(i);
}

// ---------------------------------------------------------------- format and parameter helpers

Float64 AUEffectBase::GetSampleRate() { return GetOutput(0)->GetStreamFormat().mSampleRate; }

// The output's count stands for both sides, since Initialize refuses a unit whose input count
// differs.
UInt32 AUEffectBase::GetNumberOfChannels() { return GetOutput(0)->NumberChannels(); }

void AUEffectBase::SetParameter(AudioUnitParameterID paramID, AudioUnitParameterValue value)
{
    Globals()->SetParameter(paramID, value);
}

// The kernels and slice lists are sized for the channel count seen by Initialize, so the format
// stays fixed until the unit is uninitialized.
bool AUEffectBase::StreamFormatWritable(AudioUnitScope, AudioUnitElement) { return !IsInitialized(); }

OSStatus AUEffectBase::ChangeStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                          const AudioStreamBasicDescription& inPrevFormat,
                                          const AudioStreamBasicDescription& inNewFormat)
{
    return AUBase::ChangeStreamFormat(inScope, inElement, inPrevFormat, inNewFormat);
}

// ---------------------------------------------------------------- properties: bypass and in-place

OSStatus AUEffectBase::GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                       UInt32& outDataSize, Boolean& outWritable)
{
    // Both switches exist on the global scope only; the same IDs on another scope go to the base
    // class, here and in the getter and setter.
    if (inScope == kAudioUnitScope_Global &&
        (inID == kAudioUnitProperty_BypassEffect || inID == kAudioUnitProperty_InPlaceProcessing)) {
        outDataSize = sizeof(UInt32);
        outWritable = true;
        return noErr;
    }
    return AUBase::GetPropertyInfo(inID, inScope, inElement, outDataSize, outWritable);
}

OSStatus AUEffectBase::GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                   void* outData)
{
    // No size arrives with outData, so it must already have room for a UInt32.
    // GetPropertyForCaller in the dispatcher compares the caller's size with the reported one
    // before it asks.
    if (inScope == kAudioUnitScope_Global) {
        if (inID == kAudioUnitProperty_BypassEffect) {
            *static_cast<UInt32*>(outData) = IsBypassEffect() ? 1 : 0;
            return noErr;
        }
        if (inID == kAudioUnitProperty_InPlaceProcessing) {
            *static_cast<UInt32*>(outData) = ProcessesInPlace() ? 1 : 0;
            return noErr;
        }
    }
    return AUBase::GetProperty(inID, inScope, inElement, outData);
}

OSStatus AUEffectBase::SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                   const void* inData, UInt32 inDataSize)
{
    if (inScope == kAudioUnitScope_Global) {
        if (inID == kAudioUnitProperty_BypassEffect) {
            // Larger data is accepted, but only its first UInt32 is read. The value is copied out
            // with memcpy, so inData need not be aligned, and anything other than zero means on.
            if (inDataSize < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
            UInt32 value;
            std::memcpy(&value, inData, sizeof(value));
            const bool bypass = value != 0;
            const bool wasBypassed = IsBypassEffect();
            // The kernels stood still while bypassed; their old echoes must not
            // come back. The reset is asked for first, so that a render that
            // sees the bypass off also sees the reset.
            if (wasBypassed && !bypass && IsInitialized()) Reset(kAudioUnitScope_Global, 0);
            SetBypassEffect(bypass);
            return noErr;
        }
        if (inID == kAudioUnitProperty_InPlaceProcessing) {
            if (inDataSize < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
            UInt32 value;
            std::memcpy(&value, inData, sizeof(value));
            SetProcessesInPlace(value != 0);
            return noErr;
        }
    }
    return AUBase::SetProperty(inID, inScope, inElement, inData, inDataSize);
}

// ---------------------------------------------------------------- render

static AudioBufferList& OffsetBufferList(const AudioBufferList& source, UInt8* storage, UInt32 frameOffset,
                                         UInt32 frames)
{
    // Builds in storage a list that views part of source; no samples are copied, so writes through
    // it land in the original buffers. The storage must hold as many entries as source has
    // buffers. For offset 128 and 384 frames, a mono buffer's pointer moves 128 floats and its
    // size becomes 1536 bytes; with two interleaved channels it moves 256 floats and the size is
    // 3072.
    AudioBufferList& dest = *reinterpret_cast<AudioBufferList*>(storage);
    dest.mNumberBuffers = source.mNumberBuffers;
    for (UInt32 i = 0; i < source.mNumberBuffers; ++i) {
        const AudioBuffer& s = source.mBuffers[i];
        const UInt32 stride = s.mNumberChannels == 0 ? 1 : s.mNumberChannels;
        dest.mBuffers[i].mNumberChannels = s.mNumberChannels;
        const std::uint64_t bytes = static_cast<std::uint64_t>(frames) * stride * sizeof(Float32);
        dest.mBuffers[i].mDataByteSize = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UInt32>(bytes);
        dest.mBuffers[i].mData = s.mData == nullptr
                                     ? nullptr
                                     : static_cast<Float32*>(s.mData) + static_cast<std::size_t>(frameOffset) * stride;
    }
    return dest;
}

static bool PulledInputFits(const AudioBufferList& list, UInt32 channels, UInt32 frames)
{
    // The byte count is kept in 64 bits so that a huge frame count cannot wrap round and pass the
    // test. 512 frames need 2048 bytes in each buffer; a larger buffer is fine.
    if (list.mNumberBuffers != channels) return false;
    const std::uint64_t bytes = static_cast<std::uint64_t>(frames) * sizeof(Float32);
    for (UInt32 i = 0; i < list.mNumberBuffers; ++i) {
        const AudioBuffer& b = list.mBuffers[i];
        if (b.mData == nullptr || b.mNumberChannels != 1 || b.mDataByteSize < bytes) return false;
    }
    return true;
}

OSStatus AUEffectBase::Render(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                              UInt32 inNumberFrames)
{
    AUInputElement* input = GetInput(0);
    AUOutputElement* output = GetOutput(0);
    // Leaving before the reset flag is read keeps a pending reset for the next render that has a
    // source.
    if (!input->IsActive()) return kAudioUnitErr_NoConnection;
    AudioBufferList& outList = output->GetBufferList();

    // Each flag once, the bypass before the reset it may have asked for.
    const bool inPlace = ProcessesInPlace();
    // Kept in a member for ProcessBufferLists, so that every slice of this render is treated alike
    // even if the property changes meanwhile.
    mRenderBypass = IsBypassEffect();
    // The plain load keeps the usual case cheap; the exchange then takes the request and clears it
    // in one step. A request that arrives after the exchange sets the flag again and is served by
    // the next render.
    if (mKernelResetPending.load(std::memory_order_relaxed) &&
        mKernelResetPending.exchange(false, std::memory_order_acq_rel)) {
        for (const auto& kernel : mKernelList)
            if (kernel != nullptr) kernel->Reset();
    }

    // In place, the input is pulled straight into the output's buffers.
    if (inPlace)
        input->SetBufferList(outList);
    else
        input->PrepareBuffer(inNumberFrames);

    // The source gets flags of its own, so a silence bit already set in the caller's flags is not
    // mistaken for the source's answer.
    AudioUnitRenderActionFlags pullFlags = 0;
    const OSStatus err = input->PullInput(pullFlags, inTimeStamp, 0, inNumberFrames);
    if (err != noErr) return err;
    const bool inputSilent = (pullFlags & kAudioUnitRenderAction_OutputIsSilence) != 0;
    AudioBufferList& inList = input->GetBufferList();
    // The source may have pointed the buffers anywhere; the kernels trust
    // exactly one mono buffer per channel, holding every frame.
    if (!PulledInputFits(inList, input->NumberChannels(), inNumberFrames)) return paramErr;
    // A source that pointed the buffers at memory of its own is read from
    // there straight into the output: no copy, and its memory is not written.

    AudioUnitRenderActionFlags processFlags = inputSilent ? kAudioUnitRenderAction_OutputIsSilence : 0;
    if (!HasScheduledEvents()) {
        ProcessBufferLists(processFlags, inList, output->GetBufferList(), inNumberFrames);
    } else {
        // Each slice runs from its start to the next one, the last to the end of the buffer:
        // starts 0 and 128 in a 512-frame render give 0 to 128 and 128 to 512. The events at a
        // start are applied before its frames are processed.
        const UInt32* starts = nullptr;
        const UInt32 nSlices = ScheduledSliceStarts(inNumberFrames, starts);
        for (UInt32 s = 0; s < nSlices; ++s) {
            const UInt32 begin = starts[s];
            const UInt32 end = s + 1 < nSlices ? starts[s + 1] : inNumberFrames;
            ApplyScheduledEvents(begin);
            // An empty slice, as when two starts are equal, has no frames to process, but its
            // events have already taken effect.
            if (end <= begin) continue;
            AudioBufferList& sliceIn = OffsetBufferList(inList, mSliceInStorage.Get(), begin, end - begin);
            AudioBufferList& sliceOut =
                OffsetBufferList(output->GetBufferList(), mSliceOutStorage.Get(), begin, end - begin);
            ProcessBufferLists(processFlags, sliceIn, sliceOut, end - begin);
        }
        ClearScheduledEvents();
    }

    // Silent exactly when the input was, whatever the kernels did with the flag.
    AudioBufferList& outResult = output->GetBufferList();
    if (inputSilent) {
        ioActionFlags |= kAudioUnitRenderAction_OutputIsSilence;
        if (!inPlace)
            for (UInt32 i = 0; i < outResult.mNumberBuffers; ++i)
                if (outResult.mBuffers[i].mData != nullptr)
                    std::memset(outResult.mBuffers[i].mData, 0, outResult.mBuffers[i].mDataByteSize);
    } else {
        // Cleared explicitly, because the caller may have passed the flags in with the bit set.
        ioActionFlags &= ~static_cast<AudioUnitRenderActionFlags>(kAudioUnitRenderAction_OutputIsSilence);
    }
    return noErr;
}

OSStatus AUEffectBase::ProcessBufferLists(AudioUnitRenderActionFlags& ioActionFlags, const AudioBufferList& inBuffer,
                                          AudioBufferList& outBuffer, UInt32 inFramesToProcess)
{
    const std::size_t frameBytes = static_cast<std::size_t>(inFramesToProcess) * sizeof(Float32);
    // In place, source and destination are the same memory and there is nothing to copy; memcpy
    // may not be given overlapping blocks either.
    if (mRenderBypass) {
        for (UInt32 i = 0; i < outBuffer.mNumberBuffers && i < inBuffer.mNumberBuffers; ++i) {
            const AudioBuffer& s = inBuffer.mBuffers[i];
            AudioBuffer& d = outBuffer.mBuffers[i];
            const UInt32 stride = d.mNumberChannels == 0 ? 1 : d.mNumberChannels;
            if (s.mData != d.mData && s.mData != nullptr && d.mData != nullptr)
                std::memcpy(d.mData, s.mData, frameBytes * stride);
        }
        return noErr;
    }

    // A local copy for the kernels; it is not written back to ioActionFlags, so each slice starts
    // from the input's own silence state.
    bool silence = (ioActionFlags & kAudioUnitRenderAction_OutputIsSilence) != 0;
    // One buffer with several channels is interleaved: kernel i starts at sample i and steps by
    // the channel count, so in stereo kernel 1 handles samples 1, 3, 5. A single mono buffer takes
    // the other branch with a stride of 1.
    const bool interleaved = outBuffer.mNumberBuffers == 1 && outBuffer.mBuffers[0].mNumberChannels > 1;
    for (UInt32 channel = 0; channel < mKernelList.size(); ++channel) {
        AUKernelBase* kernel = mKernelList[channel].get();
        if (kernel == nullptr) continue;
        if (interleaved) {
            const UInt32 stride = outBuffer.mBuffers[0].mNumberChannels;
            if (channel >= stride || inBuffer.mNumberBuffers < 1) break;
            const Float32* src = static_cast<const Float32*>(inBuffer.mBuffers[0].mData) + channel;
            Float32* dst = static_cast<Float32*>(outBuffer.mBuffers[0].mData) + channel;
            kernel->Process(src, dst, inFramesToProcess, stride, silence);
        } else {
            // Stops at the shorter of the two lists, so that a kernel without a buffer on both
            // sides is not run.
            if (channel >= outBuffer.mNumberBuffers || channel >= inBuffer.mNumberBuffers) break;
            const Float32* src = static_cast<const Float32*>(inBuffer.mBuffers[channel].mData);
            Float32* dst = static_cast<Float32*>(outBuffer.mBuffers[channel].mData);
            kernel->Process(src, dst, inFramesToProcess, 1, silence);
        }
    }
    return noErr;
}
