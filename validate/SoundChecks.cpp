// The checks of tarnby validate that listen: each renders the unit two ways
// that must sound alike (or must differ) and compares the output bit for bit,
// so that a fault in the sound itself, not only in the calls around it, fails
// a check any effect has to pass.
#include "UnitProperty.h"
#include "ValidateChecks.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>

namespace host {
namespace validate {
namespace {

using Prepare = std::function<void(AudioUnit)>;

// ok starts false and is set after the last block, so a take cut short by an early return stays
// marked and is not compared.
struct Take {
    Block out;
    bool ok = false;
};

// 0 stands for a unit that would not open. The fault is recorded here, so the checks simply return
// on it.
UInt32 channelsOf(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening an instance")) return 0;
    return channelsFor(probe.au);
}

// frames of the source's signal at rate, in renders of block frames (the last
// one shorter), from a fresh instance that prepare has set up before it was
// initialized.
Take renderTake(const Context& ctx, double rate, UInt32 channels, UInt32 block, UInt32 frames, Report& r,
                const Prepare& prepare = nullptr, Source::Kind kind = Source::Noise, float gain = 1.0f) {
    Take take;
    // The maximum stays at kBlock for smaller blocks and grows just for larger ones, so takes in
    // blocks of 1 and of 64 are set up alike.
    Rig rig(ctx.component.component, rate, channels, std::max<UInt32>(block, kBlock));
    rig.source().kind = kind;
    rig.source().gain = gain;
    if (rig.setup(r) != noErr) return take;
    if (prepare) prepare(rig.au());
    if (!r.ok(rig.initialize(), "initializing at " + num(rate) + " Hz")) return take;
    // done is both the count of frames so far and the next time stamp. 24000 frames in blocks of
    // 512 are 46 full renders and one of 448.
    for (UInt32 done = 0; done < frames;) {
        UInt32 n = std::min(block, frames - done);
        Block b;
        if (!r.ok(rig.render(done, n, b, false, r),
                  "rendering " + std::to_string(n) + " frames at " + num(rate) + " Hz"))
            return take;
        append(take.out, b);
        done += n;
    }
    take.ok = true;
    return take;
}

// A parameter whose range has no width counts as not writable, since there is nowhere to move it.
bool writable(const Parameter& p) {
    return (p.info.flags & kAudioUnitParameterFlag_IsWritable) && p.info.maxValue > p.info.minValue;
}

// The end of the range farther from the default: the largest move there is.
float farEnd(const Parameter& p) {
    // For a range of 0 to 10 with a default of 3 the distances are 7 and 3, so the answer is 10.
    // On a tie it is the maximum.
    return p.info.maxValue - p.info.defaultValue >= p.info.defaultValue - p.info.minValue ? p.info.maxValue
                                                                                          : p.info.minValue;
}

// If the instance does not open, the fault is recorded and the list is empty; the calling check
// then goes on without parameters.
std::vector<Parameter> parametersOf(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening an instance")) return {};
    return readParameters(probe.au, r);
}

void setParameter(AudioUnit au, AudioUnitParameterID id, float v) {
    AudioUnitSetParameter(au, id, kAudioUnitScope_Global, 0, v, 0);
}

// Frame 24000 at 48000 Hz reads as 0.5 s.
std::string frameText(long frame, double rate) {
    return "frame " + std::to_string(frame) + " (" + num(frame / rate) + " s)";
}

// Starts from a peak of 0, so an empty range or one of zeros answers 0 and leaves where untouched;
// a caller that prints where has to set it first.
float peakFrom(const Block& b, size_t from, size_t* where) {
    float peak = 0;
    for (const auto& ch : b.channels)
        for (size_t i = from; i < ch.size(); ++i)
            if (!(std::fabs(ch[i]) <= peak)) {
                peak = std::fabs(ch[i]);
                if (where) *where = i;
            }
    return peak;
}

// Rounded to a tenth: 0.5 is -6.02 dB and reads -6 dBFS. Zero has no logarithm, so it is named
// instead.
std::string decibels(float v) { return v > 0 ? num(std::round(20 * std::log10(v) * 10) / 10) + " dBFS" : "silence"; }

} // namespace

// The same noise goes through a fresh instance for each block size. Anything the unit moves on
// once per render instead of once per frame makes a take differ from the reference in blocks of
// 512.
void blockSizes(const Context& ctx, Report& r) {
    UInt32 channels = channelsOf(ctx, r);
    if (!channels) return;
    // 12288 frames are whole blocks of 1, 64, 512 and 4096, while blocks of 7 end with one of 3
    // frames.
    const UInt32 frames = 3 * 4096;
    r.step("rendering in blocks of 512");
    Take reference = renderTake(ctx, kRate, channels, 512, frames, r);
    if (!reference.ok) return;
    for (UInt32 block : {1u, 7u, 64u, 4096u}) {
        r.step("rendering in blocks of " + std::to_string(block));
        Take t = renderTake(ctx, kRate, channels, block, frames, r);
        if (!t.ok) continue;
        long d = firstDifference(reference.out, t.out);
        r.expect(d < 0, "blocks of " + std::to_string(block) + " frames and of 512 differ from " + frameText(d, kRate));
    }
    r.note(std::to_string(frames) + " frames of noise in blocks of 1, 7, 64, 512 and 4096 frames: the same bits");
}

// The first take comes from the instance whose state is saved, the second from one that is given
// nothing but that state. A setting that shapes the sound and is missing from the state makes the
// two differ.
void stateSound(const Context& ctx, Report& r) {
    UInt32 channels = channelsOf(ctx, r);
    if (!channels) return;
    std::vector<Parameter> params = parametersOf(ctx, r);
    // Every writable parameter a third of the way along its range, then every
    // control of the unit's own halved: what a state holds beyond parameters.
    CFPropertyListRef saved = nullptr;
    // Runs as the prepare step of the first take, so the state is saved before initializing and
    // before the first render. A parameter ranging from -60 to 0 is moved to -40.
    auto moveAndSave = [&](AudioUnit au) {
        for (const Parameter& p : params)
            if (writable(p)) setParameter(au, p.id, p.info.minValue + (p.info.maxValue - p.info.minValue) / 3);
        // Read after the parameters have moved, so half is taken from the value a control has by
        // then.
        for (auto [id, v] : customControls(au)) {
            float half = v * 0.5f;
            AudioUnitSetProperty(au, id, kAudioUnitScope_Global, 0, &half, sizeof half);
        }
        // saved is captured by reference and outlives the lambda. The property list belongs to
        // this check from here on, and both ways out below release it.
        UInt32 size = sizeof saved;
        r.ok(AudioUnitGetProperty(au, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &saved, &size),
             "saving the state");
    };
    const UInt32 frames = 24000;
    r.step("rendering the instance whose state is saved");
    Take original = renderTake(ctx, kRate, channels, kBlock, frames, r, moveAndSave);
    // A failed save does not stop the rendering, so a good take may come without a state; both are
    // tested.
    if (!original.ok || !saved) {
        if (saved) CFRelease(saved);
        return;
    }
    r.step("rendering a fresh instance the state is restored into");
    Take restored = renderTake(ctx, kRate, channels, kBlock, frames, r, [&](AudioUnit au) {
        // The value of this property is the reference itself, hence the address of saved and the
        // size of a pointer.
        r.ok(AudioUnitSetProperty(au, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &saved, sizeof saved),
             "restoring the state into a fresh instance");
    });
    // Released after the take and not earlier, because the lambda uses it while the take is being
    // prepared.
    CFRelease(saved);
    if (!restored.ok) return;
    long d = firstDifference(original.out, restored.out);
    r.expect(d < 0, "a fresh instance given the saved state renders differently from " + frameText(d, kRate));
    r.note("parameters and the unit's own controls moved, saved, restored into a fresh instance: " +
           std::to_string(frames) + " frames, the same bits");
}

// The tail is read from the rig that then renders, after its parameters are set and it is
// initialized, because a tail may depend on the settings.
void silenceAfterTail(const Context& ctx, Report& r) {
    UInt32 channels = channelsOf(ctx, r);
    if (!channels) return;
    std::vector<Parameter> params = parametersOf(ctx, r);
    // A full-scale impulse's echo, once the tail has passed, stays below this.
    const float quiet = 1e-4f; // -80 dBFS
    std::string found;
    for (int moved = 0; moved < 2; ++moved) {
        for (Source::Kind kind : {Source::Impulse, Source::Silence}) {
            std::string what = std::string(kind == Source::Impulse ? "an impulse" : "silence") +
                               (moved ? " at moved settings" : " at the default settings");
            r.step(what);
            Rig rig(ctx.component.component, kRate, channels, kBlock);
            rig.source().kind = kind;
            if (rig.setup(r) != noErr) return;
            if (moved)
                for (const Parameter& p : params)
                    if (writable(p))
                        setParameter(rig.au(), p.id, p.info.minValue + (p.info.maxValue - p.info.minValue) / 3);
            if (!r.ok(rig.initialize(), "initializing")) return;
            // -1 lies outside the accepted range, so a unit that answers noErr and writes nothing
            // still fails.
            Float64 tail = -1;
            UInt32 size = sizeof tail;
            if (!r.ok(AudioUnitGetProperty(rig.au(), kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, &tail,
                                           &size),
                      "reading the tail time"))
                return;
            // Also guards the conversion below: a NaN, infinite or negative tail has no valid
            // size_t.
            if (!r.expect(std::isfinite(tail) && tail >= 0 && tail <= 3600,
                          "the tail time is " + num(tail) + " s " + (moved ? "at moved settings" : "")))
                return;
            // Past the tail and a quarter of a second more, at most a minute.
            const size_t tailFrames = static_cast<size_t>(std::ceil(tail * kRate));
            // A tail of 2 s is 96000 frames, so 108000 are wanted; in whole blocks of 512 that
            // takes 211 renders and 108032 frames.
            const size_t frames = std::min<size_t>(tailFrames + 12000, 60 * 48000);
            Block all;
            bool ok = true;
            for (size_t done = 0; done < frames && ok; done += kBlock) {
                Block b;
                ok = r.ok(rig.render(static_cast<Float64>(done), kBlock, b, false, r), "rendering " + what);
                append(all, b);
            }
            if (!ok) return;
            size_t where = 0;
            // Frame tailFrames still counts as part of the tail: with 2 s the search begins at
            // frame 96001.
            float peak = peakFrom(all, std::min(tailFrames + 1, frames), &where);
            r.expect(peak <= quiet, what + ": the output is still at " + decibels(peak) + " at " +
                                        frameText(static_cast<long>(where), kRate) + ", past the tail of " + num(tail) +
                                        " s");
            // Noted for the impulse alone, since the silence run that follows has the same
            // settings and would repeat the number.
            if (kind == Source::Impulse) found += (found.empty() ? "" : ", ") + num(tail) + " s";
        }
    }
    r.note("an impulse and silence at the default and at moved settings: below -80 dBFS once the tail (" + found +
           ") has passed");
}

// Turns the usual comparison round: a take equal to the reference is the fault. Parameters are
// moved one at a time on fresh instances, so one without effect cannot hide behind another.
void parameterEffect(const Context& ctx, Report& r) {
    UInt32 channels = channelsOf(ctx, r);
    if (!channels) return;
    std::vector<Parameter> params = parametersOf(ctx, r);
    const UInt32 frames = 24000;
    r.step("rendering at the default settings");
    Take reference = renderTake(ctx, kRate, channels, kBlock, frames, r);
    if (!reference.ok) return;
    int moved = 0, readOnly = 0;
    for (const Parameter& p : params) {
        // A parameter a host cannot write (a meter) is the unit's word that it does not shape the sound.
        if (!writable(p)) {
            ++readOnly;
            continue;
        }
        const float v = farEnd(p);
        r.step("moving " + p.name + " to " + num(v));
        // Moved before initializing, so the whole take runs at the new value and a difference
        // comes from the setting, not from the moment of change.
        Take t = renderTake(ctx, kRate, channels, kBlock, frames, r, [&](AudioUnit au) { setParameter(au, p.id, v); });
        if (!t.ok) continue;
        ++moved;
        r.expect(firstDifference(reference.out, t.out) >= 0,
                 "parameter " + std::to_string(p.id) + " (" + p.name + ") moved from " + num(p.info.defaultValue) +
                     " to " + num(v) + " changes nothing in " + num(frames / kRate) + " s of noise");
    }
    r.note(std::to_string(moved) + " writable parameters, each moved to the far end of its range, change the output" +
           (readOnly ? "; " + std::to_string(readOnly) + " read-only ones left out" : ""));
}

// Asks more than the single immediate event of scheduledEvents: it takes every writable parameter
// at three places in the block, with sound already in the unit, and listens on for four blocks.
void eventSplit(const Context& ctx, Report& r) {
    UInt32 channels = channelsOf(ctx, r);
    if (!channels) return;
    {
        Instance probe(ctx.component.component);
        if (!r.ok(probe.status, "opening an instance")) return;
        if (!AudioComponentInstanceCanDo(probe.au, kAudioUnitScheduleParametersSelect)) {
            r.note("the unit takes no scheduled parameters");
            return;
        }
    }
    std::vector<Parameter> params = parametersOf(ctx, r);
    // Far enough in for the unit to hold sound of its own (an echo, a filter's memory).
    const UInt32 warm = 12 * kBlock, after = 4 * kBlock;
    int cases = 0;
    for (const Parameter& p : params) {
        if (!writable(p)) continue;
        const float v = farEnd(p);
        // Near the start, inside, and on the last frame, where a single frame is left after the
        // split. An offset of 0 would leave an empty head to render.
        for (UInt32 offset : {1u, 217u, kBlock - 1}) {
            r.step(p.name + " to " + num(v) + " at frame " + std::to_string(offset));
            // New rigs for each case put the parameter back at its default and leave nothing of
            // the last case sounding.
            Rig a(ctx.component.component, kRate, channels, kBlock),
                b(ctx.component.component, kRate, channels, kBlock);
            if (a.setup(r) != noErr || b.setup(r) != noErr || !r.ok(a.initialize(), "initializing") ||
                !r.ok(b.initialize(), "initializing"))
                return;
            Block x, y, part;
            Float64 t = 0;
            bool ok = true;
            // The warm-up output is dropped, so x and y begin with the event's block and a
            // difference is counted from the start of that block.
            for (; t < warm && ok; t += kBlock)
                ok = r.ok(a.render(t, kBlock, part, false, r), "rendering") &&
                     r.ok(b.render(t, kBlock, part, false, r), "rendering");
            if (!ok) return;
            AudioUnitParameterEvent ev{};
            ev.scope = kAudioUnitScope_Global;
            ev.parameter = p.id;
            ev.eventType = kParameterEvent_Immediate;
            ev.eventValues.immediate.bufferOffset = offset;
            ev.eventValues.immediate.value = v;
            if (!r.ok(AudioUnitScheduleParameters(a.au(), &ev, 1), "scheduling " + p.name) ||
                !r.ok(a.render(t, kBlock, part, false, r), "rendering with an event"))
                return;
            append(x, part);
            if (!r.ok(b.render(t, offset, part, false, r), "rendering the head")) return;
            append(y, part);
            // Stands in for the event: set between the two renders, the value holds from frame
            // offset on. With offset 217 and a block of 512, the head has 217 frames and the rest
            // 295.
            setParameter(b.au(), p.id, v);
            if (!r.ok(b.render(t + offset, kBlock - offset, part, false, r), "rendering the rest")) return;
            append(y, part);
            // Both rigs are back to whole blocks at equal time stamps. A unit whose event left its
            // memory in a different state may show it only here.
            for (t += kBlock; t < warm + kBlock + after; t += kBlock) {
                if (!r.ok(a.render(t, kBlock, part, false, r), "rendering")) return;
                append(x, part);
                if (!r.ok(b.render(t, kBlock, part, false, r), "rendering")) return;
                append(y, part);
            }
            ++cases;
            long d = firstDifference(x, y);
            // A difference skips the remaining offsets of this parameter, and the next parameter
            // is still tried.
            if (!r.expect(d < 0, "an event moving " + p.name + " to " + num(v) + " at frame " + std::to_string(offset) +
                                     " differs from the render split there from frame " + std::to_string(d) +
                                     " of the block"))
                break;
        }
    }
    r.note(std::to_string(cases) +
           " events (every writable parameter at frames 1, 217 and 511): each sounds as the split render");
}

// Drives the unit to the ends of its ranges with loud noise, at each rate it accepts, and asks
// that the output be finite and stay below bound. Whether it sounds right is not judged.
void extremes(const Context& ctx, Report& r) {
    UInt32 channels = channelsOf(ctx, r);
    if (!channels) return;
    std::vector<Parameter> params = parametersOf(ctx, r);
    const float bound = 100.0f; // +40 dBFS for input within full scale: no sound, a loop running away
    struct Setting {
        const char* what;
        int params;     // 0 every one at its maximum, 1 at its minimum, 2 and 3 alternating
        float controls; // the unit's own controls set to this after, NaN: left
    };
    // The order counts: the loop below picks rows 0, 1 and 5 by position for the rates other than
    // kRate, so inserting a row changes which settings run there.
    const Setting settings[] = {
        {"every parameter at its maximum", 0, NAN},
        {"every parameter at its minimum", 1, NAN},
        {"parameters alternately at maximum and minimum", 2, NAN},
        {"parameters alternately at minimum and maximum", 3, NAN},
        {"every parameter at its maximum, the unit's controls at 2", 0, 2.0f},
        {"every parameter at its maximum, the unit's controls at 1e30", 0, 1e30f},
        {"every parameter at its minimum, the unit's controls at 1e30", 1, 1e30f},
    };
    const double rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    int runs = 0;
    float loudest = 0;
    std::string refused;
    for (double rate : rates) {
        {
            // A rate the unit refuses is the formats check's business.
            Instance probe(ctx.component.component);
            // The probe is used for this one question; renderTake builds its own rig at the rate.
            // A refused rate is listed in the note and is no fault.
            AudioStreamBasicDescription f = floatFormat(rate, channels);
            if (!probe.au || AudioUnitSetProperty(probe.au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0,
                                                  &f, sizeof f) != noErr) {
                refused += (refused.empty() ? "" : ", ") + num(rate);
                continue;
            }
        }
        for (const Setting& s : settings) {
            // Every setting at one rate; at the others the three that push hardest.
            if (rate != kRate && &s != &settings[0] && &s != &settings[1] && &s != &settings[5]) continue;
            r.step(std::string(s.what) + " at " + num(rate) + " Hz");
            Prepare prepare = [&](AudioUnit au) {
                for (size_t i = 0; i < params.size(); ++i) {
                    const Parameter& p = params[i];
                    if (!writable(p)) continue;
                    // i counts the read-only parameters too, so the alternation goes by place in
                    // the list. With params at 1 none of the terms holds and the minimum is taken.
                    bool high = s.params == 0 || (s.params == 2 && i % 2 == 0) || (s.params == 3 && i % 2 == 1);
                    setParameter(au, p.id, high ? p.info.maxValue : p.info.minValue);
                }
                // NaN does not equal even itself, so the mark for controls left alone needs isnan.
                if (!std::isnan(s.controls))
                    for (auto [id, v] : customControls(au)) {
                        (void)v;
                        // The answer is not looked at: a unit may refuse or limit 1e30, as long as
                        // its output then stays finite and within bound.
                        AudioUnitSetProperty(au, id, kAudioUnitScope_Global, 0, &s.controls, sizeof s.controls);
                    }
            };
            // Half a second at the rate under test: 4000 frames at 8000 Hz and 96000 at 192000.
            // For 11025 the half frame is cut, leaving 5512.
            const UInt32 frames = static_cast<UInt32>(rate / 2);
            // Noise at full scale: the input is within +-1.
            Take t = renderTake(ctx, rate, channels, kBlock, frames, r, prepare, Source::Noise, 2.0f);
            if (!t.ok) continue;
            ++runs;
            // Comes before the peak, so that a value that is not finite does not reach loudest or
            // the note.
            long bad = firstNonFinite(t.out);
            if (!r.expect(bad < 0,
                          std::string(s.what) + " at " + num(rate) + " Hz: not finite at " + frameText(bad, rate)))
                continue;
            size_t where = 0;
            float peak = peakFrom(t.out, 0, &where);
            loudest = std::max(loudest, peak);
            r.expect(peak < bound, std::string(s.what) + " at " + num(rate) + " Hz: the output reaches " + num(peak) +
                                       " at " + frameText(static_cast<long>(where), rate));
        }
    }
    r.note(std::to_string(runs) +
           " renders of 0.5 s of full-scale noise at 7 extreme settings (48000 Hz) and 3 of them at " +
           std::to_string(std::size(rates) - 1) + " more rates: finite, at most " + num(loudest) + " (" +
           decibels(loudest) + ")" + (refused.empty() ? "" : "; rates refused: " + refused));
}

// Tries both uninitialized states, before the first initialization and after uninitializing, since
// a unit may handle one and forget the other. The source's count of pulls shows whether it asked
// for input before refusing.
void uninitializedRender(const Context& ctx, Report& r) {
    UInt32 channels = channelsOf(ctx, r);
    if (!channels) return;
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr) return;
    Block b;
    r.step("rendering before initializing");
    OSStatus s = rig.render(0, kBlock, b, true, r);
    r.expect(s == kAudioUnitErr_Uninitialized,
             "a render before initializing answers " + statusText(s) + ", not kAudioUnitErr_Uninitialized");
    r.expect(rig.source().pulls == 0, "a render before initializing pulled the input");
    r.step("rendering after initializing and uninitializing");
    // A good render in between shows that the rig works, so the refusal after it is due to
    // uninitializing.
    if (r.ok(rig.initialize(), "initializing") && r.ok(rig.render(0, kBlock, b, true, r), "rendering")) {
        r.ok(AudioUnitUninitialize(rig.au()), "uninitializing");
        // The good render may have pulled input, so the count to hold against is the present one
        // and not 0.
        unsigned long pulls = rig.source().pulls;
        s = rig.render(kBlock, kBlock, b, true, r);
        r.expect(s == kAudioUnitErr_Uninitialized,
                 "a render after uninitializing answers " + statusText(s) + ", not kAudioUnitErr_Uninitialized");
        r.expect(rig.source().pulls == pulls, "a render after uninitializing pulled the input");
    }
    r.note("renders before initializing and after uninitializing answer kAudioUnitErr_Uninitialized, pulling nothing");
}

// Calls AudioUnitRender itself, because the buffer lists have to be wrong. The memory behind them
// is larger than they claim, so that an overrun lands on canary values.
void shortBuffers(const Context& ctx, Report& r) {
    UInt32 channels = channelsOf(ctx, r);
    if (!channels) return;
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr || !r.ok(rig.initialize(), "initializing")) return;
    const float canary = 12345.0f;
    const UInt32 frames = 256;
    struct Case {
        const char* what;
        UInt32 bytes;   // each buffer's byte count
        UInt32 buffers; // in the list
    };
    // At 256 frames a full buffer is 1024 bytes; the first two rows offer 1020 and 1023. In the
    // last row the buffers are full size but one is missing, which for a mono unit means an empty
    // list.
    const Case cases[] = {
        {"buffers one frame short", (frames - 1) * 4, channels},
        {"buffers of frames x 4 - 1 bytes", frames * 4 - 1, channels},
        {"buffers of 0 bytes", 0, channels},
        {"one buffer fewer than the channels", frames * 4, channels - 1},
    };
    int refused = 0;
    for (const Case& c : cases) {
        r.step(c.what);
        // 320 floats for each channel, 64 more than the render asks for, all set to the canary.
        std::vector<std::vector<float>> memory(channels, std::vector<float>(frames + 64, canary));
        // AudioBufferList ends in an array of one buffer and the others lie behind it, so the list
        // is laid out in a larger block of bytes.
        std::vector<unsigned char> listBytes(sizeof(AudioBufferList) + channels * sizeof(AudioBuffer));
        auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
        list->mNumberBuffers = c.buffers;
        // Fills an entry for each channel even when the list claims one fewer; mNumberBuffers says
        // how many the unit may use.
        for (UInt32 k = 0; k < channels; ++k) list->mBuffers[k] = AudioBuffer{1, c.bytes, memory[k].data()};
        AudioTimeStamp stamp{};
        stamp.mSampleTime = refused * Float64(frames);
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        OSStatus s = AudioUnitRender(rig.au(), &flags, &stamp, 0, frames, list);
        if (!r.expect(s != noErr,
                      "a render of " + std::to_string(frames) + " frames into " + c.what + " answers noErr"))
            continue;
        ++refused;
        // The whole floats that fit: 1020 and 1023 bytes both give 255, and 0 bytes gives 0. A
        // unit may write inside the room it was given even when it refuses; from held on the
        // canary must stand.
        const size_t held = c.bytes / sizeof(float);
        for (UInt32 k = 0; k < channels; ++k)
            for (size_t i = held; i < memory[k].size(); ++i)
                if (memory[k][i] != canary) {
                    r.fail("a refused render into " + std::string(c.what) + " wrote past its buffer " +
                           std::to_string(k) + " at frame " + std::to_string(i));
                    break;
                }
    }
    r.step("a render after the refusals");
    Block b;
    // 1 << 20 is 1048576, far past the time stamps of the refused renders, which reach 768 at
    // most. Success shows that the refusals left the unit able to render.
    r.ok(rig.render(1 << 20, kBlock, b, true, r), "rendering into buffers of the right size after refusals");
    r.note(std::to_string(refused) + " buffer lists too small for the frames refused, nothing written past them");
}

} // namespace validate
} // namespace host
