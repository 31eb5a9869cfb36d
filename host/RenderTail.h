// What tarnby render adds after the input: silence through the unit, so that
// the echoes can die away. Either for a given time, or by default until the
// output has stayed below -90 dBFS for half a second (longer than any loop
// period, so that a gap between two echoes is not taken for the end), ending
// after its last sample above that level: a quiet run is held back and goes
// out only when something loud follows it. The count runs per frame, so that
// the length does not depend on the block. The default tail stops at 30 s.
#ifndef TARNBY_HOST_RENDERTAIL_H
#define TARNBY_HOST_RENDERTAIL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

class RenderTail {
public:
    static constexpr double kQuietLevel = 3.1622776601683795e-05; // -90 dBFS
    static constexpr double kQuietSeconds = 0.5;
    static constexpr double kMaxSeconds = 30.0;

    // fixedSeconds < 0: the default tail; otherwise that long, rounded to frames.
    RenderTail(int rate, size_t block, double fixedSeconds);

    // Appends the tail to the two channels from frames up to capacity,
    // rendering it at most block frames a call with render(left, right, n),
    // which must write n frames there. False once the tail is over.
    template <class Render>
    bool fill(float* left, float* right, size_t& frames, size_t capacity, Render&& render) {
        while (frames < capacity) {
            float* l = left + frames;
            float* r = right + frames;
            if (mFixed) {
                if (mFrames >= mWanted) return false;
                const size_t n =
                    static_cast<size_t>(std::min<uint64_t>(std::min(mBlock, capacity - frames), mWanted - mFrames));
                render(l, r, n);
                frames += n;
                mFrames += n;
                continue;
            }
            if (const size_t n = drain(l, r, capacity - frames)) {
                frames += n;
                mFrames += n;
                continue;
            }
            // Quiet long enough, or cut: what is held is dropped.
            if (mDone) return false;
            const size_t n = nextBlock();
            if (n == 0) continue;
            render(mScratchL.data(), mScratchR.data(), n);
            take(n);
        }
        return true;
    }

    // The frames of tail handed out so far.
    uint64_t frames() const { return mFrames; }
    // The default tail reached the cap while the echoes still sounded; the
    // peak of its last block then, in dBFS.
    bool cutWhileSounding() const { return mCut; }
    double lastPeakDb() const;

private:
    size_t drain(float* left, float* right, size_t room);
    size_t nextBlock();
    void take(size_t n);
    void release(const float* left, const float* right, size_t n);

    const bool mFixed;
    const size_t mBlock;
    uint64_t mWanted = 0; // a fixed tail's length
    uint64_t mQuietNeeded = 0, mMaxTail = 0;
    uint64_t mFrames = 0, mRendered = 0;
    bool mDone = false, mCut = false;
    float mLastPeak = 0;
    std::vector<float> mHeldL, mHeldR;   // the quiet run since the last loud frame
    std::vector<float> mReadyL, mReadyR; // released frames not yet handed out
    size_t mReadyAt = 0;
    std::vector<float> mScratchL, mScratchR;
};

} // namespace host

#endif
