// The echo's inner state, for tests only: TarnbyEcho names this struct its
// friend and has no public accessors, so that nothing in the product comes to
// rely on the layout of its line and filter.
#ifndef TARNBY_TESTS_TARNBYECHOINSPECT_H
#define TARNBY_TESTS_TARNBYECHOINSPECT_H

#include "TarnbyEcho.h"

#include <cstdint>
#include <vector>

struct TarnbyEchoProbe {
    static TarnbyEcho::Path Path(const TarnbyEcho& e) { return e.mPath; }
    // The longest loop limit at the echo's rate (the samples of 15 steps).
    static std::int32_t EchoLength(const TarnbyEcho& e) { return e.mEchoLength; }
    static std::int32_t EchoLineLength(const TarnbyEcho& e) { return e.mEchoLineLength; }
    static std::int32_t FirLength(const TarnbyEcho& e) { return e.mFirLength; }
    static float DelayStep(const TarnbyEcho& e) { return e.mDelayStep; }
    static float RateRatio(const TarnbyEcho& e) { return e.mRateRatio; }
    static std::int32_t EchoIndex(const TarnbyEcho& e) { return e.mEchoIndex; }
    static std::int32_t FirIndex(const TarnbyEcho& e) { return e.mFirIndex; }
    static std::vector<float> Weights(const TarnbyEcho& e)
    {
        return std::vector<float>(e.mWeights.get(), e.mWeights.get() + e.mFirLength);
    }
    static std::vector<float> EchoLine(const TarnbyEcho& e)
    {
        return std::vector<float>(e.mEcho.get(), e.mEcho.get() + e.mEchoLineLength);
    }
    static std::vector<float> History(const TarnbyEcho& e)
    {
        return std::vector<float>(e.mHistory.get(), e.mHistory.get() + e.mFirLength);
    }
    // Computes the weights from these taps whether or not they changed.
    static void SetWeights(TarnbyEcho& e, const float* taps) { e.SetWeights(taps); }
    // Overwrites one weight, so that a test can tell whether a call
    // recomputed them.
    static void PokeWeight(TarnbyEcho& e, std::int32_t i, float value)
    {
        e.mWeights.get()[i] = value;
        e.SpreadWeights();
    }
};

#endif
