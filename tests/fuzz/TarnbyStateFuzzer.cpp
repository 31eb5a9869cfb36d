// Arbitrary bytes as a saved state of the real Tarnby unit, restored as a host
// restores a preset: read as a property list and set as the class-info
// property, and as the parameter blob of an otherwise valid state. A restore
// stores any float it is given, so after each one the unit renders: the
// engine must take every restored value (NaN, infinities, delays far out of
// range) without fault. Whatever is accepted must save, restore into a fresh
// unit and save again to an equal state.
#include "FuzzPlatform.h"
#include "Tarnby.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr UInt32 kFrames = 256;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "Tarnby state fuzzer: %s\n", what);
        std::abort();
    }
}

OSStatus Input(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp* time, UInt32, UInt32 frames,
               AudioBufferList* data)
{
    for (UInt32 b = 0; b < data->mNumberBuffers; ++b) {
        auto* out = static_cast<float*>(data->mBuffers[b].mData);
        for (UInt32 i = 0; i < frames; ++i)
            out[i] = ((static_cast<UInt32>(time->mSampleTime) + i) % 97 == 0) ? 0.5f : 0.0f;
    }
    return noErr;
}

CFPropertyListRef Save(Tarnby& unit)
{
    CFPropertyListRef state = nullptr;
    Check(unit.SaveState(&state) == noErr && state != nullptr, "SaveState failed");
    return state;
}

// Two blocks through the render road, as a host plays after a restore.
void Play(Tarnby& unit)
{
    AURenderCallbackStruct cb{Input, nullptr};
    Check(unit.DispatchSetProperty(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb)) ==
              noErr,
          "the render callback is refused");
    std::vector<float> left(kFrames), right(kFrames);
    for (int block = 0; block < 2; ++block) {
        struct {
            UInt32 count;
            AudioBuffer buffers[2];
        } list{2, {{1, kFrames * sizeof(float), left.data()}, {1, kFrames * sizeof(float), right.data()}}};
        AudioTimeStamp stamp{};
        stamp.mSampleTime = block * kFrames;
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        Check(unit.DoRender(flags, stamp, 0, kFrames, reinterpret_cast<AudioBufferList&>(list)) == noErr,
              "a render after a restore failed");
    }
}

void Exercise(CFPropertyListRef value)
{
    Tarnby running(FuzzInstance());
    running.PostConstructor();
    Check(running.DoInitialize() == noErr, "the unit does not initialize");
    const OSStatus status =
        running.DispatchSetProperty(kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &value, sizeof(value));
    Play(running);

    if (status == noErr) {
        CFPropertyListRef first = Save(running);
        Tarnby fresh(FuzzInstance());
        fresh.PostConstructor();
        Check(fresh.RestoreState(first) == noErr, "a saved state is refused");
        CFPropertyListRef second = Save(fresh);
        Check(CFEqual(first, second), "save, restore, save changed the state");
        CFRelease(second);
        CFRelease(first);
        fresh.PreDestructor();
    }
    running.PreDestructor();
}

void SetNumber(CFMutableDictionaryRef dict, CFStringRef key, SInt32 value)
{
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    CFDictionarySetValue(dict, key, number);
    CFRelease(number);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFDataRef bytes = CFDataCreate(nullptr, data, static_cast<CFIndex>(size));

    CFErrorRef error = nullptr;
    CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, nullptr, &error);
    if (error != nullptr) CFRelease(error);
    if (plist != nullptr) {
        Exercise(plist);
        CFRelease(plist);
    }

    CFMutableDictionaryRef state =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SetNumber(state, CFSTR("version"), 0);
    SetNumber(state, CFSTR("type"), static_cast<SInt32>(kFuzzType));
    SetNumber(state, CFSTR("subtype"), static_cast<SInt32>(kFuzzSubType));
    SetNumber(state, CFSTR("manufacturer"), static_cast<SInt32>(kFuzzManufacturer));
    CFDictionarySetValue(state, CFSTR("data"), bytes);
    Exercise(state);
    CFRelease(state);

    CFRelease(bytes);
    return 0;
}
