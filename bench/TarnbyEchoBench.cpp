// The bare echo, no unit around it: both channels' echoes over 512-frame
// blocks of white noise, per rate and per vector path, in time per stereo
// frame. Settings: the working ones (taps 12, 25, 38, 25, 12, 0, 0, 0,
// feedback -70, delay 6 steps, dry 127, wet 50 / -50), the defaults
// (pass-through filter), and delay 0, the one-sample loop that cannot be
// vectorised across time.
#include "FloatingPointModeGuard.h"
#include "TarnbyEcho.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t kBlock = 512;
constexpr float kScale = 0.0078125f;

enum Setting {
    kWorking,
    kDefaults,
    kOneSampleLoop
};

void StereoEcho(benchmark::State& state, Setting setting)
{
    const double rate = static_cast<double>(state.range(0));
    const auto path = static_cast<TarnbyEcho::Path>(state.range(1));
    if (!TarnbyEcho::PathSupported(path)) {
        state.SkipWithError("this processor lacks the path");
        return;
    }
    TarnbyEcho left(rate, path), right(rate, path);
    const float working[8] = {12, 25, 38, 25, 12, 0, 0, 0};
    const float passThrough[8] = {127, 0, 0, 0, 0, 0, 0, 0};
    float taps[8];
    for (int k = 0; k < 8; ++k) taps[k] = (setting == kWorking ? working[k] : passThrough[k]) * kScale;
    const float delay = setting == kOneSampleLoop ? 0.0f : 6.0f;
    const float dry = 127 * kScale, wetL = 50 * kScale, wetR = -50 * kScale, fb = -70 * kScale;

    std::vector<float> in(2 * kBlock), out(2 * kBlock);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    for (float& x : in) x = noise(rng);

    FloatingPointModeGuard guard;
    for (TarnbyEcho* e : {&left, &right}) e->UseTaps(taps); // weights computed outside the timing
    const std::int32_t limit = left.LoopLimit(delay);
    for (auto _ : state) {
        // As the unit calls them: parameters handed in, taps checked, each call.
        left.UseTaps(taps);
        left.Process(in.data(), out.data(), kBlock, dry, wetL, fb, limit);
        right.UseTaps(taps);
        right.Process(in.data() + kBlock, out.data() + kBlock, kBlock, dry, wetR, fb, limit);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(TarnbyEcho::PathName(path));
    // Seconds per stereo frame (printed with its unit prefix, e.g. "1.5ns").
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EchoWorking(benchmark::State& state) { StereoEcho(state, kWorking); }
void BM_EchoDefaults(benchmark::State& state) { StereoEcho(state, kDefaults); }
void BM_EchoOneSampleLoop(benchmark::State& state) { StereoEcho(state, kOneSampleLoop); }

void RatesAndPaths(benchmark::internal::Benchmark* b)
{
    for (int path = 0; path < TarnbyEcho::kPathCount; ++path)
        for (long rate : {32000, 44100, 48000, 96000, 192000}) b->Args({rate, path});
}
void Paths48000(benchmark::internal::Benchmark* b)
{
    for (int path = 0; path < TarnbyEcho::kPathCount; ++path) b->Args({48000, path});
}

BENCHMARK(BM_EchoWorking)->Apply(RatesAndPaths);
BENCHMARK(BM_EchoDefaults)->Apply(Paths48000);
BENCHMARK(BM_EchoOneSampleLoop)->Apply(Paths48000);

} // namespace

BENCHMARK_MAIN();
