// The decay is followed the way the loop makes it: an impulse goes round, each
// repeat is the last one through the weights and the feedback, and quiet
// values are dropped as the echo line drops them. The repeats are worked out
// one by one, in double precision, while that is cheap; beyond, the level of
// later repeats comes from the loop's magnitude response (repeat m + d against
// repeat m as the integral of |fb W|^(m + d) against that of |fb W|^m, which
// also follows how the repeats spread as they narrow in frequency).
#include "TarnbyDecay.h"
#include "TarnbyEcho.h"
#include "TarnbyKernelMath.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

namespace {
constexpr double kFlushLevel = 3.0517578125e-05; // 2^-15, as the echo line drops values
constexpr std::int32_t kGridIntervals = 2048;    // of 0 .. pi for the response
// Multiply-adds spent on repeats worked out one by one (or samples of a short
// loop) before the rest is estimated: a few milliseconds.
constexpr double kWorkBudget = 4.0e6;
// The longest run of values one repeat may write before the rest is
// estimated; the budget above ends the work well before this at every rate.
constexpr std::size_t kRepeatCapacity = 8192;

template <typename T>
double Magnitude(const T* w, std::int32_t n, double omega)
{
    // Horner's rule in z = e^-j omega.
    const std::complex<double> z = std::polar(1.0, -omega);
    std::complex<double> sum = 0.0;
    for (std::int32_t i = n; i-- > 0;) sum = sum * z + static_cast<double>(w[i]);
    return std::abs(sum);
}

// log of the integral of |fb W|^m over the grid, from the logs of |fb W|.
double LogIntegral(const double* logGain, double logPeak, double m)
{
    double sum = 0.0;
    const std::size_t last = kGridIntervals;
    for (std::size_t k = 0; k <= last; ++k) {
        const double weight = (k == 0 || k == last) ? 0.5 : 1.0;
        sum += weight * std::exp(m * (logGain[k] - logPeak));
    }
    return m * logPeak + std::log(sum);
}

double Flushed(double v) { return std::fabs(v) < kFlushLevel ? 0.0 : v; }
} // namespace

TarnbyEchoSizes TarnbyEchoSizesAt(double sampleRate)
{
    // In double precision, multiply first, then divide, as the echo defines them.
    TarnbyEchoSizes s;
    s.delayStep = static_cast<float>(sampleRate * kTarnbySamplesPerStep / kTarnbyReferenceRate);
    s.echoLength = static_cast<std::int32_t>(sampleRate * kTarnbyLongestDelaySamples / kTarnbyReferenceRate);
    s.firLength = 2 * static_cast<std::int32_t>(sampleRate * kTarnbyFilterReach / kTarnbyReferenceRate + 0.5);
    s.rateRatio = static_cast<float>(kTarnbyReferenceRate / sampleRate);
    return s;
}

void TarnbyFilterResponse(const float* weights, std::int32_t n, std::int32_t count, float* magnitudes)
{
    for (std::int32_t k = 0; k < count; ++k) {
        const double omega = count > 1 ? M_PI * k / (count - 1) : 0.0;
        magnitudes[k] = static_cast<float>(Magnitude(weights, n, omega));
    }
}

TarnbyDecayWorkspace::TarnbyDecayWorkspace()
    : mWeights(kTarnbyMaxFirLength), mWide(kTarnbyMaxFirLength), mMagnitude(kGridIntervals + 1),
      mLogGain(kGridIntervals + 1), mLine(kTarnbyMaxFirLength), mHistory(kTarnbyMaxFirLength), mV(kRepeatCapacity),
      mY(kRepeatCapacity + kTarnbyMaxFirLength)
{
}

TarnbyDecay TarnbyEchoDecay(double sampleRate, const float taps[kTarnbyTapCount], float feedback, float delaySteps)
{
    TarnbyDecayWorkspace work;
    return TarnbyEchoDecay(sampleRate, taps, feedback, delaySteps, work);
}

namespace {
// What every step of one decay computation reads.
struct Loop {
    const double* w;         // the weights, in double precision
    std::int32_t n;          // how many
    std::int32_t period;     // the repeat period
    double fb;               // the feedback factor
    double loopPeakGain;     // |fb| x the filter's peak gain, below 1
    const double* magnitude; // |W| on the grid
    double threshold;        // the level an impulse's echo must stay below
    double longest;          // the samples after which the answer is capped
};

// The response on the grid into magnitude, its peak (gain and omega) refined
// between the grid's neighbours of the best grid point.
std::pair<double, double> FilterPeak(const double* w, std::int32_t n, double* magnitude)
{
    std::size_t best = 0;
    for (std::size_t k = 0; k <= std::size_t(kGridIntervals); ++k) {
        magnitude[k] = Magnitude(w, n, M_PI * static_cast<double>(k) / kGridIntervals);
        if (magnitude[k] > magnitude[best]) best = k;
    }
    double lo = M_PI * (static_cast<double>(best) - 1.0) / kGridIntervals;
    double hi = M_PI * (static_cast<double>(best) + 1.0) / kGridIntervals;
    lo = std::max(lo, 0.0);
    hi = std::min(hi, M_PI);
    double peakOmega = M_PI * static_cast<double>(best) / kGridIntervals, peak = magnitude[best];
    for (int i = 0; i < 40; ++i) {
        const double a = lo + (hi - lo) * 0.381966, b = hi - (hi - lo) * 0.381966;
        const double ma = Magnitude(w, n, a), mb = Magnitude(w, n, b);
        if (ma > peak) peak = ma, peakOmega = a;
        if (mb > peak) peak = mb, peakOmega = b;
        if (ma < mb)
            lo = a;
        else
            hi = b;
    }
    return {peak, peakOmega};
}

// The repeats after repeat m (starting at yStart, its peak yPeak, its last
// loud value at loudEnd - 1), from its level and the response: the last loud
// sample they reach, or lastLoud when none is loud.
double LastLoudOfLaterRepeats(const Loop& loop, double* logGain, double m, double yStart, double yPeak,
                              std::size_t loudEnd, double lastLoud)
{
    for (std::size_t k = 0; k <= std::size_t(kGridIntervals); ++k)
        logGain[k] = std::log(std::max(std::fabs(loop.fb) * loop.magnitude[k], 1e-300));
    const double logPeak = std::log(loop.loopPeakGain);
    // The repeats' spectra are |fb W|^m up to the line's drops, so the ratio
    // of the integrals scales repeat m's level.
    const double base = LogIntegral(logGain, logPeak, m);
    auto loud = [&](double extra) {
        return std::log(yPeak) + LogIntegral(logGain, logPeak, m + extra) - base >= std::log(loop.threshold);
    };
    double good = 0.0, bad = 1.0;
    while (loud(bad) && bad * loop.period < loop.longest) {
        good = bad;
        bad *= 2.0;
    }
    while (bad - good > 1.0) {
        const double mid = std::floor((good + bad) / 2.0);
        (loud(mid) ? good : bad) = mid;
    }
    if (good > 0.0) {
        const double lastOfThis = loudEnd > 0 ? static_cast<double>(loudEnd - 1) : 0.0;
        lastLoud = std::max(lastLoud, yStart + good * (loop.period + loop.n - 1) + lastOfThis);
    }
    return lastLoud;
}

// A loop at least as long as the filter, repeat by repeat: v holds the values
// a repeat writes into the line (the impulse itself first), vCount of them
// from vStart on; y the next repeat. The last loud sample, -1 for none.
double LastLoudByRepeats(const Loop& loop, double* v, double* y, double* logGain)
{
    const std::int32_t n = loop.n;
    double lastLoud = -1.0;
    std::size_t vCount = 1;
    v[0] = 1.0;
    double vStart = 0.0, work = 0.0;
    for (double repeat = 1.0;; repeat += 1.0) {
        const std::size_t yCount = vCount + static_cast<std::size_t>(n) - 1;
        std::fill(y, y + yCount, 0.0);
        for (std::size_t i = 0; i < vCount; ++i)
            if (v[i] != 0.0)
                for (std::int32_t k = 0; k < n; ++k) y[i + static_cast<std::size_t>(k)] += v[i] * loop.w[k];
        work += static_cast<double>(vCount) * n;
        const double yStart = vStart + loop.period;
        if (yStart > loop.longest) return loop.longest; // still going round at the cap
        double yPeak = 0.0;
        std::size_t loudEnd = 0;
        for (std::size_t j = 0; j < yCount; ++j) {
            yPeak = std::max(yPeak, std::fabs(y[j]));
            if (std::fabs(y[j]) >= loop.threshold) loudEnd = j + 1;
        }
        if (loudEnd > 0) lastLoud = yStart + static_cast<double>(loudEnd - 1);

        std::size_t first = yCount, end = 0;
        for (std::size_t j = 0; j < yCount; ++j)
            if (Flushed(loop.fb * y[j]) != 0.0) {
                first = std::min(first, j);
                end = j + 1;
            }
        if (end == 0) return lastLoud; // nothing goes round again
        if (work > kWorkBudget || end - first > kRepeatCapacity)
            return LastLoudOfLaterRepeats(loop, logGain, repeat, yStart, yPeak, loudEnd, lastLoud);
        vStart = yStart + static_cast<double>(first);
        vCount = end - first;
        for (std::size_t j = first; j < end; ++j) v[j - first] = Flushed(loop.fb * y[j]);
    }
}

// A loop shorter than the filter, sample by sample as the echo runs, in line
// (the loop's period of values) and history (the filter's n). The last loud
// sample, -1 for none.
double LastLoudBySamples(const Loop& loop, double* line, double* history)
{
    const std::int32_t n = loop.n;
    const std::int32_t period = loop.period;
    double lastLoud = -1.0;
    const std::size_t lineLength = static_cast<std::size_t>(period), historyLength = static_cast<std::size_t>(n);
    std::fill(line, line + lineLength, 0.0);
    std::fill(history, history + historyLength, 0.0);
    std::size_t at = 0, newest = 0;
    double lastActive = 0.0;
    const double samplesAllowed = std::min(loop.longest, kWorkBudget / n);
    double t = 0.0;
    for (; t < samplesAllowed; t += 1.0) {
        newest = newest == 0 ? historyLength - 1 : newest - 1;
        history[newest] = line[at];
        double y = 0.0;
        for (std::int32_t k = 0; k < n; ++k) y += history[(newest + std::size_t(k)) % historyLength] * loop.w[k];
        const double v = Flushed(loop.fb * y + (t == 0.0 ? 1.0 : 0.0));
        line[at] = v;
        at = at + 1 < lineLength ? at + 1 : 0;
        if (std::fabs(y) >= loop.threshold) lastLoud = t;
        if (v != 0.0 || y != 0.0) lastActive = t;
        if (t - lastActive > period + n) break;
    }
    if (t >= samplesAllowed && t < loop.longest && t - lastActive <= period + n) {
        // Still ringing: the rest at the loop's peak gain per loop.
        double level = 0.0;
        for (std::size_t k = 0; k < historyLength; ++k) level = std::max(level, std::fabs(history[k]));
        if (level >= loop.threshold / std::max(std::fabs(loop.fb), 1e-30)) {
            const double loops = std::log(loop.threshold / level) / std::log(loop.loopPeakGain);
            lastLoud = std::max(lastLoud, t + std::max(loops, 0.0) * (period + n - 1));
        }
    }
    return lastLoud;
}
} // namespace

TarnbyDecay TarnbyEchoDecay(double sampleRate, const float taps[kTarnbyTapCount], float feedback, float delaySteps,
                            TarnbyDecayWorkspace& space)
{
    TarnbyDecay d;
    if (!(sampleRate >= TarnbyEcho::kMinSampleRate && sampleRate <= TarnbyEcho::kMaxSampleRate)) return d;
    const TarnbyEchoSizes sizes = TarnbyEchoSizesAt(sampleRate);
    const std::int32_t n = sizes.firLength;
    TarnbyResampleTaps(taps, n, sizes.rateRatio, space.mWeights.data());
    double* const w = space.mWide.data();
    for (std::int32_t k = 0; k < n; ++k) w[k] = space.mWeights[std::size_t(k)];

    const std::int32_t limit = TarnbyLoopLimit(delaySteps * sizes.delayStep, sizes.echoLength);
    const std::int32_t period = std::max(1, std::min(limit, kTarnbyLongestLoop));
    d.loopSamples = period;

    const std::pair<double, double> peak = FilterPeak(w, n, space.mMagnitude.data());
    const double fb = feedback;
    d.filterPeakGain = peak.first;
    d.peakFrequency = peak.second / M_PI * sampleRate / 2.0;
    d.loopPeakGain = std::fabs(fb) * peak.first;
    if (!(d.loopPeakGain < 1.0)) {
        d.decays = false;
        d.seconds = kTarnbyLongestDecaySeconds;
        return d;
    }

    const Loop loop{w,
                    n,
                    period,
                    fb,
                    d.loopPeakGain,
                    space.mMagnitude.data(),
                    std::pow(10.0, -kTarnbyDecayDecibels / 20.0),
                    kTarnbyLongestDecaySeconds * sampleRate};
    const double lastLoud = period >= n
                                ? LastLoudByRepeats(loop, space.mV.data(), space.mY.data(), space.mLogGain.data())
                                : LastLoudBySamples(loop, space.mLine.data(), space.mHistory.data());
    d.seconds = lastLoud < 0.0 ? 0.0 : std::min(kTarnbyLongestDecaySeconds, (lastLoud + 1.0) / sampleRate);
    return d;
}
