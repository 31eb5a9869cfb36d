// Automation inside a render, in each format's own host: band moves and
// bypass switches land at their frame (CLAP and VST3 at their event
// offsets, LV2 at the block start), the same automation renders the same
// bits however fast the host runs, and what a band move gives equals
// `tarnby render --band`. Nothing here waits for the plug-in: every change
// is taken on the audio thread.
#include "ClapHost.h"
#include "FormatTestSupport.h"
#include "Lv2Host.h"
#include "Vst3Host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>

using namespace formats_test;

namespace {

enum class Format {
    Lv2,
    Clap,
    Vst3
};

std::string nameOf(Format f) { return f == Format::Lv2 ? "Lv2" : f == Format::Clap ? "Clap" : "Vst3"; }

const char* const kLv2Symbols[] = {
    "mainvol_L",    "mainvol_R",    "echovol_L",    "echovol_R",    "echoFB",       "echodelay",    "firC0",
    "firC1",        "firC2",        "firC3",        "firC4",        "firC5",        "firC6",        "firC7",
    "band0",        "band1",        "band2",        "band3",        "band4",        "lv2_enabled",  "firC0_in_use",
    "firC1_in_use", "firC2_in_use", "firC3_in_use", "firC4_in_use", "firC5_in_use", "firC6_in_use", "firC7_in_use"};
constexpr uint32_t kTapInUse0 = 20;

// One instance of the plug-in in the format under test, rendered block by
// block; events are at frames from the start of everything it has rendered.
class Plugin {
public:
    virtual ~Plugin() = default;
    // in, in blocks of block frames, with the events of its frames; pause
    // is called between blocks.
    Stereo render(const Stereo& in, const std::vector<ParamEvent>& events, uint32_t block, void (*pause)() = nullptr) {
        Stereo out;
        for (size_t done = 0; done < in.frames(); done += block) {
            const size_t n = std::min<size_t>(block, in.frames() - done);
            Stereo piece{std::vector<float>(in.left.begin() + done, in.left.begin() + done + n),
                         std::vector<float>(in.right.begin() + done, in.right.begin() + done + n)};
            std::vector<ParamEvent> here;
            for (const ParamEvent& e : events)
                if (e.frame >= mFrames + done && e.frame < mFrames + done + n)
                    here.push_back({static_cast<uint32_t>(e.frame - mFrames - done), e.id, e.value});
            Stereo got = renderBlock(piece, here);
            out.left.insert(out.left.end(), got.left.begin(), got.left.end());
            out.right.insert(out.right.end(), got.right.begin(), got.right.end());
            if (pause) pause();
        }
        mFrames += in.frames();
        return out;
    }
    virtual double value(uint32_t index) = 0;
    // The whole state, as the format's host would keep it, and back.
    virtual std::string save() = 0;
    virtual bool load(const std::string& state) = 0;

protected:
    virtual Stereo renderBlock(const Stereo& piece, const std::vector<ParamEvent>& events) = 0;
    size_t mFrames = 0;
};

class Lv2Plugin : public Plugin {
public:
    Lv2Plugin(Lv2World& world, int rate, const std::string& scratch)
        : mWorld(world), mScratch(scratch), mInstance(world, rate, 4096) {
        EXPECT_TRUE(mInstance.valid());
        mInstance.activate();
    }
    double value(uint32_t index) override { return mInstance.get(kLv2Symbols[index]); }
    std::string save() override {
        LilvState* state = mInstance.saveState(mScratch + "/state");
        if (!state) return {};
        char* text = lilv_state_to_string(mWorld.world(), mWorld.mapFeature(), mWorld.unmapFeature(), state,
                                          "urn:tarnby:test-state", nullptr);
        lilv_state_free(state);
        std::string out = text ? text : "";
        lilv_free(text);
        return out;
    }
    bool load(const std::string& text) override {
        LilvState* state = lilv_state_new_from_string(mWorld.world(), mWorld.mapFeature(), text.c_str());
        if (!state) return false;
        mInstance.restoreState(state);
        lilv_state_free(state);
        return true;
    }

protected:
    // LV2 has no events: a block's changes are its ports' values at its start.
    Stereo renderBlock(const Stereo& piece, const std::vector<ParamEvent>& events) override {
        for (const ParamEvent& e : events)
            mInstance.set(kLv2Symbols[e.id],
                          e.id == kBypass ? static_cast<float>(1.0 - e.value) : static_cast<float>(e.value));
        return mInstance.render(piece, static_cast<uint32_t>(piece.frames()));
    }
    Lv2World& mWorld;
    std::string mScratch;
    Lv2Instance mInstance;
};

class ClapPlugin : public Plugin {
public:
    ClapPlugin(ClapModule& module, int rate) : mInstance(module, rate, 4096) { EXPECT_TRUE(mInstance.valid()); }
    double value(uint32_t index) override { return mInstance.value(index); }
    std::string save() override { return mInstance.saveState(); }
    bool load(const std::string& state) override { return mInstance.loadState(state); }

protected:
    Stereo renderBlock(const Stereo& piece, const std::vector<ParamEvent>& events) override {
        return mInstance.render(piece, events, static_cast<uint32_t>(piece.frames()));
    }
    ClapInstance mInstance;
};

class Vst3Plugin : public Plugin {
public:
    Vst3Plugin(Vst3Module& module, int rate) : mInstance(module, rate, 4096) { EXPECT_TRUE(mInstance.valid()); }
    double value(uint32_t index) override { return mInstance.value(index); }
    std::string save() override { return mInstance.saveState(); }
    bool load(const std::string& state) override { return mInstance.loadState(state) == V3_OK; }

protected:
    Stereo renderBlock(const Stereo& piece, const std::vector<ParamEvent>& events) override {
        return mInstance.render(piece, events, static_cast<int32_t>(piece.frames()));
    }
    Vst3Instance mInstance;
};

class AutomationTest : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        unsetenv("AUDIO_COMPONENT_PATH");
        switch (GetParam()) {
        case Format::Lv2:
            copyTree(stageDir() + "/lib/lv2", scratch.path() + "/lv2");
            setenv("LV2_PATH", (scratch.path() + "/lv2").c_str(), 1);
            world = std::make_unique<Lv2World>();
            ASSERT_NE(world->tarnby(), nullptr);
            break;
        case Format::Clap:
            copyTree(stageDir() + "/lib/clap/Tarnby.clap", scratch.path() + "/Tarnby.clap");
            clap = std::make_unique<ClapModule>(scratch.path() + "/Tarnby.clap");
            ASSERT_TRUE(clap->valid());
            break;
        case Format::Vst3:
            copyTree(stageDir() + "/lib/vst3/Tarnby.vst3", scratch.path() + "/Tarnby.vst3");
            vst3 = std::make_unique<Vst3Module>(scratch.path() + "/Tarnby.vst3");
            ASSERT_TRUE(vst3->valid());
            break;
        }
    }
    std::unique_ptr<Plugin> make(int rate) {
        switch (GetParam()) {
        case Format::Lv2: return std::make_unique<Lv2Plugin>(*world, rate, scratch.path());
        case Format::Clap: return std::make_unique<ClapPlugin>(*clap, rate);
        case Format::Vst3: return std::make_unique<Vst3Plugin>(*vst3, rate);
        }
        return nullptr;
    }
    // Where the format applies an event inside a block: LV2 at the block's start.
    uint32_t landing(uint32_t frame, uint32_t block) const {
        return GetParam() == Format::Lv2 ? frame - frame % block : frame;
    }
    std::string writeInput(const Stereo& s, int rate, const std::string& name = "in.wav") {
        const std::string path = scratch.path() + "/" + name;
        writeFloatWav(path, s, rate);
        return path;
    }

    ScratchDir scratch;
    std::unique_ptr<Lv2World> world;
    std::unique_ptr<ClapModule> clap;
    std::unique_ptr<Vst3Module> vst3;
};

Stereo slice(const Stereo& s, size_t from, size_t to) {
    return Stereo{std::vector<float>(s.left.begin() + from, s.left.begin() + to),
                  std::vector<float>(s.right.begin() + from, s.right.begin() + to)};
}

// A band moved at the first frame sounds as the unit's own band property
// does in `tarnby render --band`, for values that push taps past their range
// and sums that round to -0.
TEST_P(AutomationTest, ABandMoveSoundsAsTarnbyRenderBand) {
    const int rate = 44100;
    Stereo input = testSignal(rate, 1.0);
    const std::string in = writeInput(input, rate);
    struct Case {
        std::vector<ParamEvent> events;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{{0, kBand0, 0.0}}, {"--band", "0=0"}},
        {{{0, kBand0 + 4, 2.0}, {0, kBand0 + 3, 0.5}}, {"--band", "4=2", "--band", "3=0.5"}},
        {{{0, kBand0 + 1, 1.75}, {0, kBand0 + 2, 0.125}, {0, kFeedBack, -100.0 / 128}},
         {"--band", "1=1.75", "--band", "2=0.125", "--set", "FeedBack=-100"}},
        {{{0, kBand0, 2.0}, {0, kBand0 + 1, 2.0}, {0, kBand0 + 2, 2.0}, {0, kBand0 + 3, 2.0}, {0, kBand0 + 4, 2.0}},
         {"--band", "0=2", "--band", "1=2", "--band", "2=2", "--band", "3=2", "--band", "4=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::unique_ptr<Plugin> p = make(rate);
        Stereo out = p->render(input, c.events, 512);
        Stereo reference = tarnbyRender(in, c.args, scratch.path());
        EXPECT_EQ(firstDifference(out, reference), -1);
    }
}

// Bypass, band moves and parameter changes inside one render: the same bits
// twice at full speed and once with a pause after every block, and the band
// moves landed where the format puts them.
TEST_P(AutomationTest, TheSameAutomationRendersTheSameBitsAtAnySpeed) {
    const int rate = 48000;
    const uint32_t block = 512;
    Stereo input = testSignal(rate, 1.2);
    const std::vector<ParamEvent> events = {
        {0, kFeedBack, -90.0 / 128}, {0, kDelay, 2},          {700, kBand0, 0.0},        {1500, kTap1, 40},
        {2048, kBypass, 1.0},        {3000, kBand0 + 4, 1.5}, {4096, kBypass, 0.0},      {5000, kBand0 + 3, 0.25},
        {9100, kBand0 + 1, 2.0},     {9100, kTap0, -20},      {20000, kFeedBack, -0.25}, {30100, kBand0 + 2, 0.5},
    };
    Stereo first = make(rate)->render(input, events, block);
    Stereo second = make(rate)->render(input, events, block);
    Stereo paused =
        make(rate)->render(input, events, block, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    EXPECT_EQ(firstDifference(first, second), -1);
    EXPECT_EQ(firstDifference(first, paused), -1);
    // The bypassed blocks passed the input as it was.
    EXPECT_EQ(firstDifference(slice(first, 2048, 4096), slice(input, 2048, 4096)), -1);
    EXPECT_NE(firstDifference(slice(first, 4096, 4096 + block), slice(input, 4096, 4096 + block)), -1);

    // The same changes at the start of blocks that begin where the format
    // lands them (there even a host that applies every change at its
    // block's start is exact).
    std::vector<uint32_t> cuts;
    for (const ParamEvent& e : events) cuts.push_back(landing(e.frame, block));
    std::unique_ptr<Plugin> onBoundaries = make(rate);
    Stereo expected;
    size_t at = 0;
    std::vector<ParamEvent> landed = events;
    for (ParamEvent& e : landed) e.frame = landing(e.frame, block);
    cuts.push_back(static_cast<uint32_t>(input.frames()));
    for (uint32_t cut : cuts) {
        if (cut <= at) continue;
        Stereo got = onBoundaries->render(slice(input, at, cut), landed, block);
        expected.left.insert(expected.left.end(), got.left.begin(), got.left.end());
        expected.right.insert(expected.right.end(), got.right.begin(), got.right.end());
        at = cut;
    }
    EXPECT_EQ(firstDifference(first, expected), -1);
}

// After the bypass, the echo line starts afresh with the settings of that
// moment, as the unit's own bypass leaves it: the rest sounds as `tarnby
// render` of the rest with those settings.
TEST_P(AutomationTest, AfterTheBypassTheEchoStartsAfresh) {
    const int rate = 44100;
    const uint32_t block = 512, end = 8 * block;
    Stereo input = testSignal(rate, 1.0);
    std::unique_ptr<Plugin> p = make(rate);
    Stereo out = p->render(input,
                           {{0, kFeedBack, -90.0 / 128},
                            {0, kBypass, 1.0},
                            {1000, kDelay, 3},
                            {1100, kBand0 + 2, 0.0},
                            {end, kBypass, 0.0}},
                           block);
    EXPECT_EQ(firstDifference(slice(out, 0, end), slice(input, 0, end)), -1);
    const std::string rest = writeInput(slice(input, end, input.frames()), rate, "rest.wav");
    Stereo reference =
        tarnbyRender(rest, {"--band", "2=0", "--set", "FeedBack=-90", "--set", "Delay=3"}, scratch.path());
    EXPECT_EQ(firstDifference(slice(out, end, out.frames()), reference), -1);
}

// The host reads back what the unit uses: after a band move, all five
// bands as set and the taps they give.
TEST_P(AutomationTest, TheHostReadsTheBandsAndTheTapsTheyGave) {
    std::unique_ptr<Plugin> p = make(48000);
    Stereo silence{std::vector<float>(1024), std::vector<float>(1024)};
    p->render(silence, {{0, kBand0, 0.5}, {600, kBand0 + 4, 0.0}}, 512);
    EXPECT_EQ(p->value(kBand0), 0.5);
    EXPECT_EQ(p->value(kBand0 + 4), 0.0);
    // 127 x (0.5 x 0.0625 + 0.125 + 0.125 + 0.25 + 0 x 0.4375), toward zero:
    // where the host can be told (CLAP, VST3) on the tap itself, and in every
    // format on the read-only tap in use (an LV2 host keeps its own tap ports).
    if (GetParam() != Format::Lv2) {
        EXPECT_EQ(p->value(kTap0), 67);
    }
    EXPECT_EQ(p->value(kTapInUse0), 67);
    // 127 x (0.5 x 0.0625 + 0.11548 + 0.08839 + 0.04784 + 0 x -0.314209), toward zero.
    EXPECT_EQ(p->value(kTapInUse0 + 1), 35);
}

// A state holds what the host's copies of the parameters cannot: the taps
// a band move gave (which an LV2 host's tap ports never saw) and the band
// values. Restored into a fresh instance it renders the same bits, and a band
// move after it reshapes the taps from the restored bands.
TEST_P(AutomationTest, AStateCarriesTheBandsAndTheTapsTheyGave) {
    const int rate = 44100;
    const Stereo input = testSignal(rate, 0.8);
    const std::string in = writeInput(input, rate);
    const std::vector<ParamEvent> settings = {{0, kBand0, 0.25}, {0, kBand0 + 3, 1.75}, {0, kFeedBack, -100.0 / 128}};
    std::unique_ptr<Plugin> first = make(rate);
    first->render(slice(input, 0, 1024), settings, 512);
    const std::string state = first->save();
    ASSERT_FALSE(state.empty());

    const std::vector<std::string> asSet = {"--band", "0=0.25", "--band", "3=1.75", "--set", "FeedBack=-100"};
    std::unique_ptr<Plugin> second = make(rate);
    ASSERT_TRUE(second->load(state));
    EXPECT_EQ(firstDifference(second->render(input, {}, 512), tarnbyRender(in, asSet, scratch.path())), -1);

    // Then a band move: all five bands, the restored four and the moved one.
    std::unique_ptr<Plugin> third = make(rate);
    ASSERT_TRUE(third->load(state));
    std::vector<std::string> moved = asSet;
    moved.insert(moved.end(), {"--band", "2=0"});
    EXPECT_EQ(
        firstDifference(third->render(input, {{0, kBand0 + 2, 0.0}}, 512), tarnbyRender(in, moved, scratch.path())),
        -1);
}

size_t threadsOfThisProcess() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Idle instances cost nothing: 32 of them, made, activated and run once,
// start no thread, so nothing of theirs wakes up while the host idles.
TEST_P(AutomationTest, InstancesStartNoThread) {
    const size_t before = threadsOfThisProcess();
    ASSERT_GT(before, 0u);
    std::vector<std::unique_ptr<Plugin>> many;
    Stereo silence{std::vector<float>(256), std::vector<float>(256)};
    for (int i = 0; i < 32; ++i) {
        many.push_back(make(48000));
        many.back()->render(silence, {{0, kBand0, 0.5}, {0, kBypass, 1.0}}, 256);
    }
    EXPECT_EQ(threadsOfThisProcess(), before);
}

INSTANTIATE_TEST_SUITE_P(Formats, AutomationTest, ::testing::Values(Format::Lv2, Format::Clap, Format::Vst3),
                         [](const auto& info) { return nameOf(info.param); });

} // namespace
