// What the checks of tarnby validate share: an instance, stream formats, a
// deterministic input signal pulled through the render callback, and renders
// into per-channel buffers. Everything goes through the platform's C calls.
#ifndef TARNBY_VALIDATE_VALIDATESUPPORT_H
#define TARNBY_VALIDATE_VALIDATESUPPORT_H

#include "Validate.h"

#include <AudioToolbox/AudioToolbox.h>

#include <atomic>
#include <string>
#include <vector>

namespace host {
namespace validate {

// The rate and block size the checks run at unless a check says otherwise.
constexpr double kRate = 48000;
constexpr UInt32 kBlock = 512;

// One open instance, closed on destruction.
class Instance {
public:
    explicit Instance(AudioComponent c) {
        status = AudioComponentInstanceNew(c, &au);
        if (status != noErr) au = nullptr;
    }
    ~Instance() {
        if (au) AudioComponentInstanceDispose(au);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    AudioUnit au = nullptr;
    OSStatus status = noErr;
};

// floatFormat(rate, channels): Component.h.
bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b);
std::string describe(const AudioStreamBasicDescription& f);
std::string hexText(UInt32 v);

// The input every check plays: noise of amplitude 0.5, a function of channel
// and sample time only, so that two instances fed the same times hear the same.
float inputSample(UInt32 channel, Float64 sampleTime);

// The render callback's end: writes inputSample() times gain for the times
// asked, or one NaN at nanAt; or, as kind says, one full-scale sample at time
// 0 and silence after it, or silence throughout. Counts its calls.
struct Source {
    enum Kind {
        Noise,
        Impulse,
        Silence
    };
    Kind kind = Noise;
    float gain = 1.0f;
    Float64 nanAt = -1;
    std::atomic<unsigned long> pulls{0};
    static OSStatus Proc(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                         UInt32 frames, AudioBufferList* data);
};

// The channel count to run the unit at: the first equal input/output pair it
// lists, 2 when it accepts any, else its default output's count.
UInt32 channelsFor(AudioUnit au);

// The unit's global parameters: IDs from the list, with their info.
struct Parameter {
    AudioUnitParameterID id;
    AudioUnitParameterInfo info;
    std::string name;
};
// status != noErr when the list or an info cannot be read (reported to r).
std::vector<Parameter> readParameters(AudioUnit au, Report& r);

struct Block {
    std::vector<std::vector<float>> channels;
};

// An instance set up to render: formats, maximum frames, the callback.
class Rig {
public:
    Rig(AudioComponent c, double rate, UInt32 channels, UInt32 maxFrames);
    // noErr when the formats, the maximum and the callback were all accepted.
    OSStatus setup(Report& r);
    OSStatus initialize() { return AudioUnitInitialize(mInstance.au); }
    // Renders frames at sample time t; hostBuffers: the host gives the output
    // memory, else it asks the unit for it (data pointers NULL). Reports a
    // buffer list the unit leaves in a wrong shape.
    OSStatus render(Float64 t, UInt32 frames, Block& out, bool hostBuffers, Report& r);
    AudioUnit au() const { return mInstance.au; }
    Source& source() { return mSource; }
    UInt32 channels() const { return mChannels; }
    double rate() const { return mRate; }

private:
    Instance mInstance;
    double mRate;
    UInt32 mChannels, mMaxFrames;
    Source mSource;
};

// "%g" of v.
std::string num(double v);

// The value under key in d, or NULL.
CFTypeRef entryValue(CFDictionaryRef d, const char* key);

// Gives the unit a saved state (its class-info property).
OSStatus restoreState(AudioUnit au, CFTypeRef state);

// A property listener for the maximum frames per slice, and an event
// listener, that count their calls.
struct Heard {
    std::atomic<int> calls{0};
    AudioUnit unit = nullptr;
    std::atomic<bool> wrong{false};
    static void Proc(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement) {
        auto* self = static_cast<Heard*>(refCon);
        if (unit != self->unit || id != kAudioUnitProperty_MaximumFramesPerSlice || scope != kAudioUnitScope_Global)
            self->wrong = true;
        ++self->calls;
    }
};

struct HeardEvent {
    std::atomic<int> calls{0};
    static void Proc(void* refCon, void*, const AudioUnitEvent*, UInt64, AudioUnitParameterValue) {
        ++static_cast<HeardEvent*>(refCon)->calls;
    }
};

// Writable custom properties of one float (IDs 64000 to 64255) and their
// values: the unit's own controls.
std::vector<std::pair<AudioUnitPropertyID, float>> customControls(AudioUnit au);

// Appends b to all, channel by channel.
void append(Block& all, const Block& b);
// Index of the first non-finite sample, or -1.
long firstNonFinite(const Block& b);
// The first frame where a and b differ bit for bit, or -1 (also for different shapes: 0).
long firstDifference(const Block& a, const Block& b);

} // namespace validate
} // namespace host

#endif
