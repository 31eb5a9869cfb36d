// The reference for controllers moved while tarnby live plays: a stereo
// float WAV rendered through the unit with parameters changed between
// renders at given frames, each render ending where the next change is due.
//   live_scheduled_render IN OUT [--set NAME=VALUE]... [--at FRAME NAME=VALUE]...
#include "Component.h"
#include "Settings.h"
#include "Status.h"

#include <AudioUnit/AudioUnit.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Renders a stereo file offline through the unit in steps of at most 512 frames, and cuts a step
// short where a parameter change is due, so that each change starts at its own frame. run() reads
// the arguments, splits the input into two channels and prepares the unit; then, step by step, it
// applies the changes now due, aims the one Source at the current position and renders. The unit
// pulls its input through supply(), which copies from wherever the Source points at that moment.
// main() turns an exception into a message and exit status 1.
struct Source {
    const float* channel[2];
};

extern "C" OSStatus supply(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                           AudioBufferList* io) {
    auto* s = static_cast<Source*>(refCon);
    // Copies from the start of the current step and ignores the time stamp, so the unit has to
    // pull a step's input in one call.
    for (UInt32 b = 0; b < io->mNumberBuffers && b < 2; ++b) {
        // A unit that brings no buffers is refused, not lent the input vectors.
        if (!io->mBuffers[b].mData) return paramErr;
        std::memcpy(io->mBuffers[b].mData, s->channel[b], frames * sizeof(float));
        io->mBuffers[b].mDataByteSize = frames * sizeof(float);
    }
    return noErr;
}

// AudioBufferList declares room for one buffer only. This has the same leading layout with room
// for two, which is what the cast at the render call relies on.
struct Stereo2 {
    UInt32 n;
    AudioBuffer b[2];
};

int run(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IN OUT [--set NAME=VALUE]... [--at FRAME NAME=VALUE]...\n", argv[0]);
        return 2;
    }
    host::Component component = host::locateComponent(TARNBY_TEST_COMPONENT_BUNDLE);
    host::Unit unit(component);
    host::Settings settings;
    // Sorted by frame whatever the order on the command line. Changes at the same frame stay in
    // the order given, so the last one for a parameter wins.
    std::multimap<size_t, std::pair<std::string, std::string>> changes;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) {
            settings.parameters.push_back(host::splitAssignment("--set", argv[++i]));
        } else if (std::strcmp(argv[i], "--at") == 0 && i + 2 < argc) {
            size_t frame = std::strtoul(argv[i + 1], nullptr, 10);
            changes.emplace(frame, host::splitAssignment("--at", argv[i + 2]));
            // Passes over both operands, and the loop's own increment leaves the last one: with
            // --at at index 3, i becomes 5 here and 6 for the next round.
            i += 2;
        } else {
            std::fprintf(stderr, "bad argument %s\n", argv[i]);
            return 2;
        }
    }
    host::applySettings(unit, settings);

    SF_INFO info{};
    SNDFILE* in = sf_open(argv[1], SFM_READ, &info);
    if (!in || info.channels != 2) return 1;
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * 2);
    sf_readf_float(in, interleaved.data(), info.frames);
    sf_close(in);
    const size_t frames = static_cast<size_t>(info.frames);
    std::vector<float> inL(frames), inR(frames), outL(frames), outR(frames);
    for (size_t i = 0; i < frames; ++i) {
        inL[i] = interleaved[2 * i];
        inR[i] = interleaved[2 * i + 1];
    }

    AudioUnit au = unit.get();
    AudioStreamBasicDescription format = host::floatFormat(info.samplerate, 2);
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output})
        host::check(AudioUnitSetProperty(au, kAudioUnitProperty_StreamFormat, scope, 0, &format, sizeof format),
                    "format");
    Source source{};
    // The unit is given the address of source, so moving the two pointers before each render is
    // enough and the property is set only once.
    AURenderCallbackStruct callback{supply, &source};
    host::check(AudioUnitSetProperty(au, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                     sizeof callback),
                "callback");
    host::check(AudioUnitInitialize(au), "initialize");

    const size_t block = 512;
    size_t pos = 0;
    auto change = changes.begin();
    while (pos < frames) {
        // Applies what is due at or before pos. A change at or past the end of the file is never
        // reached, because the outer loop stops first.
        for (; change != changes.end() && change->first <= pos; ++change) {
            AudioUnitParameterID id = host::resolveParameter(unit, change->second.first);
            unit.setParameter(id, std::strtof(change->second.second.c_str(), nullptr));
        }
        size_t end = std::min(frames, pos + block);
        // The loop above leaves only changes beyond pos, so end is greater than pos and each step
        // moves on. With a change at 700 the steps are 0 to 512, 512 to 700, then 700 to 1212.
        if (change != changes.end()) end = std::min(end, change->first);
        const UInt32 n = static_cast<UInt32>(end - pos);
        source.channel[0] = &inL[pos];
        source.channel[1] = &inR[pos];
        Stereo2 list{2, {{1, n * 4, &outL[pos]}, {1, n * 4, &outR[pos]}}};
        AudioTimeStamp stamp{};
        stamp.mSampleTime = static_cast<Float64>(pos);
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        host::check(AudioUnitRender(au, &flags, &stamp, 0, n, reinterpret_cast<AudioBufferList*>(&list)), "render");
        // A unit may answer with pointers to its own memory in place of the buffers it was given;
        // those samples still have to be copied to the output.
        for (int c = 0; c < 2; ++c)
            if (list.b[c].mData != (c ? &outR[pos] : &outL[pos]))
                std::memcpy(c ? &outR[pos] : &outL[pos], list.b[c].mData, n * sizeof(float));
        pos = end;
    }
    AudioUnitUninitialize(au);

    for (size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = outL[i];
        interleaved[2 * i + 1] = outR[i];
    }
    SF_INFO outInfo{};
    outInfo.samplerate = info.samplerate;
    outInfo.channels = 2;
    outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open(argv[2], SFM_WRITE, &outInfo);
    if (!out) return 1;
    sf_writef_float(out, interleaved.data(), static_cast<sf_count_t>(frames));
    sf_close(out);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "live_scheduled_render: %s\n", e.what());
        return 1;
    }
}
