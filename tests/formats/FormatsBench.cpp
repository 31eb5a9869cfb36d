// What the plug-in formats add to the cost of a block: the component's own
// render through the host calls, against the LV2 run and the CLAP and VST3
// process of the bundles, all at 48000 Hz in 512-frame blocks of noise with separate
// input and output buffers and the default settings.
#include "ClapHost.h"
#include "FormatTestSupport.h"
#include "Lv2Host.h"
#include "StereoRender.h"
#include "Vst3Host.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>

using namespace formats_test;

namespace {

constexpr int kRate = 48000;
constexpr UInt32 kFrames = 512;

// A block of both channels on cache-line boundaries: where a buffer starts
// inside a line changes what a copy or a vector load of it costs, and left
// to the heap that differs from run to run and from side to side.
struct Block {
    alignas(64) float left[kFrames];
    alignas(64) float right[kFrames];
};

std::unique_ptr<Block> noise() {
    auto s = std::make_unique<Block>();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (UInt32 i = 0; i < kFrames; ++i) {
        s->left[i] = d(random);
        s->right[i] = d(random);
    }
    return s;
}

// The input one block is rendered from.
struct Input {
    const float* channel[2];
};

// The component as tarnby and the plug-ins drive it: the registered bundle,
// set up and rendered into the caller's buffers through hostkit::StereoRender.
class Component {
public:
    Component() : mInput(noise()), mSupply{{mInput->left, mInput->right}} {
        const std::string path = stageDir() + "/lib/Components/Tarnby.component";
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                               static_cast<CFIndex>(path.size()), true);
        AudioComponent c = nullptr;
        const bool registered = AudioComponentRegisterBundle(url, &c) == noErr && c;
        CFRelease(url);
        if (!registered || AudioComponentInstanceNew(c, &mUnit) != noErr) {
            mUnit = nullptr;
            return;
        }
        mStereo.setUnit(mUnit);
        if (mStereo.configure(kRate, kFrames) != noErr) {
            AudioComponentInstanceDispose(mUnit);
            mUnit = nullptr;
            return;
        }
        if (AudioUnitInitialize(mUnit) != noErr) {
            AudioComponentInstanceDispose(mUnit);
            mUnit = nullptr;
        }
    }
    ~Component() {
        if (!mUnit) return;
        AudioUnitUninitialize(mUnit);
        AudioComponentInstanceDispose(mUnit);
    }
    bool valid() const { return mUnit != nullptr; }
    // The input from the caller's block instead of the component's own.
    void takeInputFrom(const Block& in) { mSupply = Input{{in.left, in.right}}; }
    void renderBlock(float* outL, float* outR) {
        mStereo.renderPiece(mSupply.channel[0], mSupply.channel[1], outL, outR, kFrames);
        benchmark::DoNotOptimize(outL);
    }

private:
    std::unique_ptr<Block> mInput;
    Input mSupply;
    AudioUnit mUnit = nullptr;
    hostkit::StereoRender mStereo{nullptr};
};

// The plain benchmarks' loop: one block per iteration.
template <typename OneBlock>
void timeBlocks(benchmark::State& state, OneBlock&& block) {
    for (auto _ : state) block();
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_ComponentRender(benchmark::State& state) {
    Component unit;
    if (!unit.valid()) {
        state.SkipWithError("no component");
        return;
    }
    auto out = std::make_unique<Block>();
    timeBlocks(state, [&] { unit.renderBlock(out->left, out->right); });
}

void BM_Lv2Run(benchmark::State& state) {
    setenv("LV2_PATH", (stageDir() + "/lib/lv2").c_str(), 1);
    static Lv2World world;
    Lv2Instance p(world, kRate, kFrames);
    if (!p.valid()) {
        state.SkipWithError("no LV2 plug-in");
        return;
    }
    p.activate();
    std::unique_ptr<Block> in = noise();
    auto out = std::make_unique<Block>();
    timeBlocks(state, [&] {
        p.runBlock(in->left, in->right, out->left, out->right, kFrames);
        benchmark::DoNotOptimize(out->left);
    });
}

void BM_ClapProcess(benchmark::State& state) {
    static ClapModule module(stageDir() + "/lib/clap/Tarnby.clap");
    ClapInstance p(module, kRate, kFrames);
    if (!p.valid()) {
        state.SkipWithError("no CLAP plug-in");
        return;
    }
    std::unique_ptr<Block> in = noise();
    auto out = std::make_unique<Block>();
    timeBlocks(state, [&] {
        p.processBlock(in->left, in->right, out->left, out->right, kFrames);
        benchmark::DoNotOptimize(out->left);
    });
}

// With an empty list of parameter changes, as a host hands one every block.
void BM_Vst3Process(benchmark::State& state) {
    static Vst3Module module(stageDir() + "/lib/vst3/Tarnby.vst3");
    Vst3Instance p(module, kRate, kFrames);
    if (!p.valid()) {
        state.SkipWithError("no VST3 plug-in");
        return;
    }
    std::unique_ptr<Block> in = noise();
    auto out = std::make_unique<Block>();
    Vst3Changes none;
    timeBlocks(state, [&] {
        p.processBlock(in->left, in->right, out->left, out->right, kFrames, none.get());
        benchmark::DoNotOptimize(out->left);
    });
}

// The component, made before the plug-in (the order in which the component
// against itself leans least), and the blocks both sides read and write.
struct Pairing {
    Component unit;
    std::unique_ptr<Block> in = noise();
    std::unique_ptr<Block> out = std::make_unique<Block>();
    Pairing() { unit.takeInputFrom(*in); }
};

// The same comparison with the two sides taken turn about, block by block,
// each block timed alone: a machine that slows down or is interrupted then
// costs both sides alike, where separate runs can differ by more than the
// few per cent looked for. The per-block times of each side are reported
// (component_ns, plugin_ns) and the plug-in's cost over the component's
// (overhead_pct).
template <typename Run>
void pairedAgainstComponent(benchmark::State& state, Pairing& pair, Run&& plugin) {
    Component& unit = pair.unit;
    Block& out = *pair.out;
    if (!unit.valid()) {
        state.SkipWithError("no component");
        return;
    }
    using Clock = std::chrono::steady_clock;
    constexpr size_t kKept = 1 << 16;
    std::vector<double> unitTimes(kKept), pluginTimes(kKept);
    size_t n = 0;
    auto timed = [](auto&& f) {
        const Clock::time_point t0 = Clock::now();
        f();
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    };
    auto runUnit = [&] { unit.renderBlock(out.left, out.right); };
    auto runPlugin = [&] { plugin(); };
    for (auto _ : state) {
        // Which side goes first alternates, so that neither always finds the
        // caches as the other left them.
        const size_t slot = n % kKept;
        if (n & 1) {
            pluginTimes[slot] = timed(runPlugin);
            unitTimes[slot] = timed(runUnit);
        } else {
            unitTimes[slot] = timed(runUnit);
            pluginTimes[slot] = timed(runPlugin);
        }
        ++n;
    }
    const size_t kept = std::min(n, kKept);
    if (kept == 0) return;
    // The mean of the middle half: blocks hit by an interruption drop out,
    // and the clock's steps average away.
    auto middleMean = [kept](std::vector<double>& v) {
        std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(kept));
        double sum = 0;
        for (size_t i = kept / 4; i < kept - kept / 4; ++i) sum += v[i];
        return sum / static_cast<double>(kept - 2 * (kept / 4));
    };
    const double u = middleMean(unitTimes), p = middleMean(pluginTimes);
    state.counters["component_ns"] = u;
    state.counters["plugin_ns"] = p;
    state.counters["overhead_pct"] = 100.0 * (p / u - 1.0);
}

void BM_Lv2AgainstComponent(benchmark::State& state) {
    Pairing pair;
    setenv("LV2_PATH", (stageDir() + "/lib/lv2").c_str(), 1);
    static Lv2World world;
    Lv2Instance p(world, kRate, kFrames);
    if (!p.valid()) {
        state.SkipWithError("no LV2 plug-in");
        return;
    }
    p.activate();
    // What is timed is the plug-in's run(); the host moves no buffers, so the
    // audio ports are connected once (BM_Lv2Run connects them every block).
    p.connect(pair.in->left, pair.in->right, pair.out->left, pair.out->right);
    pairedAgainstComponent(state, pair, [&] {
        p.run(kFrames);
        benchmark::DoNotOptimize(pair.out->left);
    });
}

void BM_ClapAgainstComponent(benchmark::State& state) {
    Pairing pair;
    static ClapModule module(stageDir() + "/lib/clap/Tarnby.clap");
    ClapInstance p(module, kRate, kFrames);
    if (!p.valid()) {
        state.SkipWithError("no CLAP plug-in");
        return;
    }
    pairedAgainstComponent(state, pair, [&] {
        p.processBlock(pair.in->left, pair.in->right, pair.out->left, pair.out->right, kFrames);
        benchmark::DoNotOptimize(pair.out->left);
    });
}

void BM_Vst3AgainstComponent(benchmark::State& state) {
    Pairing pair;
    static Vst3Module module(stageDir() + "/lib/vst3/Tarnby.vst3");
    Vst3Instance p(module, kRate, kFrames);
    if (!p.valid()) {
        state.SkipWithError("no VST3 plug-in");
        return;
    }
    Vst3Changes none;
    pairedAgainstComponent(state, pair, [&] {
        p.processBlock(pair.in->left, pair.in->right, pair.out->left, pair.out->right, kFrames, none.get());
        benchmark::DoNotOptimize(pair.out->left);
    });
}

// The method against itself: a second instance of the component in the
// plug-in's place, made after the first and reading the same blocks. What it
// reports is the measurement's own lean: where an instance's buffers fall
// changes its speed by a per cent or two.
void BM_ComponentAgainstComponent(benchmark::State& state) {
    Pairing pair;
    Component other;
    other.takeInputFrom(*pair.in);
    pairedAgainstComponent(state, pair, [&] { other.renderBlock(pair.out->left, pair.out->right); });
}

BENCHMARK(BM_ComponentAgainstComponent);
BENCHMARK(BM_ComponentRender);
BENCHMARK(BM_Lv2Run);
BENCHMARK(BM_ClapProcess);
BENCHMARK(BM_Vst3Process);
BENCHMARK(BM_Lv2AgainstComponent);
BENCHMARK(BM_ClapAgainstComponent);
BENCHMARK(BM_Vst3AgainstComponent);

} // namespace

BENCHMARK_MAIN();
