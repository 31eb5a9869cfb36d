// The kernel of one channel as the base classes see it: it reads the unit's
// parameters once at the start of each call and hands them to the echo,
// which does all of the arithmetic.
#include "Tarnby.h"

#include <cstddef>

namespace {
constexpr float kScale = kTarnbyParameterScale; // parameters are read as value / 128

// The unit refuses such formats before it makes kernels; a kernel made at any
// other rate would have no filter taps or an echo line whose length does not
// fit its index.
Float64 SupportedRate(AUEffectBase* unit)
{
    const Float64 rate = unit->GetSampleRate();
    if (!TarnbySampleRateSupported(rate)) ThrowStatus(kAudioUnitErr_FormatNotSupported);
    return rate;
}
} // namespace

Tarnby::TarnbyKernel::TarnbyKernel(AUEffectBase* inAudioUnit)
    : AUKernelBase(inAudioUnit), mEcho(SupportedRate(inAudioUnit))
{
}

Tarnby::TarnbyKernel::~TarnbyKernel() = default;

void Tarnby::TarnbyKernel::Reset() { mEcho.Reset(); }

void Tarnby::TarnbyKernel::Process(const Float32* inSourceP, Float32* inDestP, UInt32 inFramesToProcess,
                                   UInt32 inNumChannels, bool& /*ioSilence*/)
{
    if (inNumChannels != 1) {
        // Interleaved samples: the unit accepts only non-interleaved formats
        // (Tarnby::ChangeStreamFormat), so the base classes never hand it
        // any, and the echo takes one channel's own buffer. Should a format
        // slip through, the channel answers silence rather than garbage.
        for (UInt32 i = 0; i < inFramesToProcess; ++i) inDestP[std::size_t(i) * inNumChannels] = 0.0f;
        return;
    }
    AUEffectBase* unit = mAudioUnit;

    float dry = 0.0f;
    float wet = 0.0f;
    const UInt32 channel = GetChannel();
    if (channel == 0) {
        dry = unit->GetParameter(kParam_mainvol_L) * kScale;
        wet = unit->GetParameter(kParam_echovol_L) * kScale;
    } else if (channel == 1) {
        dry = unit->GetParameter(kParam_mainvol_R) * kScale;
        wet = unit->GetParameter(kParam_echovol_R) * kScale;
    }
    const float fb = unit->GetParameter(kParam_echoFB) * kScale;
    const SInt32 limit = mEcho.LoopLimit(unit->GetParameter(kParam_echodelay));

    float taps[kTarnbyTapCount];
    for (int k = 0; k < kTarnbyTapCount; ++k) taps[k] = unit->GetParameter(kParam_firC0 + k) * kScale;
    mEcho.UseTaps(taps);

    mEcho.Process(inSourceP, inDestP, inFramesToProcess, dry, wet, fb, limit);
}
