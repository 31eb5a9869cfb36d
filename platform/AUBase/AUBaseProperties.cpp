// The property layer: the saved-state IDs first, then what the base classes
// know (formats, sample rate, parameters' descriptions, element counts,
// render sizes, input sources), then the unit's own handlers.
#include "AUBase.h"
#include "AUBaseInternals.h"

#include <cmath>
#include <cstring>

namespace {

// Group and part scopes grow on request; a bound keeps a wild count from
// exhausting memory.
constexpr UInt32 kMaxElementCount = 1024;

// Equality over the listed fields, exact on the sample rate, so 44100.0 against 44100.5 is a
// change. The setters below use it to turn a change to the same format into a silent success.
bool SameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b)
{
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
           a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
           a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
           a.mBitsPerChannel == b.mBitsPerChannel;
}

// The bytes are copied out rather than read through a cast pointer, so the host's data needs no
// particular alignment. T must be trivially copyable, and the caller must have checked that
// sizeof(T) bytes are there.
template <class T>
T ReadValue(const void* data)
{
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

// The caller's buffer must have room for sizeof(T). Where a call names T, as in
// WriteValue<UInt32>, that fixes the width written whatever type the value expression has.
template <class T>
void WriteValue(void* data, const T& value)
{
    std::memcpy(data, &value, sizeof(T));
}

} // namespace

// The sample rate lives in the input and output formats; the global scope
// answers with the output's.
static void CheckSampleRateAddress(AUBase& unit, AudioUnitScope inScope, AudioUnitElement inElement)
{
    // Called for its check alone: the element found is dropped, and a bad address leaves by a
    // throw.
    if (inScope == kAudioUnitScope_Global)
        unit.GetElement(inScope, inElement);
    else
        unit.GetIOElement(inScope, inElement); // throws -10866 for group and part
}

// Refuses by throwing, so callers use it as a plain statement and need no result test. None of the
// functions in this layer catches the throw; it passes on to whoever called the dispatcher.
static void RequireGlobal(AudioUnitScope inScope)
{
    if (inScope != kAudioUnitScope_Global) ThrowStatus(kAudioUnitErr_InvalidScope);
}

static void RequireInput(AudioUnitScope inScope)
{
    if (inScope != kAudioUnitScope_Input) ThrowStatus(kAudioUnitErr_InvalidScope);
}

// Size answers for the three parameter properties. The sizes are found by really asking the unit's
// handlers, so anything a handler creates on the way has to be released here. outDataSize is
// written on success only.
OSStatus AUBase::ParameterPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                       UInt32& outDataSize)
{
    GetScope(inScope);
    OSStatus result = noErr;
    if (inID == kAudioUnitProperty_ParameterList) {
        UInt32 count = 0;
        // A NULL list asks for the count alone. With three parameters the size becomes 3 * 4 = 12
        // bytes.
        result = GetParameterList(inScope, nullptr, count);
        if (result != noErr) return result;
        outDataSize = count * static_cast<UInt32>(sizeof(AudioUnitParameterID));
        return noErr;
    }
    if (inID == kAudioUnitProperty_ParameterInfo) {
        // The element is the parameter ID; the answer says whether it exists.
        AudioUnitParameterInfo info;
        // Cleared first, so that a handler which refuses without filling the struct leaves no
        // stray flag or name for the release test below.
        std::memset(&info, 0, sizeof(info));
        result = GetParameterInfo(inScope, inElement, info);
        // With this flag set the receiver owns the name. The info is thrown away here, so the name
        // is released, and before the result is looked at, so that a failure after the name was
        // made does not leak it.
        if ((info.flags & kAudioUnitParameterFlag_CFNameRelease) && info.cfNameString != nullptr)
            CFRelease(info.cfNameString);
        if (result != noErr) return result;
        outDataSize = sizeof(AudioUnitParameterInfo);
        return noErr;
    }
    // What remains is the value strings property. The array is made just to learn whether the
    // parameter has strings; the answer is the size of a reference, not of the array's contents.
    CFArrayRef strings = nullptr;
    result = GetParameterValueStrings(inScope, inElement, &strings);
    if (strings != nullptr) CFRelease(strings);
    if (result != noErr) return result;
    outDataSize = sizeof(CFArrayRef);
    return noErr;
}

// The first of three matching dispatchers: state IDs, then the IDs known here, then the unit's
// handler. An ID added to one switch needs its case in the other two, or its size, value and
// writability stop agreeing.
OSStatus AUBase::DispatchGetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                         UInt32& outDataSize, Boolean& outWritable)
{
    OSStatus result = noErr;
    // True means the ID belongs to the state layer and result is its final answer, an error
    // included. False means nothing was decided and the switch goes on.
    if (StatePropertyInfo(inID, inScope, inElement, outDataSize, outWritable, result)) return result;

    switch (inID) {
    case kAudioUnitProperty_StreamFormat:
        // Looked up for the check alone; a bad scope or element throws before the outputs are
        // written.
        GetIOElement(inScope, inElement);
        outDataSize = sizeof(AudioStreamBasicDescription);
        // The same question SetStreamFormatProperty asks. That setter also refuses while the unit
        // is initialized, which this flag does not show.
        outWritable = StreamFormatWritable(inScope, inElement);
        return noErr;
    case kAudioUnitProperty_SampleRate:
        CheckSampleRateAddress(*this, inScope, inElement);
        outDataSize = sizeof(Float64);
        outWritable = StreamFormatWritable(inScope, inElement);
        return noErr;
    case kAudioUnitProperty_ParameterList:
    case kAudioUnitProperty_ParameterInfo:
    case kAudioUnitProperty_ParameterValueStrings:
        result = ParameterPropertyInfo(inID, inScope, inElement, outDataSize);
        if (result == noErr) outWritable = false;
        return result;
    case kAudioUnitProperty_ElementCount:
        GetScope(inScope);
        outDataSize = sizeof(UInt32);
        // Mirrors the refusal in SetElementCountProperty; the two scope tests have to change
        // together.
        outWritable = inScope == kAudioUnitScope_Group || inScope == kAudioUnitScope_Part;
        return noErr;
    case kAudioUnitProperty_Latency:
        RequireGlobal(inScope);
        outDataSize = sizeof(Float64);
        outWritable = false;
        return noErr;
    case kAudioUnitProperty_TailTime:
        // Support is tested before the scope: a unit without a tail answers that the property does
        // not exist, even when asked on a wrong scope. The get and set dispatchers keep the same
        // order.
        if (!SupportsTail()) return kAudioUnitErr_InvalidProperty;
        RequireGlobal(inScope);
        outDataSize = sizeof(Float64);
        outWritable = false;
        return noErr;
    case kAudioUnitProperty_SupportedNumChannels: {
        RequireGlobal(inScope);
        // A NULL table pointer asks for the count alone. Zero means the unit publishes no channel
        // table, so the property is reported as missing rather than empty. Two entries give 2 * 4
        // = 8 bytes.
        const UInt32 count = SupportedNumChannels(nullptr);
        if (count == 0) return kAudioUnitErr_InvalidProperty;
        outDataSize = count * static_cast<UInt32>(sizeof(AUChannelInfo));
        outWritable = false;
        return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice:
        RequireGlobal(inScope);
        outDataSize = sizeof(UInt32);
        outWritable = true;
        return noErr;
    case kAudioUnitProperty_SetRenderCallback:
        RequireInput(inScope);
        GetIOElement(inScope, inElement);
        outDataSize = sizeof(AURenderCallbackStruct);
        outWritable = true;
        return noErr;
    case kAudioUnitProperty_MakeConnection:
        RequireInput(inScope);
        GetIOElement(inScope, inElement);
        outDataSize = sizeof(AudioUnitConnection);
        outWritable = true;
        return noErr;
    default: return GetPropertyInfo(inID, inScope, inElement, outDataSize, outWritable);
    }
}

// No buffer size reaches this function. The caller must have asked DispatchGetPropertyInfo first
// and provided at least that many bytes; SaveState's askProperty shows the pairing.
OSStatus AUBase::DispatchGetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                     void* outData)
{
    OSStatus result = noErr;
    if (StateGetProperty(inID, inScope, inElement, outData, result)) return result;

    switch (inID) {
    case kAudioUnitProperty_StreamFormat:
        WriteValue(outData, GetIOElement(inScope, inElement)->GetStreamFormat());
        return noErr;
    case kAudioUnitProperty_SampleRate:
        CheckSampleRateAddress(*this, inScope, inElement);
        // The global scope reads output 0, whatever element number was given, once that number has
        // passed the address check.
        if (inScope == kAudioUnitScope_Global)
            WriteValue(outData, GetOutput(0)->GetStreamFormat().mSampleRate);
        else
            WriteValue(outData, GetIOElement(inScope, inElement)->GetStreamFormat().mSampleRate);
        return noErr;
    case kAudioUnitProperty_ParameterList: {
        // Filled by the handler but not passed on: the caller knows the number of entries from the
        // size it was told.
        UInt32 count = 0;
        GetScope(inScope);
        return GetParameterList(inScope, static_cast<AudioUnitParameterID*>(outData), count);
    }
    case kAudioUnitProperty_ParameterInfo:
        GetScope(inScope);
        // The handler fills the caller's struct in place. If it sets the name-release flag, the
        // name is now the caller's to release, unlike in ParameterPropertyInfo.
        return GetParameterInfo(inScope, inElement, *static_cast<AudioUnitParameterInfo*>(outData));
    case kAudioUnitProperty_ParameterValueStrings:
        GetScope(inScope);
        return GetParameterValueStrings(inScope, inElement, static_cast<CFArrayRef*>(outData));
    case kAudioUnitProperty_ElementCount:
        WriteValue<UInt32>(outData, GetScope(inScope).GetNumberOfElements());
        return noErr;
    case kAudioUnitProperty_Latency:
        RequireGlobal(inScope);
        WriteValue<Float64>(outData, GetLatency());
        return noErr;
    case kAudioUnitProperty_TailTime:
        if (!SupportsTail()) return kAudioUnitErr_InvalidProperty;
        RequireGlobal(inScope);
        WriteValue<Float64>(outData, GetTailTime());
        return noErr;
    case kAudioUnitProperty_SupportedNumChannels: {
        RequireGlobal(inScope);
        const AUChannelInfo* table = nullptr;
        const UInt32 count = SupportedNumChannels(&table);
        // Both are tested, because a handler may give a count and leave the table NULL, and the
        // copy below would then have no source.
        if (count == 0 || table == nullptr) return kAudioUnitErr_InvalidProperty;
        std::memcpy(outData, table, count * sizeof(AUChannelInfo));
        return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice:
        RequireGlobal(inScope);
        WriteValue<UInt32>(outData, mMaxFramesPerSlice);
        return noErr;
    case kAudioUnitProperty_SetRenderCallback:
    case kAudioUnitProperty_MakeConnection:
        // Write-only: the unit does not hand its sources back.
        RequireInput(inScope);
        // The address is checked before the refusal, so a missing input is reported as such and
        // not as an unreadable property.
        GetIOElement(inScope, inElement);
        return kAudioUnitErr_InvalidProperty;
    default: return GetProperty(inID, inScope, inElement, outData);
    }
}

// Changes one element's format. The refusals run from the address through size, initialized state
// and writability to the format itself, and nothing is changed until the last has passed.
OSStatus AUBase::SetStreamFormatProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                         UInt32 inDataSize)
{
    AUIOElement* element = GetIOElement(inScope, inElement);
    // A larger size is accepted and the extra bytes are ignored; a smaller one would make the read
    // below run past the host's data.
    if (inDataSize < sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
    if (mInitialized) return kAudioUnitErr_Initialized;
    if (!StreamFormatWritable(inScope, inElement)) return kAudioUnitErr_PropertyNotWritable;
    const auto newFormat = ReadValue<AudioStreamBasicDescription>(inData);
    if (!ValidFormat(inScope, inElement, newFormat)) return kAudioUnitErr_FormatNotSupported;
    // Held as a copy, since ChangeStreamFormat is given the old format beside the new one and the
    // old must survive the change.
    const AudioStreamBasicDescription previous = element->GetStreamFormat();
    // Setting the format already in place succeeds without calling ChangeStreamFormat and without
    // telling listeners.
    if (SameFormat(previous, newFormat)) return noErr;
    const OSStatus result = ChangeStreamFormat(inScope, inElement, previous, newFormat);
    if (result == noErr) PropertyChanged(kAudioUnitProperty_StreamFormat, inScope, inElement);
    return result;
}

// The address is checked and used in the last notification, but it does not choose which elements
// change: 48000 set on input 0 moves the outputs to 48000 as well.
OSStatus AUBase::SetSampleRateProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                       UInt32 inDataSize)
{
    CheckSampleRateAddress(*this, inScope, inElement);
    if (inDataSize < sizeof(Float64)) return kAudioUnitErr_InvalidPropertyValue;
    if (mInitialized) return kAudioUnitErr_Initialized;
    const Float64 rate = ReadValue<Float64>(inData);
    // Every input and output element runs at the one rate; all are checked
    // before any changes, so that a refusal leaves every element as it was.
    for (AUScope* scope : {&mInputs, &mOutputs}) {
        for (UInt32 i = 0; i < scope->GetNumberOfElements(); ++i) {
            AUIOElement* element = scope->GetIOElement(i);
            if (element == nullptr) continue;
            if (!StreamFormatWritable(scope->GetScope(), i)) return kAudioUnitErr_PropertyNotWritable;
            // The element's whole format with one field replaced is what ValidFormat judges, so a
            // unit can refuse a rate for one element's layout and accept it for another's.
            AudioStreamBasicDescription f = element->GetStreamFormat();
            f.mSampleRate = rate;
            if (!ValidFormat(scope->GetScope(), i, f)) return kAudioUnitErr_FormatNotSupported;
        }
    }
    for (AUScope* scope : {&mInputs, &mOutputs}) {
        for (UInt32 i = 0; i < scope->GetNumberOfElements(); ++i) {
            AUIOElement* element = scope->GetIOElement(i);
            if (element == nullptr) continue;
            const AudioStreamBasicDescription previous = element->GetStreamFormat();
            AudioStreamBasicDescription f = previous;
            f.mSampleRate = rate;
            // Elements already at the rate are passed over. With the input at 48000 and the output
            // at 44100, setting 48000 changes and announces the output's format alone.
            if (SameFormat(previous, f)) continue;
            const OSStatus result = ChangeStreamFormat(scope->GetScope(), i, previous, f);
            if (result != noErr) return result;
            PropertyChanged(kAudioUnitProperty_StreamFormat, scope->GetScope(), i);
        }
    }
    // Sent once, for the address the host used, after the per-element format notices. It is sent
    // even when no element needed changing.
    PropertyChanged(kAudioUnitProperty_SampleRate, inScope, inElement);
    return noErr;
}

OSStatus AUBase::SetElementCountProperty(AudioUnitScope inScope, const void* inData, UInt32 inDataSize)
{
    // Looked up first, so that an unknown scope throws its own error instead of being called not
    // writable.
    AUScope& scope = GetScope(inScope);
    if (inScope != kAudioUnitScope_Group && inScope != kAudioUnitScope_Part) return kAudioUnitErr_PropertyNotWritable;
    if (inDataSize < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
    const UInt32 count = ReadValue<UInt32>(inData);
    // The limit itself is accepted: 1024 passes and 1025 is refused.
    if (count > kMaxElementCount) return kAudioUnitErr_InvalidPropertyValue;
    if (count == scope.GetNumberOfElements()) return noErr;
    scope.SetNumberOfElements(count);
    PropertyChanged(kAudioUnitProperty_ElementCount, inScope, 0);
    return noErr;
}

OSStatus AUBase::SetMaximumFramesProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                          UInt32 inDataSize)
{
    RequireGlobal(inScope);
    if (inDataSize < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
    // The render buffers are sized for it at Initialize.
    if (mInitialized) return kAudioUnitErr_Initialized;
    const UInt32 frames = ReadValue<UInt32>(inData);
    // Zero frames would leave nothing to render. The upper limit matters to the render path, which
    // multiplies the frame count by four in 32 bits: 4096 frames make 16384 bytes.
    if (frames == 0 || frames > kMaxFramesPerSliceLimit) return kAudioUnitErr_InvalidPropertyValue;
    if (frames == mMaxFramesPerSlice) return noErr;
    mMaxFramesPerSlice = frames;
    PropertyChanged(kAudioUnitProperty_MaximumFramesPerSlice, inScope, inElement);
    return noErr;
}

// The built-in setters announce their own changes, because some succeed without changing anything.
// The default case announces for the unit's handler, so a handler that also called PropertyChanged
// would notify twice.
OSStatus AUBase::DispatchSetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                     const void* inData, UInt32 inDataSize)
{
    OSStatus result = noErr;
    if (StateSetProperty(inID, inScope, inElement, inData, inDataSize, result)) return result;

    switch (inID) {
    case kAudioUnitProperty_StreamFormat: return SetStreamFormatProperty(inScope, inElement, inData, inDataSize);
    case kAudioUnitProperty_SampleRate: return SetSampleRateProperty(inScope, inElement, inData, inDataSize);
    case kAudioUnitProperty_ParameterList:
    case kAudioUnitProperty_ParameterInfo:
    // The scope lookup throws for an unknown scope, so a wrong address is told apart from a
    // read-only property.
    case kAudioUnitProperty_ParameterValueStrings: GetScope(inScope); return kAudioUnitErr_PropertyNotWritable;
    case kAudioUnitProperty_Latency:
    case kAudioUnitProperty_SupportedNumChannels: RequireGlobal(inScope); return kAudioUnitErr_PropertyNotWritable;
    case kAudioUnitProperty_TailTime:
        if (!SupportsTail()) return kAudioUnitErr_InvalidProperty;
        RequireGlobal(inScope);
        return kAudioUnitErr_PropertyNotWritable;
    case kAudioUnitProperty_ElementCount: return SetElementCountProperty(inScope, inData, inDataSize);
    case kAudioUnitProperty_MaximumFramesPerSlice:
        return SetMaximumFramesProperty(inScope, inElement, inData, inDataSize);
    case kAudioUnitProperty_SetRenderCallback: {
        RequireInput(inScope);
        // Found before the size is tested, so a missing input is the error reported when both are
        // wrong.
        AUInputElement* input = GetInput(inElement);
        if (inDataSize < sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
        const auto cb = ReadValue<AURenderCallbackStruct>(inData);
        input->SetInputCallback(cb.inputProc, cb.inputProcRefCon);
        PropertyChanged(inID, inScope, inElement);
        return noErr;
    }
    case kAudioUnitProperty_MakeConnection: {
        RequireInput(inScope);
        AUInputElement* input = GetInput(inElement);
        if (inDataSize < sizeof(AudioUnitConnection)) return kAudioUnitErr_InvalidPropertyValue;
        const auto conn = ReadValue<AudioUnitConnection>(inData);
        input->SetConnection(conn);
        PropertyChanged(inID, inScope, inElement);
        return noErr;
    }
    default:
        result = SetProperty(inID, inScope, inElement, inData, inDataSize);
        // Announced here, once, for whatever the unit's own handlers accepted.
        if (result == noErr) PropertyChanged(inID, inScope, inElement);
        return result;
    }
}

// There is no state or built-in step here: each ID goes straight to the unit's handler, and a
// removal is announced once it succeeds.
OSStatus AUBase::DispatchRemovePropertyValue(AudioUnitPropertyID inID, AudioUnitScope inScope,
                                             AudioUnitElement inElement)
{
    const OSStatus result = RemovePropertyValue(inID, inScope, inElement);
    if (result == noErr) PropertyChanged(inID, inScope, inElement);
    return result;
}

// The answer for an ID that no layer claims. A unit's own version should end here for IDs it does
// not know, so that the host still hears that the property does not exist.
OSStatus AUBase::GetPropertyInfo(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, UInt32&, Boolean&)
{
    return kAudioUnitErr_InvalidProperty;
}

OSStatus AUBase::GetProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, void*)
{
    return kAudioUnitErr_InvalidProperty;
}

// Refusing here also keeps the dispatcher quiet, since it announces a change on noErr alone.
OSStatus AUBase::SetProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void*, UInt32)
{
    return kAudioUnitErr_InvalidProperty;
}

OSStatus AUBase::RemovePropertyValue(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement)
{
    return kAudioUnitErr_InvalidProperty;
}
