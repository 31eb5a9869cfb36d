// The checks of tarnby validate: the standard properties, stream formats and
// the maximum frames per slice. Each sees the component only through the
// platform's C calls and records every fault it meets with the reason.
#include "UnitProperty.h"
#include "ValidateChecks.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

#include <cmath>
#include <cstring>

namespace host {
namespace validate {

// ---- properties ----

namespace {

// One row of the table that properties walks. Either size or recordSize must be non-zero: with
// size 0 the claimed size is divided by recordSize.
struct PropertyCase {
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    const char* name;
    UInt32 size; // exact size, or 0 for whole records of recordSize
    UInt32 recordSize;
    bool required;
    bool writable; // what the info must say when required
};

} // namespace

// Asks for the info of a property first and for its value second, because the size the info claims
// sets the buffer the value is read into. After the table come asks that are wrong on purpose and
// have to be refused.
void properties(const Context& ctx, Report& r) {
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening an instance")) return;
    AudioUnit au = inst.au;
    // A row with required false may be absent without a fault, and its writable flag is not
    // compared; when it does answer, its size and value are judged like the others.
    const PropertyCase cases[] = {
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, "input stream format",
         sizeof(AudioStreamBasicDescription), 0, true, true},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, "output stream format",
         sizeof(AudioStreamBasicDescription), 0, true, true},
        {kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, "output sample rate", sizeof(Float64), 0, false, true},
        {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, "maximum frames per slice", sizeof(UInt32),
         0, true, true},
        {kAudioUnitProperty_Latency, kAudioUnitScope_Global, "latency", sizeof(Float64), 0, true, false},
        {kAudioUnitProperty_TailTime, kAudioUnitScope_Global, "tail time", sizeof(Float64), 0, false, false},
        {kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, "bypass", sizeof(UInt32), 0, false, true},
        {kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, "in-place processing", sizeof(UInt32), 0, false,
         true},
        {kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, "supported channels", 0,
         sizeof(AUChannelInfo), false, false},
        {kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, "parameter list", 0, sizeof(AudioUnitParameterID),
         false, false},
        {kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, "class info", sizeof(CFPropertyListRef), 0, true, true},
        {kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, "present preset", sizeof(AUPreset), 0, false, true},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, "input element count", sizeof(UInt32), 0, true, false},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Output, "output element count", sizeof(UInt32), 0, true,
         false},
    };
    int answered = 0;
    for (const PropertyCase& c : cases) {
        r.step(std::string("reading the ") + c.name);
        UInt32 size = 0;
        Boolean writable = false;
        OSStatus s = AudioUnitGetPropertyInfo(au, c.id, c.scope, 0, &size, &writable);
        if (s != noErr) {
            if (c.required) r.fail(std::string("the ") + c.name + " is missing: " + statusText(s));
            continue;
        }
        // Counts a property whose info call succeeded, before its size or value has been judged.
        ++answered;
        // A fixed property must claim its exact size, a list whole records. With the 4-byte
        // AUChannelInfo, 8 bytes are two configurations, 6 are refused, and 0 passes as an empty
        // list. The limit of 1 MiB keeps an absurd claim from sizing the buffer below.
        bool sizeOk = c.size ? size == c.size : (size % c.recordSize == 0 && size <= 1 << 20);
        if (!r.expect(sizeOk, std::string("the ") + c.name + " claims " + std::to_string(size) + " bytes")) continue;
        if (c.required && writable != c.writable)
            r.fail(std::string("the ") + c.name + " is said to be " + (writable ? "writable" : "read-only"));
        // The answer must stay inside the room given: guard bytes after it.
        const size_t guard = 64;
        std::vector<unsigned char> buffer(size + guard, 0xA5);
        // Goes in as the room offered and comes back as the bytes written, so size keeps the claim
        // to compare with.
        UInt32 got = size;
        s = AudioUnitGetProperty(au, c.id, c.scope, 0, buffer.data(), &got);
        // After a failed get the buffer may still hold the 0xA5 filling, which the cases below
        // would take for a pointer and release.
        if (!r.ok(s, std::string("getting the ") + c.name)) continue;
        r.expect(got <= size, std::string("the ") + c.name + " answered " + std::to_string(got) + " bytes into " +
                                  std::to_string(size));
        // For the 8-byte latency the guard is bytes 8 to 71. The scan stops at the first changed
        // byte, as one fault for each property is enough.
        for (size_t i = size; i < size + guard; ++i)
            if (buffer[i] != 0xA5) {
                r.fail(std::string("getting the ") + c.name + " wrote past the " + std::to_string(size) +
                       " bytes given");
                break;
            }
        if (c.id == kAudioUnitProperty_ClassInfo) {
            CFPropertyListRef state;
            // Copied out because the buffer is plain bytes. The caller of this get owns the
            // property list, so without the release it would leak.
            std::memcpy(&state, buffer.data(), sizeof state);
            if (r.expect(state != nullptr, "the class info is null")) CFRelease(state);
        } else if (c.id == kAudioUnitProperty_PresentPreset) {
            AUPreset p;
            std::memcpy(&p, buffer.data(), sizeof p);
            // The name in a preset also comes with a reference that the caller has to release.
            if (p.presetName) CFRelease(p.presetName);
        } else if (c.id == kAudioUnitProperty_ElementCount) {
            UInt32 n;
            std::memcpy(&n, buffer.data(), sizeof n);
            r.expect(n >= 1, std::string("the ") + c.name + " is 0");
        }
    }

    r.step("properties asked wrongly");
    UInt32 size = 0;
    Boolean writable = false;
    r.expect(AudioUnitGetPropertyInfo(au, 0x7FFF1234, kAudioUnitScope_Global, 0, &size, &writable) != noErr,
             "an unknown property (0x7FFF1234) answers noErr");
    AudioStreamBasicDescription f{};
    // A get reads the size and writes it back, so it is set again before the next ask; otherwise
    // an earlier answer would decide how much room is offered.
    size = sizeof f;
    // Scope 77 here and element 99 below are the one wrong value in an otherwise valid ask.
    r.expect(AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, 77, 0, &f, &size) != noErr,
             "the stream format in scope 77 answers noErr");
    size = sizeof f;
    r.expect(AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 99, &f, &size) != noErr,
             "the stream format of output element 99 answers noErr");
    // A stream format takes 40 bytes. A unit that ignored the offered 4 would change bytes 4 to
    // 39, and the 64 spare bytes keep that write inside the vector, where the loop below finds it.
    std::vector<unsigned char> small(4 + 64, 0xA5);
    size = 4;
    OSStatus s =
        AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, small.data(), &size);
    r.expect(s != noErr, "the stream format into a 4-byte buffer answers noErr");
    for (size_t i = 4; i < small.size(); ++i)
        if (small[i] != 0xA5) {
            r.fail("the stream format asked into 4 bytes wrote past them");
            break;
        }
    // No data pointer: either refused, or answered with the size alone.
    size = 4;
    // Starting from 4, a size of 40 can only have come from the unit.
    if (AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, nullptr, &size) == noErr)
        r.expect(size == sizeof f, "a get with no data pointer answers a size of " + std::to_string(size));
    r.expect(AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &f, nullptr) != noErr,
             "a get with no size pointer answers noErr");
    r.expect(AudioUnitSetProperty(au, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, nullptr, sizeof f) !=
                 noErr,
             "a set with no data answers noErr");
    // A valid number of the right size, so that the refusal is about the property being read-only
    // and not about the data.
    Float64 latency = 1;
    r.expect(AudioUnitSetProperty(au, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &latency,
                                  sizeof latency) != noErr,
             "the read-only latency can be set");
    r.note(std::to_string(answered) + " standard properties answered in size, 9 wrong asks refused");
}

// ---- formats ----

namespace {

// Indexed by the scope constants themselves, global 0, input 1 and output 2, so the order must
// follow theirs.
const char* const kScopeNames[] = {"global", "input", "output"};

// The stream format of one instance, read and set per scope.
struct StreamFormats {
    // Borrowed from the Instance in formats, which is declared first and so lives longer.
    AudioUnit au;
    OSStatus get(AudioUnitScope scope, AudioStreamBasicDescription& f) const {
        UInt32 size = sizeof f;
        return AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, scope, 0, &f, &size);
    }
    // size is a parameter so that a caller can claim fewer bytes than the structure has, as
    // formats does with 20.
    OSStatus set(AudioUnitScope scope, const AudioStreamBasicDescription& f, UInt32 size = sizeof f) const {
        return AudioUnitSetProperty(au, kAudioUnitProperty_StreamFormat, scope, 0, &f, size);
    }
};

// False when a default format cannot be read.
bool defaultFormatsArePcm(const StreamFormats& io, Report& r) {
    // A default that is readable but wrong is recorded and the loop goes on. The false answer is
    // kept for a failed read, after which formats gives up.
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
        AudioStreamBasicDescription f{};
        if (!r.ok(io.get(scope, f), std::string("reading the default ") + kScopeNames[scope] + " format")) return false;
        // The flags are tested one by one, so others may be set as well. Infinity is above 0,
        // which is why the rate must also be finite.
        r.expect(f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) &&
                     (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && f.mBitsPerChannel == 32 &&
                     f.mChannelsPerFrame > 0 && std::isfinite(f.mSampleRate) && f.mSampleRate > 0,
                 std::string("the default ") + kScopeNames[scope] + " format is " + describe(f) +
                     ", not 32-bit float non-interleaved PCM");
    }
    return true;
}

// Leaves the format set, so the next call starts from it, and the last rate accepted is the one
// formats initializes at.
void acceptRate(const StreamFormats& io, double rate, UInt32 channels, Report& r) {
    r.step("accepting " + num(rate) + " Hz");
    AudioStreamBasicDescription f = floatFormat(rate, channels), back{};
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
        // A refusal on the input does not keep the output from being tried. It skips the read
        // back, which would compare with an older format.
        if (!r.ok(io.set(scope, f), std::string("refused the valid ") + kScopeNames[scope] + " format " + describe(f)))
            continue;
        if (r.ok(io.get(scope, back), "reading the format back"))
            r.expect(sameFormat(f, back), std::string("set ") + describe(f) + ", read back " + describe(back));
    }
}

struct BadFormat {
    std::string what;
    AudioStreamBasicDescription f;
};

// What an effect must refuse, made from a valid format: channel counts that
// no configuration of it allows, other sample formats, rates that are none.
std::vector<BadFormat> badFormats(const AudioStreamBasicDescription& base, UInt32 channels,
                                  const std::vector<AUChannelInfo>& configs) {
    // Errs towards allowing: n passes if it matches either side of a configuration, or if a
    // configuration has a negative count on either side. With {1, 2} both 1 and 2 are allowed;
    // with {2, 2} alone 1, 3 and 8 are bad. Without configurations the current count is the one
    // allowed.
    auto allowed = [&](UInt32 n) {
        if (configs.empty()) return n == channels;
        for (const AUChannelInfo& c : configs)
            if (c.inChannels < 0 || c.outChannels < 0 || UInt32(c.inChannels) == n || UInt32(c.outChannels) == n)
                return true;
        return false;
    };
    std::vector<BadFormat> bad;
    for (UInt32 n : {1u, 3u, 8u, 0u}) {
        // 0 channels is bad whatever the configurations say, so it skips the question, which a
        // negative count would answer with yes.
        if (n != 0 && allowed(n)) continue;
        AudioStreamBasicDescription f = base;
        f.mChannelsPerFrame = n;
        bad.push_back({std::to_string(n) + " channels", f});
    }
    // From here on the cases start again from base, so that one thing is wrong at a time and the
    // fields depending on it agree.
    AudioStreamBasicDescription f = base;
    f.mFormatFlags &= ~kAudioFormatFlagIsNonInterleaved;
    // An interleaved frame holds the samples of all channels: 8 bytes for stereo instead of 4.
    f.mBytesPerFrame = f.mBytesPerPacket = 4 * channels;
    bad.push_back({"interleaved float", f});
    f = base;
    // Assigned, not or-ed, so that the float flag of base is gone.
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    f.mBitsPerChannel = 16;
    f.mBytesPerFrame = f.mBytesPerPacket = 2;
    bad.push_back({"16-bit integer", f});
    f = base;
    f.mBitsPerChannel = 64;
    // The byte counts follow the 64 bits, so the depth itself has to be refused and not a mismatch
    // between fields.
    f.mBytesPerFrame = f.mBytesPerPacket = 8;
    bad.push_back({"64-bit float", f});
    f = base;
    f.mFormatFlags |= kAudioFormatFlagIsBigEndian;
    bad.push_back({"big-endian float", f});
    f = base;
    f.mFormatID = 0x61616320; // 'aac '
    bad.push_back({"a compressed format", f});
    // NaN and infinity are here because a plain test for rate <= 0 lets both through.
    for (double rate : {0.0, -48000.0, std::nan(""), HUGE_VAL}) {
        f = base;
        f.mSampleRate = rate;
        bad.push_back({"a rate of " + num(rate), f});
    }
    // For a stereo unit with {2, 2} alone these are four channel counts, five sample formats and
    // four rates: 13 cases.
    return bad;
}

void refuse(const StreamFormats& io, const BadFormat& b, Report& r) {
    r.step("refusing " + b.what);
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
        AudioStreamBasicDescription before{}, after{};
        // Read anew for each attempt, so a bad format that did stick is not blamed on the next
        // case. Comparing before with after also catches a unit that answers an error but takes
        // the format over.
        io.get(scope, before);
        OSStatus s = io.set(scope, b.f);
        io.get(scope, after);
        r.expect(s != noErr, std::string("accepted ") + b.what + " on the " + kScopeNames[scope]);
        r.expect(sameFormat(before, after), std::string("refusing ") + b.what + " changed the " + kScopeNames[scope] +
                                                " format to " + describe(after));
    }
}

void refuseChangeWhileInitialized(const StreamFormats& io, Report& r) {
    r.step("a format change while initialized");
    // Also shows that the unit still works after the refusals; if it does not initialize, there is
    // nothing to test here.
    if (!r.ok(AudioUnitInitialize(io.au), "initializing after the refusals")) return;
    AudioStreamBasicDescription before{}, after{};
    io.get(kAudioUnitScope_Input, before);
    AudioStreamBasicDescription changed = before;
    // Must differ from the current rate, since setting the same one again may pass as no change.
    // With the unit at 192000 this is 44100.
    changed.mSampleRate = before.mSampleRate == 44100 ? 48000 : 44100;
    r.expect(io.set(kAudioUnitScope_Input, changed) != noErr, "the input rate changed while initialized");
    io.get(kAudioUnitScope_Input, after);
    r.expect(sameFormat(before, after), "a refused change while initialized changed the format");
    AudioUnitUninitialize(io.au);
}

} // namespace

// The order matters: defaults are read before anything is set, then the valid rates run, and the
// bad formats follow, so that a refusal has a good format to leave untouched.
void formats(const Context& ctx, Report& r) {
    Instance inst(ctx.component.component);
    if (!r.ok(inst.status, "opening an instance")) return;
    const StreamFormats io{inst.au};
    const UInt32 channels = channelsFor(inst.au);
    if (!defaultFormatsArePcm(io, r)) return;
    std::vector<AUChannelInfo> configs;
    readPropertyArray(inst.au, kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0,
                      kMaxChannelConfigurations, "channel configurations", configs);

    const double rates[] = {8000, 11025, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    for (double rate : rates) acceptRate(io, rate, channels, r);
    r.step("initializing after the accepted formats");
    // The last rate is 192000, the highest. The unit is uninitialized again at once because the
    // format tests that follow need one that can still take changes.
    if (r.ok(AudioUnitInitialize(inst.au), "initializing at " + num(rates[std::size(rates) - 1]) + " Hz"))
        AudioUnitUninitialize(inst.au);

    // Built at kRate and not at the 192000 the unit was left at, so a format that slipped in shows
    // as a changed rate too.
    const std::vector<BadFormat> bad = badFormats(floatFormat(kRate, channels), channels, configs);
    for (const BadFormat& b : bad) refuse(io, b, r);
    r.step("a format of too few bytes");
    // Half of the 40 bytes, with valid contents, so the claimed length is all there is to refuse.
    r.expect(io.set(kAudioUnitScope_Input, floatFormat(44100, channels), 20) != noErr,
             "a 20-byte stream format was accepted");
    refuseChangeWhileInitialized(io, r);
    r.note(std::to_string(std::size(rates)) + " rates accepted at " + std::to_string(channels) + " channels, " +
           std::to_string(bad.size() + 1) + " invalid formats refused on both sides, nothing changed by a refusal");
}

// ---- maximum frames ----

void maxFrames(const Context& ctx, Report& r) {
    // The probe goes out of scope with the lambda, before the rig is built. If it does not open, 2
    // channels are assumed.
    const UInt32 channels = [&] {
        Instance probe(ctx.component.component);
        return probe.au ? channelsFor(probe.au) : 2;
    }();
    Rig rig(ctx.component.component, kRate, channels, 1);
    if (rig.setup(r) != noErr) return;
    AudioUnit au = rig.au();
    auto setMax = [&](UInt32 v) {
        return AudioUnitSetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &v,
                                    sizeof v);
    };
    auto getMax = [&] {
        UInt32 v = 0, size = sizeof v;
        AudioUnitGetProperty(au, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &v, &size);
        return v;
    };
    // 0x40000010 is 2^30 + 16; times 4 bytes that is 2^32 + 64, which wraps to 64 in 32 bits. A
    // unit that multiplies without looking would see a tiny buffer.
    for (UInt32 v : {0u, 0x40000010u, 0xFFFFFFFFu}) {
        r.step("a maximum of " + std::to_string(v) + " frames");
        UInt32 before = getMax();
        if (setMax(v) == noErr)
            r.fail("accepts a maximum of " + std::to_string(v) + " frames per slice" +
                   (v ? ": a float buffer of that many frames does not fit an AudioBuffer's 32-bit byte count" : ""));
        else
            r.expect(getMax() == before, "a refused maximum changed it to " + std::to_string(getMax()));
        // Puts a valid maximum back in case the bad one was taken, so the next value starts from
        // 1.
        setMax(1);
    }
    Block out;
    r.step("rendering at a maximum of 1 frame");
    if (r.ok(setMax(1), "a maximum of 1 frame") && r.ok(rig.initialize(), "initializing at a maximum of 1 frame")) {
        // One frame shows that the limit itself works; the two frames after it are wrong in their
        // count alone.
        r.ok(rig.render(0, 1, out, true, r), "rendering 1 frame at a maximum of 1");
        OSStatus s = rig.render(1, 2, out, true, r);
        r.expect(s != noErr, "rendered 2 frames at a maximum of 1");
        // The read that follows catches a unit that answers an error but changes the value all the
        // same.
        r.expect(setMax(64) != noErr, "the maximum changed while initialized");
        r.expect(getMax() == 1, "the maximum reads " + std::to_string(getMax()) + " after a refused change");
        // Needed before the larger maximum, which an initialized unit has to refuse.
        AudioUnitUninitialize(au);
    }
    const UInt32 large = 16384;
    r.step("rendering at a maximum of " + std::to_string(large));
    if (r.ok(setMax(large), "a maximum of " + std::to_string(large)) && r.ok(rig.initialize(), "initializing")) {
        // The unit's own buffers are used here, so it has to find room for all 16384 frames
        // itself.
        if (r.ok(rig.render(0, large, out, false, r), "rendering " + std::to_string(large) + " frames"))
            r.expect(firstNonFinite(out) < 0, "a render of the maximum is not finite");
        AudioUnitUninitialize(au);
    }
    r.note("0, 2^30+16 and 2^32-1 refused; 1 and " + std::to_string(large) +
           " render, one more than the maximum refused");
}

} // namespace validate
} // namespace host
