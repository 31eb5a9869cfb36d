#include "RenderTail.h"

#include <cmath>
#include <cstring>

namespace host {

RenderTail::RenderTail(int rate, size_t block, double fixedSeconds) : mFixed(fixedSeconds >= 0), mBlock(block) {
    if (mFixed) {
        mWanted = static_cast<uint64_t>(std::llround(fixedSeconds * rate));
        return;
    }
    mQuietNeeded = static_cast<uint64_t>(std::ceil(kQuietSeconds * rate));
    mMaxTail = static_cast<uint64_t>(std::llround(kMaxSeconds * rate));
    mScratchL.resize(block);
    mScratchR.resize(block);
}

double RenderTail::lastPeakDb() const { return 20.0 * std::log10(std::max<double>(mLastPeak, 1e-30)); }

size_t RenderTail::drain(float* left, float* right, size_t room) {
    if (mReadyAt >= mReadyL.size()) return 0;
    const size_t n = std::min(room, mReadyL.size() - mReadyAt);
    std::memcpy(left, mReadyL.data() + mReadyAt, n * sizeof(float));
    std::memcpy(right, mReadyR.data() + mReadyAt, n * sizeof(float));
    mReadyAt += n;
    if (mReadyAt == mReadyL.size()) {
        mReadyL.clear();
        mReadyR.clear();
        mReadyAt = 0;
    }
    return n;
}

// The frames to render next; 0 when the cap is reached, which ends the tail.
size_t RenderTail::nextBlock() {
    if (mRendered >= mMaxTail) {
        // Cut by the cap while still sounding: what is held is the end.
        mCut = true;
        release(mHeldL.data(), mHeldR.data(), mHeldL.size());
        mHeldL.clear();
        mHeldR.clear();
        mDone = true;
        return 0;
    }
    return static_cast<size_t>(std::min<uint64_t>(mBlock, mMaxTail - mRendered));
}

void RenderTail::take(size_t n) {
    mRendered += n;
    // The frames up to the one that completes the quiet run count; what comes
    // after it is never looked at, whatever the block.
    size_t loudEnd = 0, considered = n;
    uint64_t run = mHeldL.size();
    float peak = 0;
    for (size_t i = 0; i < n; ++i) {
        const float l = std::fabs(mScratchL[i]), r = std::fabs(mScratchR[i]);
        peak = std::max(peak, std::max(l, r));
        if (!(l < kQuietLevel) || !(r < kQuietLevel)) { // NaN counts as loud
            loudEnd = i + 1;
            run = 0;
        } else if (++run == mQuietNeeded) {
            considered = i + 1;
            mDone = true;
            break;
        }
    }
    mLastPeak = peak;
    if (loudEnd > 0) {
        release(mHeldL.data(), mHeldR.data(), mHeldL.size());
        mHeldL.clear();
        mHeldR.clear();
        release(mScratchL.data(), mScratchR.data(), loudEnd);
    }
    if (!mDone) {
        mHeldL.insert(mHeldL.end(), mScratchL.begin() + static_cast<std::ptrdiff_t>(loudEnd),
                      mScratchL.begin() + static_cast<std::ptrdiff_t>(considered));
        mHeldR.insert(mHeldR.end(), mScratchR.begin() + static_cast<std::ptrdiff_t>(loudEnd),
                      mScratchR.begin() + static_cast<std::ptrdiff_t>(considered));
    }
}

void RenderTail::release(const float* left, const float* right, size_t n) {
    mReadyL.insert(mReadyL.end(), left, left + n);
    mReadyR.insert(mReadyR.end(), right, right + n);
}

} // namespace host
