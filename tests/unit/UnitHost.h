// What a host does with the component, for the tests: find it through the
// registry, open instances, feed input through a render callback, render.
#ifndef TARNBY_TESTS_UNITHOST_H
#define TARNBY_TESTS_UNITHOST_H

#include "BundleRegistration.h"
#include "StreamFormats.h"
#include "TarnbyIdentity.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace unithost {

// Wraps the host's side of the audio unit calls. Tarnby() registers the bundle on first use and
// hands out the same component afterwards; Instance opens a unit from it and closes it in its
// destructor. Connect gives the unit a Source by address, and Render then makes the unit pull
// samples through Source::Proc, so the Source has to outlive the rendering. Setters that a test
// may expect to fail return the status, while the getters report a failure themselves.
inline AudioComponentDescription TarnbyDescription()
{
    // Zeroed flags and mask leave a search to match on the three codes.
    AudioComponentDescription d{};
    d.componentType = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_TYPE);
    d.componentSubType = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_SUBTYPE);
    d.componentManufacturer = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_MANUFACTURER);
    return d;
}

// Registers a bundle by its path; the first component it holds.
inline AudioComponent RegisterBundle(const std::string& path)
{
    AudioComponent component = nullptr;
    EXPECT_EQ(testsupport::RegisterBundle(path, &component), noErr) << path;
    return component;
}

// The built component, registered once per process.
inline AudioComponent Tarnby()
{
    // Initialized once even when several threads arrive together. A failed registration is kept
    // too: there is no second try in this process.
    static AudioComponent component = RegisterBundle(TARNBY_COMPONENT_BUNDLE_PATH);
    return component;
}

// Despite the name, other channel counts and interleaving can be asked for; the format tests use
// them for the refused cases.
inline AudioStreamBasicDescription StereoFloat(Float64 rate, UInt32 channels = 2, bool interleaved = false)
{
    return testsupport::FloatFormat(rate, channels, interleaved);
}

// Input for the unit: two channels of samples, handed out in order.
struct Source {
    std::vector<float> channel[2];
    std::size_t position = 0;
    OSStatus failWith = noErr;
    bool silent = false;
    int calls = 0;

    static OSStatus Proc(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32, UInt32 frames,
                         AudioBufferList* io)
    {
        Source& s = *static_cast<Source*>(refCon);
        ++s.calls;
        // A failing call is counted, but leaves the buffers and the position as they were.
        if (s.failWith != noErr) return s.failWith;
        for (UInt32 b = 0; b < io->mNumberBuffers && b < 2; ++b) {
            float* dst = static_cast<float*>(io->mBuffers[b].mData);
            for (UInt32 i = 0; i < frames; ++i) {
                const std::size_t at = s.position + i;
                // Past the end comes silence: with 6 samples, position 5 and 4 frames, one sample
                // and three zeros. An empty Source is therefore silent input.
                dst[i] = at < s.channel[b].size() ? s.channel[b][at] : 0.0f;
            }
        }
        // The flag comes on top of the samples written above, not in place of them, so a test can
        // vary it alone.
        if (s.silent) *flags |= kAudioUnitRenderAction_OutputIsSilence;
        s.position += frames;
        return noErr;
    }
};

// One open instance, closed at the end of the test.
class Instance {
public:
    Instance()
    {
        AudioComponent c = Tarnby();
        // An expectation, since a fatal assertion cannot be used in a constructor.
        EXPECT_NE(c, nullptr);
        if (c != nullptr) {
            EXPECT_EQ(AudioComponentInstanceNew(c, &mUnit), noErr);
        }
    }
    ~Instance()
    {
        if (mUnit != nullptr) {
            EXPECT_EQ(AudioComponentInstanceDispose(mUnit), noErr);
        }
    }
    // A copy would dispose of the same unit twice.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    AudioUnit get() const { return mUnit; }
    operator AudioUnit() const { return mUnit; }

    OSStatus SetFormat(AudioUnitScope scope, const AudioStreamBasicDescription& f) const
    {
        return AudioUnitSetProperty(mUnit, kAudioUnitProperty_StreamFormat, scope, 0, &f, sizeof f);
    }
    AudioStreamBasicDescription Format(AudioUnitScope scope) const
    {
        AudioStreamBasicDescription f{};
        UInt32 size = sizeof f;
        EXPECT_EQ(AudioUnitGetProperty(mUnit, kAudioUnitProperty_StreamFormat, scope, 0, &f, &size), noErr);
        return f;
    }
    OSStatus SetUInt32(AudioUnitPropertyID id, UInt32 value) const
    {
        return AudioUnitSetProperty(mUnit, id, kAudioUnitScope_Global, 0, &value, sizeof value);
    }
    float Parameter(AudioUnitParameterID id) const
    {
        // An unlikely start value, so that a get which reports success but writes nothing is
        // noticed.
        AudioUnitParameterValue v = -12345.0f;
        EXPECT_EQ(AudioUnitGetParameter(mUnit, id, kAudioUnitScope_Global, 0, &v), noErr);
        return v;
    }
    void SetParameter(AudioUnitParameterID id, float value) const
    {
        EXPECT_EQ(AudioUnitSetParameter(mUnit, id, kAudioUnitScope_Global, 0, value, 0), noErr);
    }
    float Band(UInt32 band) const
    {
        Float32 v = -12345.0f;
        UInt32 size = sizeof v;
        EXPECT_EQ(AudioUnitGetProperty(mUnit, kProperty_Band0 + band, kAudioUnitScope_Global, 0, &v, &size), noErr);
        return v;
    }
    OSStatus SetBand(UInt32 band, Float32 value) const
    {
        return AudioUnitSetProperty(mUnit, kProperty_Band0 + band, kAudioUnitScope_Global, 0, &value, sizeof value);
    }

    // Input through a render callback on input element 0.
    void Connect(Source& source) const
    {
        AURenderCallbackStruct cb{&Source::Proc, &source};
        EXPECT_EQ(
            AudioUnitSetProperty(mUnit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb),
            noErr);
    }

    // Renders into the host's buffers (or the unit's own when out is null).
    OSStatus Render(UInt32 frames, Float64 sampleTime, float* left, float* right,
                    AudioUnitRenderActionFlags* flagsOut = nullptr, AudioBufferList* listOut = nullptr) const
    {
        // AudioBufferList declares one buffer, so room for two is laid out by hand in the same
        // order. A channel is a buffer of 4-byte floats: 512 frames give 2048 bytes.
        struct {
            UInt32 mNumberBuffers;
            AudioBuffer mBuffers[2];
        } list{2, {{1, UInt32(frames * 4), left}, {1, UInt32(frames * 4), right}}};
        AudioTimeStamp ts{};
        ts.mSampleTime = sampleTime;
        ts.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        AudioBufferList* abl = reinterpret_cast<AudioBufferList*>(&list);
        const OSStatus err = AudioUnitRender(mUnit, &flags, &ts, 0, frames, abl);
        if (flagsOut) *flagsOut = flags;
        // Copies both buffers, so listOut must point to room for two. With null left and right
        // this is how the caller learns where the unit put its samples.
        if (listOut) std::memcpy(listOut, abl, sizeof list);
        return err;
    }

    // Renders `frames` frames in blocks of `block`, into whole-length outputs.
    OSStatus RenderAll(std::size_t frames, UInt32 block, std::vector<float>& left, std::vector<float>& right,
                       Float64 startTime = 0) const
    {
        left.assign(frames, 0.0f);
        right.assign(frames, 0.0f);
        // 5000 frames in blocks of 512 make nine full blocks and a last one of 392. The sample
        // time advances with the frames, because a repeated time would not render anew.
        for (std::size_t at = 0; at < frames; at += block) {
            const UInt32 n = UInt32(std::min<std::size_t>(block, frames - at));
            const OSStatus err = Render(n, startTime + Float64(at), left.data() + at, right.data() + at);
            // Blocks after the failed one keep the zeros assigned above.
            if (err != noErr) return err;
        }
        return noErr;
    }

private:
    AudioUnit mUnit = nullptr;
};

} // namespace unithost

#endif
