// The per-channel echo: a circular echo line whose read value runs through the
// resampled FIR filter; input plus feedback times the filter output goes back
// into the line, dry input plus wet filter output goes out.
#include "Tarnby.h"
#include "TarnbyKernelMath.h"

#include <cmath>

namespace {
constexpr float kScale = 0.0078125f; // parameters are read as value / 128
constexpr float kFlushLevel = 3.0517578125e-05f; // 2^-15: quieter loop values are dropped
constexpr SInt32 kEchoMask = 0x7FFF; // the loop never exceeds 32768 samples
} // namespace

Tarnby::TarnbyKernel::TarnbyKernel(AUEffectBase* inAudioUnit)
    : AUKernelBase(inAudioUnit), mEchoIndex(0), mFirIndex(0), mFirLength(0), mTapsHash(0), mDelayStep(0.0f),
      mRateRatio(0.0f), mEchoLength(0)
{
    // The unit refuses such formats before it makes kernels; a kernel made at
    // any other rate would have no filter taps or an echo line whose length
    // does not fit its index.
    if (!TarnbySampleRateSupported(mAudioUnit->GetSampleRate())) throw OSStatus(kAudioUnitErr_FormatNotSupported);

    // The sizes are defined in double precision, multiply first, then divide.
    mDelayStep = static_cast<float>(mAudioUnit->GetSampleRate() * 512.0 / 32000.0);
    mEchoLength = static_cast<SInt32>(mAudioUnit->GetSampleRate() * 7680.0 / 32000.0);
    mEchoBuffer.AllocateClear(static_cast<std::size_t>(mEchoLength));
    mFirLength = 2 * static_cast<SInt32>(mAudioUnit->GetSampleRate() * 8.0 / 32000.0 + 0.5);
    mFirHistory.AllocateClear(static_cast<std::size_t>(mFirLength));
    mFirWeights.AllocateClear(static_cast<std::size_t>(mFirLength));
    mRateRatio = static_cast<float>(32000.0 / mAudioUnit->GetSampleRate());
    mEchoIndex = 0;
    mFirIndex = 0;
    mTapsHash = 0;
    // A throw above leaves the buffers already allocated to their own
    // destructors.
}

Tarnby::TarnbyKernel::~TarnbyKernel()
{
    mFirWeights.Deallocate();
    mFirHistory.Deallocate();
    mEchoBuffer.Deallocate();
}

void Tarnby::TarnbyKernel::Reset()
{
    // The weights stay: with the hash back at 0 they are recomputed at the
    // next call only if the current taps hash to something else.
    mEchoBuffer.Clear();
    mFirHistory.Clear();
    mEchoIndex = 0;
    mFirIndex = 0;
    mTapsHash = 0;
}

void Tarnby::TarnbyKernel::Process(const Float32* inSourceP, Float32* inDestP, UInt32 inFramesToProcess,
                                   UInt32 inNumChannels, bool& /*ioSilence*/)
{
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
    const SInt32 limit = TarnbyLoopLimit(unit->GetParameter(kParam_echodelay) * mDelayStep, mEchoLength);

    float taps[8];
    SInt32 hash = 0;
    for (int k = 0; k < 8; ++k) {
        taps[k] = unit->GetParameter(kParam_firC0 + k) * kScale;
        hash ^= TarnbyTruncateToSInt32(taps[k] * 128.0f);
    }
    if (hash != mTapsHash) setWeights(taps);
    mTapsHash = hash;

    const SInt32 n = mFirLength;
    float* const echo = mEchoBuffer;
    float* const history = mFirHistory;
    const float* const weights = mFirWeights;
    const float lastWeight = weights[n - 1];
    SInt32 echoIndex = mEchoIndex;
    SInt32 firIndex = mFirIndex;
    const Float32* src = inSourceP;
    Float32* dst = inDestP;

    for (UInt32 frame = 0; frame < inFramesToProcess; ++frame) {
        const float x = *src;
        echoIndex &= kEchoMask;
        const float e = echo[echoIndex];
        history[firIndex] = e;

        // Weight k meets the value read k samples ago: the history runs
        // forward from the newest value, wrapping once. The two runs keep the
        // products and sums in exactly the order k = 0 .. N-2.
        float acc = 0.0f;
        SInt32 r = firIndex;
        const SInt32 firstRun = n - 1 < n - firIndex ? n - 1 : n - firIndex;
        SInt32 k = 0;
        for (; k < firstRun; ++k, ++r) acc = acc + history[r] * weights[k];
        if (r == n) r = 0;
        for (; k < n - 1; ++k, ++r) acc = acc + history[r] * weights[k];
        firIndex = r;
        const float y = history[r] * lastWeight + acc;

        float v = fb * y + x;
        if (std::fabs(v) < kFlushLevel) v = 0.0f; // a NaN is kept
        echo[echoIndex] = v;

        echoIndex = (echoIndex + 1 < limit) ? echoIndex + 1 : 0;

        *dst = y * wet + x * dry;
        src += inNumChannels;
        dst += inNumChannels;
    }
    mEchoIndex = echoIndex;
    mFirIndex = firIndex;
}
