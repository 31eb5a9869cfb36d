// Elements (parameter stores, formats, buffers, input connections) and the
// scopes that hold them. The saved-state half lives in AUElementState.cpp.
#include "AUScopeElement.h"
#include "AUBase.h"
#include "ComponentBase.h"
#include "TAUBuffer.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <algorithm>

// ---------------------------------------------------------------- AUElement

AUElement::AUElement(AUBase* audioUnit) : mAudioUnit(audioUnit) {}

AUElement::~AUElement()
{
    // Balances the CFRetain in SetName; the element holds one reference to its current name.
    if (mElementName != nullptr) CFRelease(mElementName);
}

// Switches the element from the ID-keyed map to a flat array in which the ID is the index, so
// valid IDs run from 0 to numberOfParameters - 1. Values already in the map are dropped, not
// carried over.
void AUElement::UseIndexedParameters(UInt32 numberOfParameters)
{
    // Allocate first so that a failure leaves the element as it was.
    std::unique_ptr<AUParameterValue[]> values(new AUParameterValue[numberOfParameters]);
    mIndexedParameters = std::move(values);
    mIndexedCount = numberOfParameters;
    mParameters.clear();
    mUseIndexedParameters = true;
}

UInt32 AUElement::GetNumberOfParameters() const
{
    return mUseIndexedParameters ? mIndexedCount : static_cast<UInt32>(mParameters.size());
}

// The caller supplies room for GetNumberOfParameters() IDs, as SaveState does; nothing here checks
// the size.
void AUElement::GetParameterList(AudioUnitParameterID* outList) const
{
    if (mUseIndexedParameters) {
        for (UInt32 i = 0; i < mIndexedCount; ++i) outList[i] = i;
        return;
    }
    for (const auto& entry : mParameters) *outList++ = entry.first;
}

bool AUElement::HasParameterID(AudioUnitParameterID id) const
{
    if (mUseIndexedParameters) return id < mIndexedCount;
    return mParameters.find(id) != mParameters.end();
}

// Throws kAudioUnitErr_InvalidParameter for an unknown ID in both storage modes, so a caller that
// can't take an exception asks HasParameterID first.
AudioUnitParameterValue AUElement::GetParameterOutOfLine(AudioUnitParameterID id) const
{
    if (mUseIndexedParameters) {
        if (id >= mIndexedCount) ThrowStatus(kAudioUnitErr_InvalidParameter);
        return mIndexedParameters[id].Get();
    }
    auto it = mParameters.find(id);
    if (it == mParameters.end()) ThrowStatus(kAudioUnitErr_InvalidParameter);
    return it->second.Get();
}

// An ID that exists is overwritten in place whatever the unit's state. An unknown ID throws in
// indexed mode, while in map mode it is either added or, on an initialized unit without
// okWhenInitialized, ignored without an error.
void AUElement::SetParameter(AudioUnitParameterID id, AudioUnitParameterValue value, bool okWhenInitialized)
{
    if (mUseIndexedParameters) {
        if (id >= mIndexedCount) ThrowStatus(kAudioUnitErr_InvalidParameter);
        mIndexedParameters[id].Set(value);
        return;
    }
    auto it = mParameters.find(id);
    if (it != mParameters.end()) {
        it->second.Set(value);
        return;
    }
    // The render thread may be reading the map while the unit is initialized:
    // growing it then would race, so a new ID is only taken while uninitialized.
    if (okWhenInitialized || mAudioUnit == nullptr || !mAudioUnit->IsInitialized())
        mParameters.emplace(id, AUParameterValue(value));
}

// ---------------------------------------------------------------- AUIOElement

struct AUIOElement::Buffers {
    TAUBuffer<Float32> memory;    // channels x maxFrames samples, one run per channel
    TAUBuffer<UInt8> listStorage; // an AudioBufferList with room for `capacity` buffers
    UInt32 capacity = 0;
    // The distance in samples between two channels' runs in memory, and the largest slice
    // PrepareBuffer accepts.
    UInt32 maxFrames = 0;

    AudioBufferList* List() const { return reinterpret_cast<AudioBufferList*>(listStorage.Get()); }
};

// AudioBufferList already declares one AudioBuffer, so the size is counted from the array's
// offset. With 8-byte pointers, 2 buffers take 8 + 2 * 16 = 40 bytes. Zero counts as one, which
// keeps the storage at least as large as the struct itself.
static std::size_t BufferListBytes(UInt32 numBuffers)
{
    return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (numBuffers == 0 ? 1 : numBuffers);
}

static AudioStreamBasicDescription DefaultStreamFormat()
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100.0;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
    // In a non-interleaved format the packet and frame sizes describe one channel's buffer, so
    // they are 4 bytes here and not 8, although there are two channels.
    f.mBytesPerPacket = sizeof(Float32);
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = sizeof(Float32);
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    return f;
}

AUIOElement::AUIOElement(AUBase* audioUnit)
    : AUElement(audioUnit), mStreamFormat(DefaultStreamFormat()), mBuffers(new Buffers)
{
    // An empty list, so that GetBufferList is valid before any allocation.
    mBuffers->listStorage.AllocateClear(BufferListBytes(0));
}

AUIOElement::~AUIOElement() = default;

// Only records the format. The buffers keep the shape of the last AllocateBuffer, which has to run
// again before they follow a new channel count.
OSStatus AUIOElement::SetStreamFormat(const AudioStreamBasicDescription& desc)
{
    mStreamFormat = desc;
    return noErr;
}

void AUIOElement::AllocateBuffer(UInt32 maxFrames)
{
    const UInt32 channels = NumberChannels();
    const std::size_t samples = static_cast<std::size_t>(channels) * maxFrames;
    // Dividing back catches a product that wrapped where size_t is 32 bits; the zero test avoids a
    // division by zero.
    if (maxFrames != 0 && samples / maxFrames != channels) throw std::bad_alloc();
    mBuffers->memory.AllocateClear(samples);
    mBuffers->listStorage.AllocateClear(BufferListBytes(channels));
    mBuffers->capacity = channels;
    mBuffers->maxFrames = maxFrames;
}

// Leaves an empty one-entry list in place of the old one, so GetBufferList stays valid and
// GetChannelData returns nullptr. PrepareBuffer then throws for any nonzero frame count.
void AUIOElement::DeallocateBuffer()
{
    mBuffers->memory.Deallocate();
    mBuffers->listStorage.AllocateClear(BufferListBytes(0));
    mBuffers->capacity = 0;
    mBuffers->maxFrames = 0;
}

// Points the list back at the element's own memory, undoing an earlier SetBufferList, and sets the
// sizes for this slice. The samples themselves are not cleared.
AudioBufferList& AUIOElement::PrepareBuffer(UInt32 nFrames)
{
    if (nFrames > mBuffers->maxFrames) ThrowStatus(kAudioUnitErr_TooManyFramesToProcess);
    AudioBufferList& abl = *mBuffers->List();
    abl.mNumberBuffers = mBuffers->capacity;
    for (UInt32 i = 0; i < mBuffers->capacity; ++i) {
        abl.mBuffers[i].mNumberChannels = 1;
        abl.mBuffers[i].mDataByteSize = nFrames * static_cast<UInt32>(sizeof(Float32));
        // Channels are spaced by maxFrames, not nFrames. With maxFrames 512 and a slice of 128,
        // channel 1 still starts at sample 512 and each buffer reports 512 bytes.
        abl.mBuffers[i].mData = mBuffers->memory.Get() + static_cast<std::size_t>(i) * mBuffers->maxFrames;
    }
    return abl;
}

// Copies the buffer descriptions, not the samples: the list then refers to the source's memory,
// which must outlive its use here. The storage has room for capacity entries, hence the check.
AudioBufferList& AUIOElement::SetBufferList(AudioBufferList& source)
{
    if (source.mNumberBuffers > mBuffers->capacity) ThrowStatus(paramErr);
    AudioBufferList& abl = *mBuffers->List();
    abl.mNumberBuffers = source.mNumberBuffers;
    for (UInt32 i = 0; i < source.mNumberBuffers; ++i) abl.mBuffers[i] = source.mBuffers[i];
    return abl;
}

AudioBufferList& AUIOElement::GetBufferList() { return *mBuffers->List(); }

// Reads whatever the list currently points at, be it own memory, a caller's buffers or pointers
// replaced by a source during PullInput.
Float32* AUIOElement::GetChannelData(UInt32 channel)
{
    AudioBufferList& abl = *mBuffers->List();
    if (channel >= abl.mNumberBuffers) return nullptr;
    return static_cast<Float32*>(abl.mBuffers[channel].mData);
}

// ---------------------------------------------------------------- inputs and outputs

struct AUInputElement::Retired {
    std::mutex lock; // serializes the control threads' changes
    std::vector<const Source*> sources;
};

AUInputElement::AUInputElement(AUBase* audioUnit) : AUIOElement(audioUnit), mRetired(new Retired) {}

// Takes no lock and ignores mInUse, so no render or source change may still be running on this
// element.
AUInputElement::~AUInputElement()
{
    delete mSource.load(std::memory_order_relaxed);
    for (const Source* s : mRetired->sources) delete s;
}

// Called with mRetired->lock held. Swaps in an immutable copy of the source, or nullptr when there
// is neither callback nor connection, then frees each retired source except the one a render has
// marked. That one waits for a later Publish or the destructor.
void AUInputElement::Publish(const Source& next)
{
    const bool active = next.proc != nullptr || next.connection.sourceAudioUnit != nullptr;
    // Everything that can fail comes before the switch.
    std::unique_ptr<const Source> made(active ? new Source(next) : nullptr);
    // Room is made before the exchange so that the push_back after it cannot throw and lose the
    // old source.
    mRetired->sources.reserve(mRetired->sources.size() + 1);
    const Source* old = mSource.exchange(made.release(), std::memory_order_seq_cst);
    if (old != nullptr) mRetired->sources.push_back(old);
    auto& retired = mRetired->sources;
    // Must follow the exchange. With both sides sequentially consistent, either this load sees the
    // render's mark or the render's second load sees the new source and retries.
    const Source* held = mInUse.load(std::memory_order_seq_cst);
    retired.erase(std::remove_if(retired.begin(), retired.end(),
                                 [held](const Source* s) {
                                     if (s == held) return false;
                                     delete s;
                                     return true;
                                 }),
                  retired.end());
}

void AUInputElement::SetConnection(const AudioUnitConnection& conn)
{
    std::lock_guard<std::mutex> guard(mRetired->lock);
    // Relaxed is enough, since mSource is only changed under the lock held here.
    const Source* current = mSource.load(std::memory_order_relaxed);
    Source next = current != nullptr ? *current : Source{AudioUnitConnection{}, nullptr, nullptr};
    // One source at a time: a connection replaces a callback.
    next.connection = conn;
    // An empty connection clears just the connection and leaves an installed callback in place.
    if (conn.sourceAudioUnit != nullptr) {
        next.proc = nullptr;
        next.refCon = nullptr;
    }
    Publish(next);
}

void AUInputElement::SetInputCallback(AURenderCallback proc, void* refCon)
{
    std::lock_guard<std::mutex> guard(mRetired->lock);
    const Source* current = mSource.load(std::memory_order_relaxed);
    Source next = current != nullptr ? *current : Source{AudioUnitConnection{}, nullptr, nullptr};
    next.proc = proc;
    next.refCon = proc != nullptr ? refCon : nullptr;
    if (proc != nullptr) next.connection = AudioUnitConnection{};
    Publish(next);
}

// Fills the list as it stands, so PrepareBuffer or SetBufferList has to come first. mInUse has a
// single slot, so only one thread at a time may pull from an element.
OSStatus AUInputElement::PullInput(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                                   AudioUnitElement inElement, UInt32 nFrames)
{
    // Mark the source before using it, and make sure it was still the
    // published one when marked: then no control thread frees it meanwhile.
    const Source* source = mSource.load(std::memory_order_seq_cst);
    // Example: A is loaded, then a control thread publishes B and frees A before the mark is set.
    // The second load returns B, so the loop marks B and A is never dereferenced.
    for (;;) {
        mInUse.store(source, std::memory_order_seq_cst);
        const Source* again = mSource.load(std::memory_order_seq_cst);
        if (again == source) break;
        source = again;
    }
    OSStatus result = kAudioUnitErr_NoConnection;
    AudioBufferList& abl = GetBufferList();
    if (source != nullptr) {
        if (source->proc != nullptr)
            result = source->proc(source->refCon, &ioActionFlags, &inTimeStamp, inElement, nFrames, &abl);
        else if (source->connection.sourceAudioUnit != nullptr)
            result = AudioUnitRender(source->connection.sourceAudioUnit, &ioActionFlags, &inTimeStamp,
                                     source->connection.sourceOutputNumber, nFrames, &abl);
    }
    // Release order keeps the reads of the source ahead of the clearing, after which Publish may
    // free it.
    mInUse.store(nullptr, std::memory_order_release);
    return result;
}

AUOutputElement::AUOutputElement(AUBase* audioUnit) : AUIOElement(audioUnit) {}
AUOutputElement::~AUOutputElement() = default;

// ---------------------------------------------------------------- AUScope

AUScope::~AUScope() = default;

void AUScope::Initialize(AUElementCreator* creator, AudioUnitScope scope, UInt32 numElements)
{
    // Creator and scope are set first because SetNumberOfElements passes them to CreateElement.
    mCreator = creator;
    mScope = scope;
    SetNumberOfElements(numElements);
}

// Grows and shrinks at the end only, so remaining elements keep their index, name and parameters;
// pointers to removed elements become invalid.
void AUScope::SetNumberOfElements(UInt32 numElements)
{
    if (numElements > mElements.size()) {
        mElements.reserve(numElements); // so that emplace_back below cannot throw and leak
        mIOElements.reserve(numElements);
        while (mElements.size() < numElements) {
            mElements.emplace_back(mCreator->CreateElement(mScope, static_cast<AudioUnitElement>(mElements.size())));
            // Null for an element that is not an AUIOElement, which keeps both vectors the same
            // length and index.
            mIOElements.push_back(dynamic_cast<AUIOElement*>(mElements.back().get()));
        }
    } else {
        while (mElements.size() > numElements) {
            mElements.pop_back();
            mIOElements.pop_back();
        }
    }
}

AUElement* AUScope::SafeGetElement(AudioUnitElement index) const
{
    AUElement* element = GetElement(index);
    if (element == nullptr) ThrowStatus(kAudioUnitErr_InvalidElement);
    return element;
}
