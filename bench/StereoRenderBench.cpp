// Hand over or copy: what a host's input callback costs under each rule, for
// the one render helper (hostkit/StereoRender.h) to take one. A unit asks for
// its input either with buffers of its own, into which both rules copy, or
// with none, where handing over sets two pointers and copying fills the
// helper's scratch. Two small units show both, each passing its input
// through; the helper itself (the copy rule, with its checks) runs beside
// the two rules written out bare. 512 frames a render at 48000 Hz.
#include "StereoRender.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr UInt32 kBlock = 512;
// Capacity of each of PassUnit's own buffers. Setting the maximum frames above this is refused,
// which keeps an accepted render inside them.
constexpr UInt32 kMost = 4096;

// Packs four characters into a code, first character in the top byte: "Bnch" gives 0x426E6368. The
// array reference of five counts the terminating zero, so a literal of another length does not
// compile.
constexpr OSType Code(const char (&c)[5])
{
    // Going through UInt8 first keeps a character with its high bit set from sign-extending over
    // the bytes beside it.
    return OSType(UInt8(c[0])) << 24 | OSType(UInt8(c[1])) << 16 | OSType(UInt8(c[2])) << 8 | OSType(UInt8(c[3]));
}

// A pass-through unit, called through the entry point as any component is.
struct PassUnit {
    AURenderCallbackStruct source{};
    UInt32 maxFrames = 1156;
    float own[2][kMost];
};

// The flag is fixed at compile time, so the two instantiations are separate entry points, each
// registered under its own subtype. A call's arguments sit in params in order: for the property
// calls the id is at 0 and the data pointer at 3.
template <bool kOffersBuffers>
ComponentResult PassEntry(ComponentParameters* p, void* storage)
{
    auto* unit = static_cast<PassUnit*>(storage);
    switch (p->what) {
    case kComponentOpenSelect:
        // The storage set here comes back as the second argument of later calls on this instance,
        // until the close call deletes it.
        SetComponentInstanceStorage(reinterpret_cast<ComponentInstance>(p->params[0]),
                                    reinterpret_cast<Handle>(new PassUnit));
        return noErr;
    case kComponentCloseSelect: delete unit; return noErr;
    case kAudioUnitInitializeSelect:
    case kAudioUnitUninitializeSelect: return noErr;
    case kAudioUnitGetPropertySelect:
        if (static_cast<AudioUnitPropertyID>(p->params[0]) != kAudioUnitProperty_MaximumFramesPerSlice)
            return kAudioUnitErr_InvalidProperty;
        *reinterpret_cast<UInt32*>(p->params[3]) = unit->maxFrames;
        *reinterpret_cast<UInt32*>(p->params[4]) = sizeof(UInt32);
        return noErr;
    case kAudioUnitSetPropertySelect: {
        const void* data = reinterpret_cast<const void*>(p->params[3]);
        switch (static_cast<AudioUnitPropertyID>(p->params[0])) {
        case kAudioUnitProperty_SetRenderCallback:
            unit->source = *static_cast<const AURenderCallbackStruct*>(data);
            return noErr;
        case kAudioUnitProperty_MaximumFramesPerSlice: {
            const UInt32 n = *static_cast<const UInt32*>(data);
            if (n > kMost) return kAudioUnitErr_TooManyFramesToProcess;
            unit->maxFrames = n;
            return noErr;
        }
        // Other properties are accepted and ignored, so a host's further set-up calls do not fail
        // here.
        default: return noErr;
        }
    }
    case kAudioUnitRenderSelect: {
        const UInt32 frames = static_cast<UInt32>(p->params[3]);
        auto* out = reinterpret_cast<AudioBufferList*>(p->params[4]);
        // The frame limit protects own: maxFrames never exceeds kMost, so the source can write
        // frames samples into either buffer.
        if (frames > unit->maxFrames || !unit->source.inputProc) return kAudioUnitErr_TooManyFramesToProcess;
        hostkit::StereoBufferList in;
        in.mNumberBuffers = 2;
        // For 512 frames each buffer is announced as 2048 bytes. With a null pointer the source
        // must supply mData itself, because the output step below reads it back from this list.
        for (int c = 0; c < 2; ++c)
            in.mBuffers[c] = AudioBuffer{1, frames * 4, kOffersBuffers ? unit->own[c] : nullptr};
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus status =
            unit->source.inputProc(unit->source.inputProcRefCon, &flags,
                                   reinterpret_cast<const AudioTimeStamp*>(p->params[1]), 0, frames, in.list());
        if (status != noErr) return status;
        // The benchmark's callers that bring output buffers pay one copy per channel here under
        // either rule. With no buffers offered, handing over therefore costs one copy per channel
        // in all and copying two; with buffers offered, both cost two.
        for (int c = 0; c < 2; ++c) {
            if (!out->mBuffers[c].mData)
                out->mBuffers[c].mData = in.mBuffers[c].mData;
            else
                std::memcpy(out->mBuffers[c].mData, in.mBuffers[c].mData, frames * 4);
        }
        return noErr;
    }
    default: return badComponentSelector;
    }
}

// Looks in the registry first, so each subtype is registered once per process and later runs reuse
// it. Returns null on failure; otherwise the caller must dispose of the instance.
AudioUnit OpenPassUnit(bool offersBuffers)
{
    AudioComponentDescription d{kAudioUnitType_Effect, Code(offersBuffers ? "pown" : "pnul"), Code("Bnch"), 0, 0};
    AudioComponent c = AudioComponentFindNext(nullptr, &d);
    if (!c) {
        CFStringRef name = CFStringCreateWithCString(nullptr, "Bench: pass", kCFStringEncodingUTF8);
        c = AudioComponentRegister(&d, name, 1, offersBuffers ? PassEntry<true> : PassEntry<false>);
        CFRelease(name);
    }
    AudioUnit unit = nullptr;
    if (!c || AudioComponentInstanceNew(c, &unit) != noErr) return nullptr;
    return unit;
}

// The two rules written out bare, as the hosts had them before the helper.
struct Lent {
    // Neither array owns its samples. HandOver uses only channel; Copy also needs scratch, with
    // room for as many frames as are rendered.
    const float* channel[2];
    float* scratch[2];
};

OSStatus HandOver(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                  AudioBufferList* io)
{
    auto* in = static_cast<Lent*>(refCon);
    for (UInt32 b = 0; b < io->mNumberBuffers && b < 2; ++b) {
        AudioBuffer& buffer = io->mBuffers[b];
        // A null pointer is answered with the host's own samples, so the unit must only read them.
        // When the buffer already is the input there is nothing to move, and memcpy must not be
        // given overlapping ranges.
        if (!buffer.mData)
            buffer.mData = const_cast<float*>(in->channel[b]);
        else if (buffer.mData != in->channel[b])
            std::memcpy(buffer.mData, in->channel[b], frames * sizeof(float));
        buffer.mDataByteSize = frames * sizeof(float);
    }
    return noErr;
}

OSStatus Copy(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
              AudioBufferList* io)
{
    auto* in = static_cast<Lent*>(refCon);
    for (UInt32 b = 0; b < io->mNumberBuffers && b < 2; ++b) {
        AudioBuffer& buffer = io->mBuffers[b];
        // The unit gets scratch rather than the input itself, so it could write to the buffer
        // without changing the host's samples. The copy below then runs for this case too.
        if (!buffer.mData) buffer.mData = in->scratch[b];
        if (buffer.mData != in->channel[b]) std::memcpy(buffer.mData, in->channel[b], frames * sizeof(float));
        buffer.mDataByteSize = frames * sizeof(float);
    }
    return noErr;
}

enum Rule {
    kHandOver,
    kCopy,
    kHelper
};

// range(0): 0, the unit offers no buffers; 1, it offers its own. range(1): the rule.
void BM_InputRule(benchmark::State& state)
{
    const bool offers = state.range(0) != 0;
    const Rule rule = static_cast<Rule>(state.range(1));
    AudioUnit unit = OpenPassUnit(offers);
    if (!unit) {
        state.SkipWithError("cannot open the unit");
        return;
    }
    std::vector<float> in[2] = {std::vector<float>(kBlock, 0.25f), std::vector<float>(kBlock, -0.25f)};
    std::vector<float> out[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
    std::vector<float> scratch[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
    hostkit::StereoRender helper(unit);
    Lent lent{{in[0].data(), in[1].data()}, {scratch[0].data(), scratch[1].data()}};
    bool ok = helper.configure(48000.0, kBlock) == noErr && AudioUnitInitialize(unit) == noErr;
    // The helper is configured for every rule, so all runs share the same set-up. PassUnit keeps a
    // single source, so the callback set here replaces whatever was set before.
    if (ok && rule != kHelper) {
        AURenderCallbackStruct callback{rule == kHandOver ? HandOver : Copy, &lent};
        ok = AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                  sizeof callback) == noErr;
    }
    AudioTimeStamp ts{};
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    for (auto _ : state) {
        // A failed render clears ok, and the next pass stops here; a failure in the last pass is
        // caught after the loop.
        if (!ok) break;
        if (rule == kHelper) {
            ok = helper.renderPiece(in[0].data(), in[1].data(), out[0].data(), out[1].data(), kBlock) == noErr;
        } else {
            // Rebuilt for each render, since a unit may change the pointers and sizes in the list
            // it is given.
            hostkit::StereoBufferList list{2, {{1, kBlock * 4, out[0].data()}, {1, kBlock * 4, out[1].data()}}};
            AudioUnitRenderActionFlags flags = 0;
            ok = AudioUnitRender(unit, &flags, &ts, 0, kBlock, list.list()) == noErr;
            ts.mSampleTime += kBlock;
        }
        benchmark::DoNotOptimize(out[0].data());
        benchmark::DoNotOptimize(out[1].data());
        benchmark::ClobberMemory();
    }
    if (!ok) state.SkipWithError("the unit refused a call");
    // The outputs start at zero and the channels carry opposite signs, so a render that wrote
    // nothing or swapped the channels fails this test. Exact comparison works because 0.25 is
    // exact in a float and the samples are only passed through.
    if (ok && (out[0][kBlock - 1] != 0.25f || out[1][kBlock - 1] != -0.25f))
        state.SkipWithError("the input did not come through");
    AudioComponentInstanceDispose(unit);
    // The rate is frames per second, and inverting it gives time per frame: 1000 renders of 512
    // frames in 1.024 ms come out as 2 ns.
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_InputRule)
    ->ArgNames({"offers", "rule"})
    ->Args({0, kHandOver})
    ->Args({0, kCopy})
    ->Args({0, kHelper})
    ->Args({1, kHandOver})
    ->Args({1, kCopy})
    ->Args({1, kHelper});

} // namespace

BENCHMARK_MAIN();
