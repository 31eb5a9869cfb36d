// tarnby live end to end: a private jackd with the dummy back-end, the real
// program on it, and a test client that plays a known signal through it and
// records what comes back. The recording is compared bit for bit with what
// `tarnby render` makes of the same signal with the same settings.
#include "../HostTestSupport.h"
#include "JackTestClient.h"
#include "JackTestServer.h"
#include "LiveProcess.h"
#include "NsmTestManager.h"
#include "PipeWireTestServer.h"
#ifdef TARNBY_TEST_HAVE_EDITOR
#include "XvfbServer.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using hosttest::Audio;

constexpr int kRate = 48000;
constexpr int kPeriod = 256;

struct Stereo {
    std::vector<float> left, right;
    size_t frames() const { return left.size(); }
    void append(const Stereo& other) {
        left.insert(left.end(), other.left.begin(), other.left.end());
        right.insert(right.end(), other.right.begin(), other.right.end());
    }
    void appendSilence(size_t frames) {
        left.insert(left.end(), frames, 0.0f);
        right.insert(right.end(), frames, 0.0f);
    }
};

// A marker at frame 0 on both channels (it finds the signal in a recording),
// then bursts of noise with gaps where only the echoes sound.
Stereo testSignal(size_t frames, bool continuous = false) {
    Stereo s;
    s.left.resize(frames);
    s.right.resize(frames);
    uint32_t state = 12345;
    auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
    };
    for (size_t i = 0; i < frames; ++i) {
        bool on = continuous || (i % 6000) < 2000;
        s.left[i] = on ? 0.3f * noise() : 0.0f;
        s.right[i] = on ? 0.25f * noise() : 0.0f;
    }
    s.left[0] = 0.5f;
    s.right[0] = -0.5f;
    return s;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first frame at or after `from` where either channel is not zero.
long firstSound(const std::vector<float>& left, const std::vector<float>& right, size_t from, size_t to) {
    for (size_t i = from; i < to && i < left.size(); ++i)
        if (left[i] != 0.0f || right[i] != 0.0f) return static_cast<long>(i);
    return -1;
}

// The first frame i in [0, frames) where recording[offset + i] differs from
// the reference in this channel, or -1.
long firstDifference(const std::vector<float>& recording, size_t offset, const Audio& reference, int channel,
                     size_t from, size_t frames) {
    for (size_t i = from; i < frames; ++i) {
        float want = reference.at(i, channel);
        float got = recording[offset + i];
        if (std::memcmp(&want, &got, sizeof want) != 0) return static_cast<long>(i);
    }
    return -1;
}

#ifndef TARNBY_TEST_SANITIZE
std::map<std::string, long> readProbe(const std::string& path) {
    std::map<std::string, long> values;
    std::ifstream in(path);
    std::string key;
    long value;
    while (in >> key >> value) values[key] = value;
    return values;
}
#endif

bool waitForText(LiveProcess& live, const std::string& text, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (live.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The program's own last line (a sanitizer's report may follow it).
std::string lastLine(const std::string& text) {
    std::string last;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind("tarnby: ", 0) == 0) last = line;
        start = end + 1;
    }
    return last;
}

class LiveTest : public hosttest::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_TRUE(mServer.start(kRate, serverPeriod())) << mServer.error();
    }
    // The period the server starts with: a test that needs another has its
    // own fixture rather than a second server in one test.
    virtual int serverPeriod() const { return kPeriod; }
    void TearDown() override {
        // What the program and the server said, for a failure's report.
        if (HasFailure()) {
            if (mLive) std::fprintf(stderr, "--- tarnby live said:\n%s", mLive->err().c_str());
            std::fprintf(stderr, "--- jackd said:\n%s", mServer.log().c_str());
        }
        mClient.close();
        mLive.reset();
        mServer.stop();
        HostTest::TearDown();
    }

    // `tarnby render --float --tail 0` of the signal with these settings.
    Audio reference(const Stereo& signal, const std::vector<std::string>& settings, const std::string& name) {
        std::vector<float> interleaved;
        for (size_t i = 0; i < signal.frames(); ++i) {
            interleaved.push_back(signal.left[i]);
            interleaved.push_back(signal.right[i]);
        }
        std::string in = path(name + "-in.wav"), out = path(name + "-out.wav");
        writeFloats(in, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, interleaved);
        hosttest::Result r = tarnby(joined({"render", in, out, "--float", "--tail", "0"}, settings));
        EXPECT_EQ(r.status, 0) << r.err;
        return read(out);
    }

    // Starts `tarnby live --no-editor --no-connect` with these arguments and
    // waits until it plays. On a machine starved of time libjack may give up
    // opening the client before the server has answered ("a server error");
    // that is the machine, not the program, and the start is tried again.
    void startLive(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   bool editor = false) {
        std::vector<std::string> head = {"live", "--no-connect"};
        if (!editor) head.push_back("--no-editor");
        startProgram(joined(head, args), env);
    }
    // The same for `tarnby ARGS` as given.
    void startProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            mLive = std::make_unique<LiveProcess>();
            ASSERT_TRUE(mLive->start(TARNBY_EXECUTABLE, args, errFile(), env, path(".")));
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (mLive->err().find("playing live") == std::string::npos && mLive->running() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (mLive->err().find("playing live") != std::string::npos) return;
            if (mLive->running() || mLive->err().find("cannot open the JACK client") == std::string::npos) break;
        }
        FAIL() << "tarnby live did not start playing:\n" << mLive->err();
    }

    // The test client, connected both ways to tarnby's ports once they exist.
    void connectClient(const Stereo& signal, size_t recordFrames,
                       const std::vector<JackTestClient::ControlChange>& midi = {}) {
        std::string error;
        ASSERT_TRUE(mClient.open(signal.left, signal.right, recordFrames, error)) << error;
        if (!midi.empty()) {
            ASSERT_TRUE(mClient.addMidi(midi, error)) << error;
        }
        ASSERT_TRUE(mClient.activate());
        ASSERT_TRUE(waitForPort(mClient.get(), "tarnby:out_R", 20)) << mLive->err();
        // The ports exist before their client is active, and only an active
        // client's ports can be connected.
        bool connected = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(connected = mClient.connectTo("tarnby", error)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(connected) << error << "\n" << mLive->err();
        if (!midi.empty()) {
            ASSERT_TRUE(mClient.connectMidi("tarnby", error)) << error;
            ASSERT_TRUE(mClient.waitForCycles(3, 20));
        }
    }

    // A file of its own for each run, so that one run never reads another's words.
    std::string errFile() { return path("live-" + std::to_string(++mRuns) + ".err"); }

    int stopLive() {
        mLive->signal(SIGTERM);
        return mLive->wait(20);
    }

    JackTestServer mServer;
    JackTestClient mClient;
    std::unique_ptr<LiveProcess> mLive;
    int mRuns = 0;
};

const std::vector<std::string> kSettings = {"--set", "FeedBack=-70", "--set",  "Delay=3",
                                            "--set", "Wet(R)=100",   "--band", "1=0.5"};

TEST_F(LiveTest, PlaysWhatRenderMakesBitForBitAndReportsOnceASecond) {
    Stereo signal = testSignal(kRate / 2);
    Audio want = reference(signal, kSettings, "ref");
    ASSERT_EQ(want.frames(), signal.frames());
    ASSERT_NE(want.at(0, 0), 0.0f);

    ASSERT_NO_FATAL_FAILURE(startLive(joined(kSettings, {"--verbose"})));
    connectClient(signal, signal.frames() + 8 * kPeriod);
    mClient.startPlaying();
    ASSERT_TRUE(mClient.waitUntilDone(30));

    const auto& l = mClient.recorded(0);
    const auto& r = mClient.recorded(1);
    long offset = firstSound(l, r, 0, mClient.recordedFrames());
    ASSERT_GE(offset, 0) << "nothing came back";
    // The loop through the other client costs whole periods, nothing else.
    EXPECT_EQ(offset % kPeriod, 0);
    EXPECT_LE(offset, 4 * kPeriod);
    EXPECT_EQ(firstDifference(l, offset, want, 0, 0, want.frames()), -1);
    EXPECT_EQ(firstDifference(r, offset, want, 1, 0, want.frames()), -1);

    ASSERT_TRUE(waitForText(*mLive, "DSP load", 5)) << mLive->err();
    EXPECT_EQ(stopLive(), 0) << mLive->err();
    std::string err = mLive->err();
    EXPECT_NE(err.find("48000 Hz, 256 frames per period, DSP load "), std::string::npos) << err;
    EXPECT_NE(lastLine(err).find(" xrun"), std::string::npos) << err;
}

TEST_F(LiveTest, ParameterSetOnStandardInputReachesTheAudioAtAPeriodBoundary) {
    Stereo signal = testSignal(kRate * 3 / 2, true);
    Audio before = reference(signal, kSettings, "before");
    Audio after = reference(signal, joined(kSettings, {"--set", "Dry(L)=-64"}), "after");

    ASSERT_NO_FATAL_FAILURE(startLive(kSettings));
    connectClient(signal, signal.frames() + 8 * kPeriod);
    mClient.startPlaying();
    ASSERT_TRUE(mClient.waitUntilPlayed(kRate / 2, 30));
    ASSERT_TRUE(mLive->writeLine("set Dry(L)=-64"));
    ASSERT_TRUE(mClient.waitUntilDone(30));

    const auto& l = mClient.recorded(0);
    const auto& r = mClient.recorded(1);
    long offset = firstSound(l, r, 0, mClient.recordedFrames());
    ASSERT_GE(offset, 0);
    // The left channel plays the old dry level up to one period and the new
    // one from there on; the right channel, whose dry level stays, is as before.
    long change = firstDifference(l, offset, before, 0, 0, before.frames());
    ASSERT_GT(change, kRate / 2 - 4 * kPeriod) << "the change came before it was made";
    ASSERT_LT(change, static_cast<long>(before.frames())) << "the change never reached the audio";
    EXPECT_EQ(change % kPeriod, 0);
    EXPECT_EQ(firstDifference(l, offset, after, 0, static_cast<size_t>(change), after.frames()), -1);
    EXPECT_EQ(firstDifference(r, offset, before, 1, 0, before.frames()), -1);
    EXPECT_EQ(stopLive(), 0) << mLive->err();
}

struct CommandCase {
    std::string line;
    const char* message; // the whole line it gives on standard error
};

// Each bad line gets one message in the line's own words, whole (a NUL
// shown, not cutting it short), numbers read as --set reads them, and
// playing goes on: the good line after them all still takes effect.
TEST_F(LiveTest, BadCommandsOnStandardInputAreReportedInTheirOwnWords) {
    std::string save = path("after-bad.aupreset");
    ASSERT_NO_FATAL_FAILURE(startLive({"--save", save, "--verbose"}));
    const std::vector<CommandCase> cases = {
        {"set Nothing=1", "tarnby: set Nothing=1: unknown parameter 'Nothing'; valid names: "},
        {"set FeedBack=loud", "tarnby: set FeedBack=loud: 'loud' is not a number\n"},
        {"set Delay=0x3", "tarnby: set Delay=0x3: '0x3' is not a number\n"},
        {"set FeedBack=-200", "tarnby: set FeedBack=-200: outside FeedBack's range -128..127"},
        {"set Delay=2.5", "tarnby: set Delay=2.5: Delay takes whole steps"},
        {"set Delay", "tarnby: set wants NAME=VALUE, not 'Delay'\n"},
        {"band 9=1", "tarnby: band 9=1: the band is 0..4, not '9'\n"},
        {"band 2", "tarnby: band wants B=V, B 0..4, not '2'\n"},
        {"band 1=1e99", "tarnby: band 1=1e99: '1e99' is too large for a 32-bit float\n"},
        {"band 1=0x1", "tarnby: band 1=0x1: '0x1' is not a number\n"},
        {std::string("set Del\0ay=3", 12), "tarnby: set Del\\x00ay=3: unknown parameter 'Del\\x00ay'"},
        {"louder", "tarnby: unknown command 'louder' (commands: set NAME=VALUE, band B=V)\n"},
        {std::string(1 << 20, 'x'), "tarnby: a line on standard input longer than 4096 bytes was ignored\n"},
    };
    for (const CommandCase& c : cases) ASSERT_TRUE(mLive->writeLine(c.line));
    ASSERT_TRUE(mLive->writeLine("set Delay=5"));
    ASSERT_TRUE(mLive->writeLine("set FeedBack=-33"));
    // Said once taken, in order: the bad lines all came before.
    ASSERT_TRUE(waitForText(*mLive, "tarnby: set FeedBack=-33\n", 20)) << mLive->err();
    EXPECT_TRUE(mLive->running());
    EXPECT_EQ(stopLive(), 0);
    std::string err = mLive->err();
    for (const CommandCase& c : cases) {
        size_t first = err.find(c.message);
        EXPECT_NE(first, std::string::npos) << c.message << "\n" << err;
        if (first != std::string::npos) {
            EXPECT_EQ(err.find(c.message, first + 1), std::string::npos) << "twice: " << c.message;
        }
    }
    EXPECT_EQ(err.find("--set"), std::string::npos) << err;
    EXPECT_EQ(err.find("--band"), std::string::npos) << err;
    EXPECT_LT(err.size(), 16384u) << "a long line was echoed";
    hosttest::Result shown = tarnby({"preset", "show", save});
    EXPECT_NE(shown.out.find("Delay          5"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("FeedBack       -33"), std::string::npos) << shown.out;
}

// An impulse and a burst ring on through the echo while the server's period
// goes 64 -> 2048 -> 256: the echoes due across both changes are there, bit
// for bit as one render of the whole. A player and a recorder that are two
// clients keep the graph free of cycles, so that what tarnby plays in a
// period is recorded in that period whatever the period's length.
class LivePeriodTest : public LiveTest {
protected:
    int serverPeriod() const override { return 64; }
};

TEST_F(LivePeriodTest, EchoesRingOnAcrossPeriodChanges) {
    const std::vector<std::string> settings = {"--set", "FeedBack=-100", "--set", "Delay=6", "--set", "Wet(L)=90"};
    Stereo signal = testSignal(kRate / 10);
    signal.appendSilence(kRate * 3 / 2);
    Audio want = reference(signal, settings, "ring");
    ASSERT_NE(want.at(0, 0), 0.0f);
    // The fixture rings through both changes and on to the end.
    bool late = false;
    for (size_t i = want.frames() - kRate / 10; i < want.frames(); ++i) late = late || want.at(i, 0) != 0.0f;
    ASSERT_TRUE(late);

    ASSERT_NO_FATAL_FAILURE(startLive(joined(settings, {"--verbose"})));
    JackTestClient recorder;
    std::string error;
    ASSERT_TRUE(mClient.open(signal.left, signal.right, 0, error, "tarnby-player")) << error;
    ASSERT_TRUE(recorder.open({}, {}, signal.frames() + 4 * 2048, error, "tarnby-recorder")) << error;
    ASSERT_TRUE(mClient.activate());
    ASSERT_TRUE(recorder.activate());
    ASSERT_TRUE(waitForPort(mClient.get(), "tarnby:out_R", 20)) << mLive->err();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool connected = false;
    while (!(connected = mClient.connectPlaying("tarnby", error) && recorder.connectRecording("tarnby", error)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(connected) << error << "\n" << mLive->err();
    recorder.startPlaying();
    mClient.startPlaying();
    ASSERT_TRUE(mClient.waitUntilPlayed(kRate * 3 / 10, 30));
    ASSERT_EQ(jack_set_buffer_size(mClient.get(), 2048), 0);
    ASSERT_TRUE(mClient.waitUntilPlayed(kRate * 8 / 10, 30));
    ASSERT_EQ(jack_set_buffer_size(mClient.get(), 256), 0);
    ASSERT_TRUE(recorder.waitUntilDone(60));
    EXPECT_EQ(jack_get_buffer_size(mClient.get()), 256u);

    const auto& l = recorder.recorded(0);
    const auto& r = recorder.recorded(1);
    long at = firstSound(l, r, 0, recorder.recordedFrames());
    ASSERT_GE(at, 0) << "nothing came back";
    ASSERT_LE(static_cast<size_t>(at) + want.frames(), recorder.recordedFrames());
    EXPECT_EQ(firstDifference(l, static_cast<size_t>(at), want, 0, 0, want.frames()), -1);
    EXPECT_EQ(firstDifference(r, static_cast<size_t>(at), want, 1, 0, want.frames()), -1);
    recorder.close();
    EXPECT_EQ(stopLive(), 0);
    std::string err = mLive->err();
    EXPECT_NE(err.find("now runs 2048 frames per period"), std::string::npos) << err;
    EXPECT_EQ(err.find("starts again"), std::string::npos) << err;
}

// A MIDI player (audio and controllers from one clock) into tarnby, a
// recorder after it: no cycle in the graph, so a controller sent at a frame
// of the signal reaches the unit at that frame of its period.
struct MidiRig {
    JackTestClient player, recorder;
};

void wireMidiRig(MidiRig& rig, const Stereo& signal, const std::vector<JackTestClient::ControlChange>& changes,
                 size_t recordFrames, LiveProcess& live) {
    std::string error;
    ASSERT_TRUE(rig.player.open(signal.left, signal.right, 0, error, "tarnby-player")) << error;
    ASSERT_TRUE(rig.player.addMidi(changes, error)) << error;
    ASSERT_TRUE(rig.recorder.open({}, {}, recordFrames, error, "tarnby-recorder")) << error;
    ASSERT_TRUE(rig.player.activate());
    ASSERT_TRUE(rig.recorder.activate());
    ASSERT_TRUE(waitForPort(rig.player.get(), "tarnby:midi_in", 20)) << live.err();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool connected = false;
    while (!(connected = rig.player.connectPlaying("tarnby", error) && rig.player.connectMidi("tarnby", error) &&
                         rig.recorder.connectRecording("tarnby", error)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(connected) << error << "\n" << live.err();
    // Controllers sent before the connections are in the graph would be
    // lost (the audio would only be silent, which the marker hides).
    ASSERT_TRUE(rig.player.waitForCycles(3, 20));
}

// What a controller's position stands for, as tarnby live maps it.
std::string mapped(float lo, float hi, bool whole, int position) {
    float value = lo + (hi - lo) * (static_cast<float>(position) / 127.0f);
    if (whole) value = static_cast<float>(static_cast<long>(value + (value < 0 ? -0.5f : 0.5f)));
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Controllers moved inside periods, two on neighbouring frames, one on a
// period's last frame and one on the next's first: the output is, bit for
// bit, a render with the same values set at the same frames.
TEST_F(LiveTest, ControllersMoveParametersAtTheirFrames) {
    const std::vector<std::string> settings = {"--set", "FeedBack=-90", "--set", "Delay=3", "--set", "Wet(L)=80"};
    Stereo signal = testSignal(kRate / 2, true);
    struct Move {
        size_t frame;
        int controller, position;
        const char* name;
        float lo, hi;
        bool whole;
    };
    // Not Delay: the echo line's loop length follows it from wherever the
    // line stands, which depends on how long the unit ran before the signal.
    const std::vector<Move> moves = {
        {1000, 20, 127, "FeedBack", -128, 127, false}, {1777, 21, 64, "Filter a2", -128, 127, true},
        {3000, 22, 0, "Wet(R)", -128, 127, false},     {3001, 22, 127, "Wet(R)", -128, 127, false},
        {3100, 20, 10, "FeedBack", -128, 127, false},  {9215, 21, 127, "Filter a2", -128, 127, true},
        {9216, 22, 50, "Wet(R)", -128, 127, false},    {15000, 21, 1, "Filter a2", -128, 127, true}};
    std::vector<std::string> scheduled = settings;
    std::vector<JackTestClient::ControlChange> changes;
    for (const Move& m : moves) {
        for (std::string word : {std::string("--at"), std::to_string(m.frame),
                                 std::string(m.name) + "=" + mapped(m.lo, m.hi, m.whole, m.position)})
            scheduled.push_back(word);
        changes.push_back({m.frame, m.controller, m.position});
    }
    std::vector<float> interleaved;
    for (size_t i = 0; i < signal.frames(); ++i) {
        interleaved.push_back(signal.left[i]);
        interleaved.push_back(signal.right[i]);
    }
    writeFloats(path("cc-in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, kRate, 2, interleaved);
    LiveProcess scheduler;
    ASSERT_TRUE(scheduler.start(TARNBY_SCHEDULED_RENDER, joined({path("cc-in.wav"), path("cc-want.wav")}, scheduled),
                                errFile()));
    ASSERT_EQ(scheduler.wait(60), 0) << scheduler.err();
    Audio want = read(path("cc-want.wav"));
    ASSERT_EQ(want.frames(), signal.frames());
    // Against the same render without the moves: they are heard.
    Audio unmoved = reference(signal, settings, "cc-unmoved");
    ASSERT_EQ(unmoved.frames(), want.frames());
    bool heard = false;
    for (size_t i = 0; i < want.frames() && !heard; ++i) heard = unmoved.at(i, 1) != want.at(i, 1);
    EXPECT_TRUE(heard);

    // Some mappings from a file, the rest on the command line.
    std::string mapFile = path("controls.map");
    {
        std::ofstream map(mapFile);
        map << "# the loop\n20=FeedBack\n\n21 = Filter a2   # in whole steps\n";
    }
    ASSERT_NO_FATAL_FAILURE(startLive(joined(settings, {"--map-file", mapFile, "--map", "22=Wet(R)"})));
    MidiRig rig;
    ASSERT_NO_FATAL_FAILURE(wireMidiRig(rig, signal, changes, signal.frames() + 4 * kPeriod, *mLive));
    rig.recorder.startPlaying();
    rig.player.startPlaying();
    ASSERT_TRUE(rig.recorder.waitUntilDone(60));
    const auto& l = rig.recorder.recorded(0);
    const auto& r = rig.recorder.recorded(1);
    long at = firstSound(l, r, 0, rig.recorder.recordedFrames());
    ASSERT_GE(at, 0) << "nothing came back";
    ASSERT_LE(static_cast<size_t>(at) + want.frames(), rig.recorder.recordedFrames());
    EXPECT_EQ(firstDifference(l, static_cast<size_t>(at), want, 0, 0, want.frames()), -1);
    EXPECT_EQ(firstDifference(r, static_cast<size_t>(at), want, 1, 0, want.frames()), -1);
    rig.player.close();
    rig.recorder.close();
    EXPECT_EQ(stopLive(), 0) << mLive->err();
}

// `learn NAME` maps the next controller moved; a band follows its
// controller between periods, as --band would set it.
TEST_F(LiveTest, LearnMapsTheNextControllerAndBandsFollowTheirs) {
    std::string save = path("learned.aupreset"), bandRef = path("band-ref.aupreset");
    hosttest::Result made = tarnby({"preset", "save", bandRef, "--band", "2=2", "--set", "Delay=0"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_NO_FATAL_FAILURE(startLive({"--midi", "--map", "31=band 2", "--save", save}));
    ASSERT_TRUE(mLive->writeLine("learn Delay"));
    ASSERT_TRUE(waitForText(*mLive, "tarnby: learning: the next controller moved will move Delay", 20)) << mLive->err();
    Stereo silence;
    silence.appendSilence(kRate / 2);
    MidiRig rig;
    // The first move on 30 is learnt, the second moves Delay to 0.
    ASSERT_NO_FATAL_FAILURE(wireMidiRig(rig, silence, {{100, 30, 127}, {6000, 30, 0}, {6001, 31, 127}}, 0, *mLive));
    rig.player.startPlaying();
    ASSERT_TRUE(rig.player.waitUntilPlayed(silence.frames(), 30));
    ASSERT_TRUE(waitForText(*mLive, "tarnby: controller 30 now moves Delay (0..15)", 20)) << mLive->err();
    rig.player.close();
    rig.recorder.close();
    EXPECT_EQ(stopLive(), 0) << mLive->err();
    hosttest::Result shown = tarnby({"preset", "show", save}), want = tarnby({"preset", "show", bandRef});
    auto parameters = [](const std::string& text) { return text.substr(text.find("parameters:")); };
    ASSERT_NE(shown.out.find("parameters:"), std::string::npos) << shown.out;
    ASSERT_NE(want.out.find("parameters:"), std::string::npos) << want.out;
    EXPECT_EQ(parameters(shown.out), parameters(want.out));
}

#ifndef TARNBY_TEST_SANITIZE
TEST_F(LiveTest, ProcessCallbackAllocatesLocksAndWaitsForNothing) {
    Stereo signal = testSignal(kRate);
    std::string probe = path("probe.txt");
    // Controllers mapped to parameters (set at their frames on the audio
    // thread) and to a band (set on the control thread), moving all along.
    std::vector<JackTestClient::ControlChange> moves;
    for (size_t frame = 100; frame < signal.frames(); frame += 997)
        moves.push_back({frame, 20 + static_cast<int>(frame % 3), static_cast<int>(frame % 128)});
    std::string save = path("probed.aupreset");
    ASSERT_NO_FATAL_FAILURE(startLive(
        joined(kSettings, {"--map", "20=FeedBack", "--map", "21=band 1", "--map", "22=Filter a3", "--save", save}),
        {"LD_PRELOAD=" TARNBY_RT_PROBE, "TARNBY_RT_PROBE_OUT=" + probe}));
    ASSERT_NO_FATAL_FAILURE(connectClient(signal, signal.frames() + 4 * 2048, moves));
    mClient.startPlaying();
    // Settings from another thread while it plays, and a period the unit has
    // to be set up again for.
    const char* commands[] = {"set FeedBack=-20", "set Delay=7", "band 2=0.3",
                              "set Filter a3=40", "band 0=1.5",  "set Wet(L)=-100"};
    size_t step = 0;
    for (const char* c : commands) {
        ASSERT_TRUE(mClient.waitUntilPlayed(++step * signal.frames() / 8, 30));
        ASSERT_TRUE(mLive->writeLine(c));
        if (step == 3) {
            ASSERT_EQ(jack_set_buffer_size(mClient.get(), 2048), 0);
        }
    }
    ASSERT_TRUE(mClient.waitUntilDone(60));
    ASSERT_EQ(stopLive(), 0) << mLive->err();

    // The controllers did move the unit: FeedBack holds its last move.
    int last = -1;
    for (const auto& m : moves)
        if (m.controller == 20) last = m.value;
    hosttest::Result shown = tarnby({"preset", "show", save});
    size_t line = shown.out.find("FeedBack ");
    ASSERT_NE(line, std::string::npos) << shown.out;
    // The listing shows three decimals.
    EXPECT_NEAR(std::stod(shown.out.substr(line + 9)), std::stod(mapped(-128, 127, false, last)), 0.001) << shown.out;

    std::map<std::string, long> counts = readProbe(probe);
    ASSERT_TRUE(counts.count("calls")) << "the probe wrote nothing";
    EXPECT_GT(counts["calls"], 50);
    EXPECT_EQ(counts["max_frames"], 2048);
    EXPECT_EQ(counts["allocations"], 0);
    EXPECT_EQ(counts["locks"], 0);
    EXPECT_EQ(counts["system_calls"], 0);
}

// The probe itself: a client that allocates, locks and writes in its
// callback is caught at each.
TEST_F(LiveTest, TheProbeSeesAllocationsLocksAndSystemCalls) {
    std::string probe = path("probe-check.txt");
    LiveProcess check;
    ASSERT_TRUE(check.start(TARNBY_RT_PROBE_CHECK, {}, errFile(),
                            {"LD_PRELOAD=" TARNBY_RT_PROBE, "TARNBY_RT_PROBE_OUT=" + probe}));
    ASSERT_EQ(check.wait(30), 0) << check.err();
    std::map<std::string, long> counts = readProbe(probe);
    EXPECT_GE(counts["calls"], 20);
    EXPECT_GE(counts["allocations"], 2 * counts["calls"]); // a malloc and a free each time
    EXPECT_GE(counts["locks"], counts["calls"]);
    EXPECT_GE(counts["system_calls"], counts["calls"]);
}
#endif

class LiveServerEndTest : public LiveTest, public ::testing::WithParamInterface<int> {};

TEST_P(LiveServerEndTest, EndsWithAClearMessageAndStillSaves) {
    std::string save = path("saved.aupreset");
    ASSERT_NO_FATAL_FAILURE(startLive({"--set", "FeedBack=-33", "--save", save}));
    std::string error;
    ASSERT_TRUE(mClient.open({}, {}, 0, error)) << error;
    ASSERT_TRUE(mClient.activate());
    ASSERT_TRUE(waitForPort(mClient.get(), "tarnby:out_R", 20)) << mLive->err();
    mClient.close();

    mServer.stop(GetParam());
    EXPECT_EQ(mLive->wait(20), 1) << mLive->err();
    std::string err = mLive->err();
    EXPECT_NE(err.find("tarnby: the JACK server has shut down"), std::string::npos) << err;
    EXPECT_NE(lastLine(err).find(" xrun"), std::string::npos) << err;
    ASSERT_TRUE(exists(save)) << err;
    hosttest::Result shown = tarnby({"preset", "show", save});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("FeedBack       -33"), std::string::npos) << shown.out;
    EXPECT_TRUE(hiddenFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, LiveServerEndTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGKILL ? "Killed" : "Terminated");
                         });

// A server that stops calling without a word (stopped here; PipeWire's
// library behaves so when its daemon dies): the watchdog ends the session
// as a shutdown does, about ten periods and a second after the last cycle.
TEST_F(LiveTest, AStalledServerIsNoticedAndTheStateSaved) {
    std::string save = path("stalled.aupreset");
    ASSERT_NO_FATAL_FAILURE(startLive({"--set", "FeedBack=-44", "--save", save, "--verbose"}));
    ASSERT_TRUE(waitForText(*mLive, "DSP load", 10)) << mLive->err();
    ASSERT_EQ(kill(mServer.pid(), SIGSTOP), 0);
    int status = mLive->wait(30);
    // Woken, it would wait its client timeout out for the client that went
    // while it slept, cycle after cycle: it goes the quick way.
    mServer.stop(SIGKILL);
    EXPECT_EQ(status, 1) << mLive->err();
    std::string err = mLive->err();
    EXPECT_NE(err.find("tarnby: the JACK server has stopped running: no process cycle for "), std::string::npos) << err;
    EXPECT_NE(lastLine(err).find("played live for"), std::string::npos) << err;
    hosttest::Result shown = tarnby({"preset", "show", save});
    EXPECT_NE(shown.out.find("FeedBack       -44"), std::string::npos) << shown.out;
}

// tarnby live through PipeWire's JACK library, as the README runs it, on a
// private PipeWire: the period the daemon forces keeps the unit as it is, a
// forced rate builds it again and says so, and the daemon killed, whose
// library tells its clients nothing, is noticed by the watchdog.
class LivePipeWireTest : public hosttest::HostTest {
protected:
    void TearDown() override {
        if (HasFailure()) {
            if (mLive) std::fprintf(stderr, "--- tarnby live said:\n%s", mLive->err().c_str());
            std::fprintf(stderr, "%s\n", mPipeWire.logs().c_str());
        }
        mLive.reset();
        HostTest::TearDown();
    }
    PipeWireTestServer mPipeWire;
    std::unique_ptr<LiveProcess> mLive;
};

TEST_F(LivePipeWireTest, ForcedPeriodsKeepTheUnitAndAKilledDaemonIsNoticed) {
    std::string missing = PipeWireTestServer::missingPrograms();
    ASSERT_TRUE(missing.empty()) << "not installed (tools/install-deps installs them): " << missing;
    if (!mPipeWire.start(path("."))) GTEST_SKIP() << "PipeWire cannot run here: " << mPipeWire.error();

    std::string save = path("pipewire.aupreset");
    mLive = std::make_unique<LiveProcess>();
    ASSERT_TRUE(mLive->start("/usr/bin/pw-jack",
                             {TARNBY_EXECUTABLE, "live", "--no-editor", "--no-connect", "--verbose", "--set",
                              "FeedBack=-55", "--save", save},
                             path("pw-live.err")));
    ASSERT_TRUE(waitForText(*mLive, "DSP load", 30)) << mLive->err();
    ASSERT_EQ(std::system("pw-metadata -n settings 0 clock.force-quantum 2048 > /dev/null"), 0);
    ASSERT_TRUE(waitForText(*mLive, "now runs 2048 frames per period", 30)) << mLive->err();
    // Cycles at the new period: a report after the change.
    size_t changed = mLive->err().find("now runs 2048 frames per period");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mLive->err().find("2048 frames per period, DSP load", changed) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(mLive->err().find("2048 frames per period, DSP load", changed), std::string::npos) << mLive->err();
    // A new rate needs the unit built again, which is said.
    ASSERT_EQ(std::system("pw-metadata -n settings 0 clock.force-rate 44100 > /dev/null"), 0);
    EXPECT_TRUE(waitForText(*mLive, "sample rate changed from 48000 to 44100 Hz: the unit starts again", 30))
        << mLive->err();

    mPipeWire.kill(SIGKILL);
    EXPECT_EQ(mLive->wait(30), 1) << mLive->err();
    std::string err = mLive->err();
    EXPECT_NE(err.find("tarnby: the JACK server has stopped running: no process cycle for "), std::string::npos) << err;
    // Said once, for the rate; never for a period.
    size_t restart = err.find("starts again");
    EXPECT_EQ(err.find("starts again", restart + 1), std::string::npos) << err;
    EXPECT_NE(lastLine(err).find("played live for"), std::string::npos) << err;
    hosttest::Result shown = tarnby({"preset", "show", save});
    EXPECT_NE(shown.out.find("FeedBack       -55"), std::string::npos) << shown.out;
}

// tarnby live under a session manager, which the test plays: it announces
// itself, takes the client ID for its JACK name and the folder for its
// state, saves there on the manager's save and loads it when opened again.
class LiveNsmTest : public LiveTest {
protected:
    // Starts tarnby under the manager and opens the session; the JACK
    // client then plays as clientId.
    void openSession(NsmTestManager& manager, const std::string& folder, const std::vector<std::string>& args) {
        mLive = std::make_unique<LiveProcess>();
        ASSERT_TRUE(mLive->start(TARNBY_EXECUTABLE, joined({"live", "--no-editor", "--no-connect", "--verbose"}, args),
                                 errFile(), {"NSM_URL=" + manager.url()}));
        NsmTestManager::Message m;
        ASSERT_TRUE(manager.expect("/nsm/server/announce", m, 30)) << mLive->err();
        EXPECT_EQ(m.types, "sssiii");
        EXPECT_EQ(m.strings, (std::vector<std::string>{"Tarnby", ":", "tarnby"}));
        ASSERT_EQ(m.numbers.size(), 3u);
        EXPECT_EQ(m.numbers[0], 1);
        EXPECT_EQ(m.numbers[2], mLive->pid());
        manager.send("/reply", {"/nsm/server/announce", "welcome", "test manager", ":"});
        manager.send("/nsm/client/open", {folder, "Tarnby", "nTarnby1"});
        ASSERT_NO_FATAL_FAILURE(expectReply(manager, "/nsm/client/open"));
        EXPECT_NE(mLive->err().find("playing live as JACK client 'nTarnby1'"), std::string::npos) << mLive->err();
    }
    void expectReply(NsmTestManager& manager, const std::string& to) {
        NsmTestManager::Message m;
        ASSERT_TRUE(manager.expect("/reply", m, 30)) << "no reply to " << to << "\n" << mLive->err();
        ASSERT_FALSE(m.strings.empty());
        EXPECT_EQ(m.strings[0], to) << mLive->err();
    }
    void setAndSave(NsmTestManager& manager, const std::string& line) {
        ASSERT_TRUE(mLive->writeLine(line));
        ASSERT_TRUE(waitForText(*mLive, "tarnby: " + line + "\n", 20)) << mLive->err();
        manager.send("/nsm/client/save", {});
        ASSERT_NO_FATAL_FAILURE(expectReply(manager, "/nsm/client/save"));
    }
};

TEST_F(LiveNsmTest, OpensSavesAndReopensInTheManagersFolder) {
    NsmTestManager manager;
    std::string folder = path("session/Tarnby.nTarnby1"), state = folder + "/tarnby.aupreset";
    ASSERT_TRUE(std::filesystem::create_directory(path("session")));
    ASSERT_NO_FATAL_FAILURE(openSession(manager, folder, {"--set", "Delay=4"}));
    std::string error;
    ASSERT_TRUE(mClient.open({}, {}, 0, error)) << error;
    EXPECT_TRUE(waitForPort(mClient.get(), "nTarnby1:out_L", 20)) << mLive->err();
    mClient.close();
    ASSERT_NO_FATAL_FAILURE(setAndSave(manager, "set FeedBack=-21"));
    hosttest::Result shown = tarnby({"preset", "show", state});
    EXPECT_NE(shown.out.find("FeedBack       -21"), std::string::npos) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("Delay          4"), std::string::npos) << shown.out;
    // The manager ends a client with SIGTERM after a save.
    EXPECT_EQ(stopLive(), 0) << mLive->err();

    // Opened again: the saved state comes back (Delay is not given now).
    ASSERT_NO_FATAL_FAILURE(openSession(manager, folder, {}));
    ASSERT_NO_FATAL_FAILURE(setAndSave(manager, "set Wet(L)=-9"));
    shown = tarnby({"preset", "show", state});
    EXPECT_NE(shown.out.find("FeedBack       -21"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Delay          4"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Wet(L)         -9"), std::string::npos) << shown.out;
    // Without a window, show is refused in the protocol's way.
    manager.send("/nsm/client/show_optional_gui", {});
    NsmTestManager::Message refused;
    ASSERT_TRUE(manager.expect("/error", refused, 20)) << mLive->err();
    EXPECT_EQ(refused.strings[0], "/nsm/client/show_optional_gui");
    EXPECT_EQ(stopLive(), 0) << mLive->err();
}

// A manager that says no: a clear end, before anything of JACK is opened.
TEST_F(LiveNsmTest, ARefusalEndsWithAMessageBeforeJack) {
    NsmTestManager manager;
    mLive = std::make_unique<LiveProcess>();
    ASSERT_TRUE(mLive->start(TARNBY_EXECUTABLE, {"live", "--no-editor", "--no-connect"}, errFile(),
                             {"NSM_URL=" + manager.url()}));
    NsmTestManager::Message m;
    ASSERT_TRUE(manager.expect("/nsm/server/announce", m, 30)) << mLive->err();
    manager.send("/error", {"/nsm/server/announce", "no room"});
    EXPECT_EQ(mLive->wait(30), 1) << mLive->err();
    EXPECT_NE(mLive->err().find("refused this client"), std::string::npos) << mLive->err();
    EXPECT_EQ(mLive->err().find("playing live"), std::string::npos) << mLive->err();
}

// Files in the test's folder whose names hold this text.
std::vector<std::string> filesNamed(const std::string& folder, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(part) != std::string::npos) found.push_back(entry.path().string());
    return found;
}

enum class SaveTrouble {
    DeviceTakesNothing,
    FolderRemoved
};

void PrintTo(SaveTrouble t, std::ostream* os) { *os << (t == SaveTrouble::FolderRemoved ? "FolderRemoved" : "Device"); }

class LiveSaveTroubleTest : public LiveTest, public ::testing::WithParamInterface<SaveTrouble> {};

// --save that passes the start's checks and fails at the end: the state goes
// to a file in the current folder, which is named; the last line is there;
// the status says something went wrong.
TEST_P(LiveSaveTroubleTest, StateGoesToAFallbackThatIsNamed) {
    std::string folder = path("session"), save = "/dev/full";
    if (GetParam() == SaveTrouble::FolderRemoved) {
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        save = folder + "/take.aupreset";
    }
    ASSERT_NO_FATAL_FAILURE(startLive({"--set", "FeedBack=-33", "--save", save}));
    if (GetParam() == SaveTrouble::FolderRemoved) {
        ASSERT_TRUE(std::filesystem::remove(folder));
    }
    EXPECT_EQ(stopLive(), 1) << mLive->err();
    std::string err = mLive->err();
    EXPECT_NE(err.find("tarnby: cannot write to " + save), std::string::npos) << err;
    std::vector<std::string> saved = filesNamed(path("."), ".unsaved-");
    ASSERT_EQ(saved.size(), 1u) << err;
    std::string shownName = "./" + std::filesystem::path(saved[0]).filename().string();
    EXPECT_NE(err.find("saved the state to " + shownName + " instead"), std::string::npos) << err;
    EXPECT_NE(lastLine(err).find("played live for"), std::string::npos) << err;
    hosttest::Result shown = tarnby({"preset", "show", saved[0]});
    EXPECT_NE(shown.out.find("FeedBack       -33"), std::string::npos) << shown.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveSaveTroubleTest,
                         ::testing::Values(SaveTrouble::DeviceTakesNothing, SaveTrouble::FolderRemoved),
                         [](const ::testing::TestParamInfo<SaveTrouble>& info) {
                             return std::string(info.param == SaveTrouble::FolderRemoved ? "FolderRemoved"
                                                                                         : "DeviceTakesNothing");
                         });

TEST_F(LiveTest, SignalStopsCleanlyAndSaves) {
    std::string save = path("state.aupreset");
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        ASSERT_NO_FATAL_FAILURE(startLive({"--set", "Delay=9", "--save", save}));
        ASSERT_TRUE(waitForText(*mLive, "playing live", 20)) << mLive->err();
        mLive->signal(sig);
        EXPECT_EQ(mLive->wait(20), 0) << mLive->err();
        hosttest::Result shown = tarnby({"preset", "show", save});
        EXPECT_NE(shown.out.find("Delay          9"), std::string::npos) << shown.out;
        std::remove(save.c_str());
    }
}

struct Connection {
    const char* mine;
    const char* theirs;
};

TEST_F(LiveTest, ConnectsThePhysicalPortsUnlessTold) {
    for (bool connect : {true, false}) {
        SCOPED_TRACE(connect ? "default" : "--no-connect");
        std::vector<std::string> args = {"live", "--no-editor"};
        if (!connect) args.push_back("--no-connect");
        ASSERT_NO_FATAL_FAILURE(startProgram(args));
        jack_status_t status{};
        jack_client_t* look = jack_client_open("tarnby-look", JackNoStartServer, &status);
        ASSERT_NE(look, nullptr);
        for (Connection c :
             {Connection{"tarnby:in_L", "system:capture_1"}, Connection{"tarnby:in_R", "system:capture_2"},
              Connection{"tarnby:out_L", "system:playback_1"}, Connection{"tarnby:out_R", "system:playback_2"}}) {
            jack_port_t* port = jack_port_by_name(look, c.mine);
            ASSERT_NE(port, nullptr) << c.mine;
            EXPECT_EQ(jack_port_connected_to(port, c.theirs) != 0, connect) << c.mine << " " << c.theirs;
        }
        jack_client_close(look);
        EXPECT_EQ(stopLive(), 0);
    }
}

// A server with one capture and one playback port (a single microphone and
// a single speaker): the one input feeds both of tarnby's, the left output
// plays.
TEST_F(LiveTest, OneCapturePortFeedsBothInputs) {
    mServer.stop();
    ASSERT_TRUE(mServer.start(kRate, kPeriod, {"-C", "1", "-P", "1"})) << mServer.error();
    ASSERT_NO_FATAL_FAILURE(startProgram({"live", "--no-editor"}));
    jack_status_t status{};
    jack_client_t* look = jack_client_open("tarnby-look", JackNoStartServer, &status);
    ASSERT_NE(look, nullptr);
    struct Expected {
        const char* mine;
        const char* theirs;
        bool connected;
    };
    for (Expected c :
         {Expected{"tarnby:in_L", "system:capture_1", true}, Expected{"tarnby:in_R", "system:capture_1", true},
          Expected{"tarnby:out_L", "system:playback_1", true}, Expected{"tarnby:out_R", "system:playback_1", false}}) {
        jack_port_t* port = jack_port_by_name(look, c.mine);
        ASSERT_NE(port, nullptr) << c.mine;
        EXPECT_EQ(jack_port_connected_to(port, c.theirs) != 0, c.connected) << c.mine << " " << c.theirs;
    }
    jack_client_close(look);
    EXPECT_EQ(stopLive(), 0) << mLive->err();
}

// --name is the name or nothing: a second instance of the same name is
// refused (it would reach the first one's connections by name), and takes
// a free one only with --allow-rename.
TEST_F(LiveTest, ClientNameComesFromTheCommandLineExactly) {
    ASSERT_NO_FATAL_FAILURE(startProgram({"live", "--no-editor", "--no-connect", "--name", "echo-box"}));
    std::string error;
    ASSERT_TRUE(mClient.open({}, {}, 0, error)) << error;
    for (const char* port : {"echo-box:in_L", "echo-box:in_R", "echo-box:out_L", "echo-box:out_R"})
        EXPECT_TRUE(waitForPort(mClient.get(), port, 20)) << port << "\n" << mLive->err();

    LiveProcess second;
    ASSERT_TRUE(
        second.start(TARNBY_EXECUTABLE, {"live", "--no-editor", "--no-connect", "--name", "echo-box"}, errFile()));
    EXPECT_EQ(second.wait(20), 1) << second.err();
    EXPECT_NE(second.err().find("tarnby: the JACK client name 'echo-box' is taken"), std::string::npos) << second.err();
    EXPECT_NE(second.err().find("--allow-rename"), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("playing live"), std::string::npos) << second.err();

    LiveProcess renamed;
    ASSERT_TRUE(renamed.start(
        TARNBY_EXECUTABLE, {"live", "--no-editor", "--no-connect", "--name", "echo-box", "--allow-rename"}, errFile()));
    EXPECT_TRUE(waitForPort(mClient.get(), "echo-box-01:out_R", 20)) << renamed.err();
    renamed.signal(SIGTERM);
    EXPECT_EQ(renamed.wait(20), 0) << renamed.err();
    EXPECT_NE(renamed.err().find("playing live as JACK client 'echo-box-01'"), std::string::npos) << renamed.err();
    EXPECT_EQ(stopLive(), 0) << mLive->err();
}

#ifdef TARNBY_TEST_HAVE_EDITOR
// Whether the X server shows a window with this title.
bool windowTitled(const std::string& display, const std::string& title) {
    std::string command = "DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null";
    FILE* listing = popen(command.c_str(), "r");
    if (!listing) return false;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, listing)) > 0) text.append(buffer, n);
    pclose(listing);
    return text.find("\"" + title + "\"") != std::string::npos;
}

enum class EditorEnd {
    Signal,
    ServerKilled
};

void PrintTo(EditorEnd end, std::ostream* os) { *os << (end == EditorEnd::Signal ? "SIGTERM" : "the server killed"); }

class LiveEditorTest : public LiveTest, public ::testing::WithParamInterface<EditorEnd> {};

TEST_P(LiveEditorTest, WindowCarriesTheUnitsNameAndItsEndSaves) {
    XvfbServer x;
    ASSERT_TRUE(x.start()) << x.error();
    std::string save = path("edited.aupreset");
    ASSERT_NO_FATAL_FAILURE(
        startLive({"--set", "Delay=4", "--save", save},
                  {"DISPLAY=" + x.display(), "LSAN_OPTIONS=suppressions=" TARNBY_TEST_LSAN_SUPPRESSIONS}, true));
    bool titled = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(titled = windowTitled(x.display(), "Tarnby: Stereo Echo")) &&
           std::chrono::steady_clock::now() < deadline && mLive->running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(titled) << mLive->err();

    if (GetParam() == EditorEnd::Signal) {
        mLive->signal(SIGTERM);
        EXPECT_EQ(mLive->wait(30), 0) << mLive->err();
    } else {
        mServer.stop(SIGKILL);
        EXPECT_EQ(mLive->wait(30), 1) << mLive->err();
        EXPECT_NE(mLive->err().find("tarnby: the JACK server has shut down"), std::string::npos) << mLive->err();
    }
    EXPECT_NE(lastLine(mLive->err()).find(" xrun"), std::string::npos) << mLive->err();
    // The toolkit's own start-up chatter is not the user's business.
    EXPECT_EQ(mLive->err().find("Failed to determine offsets"), std::string::npos) << mLive->err();
    hosttest::Result shown = tarnby({"preset", "show", save});
    EXPECT_EQ(shown.status, 0) << shown.err << mLive->err();
    EXPECT_NE(shown.out.find("Delay          4"), std::string::npos) << shown.out;
}

// The map state of the window with this title: "IsViewable", "IsUnMapped",
// or "" when there is none.
std::string windowState(const std::string& display, const std::string& title) {
    std::string command = "DISPLAY=" + display + " xwininfo -name '" + title + "' 2>/dev/null";
    FILE* info = popen(command.c_str(), "r");
    if (!info) return std::string();
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, info)) > 0) text.append(buffer, n);
    pclose(info);
    size_t at = text.find("Map State: ");
    return at == std::string::npos ? std::string() : text.substr(at + 11, text.find('\n', at) - at - 11);
}

bool waitForWindowState(const std::string& display, const std::string& want, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (windowState(display, "Tarnby: Stereo Echo") != want) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Under a session manager the editor's window hides and shows on the
// manager's word, which hears of each change.
TEST_F(LiveTest, TheSessionManagerHidesAndShowsTheWindow) {
    XvfbServer x;
    ASSERT_TRUE(x.start()) << x.error();
    NsmTestManager manager;
    mLive = std::make_unique<LiveProcess>();
    ASSERT_TRUE(mLive->start(TARNBY_EXECUTABLE, {"live", "--no-connect"}, errFile(),
                             {"DISPLAY=" + x.display(), "NSM_URL=" + manager.url(),
                              "LSAN_OPTIONS=suppressions=" TARNBY_TEST_LSAN_SUPPRESSIONS}));
    NsmTestManager::Message m;
    ASSERT_TRUE(manager.expect("/nsm/server/announce", m, 60)) << mLive->err();
    ASSERT_EQ(m.strings.size(), 3u);
    EXPECT_EQ(m.strings[1], ":optional-gui:");
    manager.send("/reply", {"/nsm/server/announce", "welcome", "test manager", ":"});
    manager.send("/nsm/client/open", {path("session"), "Tarnby", "nTarnby2"});
    ASSERT_TRUE(manager.expect("/reply", m, 60)) << mLive->err();
    ASSERT_TRUE(manager.expect("/nsm/client/gui_is_shown", m, 60)) << mLive->err();
    ASSERT_TRUE(waitForWindowState(x.display(), "IsViewable", 30)) << mLive->err();

    manager.send("/nsm/client/hide_optional_gui", {});
    ASSERT_TRUE(manager.expect("/nsm/client/gui_is_hidden", m, 30)) << mLive->err();
    EXPECT_TRUE(waitForWindowState(x.display(), "IsUnMapped", 30)) << mLive->err();
    EXPECT_TRUE(mLive->running());
    manager.send("/nsm/client/show_optional_gui", {});
    ASSERT_TRUE(manager.expect("/nsm/client/gui_is_shown", m, 30)) << mLive->err();
    EXPECT_TRUE(waitForWindowState(x.display(), "IsViewable", 30)) << mLive->err();

    mLive->signal(SIGTERM);
    EXPECT_EQ(mLive->wait(30), 0) << mLive->err();
    EXPECT_NE(lastLine(mLive->err()).find("played live for"), std::string::npos) << mLive->err();
}

TEST_F(LiveTest, WithoutADisplayItSaysSoAndPointsAtNoEditor) {
    std::string save = path("never.aupreset");
    mLive = std::make_unique<LiveProcess>();
    ASSERT_TRUE(mLive->start(TARNBY_EXECUTABLE, {"live", "--no-connect", "--save", save}, errFile(),
                             {"DISPLAY=", "LSAN_OPTIONS=suppressions=" TARNBY_TEST_LSAN_SUPPRESSIONS}));
    EXPECT_EQ(mLive->wait(60), 1) << mLive->err();
    EXPECT_NE(mLive->err().find("tarnby: cannot open the display"), std::string::npos) << mLive->err();
    EXPECT_NE(mLive->err().find("--no-editor plays with no window"), std::string::npos) << mLive->err();
    // Found out before anything of JACK is opened or wired.
    EXPECT_EQ(mLive->err().find("playing live"), std::string::npos) << mLive->err();
    EXPECT_EQ(mLive->err().find("played live"), std::string::npos) << mLive->err();
    EXPECT_FALSE(exists(save));
}

// A stop signal at any moment of the editor's start-up, from the moment
// tarnby holds the signals on: the window comes up, closes, the state is
// saved and the status is 0, as without the editor.
class LiveEditorStartTest : public LiveTest, public ::testing::WithParamInterface<int> {};

TEST_P(LiveEditorStartTest, AStopDuringStartUpIsActedOnOnce) {
    XvfbServer x;
    ASSERT_TRUE(x.start()) << x.error();
    std::string save = path("early.aupreset");
    mLive = std::make_unique<LiveProcess>();
    ASSERT_TRUE(mLive->start(TARNBY_EXECUTABLE, {"live", "--no-connect", "--set", "Delay=6", "--save", save}, errFile(),
                             {"DISPLAY=" + x.display(), "LSAN_OPTIONS=suppressions=" TARNBY_TEST_LSAN_SUPPRESSIONS}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!mLive->blocks(SIGTERM) && mLive->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(mLive->blocks(SIGTERM) || mLive->catches(SIGTERM)) << mLive->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    mLive->signal(SIGTERM);
    EXPECT_EQ(mLive->wait(60), 0) << mLive->err();
    EXPECT_NE(lastLine(mLive->err()).find("played live for"), std::string::npos) << mLive->err();
    hosttest::Result shown = tarnby({"preset", "show", save});
    EXPECT_NE(shown.out.find("Delay          6"), std::string::npos) << shown.out << mLive->err();
}

// Milliseconds after the signals are held: in tarnby before the editor
// program runs, in the toolkit's start, in JACK's, with the window coming up.
INSTANTIATE_TEST_SUITE_P(Delays, LiveEditorStartTest, ::testing::Values(0, 2, 20, 60, 150, 300, 600),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "After" + std::to_string(info.param) + "ms";
                         });

INSTANTIATE_TEST_SUITE_P(Ends, LiveEditorTest, ::testing::Values(EditorEnd::Signal, EditorEnd::ServerKilled),
                         [](const ::testing::TestParamInfo<EditorEnd>& info) {
                             return std::string(info.param == EditorEnd::Signal ? "Signal" : "ServerKilled");
                         });
#endif

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> serverArgs; // empty: the usual server; {"none"}: no server
    int status;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LiveFailureTest : public LiveTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override { HostTest::SetUp(); }
};

TEST_P(LiveFailureTest, SaysWhatIsWrong) {
    const FailureCase& c = GetParam();
    if (c.serverArgs.empty()) {
        ASSERT_TRUE(mServer.start(kRate, kPeriod)) << mServer.error();
    } else if (c.serverArgs[0] != "none") {
        ASSERT_TRUE(mServer.start(kRate, kPeriod, c.serverArgs)) << mServer.error();
    } else {
        // A server name nobody serves.
        ASSERT_TRUE(mServer.start(kRate, kPeriod)) << mServer.error();
        mServer.stop();
    }
    std::string save = path("never.aupreset");
    mLive = std::make_unique<LiveProcess>();
    ASSERT_TRUE(mLive->start(TARNBY_EXECUTABLE, joined({"live", "--no-editor", "--save", save}, c.args), errFile()));
    EXPECT_EQ(mLive->wait(20), c.status) << mLive->err();
    EXPECT_NE(mLive->err().find(c.message), std::string::npos) << mLive->err();
    EXPECT_FALSE(exists(save));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveFailureTest,
    ::testing::Values(
        FailureCase{"NoServer",
                    {},
                    {"none"},
                    1,
                    "tarnby: no JACK server is running; start one, for example `jackd -d alsa`, or use PipeWire"},
        FailureCase{"NoPortsToConnect",
                    {"--connect"},
                    {"-C", "0", "-P", "0"},
                    1,
                    "--connect: the JACK server has no physical capture ports"},
        FailureCase{"MissingComponent",
                    {"--component", "/nonexistent/Tarnby.component"},
                    {},
                    1,
                    "component bundle /nonexistent/Tarnby.component not found"},
        FailureCase{"UnknownParameter", {"--set", "Loudness=3"}, {}, 2, "unknown parameter 'Loudness'"},
        FailureCase{"UnknownOption", {"--loud"}, {}, 2, "unknown option --loud"},
        FailureCase{"HexValue", {"--set", "Delay=0x3"}, {}, 2, "--set Delay=0x3: '0x3' is not a number"},
        FailureCase{"RenameWithoutName", {"--allow-rename"}, {}, 2, "--allow-rename goes with --name"},
        FailureCase{
            "MapUnknownTarget", {"--map", "7=Loudness"}, {}, 2, "--map 7=Loudness: unknown parameter 'Loudness'"},
        FailureCase{
            "MapBadController", {"--map", "200=Delay"}, {}, 2, "--map 200=Delay: the controller is a number 0..127"},
        FailureCase{"MapBadBand", {"--map", "3=band 7"}, {}, 2, "--map 3=band 7: the band is 0..4"},
        FailureCase{"SaveIntoMissingFolder",
                    {"--save", "/nonexistent/dir/x.aupreset"},
                    {},
                    1,
                    "cannot write to /nonexistent/dir/x.aupreset"},
        // A folder that looks writable but takes no new file.
        FailureCase{
            "SaveWhereNoFileCanBeMade", {"--save", "/proc/x.aupreset"}, {}, 1, "cannot write to /proc/x.aupreset"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

} // namespace
