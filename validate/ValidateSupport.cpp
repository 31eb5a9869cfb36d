/*
 * Gives the checks a common bench: a rig that sets up one unit, feeds it known input and collects
 * what it renders, along with helpers that read a unit's properties and compare blocks. Rig::setup
 * comes before Rig::render, as it sets the formats and installs Source::Proc, which the unit calls
 * during a render to pull its input. For unchanged source settings that input depends only on
 * channel and sample time, so the same span can be rendered in different slices and compared bit
 * by bit. Most trouble goes into the Report, but a failed AudioUnitRender is only returned, for
 * the caller to judge.
 */
#include "ValidateSupport.h"
#include "UnitProperty.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace host {
namespace validate {

// Compares field by field and leaves mReserved out. Two NaN rates count as equal; with == alone, a
// format with a NaN rate would differ from itself.
bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    return (a.mSampleRate == b.mSampleRate || (std::isnan(a.mSampleRate) && std::isnan(b.mSampleRate))) &&
           a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags && a.mBytesPerPacket == b.mBytesPerPacket &&
           a.mFramesPerPacket == b.mFramesPerPacket && a.mBytesPerFrame == b.mBytesPerFrame &&
           a.mChannelsPerFrame == b.mChannelsPerFrame && a.mBitsPerChannel == b.mBitsPerChannel;
}

std::string describe(const AudioStreamBasicDescription& f) {
    char text[200];
    std::snprintf(text, sizeof text, "%s %g Hz, %u ch, %u bits, flags 0x%X, %u bytes/frame",
                  fourCC(f.mFormatID).c_str(), f.mSampleRate, f.mChannelsPerFrame, f.mBitsPerChannel, f.mFormatFlags,
                  f.mBytesPerFrame);
    return text;
}

std::string hexText(UInt32 v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// The time is cut to a whole frame, so 100.0 and 100.7 give the same sample.
float inputSample(UInt32 channel, Float64 sampleTime) {
    // A 64-bit mix of the frame index and the channel: white enough, and the
    // same wherever and however often it is asked.
    uint64_t x = static_cast<uint64_t>(static_cast<int64_t>(sampleTime)) * 0x9E3779B97F4A7C15ull +
                 channel * 0xD1B54A32D192ED03ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    // The top 24 bits, divided by 2^24, give a value from 0 up to but not including 1, so the
    // result lies in [-0.5, 0.5). Frame 0 of channel 0 mixes to 0 and gives -0.5.
    return static_cast<float>(static_cast<double>(x >> 40) / static_cast<double>(1ull << 24) - 0.5);
}

OSStatus Source::Proc(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* time, UInt32, UInt32 frames,
                      AudioBufferList* data) {
    auto* self = static_cast<Source*>(refCon);
    // Counts every call, refused ones included. Relaxed order is enough for a plain counter that
    // guards no other data.
    self->pulls.fetch_add(1, std::memory_order_relaxed);
    if (!time || !data) return paramErr;
    for (UInt32 b = 0; b < data->mNumberBuffers; ++b) {
        AudioBuffer& buffer = data->mBuffers[b];
        // Refuses a buffer that is missing or too small for the frames asked for, rather than
        // write past its end.
        if (!buffer.mData || buffer.mDataByteSize < frames * sizeof(float)) return paramErr;
        auto* out = static_cast<float*>(buffer.mData);
        for (UInt32 i = 0; i < frames; ++i) {
            // Each buffer holds one channel, so b serves as the channel number. Noise is scaled by
            // gain, the impulse is a 1 at sample time 0 in every channel, and any other kind is
            // silent.
            Float64 t = time->mSampleTime + i;
            float x = 0.0f;
            if (self->kind == Noise)
                x = self->gain * inputSample(b, t);
            else if (self->kind == Impulse)
                x = t == 0 ? 1.0f : 0.0f;
            // The NaN replaces a single sample, in the first buffer only, whatever the kind of
            // source.
            out[i] = (b == 0 && t == self->nanAt) ? std::nanf("") : x;
        }
        buffer.mDataByteSize = frames * sizeof(float);
    }
    return noErr;
}

// Picks a channel count that works for both input and output. A fixed count wins over a wildcard
// even when listed later: {-1,-1} then {1,1} gives 1, while {-1,-1} alone gives 2. Failing both,
// the current output format decides if it has 1 to 64 channels, and otherwise the answer is 2.
UInt32 channelsFor(AudioUnit au) {
    std::vector<AUChannelInfo> configs;
    if (readPropertyArray(au, kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0,
                          kMaxChannelConfigurations, "channel configurations", configs) == noErr) {
        for (const AUChannelInfo& c : configs)
            if (c.inChannels > 0 && c.inChannels == c.outChannels) return static_cast<UInt32>(c.inChannels);
        for (const AUChannelInfo& c : configs)
            if (c.inChannels < 0 && c.outChannels < 0) return 2;
    }
    AudioStreamBasicDescription f{};
    UInt32 size = sizeof f;
    if (AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, &size) == noErr &&
        f.mChannelsPerFrame > 0 && f.mChannelsPerFrame <= 64)
        return f.mChannelsPerFrame;
    return 2;
}

std::vector<Parameter> readParameters(AudioUnit au, Report& r) {
    std::vector<AudioUnitParameterID> ids;
    std::vector<Parameter> out;
    OSStatus status = readPropertyArray(au, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0,
                                        kMaxParameterCount, "parameter list", ids);
    // A unit may have no parameter list at all; that gives an empty result and no failure, unlike
    // other errors.
    if (status == kAudioUnitErr_InvalidProperty) return out; // no parameters
    if (!r.ok(status, "reading the parameter list")) return out;
    for (AudioUnitParameterID id : ids) {
        Parameter p{};
        p.id = id;
        UInt32 size = sizeof p.info;
        if (!r.ok(
                AudioUnitGetProperty(au, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, id, &p.info, &size),
                "reading the info of parameter " + std::to_string(id)))
            continue;
        // The name is copied before the string is released, and released only when the flag hands
        // it to the caller. The pointer is then cleared, since the info kept in the result may no
        // longer own a live string.
        if ((p.info.flags & kAudioUnitParameterFlag_HasCFNameString) && p.info.cfNameString) {
            p.name = toStdString(p.info.cfNameString);
            if (p.info.flags & kAudioUnitParameterFlag_CFNameRelease) CFRelease(p.info.cfNameString);
            p.info.cfNameString = nullptr;
        } else {
            // The array comes from the unit and may lack a terminator, so one is forced before it
            // is read as a C string.
            p.info.name[sizeof p.info.name - 1] = '\0';
            p.name = p.info.name;
        }
        out.push_back(p);
    }
    return out;
}

Rig::Rig(AudioComponent c, double rate, UInt32 channels, UInt32 maxFrames)
    : mInstance(c), mRate(rate), mChannels(channels), mMaxFrames(maxFrames) {}

// Stops at the first step that fails, records it and returns its status. Input and output get the
// same format; the unit isn't initialized here.
OSStatus Rig::setup(Report& r) {
    if (!r.ok(mInstance.status, "opening an instance")) return mInstance.status;
    AudioUnit au = mInstance.au;
    AudioStreamBasicDescription f = floatFormat(mRate, mChannels);
    OSStatus s;
    if (!r.ok(s = AudioUnitSetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof f),
              "setting the input format " + describe(f)))
        return s;
    if (!r.ok(s = AudioUnitSetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, sizeof f),
              "setting the output format " + describe(f)))
        return s;
    if (!r.ok(s = AudioUnitSetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                       &mMaxFrames, sizeof mMaxFrames),
              "setting the maximum frames per slice to " + std::to_string(mMaxFrames)))
        return s;
    // The unit is given the address of mSource and uses it at each pull, so the rig has to stay in
    // place while the unit can render.
    AURenderCallbackStruct cb{Source::Proc, &mSource};
    if (!r.ok(s = AudioUnitSetProperty(au, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                                       sizeof cb),
              "setting the render callback"))
        return s;
    return noErr;
}

// Renders one slice at time t into out. The status returned is AudioUnitRender's alone: a
// malformed answer goes to r and still returns noErr, so callers have to look at both.
OSStatus Rig::render(Float64 t, UInt32 frames, Block& out, bool hostBuffers, Report& r) {
    std::vector<unsigned char> listBytes(sizeof(AudioBufferList) + mChannels * sizeof(AudioBuffer));
    auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
    list->mNumberBuffers = mChannels;
    out.channels.assign(mChannels, std::vector<float>(frames, 0.0f));
    for (UInt32 c = 0; c < mChannels; ++c) {
        list->mBuffers[c].mNumberChannels = 1;
        list->mBuffers[c].mDataByteSize = frames * sizeof(float);
        // A null pointer asks the unit to supply its own memory; otherwise it writes straight into
        // out.
        list->mBuffers[c].mData = hostBuffers ? out.channels[c].data() : nullptr;
    }
    AudioTimeStamp stamp{};
    stamp.mSampleTime = t;
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    OSStatus status = AudioUnitRender(mInstance.au, &flags, &stamp, 0, frames, list);
    // Not recorded in r, so that a check can also provoke an error and expect it.
    if (status != noErr) return status;
    if (list->mNumberBuffers != mChannels) {
        r.fail("a render of " + std::to_string(frames) + " frames answered " + std::to_string(list->mNumberBuffers) +
               " buffers for " + std::to_string(mChannels) + " channels");
        return noErr;
    }
    for (UInt32 c = 0; c < mChannels; ++c) {
        const AudioBuffer& b = list->mBuffers[c];
        if (!b.mData || b.mDataByteSize != frames * sizeof(float)) {
            r.fail("a render of " + std::to_string(frames) + " frames left buffer " + std::to_string(c) +
                   (b.mData ? " with " + std::to_string(b.mDataByteSize) + " bytes" : " without data"));
            return noErr;
        }
        // The unit's own memory may be reused by its next render, so the samples are copied out
        // now.
        if (!hostBuffers) std::memcpy(out.channels[c].data(), b.mData, frames * sizeof(float));
    }
    return noErr;
}

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Keeps the properties in this range that are writable, exactly the size of a float and finite at
// present, each with its current value.
std::vector<std::pair<AudioUnitPropertyID, float>> customControls(AudioUnit au) {
    std::vector<std::pair<AudioUnitPropertyID, float>> custom;
    for (AudioUnitPropertyID id = 64000; id < 64256; ++id) {
        UInt32 size = 0;
        Boolean writable = false;
        float v = 0;
        if (AudioUnitGetPropertyInfo(au, id, kAudioUnitScope_Global, 0, &size, &writable) != noErr || !writable ||
            size != sizeof(float))
            continue;
        UInt32 got = sizeof v;
        if (AudioUnitGetProperty(au, id, kAudioUnitScope_Global, 0, &v, &got) == noErr && std::isfinite(v))
            custom.emplace_back(id, v);
    }
    return custom;
}

// Channels are added as needed and never removed; one that b lacks keeps its length.
void append(Block& all, const Block& b) {
    if (all.channels.size() < b.channels.size()) all.channels.resize(b.channels.size());
    for (size_t c = 0; c < b.channels.size(); ++c)
        all.channels[c].insert(all.channels[c].end(), b.channels[c].begin(), b.channels[c].end());
}

// Searches channel by channel, so the index is from the first channel that has such a sample: 90
// in channel 0 wins over 5 in channel 1. -1 means there is none.
long firstNonFinite(const Block& b) {
    for (const auto& ch : b.channels)
        for (size_t i = 0; i < ch.size(); ++i)
            if (!std::isfinite(ch[i])) return static_cast<long>(i);
    return -1;
}

// Gives the earliest differing frame over all channels, 12 if they first differ at 40 and 12, or
// -1 for equal blocks. Blocks of different shape give 0.
long firstDifference(const Block& a, const Block& b) {
    if (a.channels.size() != b.channels.size()) return 0;
    long first = -1;
    for (size_t c = 0; c < a.channels.size(); ++c) {
        if (a.channels[c].size() != b.channels[c].size()) return 0;
        for (size_t i = 0; i < a.channels[c].size(); ++i)
            if (std::memcmp(&a.channels[c][i], &b.channels[c][i], sizeof(float)) != 0) {
                if (first < 0 || static_cast<long>(i) < first) first = static_cast<long>(i);
                break;
            }
    }
    return first;
}

// The value still belongs to the dictionary: it isn't retained, so the caller must not release it
// or use it after the dictionary is gone.
CFTypeRef entryValue(CFDictionaryRef d, const char* key) {
    CFRef k(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
    const void* v = nullptr;
    return CFDictionaryGetValueIfPresent(d, k.get(), &v) ? v : nullptr;
}

// The property's data is the reference itself, hence the address of state and the size of a
// pointer.
OSStatus restoreState(AudioUnit au, CFTypeRef state) {
    return AudioUnitSetProperty(au, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, sizeof state);
}

} // namespace validate
} // namespace host
