// Scopes and their elements: where parameter values, stream formats,
// connections and element names live.
#ifndef TARNBY_AUBASE_AUSCOPEELEMENT_H
#define TARNBY_AUBASE_AUSCOPEELEMENT_H

#include <AudioUnit/AudioUnit.h>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

class AUBase;

// A parameter value shared lock-free between setting threads and the render
// thread: plain loads and stores, without a data race.
class AUParameterValue {
public:
    AUParameterValue(AudioUnitParameterValue v = 0.0f) : mValue(v) {}
    AUParameterValue(const AUParameterValue& o) : mValue(o.Get()) {}
    AUParameterValue& operator=(const AUParameterValue& o)
    {
        Set(o.Get());
        return *this;
    }
    AudioUnitParameterValue Get() const { return mValue.load(std::memory_order_relaxed); }
    void Set(AudioUnitParameterValue v) { mValue.store(v, std::memory_order_relaxed); }

private:
    std::atomic<AudioUnitParameterValue> mValue;
};

class AUElement {
public:
    explicit AUElement(AUBase* audioUnit);
    virtual ~AUElement();
    AUElement(const AUElement&) = delete;
    AUElement& operator=(const AUElement&) = delete;

    AUBase* GetAudioUnit() const { return mAudioUnit; }

    // Switches to a fixed array of n parameters indexed by ID (all 0.0).
    void UseIndexedParameters(UInt32 numberOfParameters);
    bool UsesIndexedParameters() const { return mUseIndexedParameters; }
    UInt32 GetNumberOfParameters() const;
    // IDs in save order: 0..n-1 for an indexed element, ascending for a map.
    void GetParameterList(AudioUnitParameterID* outList) const;
    bool HasParameterID(AudioUnitParameterID id) const;
    // Throws kAudioUnitErr_InvalidParameter for an ID the element does not
    // have. An indexed element's value is one relaxed load, inline.
    AudioUnitParameterValue GetParameter(AudioUnitParameterID id) const
    {
        if (mUseIndexedParameters && id < mIndexedCount) return mIndexedParameters[id].Get();
        return GetParameterOutOfLine(id);
    }
    // Indexed: ID must be below the array length, else throws
    // kAudioUnitErr_InvalidParameter. Map: an existing ID takes the value; a new
    // ID is added unless okWhenInitialized is false and the unit is initialized,
    // in which case it is ignored.
    void SetParameter(AudioUnitParameterID id, AudioUnitParameterValue value, bool okWhenInitialized = false);

    // Appends this element's count and (ID, value) entries, big-endian.
    void SaveState(CFMutableDataRef data) const;
    // Reads count and entries from state (never past end), setting each value;
    // returns the position after them. Throws on an invalid ID for an indexed
    // element and on a record that runs past end.
    const UInt8* RestoreState(const UInt8* state, const UInt8* end);

    CFStringRef GetName() const { return mElementName; }
    bool HasName() const { return mElementName != nullptr; }
    // Retains the new name and releases the old one.
    void SetName(CFStringRef name);

protected:
    AudioUnitParameterValue GetParameterOutOfLine(AudioUnitParameterID id) const;

    AUBase* mAudioUnit;
    bool mUseIndexedParameters = false;
    std::unique_ptr<AUParameterValue[]> mIndexedParameters;
    UInt32 mIndexedCount = 0;
    std::map<AudioUnitParameterID, AUParameterValue> mParameters;
    CFStringRef mElementName = nullptr;
};

// An element with a stream format and the buffers to render it.
class AUIOElement : public AUElement {
public:
    explicit AUIOElement(AUBase* audioUnit);
    ~AUIOElement() override;

    const AudioStreamBasicDescription& GetStreamFormat() const { return mStreamFormat; }
    virtual OSStatus SetStreamFormat(const AudioStreamBasicDescription& desc);
    UInt32 NumberChannels() const { return mStreamFormat.mChannelsPerFrame; }

    // Sizes the element's own buffers for maxFrames (outside the render path).
    void AllocateBuffer(UInt32 maxFrames);
    void DeallocateBuffer();
    // Points the element's buffer list at its own memory, sized for nFrames.
    AudioBufferList& PrepareBuffer(UInt32 nFrames);
    // Points the element's buffer list at the caller's memory.
    AudioBufferList& SetBufferList(AudioBufferList& abl);
    AudioBufferList& GetBufferList();
    Float32* GetChannelData(UInt32 channel);

protected:
    AudioStreamBasicDescription mStreamFormat{};
    struct Buffers;
    std::unique_ptr<Buffers> mBuffers;
};

class AUInputElement : public AUIOElement {
public:
    explicit AUInputElement(AUBase* audioUnit);
    ~AUInputElement() override;

    // Both may run on any control thread while the render pulls: the render
    // sees the old source or the new one, each whole, never one's proc with
    // the other's refCon.
    void SetConnection(const AudioUnitConnection& conn);
    void SetInputCallback(AURenderCallback proc, void* refCon);
    bool IsActive() const { return mSource.load(std::memory_order_acquire) != nullptr; }
    // Asks the connection or the callback for nFrames of input into the
    // element's buffers (or into ioData's when processing in place).
    OSStatus PullInput(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                       AudioUnitElement inElement, UInt32 nFrames);

protected:
    struct Source {
        AudioUnitConnection connection;
        AURenderCallback proc;
        void* refCon;
    };
    // Replaces the published source (NULL for none) and frees the ones the
    // render no longer holds. Control threads only, under mRetired->lock.
    void Publish(const Source& next);

    // The render thread marks the source it is using in mInUse (a hazard
    // pointer); a replaced source is freed only once it is not marked.
    std::atomic<const Source*> mSource{nullptr};
    std::atomic<const Source*> mInUse{nullptr};
    struct Retired;
    std::unique_ptr<Retired> mRetired;
};

class AUOutputElement : public AUIOElement {
public:
    explicit AUOutputElement(AUBase* audioUnit);
    ~AUOutputElement() override;
};

// Makes the elements of the scopes that grow (group, part, and restored names).
class AUElementCreator {
public:
    virtual ~AUElementCreator() = default;
    virtual AUElement* CreateElement(AudioUnitScope scope, AudioUnitElement element) = 0;
};

class AUScope {
public:
    AUScope() = default;
    ~AUScope();
    AUScope(const AUScope&) = delete;
    AUScope& operator=(const AUScope&) = delete;

    void Initialize(AUElementCreator* creator, AudioUnitScope scope, UInt32 numElements);
    AudioUnitScope GetScope() const { return mScope; }
    UInt32 GetNumberOfElements() const { return static_cast<UInt32>(mElements.size()); }
    // Grows with the creator's elements or shrinks from the end.
    void SetNumberOfElements(UInt32 numElements);
    // NULL when the element does not exist. Inline and without a type
    // test: the render road asks for its elements on every render.
    AUElement* GetElement(AudioUnitElement index) const
    {
        return index < mElements.size() ? mElements[index].get() : nullptr;
    }
    // NULL also for an element without a stream format (global, group, part).
    AUIOElement* GetIOElement(AudioUnitElement index) const
    {
        return index < mIOElements.size() ? mIOElements[index] : nullptr;
    }
    // Throws kAudioUnitErr_InvalidElement when the element does not exist.
    AUElement* SafeGetElement(AudioUnitElement index) const;

    bool HasElementWithName() const;
    void AddElementNamesToDict(CFMutableDictionaryRef& inNameDict) const;
    // Returns whether the scope had to grow.
    bool RestoreElementNames(CFDictionaryRef inNameDict);

private:
    AUElementCreator* mCreator = nullptr;
    AudioUnitScope mScope = 0;
    // Owned here; the creator hands each one over.
    std::vector<std::unique_ptr<AUElement>> mElements;
    std::vector<AUIOElement*> mIOElements; // each element as an AUIOElement or NULL, typed once at creation
};

#endif
