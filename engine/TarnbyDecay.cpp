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
#include <vector>

namespace {
constexpr double kFlushLevel = 3.0517578125e-05; // 2^-15, as the echo line drops values
constexpr std::int32_t kLongestLoop = 32768;
constexpr std::int32_t kGridIntervals = 2048; // of 0 .. pi for the response
// Multiply-adds spent on repeats worked out one by one (or samples of a short
// loop) before the rest is estimated: a few milliseconds.
constexpr double kWorkBudget = 4.0e6;

double Magnitude(const std::vector<double>& w, double omega)
{
    // Horner's rule in z = e^-j omega.
    const std::complex<double> z = std::polar(1.0, -omega);
    std::complex<double> sum = 0.0;
    for (std::size_t i = w.size(); i-- > 0;) sum = sum * z + w[i];
    return std::abs(sum);
}

// log of the integral of |fb W|^m over the grid, from the logs of |fb W|.
double LogIntegral(const std::vector<double>& logGain, double logPeak, double m)
{
    double sum = 0.0;
    const std::size_t last = logGain.size() - 1;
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
    s.delayStep = static_cast<float>(sampleRate * 512.0 / 32000.0);
    s.echoLength = static_cast<std::int32_t>(sampleRate * 7680.0 / 32000.0);
    s.firLength = 2 * static_cast<std::int32_t>(sampleRate * 8.0 / 32000.0 + 0.5);
    s.rateRatio = static_cast<float>(32000.0 / sampleRate);
    return s;
}

void TarnbyFilterResponse(const float* weights, std::int32_t n, std::int32_t count, float* magnitudes)
{
    const std::vector<double> w(weights, weights + (n > 0 ? n : 0));
    for (std::int32_t k = 0; k < count; ++k) {
        const double omega = count > 1 ? M_PI * k / (count - 1) : 0.0;
        magnitudes[k] = static_cast<float>(Magnitude(w, omega));
    }
}

TarnbyDecay TarnbyEchoDecay(double sampleRate, const float taps[8], float feedback, float delaySteps)
{
    TarnbyDecay d;
    if (!(sampleRate >= TarnbyEcho::kMinSampleRate && sampleRate <= TarnbyEcho::kMaxSampleRate)) return d;
    const TarnbyEchoSizes sizes = TarnbyEchoSizesAt(sampleRate);
    const std::int32_t n = sizes.firLength;
    std::vector<float> weights(static_cast<std::size_t>(n));
    TarnbyResampleTaps(taps, n, sizes.rateRatio, weights.data());
    const std::vector<double> w(weights.begin(), weights.end());

    const std::int32_t limit = TarnbyLoopLimit(delaySteps * sizes.delayStep, sizes.echoLength);
    const std::int32_t period = std::max(1, std::min(limit, kLongestLoop));
    d.loopSamples = period;

    // The response on a grid, its peak refined between the grid's neighbours.
    std::vector<double> magnitude(kGridIntervals + 1);
    std::size_t best = 0;
    for (std::size_t k = 0; k < magnitude.size(); ++k) {
        magnitude[k] = Magnitude(w, M_PI * static_cast<double>(k) / kGridIntervals);
        if (magnitude[k] > magnitude[best]) best = k;
    }
    double lo = M_PI * (static_cast<double>(best) - 1.0) / kGridIntervals;
    double hi = M_PI * (static_cast<double>(best) + 1.0) / kGridIntervals;
    lo = std::max(lo, 0.0);
    hi = std::min(hi, M_PI);
    double peakOmega = M_PI * static_cast<double>(best) / kGridIntervals, peak = magnitude[best];
    for (int i = 0; i < 40; ++i) {
        const double a = lo + (hi - lo) * 0.381966, b = hi - (hi - lo) * 0.381966;
        const double ma = Magnitude(w, a), mb = Magnitude(w, b);
        if (ma > peak) peak = ma, peakOmega = a;
        if (mb > peak) peak = mb, peakOmega = b;
        if (ma < mb)
            lo = a;
        else
            hi = b;
    }
    const double fb = feedback;
    d.filterPeakGain = peak;
    d.peakFrequency = peakOmega / M_PI * sampleRate / 2.0;
    d.loopPeakGain = std::fabs(fb) * peak;
    if (!(d.loopPeakGain < 1.0)) {
        d.decays = false;
        d.seconds = kTarnbyLongestDecaySeconds;
        return d;
    }

    const double threshold = std::pow(10.0, -kTarnbyDecayDecibels / 20.0);
    const double longest = kTarnbyLongestDecaySeconds * sampleRate;
    double lastLoud = -1.0; // the last sample at or above the threshold

    if (period >= n) {
        // Repeat by repeat: the values a repeat writes into the line (the
        // impulse itself first), from vStart on.
        std::vector<double> v{1.0}, y;
        double vStart = 0.0, work = 0.0;
        for (double repeat = 1.0;; repeat += 1.0) {
            y.assign(v.size() + static_cast<std::size_t>(n) - 1, 0.0);
            for (std::size_t i = 0; i < v.size(); ++i)
                if (v[i] != 0.0)
                    for (std::int32_t k = 0; k < n; ++k) y[i + static_cast<std::size_t>(k)] += v[i] * w[std::size_t(k)];
            work += static_cast<double>(v.size()) * n;
            const double yStart = vStart + period;
            if (yStart > longest) {
                lastLoud = longest; // still going round at the cap
                break;
            }
            double yPeak = 0.0;
            std::size_t loudEnd = 0;
            for (std::size_t j = 0; j < y.size(); ++j) {
                yPeak = std::max(yPeak, std::fabs(y[j]));
                if (std::fabs(y[j]) >= threshold) loudEnd = j + 1;
            }
            if (loudEnd > 0) lastLoud = yStart + static_cast<double>(loudEnd - 1);

            std::size_t first = y.size(), end = 0;
            for (std::size_t j = 0; j < y.size(); ++j)
                if (Flushed(fb * y[j]) != 0.0) {
                    first = std::min(first, j);
                    end = j + 1;
                }
            if (end == 0) break; // nothing goes round again
            if (work > kWorkBudget) {
                // Later repeats, from this one's level and the response.
                std::vector<double> logGain(magnitude.size());
                for (std::size_t k = 0; k < magnitude.size(); ++k)
                    logGain[k] = std::log(std::max(std::fabs(fb) * magnitude[k], 1e-300));
                const double logPeak = std::log(d.loopPeakGain);
                // Repeat m is this one; the repeats' spectra are |fb W|^m up
                // to the line's drops, so the ratio of the integrals scales
                // its level.
                const double m = repeat;
                const double base = LogIntegral(logGain, logPeak, m);
                auto loud = [&](double extra) {
                    return std::log(yPeak) + LogIntegral(logGain, logPeak, m + extra) - base >= std::log(threshold);
                };
                double good = 0.0, bad = 1.0;
                while (loud(bad) && bad * period < longest) {
                    good = bad;
                    bad *= 2.0;
                }
                while (bad - good > 1.0) {
                    const double mid = std::floor((good + bad) / 2.0);
                    (loud(mid) ? good : bad) = mid;
                }
                if (good > 0.0) {
                    const double lastOfThis = loudEnd > 0 ? static_cast<double>(loudEnd - 1) : 0.0;
                    lastLoud = std::max(lastLoud, yStart + good * (period + n - 1) + lastOfThis);
                }
                break;
            }
            vStart = yStart + static_cast<double>(first);
            v.assign(static_cast<std::size_t>(end - first), 0.0);
            for (std::size_t j = first; j < end; ++j) v[j - first] = Flushed(fb * y[j]);
        }
    } else {
        // A loop shorter than the filter: sample by sample, as the echo runs.
        std::vector<double> line(static_cast<std::size_t>(period), 0.0), history(static_cast<std::size_t>(n), 0.0);
        std::size_t at = 0, newest = 0;
        double lastActive = 0.0;
        const double samplesAllowed = std::min(longest, kWorkBudget / n);
        double t = 0.0;
        for (; t < samplesAllowed; t += 1.0) {
            newest = newest == 0 ? history.size() - 1 : newest - 1;
            history[newest] = line[at];
            double y = 0.0;
            for (std::int32_t k = 0; k < n; ++k)
                y += history[(newest + std::size_t(k)) % history.size()] * w[std::size_t(k)];
            const double v = Flushed(fb * y + (t == 0.0 ? 1.0 : 0.0));
            line[at] = v;
            at = at + 1 < line.size() ? at + 1 : 0;
            if (std::fabs(y) >= threshold) lastLoud = t;
            if (v != 0.0 || y != 0.0) lastActive = t;
            if (t - lastActive > period + n) break;
        }
        if (t >= samplesAllowed && t < longest && t - lastActive <= period + n) {
            // Still ringing: the rest at the loop's peak gain per loop.
            double level = 0.0;
            for (double h : history) level = std::max(level, std::fabs(h));
            if (level >= threshold / std::max(std::fabs(fb), 1e-30)) {
                const double loops = std::log(threshold / level) / std::log(d.loopPeakGain);
                lastLoud = std::max(lastLoud, t + std::max(loops, 0.0) * (period + n - 1));
            }
        }
    }
    d.seconds = lastLoud < 0.0 ? 0.0 : std::min(kTarnbyLongestDecaySeconds, (lastLoud + 1.0) / sampleRate);
    return d;
}
