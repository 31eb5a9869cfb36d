// The eight filter taps are defined at 32000 Hz; SetWeights carries them to the
// kernel's rate with a Gaussian-windowed sinc, keeping the sinc's width in
// reference samples at every host rate.
#include "TarnbyEcho.h"

#include <cmath>

namespace {
constexpr float kPassThroughTap = 0.9921875f; // 127 / 128
constexpr float kPi = 3.14159274101257324f;   // pi rounded to single precision
} // namespace

void TarnbyResampleTaps(const float taps[kTarnbyTapCount], std::int32_t n, float rateRatio, float* w)
{
    // The default taps (127, 0, ...) become one unity weight on the newest
    // value. Only the sum of taps 1..7 is tested, so taps that cancel take
    // this path too.
    float rest = taps[1] + 0.0f;
    for (int k = 2; k < kTarnbyTapCount; ++k) rest = rest + taps[k];
    if (taps[0] == kPassThroughTap && rest == 0.0f) {
        w[0] = 1.0f;
        for (std::int32_t i = 1; i < n; ++i) w[i] = 0.0f;
        return;
    }

    // The sinc is sampled at the host rate, 1 / rateRatio times as densely as
    // at the reference, so its samples sum to about 1 / rateRatio of a tap's
    // gain: the weights are multiplied back by rateRatio, and the filter plays
    // at one level at every rate. At half the reference rate or below, the
    // samples fall on or near the sinc's zeros and already sum to about the
    // tap's gain (exactly, at 16000 and 8000 Hz): there the factor would make
    // one tap 6 to 12 dB too loud, so it is 1.
    const float gain = rateRatio < 2.0f ? rateRatio : 1.0f;
    const std::int32_t half = n / 2;
    for (std::int32_t i = 0; i < n; ++i) {
        // Position of weight i on the reference grid, counted from tap 0.
        const float a = static_cast<float>(i - half) * rateRatio;
        // Rounded in double and truncated toward zero (not floor); |a| stays
        // within about 8 reference samples, so this always fits.
        const std::int32_t j = static_cast<std::int32_t>(static_cast<double>(a) + 0.5);

        float s = 0.0f;
        for (std::int32_t k = j - kTarnbyFilterReach; k < j + kTarnbyFilterReach; ++k) {
            if (k < 0 || k >= kTarnbyTapCount) continue;
            const float d = (a - static_cast<float>(k)) * kPi;
            if (d == 0.0f) {
                s = s + taps[k];
            } else {
                s = (std::sin(d) * taps[k]) / d + s;
            }
        }

        const float c = static_cast<float>(2 * i - n) / static_cast<float>(n);
        const double cd = c;
        const float g = std::exp(static_cast<float>(cd * (-4.5 * cd)));
        w[i] = g * s;
        // As the last rounding; at 32000 Hz the factor is exactly 1 and no
        // bit changes.
        w[i] = w[i] * gain;
    }
}

void TarnbyEcho::SetWeights(const float taps[kTarnbyTapCount])
{
    TarnbyResampleTaps(taps, mFirLength, mRateRatio, mWeights.get());
    SpreadWeights();
}
