// The whole unit as a host runs it: the component bundle opened through the
// registry, set up and rendered through the hosts' render helper, AudioUnitRender of 512 frames at
// 48000 Hz with the working settings (taps 12, 25, 38, 25, 12, 0, 0, 0,
// feedback -70, delay 6 steps), in time per stereo frame. Beside it, the
// unit's two kernels called directly with the same settings at each rate
// (and with delay 0, the one-sample loop), so that the render road's share
// shows as the difference. The kernels take the echo's widest path here;
// echo_bench has every path.
#include "AUEffectBase.h"
#include "BundleRegistration.h"
#include "FloatingPointModeGuard.h"
#include "StereoRender.h"
#include "Tarnby.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr UInt32 kBlock = 512;
constexpr Float64 kRate = 48000.0;
const float kWorking[kNumberOfParameters] = {127, 127, 50, -50, -70, 6, 12, 25, 38, 25, 12, 0, 0, 0};

std::vector<float> Noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
    std::vector<float> v(n);
    for (float& x : v) x = noise(rng);
    return v;
}

void PerFrame(benchmark::State& state)
{
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_UnitRender48000(benchmark::State& state)
{
    AudioComponent component = nullptr;
    const OSStatus registered = testsupport::RegisterBundle(TARNBY_COMPONENT_BUNDLE_PATH, &component);
    AudioUnit unit = nullptr;
    if (registered != noErr || component == nullptr || AudioComponentInstanceNew(component, &unit) != noErr) {
        state.SkipWithError("cannot open the component");
        return;
    }
    const std::vector<float> in[2] = {Noise(kBlock, 1), Noise(kBlock, 2)};
    hostkit::StereoRender stereo(unit);
    bool ok = stereo.configure(kRate, kBlock) == noErr && AudioUnitInitialize(unit) == noErr;
    for (UInt32 id = 0; ok && id < kNumberOfParameters; ++id)
        ok = AudioUnitSetParameter(unit, id, kAudioUnitScope_Global, 0, kWorking[id], 0) == noErr;
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        if (!ok) break;
        if (stereo.renderPiece(in[0].data(), in[1].data(), left.data(), right.data(), kBlock) != noErr) {
            ok = false;
            break;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    if (!ok) state.SkipWithError("the unit refused a call");
    AudioComponentInstanceDispose(unit);
    PerFrame(state);
}

// A bare effect unit holding the parameters, for the kernels alone.
class BenchUnit : public AUEffectBase {
public:
    BenchUnit(Float64 rate, float delay) : AUEffectBase(nullptr, true)
    {
        CreateElements();
        Globals()->UseIndexedParameters(kNumberOfParameters);
        for (UInt32 id = 0; id < kNumberOfParameters; ++id) SetParameter(id, kWorking[id]);
        SetParameter(kParam_echodelay, delay);
        AudioStreamBasicDescription format = GetStreamFormat(kAudioUnitScope_Output, 0);
        format.mSampleRate = rate;
        GetOutput(0)->SetStreamFormat(format);
    }
};

// range(0): the rate; range(1): the delay in steps (0 is the one-sample loop).
void BM_KernelPair(benchmark::State& state)
{
    BenchUnit unit(static_cast<Float64>(state.range(0)), static_cast<float>(state.range(1)));
    Tarnby::TarnbyKernel left(&unit), right(&unit);
    left.SetChannelNum(0);
    right.SetChannelNum(1);
    const std::vector<float> in[2] = {Noise(kBlock, 1), Noise(kBlock, 2)};
    std::vector<float> out[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
    FloatingPointModeGuard guard;
    bool silence = false;
    for (auto _ : state) {
        left.Process(in[0].data(), out[0].data(), kBlock, 1, silence);
        right.Process(in[1].data(), out[1].data(), kBlock, 1, silence);
        benchmark::DoNotOptimize(out[0].data());
        benchmark::DoNotOptimize(out[1].data());
        benchmark::ClobberMemory();
    }
    PerFrame(state);
}

BENCHMARK(BM_UnitRender48000);
BENCHMARK(BM_KernelPair)
    ->Args({32000, 6})
    ->Args({44100, 6})
    ->Args({48000, 6})
    ->Args({96000, 6})
    ->Args({192000, 6})
    ->Args({48000, 0});

} // namespace

BENCHMARK_MAIN();
