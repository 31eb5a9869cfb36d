// The echo's per-sample definition is the one-sample loop at the end of
// Process. The block path computes the same thing for runs of samples at once
// and must give the same bits: each vector lane adds its products in the same
// order as the one-sample loop, and elementwise IEEE operations round exactly
// like scalar ones (under the same flush-to-zero modes). -ffp-contract=off
// keeps the compiler from fusing a multiply and an add, which it otherwise
// does under the wider targets.
#include "TarnbyEcho.h"
#include "TarnbyDecay.h"
#include "TarnbyKernelMath.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define TARNBY_X86_PATHS 1
#include <immintrin.h>
#endif

namespace {
constexpr float kFlushLevel = 3.0517578125e-05f;           // 2^-15: quieter loop values are dropped
constexpr std::int32_t kEchoMask = kTarnbyLongestLoop - 1; // 0x7FFF: the loop never exceeds 32768 samples
constexpr std::int32_t kGroup = 16;                        // the block path's smallest run, and the period it needs
constexpr std::int32_t kMaxLanes = 16;       // lanes of the widest vector; the weights are spread this wide
constexpr std::int32_t kChunk = 512;         // samples per refill of the run of echo values
constexpr std::int32_t kAcrossFromTaps = 40; // see ProcessBlocks

template <int L>
struct Lanes {
    typedef float V __attribute__((vector_size(sizeof(float) * L)));
    typedef std::int32_t I __attribute__((vector_size(sizeof(float) * L)));
};

// Vectors pass by reference only: a wide vector returned by value from a
// function compiled for the baseline would change the calling convention.
template <typename V>
__attribute__((always_inline)) inline void Load(V& v, const float* p)
{
    std::memcpy(&v, p, sizeof v);
}
template <typename V>
__attribute__((always_inline)) inline void Store(float* p, const V& v)
{
    std::memcpy(p, &v, sizeof v);
}

// The feedback sum with its flush and its bound, and the output, for one
// vector of samples. A sum is kept when 2^-15 <= |v| and |v| is finite: a
// quiet one is dropped, and so is an infinity or NaN, which would otherwise
// come round on every loop and silence the echo with NaN until a reset. A kept
// sum beyond +-16 is written as +-16.
template <typename V, typename I>
__attribute__((always_inline)) inline void FeedbackVector(const V& y, const V& x, const V& fbV, const V& wetV,
                                                          const V& dryV, float* v, float* out)
{
    const V sum = fbV * y + x;
    I bits;
    std::memcpy(&bits, &sum, sizeof bits);
    // In the magnitude's bits, 2^-15 is 0x38000000 and the largest finite
    // value 0x7F7FFFFF: each difference is negative exactly when its bound is
    // crossed (a NaN's bits lie above the largest finite), and the sign bits
    // make the mask. Integer arithmetic only, as no comparison is: GCC takes
    // wide vector comparisons apart lane by lane.
    const I magnitude = bits & 0x7FFFFFFF;
    const I crossed = ((magnitude - 0x38000000) | (0x7F7FFFFF - magnitude)) >> 31;
    const I kept = bits & ~crossed;
    // Then the bound: a magnitude above 16 (0x41800000) takes 16's bits and
    // keeps its sign.
    const I keptMagnitude = kept & 0x7FFFFFFF;
    const I over = (0x41800000 - keptMagnitude) >> 31;
    const I bounded = kept ^ ((keptMagnitude ^ 0x41800000) & over);
    std::memcpy(v, &bounded, sizeof bounded);
    Store(out, y * wetV + x * dryV);
}

// Where the feedback goes straight after the filter: inputs, the sums'
// destination (the echo line itself) and the outputs, at the chunk's start.
struct Feed {
    const float* xs;
    float* vs;
    float* outs;
    float fb, wet, dry;
};

// y[m] for m in [begin, end), a multiple of L * S: recent[m - k] is the echo
// value that weight k meets, spread + kMaxLanes * k holds weight k in every
// lane. S independent sums per weight cover the latency of the additions.
// Fused, each vector of y goes on through the feedback and the output at
// once instead of to y.
template <int L, int S, bool Fused = false>
__attribute__((always_inline)) inline void FilterRange(const float* recent, const float* spread, std::int32_t n,
                                                       std::int32_t begin, std::int32_t end, float* y,
                                                       const Feed* feed = nullptr)
{
    typedef typename Lanes<L>::V V;
    typedef typename Lanes<L>::I I;
    V fbV{}, wetV{}, dryV{};
    if constexpr (Fused) {
        fbV = V{} + feed->fb;
        wetV = V{} + feed->wet;
        dryV = V{} + feed->dry;
    }
    for (std::int32_t base = begin; base < end; base += L * S) {
        const float* const h = recent + base;
        V acc[S];
#pragma GCC unroll 16
        for (int s = 0; s < S; ++s) acc[s] = V{};
        V w, x;
        for (std::int32_t k = 0; k < n - 1; ++k) {
            Load(w, spread + kMaxLanes * k);
            const float* const hk = h - k;
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) {
                Load(x, hk + s * L);
                acc[s] = acc[s] + x * w;
            }
        }
        Load(w, spread + kMaxLanes * (n - 1));
        const float* const hk = h - (n - 1);
#pragma GCC unroll 16
        for (int s = 0; s < S; ++s) {
            Load(x, hk + s * L);
            const V last = x * w + acc[s];
            const std::int32_t m = base + s * L;
            if constexpr (Fused) {
                V in;
                Load(in, feed->xs + m);
                FeedbackVector<V, I>(last, in, fbV, wetV, dryV, feed->vs + m, feed->outs + m);
            } else {
                Store(y + m, last);
            }
        }
    }
}

// The feedback and the output for m in [0, count), a multiple of L, from
// filter outputs already made.
template <int L>
__attribute__((always_inline)) inline void FeedbackRange(const float* ys, const float* xs, float* vs, float* outs,
                                                         std::int32_t count, float fb, float wet, float dry)
{
    typedef typename Lanes<L>::V V;
    typedef typename Lanes<L>::I I;
    const V fbV = V{} + fb, wetV = V{} + wet, dryV = V{} + dry;
    for (std::int32_t m = 0; m < count; m += L) {
        V y, x;
        Load(y, ys + m);
        Load(x, xs + m);
        FeedbackVector<V, I>(y, x, fbV, wetV, dryV, vs + m, outs + m);
    }
}

inline float FeedbackSum(float y, float x, float fb)
{
    float v = fb * y + x;
    if (!(std::fabs(v) >= kFlushLevel) || std::isinf(v)) v = 0.0f;
    if (v > kTarnbyLoopBound) v = kTarnbyLoopBound;
    if (v < -kTarnbyLoopBound) v = -kTarnbyLoopBound;
    return v;
}

// The echo line's slots for `count` samples from position `echoIndex` come in
// at most a few contiguous runs; calls visit(sample, slot, length) for each
// and returns the position after the last sample, exactly as the one-sample
// loop leaves it (including an unmasked 32768).
template <typename Visit>
inline std::int32_t ForEachRun(std::int32_t echoIndex, std::int32_t limit, std::int32_t count, Visit visit)
{
    const std::int32_t end = limit < kEchoMask + 1 ? limit : kEchoMask + 1;
    for (std::int32_t m = 0; m < count;) {
        echoIndex &= kEchoMask;
        std::int32_t run = 1; // a start at or above the limit is left at once
        if (echoIndex < end) run = end - echoIndex < count - m ? end - echoIndex : count - m;
        visit(m, echoIndex, run);
        echoIndex += run - 1;
        echoIndex = (echoIndex + 1 < limit) ? echoIndex + 1 : 0;
        m += run;
    }
    return echoIndex;
}

#ifdef TARNBY_X86_PATHS
// The widest path lays a chunk out across the lanes instead of along them:
// lane i carries the samples i * M .. i * M + M - 1 of the chunk (M = chunk /
// 16), so the value that weight k meets for sixteen outputs at once is one
// aligned row, where consecutive outputs in the lanes would need a load
// across a cache line for fifteen taps in sixteen. Each lane still adds its
// products in the one-sample loop's order.

// Swapping bit B of the row and of the column index of a 16 x 16 block of
// rows; the four bits swapped transpose it.
template <int B, bool High>
struct SwapIndex {
    static constexpr std::int32_t At(int j)
    {
        return High ? (((j >> B) & 1) ? 16 + j : (j | (1 << B))) : (((j >> B) & 1) ? 16 + (j ^ (1 << B)) : j);
    }
    alignas(64) static constexpr std::int32_t kValues[16] = {At(0),  At(1),  At(2),  At(3), At(4),  At(5),
                                                             At(6),  At(7),  At(8),  At(9), At(10), At(11),
                                                             At(12), At(13), At(14), At(15)};
};

template <int B>
__attribute__((target("avx512f"), always_inline)) inline void SwapBit(__m512* r)
{
    const __m512i low = _mm512_load_si512(SwapIndex<B, false>::kValues);
    const __m512i high = _mm512_load_si512(SwapIndex<B, true>::kValues);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        if ((i >> B) & 1) continue;
        const __m512 a = r[i], c = r[i | (1 << B)];
        r[i] = _mm512_permutex2var_ps(a, low, c);
        r[i | (1 << B)] = _mm512_permutex2var_ps(a, high, c);
    }
}

__attribute__((target("avx512f"), always_inline)) inline void Transpose16(__m512* r)
{
    SwapBit<0>(r);
    SwapBit<1>(r);
    SwapBit<2>(r);
    SwapBit<3>(r);
}

// ys[m] for the whole chunk, a multiple of 16. lanes has room for
// n + chunk / 8 + 32 rows of 16 floats; recent is readable 15 floats past
// the chunk (the rows past its end are made but never used).
__attribute__((target("avx512f"), noinline)) void
FilterAcrossLanes(const float* recent, const float* spread, std::int32_t n, std::int32_t chunk, float* ys, float* lanes)
{
    constexpr int S = 8;
    const std::int32_t m = chunk / 16, h = n - 1;
    // Row t (from -h to m - 1) of the chunk across the lanes: t[i] = recent[i * m + t].
    float* const rows = lanes + 16 * h;
    float* const out = lanes + 16 * (h + m + 16); // the filter's rows, the same way
    __m512 r[16];
    for (std::int32_t t0 = -h; t0 < m; t0 += 16) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(recent + i * m + t0);
        Transpose16(r);
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) _mm512_store_ps(rows + 16 * (t0 + j), r[j]);
    }
    std::int32_t p = 0;
    for (; p + S <= m; p += S) {
        __m512 acc[S];
#pragma GCC unroll 16
        for (int s = 0; s < S; ++s) acc[s] = _mm512_setzero_ps();
        for (std::int32_t k = 0; k < h; ++k) {
            const __m512 w = _mm512_loadu_ps(spread + kMaxLanes * k);
            const float* const row = rows + 16 * (p - k);
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) acc[s] = _mm512_add_ps(acc[s], _mm512_mul_ps(_mm512_load_ps(row + 16 * s), w));
        }
        const __m512 w = _mm512_loadu_ps(spread + kMaxLanes * h);
        const float* const row = rows + 16 * (p - h);
#pragma GCC unroll 16
        for (int s = 0; s < S; ++s)
            _mm512_store_ps(out + 16 * (p + s), _mm512_add_ps(_mm512_mul_ps(_mm512_load_ps(row + 16 * s), w), acc[s]));
    }
    for (; p < m; ++p) {
        __m512 acc = _mm512_setzero_ps();
        for (std::int32_t k = 0; k < h; ++k)
            acc = _mm512_add_ps(
                acc, _mm512_mul_ps(_mm512_load_ps(rows + 16 * (p - k)), _mm512_loadu_ps(spread + kMaxLanes * k)));
        _mm512_store_ps(out + 16 * p, _mm512_add_ps(_mm512_mul_ps(_mm512_load_ps(rows + 16 * (p - h)),
                                                                  _mm512_loadu_ps(spread + kMaxLanes * h)),
                                                    acc));
    }
    // Back along the lanes; the last block of rows may be partial.
    for (std::int32_t p0 = 0; p0 < m; p0 += 16) {
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) r[j] = _mm512_load_ps(out + 16 * (p0 + j));
        Transpose16(r);
        const __mmask16 keep = m - p0 >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (m - p0)) - 1u);
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) _mm512_mask_storeu_ps(ys + i * m + p0, keep, r[i]);
    }
}

// The filters of the common rates (16, 22 and 24 taps: 32000, 44100 and
// 48000 Hz) on the widest path, with the tap count known to the compiler: the
// weights stay in registers, and one window serves every output vector that
// meets it (window o = 16 s - k for output vector s and weight k), so a group
// of four vectors needs N + 48 loads instead of 4 N. Going through the
// windows from the newest down keeps each vector's products in ascending k,
// the one-sample loop's order. ys[m] for m in [0, end), a multiple of 64.
typedef float Vec16 __attribute__((vector_size(64)));
template <int N>
__attribute__((target("avx512f"), noinline)) void FilterSharedWindows(const float* recent, const float* spread,
                                                                      std::int32_t end, float* ys)
{
    constexpr int S = 4;
    Vec16 w[N];
#pragma GCC unroll 128
    for (int k = 0; k < N; ++k) Load(w[k], spread + kMaxLanes * k);
    for (std::int32_t base = 0; base < end; base += 16 * S) {
        const float* const h = recent + base;
        Vec16 acc[S];
#pragma GCC unroll 16
        for (int s = 0; s < S; ++s) acc[s] = Vec16{};
#pragma GCC unroll 256
        for (int o = 16 * (S - 1); o >= -(N - 1); --o) {
            Vec16 x;
            Load(x, h + o);
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) {
                const int k = 16 * s - o;
                if (k < 0 || k > N - 1) continue;
                if (k < N - 1) {
                    acc[s] = acc[s] + x * w[k];
                } else {
                    const Vec16 last = x * w[k] + acc[s];
                    Store(ys + base + 16 * s, last);
                }
            }
        }
    }
}

typedef void (*ShortFilter)(const float*, const float*, std::int32_t, float*);
inline ShortFilter ShortFilterFor(std::int32_t n)
{
    switch (n) {
    case 16: return FilterSharedWindows<16>;
    case 22: return FilterSharedWindows<22>;
    case 24: return FilterSharedWindows<24>;
    default: return nullptr;
    }
}
#endif

// A run of the line copied in the path's own vectors: the library's copy of
// a few kilobytes may take a string instruction that costs more here.
template <int L>
__attribute__((always_inline)) inline void CopyRun(float* to, const float* from, std::int32_t count)
{
    typedef typename Lanes<L>::V V;
    std::int32_t i = 0;
    for (V v; i + L <= count; i += L) {
        Load(v, from + i);
        Store(to + i, v);
    }
    for (; i < count; ++i) to[i] = from[i];
}

// Leaves the ring as the one-sample loop would after a chunk: the value read
// at sample m went to firIndex - m (mod N); only the last N samples stay.
inline void SaveHistory(float* history, const float* recent, std::int32_t n, std::int32_t chunk, std::int32_t& firIndex)
{
    const std::int32_t first = chunk > n ? chunk - n : 0;
    std::int32_t slot = (firIndex - first) % n;
    if (slot < 0) slot += n;
    for (std::int32_t m = first; m < chunk; ++m) {
        history[slot] = recent[m];
        slot = slot == 0 ? n - 1 : slot - 1;
    }
    firIndex = slot;
}

struct BlockState {
    float* echo;
    float* history;
    const float* spread;
    float* recent; // recent[-k], k < n, the value read k samples before the chunk
    float* ys;
    float* vs;
    float* lanes; // the transposed chunk of the widest path, 64-byte aligned
    std::int32_t n;
    std::int32_t echoIndex;
    std::int32_t firIndex;
};

// The filters a path may use beyond the vectors along the lanes, chosen once
// a call from the tap count.
struct WideFilters {
#ifdef TARNBY_X86_PATHS
    bool across = false;               // the chunk across the lanes (FilterAcrossLanes)
    ShortFilter shortFilter = nullptr; // a common rate's filter with its tap count built in
#endif
};

template <bool Across>
inline WideFilters WideFiltersFor([[maybe_unused]] std::int32_t n)
{
    WideFilters wide;
#ifdef TARNBY_X86_PATHS
    // Across the lanes pays for its two transposes once the filter is long
    // (measured: slower at 24 taps, faster from 48).
    wide.across = Across && n >= kAcrossFromTaps;
    wide.shortFilter = Across ? ShortFilterFor(n) : nullptr;
#endif
    return wide;
}

// The next chunk: no longer than the period (see ProcessBlocks), the refill
// size or what remains, and whole groups.
inline std::int32_t ChunkLength(std::uint32_t remaining, std::int32_t period)
{
    std::int32_t chunk = remaining >= std::uint32_t(kChunk) ? kChunk : std::int32_t(remaining);
    if (chunk > period) chunk = period;
    return chunk - chunk % kGroup;
}

// Lays out what the chunk's filter reads: the N-1 values read before it from
// the ring, then the chunk's values from the line. Returns the line position
// after the chunk.
template <int L>
__attribute__((always_inline)) inline std::int32_t GatherRecent(const BlockState& b, std::int32_t chunkStart,
                                                                std::int32_t firIndex, std::int32_t limit,
                                                                std::int32_t chunk)
{
    // The ring holds the value read k samples ago at firIndex + k.
    for (std::int32_t k = 1, slot = firIndex + 1; k < b.n; ++k, ++slot) {
        if (slot == b.n) slot = 0;
        b.recent[-k] = b.history[slot];
    }
    return ForEachRun(chunkStart, limit, chunk, [&](std::int32_t m, std::int32_t slot, std::int32_t run) {
        CopyRun<L>(b.recent + m, b.echo + slot, run);
    });
}

// The common case: outputs that cannot overrun the inputs, and a chunk that is
// one run of the line (line, at the chunk's first slot). Each vector of
// filter outputs then goes on at once: its sums straight into the line
// (every echo value of the chunk is already in recent) and its outputs to the
// destination, in order, so each input is read before the output at the same
// place is written.
template <int L, int S>
__attribute__((always_inline)) inline void FilterIntoLine(const BlockState& b, const WideFilters& wide,
                                                          const float* src, float* dst, float* line, std::int32_t chunk,
                                                          float dry, float wet, float fb)
{
#ifdef TARNBY_X86_PATHS
    if (wide.across || wide.shortFilter) {
        if (wide.across) {
            FilterAcrossLanes(b.recent, b.spread, b.n, chunk, b.ys, b.lanes);
        } else {
            const std::int32_t done = chunk - chunk % 64;
            wide.shortFilter(b.recent, b.spread, done, b.ys);
            if (done < chunk) FilterRange<4, 4>(b.recent, b.spread, b.n, done, chunk, b.ys);
        }
        FeedbackRange<L>(b.ys, src, line, dst, chunk, fb, wet, dry);
        return;
    }
#else
    (void)wide;
#endif
    const Feed feed{src, line, dst, fb, wet, dry};
    std::int32_t done = 0;
    if constexpr (L * S > 32) {
        done = chunk - chunk % (L * S);
        FilterRange<L, S, true>(b.recent, b.spread, b.n, 0, done, b.ys, &feed);
    }
    FilterRange<4, 4>(b.recent, b.spread, b.n, done, chunk, b.ys);
    FeedbackRange<4>(b.ys + done, src + done, line + done, dst + done, chunk - done, fb, wet, dry);
}

// The filter's outputs for the whole chunk into ys: the widest groups first,
// then narrower ones for what is left.
template <int L, int S>
__attribute__((always_inline)) inline void FilterChunk(const BlockState& b, const WideFilters& wide, std::int32_t chunk)
{
    std::int32_t done = 0;
#ifdef TARNBY_X86_PATHS
    if (wide.across) {
        FilterAcrossLanes(b.recent, b.spread, b.n, chunk, b.ys, b.lanes);
        done = chunk;
    } else if (wide.shortFilter) {
        done = chunk - chunk % 64;
        wide.shortFilter(b.recent, b.spread, done, b.ys);
    }
#else
    (void)wide;
#endif
    if (L * S > 32 && done == 0) {
        const std::int32_t wideEnd = chunk - chunk % (L * S);
        FilterRange<L, S>(b.recent, b.spread, b.n, 0, wideEnd, b.ys);
        done = wideEnd;
    }
    if constexpr (L >= 8) {
        const std::int32_t wideEnd = chunk - chunk % 32;
        if (done < wideEnd) FilterRange<8, 4>(b.recent, b.spread, b.n, done, wideEnd, b.ys);
        if (done < wideEnd) done = wideEnd;
    }
    if (done < chunk) FilterRange<4, 4>(b.recent, b.spread, b.n, done, chunk, b.ys);
}

// The sums into vs and the outputs to dst from the filter outputs in ys.
// Every input is read before the output at the same place is written: in
// vectors where the outputs cannot land on inputs still to be read (apart),
// else sample by sample.
template <int L>
__attribute__((always_inline)) inline void FeedbackChunk(const BlockState& b, const float* src, float* dst,
                                                         std::int32_t chunk, bool apart, float dry, float wet, float fb)
{
    if (apart) {
        FeedbackRange<L>(b.ys, src, b.vs, dst, chunk, fb, wet, dry);
        return;
    }
    for (std::int32_t m = 0; m < chunk; ++m) {
        const float x = src[m];
        b.vs[m] = FeedbackSum(b.ys[m], x, fb);
        dst[m] = b.ys[m] * wet + x * dry;
    }
}

// The chunk's sums from vs back into the line, at the slots it was read from.
template <int L>
__attribute__((always_inline)) inline void ScatterToLine(const BlockState& b, std::int32_t chunkStart,
                                                         std::int32_t limit, std::int32_t chunk)
{
    ForEachRun(chunkStart, limit, chunk,
               [&](std::int32_t m, std::int32_t slot, std::int32_t run) { CopyRun<L>(b.echo + slot, b.vs + m, run); });
}

// The block path over whole chunks while at least one group remains; returns
// the frames it left to the one-sample loop and advances the pointers. The
// loop period is P = max(1, min(limit, 32768)): a value written now is read
// back P samples later. Any run of at most P consecutive samples visits
// distinct slots (a start at or above a shortened limit goes to slot 0 next
// and is never visited again within the run), so such a run reads nothing it
// writes itself and all of its reads can come first.
template <int L, int S, bool Across = false>
__attribute__((always_inline)) inline std::uint32_t ProcessBlocks(BlockState& b, const float*& src, float*& dst,
                                                                  std::uint32_t remaining, float dry, float wet,
                                                                  float fb, std::int32_t limit)
{
    const std::int32_t lineEnd = limit < kEchoMask + 1 ? limit : kEchoMask + 1;
    const std::int32_t period = limit < 1 ? 1 : lineEnd;
    if (period < kGroup) return remaining;
    const WideFilters wide = WideFiltersFor<Across>(b.n);
    std::int32_t echoIndex = b.echoIndex;
    std::int32_t firIndex = b.firIndex;
    while (remaining >= std::uint32_t(kGroup)) {
        const std::int32_t chunk = ChunkLength(remaining, period);
        const std::int32_t chunkStart = echoIndex;
        echoIndex = GatherRecent<L>(b, chunkStart, firIndex, limit, chunk);

        const std::uintptr_t s0 = reinterpret_cast<std::uintptr_t>(src);
        const std::uintptr_t d0 = reinterpret_cast<std::uintptr_t>(dst);
        const bool apart = d0 <= s0 || d0 >= s0 + std::size_t(chunk) * sizeof(float);
        const std::int32_t start = chunkStart & kEchoMask;
        if (apart && start + chunk <= lineEnd) {
            FilterIntoLine<L, S>(b, wide, src, dst, b.echo + start, chunk, dry, wet, fb);
        } else {
            FilterChunk<L, S>(b, wide, chunk);
            FeedbackChunk<L>(b, src, dst, chunk, apart, dry, wet, fb);
            ScatterToLine<L>(b, chunkStart, limit, chunk);
        }
        src += chunk;
        dst += chunk;
        SaveHistory(b.history, b.recent, b.n, chunk, firIndex);
        remaining -= std::uint32_t(chunk);
    }
    b.echoIndex = echoIndex;
    b.firIndex = firIndex;
    return remaining;
}

typedef std::uint32_t (*BlockFunction)(BlockState&, const float*&, float*&, std::uint32_t, float, float, float,
                                       std::int32_t);

std::uint32_t BlocksPortable(BlockState& b, const float*& src, float*& dst, std::uint32_t remaining, float dry,
                             float wet, float fb, std::int32_t limit)
{
    return ProcessBlocks<4, 4>(b, src, dst, remaining, dry, wet, fb, limit);
}

#ifdef TARNBY_X86_PATHS
__attribute__((target("avx"))) std::uint32_t BlocksAvx(BlockState& b, const float*& src, float*& dst,
                                                       std::uint32_t remaining, float dry, float wet, float fb,
                                                       std::int32_t limit)
{
    return ProcessBlocks<8, 8>(b, src, dst, remaining, dry, wet, fb, limit);
}

__attribute__((target("avx512f"))) std::uint32_t BlocksAvx512(BlockState& b, const float*& src, float*& dst,
                                                              std::uint32_t remaining, float dry, float wet, float fb,
                                                              std::int32_t limit)
{
    return ProcessBlocks<16, 8, true>(b, src, dst, remaining, dry, wet, fb, limit);
}
#endif

BlockFunction BlocksFor(TarnbyEcho::Path path)
{
#ifdef TARNBY_X86_PATHS
    if (path == TarnbyEcho::Path::Avx512) return BlocksAvx512;
    if (path == TarnbyEcho::Path::Avx) return BlocksAvx;
#endif
    (void)path;
    return BlocksPortable;
}

// The widest path's rows: the chunk with N-1 older values and the filter's
// outputs, 16 floats each, with a block of spare rows after each.
std::size_t LaneFloats(std::size_t n) { return 16 * (n + 2 * (kChunk / 16) + 32) + 16; }

} // namespace

TarnbyFloatBuffer::TarnbyFloatBuffer(std::size_t count)
    : mData(static_cast<float*>(std::calloc(count, sizeof(float)))), mSize(count)
{
    if (mData == nullptr) throw std::bad_alloc();
}

TarnbyFloatBuffer::~TarnbyFloatBuffer() { std::free(mData); }

TarnbyFloatBuffer::TarnbyFloatBuffer(TarnbyFloatBuffer&& other) noexcept : mData(other.mData), mSize(other.mSize)
{
    other.mData = nullptr;
    other.mSize = 0;
}

TarnbyFloatBuffer& TarnbyFloatBuffer::operator=(TarnbyFloatBuffer&& other) noexcept
{
    if (this != &other) {
        std::free(mData);
        mData = other.mData;
        mSize = other.mSize;
        other.mData = nullptr;
        other.mSize = 0;
    }
    return *this;
}

const char* TarnbyEcho::PathName(Path path)
{
    switch (path) {
    case Path::Portable: return "portable";
    case Path::Avx: return "avx";
    case Path::Avx512: return "avx512";
    }
    return "?";
}

bool TarnbyEcho::PathSupported(Path path)
{
    switch (path) {
    case Path::Portable: return true;
#ifdef TARNBY_X86_PATHS
    case Path::Avx: return __builtin_cpu_supports("avx");
    case Path::Avx512: return __builtin_cpu_supports("avx512f");
#else
    default: return false;
#endif
    }
    return false;
}

TarnbyEcho::Path TarnbyEcho::ChosenPath()
{
    if (const char* wanted = std::getenv("TARNBY_ECHO_PATH")) {
        for (int i = 0; i < kPathCount; ++i) {
            const Path p = static_cast<Path>(i);
            if (std::strcmp(wanted, PathName(p)) == 0 && PathSupported(p)) return p;
        }
    }
    for (int i = kPathCount - 1; i > 0; --i)
        if (PathSupported(static_cast<Path>(i))) return static_cast<Path>(i);
    return Path::Portable;
}

TarnbyEcho::TarnbyEcho(double sampleRate, Path path) : mPath(PathSupported(path) ? path : Path::Portable)
{
    if (!(sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate))
        throw std::invalid_argument("TarnbyEcho: sample rate outside 2000..1536000 Hz");
    const TarnbyEchoSizes sizes = TarnbyEchoSizesAt(sampleRate);
    mDelayStep = sizes.delayStep;
    mEchoLength = sizes.echoLength;
    mFirLength = sizes.firLength;
    mRateRatio = sizes.rateRatio;
    mEchoLineLength = mEchoLength < kTarnbyLongestLoop ? mEchoLength : kTarnbyLongestLoop;
    const std::size_t n = static_cast<std::size_t>(mFirLength);
    // A failure leaves the buffers already made to free themselves.
    mEcho = TarnbyFloatBuffer(static_cast<std::size_t>(mEchoLineLength));
    mHistory = TarnbyFloatBuffer(n);
    mWeights = TarnbyFloatBuffer(n);
    // Spread weights, N-1 older echo values and one chunk of new ones, then
    // one chunk each of filter outputs and feedback sums, then the rows of
    // the widest path (and room to align them to 64 bytes).
    mScratch = TarnbyFloatBuffer(kMaxLanes * n + (n - 1) + 3 * kChunk + LaneFloats(n));
}

void TarnbyEcho::Reset()
{
    std::memset(mEcho.get(), 0, sizeof(float) * mEcho.size());
    std::memset(mHistory.get(), 0, sizeof(float) * mHistory.size());
    mEchoIndex = 0;
    mFirIndex = 0;
    mWeightsCurrent = false;
}

void TarnbyEcho::UseTaps(const float taps[kTarnbyTapCount])
{
    // Compared bit for bit, so a NaN tap that stays does not recompute every
    // call and a tap going from 0 to -0 (which can change the sign of a zero
    // weight) does.
    if (mWeightsCurrent && std::memcmp(taps, mWeightTaps, sizeof mWeightTaps) == 0) return;
    SetWeights(taps);
    std::memcpy(mWeightTaps, taps, sizeof mWeightTaps);
    mWeightsCurrent = true;
}

void TarnbyEcho::SpreadWeights()
{
    for (std::int32_t k = 0; k < mFirLength; ++k)
        for (std::int32_t j = 0; j < kMaxLanes; ++j) mScratch.get()[kMaxLanes * k + j] = mWeights.get()[k];
}

std::int32_t TarnbyEcho::LoopLimit(float delaySteps) const
{
    return TarnbyLoopLimit(delaySteps * mDelayStep, mEchoLength);
}

void TarnbyEcho::Process(const float* source, float* destination, std::uint32_t frames, float dry, float wet, float fb,
                         std::int32_t limit)
{
    const std::int32_t n = mFirLength;
    float* const echo = mEcho.get();
    float* const history = mHistory.get();
    const float* const weights = mWeights.get();
    const float* src = source;
    float* dst = destination;
    std::uint32_t remaining = frames;

    if (remaining >= std::uint32_t(kGroup)) {
        BlockState b;
        b.echo = echo;
        b.history = history;
        b.spread = mScratch.get();
        b.recent = mScratch.get() + kMaxLanes * n + (n - 1);
        b.ys = b.recent + kChunk;
        b.vs = b.ys + kChunk;
        const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(b.vs + kChunk);
        b.lanes = reinterpret_cast<float*>((after + 63) & ~std::uintptr_t(63));
        b.n = n;
        b.echoIndex = mEchoIndex;
        b.firIndex = mFirIndex;
        remaining = BlocksFor(mPath)(b, src, dst, remaining, dry, wet, fb, limit);
        mEchoIndex = b.echoIndex;
        mFirIndex = b.firIndex;
    }

    // The definition, one sample at a time: loops shorter than one group and
    // the tail of every call.
    const float lastWeight = weights[n - 1];
    std::int32_t echoIndex = mEchoIndex;
    std::int32_t firIndex = mFirIndex;
    for (; remaining > 0; --remaining) {
        const float x = *src;
        echoIndex &= kEchoMask;
        const float e = echo[echoIndex];
        history[firIndex] = e;

        // Weight k meets the value read k samples ago: the history runs
        // forward from the newest value, wrapping once. The two runs keep the
        // products and sums in exactly the order k = 0 .. N-2.
        float acc = 0.0f;
        std::int32_t r = firIndex;
        const std::int32_t firstRun = n - 1 < n - firIndex ? n - 1 : n - firIndex;
        std::int32_t k = 0;
        for (; k < firstRun; ++k, ++r) acc = acc + history[r] * weights[k];
        if (r == n) r = 0;
        for (; k < n - 1; ++k, ++r) acc = acc + history[r] * weights[k];
        firIndex = r;
        const float y = history[r] * lastWeight + acc;

        echo[echoIndex] = FeedbackSum(y, x, fb);

        echoIndex = (echoIndex + 1 < limit) ? echoIndex + 1 : 0;

        *dst = y * wet + x * dry;
        ++src;
        ++dst;
    }
    mEchoIndex = echoIndex;
    mFirIndex = firIndex;
}
