// AUBase: construction, lifecycle, scopes, parameters, listeners and the
// scheduled-event queue. Properties, render and dispatch have their own files.
#include "AUBase.h"
#include "AUBaseInternals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Only the element counts are stored here. CreateElements calls the virtual
// CreateExtendedElements, and a virtual call made during this constructor would not reach the
// derived unit's override, so the elements wait for PostConstructor.
AUBase::AUBase(AudioComponentInstance inInstance, UInt32 numInputElements, UInt32 numOutputElements,
               UInt32 numGroupElements)
    : ComponentBase(inInstance), mInternals(new Internals)
{
    mInternals->numInputElements = numInputElements;
    mInternals->numOutputElements = numOutputElements;
    mInternals->numGroupElements = numGroupElements;
}

// Cleanup is not called from here, since by now the derived part is gone and its override could no
// longer run. PreDestructor has to come first for an initialized unit.
AUBase::~AUBase()
{
    // The unit owns one reference to the preset name. CFRelease must not be given NULL, hence the
    // test.
    if (mCurrentPreset.presetName != nullptr) CFRelease(mCurrentPreset.presetName);
}

// ComponentEntryPoint::Dispatch calls this once `new T` has returned, so virtual calls made while
// creating elements reach the finished unit.
void AUBase::PostConstructor() { CreateElements(); }

// Has to run while the derived object is still whole, because DoCleanup calls the virtual Cleanup.
void AUBase::PreDestructor() { DoCleanup(); }

void AUBase::CreateElements()
{
    // A repeated call changes nothing. The flag is set as the last step, so it stays false if a
    // step throws.
    if (mElementsCreated) return;
    mGlobal.Initialize(this, kAudioUnitScope_Global, 1);
    // Kept so that Globals() needs no scope lookup once the elements exist.
    mGlobalElement = mGlobal.GetElement(0);
    mInputs.Initialize(this, kAudioUnitScope_Input, mInternals->numInputElements);
    mOutputs.Initialize(this, kAudioUnitScope_Output, mInternals->numOutputElements);
    mGroups.Initialize(this, kAudioUnitScope_Group, mInternals->numGroupElements);
    // The part scope starts with no elements; a unit that wants some can add them in
    // CreateExtendedElements, which runs after all five scopes are initialized.
    mParts.Initialize(this, kAudioUnitScope_Part, 0);
    CreateExtendedElements();
    mElementsCreated = true;
}

// Factory for the elements of this unit. GetInput and GetOutput cast without a check, so an
// override must keep returning AUInputElement and AUOutputElement, or types derived from them, for
// those two scopes.
AUElement* AUBase::CreateElement(AudioUnitScope scope, AudioUnitElement)
{
    switch (scope) {
    case kAudioUnitScope_Input: return new AUInputElement(this);
    case kAudioUnitScope_Output: return new AUOutputElement(this);
    default: return new AUElement(this);
    }
}

// ---------------------------------------------------------------- lifecycle

OSStatus AUBase::DoInitialize()
{
    // Initializing twice succeeds without touching the buffers or calling Initialize again.
    if (mInitialized) return noErr;
    // Every buffer the render road needs is made here, for the largest slice.
    auto sizeBuffers = [this](AUScope& scope, bool allocate) {
        for (UInt32 i = 0; i < scope.GetNumberOfElements(); ++i) {
            AUIOElement* element = scope.GetIOElement(i);
            if (element == nullptr) continue;
            if (allocate)
                element->AllocateBuffer(mMaxFramesPerSlice);
            else
                element->DeallocateBuffer();
        }
    };
    OSStatus result;
    try {
        // The buffers come before Initialize, so an override finds them in place. IsInitialized()
        // is still false while it runs.
        sizeBuffers(mInputs, true);
        sizeBuffers(mOutputs, true);
        result = Initialize();
    } catch (...) {
        // Allocation may have stopped part of the way, yet this pass visits every I/O element, so
        // DeallocateBuffer has to accept one that never got its buffer.
        sizeBuffers(mInputs, false);
        sizeBuffers(mOutputs, false);
        throw;
    }
    // A refusal by the unit is undone just like an exception: buffers go, the unit stays
    // uninitialized and the caller gets the unit's own status.
    if (result != noErr) {
        sizeBuffers(mInputs, false);
        sizeBuffers(mOutputs, false);
        return result;
    }
    // A new run starts with no previous render time and an empty queue; events scheduled while
    // uninitialized are dropped here.
    mInternals->hasLastRenderTime = false;
    mInternals->numEvents = 0;
    mInitialized = true;
    return noErr;
}

void AUBase::DoCleanup()
{
    // Makes PreDestructor harmless for a unit that was never initialized or is already cleaned up.
    if (!mInitialized) return;
    // Before the buffers are released, so that an override can still use them.
    Cleanup();
    for (AUScope* scope : {&mInputs, &mOutputs})
        for (UInt32 i = 0; i < scope->GetNumberOfElements(); ++i)
            if (AUIOElement* element = scope->GetIOElement(i)) element->DeallocateBuffer();
    mInternals->numEvents = 0;
    mInitialized = false;
}

OSStatus AUBase::Initialize() { return noErr; }

void AUBase::Cleanup() {}

// Scope and element are ignored: the reset concerns the whole unit. While initialized it only
// raises an atomic flag instead of writing hasLastRenderTime, which a render might be using at
// that moment; uninitialized, the direct write is enough.
OSStatus AUBase::Reset(AudioUnitScope, AudioUnitElement)
{
    // After a reset the host may start again from any time, also the last one.
    if (mInitialized)
        mInternals->timeResetPending.store(true, std::memory_order_release);
    else
        mInternals->hasLastRenderTime = false;
    return noErr;
}

// ---------------------------------------------------------------- scopes and elements

AUScope* AUBase::FindScope(AudioUnitScope inScope)
{
    switch (inScope) {
    case kAudioUnitScope_Global: return &mGlobal;
    case kAudioUnitScope_Input: return &mInputs;
    case kAudioUnitScope_Output: return &mOutputs;
    case kAudioUnitScope_Group: return &mGroups;
    case kAudioUnitScope_Part: return &mParts;
    default: return nullptr;
    }
}

// Reports a bad scope by exception. Code that must not throw, such as ScheduleParameter, calls
// FindScope and tests for NULL.
AUScope& AUBase::GetScope(AudioUnitScope inScope)
{
    AUScope* scope = FindScope(inScope);
    if (scope == nullptr) ThrowStatus(kAudioUnitErr_InvalidScope);
    return *scope;
}

AUElement* AUBase::GetElement(AudioUnitScope inScope, AudioUnitElement inElement)
{
    return GetScope(inScope).SafeGetElement(inElement);
}

AUIOElement* AUBase::GetIOElement(AudioUnitScope inScope, AudioUnitElement inElement)
{
    // Elements of the other scopes are plain AUElement objects by default, so they are refused
    // before any lookup.
    if (inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output) ThrowStatus(kAudioUnitErr_InvalidScope);
    AUIOElement* element = GetScope(inScope).GetIOElement(inElement);
    if (element == nullptr) ThrowStatus(kAudioUnitErr_InvalidElement);
    return element;
}

AUInputElement* AUBase::GetInput(AudioUnitElement inElement)
{
    // The cast relies on CreateElement having made every input element an AUInputElement.
    return static_cast<AUInputElement*>(GetIOElement(kAudioUnitScope_Input, inElement));
}

AUOutputElement* AUBase::GetOutput(AudioUnitElement inElement)
{
    return static_cast<AUOutputElement*>(GetIOElement(kAudioUnitScope_Output, inElement));
}

// ---------------------------------------------------------------- listeners and notifications

OSStatus AUBase::AddPropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc, void* inProcRefCon)
{
    if (inProc == nullptr) return paramErr;
    std::lock_guard<std::mutex> guard(mInternals->listenersLock);
    // Duplicates are kept: the same registration added twice is called twice per change, and one
    // removal erases both.
    mInternals->listeners.push_back(Internals::Listener{inID, inProc, inProcRefCon});
    return noErr;
}

OSStatus AUBase::RemovePropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                                        void* inProcRefCon, bool refConSpecified)
{
    std::lock_guard<std::mutex> guard(mInternals->listenersLock);
    auto& listeners = mInternals->listeners;
    // Without a specified refCon, every registration of this proc for this ID goes. If a proc is
    // registered with refCons A and B, naming A leaves B, while naming none removes both. Finding
    // no match still counts as success.
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                   [&](const Internals::Listener& l) {
                                       return l.id == inID && l.proc == inProc &&
                                              (!refConSpecified || l.refCon == inProcRefCon);
                                   }),
                    listeners.end());
    return noErr;
}

void AUBase::PropertyChanged(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement)
{
    // A copy, so that a listener may add or remove listeners while it is called.
    // Called without the lock, which a listener's own add or remove takes.
    std::vector<Internals::Listener> matching;
    {
        std::lock_guard<std::mutex> guard(mInternals->listenersLock);
        for (const auto& l : mInternals->listeners)
            if (l.id == inID) matching.push_back(l);
    }
    // Listeners run in the order they were added. One that is removed during this pass still gets
    // this call, because the pass works on the copy.
    for (const auto& l : matching) l.proc(l.refCon, GetComponentInstance(), inID, inScope, inElement);
}

OSStatus AUBase::AddRenderNotification(AURenderCallback inProc, void* inRefCon)
{
    // NULL marks an empty slot, so it cannot be registered.
    if (inProc == nullptr) return paramErr;
    // Lock-free, as it may run on the render thread: a slot is claimed
    // before it is written, so two adds never share one.
    for (UInt32 i = 0; i < Internals::kMaxRenderNotifications; ++i) {
        auto& slot = mInternals->renderNotifications[i];
        // exchange returns the previous value: true means that another add holds this slot, false
        // means that it is now ours.
        if (slot.claimed.exchange(true, std::memory_order_acq_rel)) continue;
        // The refCon goes in before the proc. The release store on proc ensures that a thread
        // which reads the proc with acquire also sees the refCon that belongs to it.
        slot.refCon.store(inRefCon, std::memory_order_relaxed);
        slot.proc.store(inProc, std::memory_order_release);
        // Raises the mark of slots ever used to cover this one: filling slot index 4 with the mark
        // at 2 moves it to 5. A failed exchange reloads `used`, so the loop also ends when another
        // add has already raised the mark far enough. Removal does not lower it.
        UInt32 used = mInternals->renderNotificationSlotsUsed.load(std::memory_order_relaxed);
        while (used < i + 1 &&
               !mInternals->renderNotificationSlotsUsed.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
        }
        mInternals->renderNotificationCount.fetch_add(1, std::memory_order_release);
        return noErr;
    }
    // Every slot is claimed; the table does not grow, as that would allocate.
    return memFullErr;
}

OSStatus AUBase::RemoveRenderNotification(AURenderCallback inProc, void* inRefCon)
{
    if (inProc == nullptr) return noErr; // no slot holds a NULL proc
    // Removes at most one match, so a callback added twice needs two removals.
    for (auto& slot : mInternals->renderNotifications) {
        // A failed compare_exchange overwrites its expected value, so each slot needs a fresh copy
        // of inProc.
        AURenderCallback proc = inProc;
        if (slot.refCon.load(std::memory_order_relaxed) == inRefCon &&
            slot.proc.compare_exchange_strong(proc, nullptr, std::memory_order_acq_rel)) {
            // The slot is given up last, after its proc is already NULL. Releasing the claim
            // earlier would let a new add write its proc into a slot still being emptied.
            mInternals->renderNotificationCount.fetch_sub(1, std::memory_order_release);
            slot.claimed.store(false, std::memory_order_release);
            break;
        }
    }
    return noErr;
}

// ---------------------------------------------------------------- parameters

OSStatus AUBase::GetParameterList(AudioUnitScope inScope, AudioUnitParameterID* outParameterList,
                                  UInt32& outNumParameters)
{
    // Element 0 speaks for its whole scope. A scope without elements reports zero parameters
    // rather than an error.
    AUElement* element = GetScope(inScope).GetElement(0);
    outNumParameters = element != nullptr ? element->GetNumberOfParameters() : 0;
    // The array must have room for outNumParameters entries; a call with a NULL list gives that
    // count first.
    if (element != nullptr && outParameterList != nullptr) element->GetParameterList(outParameterList);
    return noErr;
}

// The base describes no parameters, so a unit that has some must override this.
OSStatus AUBase::GetParameterInfo(AudioUnitScope, AudioUnitParameterID, AudioUnitParameterInfo&)
{
    return kAudioUnitErr_InvalidParameter;
}

OSStatus AUBase::GetParameterValueStrings(AudioUnitScope, AudioUnitParameterID, CFArrayRef*)
{
    return kAudioUnitErr_InvalidProperty;
}

OSStatus AUBase::GetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                              AudioUnitParameterValue& outValue)
{
    // A bad scope or element leaves as an exception, not as a returned status.
    outValue = GetElement(inScope, inElement)->GetParameter(inID);
    return noErr;
}

OSStatus AUBase::SetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                              AudioUnitParameterValue inValue, UInt32)
{
    // The buffer offset is not used: a set takes effect at the next render
    // (or slice); offsets within a render are what ScheduleParameter is for.
    GetElement(inScope, inElement)->SetParameter(inID, inValue);
    return noErr;
}

OSStatus AUBase::ScheduleParameter(const AudioUnitParameterEvent* inParameterEvent, UInt32 inNumEvents)
{
    // Tested before the pointer, so an empty batch succeeds even with a NULL array.
    if (inNumEvents == 0) return noErr;
    if (inParameterEvent == nullptr) return paramErr;
    // Checked here, without exceptions, so that the render that applies the
    // events never meets a bad one (and this call may run on the render thread).
    for (UInt32 i = 0; i < inNumEvents; ++i) {
        // The whole batch is checked before anything is copied: either all its events are queued
        // or none.
        const AudioUnitParameterEvent& ev = inParameterEvent[i];
        if (ev.eventType != kParameterEvent_Immediate && ev.eventType != kParameterEvent_Ramped) return paramErr;
        AUScope* scope = FindScope(ev.scope);
        if (scope == nullptr) return kAudioUnitErr_InvalidScope;
        AUElement* element = scope->GetElement(ev.element);
        if (element == nullptr) return kAudioUnitErr_InvalidElement;
        if (!element->HasParameterID(ev.parameter)) return kAudioUnitErr_InvalidParameter;
    }
    // Written as a subtraction because adding a huge inNumEvents to the count could wrap around.
    // With 500 events queued, a batch of 12 fits and one of 13 is refused.
    if (inNumEvents > kMaxScheduledEvents - mInternals->numEvents) return kAudioUnitErr_CannotDoInCurrentContext;
    // The events are copied behind those already waiting, so the caller's array is not needed
    // after the call and queue order follows call order.
    std::memcpy(&mInternals->events[mInternals->numEvents], inParameterEvent,
                sizeof(AudioUnitParameterEvent) * inNumEvents);
    mInternals->numEvents += inNumEvents;
    return noErr;
}

bool AUBase::HasScheduledEvents() const { return mInternals->numEvents != 0; }

// Cuts the render wherever an event starts or ends. For 512 frames, an immediate event at 100 and
// a ramp from 100 lasting 200 give the starts 0, 100 and 300. An event adds at most two entries,
// so sliceStarts needs room for 2 * 512 + 1 = 1025 before duplicates are removed. The result
// points into that shared array and is overwritten by the next call.
UInt32 AUBase::ScheduledSliceStarts(UInt32 inFrames, const UInt32*& outStarts)
{
    UInt32* starts = mInternals->sliceStarts;
    UInt32 n = 0;
    starts[n++] = 0;
    auto add = [&](SInt64 frame) {
        // Frame 0 is already in the list, and offsets before the render or at its end or later
        // open no slice in it.
        if (frame > 0 && frame < static_cast<SInt64>(inFrames)) starts[n++] = static_cast<UInt32>(frame);
    };
    for (UInt32 i = 0; i < mInternals->numEvents; ++i) {
        const AudioUnitParameterEvent& ev = mInternals->events[i];
        if (ev.eventType == kParameterEvent_Immediate) {
            add(ev.eventValues.immediate.bufferOffset);
        } else {
            // 64-bit, so that start plus duration cannot overflow.
            const SInt64 start = ev.eventValues.ramp.startBufferOffset;
            add(start);
            add(start + ev.eventValues.ramp.durationInFrames);
        }
    }
    // unique only removes neighbours that are equal, so the sort has to come first.
    std::sort(starts, starts + n);
    n = static_cast<UInt32>(std::unique(starts, starts + n) - starts);
    outStarts = starts;
    return n;
}

// To be called with each start from ScheduledSliceStarts in ascending order: immediate events and
// ramp ends are matched by equality, so a skipped start would lose them. Events apply in queue
// order, and the later one wins when two set the same parameter at the same frame.
void AUBase::ApplyScheduledEvents(UInt32 inFrame)
{
    // Signed and wide, since ramps may start at a negative offset and an unsigned comparison would
    // go wrong.
    const SInt64 t = inFrame;
    for (UInt32 i = 0; i < mInternals->numEvents; ++i) {
        const AudioUnitParameterEvent& ev = mInternals->events[i];
        AUScope* scope = FindScope(ev.scope);
        AUElement* element = scope != nullptr ? scope->GetElement(ev.element) : nullptr;
        // The lookup is repeated because elements may have changed since the event was queued;
        // such an event is passed over.
        if (element == nullptr || !element->HasParameterID(ev.parameter)) continue;

        if (ev.eventType == kParameterEvent_Immediate) {
            // From its offset on: set once, at the slice that starts there.
            if (static_cast<SInt64>(ev.eventValues.immediate.bufferOffset) == t)
                element->SetParameter(ev.parameter, ev.eventValues.immediate.value);
            continue;
        }
        const SInt64 start = ev.eventValues.ramp.startBufferOffset;
        const SInt64 duration = ev.eventValues.ramp.durationInFrames;
        const SInt64 end = start + duration;
        const AudioUnitParameterValue v0 = ev.eventValues.ramp.startValue;
        const AudioUnitParameterValue v1 = ev.eventValues.ramp.endValue;
        if (t < start) continue;
        // A ramp from 0 to 1 starting at -100 and lasting 200 gives 0.5 at frame 0 and its end
        // value at frame 100. A ramp of zero length never enters this branch, so there is no
        // division by zero; it sets the end value at its start.
        if (t < end) {
            // Linear from the start value at `start` towards the end value at `end`.
            const Float32 fraction =
                static_cast<Float32>(static_cast<double>(t - start) / static_cast<double>(duration));
            element->SetParameter(ev.parameter, v0 + (v1 - v0) * fraction);
        } else if (t == std::max<SInt64>(end, 0)) {
            // The end value from the ramp's end on (at once for a ramp that ended before this render).
            element->SetParameter(ev.parameter, v1);
        }
    }
}

// Resetting the count is enough; later batches overwrite the old entries.
void AUBase::ClearScheduledEvents() { mInternals->numEvents = 0; }

// ---------------------------------------------------------------- formats

UInt32 AUBase::SupportedNumChannels(const AUChannelInfo**) { return 0; }

// Formats can be changed on every scope and element unless a unit overrides this.
bool AUBase::StreamFormatWritable(AudioUnitScope, AudioUnitElement) { return true; }

bool AUBase::ValidFormat(AudioUnitScope, AudioUnitElement, const AudioStreamBasicDescription& f)
{
    // Non-interleaved means that each buffer holds one channel, so bytes per frame and per packet
    // are 4 for any channel count, stereo as well as mono.
    const AudioFormatFlags required =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const bool nativeEndian = (f.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
#else
    const bool nativeEndian = (f.mFormatFlags & kAudioFormatFlagIsBigEndian) == 0;
#endif
    // The required flags are tested by mask, so further flag bits do not matter unless refused
    // here. isfinite keeps out an infinite sample rate, which would pass the test for a positive
    // one.
    return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & required) == required && nativeEndian &&
           (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) == 0 && f.mBitsPerChannel == 32 &&
           f.mBytesPerFrame == sizeof(Float32) && f.mBytesPerPacket == sizeof(Float32) && f.mFramesPerPacket == 1 &&
           f.mChannelsPerFrame >= 1 && std::isfinite(f.mSampleRate) && f.mSampleRate > 0.0;
}

OSStatus AUBase::ChangeStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                    const AudioStreamBasicDescription&, const AudioStreamBasicDescription& inNewFormat)
{
    // Stores the new format without checking it against ValidFormat; the previous format is there
    // for overrides that need to compare.
    return GetIOElement(inScope, inElement)->SetStreamFormat(inNewFormat);
}

const AudioStreamBasicDescription& AUBase::GetStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement)
{
    return GetIOElement(inScope, inElement)->GetStreamFormat();
}

// Produces no audio: it reports success and leaves the output buffers as they are. A unit
// overrides it to render.
OSStatus AUBase::Render(AudioUnitRenderActionFlags&, const AudioTimeStamp&, UInt32) { return noErr; }
