// The per-channel echo: a circular echo line whose read value runs through the
// resampled FIR filter; input plus feedback times the filter output goes back
// into the line, dry input plus wet filter output goes out.
#include "Tarnby.h"
#include "TarnbyKernelMath.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {
constexpr float kScale = 0.0078125f; // parameters are read as value / 128
constexpr float kFlushLevel = 3.0517578125e-05f; // 2^-15: quieter loop values are dropped
constexpr SInt32 kEchoMask = 0x7FFF; // the loop never exceeds 32768 samples

// The block path filters several consecutive samples at once, one per vector
// lane; each lane adds its products in the same order as the one-sample loop,
// and elementwise IEEE operations round exactly like scalar ones (under the
// same flush-to-zero modes), so the bits are the same. Four independent sums
// hide the latency of the additions.
typedef float Vec4 __attribute__((vector_size(16)));
typedef SInt32 Int4 __attribute__((vector_size(16)));
typedef UInt32 UInt4 __attribute__((vector_size(16)));
constexpr UInt32 kFlushBits = 0x38000000u;     // 2^-15 as a float's bits
constexpr UInt32 kNonFiniteBits = 0x7F800000u; // the smallest infinity or NaN magnitude
constexpr SInt32 kVectors = 4;
constexpr SInt32 kGroup = 4 * kVectors; // the smallest group, and the period the block path needs
constexpr SInt32 kWideLanes = 8;        // lanes of the widest vector; the weights are spread this wide
constexpr SInt32 kChunk = 512;          // samples per refill of the run of echo values

// y[m] for m in [begin, end), a multiple of the group: recent[m - k] is the
// echo value that weight k meets, laneWeights + kWideLanes * k holds weight k
// in every lane.
template <typename V>
__attribute__((always_inline)) inline void FilterGroups(const float* recent, const float* laneWeights, SInt32 n,
                                                        SInt32 begin, SInt32 end, float* y)
{
    constexpr SInt32 lanes = static_cast<SInt32>(sizeof(V) / sizeof(float));
    for (SInt32 base = begin; base < end; base += lanes * kVectors) {
        const float* const h = recent + base;
        V acc0 = V{}, acc1 = V{}, acc2 = V{}, acc3 = V{}, w, h0, h1, h2, h3;
        for (SInt32 k = 0; k < n - 1; ++k) {
            std::memcpy(&w, laneWeights + kWideLanes * k, sizeof w);
            const float* const hk = h - k;
            std::memcpy(&h0, hk, sizeof h0);
            std::memcpy(&h1, hk + lanes, sizeof h1);
            std::memcpy(&h2, hk + 2 * lanes, sizeof h2);
            std::memcpy(&h3, hk + 3 * lanes, sizeof h3);
            acc0 = acc0 + h0 * w;
            acc1 = acc1 + h1 * w;
            acc2 = acc2 + h2 * w;
            acc3 = acc3 + h3 * w;
        }
        std::memcpy(&w, laneWeights + kWideLanes * (n - 1), sizeof w);
        const float* const hk = h - (n - 1);
        std::memcpy(&h0, hk, sizeof h0);
        std::memcpy(&h1, hk + lanes, sizeof h1);
        std::memcpy(&h2, hk + 2 * lanes, sizeof h2);
        std::memcpy(&h3, hk + 3 * lanes, sizeof h3);
        acc0 = h0 * w + acc0;
        acc1 = h1 * w + acc1;
        acc2 = h2 * w + acc2;
        acc3 = h3 * w + acc3;
        std::memcpy(y + base, &acc0, sizeof acc0);
        std::memcpy(y + base + lanes, &acc1, sizeof acc1);
        std::memcpy(y + base + 2 * lanes, &acc2, sizeof acc2);
        std::memcpy(y + base + 3 * lanes, &acc3, sizeof acc3);
    }
}

void FilterChunkPortable(const float* recent, const float* laneWeights, SInt32 n, SInt32 chunk, float* y)
{
    FilterGroups<Vec4>(recent, laneWeights, n, 0, chunk, y);
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define TARNBY_WIDE_FILTER 1
typedef float Vec8 __attribute__((vector_size(32)));
// The same lanes eight at a time where the processor has the wider registers;
// a chunk's last sixteen samples, if any, take the narrow vectors.
__attribute__((target("avx"))) void FilterChunkWide(const float* recent, const float* laneWeights, SInt32 n,
                                                    SInt32 chunk, float* y)
{
    const SInt32 wide = chunk - chunk % (kWideLanes * kVectors);
    FilterGroups<Vec8>(recent, laneWeights, n, 0, wide, y);
    FilterGroups<Vec4>(recent, laneWeights, n, wide, chunk, y);
}
#endif

// The feedback sum and its flush for one sample. A value too quiet to hear
// is dropped, and so is one that is no longer finite: an infinity or NaN in
// the line would otherwise come round again on every loop and silence the
// echo with NaN until a reset.
inline float FeedbackSum(float y, float x, float fb)
{
    float v = fb * y + x;
    if (!(std::fabs(v) >= kFlushLevel) || std::isinf(v)) v = 0.0f;
    return v;
}

// The echo line's slots for `count` samples from position `echoIndex` come in
// at most a few contiguous runs; calls visit(sample, slot, length) for each
// and returns the position after the last sample, exactly as the one-sample
// loop leaves it (including an unmasked 32768).
template <typename Visit>
inline SInt32 ForEachRun(SInt32 echoIndex, SInt32 limit, SInt32 count, Visit visit)
{
    const SInt32 end = limit < kEchoMask + 1 ? limit : kEchoMask + 1;
    for (SInt32 m = 0; m < count;) {
        echoIndex &= kEchoMask;
        SInt32 run = 1; // a start at or above the limit is left at once
        if (echoIndex < end) run = end - echoIndex < count - m ? end - echoIndex : count - m;
        visit(m, echoIndex, run);
        echoIndex += run - 1;
        echoIndex = (echoIndex + 1 < limit) ? echoIndex + 1 : 0;
        m += run;
    }
    return echoIndex;
}
} // namespace

Tarnby::TarnbyKernel::TarnbyKernel(AUEffectBase* inAudioUnit)
    : AUKernelBase(inAudioUnit), mEchoIndex(0), mFirIndex(0), mFirLength(0), mWeightTaps{}, mWeightsCurrent(false),
      mDelayStep(0.0f),
      mRateRatio(0.0f), mEchoLength(0), mWideFilter(false)
{
    // The unit refuses such formats before it makes kernels; a kernel made at
    // any other rate would have no filter taps or an echo line whose length
    // does not fit its index.
    if (!TarnbySampleRateSupported(mAudioUnit->GetSampleRate())) ThrowStatus(kAudioUnitErr_FormatNotSupported);

    // The sizes are defined in double precision, multiply first, then divide.
    mDelayStep = static_cast<float>(mAudioUnit->GetSampleRate() * 512.0 / 32000.0);
    mEchoLength = static_cast<SInt32>(mAudioUnit->GetSampleRate() * 7680.0 / 32000.0);
    mEchoBuffer.AllocateClear(static_cast<std::size_t>(mEchoLength));
    mFirLength = 2 * static_cast<SInt32>(mAudioUnit->GetSampleRate() * 8.0 / 32000.0 + 0.5);
    mFirHistory.AllocateClear(static_cast<std::size_t>(mFirLength));
    mFirWeights.AllocateClear(static_cast<std::size_t>(mFirLength));
    mRateRatio = static_cast<float>(32000.0 / mAudioUnit->GetSampleRate());
    // Weights spread over the lanes, N-1 older echo values and one chunk of
    // new ones, then one chunk each of filter outputs and feedback sums.
    mBlockScratch.AllocateClear(static_cast<std::size_t>(kWideLanes * mFirLength + (mFirLength - 1) + 3 * kChunk));
    mEchoIndex = 0;
    mFirIndex = 0;
    mWeightsCurrent = false;
#ifdef TARNBY_WIDE_FILTER
    mWideFilter = __builtin_cpu_supports("avx");
#endif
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
    // The weights are computed afresh at the next call, whatever the taps.
    mEchoBuffer.Clear();
    mFirHistory.Clear();
    mEchoIndex = 0;
    mFirIndex = 0;
    mWeightsCurrent = false;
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

    // Any change of any tap reaches the weights. The values are compared
    // bit for bit, so a NaN tap that stays does not recompute every call and
    // a tap going from 0 to -0 (which can change the sign of a zero weight)
    // does.
    float taps[8];
    for (int k = 0; k < 8; ++k) taps[k] = unit->GetParameter(kParam_firC0 + k) * kScale;
    if (!mWeightsCurrent || std::memcmp(taps, mWeightTaps, sizeof taps) != 0) {
        setWeights(taps);
        std::memcpy(mWeightTaps, taps, sizeof taps);
        mWeightsCurrent = true;
    }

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
    // later. Any run of at most `period` consecutive samples visits distinct
    // slots (a start at or above a shortened limit goes to slot 0 next and is
    // never visited again within the run), so such a run reads nothing it
    // writes itself and all of its reads can come first. The block path
    // needs runs of at least one group; shorter loops take the one-sample
    // loop below, as does the tail of every call.
    const SInt32 period = limit < 1 ? 1 : (limit < kEchoMask + 1 ? limit : kEchoMask + 1);
    if (period >= kGroup && remaining >= UInt32(kGroup)) {
        float* const laneWeights = mBlockScratch.Get();
        for (SInt32 k = 0; k < n; ++k)
            for (SInt32 j = 0; j < kWideLanes; ++j) laneWeights[kWideLanes * k + j] = weights[k];
        // recent[m] is the echo value of sample m of the current chunk;
        // recent[-k] the one read k samples before the chunk.
        float* const recent = laneWeights + kWideLanes * n + (n - 1);
        float* const ys = recent + kChunk;
        float* const vs = ys + kChunk;
        void (*filterChunk)(const float*, const float*, SInt32, SInt32, float*) = FilterChunkPortable;
#ifdef TARNBY_WIDE_FILTER
        if (mWideFilter) filterChunk = FilterChunkWide;
#endif
        const Vec4 fbV = Vec4{} + fb, wetV = Vec4{} + wet, dryV = Vec4{} + dry;

        while (remaining >= UInt32(kGroup)) {
            // No longer than the period (see above) and whole groups.
            SInt32 chunk = remaining >= UInt32(kChunk) ? kChunk : SInt32(remaining);
            if (chunk > period) chunk = period;
            chunk -= chunk % kGroup;
            // The ring holds the value read k samples ago at firIndex + k.
            for (SInt32 k = 1; k < n; ++k) {
                const SInt32 slot = firIndex + k;
                recent[-k] = history[slot < n ? slot : slot - n];
            }
            const SInt32 chunkStart = echoIndex;
            echoIndex = ForEachRun(chunkStart, limit, chunk, [&](SInt32 m, SInt32 slot, SInt32 run) {
                std::memcpy(recent + m, echo + slot, std::size_t(run) * sizeof(float));
            });

            filterChunk(recent, laneWeights, n, chunk, ys);

            // Every input is read before the output at the same place is
            // written: in vectors where the outputs cannot land on inputs
            // still to be read, else sample by sample. Interleaved samples
            // are copied in and out around the vectors.
            const std::uintptr_t s0 = reinterpret_cast<std::uintptr_t>(src);
            const std::uintptr_t d0 = reinterpret_cast<std::uintptr_t>(dst);
            const std::size_t span = std::size_t(chunk) * inNumChannels * sizeof(float);
            if (d0 <= s0 || d0 >= s0 + span) {
                const bool packed = inNumChannels == 1;
                const float* xs = src;
                float* outs = dst;
                if (!packed) {
                    for (SInt32 m = 0; m < chunk; ++m) vs[m] = src[std::size_t(m) * inNumChannels];
                    xs = vs;   // each x is read before its v takes its place
                    outs = ys; // each y is read before its output takes its place
                }
                for (SInt32 m = 0; m < chunk; m += 4) {
                    Vec4 y, x;
                    std::memcpy(&y, ys + m, sizeof y);
                    std::memcpy(&x, xs + m, sizeof x);
                    Vec4 v = fbV * y + x;
                    Int4 bits;
                    std::memcpy(&bits, &v, sizeof bits);
                    // Kept when 2^-15 <= |v| and |v| is finite: in the
                    // magnitude's bits, one unsigned range test.
                    const UInt4 magnitudeBits = UInt4(bits & 0x7FFFFFFF);
                    const Int4 kept = bits & Int4(magnitudeBits - kFlushBits < kNonFiniteBits - kFlushBits);
                    std::memcpy(vs + m, &kept, sizeof kept);
                    const Vec4 out = y * wetV + x * dryV;
                    std::memcpy(outs + m, &out, sizeof out);
                }
                if (!packed)
                    for (SInt32 m = 0; m < chunk; ++m) dst[std::size_t(m) * inNumChannels] = ys[m];
                src += std::size_t(chunk) * inNumChannels;
                dst += std::size_t(chunk) * inNumChannels;
            } else {
                for (SInt32 m = 0; m < chunk; ++m) {
                    const float x = *src;
                    vs[m] = FeedbackSum(ys[m], x, fb);
                    *dst = ys[m] * wet + x * dry;
                    src += inNumChannels;
                    dst += inNumChannels;
                }
            }
            ForEachRun(chunkStart, limit, chunk, [&](SInt32 m, SInt32 slot, SInt32 run) {
                std::memcpy(echo + slot, vs + m, std::size_t(run) * sizeof(float));
            });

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

        echo[echoIndex] = FeedbackSum(y, x, fb);

        echoIndex = (echoIndex + 1 < limit) ? echoIndex + 1 : 0;

        *dst = y * wet + x * dry;
        src += inNumChannels;
        dst += inNumChannels;
    }
    mEchoIndex = echoIndex;
    mFirIndex = firIndex;
}
