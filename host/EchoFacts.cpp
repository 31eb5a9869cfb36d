#include "EchoFacts.h"

#include <algorithm>
#include <cmath>

namespace host {

namespace {

constexpr int64_t kLongestLoop = 32768;
constexpr double kDecayDecibels = 90.0;

} // namespace

EchoFacts echoFacts(const std::vector<float>& values, double rate) {
    EchoFacts f;
    f.rate = rate;
    if (values.size() < 14 || !(rate > 0)) return f;
    // The loop limit as the echo line computes it: a delay step is 512
    // samples at 32 kHz, in single precision, truncated.
    const float step = static_cast<float>(rate * 512.0 / 32000.0);
    const int64_t lineLength = static_cast<int64_t>(rate * 7680.0 / 32000.0);
    const float product = values[5] * step;
    int64_t limit = product > 0 ? static_cast<int64_t>(std::min<double>(product, static_cast<double>(lineLength))) : 0;
    f.loopCut = limit > kLongestLoop;
    f.loopSamples = std::max<int64_t>(1, std::min(limit, kLongestLoop));
    f.loopSeconds = static_cast<double>(f.loopSamples) / rate;

    // The loop filter's loudest gain, over its band at the 32 kHz reference.
    double peak = 0;
    for (int k = 0; k <= 512; ++k) {
        const double w = M_PI * k / 512.0;
        double re = 0, im = 0;
        for (int t = 0; t < 8; ++t) {
            re += values[6 + t] / 128.0 * std::cos(w * t);
            im -= values[6 + t] / 128.0 * std::sin(w * t);
        }
        peak = std::max(peak, std::hypot(re, im));
    }
    // The unit passes the default taps (127, 0, ...) through at unity gain
    // rather than 127/128, so that its default echo is a clean repeat.
    float rest = 0;
    for (int t = 1; t < 8; ++t) rest += values[6 + t];
    if (values[6] == 127.0f && rest == 0.0f) peak = 1.0;
    f.repeatGain = std::fabs(values[4] / 128.0) * peak;
    if (f.repeatGain == 0) {
        f.decaySeconds = 0;
    } else if (f.repeatGain < 1) {
        const double repeats = -kDecayDecibels / (20.0 * std::log10(f.repeatGain));
        f.decaySeconds = repeats * f.loopSeconds;
    }
    return f;
}

} // namespace host
