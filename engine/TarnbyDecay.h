// How long the echo rings: from the weights the echo really uses at a rate
// (the same resampling as the kernel), the feedback and the delay, the loop
// filter's magnitude response, the loop's peak gain and the time an impulse's
// echo takes to fall by 90 dB. Everything that speaks of the echo's decay
// (the unit's tail time, its editor's plot, hosts through those) takes it
// from here.
#ifndef TARNBY_ENGINE_TARNBYDECAY_H
#define TARNBY_ENGINE_TARNBYDECAY_H

#include "TarnbyEchoConstants.h"

#include <cstdint>
#include <vector>

// The echo's sizes at a rate, as the echo computes them.
struct TarnbyEchoSizes {
    float delayStep = 0.0f;      // host samples per delay step
    std::int32_t echoLength = 0; // the echo line, in samples
    std::int32_t firLength = 0;  // the filter's weights
    float rateRatio = 0.0f;      // reference samples per host sample
};
TarnbyEchoSizes TarnbyEchoSizesAt(double sampleRate);

// The most weights any supported rate gives (1536000 Hz).
constexpr std::int32_t kTarnbyMaxFirLength = 768;
// Reported decay times stop here; a loop that does not decay reports it.
constexpr double kTarnbyLongestDecaySeconds = 30.0;
constexpr double kTarnbyDecayDecibels = 90.0;

struct TarnbyDecay {
    double filterPeakGain = 0.0;  // the filter's largest magnitude over 0 .. rate / 2
    double peakFrequency = 0.0;   // where it lies, in Hz
    double loopPeakGain = 0.0;    // |feedback| x filterPeakGain: a repeat's level against the one before
    std::int32_t loopSamples = 1; // the repeat period
    bool decays = true;           // false when loopPeakGain is 1 or more: the loop's bound then holds it
    double seconds = 0.0;         // until a full-scale impulse's echo stays 90 dB down, at most 30 s
};

// The memory one decay computation works in, allocated once (throws
// std::bad_alloc when memory runs out), so that the computation itself
// allocates nothing. One computation at a time per workspace.
class TarnbyDecayWorkspace {
public:
    TarnbyDecayWorkspace();

private:
    friend struct TarnbyDecay TarnbyEchoDecay(double, const float*, float, float, TarnbyDecayWorkspace&);
    std::vector<float> mWeights;
    std::vector<double> mWide, mMagnitude, mLogGain, mLine, mHistory, mV, mY;
};

// taps: the eight tap parameters / 128; feedback: the feedback parameter /
// 128; delaySteps: the delay parameter. The sample rate must be one the echo
// supports (TarnbyEcho::kMinSampleRate .. kMaxSampleRate); others give an
// all-zero answer that decays at once. Allocates nothing, locks nothing and
// takes a few milliseconds at most.
TarnbyDecay TarnbyEchoDecay(double sampleRate, const float taps[kTarnbyTapCount], float feedback, float delaySteps,
                            TarnbyDecayWorkspace& workspace);
// The same in a workspace of its own (so it allocates).
TarnbyDecay TarnbyEchoDecay(double sampleRate, const float taps[kTarnbyTapCount], float feedback, float delaySteps);

// |W(f)| of n weights at `count` frequencies evenly from 0 to rate / 2
// (both ends included) into magnitudes.
void TarnbyFilterResponse(const float* weights, std::int32_t n, std::int32_t count, float* magnitudes);

#endif
