// Tarnby: a stereo echo whose loop runs through an 8-tap filter defined at
// 32000 Hz and resampled to the host rate.
#ifndef TARNBY_UNIT_TARNBY_H
#define TARNBY_UNIT_TARNBY_H

#include "AUEffectBase.h"
#include "TarnbyIdentity.h" // the parameter IDs, the band properties and the codes
#include "TarnbyDecay.h"
#include "TarnbyEcho.h"
#include <AudioToolbox/AudioToolbox.h>
#include <atomic>
#include <mutex>

// The sample rates the unit runs at. Below 2000 Hz the resampled filter would
// have no taps; above 1536000 Hz the longest delay would no longer fit the
// echo line. Formats outside this range are refused with
// kAudioUnitErr_FormatNotSupported.
constexpr Float64 kTarnbyMinSampleRate = TarnbyEcho::kMinSampleRate;
constexpr Float64 kTarnbyMaxSampleRate = TarnbyEcho::kMaxSampleRate;
inline bool TarnbySampleRateSupported(Float64 rate)
{
    return rate >= kTarnbyMinSampleRate && rate <= kTarnbyMaxSampleRate; // false for NaN
}

class Tarnby : public AUEffectBase {
public:
    explicit Tarnby(AudioComponentInstance inComponentInstance);
    ~Tarnby() override;

    OSStatus Version() override;
    OSStatus Initialize() override;

    OSStatus GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                             UInt32& outDataSize, Boolean& outWritable) override;
    OSStatus GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                         void* outData) override;
    OSStatus SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                         const void* inData, UInt32 inDataSize) override;

    OSStatus GetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                              AudioUnitParameterInfo& outParameterInfo) override;
    OSStatus GetParameterValueStrings(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                      CFArrayRef* outStrings) override;

    bool SupportsTail() override { return true; }
    // How long the echo rings at the current settings and rate: the time a
    // full-scale impulse's echo takes to fall by 90 dB, 30 s when the loop
    // does not decay. Allocates, locks and waits for nothing, so a plug-in
    // host may ask from its audio thread; worked out again only when the
    // settings or the rate changed.
    Float64 GetTailTime() override;
    UInt32 SupportedNumChannels(const AUChannelInfo** outInfo) override;
    OSStatus ChangeStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                const AudioStreamBasicDescription& inPrevFormat,
                                const AudioStreamBasicDescription& inNewFormat) override;

    AUKernelBase* NewKernel() override;

    class TarnbyKernel : public AUKernelBase {
    public:
        explicit TarnbyKernel(AUEffectBase* inAudioUnit);
        ~TarnbyKernel() override;
        void Reset() override;
        void Process(const Float32* inSourceP, Float32* inDestP, UInt32 inFramesToProcess, UInt32 inNumChannels,
                     bool& ioSilence) override;

        // The echo itself; the kernel reads the parameters and hands them on.
        const TarnbyEcho& Echo() const { return mEcho; }

    private:
        TarnbyEcho mEcho;
    };

private:
    // The band controls: store one band value, then rewrite and announce all
    // eight taps.
    OSStatus SetBandValue(UInt32 band, const void* inData, UInt32 inDataSize);
    OSStatus GetEditorLocation(void* outData);
    void FillEchoResponse(TarnbyEchoResponse& response);

    // What the decay was last worked out from, and the answer.
    struct DecayInputs {
        double rate;
        float taps[kTarnbyTapCount];
        float feedback;
        float delay;
    };
    DecayInputs CurrentDecayInputs();
    // The decay of the current settings; false when another thread is
    // working it out right now (then `decay` is left alone).
    bool CurrentDecay(TarnbyDecay& decay);
    TarnbyDecayWorkspace mDecayWorkspace;
    std::atomic_flag mDecayBusy = ATOMIC_FLAG_INIT; // held while mDecay* are in use
    bool mDecayKnown = false;
    DecayInputs mDecayInputs;
    TarnbyDecay mDecay;
    std::atomic<double> mLastTailSeconds{0.0};

    // Set and read from any control thread (a host and an editor at once),
    // never from the render thread; the taps a set writes come from one
    // whole set of band values.
    std::mutex mBandLock;
    float mBandValues[kNumberOfBands];
};

#endif
