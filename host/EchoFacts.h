// What Tarnby's settings mean in time, worked out from its parameters as a
// user would from the documentation: how long a repeat takes at a rate and
// how long the echo takes to die away. The unit itself reports a tail time
// of 0 (it may ring for ever), so a host that wants a length works it out.
#ifndef TARNBY_HOST_ECHOFACTS_H
#define TARNBY_HOST_ECHOFACTS_H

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

// values: Tarnby's fourteen parameters by ID.
EchoFacts echoFacts(const std::vector<float>& values, double rate);

} // namespace host

#endif
