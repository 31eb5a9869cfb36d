// The echo kernel's Process over 512-frame blocks at the common rates, with
// the default settings (pass-through filter) and with the longest delay and
// a resampled filter. Reports time per sample; the stereo case reports time
// per frame of both channels, with a buffer per channel or interleaved.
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

// Both channels' kernels at 48000 Hz with the default settings, as the unit
// runs them: range(0) is the stride, 1 for a buffer per channel, 2 for one
// interleaved buffer.
void BM_KernelStereoDefaults48000(benchmark::State& state)
{
    const UInt32 stride = static_cast<UInt32>(state.range(0));
    BenchUnit unit(48000.0, false);
    Tarnby::TarnbyKernel left(&unit), right(&unit);
    left.SetChannelNum(0);
    right.SetChannelNum(1);
    constexpr UInt32 kBlock = 512;
    std::vector<float> input(2 * kBlock), output(2 * kBlock);
    for (UInt32 i = 0; i < 2 * kBlock; ++i) input[i] = 0.25f * std::sin(0.05f * float(i));
    // Channel c starts at c * kBlock with its own buffer, at c when interleaved.
    const std::size_t offset = stride == 1 ? kBlock : 1;

    FloatingPointModeGuard guard;
    bool silence = false;
    left.Process(input.data(), output.data(), kBlock, stride, silence);
    right.Process(input.data() + offset, output.data() + offset, kBlock, stride, silence);
    for (auto _ : state) {
        left.Process(input.data(), output.data(), kBlock, stride, silence);
        right.Process(input.data() + offset, output.data() + offset, kBlock, stride, silence);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

#define TARNBY_RATES ->Arg(32000)->Arg(44100)->Arg(48000)->Arg(96000)->Arg(192000)
BENCHMARK(BM_KernelDefaults) TARNBY_RATES;
BENCHMARK(BM_KernelFifteenStepsGeneralTaps) TARNBY_RATES;
BENCHMARK(BM_KernelStereoDefaults48000)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
