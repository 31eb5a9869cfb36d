// What Tarnby's settings mean in time: how long a repeat takes at a rate,
// worked out from the parameters as a user would from the documentation, and
// how long the echo takes to die away, as the unit itself reports it (its
// echo-response property, the same decay as its tail time).
#ifndef TARNBY_HOST_ECHOFACTS_H
#define TARNBY_HOST_ECHOFACTS_H

#include "TarnbyIdentity.h"

#include <cstdint>
#include <vector>

namespace host {

struct EchoFacts {
    double rate = 0;
    int64_t loopSamples = 0; // the repeat period in samples
    bool loopCut = false;    // the longest echo line (32768 samples) cut the delay short
    double loopSeconds = 0;
    double repeatGain = 0;    // a repeat's level relative to the one before, at its loudest frequency
    double decaySeconds = -1; // time for the echoes to fall by 90 dB; -1: they never do
};

// The rate at which the echo line's 32768 samples cut Delay 15 short.
constexpr double kLoopCutRate = 136538.0;

// values: Tarnby's fourteen parameters by ID; response: what the unit says of
// its echo at these values and this rate, or null when it says nothing (then
// repeatGain and decaySeconds stay unknown: 0 and -1).
EchoFacts echoFacts(const std::vector<float>& values, double rate, const TarnbyEchoResponse* response);

} // namespace host

#endif
