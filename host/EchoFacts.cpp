#include "EchoFacts.h"

#include <algorithm>
#include <cmath>

namespace host {

namespace {

constexpr int64_t kLongestLoop = 32768;

} // namespace

EchoFacts echoFacts(const std::vector<float>& values, double rate, const TarnbyEchoResponse* response) {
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

    if (response != nullptr) {
        f.repeatGain = response->loopPeakGain;
        f.decaySeconds = response->decays ? response->decaySeconds : -1;
    }
    return f;
}

} // namespace host
