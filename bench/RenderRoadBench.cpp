// The render road alone: AudioUnitRender of 512 frames at 48000 Hz, stereo,
// input from a render callback, through an effect whose kernels do nothing
// but read their parameters. Set against unit_bench's whole-unit figure, it
// is the road's share of a render. Cases: in place into the host's buffers
// (the usual host), into the unit's own buffers (NULL pointers), out of
// place, with a render notification registered, with a source that hands
// back buffers of its own, and with a source that writes nothing (the road
// and the kernels' parameter reads, without the source's own copying).
#include "BundleRegistration.h"
#include "StereoRender.h"
#include "StreamFormats.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UInt32 kBlock = 512;

struct Input {
    std::vector<float> own[2] = {std::vector<float>(kBlock, 0.25f), std::vector<float>(kBlock, -0.25f)};
    bool handBackOwn = false;
    bool write = true;
    static OSStatus Proc(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                         AudioBufferList* io)
    {
        Input& in = *static_cast<Input*>(refCon);
        for (UInt32 b = 0; b < io->mNumberBuffers && b < 2; ++b) {
            if (in.handBackOwn)
                io->mBuffers[b].mData = in.own[b].data();
            else if (in.write)
                std::memcpy(io->mBuffers[b].mData, in.own[b].data(), frames * sizeof(float));
        }
        return noErr;
    }
};

OSStatus Notify(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32, AudioBufferList*)
{
    return noErr;
}

enum Case {
    kHostBuffers,
    kUnitBuffers,
    kNotInPlace,
    kWithNotification,
    kSourceBuffers,
    kIdleSource
};

void BM_RenderRoad48000(benchmark::State& state)
{
    const Case c = static_cast<Case>(state.range(0));
    AudioComponent component = nullptr;
    const OSStatus registered = testsupport::RegisterBundle(ROAD_UNIT_BUNDLE, &component);
    AudioUnit unit = nullptr;
    if (registered != noErr || component == nullptr || AudioComponentInstanceNew(component, &unit) != noErr) {
        state.SkipWithError("cannot open the component");
        return;
    }
    const AudioStreamBasicDescription f = testsupport::FloatFormat(48000.0);
    Input input;
    input.handBackOwn = c == kSourceBuffers;
    input.write = c != kIdleSource;
    AURenderCallbackStruct callback{&Input::Proc, &input};
    const UInt32 inPlace = c == kNotInPlace ? 0 : 1;
    bool ok =
        AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof f) == noErr &&
        AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, sizeof f) == noErr &&
        AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                             sizeof callback) == noErr &&
        AudioUnitSetProperty(unit, kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0, &inPlace,
                             sizeof inPlace) == noErr &&
        AudioUnitInitialize(unit) == noErr;
    if (ok && c == kWithNotification) ok = AudioUnitAddRenderNotify(unit, &Notify, nullptr) == noErr;
    std::vector<float> left(kBlock), right(kBlock);
    hostkit::StereoBufferList list{2, {{1, kBlock * 4, nullptr}, {1, kBlock * 4, nullptr}}};
    AudioTimeStamp ts{};
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    for (auto _ : state) {
        if (!ok) break;
        AudioUnitRenderActionFlags flags = 0;
        list.mBuffers[0].mData = c == kUnitBuffers ? nullptr : left.data();
        list.mBuffers[1].mData = c == kUnitBuffers ? nullptr : right.data();
        list.mBuffers[0].mDataByteSize = list.mBuffers[1].mDataByteSize = kBlock * 4;
        if (AudioUnitRender(unit, &flags, &ts, 0, kBlock, list.list()) != noErr) {
            ok = false;
            break;
        }
        ts.mSampleTime += kBlock;
        benchmark::DoNotOptimize(list.mBuffers[0].mData);
        benchmark::ClobberMemory();
    }
    if (!ok) state.SkipWithError("the unit refused a call");
    AudioComponentInstanceDispose(unit);
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RenderRoad48000)
    ->ArgName("case")
    ->Arg(kHostBuffers)
    ->Arg(kUnitBuffers)
    ->Arg(kNotInPlace)
    ->Arg(kWithNotification)
    ->Arg(kSourceBuffers)
    ->Arg(kIdleSource);

} // namespace

BENCHMARK_MAIN();
