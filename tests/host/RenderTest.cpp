// tarnby render end to end: the real program, the real component, files on disk.
#include "HostTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>

namespace hosttest {
namespace {

// Levels are fractions of 128, so each of these has an exact float value (127/128 = 0.9921875,
// 50/128 = 0.390625). That is what lets the tests below compare samples with ASSERT_EQ instead of
// a tolerance.
constexpr float kDry = 127.0f / 128, kWetL = 50.0f / 128, kWetR = -50.0f / 128, kFeedback = -70.0f / 128;
// Six delay steps of 705.6 samples at 44100 Hz, truncated.
constexpr size_t kDelay44100 = 4233;

// The default echo of an impulse of 0.5 at frame 0: the dry impulse, then echo k
// at k x delay whose level is the wet level times feedback^(k-1).
std::vector<float> expectedImpulseResponse(size_t frames, float feedback, int channel) {
    // frames must be at least 1, since out[0] is written without a check. Frames between the
    // echoes stay at zero, so a stray sample in the render fails the comparison as well.
    std::vector<float> out(frames, 0.0f);
    const float wet = channel == 0 ? kWetL : kWetR;
    out[0] = 0.5f * kDry;
    // echo holds the level in the feedback loop before the wet gain. For the left channel with the
    // default feedback, frame 4233 gets 0.5 x 50/128 = 0.1953125; echo then becomes 0.5 x -70/128
    // = -0.2734375, and frame 8466 gets that times 50/128, about -0.1068.
    float echo = 0.5f;
    for (size_t at = kDelay44100; at < frames; at += kDelay44100) {
        out[at] = echo * wet;
        echo = feedback * echo;
        // The limit is 2^-15, and a level exactly there is kept. In the 44100 frames the tests
        // use, ten echoes fit (the last at 42330), and with feedback -70/128 or -0.5 the level is
        // still well above the limit by then, so the loop ends on the frame count.
        if (std::fabs(echo) < 3.0517578125e-05f) break; // the echo line drops values this small
    }
    return out;
}

// The counts are compared first because the loop indexes b by a's sample count. A failing ASSERT
// in here returns from this helper and not from the test that called it, so the caller goes on
// after a mismatch.
void expectSameAudio(const Audio& a, const Audio& b, const std::string& what) {
    ASSERT_EQ(a.info.frames, b.info.frames) << what;
    ASSERT_EQ(a.info.channels, b.info.channels) << what;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        // Bit for bit: compare the patterns, so that -0 and +0 differ too.
        uint32_t x, y;
        // Comparing the patterns also lets two identical NaNs pass, which a float comparison would
        // report as different. memcpy reads the bits without breaking the aliasing rules.
        std::memcpy(&x, &a.samples[i], 4);
        std::memcpy(&y, &b.samples[i], 4);
        ASSERT_EQ(x, y) << what << ": sample " << i;
    }
}

// The program's own message is one line. The platform libraries may add
// diagnostics of their own (a bundle they could not load), which are not its.
void expectOneLineFromTarnby(const std::string& err) {
    // Walks the text line by line. An empty err gives a count of 0 and fails at the end, so a
    // program that fails silently is caught too.
    int own = 0;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        // A last line without a newline runs to the end of the text; start then lands one past the
        // size, which ends the loop.
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, end - start);
        // rfind with position 0 can match at the start of the line and nowhere else, so this is a
        // prefix test. A blank line matches none of the prefixes and is reported as a failure.
        if (line.rfind("tarnby: ", 0) == 0)
            ++own;
        else
            EXPECT_TRUE(line.rfind("AudioUnit: ", 0) == 0 || line.rfind("CFBundle", 0) == 0) << line;
        start = end + 1;
    }
    EXPECT_EQ(own, 1) << err;
}

// With --tail 0 the output is as long as the input, so the model response can be built for the
// same 44100 frames and each frame compared, silence included.
TEST_F(HostTest, DefaultEchoLandsAtTheDelayWithWetLevelAndFeedback) {
    std::string in = impulseFile();
    Result r = tarnby({"render", in, path("out.wav"), "--tail", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    Audio out = read(path("out.wav"));
    ASSERT_EQ(out.frames(), 44100u);
    for (int c = 0; c < 2; ++c) {
        // The response is built per channel because the wet levels have opposite signs; dry level
        // and feedback are the same for both.
        std::vector<float> want = expectedImpulseResponse(out.frames(), kFeedback, c);
        for (size_t i = 0; i < out.frames(); ++i) ASSERT_EQ(out.at(i, c), want[i]) << "channel " << c << " frame " << i;
    }
    // Spelled out for the first two echoes: left +50/128, right -50/128, then scaled by -70/128.
    EXPECT_EQ(out.at(kDelay44100, 0), 0.5f * 50 / 128);
    EXPECT_EQ(out.at(kDelay44100, 1), -0.5f * 50 / 128);
    // Written without the helper, so a mistake in expectedImpulseResponse cannot hide here. The
    // negative feedback turns the sign at the second echo, frame 8466: left becomes negative,
    // about -0.1068, and right positive.
    EXPECT_EQ(out.at(2 * kDelay44100, 0), 0.5f * kFeedback * kWetL);
    EXPECT_EQ(out.at(2 * kDelay44100, 1), 0.5f * kFeedback * kWetR);
}

TEST_F(HostTest, SetAcceptsHostNameIdNameAndNumericId) {
    std::string in = impulseFile();
    // Five spellings of the same parameter. The pairs that differ in case alone show that names
    // are matched without regard to case, and 4 is its numeric id.
    const char* const names[] = {"FeedBack=-64", "feedback=-64", "echoFB=-64", "ECHOFB=-64", "4=-64"};
    for (const char* set : names) {
        SCOPED_TRACE(set);
        Result r = tarnby({"render", in, path("out.wav"), "--tail", "0", "--set", set});
        ASSERT_EQ(r.status, 0) << r.err;
        Audio out = read(path("out.wav"));
        for (int c = 0; c < 2; ++c) {
            // -64/128 = -0.5. The first echo, at frame 4233, does not depend on the feedback, so a
            // setting that was silently ignored would show from the second echo on, at frame 8466.
            std::vector<float> want = expectedImpulseResponse(out.frames(), -0.5f, c);
            for (size_t i = 0; i < out.frames(); ++i) ASSERT_EQ(out.at(i, c), want[i]) << "frame " << i;
        }
    }
}

TEST_F(HostTest, SetByNameWorksForEveryKindOfParameter) {
    // Dry and wet per channel and the delay, each by its host name with the
    // characters that need care (parentheses, spaces in "Filter a0").
    std::string in = impulseFile();
    // Each value is divided by 128 as in the constants above: the dry levels become 0 on the left
    // and 0.5 on the right, and the left wet level becomes -1. Wet(R) and the feedback are left
    // alone, so the checks below use their defaults.
    Result r = tarnby({"render", in, path("out.wav"), "--tail", "0", "--set", "Dry(L)=0", "--set", "dry(r)=64", "--set",
                       "Wet(L)=-128", "--set", "Delay=1", "--set", "Filter a0=127"});
    ASSERT_EQ(r.status, 0) << r.err;
    Audio out = read(path("out.wav"));
    // 705.6 truncated. The product of steps and rate is what gets truncated, not the single step:
    // six steps are 4233.6, so 4233, and not 6 x 705 = 4230.
    const size_t step = 705; // one delay step at 44100 Hz, truncated
    // The impulse is 0.5, so the right dry level of 64/128 gives 0.25 at frame 0, and the left wet
    // level of -1 gives -0.5 one step later.
    EXPECT_EQ(out.at(0, 0), 0.0f);
    EXPECT_EQ(out.at(0, 1), 0.25f);
    EXPECT_EQ(out.at(step, 0), -0.5f);
    EXPECT_EQ(out.at(step, 1), 0.5f * kWetR);
    // Two negative factors: 0.5 x -70/128 x -1 = +0.2734375.
    EXPECT_EQ(out.at(2 * step, 0), 0.5f * kFeedback * -1.0f);
    // The echoes now fall on multiples of 705, and the nearest one is 6 x 705 = 4230, so frame
    // 4233 must be silent unless the old delay is still in use.
    EXPECT_EQ(out.at(kDelay44100, 0), 0.0f); // nothing left at the default delay
}

TEST_F(HostTest, TailLengthFollowsTheOption) {
    std::string in = impulseFile();
    struct Case {
        std::vector<std::string> options;
        size_t frames;
    };
    // The expected length is the input's 44100 frames plus seconds times rate: 0.25 s adds 11025
    // and 2 s adds 88200. The last row also covers the joined form, --tail=2, where the others
    // pass the value as its own argument.
    const Case cases[] = {
        {{"--tail", "0"}, 44100},
        {{"--tail", "0.25"}, 44100 + 11025},
        {{"--tail=2"}, 44100 + 88200},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"render", in, path("out.wav")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = tarnby(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read(path("out.wav")).frames(), c.frames) << c.options.back();
    }
}

TEST_F(HostTest, DefaultTailEndsAtTheLastSampleAboveMinus90dB) {
    // At 4410 frames the first echo, at 4233, still falls inside the input and the second, at
    // 8466, is already in the tail.
    std::string in = impulseFile(4410);
    // -90 dBFS as an amplitude: 10^(-90/20) = 0.000031622776.
    const float quiet = 3.1622776e-05f;
    // Index of the last frame where either channel reaches the threshold. It gives 0 both for
    // silence and for a file whose only loud frame is the first; the check against 4410 below
    // rules out both.
    auto lastLoud = [&](const Audio& a) {
        size_t last = 0;
        for (size_t i = 0; i < a.frames(); ++i)
            if (std::fabs(a.at(i, 0)) >= quiet || std::fabs(a.at(i, 1)) >= quiet) last = i;
        return last;
    };
    for (const char* block : {"512", "37"}) {
        SCOPED_TRACE(block);
        ASSERT_EQ(tarnby({"render", in, path("out.wav"), "--block", block}).status, 0);
        Audio out = read(path("out.wav"));
        // The echoes reach past the input, and the file ends with the last loud frame.
        EXPECT_GT(lastLoud(out), 4410u);
        // By the arithmetic of expectedImpulseResponse the fifteenth echo, at 15 x 4233 = 63495,
        // is at about 0.000042 and the sixteenth at about 0.000023, below the threshold. The file
        // should therefore hold 63496 frames, whatever the block size.
        EXPECT_EQ(out.frames(), lastLoud(out) + 1);
        // Nothing loud was left out: a long fixed tail has no loud frame later.
        ASSERT_EQ(tarnby({"render", in, path("long.wav"), "--tail", "5", "--block", block}).status, 0);
        // The five-second tail is 220500 frames, far past the point where the default tail ends,
        // so a loud frame that had been cut off would move this index.
        EXPECT_EQ(lastLoud(read(path("long.wav"))), lastLoud(out));
    }

    // Nothing to echo: nothing added.
    writeFloats(path("empty.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, {});
    // An input of no frames is not an error: the program exits with 0 and writes a file of no
    // frames.
    ASSERT_EQ(tarnby({"render", path("empty.wav"), path("empty-out.wav")}).status, 0);
    EXPECT_EQ(read(path("empty-out.wav")).frames(), 0u);
    // The input does hold an impulse here, but a bypassed unit gives no echo of it, so the default
    // tail adds nothing to the 4410 frames.
    ASSERT_EQ(tarnby({"render", in, path("bypassed.wav"), "--bypass"}).status, 0);
    EXPECT_EQ(read(path("bypassed.wav")).frames(), 4410u);
}

TEST_F(HostTest, DefaultTailStopsAtThirtySecondsWhenTheEchoNeverDies) {
    // Feedback -128/128 with the pass-through filter keeps the echo at full level for ever.
    std::vector<float> s(2 * 800, 0.0f);
    // Samples are interleaved, so these two are the left and right of frame 0. The input is 800
    // frames, a tenth of a second at 8000 Hz; with the 30 s cap the output must be 800 + 240000 =
    // 240800 frames.
    s[0] = s[1] = 0.5f;
    writeFloats(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 2, s);
    Result r = tarnby({"render", path("in.wav"), path("out.wav"), "--set", "FeedBack=-128"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(path("out.wav")).frames(), 800u + 30 * 8000u);
    EXPECT_NE(r.err.find("warning: the tail was cut at 30 s while the echoes still sound ("), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("dBFS); --tail SECONDS renders a longer one"), std::string::npos) << r.err;

    // The same input with the default feedback dies away by itself, so the warning must not
    // appear. This shows that the warning depends on the sound at the cut and not merely on using
    // the default tail.
    Result quietEnd = tarnby({"render", path("in.wav"), path("out.wav")});
    EXPECT_EQ(quietEnd.err.find("tail was cut"), std::string::npos) << quietEnd.err;
    // Just past the limit of 3600 s. The value is refused with status 2 and a message naming the
    // limit, instead of being cut down to it.
    Result tooLong = tarnby({"render", path("in.wav"), path("out.wav"), "--tail", "3600.5"});
    EXPECT_EQ(tooLong.status, 2);
    EXPECT_NE(tooLong.err.find("--tail: at most 3600 seconds"), std::string::npos) << tooLong.err;
}

TEST_F(HostTest, ContainerSampleFormatAndRateArePreserved) {
    struct Case {
        const char* name;
        int format;
        int rate;
        bool exact; // integer or float PCM: bypass gives back the very samples
    };
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, true},
        {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, true},
        {"c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, true},
        {"d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, true},
        {"e.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 22050, true},
        {"f.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 32000, true},
        {"g.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, true},
        {"h.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 88200, true},
        {"i.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> s(2 * 2000);
        // The peak is 80/256 = 0.3125, so no format clips. Rounding while the input file is
        // written does no harm, because the output is compared with what is read back from that
        // file and not with s.
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(std::lround(std::sin(0.01 * i) * 80)) / 256;
        std::string in = path(std::string("in-") + c.name), out = path(std::string("out-") + c.name);
        writeFloats(in, c.format, c.rate, 2, s);
        Result r = tarnby({"render", in, out, "--bypass", "--tail", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        Audio a = read(in), b = read(out);
        EXPECT_EQ(b.info.format, a.info.format);
        EXPECT_EQ(b.info.samplerate, c.rate);
        EXPECT_EQ(b.info.channels, 2);
        EXPECT_EQ(b.info.frames, a.info.frames);
        // Vorbis is encoded a second time here and cannot give back the same samples; for it the
        // format, rate, channels and length above are the whole check.
        if (c.exact) {
            EXPECT_EQ(b.ints, a.ints);
        }
    }
}

TEST_F(HostTest, FloatOptionAndExtensionChooseTheOutputFormat) {
    std::string in = noiseFile("in.wav", 1000, 44100);
    struct Case {
        const char* out;
        std::vector<std::string> options;
        int format;
    };
    // The rows show which choice wins: --type overrides the extension (typed.wav becomes FLAC) and
    // ignores case, and --float replaces the 16-bit samples that the other rows expect.
    const Case cases[] = {
        {"float.wav", {"--float"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"as.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"as.aif", {}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"float.aiff", {"--float"}, SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {"typed.data", {"--type", "au"}, SF_FORMAT_AU | SF_FORMAT_PCM_16},
        {"typed.wav", {"--type", "FLAC"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"render", in, path(c.out), "--bypass", "--tail", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = tarnby(args);
        ASSERT_EQ(r.status, 0) << c.out << ": " << r.err;
        Audio out = read(path(c.out));
        // The mask keeps container and sample format and drops the byte-order bits, which the
        // table does not state.
        EXPECT_EQ(out.info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.format) << c.out;
        // Bypassed and without a tail, the audio must come through unchanged, so a right header
        // over altered samples still fails.
        EXPECT_EQ(out.samples, read(in).samples) << c.out;
    }
}

// Every container the program offers ("known: ...") is written and read back,
// by libsndfile and by tarnby itself into a WAV (a lossy one as 16-bit PCM,
// since WAV holds no Vorbis, Opus or MPEG), at a rate every encoder takes.
TEST_F(HostTest, EveryOfferedContainerIsWrittenAndReadBack) {
    const std::string in = noiseFile("in.wav", 4800, 48000);
    // This render is meant to fail: its error message lists the containers the program knows.
    // Taking the list from there means that a newly offered container is tested without a change
    // here.
    Result refused = tarnby({"render", in, path("noextension")});
    const size_t known = refused.err.find("known: ");
    ASSERT_NE(known, std::string::npos) << refused.err;
    std::vector<std::string> extensions;
    // Takes the text between "known: ", which is 7 characters long, and " (or". From "known: aif,
    // wav (or" it would keep "aif, wav". A change in the wording of that message breaks this
    // parsing.
    std::string list = refused.err.substr(known + 7, refused.err.find(" (or", known) - known - 7);
    for (size_t at = 0; at < list.size();) {
        // The last name has no ", " after it, so find gives npos and min falls back to the end of
        // the list; at then passes the size and the loop stops.
        size_t end = std::min(list.find(", ", at), list.size());
        extensions.push_back(list.substr(at, end - at));
        at = end + 2;
    }
    // Guards against a parse that finds too little: without it, an almost empty list would make
    // the loop below pass while testing next to nothing.
    ASSERT_GE(extensions.size(), 10u) << list;
    for (const std::string& ext : extensions) {
        SCOPED_TRACE(ext);
        const std::string out = path("out." + ext);
        Result r = tarnby({"render", in, out, "--tail", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (ext == "raw") continue; // no header to read it back by, which is what raw is for
        // Zeroed because libsndfile wants the format field to be 0 when it opens a file for
        // reading.
        SF_INFO info{};
        SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        sf_close(f);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 48000);
        // Not compared with 4800, since lossy encoders may pad the audio to their own frame sizes.
        EXPECT_GT(info.frames, 0);
        Result back = tarnby({"render", out, path("back.wav"), "--tail", "0"});
        ASSERT_EQ(back.status, 0) << back.err;
        const int sub = info.format & SF_FORMAT_SUBMASK;
        if (sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS || sub == SF_FORMAT_MPEG_LAYER_III) {
            EXPECT_EQ(read(path("back.wav")).info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        }
    }
}

TEST_F(HostTest, MonoInputIsDuplicatedToBothChannels) {
    std::string mono = noiseFile("mono.wav", 3000, 44100, 1);
    Audio m = read(mono);
    std::vector<int32_t> both;
    // Each mono sample goes in twice, as left and right of one frame, so {a, b} becomes {a, a, b,
    // b}.
    for (int32_t v : m.ints) both.insert(both.end(), {v, v});
    writeInts(path("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, both);
    // --float keeps small differences that rounding to 16 bits could hide. No --tail is given, so
    // both renders must also agree on where the default tail ends.
    ASSERT_EQ(tarnby({"render", mono, path("out-mono.wav"), "--float"}).status, 0);
    ASSERT_EQ(tarnby({"render", path("stereo.wav"), path("out-stereo.wav"), "--float"}).status, 0);
    Audio a = read(path("out-mono.wav"));
    EXPECT_EQ(a.info.channels, 2);
    expectSameAudio(a, read(path("out-stereo.wav")), "mono against duplicated stereo");
}

TEST_F(HostTest, BlockSizeDoesNotChangeTheOutput) {
    // Filter a0 off 127 puts the resampled filter in the loop, not the pass-through;
    // the default tail ends mid-block, so its length is under test too.
    std::string in = noiseFile("in.wav", 8000, 44100);
    ASSERT_EQ(tarnby({"render", in, path("ref.wav"), "--float", "--set", "Filter a0=100"}).status, 0);
    Audio ref = read(path("ref.wav"));
    // The sizes run from a single frame to 65536, which is more than the whole 8000-frame input.
    // expectSameAudio compares the lengths first, so a tail that ended at a block boundary would
    // fail there.
    for (const char* block : {"1", "37", "1156", "1157", "4096", "65536"}) {
        Result r = tarnby({"render", in, path("out.wav"), "--float", "--set", "Filter a0=100", "--block", block});
        ASSERT_EQ(r.status, 0) << block << ": " << r.err;
        expectSameAudio(read(path("out.wav")), ref, std::string("--block ") + block);
    }
}

TEST_F(HostTest, ClippedSamplesAreCountedAndReported) {
    // 0.75 with the dry level at 2 gives 1.5: past full scale in 16-bit.
    std::vector<int32_t> s(2 * 100, 0);
    // The samples are 16-bit values in the top half of 32 bits: 24576/32768 = 0.75. Only frame 0
    // is set, in both channels, which is where the 2 in the expected message comes from.
    s[0] = s[1] = 24576 << 16;
    writeInts(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, s);
    // A dry level of 256/128 = 2 gives 1.5 on both channels, and the wet levels of 0 keep echoes
    // from adding to the count.
    Result r = tarnby({"render", path("in.wav"), path("out.wav"), "--tail", "0", "--set", "Dry(L)=256", "--set",
                       "Dry(R)=256", "--set", "Wet(L)=0", "--set", "Wet(R)=0", "--unclamped"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("2 samples were past full scale"), std::string::npos) << r.err;
    Audio out = read(path("out.wav"));
    // Held at the top of the 16-bit range. 1.5 x 32768 = 49152 would wrap round to -16384 if it
    // were merely cut to 16 bits.
    EXPECT_EQ(out.ints[0], 32767 << 16);
    EXPECT_EQ(out.ints[1], 32767 << 16);

    // Dry(L) alone still drives the left sample to 1.5, so there is something to report, and
    // --quiet must suppress it without changing the exit status.
    r = tarnby(
        {"render", path("in.wav"), path("quiet.wav"), "--tail", "0", "--quiet", "--set", "Dry(L)=256", "--unclamped"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(HostTest, NonFiniteOutputIsReportedWithItsTime) {
    // The loop holds at +-16, but taps and a wet level far past their ranges
    // still overflow the output within a few frames.
    std::string in = impulseFile(20000);
    // No --float is needed, but the output must be able to hold infinity or NaN: an integer format
    // would leave the scan below with nothing to find, and the ASSERT_LT would fail.
    Result r = tarnby({"render", in, path("out.wav"), "--tail", "0", "--set", "Delay=0", "--set", "FeedBack=-128",
                       "--set", "Filter a0=1e38", "--set", "Wet(L)=1e38", "--set", "Wet(R)=1e38", "--unclamped"});
    ASSERT_EQ(r.status, 0) << r.err;
    Audio out = read(path("out.wav"));
    // The length stands for "none found" and also keeps the loop going; the first bad frame, in
    // either channel, replaces it and ends the scan. That frame number must be the one the program
    // prints.
    size_t first = out.frames();
    for (size_t i = 0; i < out.frames() && first == out.frames(); ++i)
        if (!std::isfinite(out.at(i, 0)) || !std::isfinite(out.at(i, 1))) first = i;
    ASSERT_LT(first, out.frames());
    EXPECT_NE(r.err.find("not finite"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(frame " + std::to_string(first) + ")"), std::string::npos) << r.err;
}

TEST_F(HostTest, EveryFailureExitsNonZeroWithOneLineAndLeavesNoOutput) {
    // The cases that write into a folder count on this file being named impulse.wav, since they
    // expect adir/impulse.wav.
    std::string good = impulseFile(1000);
    writeText(path("text.wav"), "this is not audio\n");
    std::vector<float> three(3 * 100, 0.0f);
    writeFloats(path("three.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 3, three);
    ASSERT_EQ(mkdir(path("adir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("notabundle").c_str(), 0755), 0);
    // A readable file whose rate is below the unit's 2000 Hz: it must be refused as something that
    // cannot be rendered, in contrast to the 0 Hz header, which counts as unreadable.
    writeInts(path("rate1000.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1000, 2, std::vector<int32_t>(200, 0));
    // libsndfile will not write a 0 Hz header: by hand.
    std::string zeroRate = std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0", 24) + std::string(4, '\0') +
                           std::string("\0\0\0\0\x04\0\x10\0data\x04\0\0\0\0\0\0\0", 20);
    // The pieces above are built with explicit lengths, 24, 4 and 20 bytes, because they contain
    // zero bytes, where a plain C string would end.
    writeText(path("zero-rate.wav"), zeroRate);
    // Bundles whose parts are there but are not files: said as such, not as missing.
    const std::string tarnbyPlist =
        std::string(TARNBY_BUILD_DIR) + "/stage/lib/Components/Tarnby.component/Contents/Info.plist";
    ASSERT_EQ(system(("mkdir -p '" + path("FifoPlist.component/Contents") + "' '" +
                      path("FifoExecutable.component/Contents/MacOS") + "'")
                         .c_str()),
              0);
    // Opening a FIFO for reading blocks until a writer appears, so a program that opened this one
    // without looking at its type first would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(path("FifoPlist.component/Contents/Info.plist").c_str(), 0644), 0);
    // A real Info.plist, so that the check gets past the plist and reaches the executable, which
    // is the FIFO in this bundle.
    writeText(path("FifoExecutable.component/Contents/Info.plist"), readText(tarnbyPlist));
    ASSERT_EQ(mkfifo(path("FifoExecutable.component/Contents/MacOS/Tarnby").c_str(), 0755), 0);
    const std::string out = path("out.wav");
    struct Case {
        std::vector<std::string> args;
        std::string says;
        // The path that must not exist afterwards. Where the output argument is the folder adir,
        // it is the file a render would have put inside it.
        std::string out;
    };
    const Case cases[] = {
        {{"render", path("missing.wav"), out}, "cannot read", out},
        {{"render", path("text.wav"), out},
         "cannot read " + path("text.wav") + ": not an audio file libsndfile can read",
         out},
        {{"render", path("adir"), out}, "cannot read " + path("adir") + ": it is a directory", out},
        {{"render", path("zero-rate.wav"), out},
         "cannot read " + path("zero-rate.wav") + ": the header says 0 Hz",
         out},
        {{"render", path("rate1000.wav"), out},
         "cannot render " + path("rate1000.wav") +
             ": its sample rate is 1000 Hz; Tarnby: Stereo Echo works at 2000 to 1536000 Hz",
         out},
        {{"render", path("three.wav"), out}, "3 channels", out},
        {{"render", good}, "input and an output", out},
        {{"render", good, out, "--frobnicate"}, "unknown option --frobnicate", out},
        {{"render", good, out, "--block"}, "--block needs a value", out},
        {{"render", good, out, "--block", "0"}, "--block", out},
        {{"render", good, out, "--block", "fast"}, "not a whole number", out},
        {{"render", good, out, "--tail", "-1"}, "must not be negative", out},
        {{"render", good, out, "--tail", "long"}, "--tail: 'long' is not a number", out},
        {{"render", good, out, "--tail", "1,5"}, "--tail: '1,5' is not a number", out},
        {{"render", good, out, "--set", "Loudness=3"}, "valid names: Dry(L) (mainvol_L, 0)", out},
        {{"render", good, out, "--set", "FeedBack=loud"}, "'loud' is not a number", out},
        {{"render", good, out, "--set", "FeedBack"}, "NAME=VALUE", out},
        {{"render", good, out, "--band", "5=1"}, "band index is 0..4", out},
        {{"render", good, out, "--band", "2=x"}, "--band 2: 'x' is not a number", out},
        {{"render", good, out, "--band", "0"}, "--band wants B=V, not '0'", out},
        {{"render", good, out, "--band", "1=inf"}, "'inf' is not a finite number", out},
        {{"render", good, out, path("third.wav")}, "render takes one input and one output file, not 3", out},
        {{"render", good, out, "--type", ""}, "--type needs a value, not an empty one", out},
        {{"info", "--rate", "2000000"}, "--rate 2000000: the unit does not take", out},
        {{"render", good, path("out.sd2")},
         "SD2 (Sound Designer II) keeps its format in a resource fork",
         path("out.sd2")},
        {{"render", good, path("out.xi")}, "holds one channel only, and the output is stereo", path("out.xi")},
        {{"render", good, path("out.opus")},
         "cannot write " + path("out.opus") + ": Opus takes 8000, 12000, 16000, 24000 or 48000 Hz, not 44100 Hz",
         path("out.opus")},
        {{"render", good, out, "--component", path("FifoPlist.component")},
         "Contents/Info.plist is a FIFO, not a regular file",
         out},
        {{"render", good, out, "--component", path("FifoExecutable.component")},
         "its executable Contents/MacOS/Tarnby is a FIFO, not a regular file",
         out},
        {{"render", good, path("nodir/out.wav")}, "No such file or directory", path("nodir/out.wav")},
        {{"render", good, path("out.extension")}, "unknown extension '.extension'; known: aif", path("out.extension")},
        {{"render", good, path("noextension")},
         "no extension to choose the container by; known: aif",
         path("noextension")},
        {{"render", good, out, "--type", "xyz"}, "unknown container 'xyz'; known: aif", out},
        {{"render", good, path("adir")}, "is a directory", path("adir/impulse.wav")},
        {{"render", good, path("out.flac"), "--float"}, "cannot hold 32-bit float", path("out.flac")},
        {{"render", good, out, "--component", path("nowhere.component")}, "not found", out},
        {{"render", good, out, "--component", path("notabundle")}, "failed: -", out},
        {{"render", good, out, "--preset", path("missing.aupreset")}, "cannot read", out},
        {{"render", "--jobs", "2", good, out}, "--jobs goes with --out-dir", out},
        {{"render", "--out-dir", path("nodir"), good}, "cannot write to " + path("nodir") + ": No such file", out},
        {{"render", "--out-dir", path("adir"), good, good},
         "would both be written to " + path("adir/impulse.wav"),
         path("adir/impulse.wav")},
        {{"render", "--out-dir", path("adir"), "-"}, "not standard input", out},
        {{"render", "--out-dir", path("adir"), good, "--jobs", "0"}, "--jobs: files at once must be 1..256", out},
        {{"render", "--out-dir", path("adir")}, "wants one or more input files", out},
        // tarnby edit checks its options itself, in its own words, before the editor starts.
        {{"edit", "--bogus"}, "unknown option --bogus (tarnby help edit lists the options)", out},
        {{"edit", "--band", "7=1"}, "--band: the band index is 0..4", out},
        {{"edit", "--preset", "no-such-preset"}, "no preset file no-such-preset and no preset of that name", out},
        {{"frobnicate"}, "unknown command", out},
    };
    // The cases share one folder and mostly the same out.wav, so an output left by one case also
    // fails those after it; look at the first failure.
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        Result r = tarnby(c.args);
        EXPECT_NE(r.status, 0);
        expectOneLineFromTarnby(r.err);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(exists(c.out));
        EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
    }
}

// A search folder that cannot be read hides its bundles: when nothing is
// found, the error names it and why, as the registry does while it looks.
TEST_F(HostTest, ComponentNotFoundNamesTheSearchFoldersThatCannotBeRead) {
    // The program alone, with its libraries but no component beside it.
    const std::string exe = TARNBY_EXECUTABLE;
    // Cuts the path at its last "/bin/": /x/stage/bin/tarnby would give /x/stage.
    const std::string stage = exe.substr(0, exe.rfind("/bin/"));
    // The program is copied and not linked, so that its own location is this folder and not the
    // stage, which has the component. The libraries can be links. The *.so stands outside the
    // quotes so that the shell expands it.
    ASSERT_EQ(system(("mkdir -p '" + path("bin") + "' '" + path("lib") + "' && cp '" + exe + "' '" + path("bin") +
                      "/' && ln -s '" + stage + "'/lib/*.so '" + path("lib") + "/'")
                         .c_str()),
              0);
    // A regular file in place of a folder gives "Not a directory" for any user, while a folder
    // closed by its permissions would still open for root.
    writeText(path("afile"), "not a folder");
    // A folder that can be read but holds nothing: the closing parenthesis in the last check shows
    // that it is not listed beside the one that failed.
    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    // The shell sets the variable for this one command, so nothing has to be restored afterwards.
    const std::string line = "AUDIO_COMPONENT_PATH='" + path("afile") + ":" + path("empty") + "' '" +
                             path("bin/tarnby") + "' info 2> '" + path("err.txt") + "'";
    int status = system(line.c_str());
    const std::string err = readText(path("err.txt"));
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << err;
    EXPECT_NE(err.find("AudioUnit: cannot search " + path("afile") + " for component bundles: Not a directory"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("tarnby: no Tarnby component: not installed beside the program"), std::string::npos) << err;
    EXPECT_NE(err.find("(" + path("afile") + " cannot be read: Not a directory)"), std::string::npos) << err;
}

// Input whose header and data disagree: a file cut short renders what it
// holds and says how much of how much; a file whose header gives less than
// follows it says so and reads it all with --ignore-length; a stream is read
// to its end whatever its header's size, unless a chunk follows the audio.
TEST_F(HostTest, TruncatedInputRendersWhatIsThereWithAWarning) {
    std::vector<int32_t> samples(2 * 5000);
    // The subtraction is unsigned and wraps for small values; the cast to int32_t brings back the
    // negative number: i = 1 gives 7919 - 32768 = -24849. As 7919 is odd, the 10000 samples all
    // differ, so audio read from a wrong offset cannot match.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>((i * 7919) % 65536 - 32768) * 65536;
    writeInts(path("whole.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, samples);
    const std::string bytes = readText(path("whole.wav"));
    // Skips the four letters of the chunk name and the four bytes of its size.
    const size_t data = bytes.find("data") + 8; // the audio's first byte
    ASSERT_EQ(bytes.size(), data + 20000) << "a header then the audio, nothing after it";
    // Returns a copy with the data chunk's size replaced, low byte first, and the rest untouched:
    // 4000 is 0x0FA0, so the bytes are A0 0F 00 00.
    auto withDataSize = [&](uint32_t size) {
        std::string b = bytes;
        for (int i = 0; i < 4; ++i) b[data - 4 + static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
        return b;
    };
    writeText(path("cut.wav"), bytes.substr(0, bytes.size() - 4 * 4000)); // 1000 of 5000 frames left
    writeText(path("header-only.wav"), bytes.substr(0, data));
    writeText(path("size-zero.wav"), withDataSize(0));
    writeText(path("size-short.wav"), withDataSize(4000)); // 1000 frames said, 5000 there
    // Here the size is right: 4000 bytes of audio, then a chunk of another kind. That must give
    // 1000 frames without a warning, and it must stop a stream there too.
    writeText(path("size-short-list.wav"),
              withDataSize(4000).substr(0, data + 4000) + std::string("LIST\4\0\0\0INFO", 12));
    ASSERT_EQ(tarnby({"render", path("whole.wav"), path("whole.au"), "--bypass", "--tail", "0"}).status, 0);
    // FLAC decodes in blocks of 4096 frames: long enough to keep a few.
    ASSERT_EQ(
        tarnby({"render", noiseFile("long.wav", 48000, 44100), path("long.flac"), "--bypass", "--tail", "0"}).status,
        0);
    const std::string flac = readText(path("long.flac"));
    writeText(path("cut.flac"), flac.substr(0, flac.size() * 6 / 10));

    struct Case {
        std::string in;
        std::vector<std::string> options;
        bool piped; // through standard input from cat
        size_t frames;
        std::string says; // empty: no word at all
    };
    const std::string cutShort = " is cut short: its header promises ";
    const Case cases[] = {
        {"whole.wav", {}, false, 5000, ""},
        {"cut.wav", {}, false, 1000, "cut.wav" + cutShort + "5000 frames, it holds 1000; rendered what is there"},
        {"header-only.wav", {}, false, 0, "header-only.wav" + cutShort + "5000 frames, it holds 0"},
        {"cut.flac", {}, false, 0, "cut.flac" + cutShort + "48000 frames, it holds "},
        {"size-zero.wav",
         {},
         false,
         0,
         "size-zero.wav's header gives its audio as 0 bytes, but 20000 more bytes follow; rendered what the header "
         "gives (--ignore-length reads to the end of the file)"},
        {"size-zero.wav", {"--ignore-length"}, false, 5000, ""},
        {"size-short.wav", {}, false, 1000, "size-short.wav's header gives its audio as 4000 bytes, but 16000"},
        {"size-short.wav", {"--ignore-length"}, false, 5000, ""},
        {"size-short-list.wav", {}, false, 1000, ""},
        // A stream is read to its end, but for a chunk after the size given.
        {"size-zero.wav", {}, true, 5000, ""},
        {"size-short.wav", {}, true, 5000, ""},
        {"size-short-list.wav", {}, true, 1000, ""},
        {"whole.wav", {}, true, 5000, ""},
        {"whole.au", {}, true, 5000, ""},
    };
    const Audio whole = read(path("whole.wav")), longer = read(path("long.wav"));
    for (const Case& c : cases) {
        std::string shown = c.in;
        for (const std::string& o : c.options) shown += " " + o;
        SCOPED_TRACE(shown + (c.piped ? " (piped)" : ""));
        // Removes the last case's output, so that a render that wrote nothing cannot pass on an
        // old file.
        unlink(path("out.wav").c_str());
        Result r;
        if (c.piped) {
            // cat makes standard input a real pipe, which cannot be sought in. The pipeline's
            // status is that of its last command, the program. c.options is not passed on this
            // branch, so a piped row with options would silently run without them.
            const std::string line = "cat '" + path(c.in) + "' | '" TARNBY_EXECUTABLE "' render - '" + path("out.wav") +
                                     "' --bypass --tail 0 2> '" + path("err.txt") + "'";
            int status = system(line.c_str());
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            r.err = readText(path("err.txt"));
        } else {
            std::vector<std::string> args{"render", path(c.in), path("out.wav"), "--bypass", "--tail", "0"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            r = tarnby(args);
        }
        ASSERT_EQ(r.status, 0) << r.err;
        Audio out = read(path("out.wav"));
        // How many frames survive depends on where the cut falls in the FLAC data, so the 0 in
        // this row's frames field is not used; the count in the warning is held against the output
        // instead.
        if (c.in == "cut.flac") {
            // As far as the data goes: some of it, and the warning's count.
            EXPECT_GT(out.frames(), 0u);
            EXPECT_LT(out.frames(), 48000u);
            EXPECT_NE(r.err.find("it holds " + std::to_string(out.frames()) + ";"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(out.frames(), c.frames);
        }
        // What is there is the input's audio, from its first frame.
        const Audio& source = c.in == "cut.flac" ? longer : whole;
        // Must come before std::equal, which takes no end for the second range and would read past
        // the source if the output were longer.
        ASSERT_LE(out.ints.size(), source.ints.size());
        EXPECT_TRUE(std::equal(out.ints.begin(), out.ints.end(), source.ints.begin()));
        if (c.says.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            // says begins with the file's name, so path() puts the test folder in front of it and
            // gives the full path the program prints, followed by the rest of the message.
            EXPECT_NE(r.err.find("warning: " + path(c.says)), std::string::npos) << r.err;
        }
    }
}

TEST_F(HostTest, BandsBeyondTheirSlidersKeepTheTapsInRange) {
    // The unit holds the taps it computes from the bands within -128..127,
    // so there is nothing to warn about, and the loop decays.
    std::string in = impulseFile(1000);
    // No --tail is given on purpose: the warning about a cut tail can appear only with the default
    // one, and its absence shows that the echo died away in time.
    Result r = tarnby({"render", in, path("out.wav"), "--band", "0=2", "--band", "1=2", "--band", "4=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("push filter taps"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("past full scale"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("the tail was cut"), std::string::npos) << r.err;
}

TEST_F(HostTest, FailureLeavesAnExistingOutputUntouched) {
    writeText(path("out.wav"), "keep me");
    // No parameter is called Nothing, so the render fails on its options; the old contents must
    // survive that.
    Result r = tarnby({"render", impulseFile(1000), path("out.wav"), "--set", "Nothing=1"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(readText(path("out.wav")), "keep me");
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

} // namespace
} // namespace hosttest

namespace hosttest {
namespace {

TEST_F(HostTest, TextFieldsAreCarriedWhereTheContainerHoldsThem) {
    const std::vector<std::pair<int, std::string>> fields = {
        {SF_STR_TITLE, "Plucks"}, {SF_STR_ARTIST, "Tarnby tests"}, {SF_STR_COMMENT, "an impulse, then quiet"},
        {SF_STR_DATE, "2026"},    {SF_STR_ALBUM, "Fixtures"},      {SF_STR_GENRE, "Test"}};
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path("tagged.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // All six fields must be accepted when the input is written, but the loop below looks for the
    // first three: title, artist and comment.
    for (const auto& [type, text] : fields) ASSERT_EQ(sf_set_string(f, type, text.c_str()), 0) << type;
    std::vector<short> frames(2 * 1000, 0);
    frames[0] = frames[1] = 16000;
    // sf_writef_short counts frames, not samples: 1000 for the 2000 shorts in the buffer.
    ASSERT_EQ(sf_writef_short(f, frames.data(), 1000), 1000);
    // Closing completes the file, so it has to come before the program reads it.
    ASSERT_EQ(sf_close(f), 0);

    for (const char* out : {"out.wav", "out.flac", "out.ogg"}) {
        SCOPED_TRACE(out);
        Result r = tarnby({"render", path("tagged.wav"), path(out), "--tail", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        SF_INFO got{};
        SNDFILE* g = sf_open(path(out).c_str(), SFM_READ, &got);
        ASSERT_NE(g, nullptr) << sf_strerror(nullptr);
        for (const auto& [type, text] : {fields[0], fields[1], fields[2]}) {
            const char* carried = sf_get_string(g, type);
            EXPECT_STREQ(carried ? carried : "(none)", text.c_str()) << "field " << type;
        }
        sf_close(g);
    }
    // A container without a place for them still renders.
    Result au = tarnby({"render", path("tagged.wav"), path("out.au"), "--tail", "0"});
    EXPECT_EQ(au.status, 0) << au.err;
}

} // namespace
} // namespace hosttest
