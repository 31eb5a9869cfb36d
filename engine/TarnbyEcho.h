// The echo of one channel, as plain signal processing: a circular echo line
// whose read value runs through an FIR filter resampled from eight taps at
// 32000 Hz; input plus feedback times the filter output goes back into the
// line, dry input plus wet filter output goes out. It knows nothing of the
// plug-in that drives it: levels, feedback, loop limit and taps are handed in.
#ifndef TARNBY_ENGINE_TARNBYECHO_H
#define TARNBY_ENGINE_TARNBYECHO_H

#include "TarnbyEchoConstants.h"

#include <cstddef>
#include <cstdint>

// The eight taps (value / 128) at 32000 Hz as the n weights of the filter at
// the rate whose reference samples per host sample are rateRatio: weight i
// meets the value read i samples ago. The echo and everything that speaks of
// its sound use this one computation.
void TarnbyResampleTaps(const float taps[kTarnbyTapCount], std::int32_t n, float rateRatio, float* weights);

// The echo loop never holds a value beyond this magnitude (+24 dBFS): far
// above any signal, it only stops a loop whose gain is 1 or more from growing
// without bound.
constexpr float kTarnbyLoopBound = 16.0f;

// One zero-filled array of floats with a single owner: moved, never copied.
class TarnbyFloatBuffer {
public:
    TarnbyFloatBuffer() = default;
    // Throws std::bad_alloc when memory runs out.
    explicit TarnbyFloatBuffer(std::size_t count);
    ~TarnbyFloatBuffer();
    TarnbyFloatBuffer(TarnbyFloatBuffer&& other) noexcept;
    TarnbyFloatBuffer& operator=(TarnbyFloatBuffer&& other) noexcept;
    TarnbyFloatBuffer(const TarnbyFloatBuffer&) = delete;
    TarnbyFloatBuffer& operator=(const TarnbyFloatBuffer&) = delete;

    float* get() const { return mData; }
    std::size_t size() const { return mSize; }

private:
    float* mData = nullptr;
    std::size_t mSize = 0;
};

class TarnbyEcho {
public:
    // How the block path is computed; every path gives the same bits. The
    // portable one uses four-lane vectors of the compiler's own (SSE2 on
    // x86-64, NEON on ARM64), the others the processor's wider registers.
    enum class Path {
        Portable,
        Avx,
        Avx512
    };
    static constexpr int kPathCount = 3;

    static const char* PathName(Path path);
    static bool PathSupported(Path path);
    // The widest path this processor has, unless the environment variable
    // TARNBY_ECHO_PATH names another one it has (portable, avx, avx512).
    static Path ChosenPath();

    static constexpr double kMinSampleRate = 2000.0;
    static constexpr double kMaxSampleRate = 1536000.0;

    // The sample rate must lie within [2000, 1536000] Hz: below, the filter
    // has no taps; above, the longest loop does not fit the line. Other
    // rates (NaN included) throw std::invalid_argument. Throws
    // std::bad_alloc when memory runs out, with nothing left allocated.
    explicit TarnbyEcho(double sampleRate, Path path = ChosenPath());
    ~TarnbyEcho() = default;
    TarnbyEcho(const TarnbyEcho&) = delete;
    TarnbyEcho& operator=(const TarnbyEcho&) = delete;

    // Clears the line and the filter history; the weights are computed
    // afresh at the next UseTaps.
    void Reset();
    // The eight taps as read (value / 128). The weights are computed when
    // these differ in any bit from the ones they were last computed from, or
    // for the first taps after construction or Reset.
    void UseTaps(const float taps[kTarnbyTapCount]);
    // The loop limit for a delay of this many steps: truncated toward zero,
    // 0 for negative values and NaN, never more than the line's length.
    std::int32_t LoopLimit(float delaySteps) const;

    // frames samples from source to destination (one channel's own buffers,
    // consecutive floats); the two may be the same memory. Allocates, locks
    // and waits for nothing.
    void Process(const float* source, float* destination, std::uint32_t frames, float dry, float wet, float feedback,
                 std::int32_t limit);

private:
    // The tests read the line, the filter and the indices, and overwrite a
    // weight to see whether a call recomputed them, through a struct of their
    // own (tests/support/TarnbyEchoProbe.h): nothing in the product may
    // depend on the echo's inner layout, so there are no public accessors.
    friend struct TarnbyEchoProbe;

    // Computes the weights from these taps unconditionally.
    void SetWeights(const float taps[kTarnbyTapCount]);
    void SpreadWeights();

    Path mPath;
    TarnbyFloatBuffer mEcho;    // the echo line, mEchoLineLength floats
    TarnbyFloatBuffer mHistory; // the last N values read from the line, a ring
    TarnbyFloatBuffer mWeights; // N weights; weight k meets the value read k samples ago
    // Work space of the block path: the weights spread across vector lanes,
    // then a straight run of recent echo values, filter outputs and sums.
    TarnbyFloatBuffer mScratch;
    std::int32_t mEchoIndex = 0;
    std::int32_t mFirIndex = 0;
    std::int32_t mFirLength = 0;
    std::int32_t mEchoLength = 0;     // the longest loop limit at this rate (the samples of 15 steps)
    std::int32_t mEchoLineLength = 0; // the line's slots: no more than a loop addresses (at most 32768)
    float mDelayStep = 0.0f;
    float mRateRatio = 0.0f;
    float mWeightTaps[kTarnbyTapCount] = {};
    bool mWeightsCurrent = false;
};

#endif
