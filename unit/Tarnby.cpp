// The effect unit as the host sees it: parameters and their defaults, stereo
// only, one echo kernel per channel, and where its editor lies.
#include "Tarnby.h"
#include "TarnbyParameters.h"
#include "TarnbyDecay.h"

#include <cstring>
#include <vector>

namespace {
// Stereo in, stereo out; the table lives as long as the program.
const AUChannelInfo kChannelConfigurations[1] = {{2, 2}};
} // namespace

// Passing true to the base class asks for in-place processing, so a kernel may get one buffer as
// both source and destination.
Tarnby::Tarnby(AudioComponentInstance inComponentInstance) : AUEffectBase(inComponentInstance, true)
{
    // The global element has to exist before Globals() is used, and its indexed storage has to be
    // sized before SetParameter fills it. The loop uses each ID as its table index, so IDs must
    // run from 0 without gaps.
    CreateElements();
    Globals()->UseIndexedParameters(kNumberOfParameters);
    for (UInt32 id = 0; id < kNumberOfParameters; ++id) SetParameter(id, kTarnbyParameters[id].defaultValue);
    // These band values give, through the band matrix, the default taps set
    // above, so the taps are not recomputed here.
    for (float& band : mBandValues) band = 1.0f;
}

Tarnby::~Tarnby() = default;

OSStatus Tarnby::Version() { return TARNBY_VERSION; }

OSStatus Tarnby::Initialize()
{
    // ChangeStreamFormat lets a format through when its channel count is unchanged, so mono to
    // mono at a new rate passes there and is stopped here.
    const AudioStreamBasicDescription& in = GetStreamFormat(kAudioUnitScope_Input, 0);
    const AudioStreamBasicDescription& out = GetStreamFormat(kAudioUnitScope_Output, 0);
    if (in.mChannelsPerFrame != 2 || out.mChannelsPerFrame != 2) return kAudioUnitErr_FormatNotSupported;
    // Tested before the base class initializes, because that step makes the kernels and their
    // constructor throws at an unsupported rate.
    if (!TarnbySampleRateSupported(in.mSampleRate) || !TarnbySampleRateSupported(out.mSampleRate))
        return kAudioUnitErr_FormatNotSupported;
    return AUEffectBase::Initialize();
}

UInt32 Tarnby::SupportedNumChannels(const AUChannelInfo** outInfo)
{
    // The return value is the number of table entries; a null pointer asks for that count alone.
    if (outInfo != nullptr) *outInfo = kChannelConfigurations;
    return 1;
}

OSStatus Tarnby::ChangeStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                    const AudioStreamBasicDescription& inPrevFormat,
                                    const AudioStreamBasicDescription& inNewFormat)
{
    // Refused here rather than at Initialize, so the host learns it when it
    // sets the format and the old format stays.
    if (!TarnbySampleRateSupported(inNewFormat.mSampleRate)) return kAudioUnitErr_FormatNotSupported;
    if (inNewFormat.mChannelsPerFrame == inPrevFormat.mChannelsPerFrame)
        return AUEffectBase::ChangeStreamFormat(inScope, inElement, inPrevFormat, inNewFormat);
    // A changed channel count must arrive at two, as non-interleaved linear PCM: 1 to 2 can pass,
    // 2 to 1 is refused.
    if (inNewFormat.mChannelsPerFrame == 2 && inNewFormat.mFormatID == kAudioFormatLinearPCM &&
        (inNewFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0)
        return AUEffectBase::ChangeStreamFormat(inScope, inElement, inPrevFormat, inNewFormat);
    return kAudioUnitErr_FormatNotSupported;
}

AUKernelBase* Tarnby::NewKernel()
{
    // A throwing constructor frees the object's memory (new-expression rules);
    // the exception goes on to the entry point.
    return new TarnbyKernel(this);
}

OSStatus Tarnby::GetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                  AudioUnitParameterInfo& outParameterInfo)
{
    return TarnbyGetParameterInfo(inScope, inParameterID, outParameterInfo);
}

OSStatus Tarnby::GetParameterValueStrings(AudioUnitScope, AudioUnitParameterID, CFArrayRef*)
{
    // No value names: hosts show the numbers.
    return kAudioUnitErr_InvalidProperty;
}

OSStatus Tarnby::GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                 UInt32& outDataSize, Boolean& outWritable)
{
    if (inScope == kAudioUnitScope_Global) {
        if (inID == kAudioUnitProperty_CocoaUI) {
            outWritable = false;
            outDataSize = sizeof(AudioUnitCocoaViewInfo);
            return noErr;
        }
        if (inID >= kProperty_Band0 && inID <= kProperty_Band4) {
            outWritable = true;
            outDataSize = sizeof(Float32);
            return noErr;
        }
        // Reported as read-only to match SetProperty, which has no case for it and leaves it to
        // the base class.
        if (inID == kProperty_EchoResponse) {
            outWritable = false;
            outDataSize = sizeof(TarnbyEchoResponse);
            return noErr;
        }
    }
    return AUEffectBase::GetPropertyInfo(inID, inScope, inElement, outDataSize, outWritable);
}

// No size comes in, so outData must have room for what GetPropertyInfo reports for the same
// property.
OSStatus Tarnby::GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                             void* outData)
{
    if (inScope == kAudioUnitScope_Global) {
        if (inID == kAudioUnitProperty_CocoaUI) return GetEditorLocation(outData);
        if (inID == kProperty_EchoResponse) {
            FillEchoResponse(*static_cast<TarnbyEchoResponse*>(outData));
            return noErr;
        }
        if (inID >= kProperty_Band0 && inID <= kProperty_Band4) {
            // SetBandValue holds this lock until all eight taps are written, so a read during a
            // write waits for the whole update.
            std::lock_guard<std::mutex> guard(mBandLock);
            std::memcpy(outData, &mBandValues[inID - kProperty_Band0], sizeof(Float32));
            return noErr;
        }
    }
    return AUEffectBase::GetProperty(inID, inScope, inElement, outData);
}

OSStatus Tarnby::SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                             const void* inData, UInt32 inDataSize)
{
    // This range test also bounds the array index: SetBandValue uses the band number, 0 to 4,
    // without checking it.
    if (inScope == kAudioUnitScope_Global && inID >= kProperty_Band0 && inID <= kProperty_Band4)
        return SetBandValue(inID - kProperty_Band0, inData, inDataSize);
    return AUEffectBase::SetProperty(inID, inScope, inElement, inData, inDataSize);
}

Tarnby::DecayInputs Tarnby::CurrentDecayInputs()
{
    DecayInputs in;
    // Cleared as raw bytes because CurrentDecay compares with memcmp, which would see padding too.
    std::memset(&in, 0, sizeof in);
    in.rate = GetSampleRate();
    // Scaled as the kernel does it, value / 128: a tap of 127 becomes 0.9921875 and a feedback of
    // -70 becomes -0.546875. The delay stays unscaled, so 6 is passed as 6.
    for (int k = 0; k < kTarnbyTapCount; ++k) in.taps[k] = GetParameter(kParam_firC0 + k) * kTarnbyParameterScale;
    in.feedback = GetParameter(kParam_echoFB) * kTarnbyParameterScale;
    in.delay = GetParameter(kParam_echodelay);
    return in;
}

bool Tarnby::CurrentDecay(TarnbyDecay& decay)
{
    const DecayInputs in = CurrentDecayInputs();
    // A try-lock: if the flag is already held, the call gives up at once instead of waiting. The
    // acquire pairs with the release below, so the next holder sees complete mDecay fields.
    if (mDecayBusy.test_and_set(std::memory_order_acquire)) return false;
    // mDecayKnown is tested first because mDecayInputs holds nothing meaningful until the first
    // calculation. Comparing bytes lets a NaN setting match itself; 0 against -0 merely costs one
    // more calculation.
    if (!mDecayKnown || std::memcmp(&in, &mDecayInputs, sizeof in) != 0) {
        mDecay = TarnbyEchoDecay(in.rate, in.taps, in.feedback, in.delay, mDecayWorkspace);
        mDecayInputs = in;
        mDecayKnown = true;
        // Kept in an atomic so that GetTailTime can read it without holding the flag; it is 0
        // until a first calculation finishes.
        mLastTailSeconds.store(mDecay.seconds, std::memory_order_relaxed);
    }
    decay = mDecay;
    mDecayBusy.clear(std::memory_order_release);
    return true;
}

Float64 Tarnby::GetTailTime()
{
    // While another thread works it out, the last answer stands.
    TarnbyDecay decay;
    return CurrentDecay(decay) ? decay.seconds : mLastTailSeconds.load(std::memory_order_relaxed);
}

void Tarnby::FillEchoResponse(TarnbyEchoResponse& response)
{
    const DecayInputs in = CurrentDecayInputs();
    TarnbyDecay decay;
    // The shared workspace is in another thread's hands here, so the decay is worked out without
    // it rather than answered from an older result.
    if (!CurrentDecay(decay)) decay = TarnbyEchoDecay(in.rate, in.taps, in.feedback, in.delay);
    std::memset(&response, 0, sizeof response);
    response.sampleRate = in.rate;
    response.filterPeakGain = decay.filterPeakGain;
    response.peakFrequency = decay.peakFrequency;
    response.loopPeakGain = decay.loopPeakGain;
    response.decaySeconds = decay.seconds;
    response.loopSamples = decay.loopSamples;
    response.decays = decay.decays ? 1 : 0;
    // At an unsupported rate the sizes are not asked for, and the magnitudes stay at the zeros
    // written above.
    if (TarnbySampleRateSupported(in.rate)) {
        const TarnbyEchoSizes sizes = TarnbyEchoSizesAt(in.rate);
        std::vector<float> weights(static_cast<std::size_t>(sizes.firLength));
        // The eight taps are first resampled to the filter length at the host rate, so the curve
        // describes the filter at that rate.
        TarnbyResampleTaps(in.taps, sizes.firLength, sizes.rateRatio, weights.data());
        TarnbyFilterResponse(weights.data(), sizes.firLength, kTarnbyResponsePoints, response.magnitude);
    }
}

OSStatus Tarnby::GetEditorLocation(void* outData)
{
    // Looked up by identifier because the main bundle belongs to the host process. Both failure
    // returns come before outData is touched.
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR(TARNBY_BUNDLE_IDENTIFIER));
    if (bundle == nullptr) return fnfErr;
    CFURLRef url = CFBundleCopyResourceURL(bundle, CFSTR("Tarnby_ViewFactory"), CFSTR("bundle"), nullptr);
    if (url == nullptr) return fnfErr;
    // The URL passes to the caller; the class name is a constant string.
    AudioUnitCocoaViewInfo* info = static_cast<AudioUnitCocoaViewInfo*>(outData);
    info->mCocoaAUViewBundleLocation = url;
    info->mCocoaAUViewClass[0] = CFSTR("Tarnby_ViewFactory");
    return noErr;
}
