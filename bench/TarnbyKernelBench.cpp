// The echo kernel's Process over 512-frame blocks at the common rates, with
// the default settings (pass-through filter) and with the longest delay and
// a resampled filter. Reports time per sample.
#include "FloatingPointModeGuard.h"
#include "Tarnby.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

class BenchUnit : public AUEffectBase {
public:
    BenchUnit(Float64 rate, bool general) : AUEffectBase(nullptr, true)
    {
        CreateElements();
        Globals()->UseIndexedParameters(kNumberOfParameters);
        const float defaults[kNumberOfParameters] = {127, 127, 50, -50, -70, 6, 127, 0, 0, 0, 0, 0, 0, 0};
        const float longest[kNumberOfParameters] = {127, 127, 50, -50, -70, 15, 64, 32, -16, 8, 4, -2, 1, 0};
        for (UInt32 id = 0; id < kNumberOfParameters; ++id) SetParameter(id, general ? longest[id] : defaults[id]);
        AudioStreamBasicDescription format = GetStreamFormat(kAudioUnitScope_Output, 0);
        format.mSampleRate = rate;
        GetOutput(0)->SetStreamFormat(format);
    }
};

void ProcessBlocks(benchmark::State& state, bool general)
{
    const Float64 rate = static_cast<Float64>(state.range(0));
    BenchUnit unit(rate, general);
    Tarnby::TarnbyKernel kernel(&unit);
    kernel.SetChannelNum(0);
    constexpr UInt32 kBlock = 512;
    std::vector<float> input(kBlock), output(kBlock);
    for (UInt32 i = 0; i < kBlock; ++i) input[i] = 0.25f * std::sin(0.05f * float(i));

    FloatingPointModeGuard guard;
    bool silence = false;
    kernel.Process(input.data(), output.data(), kBlock, 1, silence); // weights computed outside the timing
    for (auto _ : state) {
        kernel.Process(input.data(), output.data(), kBlock, 1, silence);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    // Seconds per sample (printed with its unit prefix, e.g. "1.5ns").
    state.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_KernelDefaults(benchmark::State& state)
{
    ProcessBlocks(state, false);
}
void BM_KernelFifteenStepsGeneralTaps(benchmark::State& state)
{
    ProcessBlocks(state, true);
}

#define TARNBY_RATES ->Arg(32000)->Arg(44100)->Arg(48000)->Arg(96000)->Arg(192000)
BENCHMARK(BM_KernelDefaults) TARNBY_RATES;
BENCHMARK(BM_KernelFifteenStepsGeneralTaps) TARNBY_RATES;

} // namespace

BENCHMARK_MAIN();
