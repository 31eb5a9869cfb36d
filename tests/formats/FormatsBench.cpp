// What the plug-in formats add to the cost of a block: the component's own
// render through the host calls, against the LV2 run and the CLAP and VST3
// process of the bundles, all at 48000 Hz in 512-frame blocks of noise with separate
// input and output buffers and the default settings.
#include "ClapHost.h"
#include "FormatTestSupport.h"
#include "Lv2Host.h"
#include "Vst3Host.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

using namespace formats_test;

namespace {

constexpr int kRate = 48000;
constexpr UInt32 kFrames = 512;

Stereo noise() {
    Stereo s;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (UInt32 i = 0; i < kFrames; ++i) {
        s.left.push_back(d(random));
        s.right.push_back(d(random));
    }
    return s;
}

struct Input {
    const float* channel[2];
};

OSStatus supply(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                AudioBufferList* io) {
    auto* in = static_cast<Input*>(refCon);
    for (UInt32 b = 0; b < io->mNumberBuffers && b < 2; ++b) {
        if (!io->mBuffers[b].mData)
            io->mBuffers[b].mData = const_cast<float*>(in->channel[b]);
        else
            std::memcpy(io->mBuffers[b].mData, in->channel[b], frames * sizeof(float));
        io->mBuffers[b].mDataByteSize = frames * sizeof(float);
    }
    return noErr;
}

struct StereoList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[2];
};

// The component as tarnby drives it.
void BM_ComponentRender(benchmark::State& state) {
    const std::string path = stageDir() + "/lib/Components/Tarnby.component";
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                           static_cast<CFIndex>(path.size()), true);
    AudioComponent c = nullptr;
    if (AudioComponentRegisterBundle(url, &c) != noErr || !c) {
        state.SkipWithError("no component");
        return;
    }
    CFRelease(url);
    AudioUnit unit = nullptr;
    AudioComponentInstanceNew(c, &unit);
    AudioStreamBasicDescription f{};
    f.mSampleRate = kRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
    f.mBytesPerPacket = f.mBytesPerFrame = sizeof(float);
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof f);
    AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, sizeof f);
    UInt32 max = kFrames;
    AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &max, sizeof max);
    Stereo in = noise();
    Input input{{in.left.data(), in.right.data()}};
    AURenderCallbackStruct cb{supply, &input};
    AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb);
    AudioUnitInitialize(unit);
    std::vector<float> outL(kFrames), outR(kFrames);
    Float64 time = 0;
    for (auto _ : state) {
        StereoList list{2, {{1, kFrames * 4, outL.data()}, {1, kFrames * 4, outR.data()}}};
        AudioTimeStamp stamp{};
        stamp.mSampleTime = time;
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        AudioUnitRender(unit, &flags, &stamp, 0, kFrames, reinterpret_cast<AudioBufferList*>(&list));
        benchmark::DoNotOptimize(list.mBuffers[0].mData);
        time += kFrames;
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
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
    Stereo in = noise();
    std::vector<float> outL(kFrames), outR(kFrames);
    for (auto _ : state) {
        p.runBlock(in.left.data(), in.right.data(), outL.data(), outR.data(), kFrames);
        benchmark::DoNotOptimize(outL.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_ClapProcess(benchmark::State& state) {
    static ClapModule module(stageDir() + "/lib/clap/Tarnby.clap");
    ClapInstance p(module, kRate, kFrames);
    if (!p.valid()) {
        state.SkipWithError("no CLAP plug-in");
        return;
    }
    Stereo in = noise();
    std::vector<float> outL(kFrames), outR(kFrames);
    for (auto _ : state) {
        p.processBlock(in.left.data(), in.right.data(), outL.data(), outR.data(), kFrames);
        benchmark::DoNotOptimize(outL.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

// With an empty list of parameter changes, as a host hands one every block.
void BM_Vst3Process(benchmark::State& state) {
    static Vst3Module module(stageDir() + "/lib/vst3/Tarnby.vst3");
    Vst3Instance p(module, kRate, kFrames);
    if (!p.valid()) {
        state.SkipWithError("no VST3 plug-in");
        return;
    }
    Stereo in = noise();
    std::vector<float> outL(kFrames), outR(kFrames);
    Vst3Changes none;
    for (auto _ : state) {
        p.processBlock(in.left.data(), in.right.data(), outL.data(), outR.data(), kFrames, none.get());
        benchmark::DoNotOptimize(outL.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_ComponentRender);
BENCHMARK(BM_Lv2Run);
BENCHMARK(BM_ClapProcess);
BENCHMARK(BM_Vst3Process);

} // namespace

BENCHMARK_MAIN();
