// The stored-output fixture: a fixed stereo input through a pair of kernels
// at 44100 and 48000 Hz with non-default settings (filter taps off the
// pass-through, feedback on), written as C99 hexadecimal floats so that a
// comparison is bit for bit.
#ifndef TARNBY_TESTS_ECHOFIXTURE_H
#define TARNBY_TESTS_ECHOFIXTURE_H

#include "EchoHost.h"

#include <cstdio>
#include <string>
#include <vector>

namespace echofixture {

constexpr std::size_t kFrames = 1600;
constexpr double kRates[] = {44100.0, 48000.0};
// The reference rate has a file of its own: its weights keep every bit
// whatever is done to the resampling at other rates.
constexpr double kReferenceRate = 32000.0;

// Settings: dry L 96, dry R -64, wet L 100, wet R -90, feedback 80, one delay
// step, and taps (64, 0, ...): the general path, whose weights at these rates
// are worked out by hand.
inline void Configure(EchoHost& host)
{
    host.SetParameter(kParam_mainvol_L, 96);
    host.SetParameter(kParam_mainvol_R, -64);
    host.SetParameter(kParam_echovol_L, 100);
    host.SetParameter(kParam_echovol_R, -90);
    host.SetParameter(kParam_echoFB, 80);
    host.SetParameter(kParam_echodelay, 1);
    host.SetTaps({64});
}

// Left: 1.0 at frame 0. Right: -0.5 at frame 3.
inline std::vector<float> Input(std::uint32_t channel)
{
    return channel == 0 ? Impulse(kFrames, 1.0f, 0) : Impulse(kFrames, -0.5f, 3);
}

struct Rendered {
    std::vector<float> channel[2];
};

// Uneven blocks, so the stored state across calls is part of what is checked.
inline Rendered Render(double rate)
{
    EchoHost host(rate);
    Configure(host);
    Rendered out;
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        auto kernel = host.MakeKernel(ch);
        out.channel[ch] = Input(ch);
        FloatingPointModeGuard guard;
        std::size_t at = 0;
        for (std::uint32_t block : {100u, 1u, 512u, 987u}) {
            kernel->Process(out.channel[ch].data() + at, out.channel[ch].data() + at, block);
            at += block;
        }
    }
    return out;
}

// "rate R FRAMES" then one "left right" line per frame.
inline std::string Format(double rate, const Rendered& r)
{
    std::string text;
    char line[128];
    std::snprintf(line, sizeof line, "rate %.0f %zu\n", rate, r.channel[0].size());
    text += line;
    for (std::size_t i = 0; i < r.channel[0].size(); ++i) {
        std::snprintf(line, sizeof line, "%a %a\n", double(r.channel[0][i]), double(r.channel[1][i]));
        text += line;
    }
    return text;
}

} // namespace echofixture

#endif
