// The per-channel echo: a circular echo line whose read value runs through the
// resampled FIR filter; input plus feedback times the filter output goes back
// into the line, dry input plus wet filter output goes out.
#include "Tarnby.h"
#include "TarnbyKernelMath.h"

#include <cmath>
#include <cstring>

namespace {
constexpr float kScale = 0.0078125f; // parameters are read as value / 128
constexpr float kFlushLevel = 3.0517578125e-05f; // 2^-15: quieter loop values are dropped
constexpr SInt32 kEchoMask = 0x7FFF; // the loop never exceeds 32768 samples

// The block path filters several consecutive samples at once, one per vector
// lane; each lane adds its products in the same order as the one-sample loop,
// and elementwise IEEE operations round exactly like scalar ones, so the bits
// are the same. kVectors independent sums hide the latency of the additions.
typedef float Vec __attribute__((vector_size(16)));
constexpr SInt32 kLanes = static_cast<SInt32>(sizeof(Vec) / sizeof(float));
constexpr SInt32 kVectors = 4;
constexpr SInt32 kGroup = kLanes * kVectors; // samples filtered together
constexpr SInt32 kChunk = 512;               // samples per refill of the run of echo values

inline Vec LoadVec(const float* p)
{
    Vec v;
    std::memcpy(&v, p, sizeof v); // unaligned
    return v;
}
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
    // Weights spread over the lanes (N vectors), then N-1 older echo values
    // and one chunk of new ones.
    mBlockScratch.AllocateClear(static_cast<std::size_t>(kLanes * mFirLength + (mFirLength - 1) + kChunk));
    mEchoIndex = 0;
    mFirIndex = 0;
    mTapsHash = 0;
    // A throw above leaves the buffers already allocated to their own
    // destructors.
}

Tarnby::TarnbyKernel::~TarnbyKernel()
{
    mBlockScratch.Deallocate();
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
    UInt32 remaining = inFramesToProcess;

    // The loop period: a value written now is read back this many samples
    // later. While it is at least one group long, the slots a group reads are
    // all distinct (a start at or above a shortened limit goes to slot 0 next
    // and is never revisited within the group), so the group's reads do not
    // depend on its own writes and can all come first.
    const SInt32 period = limit < 1 ? 1 : (limit < kEchoMask + 1 ? limit : kEchoMask + 1);
    if (period >= kGroup && remaining >= UInt32(kGroup)) {
        float* const laneWeights = mBlockScratch.Get(); // weight k in every lane of vector k
        for (SInt32 k = 0; k < n; ++k) {
            const Vec w = Vec{} + weights[k];
            std::memcpy(laneWeights + kLanes * k, &w, sizeof w);
        }
        // recent[m] is the echo value of sample m of the current chunk;
        // recent[-k] the one read k samples before the chunk.
        float* const recent = mBlockScratch.Get() + kLanes * n + (n - 1);

        while (remaining >= UInt32(kGroup)) {
            // A chunk no longer than the period reads no slot that it writes
            // itself, so its reads all come first; the filter's loads then
            // find them long stored.
            SInt32 chunk = remaining >= UInt32(kChunk) ? kChunk : SInt32(remaining);
            if (chunk > period) chunk = period;
            chunk -= chunk % kGroup;
            // The ring holds the value read k samples ago at firIndex + k.
            for (SInt32 k = 1; k < n; ++k) {
                const SInt32 slot = firIndex + k;
                recent[-k] = history[slot < n ? slot : slot - n];
            }
            SInt32 slots[kChunk];
            for (SInt32 m = 0; m < chunk; ++m) {
                echoIndex &= kEchoMask;
                slots[m] = echoIndex;
                recent[m] = echo[echoIndex];
                echoIndex = (echoIndex + 1 < limit) ? echoIndex + 1 : 0;
            }

            for (SInt32 base = 0; base < chunk; base += kGroup) {
                // Lane j of vector q is sample base + q * kLanes + j; weight k
                // meets the value read k samples before it.
                const float* const h = recent + base;
                Vec acc0 = Vec{}, acc1 = Vec{}, acc2 = Vec{}, acc3 = Vec{};
                for (SInt32 k = 0; k < n - 1; ++k) {
                    const Vec w = LoadVec(laneWeights + kLanes * k);
                    const float* const hk = h - k;
                    acc0 = acc0 + LoadVec(hk) * w;
                    acc1 = acc1 + LoadVec(hk + kLanes) * w;
                    acc2 = acc2 + LoadVec(hk + 2 * kLanes) * w;
                    acc3 = acc3 + LoadVec(hk + 3 * kLanes) * w;
                }
                const Vec w = LoadVec(laneWeights + kLanes * (n - 1));
                const float* const hk = h - (n - 1);
                const Vec out[kVectors] = {LoadVec(hk) * w + acc0, LoadVec(hk + kLanes) * w + acc1,
                                           LoadVec(hk + 2 * kLanes) * w + acc2, LoadVec(hk + 3 * kLanes) * w + acc3};
                float y[kGroup];
                std::memcpy(y, out, sizeof y);

                // Sample by sample, so that every input is read before the
                // output at the same place is written, whatever the overlap.
                for (SInt32 j = 0; j < kGroup; ++j) {
                    const float x = *src;
                    float v = fb * y[j] + x;
                    if (std::fabs(v) < kFlushLevel) v = 0.0f; // a NaN is kept
                    echo[slots[base + j]] = v;
                    *dst = y[j] * wet + x * dry;
                    src += inNumChannels;
                    dst += inNumChannels;
                }
            }

            // Leave the ring as the one-sample loop would: the value of
            // sample m went to firIndex - m (mod N).
            for (SInt32 m = chunk > n ? chunk - n : 0; m < chunk; ++m) {
                SInt32 slot = (firIndex - m) % n;
                if (slot < 0) slot += n;
                history[slot] = recent[m];
            }
            firIndex = (firIndex - chunk) % n;
            if (firIndex < 0) firIndex += n;
            remaining -= UInt32(chunk);
        }
    }

    for (; remaining > 0; --remaining) {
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
