// How long the echo rings on: the loop gain is at most |feedback|/128 times
// the filter's largest gain, which the sum of |tap|/128 bounds; the time for
// the echo to fall by 90 dB at that gain, in whole loop periods, capped.
#ifndef TARNBY_FORMATS_TARNBY_TAIL_H
#define TARNBY_FORMATS_TARNBY_TAIL_H

#include <cmath>

constexpr double kTarnbyMaxTailSeconds = 30.0;

// feedback and taps in the unit's own values (-128..127), delay in steps.
inline double TarnbyTailSeconds(float feedback, float delay, const float taps[8]) {
    double filterGain = 0;
    for (int t = 0; t < 8; ++t) filterGain += std::fabs(static_cast<double>(taps[t])) / 128.0;
    const double gain = std::fabs(static_cast<double>(feedback)) / 128.0 * filterGain;
    const double steps = std::isfinite(delay) ? std::fmin(std::fmax(std::floor(delay), 1.0), 15.0) : 15.0;
    const double period = steps * 0.016;
    if (!std::isfinite(gain) || gain >= 1.0) return kTarnbyMaxTailSeconds;
    if (gain <= 0.0) return period;
    const double periods = std::ceil(std::log(std::pow(10.0, -90.0 / 20.0)) / std::log(gain));
    return std::fmin((periods + 1.0) * period, kTarnbyMaxTailSeconds);
}

#endif
